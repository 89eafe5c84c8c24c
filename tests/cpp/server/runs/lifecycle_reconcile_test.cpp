#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "lifecycle_fixture.hpp"

extern char** environ;

namespace lifecycle_test {
namespace {

class LifecycleReconcile : public LifecycleTest {};

// A child process that stands in for an engine that survives the restart.
struct Sleeper {
  pid_t pid = 0;
  Sleeper() {
    char arg0[] = "sleep", arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) pid = 0;
  }
  ~Sleeper() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST_F(LifecycleReconcile, RestartWithRunningScheduledAndPausedRuns) {
  Sleeper engine;
  ASSERT_GT(engine.pid, 0);
  auto f = flow("a", R"({"max_concurrent": 2, "crash_retries": 3})");
  auto dead = run(f);
  auto alive = run(f);
  auto worker = run(f);
  auto due = run(f, "{}", 4);
  auto later = run(f);
  auto paused = run(f);
  auto limit = run(f);
  move(dead.id, st(StateType::Running));
  move(alive.id, st(StateType::Running));
  move(worker.id, st(StateType::Running));
  move(paused.id, st(StateType::Running));
  move(paused.id, st(StateType::Paused, "AwaitingEvent"));
  move(limit.id, st(StateType::Running));
  // The dead engine's pid: a process that has exited and been reaped.
  pid_t gone = 0;
  {
    Sleeper s;
    gone = s.pid;
  }
  sql("UPDATE run SET engine_pid = " + std::to_string(gone) + ", engine_id = 'engine-1-0' WHERE id = " +
      std::to_string(dead.id));
  sql("UPDATE run SET engine_pid = " + std::to_string(engine.pid) + ", processor = 2 WHERE id = " +
      std::to_string(alive.id));
  sql("UPDATE run SET engine_id = 'w4-1' WHERE id = " + std::to_string(worker.id));
  sql("UPDATE run SET scheduled_time = 9000000000000000 WHERE id = " + std::to_string(later.id));
  sql("UPDATE run SET engine_pid = 0, attempt = 3 WHERE id = " + std::to_string(limit.id));

  restart();
  auto rec = AppState::reconcile(state);
  ASSERT_TRUE(rec) << rec.error().message();

  // Dead engine: crashed with a rerun timer; at its limit: failed.
  auto d = load(dead.id).state;
  EXPECT_EQ(d.type, StateType::Crashed);
  EXPECT_EQ(d.message, std::optional<std::string>("server restarted while run was in progress"));
  auto l = load(limit.id).state;
  EXPECT_EQ(l.type, StateType::Failed);
  EXPECT_EQ(l.message, std::optional<std::string>("crash limit reached"));
  auto t = timers();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0], (TimerEvent{TimerKind::CrashRerun, dead.id}));

  // Live local engine and worker engine: adopted and taken over, with their resource needs.
  ASSERT_EQ(sup->adopted.size(), 2u);
  EXPECT_EQ(sup->adopted[0].id, "adopted-" + std::to_string(engine.pid));
  EXPECT_EQ(sup->adopted[0].slot, std::optional<std::int64_t>(2));
  EXPECT_EQ(sup->adopted[0].needs, (Needs{{"flow:p/a", 1.0}}));
  EXPECT_EQ(sup->adopted[1].id, "w4-1");
  EXPECT_EQ(load(alive.id).state.type, StateType::Running);
  EXPECT_TRUE(state->index.get(alive.id)->adopted);

  // Scheduled runs: the due one is queued with its priority and needs, the later one only adopted.
  ASSERT_EQ(sup->queue.size(), 1u);
  EXPECT_EQ(sup->queue[0].run_id, due.id);
  EXPECT_EQ(sup->queue[0].priority, 4);
  EXPECT_EQ(sup->queue[0].needs, (Needs{{"flow:p/a", 1.0}}));
  EXPECT_EQ(sup->totals["flow:p/a"], 2.0);
  EXPECT_TRUE(state->index.get(later.id));

  // Paused: adopted into the waiting set, nothing else.
  EXPECT_EQ(state->index.get(paused.id)->state.type, StateType::Paused);
  EXPECT_TRUE(state->index.has_waiting());

  auto c = state->index.counts(std::nullopt);
  EXPECT_EQ(c.runs["Running"], 2);
  EXPECT_EQ(c.runs["Crashed"], 1);
  EXPECT_EQ(c.runs["Failed"], 1);
  EXPECT_EQ(c.runs["Scheduled"], 2);
  EXPECT_EQ(c.runs["Paused"], 1);
  EXPECT_EQ(c.active, 5);
  EXPECT_EQ(sup->capacity_calls > 0, true);
}

