#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "lifecycle_fixture.hpp"
#include "server/engines/supervisor.hpp"
#include "server/runs/dispatch.hpp"

extern char** environ;

namespace lifecycle_test {
namespace {

using tolvane_core::StateName;

class LifecycleTransition : public LifecycleTest {};

TEST_F(LifecycleTransition, MovesRunAndKeepsEverythingInLine) {
  auto f = flow("a", R"({"timeout_seconds": 30})");
  auto r = run(f);
  auto sub = state->stream.subscribe();

  auto pending = move(r.id, st(StateType::Pending), false);
  auto running = state->transition_run(r.id, st(StateType::Running), false);
  ASSERT_TRUE(running && std::holds_alternative<Applied>(*running));
  const tolvane_core::Run& up = std::get<Applied>(*running).run;
  EXPECT_EQ(up.start_time, std::optional<std::int64_t>(up.state.timestamp));
  EXPECT_EQ(state->index.get(r.id)->state.type, StateType::Running);
  // The run timeout is armed on entering Running.
  auto armed = timers();
  ASSERT_EQ(armed.size(), 1u);
  EXPECT_EQ(armed[0], (TimerEvent{TimerKind::RunTimeout, r.id}));

  auto done = state->transition_run(r.id, st(StateType::Completed), false);
  ASSERT_TRUE(done && std::holds_alternative<Applied>(*done));
  const tolvane_core::Run& end = std::get<Applied>(*done).run;
  EXPECT_TRUE(end.end_time);
  EXPECT_TRUE(end.total_run_time);
  EXPECT_FALSE(state->index.get(r.id));
  auto c = state->index.counts(std::nullopt);
  EXPECT_EQ(c.runs["Completed"], 1);
  EXPECT_EQ(c.runs["Running"], 0);
  EXPECT_EQ(c.runs["Scheduled"], 0);
  EXPECT_EQ(sup->finished, std::vector<std::int64_t>{r.id});
  EXPECT_EQ(event_names(r.id), (std::vector<std::string>{"run.pending", "run.running", "run.completed"}));

  // Published: run.updated and event.created, in that order for each change.
  std::vector<std::string> kinds;
  while (true) {
    auto e = sub->try_recv();
    if (e.status != Broadcaster::Receiver::Status::Event) break;
    kinds.emplace_back(e.event->kind);
  }
  ASSERT_GE(kinds.size(), 6u);
  EXPECT_EQ(kinds[0], "run.updated");
  EXPECT_EQ(kinds[1], "event.created");
}

TEST_F(LifecycleTransition, RejectionsAndUnknownRuns) {
  auto f = flow("a");
  auto r = run(f);
  auto missing = state->transition_run(987654, st(StateType::Pending), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), tolvane_store::error::Kind::NotFound);

  auto bad = state->transition_run(r.id, st(StateType::Paused), false);
  ASSERT_TRUE(bad);
  ASSERT_TRUE(std::holds_alternative<Rejected>(*bad));
  EXPECT_EQ(std::get<Rejected>(*bad).reason, "invalid-entry");
  ASSERT_TRUE(std::get<Rejected>(*bad).current);
  EXPECT_EQ(std::get<Rejected>(*bad).current->type, StateType::Scheduled);
  EXPECT_TRUE(event_names(r.id).empty());
}

// The supervisor and the scheduler decide some moves (a queued run's wait, Late, a missed start
// deadline) from an earlier look at the run; by the time the write comes an engine may have started
// the run, which must then stay as it is.
TEST_F(LifecycleTransition, ConditionalTransitionChecksTheStoredRun) {
  auto f = flow("a");
  const State awaiting = State::named(StateName::AwaitingResource).with_message("no engine slot");
  // The supervisor's own check for a queued run's wait.
  const AppState::RunCheck queued = [](const tolvane_core::Run& now) {
    return tolvane_server::may_await_resource(now.state.type, now.state.name, now.engine_id.has_value());
  };
  struct Case {
    std::optional<State> before;  // none: the run as created (Scheduled)
    bool applied;
    StateType after;
    bool handed = false;  // an engine has been handed the run (it has not reported yet)
  };
  const Case cases[] = {
      {std::nullopt, true, StateType::Scheduled},
      {State::named(StateName::Late), false, StateType::Scheduled},
      {st(StateType::Pending), false, StateType::Pending},
      {st(StateType::Running), false, StateType::Running},
      {std::nullopt, false, StateType::Scheduled, true},
  };
  // One run at a time, then all the runs in one call (the supervisor's pass moves its noted runs
  // so): the results come in the runs' order.
  for (bool together : {false, true}) {
    SCOPED_TRACE(together);
    std::vector<std::int64_t> ids;
    for (const auto& c : cases) {
      auto r = run(f);
      if (c.handed) {
        ASSERT_TRUE(tolvane_store::set_run_engine(*store, r.id, 4242, "engine-1-0"));
      }
      if (c.before) {
        ASSERT_TRUE(std::holds_alternative<Applied>(*state->transition_run(r.id, *c.before, false)));
      }
      ids.push_back(r.id);
    }
    std::vector<std::expected<TransitionResult, tolvane_store::StoreError>> results;
    if (together) {
      std::vector<std::pair<std::int64_t, State>> moves;
      for (auto id : ids) moves.emplace_back(id, awaiting);
      results = state->transition_runs_while(std::move(moves), queued);
    } else {
      for (auto id : ids) results.push_back(state->transition_run_while(id, awaiting, queued));
    }
    ASSERT_EQ(results.size(), std::size(cases));
    for (std::size_t i = 0; i < results.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(i);
      const auto& moved = results[i];
      ASSERT_TRUE(moved);
      EXPECT_EQ(std::holds_alternative<Applied>(*moved), c.applied);
      if (!c.applied) {
        EXPECT_EQ(std::get<Rejected>(*moved).reason, "changed");
        EXPECT_EQ(std::get<Rejected>(*moved).current->type, c.after);
      }
      EXPECT_EQ(state->index.get(ids[i])->state.type, c.after);
      auto stored = state->store->get_run(ids[i]).value().value();
      EXPECT_EQ(stored.state.type, c.after);
      EXPECT_EQ(stored.state.name == "AwaitingResource", c.applied);
    }
  }
}

TEST_F(LifecycleTransition, PausedRunGivesItsEngineBack) {
  auto f = flow("a");
  auto r = run(f);
  ASSERT_TRUE(tolvane_store::set_run_engine(*store, r.id, 4242, "engine-1-0"));
  move(r.id, st(StateType::Running));
  auto paused = move(r.id, st(StateType::Paused, "AwaitingEvent"), false);
  EXPECT_FALSE(paused.engine_id);
  EXPECT_FALSE(paused.engine_pid);
  auto e = state->index.get(r.id);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->engine_pid);
  EXPECT_TRUE(state->index.has_waiting());
  EXPECT_EQ(sup->finished, std::vector<std::int64_t>{r.id});
}

TEST_F(LifecycleTransition, RunOutsideTheIndexIsAdoptedSoCountsMove) {
  auto f = flow("a");
  auto r = run(f);
  // A restart without reconciliation: the index knows the counts but not the run.
  state->index.with_write([&](ActiveIndex::Inner& in) { in.runs.clear(); });
  move(r.id, st(StateType::Failed), false);
  auto c = state->index.counts(std::nullopt);
  EXPECT_EQ(c.runs["Scheduled"], 0);
  EXPECT_EQ(c.runs["Failed"], 1);
}

// A rules runtime that throws on the first event: the stored change must still get its other
// consequences (its follow-ups, here downstream triggering).
class ThrowingRules : public RulesSink {
 public:
  void on_event(const std::shared_ptr<AppState>&, const tolvane_core::Event& e) override {
    if (e.name == "run.completed") throw std::runtime_error("rule crashed");
  }
};

TEST_F(LifecycleTransition, FailingStepDoesNotDropFollowUps) {
  rules = std::make_shared<ThrowingRules>();
  state.reset();
  open_state();
  auto a = flow("a");
  auto b = flow("b", R"({"after": {"flow": "a"}})");
  auto r = run(a);
  move(r.id, st(StateType::Completed), false);
  auto downstream = rows("SELECT name FROM run WHERE flow_id = " + std::to_string(b));
  ASSERT_EQ(downstream.size(), 1u);
  EXPECT_EQ(downstream[0][0], "b-after-run");
}