TEST_F(LifecycleReconcile, PausedSchedulerQueuesNothingAndRecentCrashesRerun) {
  auto f = flow("a");
  auto q = run(f);
  auto crashed = run(f);
  move(crashed.id, st(StateType::Crashed));
  auto old_crash = run(f);
  move(old_crash.id, st(StateType::Crashed));
  sql("UPDATE run SET state_timestamp = state_timestamp - 90000000000 WHERE id = " + std::to_string(old_crash.id));
  ASSERT_TRUE(tolvane_store::kv_set(*store, "scheduler.paused", "{}"));

  restart();
  ASSERT_TRUE(AppState::reconcile(state));
  EXPECT_TRUE(sup->queue.empty());
  EXPECT_TRUE(state->index.get(q.id));
  auto t = timers();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0], (TimerEvent{TimerKind::CrashRerun, crashed.id}));
}

// A failed run waiting for its retry keeps its wait across a restart: one whose retry lies ahead
// is queued when it falls due (the retry timer), one whose retry fell due while no server ran is
// queued at once.
TEST_F(LifecycleReconcile, RunWaitingForItsRetryIsQueuedWhenTheRetryFallsDue) {
  auto f = flow("a", R"({"retries": 3})");
  auto ahead = run(f);
  auto due = run(f);
  const std::int64_t now = tolvane_core::now_micros();
  const std::int64_t later = now + 60'000'000;
  for (auto [id, at] : {std::pair{ahead.id, later}, std::pair{due.id, now - 1'000'000}}) {
    move(id, st(StateType::Running));
    State waiting = st(StateType::Scheduled, "AwaitingRetry");
    waiting.details["retry_at"] = at;
    move(id, std::move(waiting));
  }

  restart();
  ASSERT_TRUE(AppState::reconcile(state));
  ASSERT_EQ(sup->queue.size(), 1u);
  EXPECT_EQ(sup->queue[0].run_id, due.id);
  auto t = state->timer.pop_due(std::numeric_limits<std::int64_t>::max());
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].first, later);
  EXPECT_EQ(t[0].second, (TimerEvent{TimerKind::CrashRerun, ahead.id}));
  EXPECT_EQ(load(ahead.id).state.name, "AwaitingRetry");
  EXPECT_TRUE(state->index.get(ahead.id));
}

}  // namespace

// A database of an earlier version holds ended runs with task runs left Running: the start ends
// them as the run's end ends them now, before it takes the counts. A run that has not ended keeps
// its task runs as they are.
TEST_F(LifecycleReconcile, TaskRunsThatAnEndedRunLeftUnfinishedEndAtTheStart) {
  auto f = flow("a");
  auto ended = run(f);
  move(ended.id, st(StateType::Running));
  State crashed = st(StateType::Crashed);
  crashed.message = "engine lost";
  move(ended.id, crashed);
  auto waiting = run(f);
  auto task = [&](std::int64_t run_id, const std::string& key) {
    auto tr = tolvane_store::create_task_run(*store, w::CreateTaskRun{run_id, std::nullopt, key, key, key, {}, 0});
    EXPECT_TRUE(tr);
    sql("UPDATE task_run SET state_type = 'Running', state_name = 'Running', state_timestamp = 1 WHERE id = " +
        std::to_string(tr->first));
    return tr->first;
  };
  const std::int64_t left = task(ended.id, "left-0");
  const std::int64_t kept = task(waiting.id, "kept-0");
  restart();
  ASSERT_TRUE(AppState::reconcile(state));
  auto state_of = [&](std::int64_t id) {
    return rows("SELECT state_type || ' ' || state_message FROM task_run WHERE id = " + std::to_string(id))[0][0];
  };
  EXPECT_EQ(state_of(left), "Crashed the run ended Crashed: engine lost");
  EXPECT_EQ(rows("SELECT state_type FROM task_run WHERE id = " + std::to_string(kept))[0][0], "Running");
  auto c = state->index.counts(std::nullopt);
  EXPECT_EQ(c.task_runs["Running"], 1);
  EXPECT_EQ(c.task_runs["Crashed"], 1);
}

TEST_F(LifecycleReconcile, RunWithoutAStateIsGivenItsScheduledStateSoItsEngineCanStartIt) {
  auto f = flow("a");
  auto r = run(f);
  sql("UPDATE run SET state_type = NULL, state_name = NULL, state_message = NULL, "
      "state_timestamp = NULL WHERE id = " + std::to_string(r.id));
  restart();
  auto rec = AppState::reconcile(state);
  ASSERT_TRUE(rec) << rec.error().message();
  ASSERT_EQ(sup->queue.size(), 1u);
  EXPECT_EQ(rows("SELECT state_type FROM run WHERE id = " + std::to_string(r.id)),
            (std::vector<std::vector<std::string>>{{"Scheduled"}}));
  // What the engine asks for when it takes the run is accepted, not refused as an invalid entry.
  auto started = state->transition_run(r.id, st(StateType::Running), false);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(std::holds_alternative<Applied>(*started));
}

}  // namespace lifecycle_test