TEST_F(LifecycleTransition, FailureWindowPausesSchedulesAfterFailuresInARow) {
  class Sched : public SchedulerPort {
   public:
    std::vector<std::pair<std::int64_t, std::int64_t>> paused;
    std::optional<LoadedSchedule> get(std::int64_t) override { return std::nullopt; }
    std::vector<LoadedSchedule> for_flow(std::int64_t flow_id) override {
      return {LoadedSchedule{11, flow_id, true, "cron", {}}, LoadedSchedule{12, flow_id, false, "cron", {}}};
    }
    void pause(const std::shared_ptr<AppState>&, std::int64_t id, const std::string& reason,
               std::int64_t until) override {
      EXPECT_EQ(reason, "disabled");
      paused.emplace_back(id, until);
    }
    void materialize(const std::shared_ptr<AppState>&, std::int64_t) override {}
  };
  auto sched = std::make_shared<Sched>();
  ServeConfig cfg;
  cfg.home = home.path().string();
  AppParts parts;
  parts.supervisor = sup;
  parts.scheduler = sched;
  state = std::make_shared<AppState>(cfg, store, BoundAddr{"127.0.0.1", 1}, parts);
  state->set_self(state);

  auto f = flow("a", R"({"disable_after": [2, null, 60]})");
  move(run(f).id, st(StateType::Failed), false);
  move(run(f).id, st(StateType::Completed), false);  // resets the count in a row
  move(run(f).id, st(StateType::Failed), false);
  EXPECT_TRUE(sched->paused.empty());
  auto last = run(f);
  move(last.id, st(StateType::Failed), false);
  ASSERT_EQ(sched->paused.size(), 1u);
  EXPECT_EQ(sched->paused[0].first, 11);
  EXPECT_TRUE(sup->failures[f].empty());
  auto ev = rows("SELECT payload FROM event WHERE kind = 'flow.disabled'");
  ASSERT_EQ(ev.size(), 1u);
  auto payload = json::parse(ev[0][0]);
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload->find("failures"), json::Value(2));
  EXPECT_TRUE(payload->find("window_seconds")->is_null());
}

TEST_F(LifecycleTransition, CrashRunReranOrFailedAtTheLimit) {
  auto f = flow("a", R"({"crash_retries": 1})");
  auto first = run(f);
  move(first.id, st(StateType::Running));
  dispatch::crash_run(state, first.id, "engine lost");
  EXPECT_EQ(load(first.id).state.type, StateType::Crashed);
  EXPECT_EQ(load(first.id).state.message, std::optional<std::string>("engine lost"));
  auto t = timers();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0], (TimerEvent{TimerKind::CrashRerun, first.id}));

  auto second = run(f);
  sql("UPDATE run SET attempt = 1 WHERE id = " + std::to_string(second.id));
  move(second.id, st(StateType::Running));
  dispatch::crash_run(state, second.id, "engine lost");
  auto s = load(second.id).state;
  EXPECT_EQ(s.type, StateType::Failed);
  EXPECT_EQ(s.message, std::optional<std::string>("crash limit reached"));
  EXPECT_EQ(json::to_string(json::Value(s.details)), R"({"crash":"engine lost"})");
}

// A run lost mid-task ends its unfinished task runs with it: the task-run counts, the run's own
// task counts and the stream follow at once, and a report still on its way when the run crashed
// moves the counts from the crash's end to the engine's, exactly once. A run cancelled in a bulk
// move ends its task runs the same way.
TEST_F(LifecycleTransition, ARunsEndEndsItsUnfinishedTaskRunsAndTheCountsFollow) {
  auto f = flow("a", R"({"crash_retries": 1})");
  auto lost = run(f);
  move(lost.id, st(StateType::Pending));
  move(lost.id, st(StateType::Running));
  auto id = [](int n) {
    tolvane_core::Id i = tolvane_core::new_id();
    i.bytes[15] = static_cast<std::uint8_t>(n);
    return i;
  };
  auto at = [](StateType t, std::int64_t ts) {
    State s = State::make(t);
    s.timestamp = ts;
    return s;
  };
  const tolvane_core::Id done = id(1), busy = id(2);
  const std::int64_t now = tolvane_core::now_micros();
  auto report = [&](std::int64_t run_id, std::vector<w::ReportEvent> events) {
    auto out = tolvane_store::apply_report(*store, run_id, std::move(events));
    ASSERT_TRUE(out) << out.error().message();
    state->index.move_task_runs(out->state_changes);  // as the report endpoint does
  };
  report(lost.id, {w::TaskRunCreated{1, done, "t", "t", "t-0", {}, 0},
                   w::TaskRunTransition{2, done, at(StateType::Pending, now - 5), false},
                   w::TaskRunTransition{3, done, at(StateType::Running, now - 4), false},
                   w::TaskRunTransition{4, done, at(StateType::Completed, now - 3), false},
                   w::TaskRunCreated{5, busy, "t", "t", "t-1", {}, 0},
                   w::TaskRunTransition{6, busy, at(StateType::Pending, now - 2), false},
                   w::TaskRunTransition{7, busy, at(StateType::Running, now - 1), false}});
  auto counts = [&] { return state->index.counts(std::nullopt).task_runs; };
  EXPECT_EQ(counts()["Running"], 1);

  auto sub = state->stream.subscribe();
  dispatch::crash_run(state, lost.id, "engine lost");
  auto crashed = load(lost.id);
  ASSERT_EQ(crashed.state.type, StateType::Crashed);
  EXPECT_EQ(crashed.task_counts, (std::map<std::string, std::int64_t, std::less<>>{{"Completed", 1}, {"Crashed", 1}}));
  EXPECT_EQ(counts()["Running"], 0);
  EXPECT_EQ(counts()["Crashed"], 1);
  EXPECT_EQ(counts()["Completed"], 1);
  // The stream shows the ended task run, and the run with its task counts as they now are.
  std::optional<json::Value> task_update, run_update;
  while (true) {
    auto e = sub->try_recv();
    if (e.status != Broadcaster::Receiver::Status::Event) break;
    auto data = json::parse(e.event->data);
    ASSERT_TRUE(data);
    if (e.event->kind == "task_run.updated") task_update = *data;
    if (e.event->kind == "run.updated" && !run_update) run_update = *data;
  }
  ASSERT_TRUE(task_update && run_update);
  EXPECT_EQ(task_update->find("state")->find("type")->as_string(), "Crashed");
  EXPECT_EQ(json::to_string(*run_update->find("task_counts")), R"({"Completed":1,"Crashed":1})");

  // The engine's last report, on its way when it was lost: the task run completed after all.
  report(lost.id, {w::TaskRunTransition{8, busy, at(StateType::Completed, now), false}});
  EXPECT_EQ(counts()["Crashed"], 0);
  EXPECT_EQ(counts()["Completed"], 2);
  EXPECT_EQ(counts()["Running"], 0);

  // A bulk cancel (a backfill's) ends the task runs of each run it moves.
  auto other = run(f);
  move(other.id, st(StateType::Pending));
  move(other.id, st(StateType::Running));
  const tolvane_core::Id third = id(3);
  report(other.id, {w::TaskRunCreated{1, third, "t", "t", "t-0", {}, 0},
                    w::TaskRunTransition{2, third, at(StateType::Pending, now - 1), false},
                    w::TaskRunTransition{3, third, at(StateType::Running, now), false}});
  EXPECT_EQ(counts()["Running"], 1);
  auto moved = state->transition_many({other.id}, State::make(StateType::Cancelled));
  ASSERT_TRUE(moved && moved->size() == 1u);
  EXPECT_EQ(counts()["Running"], 0);
  EXPECT_EQ(counts()["Cancelled"], 1);
  EXPECT_EQ(load(other.id).task_counts, (std::map<std::string, std::int64_t, std::less<>>{{"Cancelled", 1}}));
}

// A failed run of a flow with retries left waits as Scheduled "AwaitingRetry": its engine is let
// go, its old timers dropped and a retry timer armed; its next start is a retry attempt; the
// failure after the last retry ends it Failed.
TEST_F(LifecycleTransition, FailedRunWithRetriesLeftWaitsForItsRetry) {
  auto f = flow("a", R"({"retries": 2, "timeout_seconds": 30})");
  auto r = run(f);
  ASSERT_TRUE(tolvane_store::set_run_engine(*store, r.id, 4242, "engine-1-0"));
  const auto lease = load(r.id).lease;
  State failed = st(StateType::Failed).with_message("RuntimeError: boom");
  failed.details["traceback"] = "tb";

  for (std::int64_t attempt = 1; attempt <= 2; ++attempt) {
    const bool first = attempt == 1;
    move(r.id, st(StateType::Running), false);
    EXPECT_EQ(load(r.id).state.name, first ? "Running" : "Retrying");
    const std::int64_t before = tolvane_core::now_micros();
    auto res = state->transition_run(r.id, failed, false, load(r.id).lease);
    ASSERT_TRUE(res && std::holds_alternative<Applied>(*res));
    const auto& up = std::get<Applied>(*res).run;
    EXPECT_EQ(up.state.type, StateType::Scheduled);
    EXPECT_EQ(up.state.name, "AwaitingRetry");
    EXPECT_EQ(up.state.message, std::optional<std::string>("RuntimeError: boom"));
    EXPECT_EQ(up.failure_count, static_cast<std::uint32_t>(attempt));
    const auto& d = up.state.details;
    EXPECT_EQ(d.at("traceback"), json::Value("tb"));
    EXPECT_EQ(d.at("failed"), json::Value("Failed"));
    EXPECT_EQ(d.at("retry"), json::Value(attempt));
    EXPECT_EQ(d.at("retries"), json::Value(2));
    const std::int64_t due = d.at("retry_at").as_int();
    EXPECT_GE(due, before);
    // The stored run matches; it holds no engine and the old lease is spent.
    auto stored = load(r.id);
    EXPECT_EQ(stored.state.name, "AwaitingRetry");
    EXPECT_FALSE(stored.engine_pid);
    EXPECT_FALSE(stored.engine_id);
    EXPECT_EQ(stored.lease, lease + attempt);
    EXPECT_EQ(up.lease, stored.lease);
    auto e = state->index.get(r.id);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->state.name, "AwaitingRetry");
    EXPECT_FALSE(e->engine_pid);
    EXPECT_EQ(sup->finished.size(), static_cast<std::size_t>(attempt));
    // The attempt's timeout (armed on Running) is gone; only the retry is pending, at "retry_at".
    auto due_events = state->timer.pop_due(std::numeric_limits<std::int64_t>::max());
    ASSERT_EQ(due_events.size(), 1u);
    EXPECT_EQ(due_events[0].second, (TimerEvent{TimerKind::CrashRerun, r.id}));
    EXPECT_EQ(due_events[0].first, due);
    // What the old engine still sends under its lease counts for nothing.
    auto late = state->transition_run(r.id, failed, false, stored.lease - 1);
    ASSERT_TRUE(late && std::holds_alternative<Rejected>(*late));
    EXPECT_EQ(std::get<Rejected>(*late).reason, "stale_lease");
  }
  move(r.id, st(StateType::Running), false);
  auto last = move(r.id, failed, false);
  EXPECT_EQ(last.state.type, StateType::Failed);
  EXPECT_EQ(last.failure_count, 3u);
  EXPECT_FALSE(state->index.get(r.id));
  EXPECT_EQ(event_names(r.id),
            (std::vector<std::string>{"run.running", "run.retrying", "run.retrying", "run.failed"}));
}

// Each retry attempt starts with the failure it retries: its message and details (traceback,
// which retry of how many) go on the Retrying state and its "run.retrying" event, so they stay in
// the run's events once it has moved on; a wait for a resource between the two changes nothing.
TEST_F(LifecycleTransition, RetryAttemptCarriesTheFailureItRetries) {
  auto f = flow("a", R"({"retries": 2})");
  auto r = run(f);
  move(r.id, st(StateType::Running), false);
  for (std::int64_t attempt = 1; attempt <= 2; ++attempt) {
    const std::string n = std::to_string(attempt);
    State failed = st(StateType::Failed).with_message("RuntimeError: boom " + n);
    failed.details["traceback"] = "tb " + n;
    ASSERT_EQ(move(r.id, failed, false).state.name, "AwaitingRetry");
    move(r.id, State::named(tolvane_core::StateName::AwaitingResource).with_message("waiting for db"), false);
    auto started = move(r.id, st(StateType::Running), false).state;
    EXPECT_EQ(started.name, "Retrying");
    EXPECT_EQ(started.message, std::optional<std::string>("RuntimeError: boom " + n));
    EXPECT_EQ(json::to_string(json::Value(started.details)),
              R"({"failed":"Failed","retries":2,"retry":)" + n + R"(,"traceback":"tb )" + n + R"("})");
  }
  auto payloads = rows("SELECT payload FROM event WHERE kind = 'run.retrying' AND run_id = " + std::to_string(r.id) +
                       " ORDER BY id");
  ASSERT_EQ(payloads.size(), 2u);
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    auto p = json::parse(payloads[i][0])->as_object();
    const std::string n = std::to_string(i + 1);
    EXPECT_EQ(p.at("message"), json::Value("RuntimeError: boom " + n));
    EXPECT_EQ(p.at("details").as_object().at("traceback"), json::Value("tb " + n));
    EXPECT_EQ(p.at("details").as_object().at("retry"), json::Value(static_cast<std::int64_t>(i + 1)));
  }
}

// Which failures end the run whatever its retries: a forced one and the crash limit's; a time
// limit's is retried like any other.
TEST_F(LifecycleTransition, RetriesCoverFailuresButNotForcedOrCrashLimitOnes) {
  auto f = flow("a", R"({"retries": 1, "crash_retries": 0, "timeout_seconds": 5})");
  auto forced = run(f);
  EXPECT_EQ(move(forced.id, st(StateType::Failed), true).state.type, StateType::Failed);

  auto lost = run(f);
  move(lost.id, st(StateType::Running), false);
  dispatch::crash_run(state, lost.id, "engine lost");
  EXPECT_EQ(load(lost.id).state.type, StateType::Failed);
  EXPECT_EQ(load(lost.id).state.message, std::optional<std::string>("crash limit reached"));

  auto slow = run(f);
  move(slow.id, st(StateType::Running), false);
  dispatch::flow_timeout(state, slow.id);
  auto s = load(slow.id).state;
  EXPECT_EQ(s.name, "AwaitingRetry");
  EXPECT_EQ(s.details.at("failed"), json::Value("TimedOut"));
  EXPECT_EQ(s.message, std::optional<std::string>("timed out after 5 s"));

  auto plain = flow("b");
  auto once = run(plain);
  EXPECT_EQ(move(once.id, st(StateType::Failed), false).state.type, StateType::Failed);
}

TEST_F(LifecycleTransition, TimeoutOnWorkerSendsOneCancelCommand) {
  auto f = flow("a", R"({"timeout_seconds": 2.5})");
  auto r = run(f);
  ASSERT_TRUE(tolvane_store::set_run_engine(*store, r.id, std::nullopt, "w3-1"));
  move(r.id, st(StateType::Running));
  state->index.with_write([&](ActiveIndex::Inner& in) { in.runs[r.id].engine_id = "w3-1"; });
  dispatch::flow_timeout(state, r.id);
  auto s = load(r.id).state;
  EXPECT_EQ(s.name, "TimedOut");
  EXPECT_EQ(s.message, std::optional<std::string>("timed out after 2.5 s"));
  ASSERT_EQ(sup->commands.size(), 1u);
  EXPECT_EQ(sup->commands[0].first, 3);
  EXPECT_EQ(json::to_string(sup->commands[0].second), R"({"cmd":"cancel","engine_id":"w3-1","run_id":)" +
                                                          std::to_string(r.id) + "}");
  // A second firing finds the run no longer Running.
  dispatch::flow_timeout(state, r.id);
  EXPECT_EQ(sup->commands.size(), 1u);
}

// A local run whose engine this server did not start (the pid it reported names some other
// process) times out without any signal: the pid is only a number.
TEST_F(LifecycleTransition, TimeoutOfAnEngineNotStartedHereSignalsNothing) {
  pid_t stranger = 0;
  const char* argv[] = {"sleep", "30", nullptr};
  ASSERT_EQ(::posix_spawnp(&stranger, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  auto f = flow("a", R"({"timeout_seconds": 1})");
  auto r = run(f);
  ASSERT_TRUE(tolvane_store::set_run_engine(*store, r.id, stranger, "engine-x"));
  move(r.id, st(StateType::Running));
  state->index.with_write([&](ActiveIndex::Inner& in) {
    in.runs[r.id].engine_id = "engine-x";
    in.runs[r.id].engine_pid = static_cast<std::uint32_t>(stranger);
  });
  dispatch::flow_timeout(state, r.id);
  EXPECT_EQ(load(r.id).state.name, "TimedOut");
  int status = 0;
  EXPECT_EQ(::waitpid(stranger, &status, WNOHANG), 0) << "the process was signalled";
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, &status, 0);
}

}  // namespace
}  // namespace lifecycle_test
