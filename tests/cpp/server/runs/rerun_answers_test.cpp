// The answers a run was given outlive a crash: its rerun (a crash rerun, a retry) starts with
// them and takes the messages still queued for it, which no later rerun gets again; a message
// to the crashed run names its rerun; a crash gets one rerun, whatever becomes of it; and a hand-over of an answer to a paused run that a stop of the server interrupted is
// completed at the next start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "lifecycle_fixture.hpp"
#include "server/runs/run_commands.hpp"
#include "server/runs/run_timers.hpp"
#include "server/runs/wait_commands.hpp"
#include "server/runs/waits.hpp"

namespace lifecycle_test {
namespace {

class RerunAnswers : public LifecycleTest {
 protected:
  // Moves a running run to Paused on a wait with these details, as its engine does.
  void pause(std::int64_t run_id, json::Object details, std::string name = "Paused") {
    State p = st(StateType::Paused, std::move(name));
    p.details = std::move(details);
    move(run_id, std::move(p), false);
  }
  // A resume of the paused run with `input`.
  void answer(std::int64_t run_id, json::Value input) {
    std::lock_guard lk(waits::ANSWER_LOCK);
    auto woke = waits::wake_locked(state, load(run_id), std::move(input));
    ASSERT_TRUE(woke) << woke.error().message();
  }
  std::optional<std::string> answers(std::int64_t run_id) {
    auto v = store->kv_get("run.input:" + std::to_string(run_id));
    return v ? *v : std::nullopt;
  }
  testsql::Rows queued(std::int64_t run_id) {
    return rows("SELECT topic, payload FROM run_message WHERE run_id = " + std::to_string(run_id) +
                " AND consumed_at IS NULL ORDER BY ordinal");
  }
  std::vector<std::int64_t> children(std::int64_t run_id) {
    std::vector<std::int64_t> out;
    for (auto& r : rows("SELECT id FROM run WHERE parent_run_id = " + std::to_string(run_id) + " ORDER BY id"))
      out.push_back(std::stoll(r[0]));
    return out;
  }
  // What a wait of the rerun gets at once: a stored answer's input, or a taken message.
  json::Value input_of(std::int64_t run_id, std::int64_t index) {
    auto v = waits::run_input(state, run_id, index);
    EXPECT_TRUE(v);
    const json::Value* a = v ? v->find("answer") : nullptr;
    const json::Value* in = a && a->is_object() ? a->find("input") : nullptr;
    return in ? *in : json::Value();
  }
  json::Value received(std::int64_t run_id, std::string_view topic, std::int64_t index) {
    auto v = waits::receive(state, run_id, topic, index);
    EXPECT_TRUE(v);
    const json::Value* claimed = v ? v->find("claimed") : nullptr;
    if (!claimed || !claimed->is_bool() || !claimed->as_bool()) return json::Value("(none)");
    return *v->find("answer")->find("input");
  }
};

TEST_F(RerunAnswers, ACrashRerunTakesTheAnswersAndTheQueueAndALaterRetryOnlyTheAnswers) {
  auto f = flow("f", R"({"crash_retries": 1})");
  auto r = run(f);
  move(r.id, st(StateType::Running));
  pause(r.id, {{"index", json::Value(0)}, {"prompt", json::Value("go on?")}});
  answer(r.id, json::Value(true));
  move(r.id, st(StateType::Running));
  // The attempt's receive("orders") takes the first order; a second one is sent after it.
  ASSERT_TRUE(tolvane_store::send_run_message(*store, r.id, "orders", R"({"n":1})"));
  ASSERT_TRUE(waits::receive(state, r.id, "orders", 1));
  ASSERT_TRUE(tolvane_store::send_run_message(*store, r.id, "orders", R"({"n":2})"));
  ASSERT_TRUE(tolvane_store::send_run_message(*store, r.id, "other", R"("x")"));
  move(r.id, st(StateType::Crashed));
  const auto given = answers(r.id);
  ASSERT_TRUE(given);  // kept with the ended run

  run_timers::crash_rerun(state, r.id);
  auto kids = children(r.id);
  ASSERT_EQ(kids.size(), 1u);
  const std::int64_t rerun = kids[0];
  EXPECT_EQ(answers(rerun), given);
  // The crash rerun takes the queue: the crashed run keeps none of it.
  EXPECT_EQ(queued(rerun), (testsql::Rows{{"orders", R"({"n":2})"}, {"other", R"("x")"}}));
  EXPECT_TRUE(queued(r.id).empty());
  // Its waits return at once what the crashed run's waits were given, then the queued order.
  EXPECT_EQ(input_of(rerun, 0), json::Value(true));
  EXPECT_EQ(received(rerun, "orders", 1), json::Value::object({{"n", json::Value(1)}}));
  EXPECT_EQ(received(rerun, "orders", 2), json::Value::object({{"n", json::Value(2)}}));

  // A message sent to the crashed run is refused, naming the rerun it is for.
  auto sent = waits::send_message(state, r.id, "orders", json::Value(3));
  ASSERT_FALSE(sent);
  EXPECT_EQ(json::to_string(sent.error().payload()),
            R"({"crash_rerun":{"id":)" + std::to_string(rerun) + R"(,"name":")" + load(rerun).name +
                R"("},"error":"run is terminal"})");

  // A retry of the crashed run starts with its answers, but the messages are the rerun's: its
  // second receive waits for a new one.
  auto retried = runs::retry_inner(state, load(r.id), "start", "user:ada");
  ASSERT_TRUE(retried) << retried.error().message();
  const std::int64_t retry = retried->run.id;
  EXPECT_EQ(answers(retry), given);
  EXPECT_TRUE(queued(retry).empty());
  EXPECT_EQ(input_of(retry, 0), json::Value(true));
  EXPECT_EQ(received(retry, "orders", 1), json::Value::object({{"n", json::Value(1)}}));
  EXPECT_EQ(received(retry, "orders", 2), json::Value("(none)"));
  EXPECT_EQ(answers(r.id), given);  // the crashed run's own stay as they were
}

TEST_F(RerunAnswers, ACrashGetsOneRerunEvenWhenItsRerunIsDeleted) {
  auto f = flow("f", R"({"crash_retries": 3})");
  auto r = run(f);
  move(r.id, st(StateType::Running));
  move(r.id, st(StateType::Crashed));
  run_timers::crash_rerun(state, r.id);
  auto kids = children(r.id);
  ASSERT_EQ(kids.size(), 1u);
  ASSERT_TRUE(runs::delete_inner(state, load(kids[0])));
  ASSERT_TRUE(children(r.id).empty());

  run_timers::crash_rerun(state, r.id);  // a rerun timer still due
  EXPECT_TRUE(children(r.id).empty());
  restart();
  ASSERT_TRUE(AppState::reconcile(state));
  for (const auto& t : timers()) EXPECT_NE(t, (TimerEvent{TimerKind::CrashRerun, r.id}));
  run_timers::crash_rerun(state, r.id);
  EXPECT_TRUE(children(r.id).empty());
}

// A message claimed for a paused run's receive whose wake a stop of the server cut short: a
// message sent then queues behind it, and the run resumes with the claimed one.
TEST_F(RerunAnswers, AMessageSentBeforeAnInterruptedHandOverIsCompletedQueuesBehindIt) {
  auto f = flow("f");
  auto r = run(f);
  move(r.id, st(StateType::Running));
  pause(r.id, {{"index", json::Value(0)}, {"topic", json::Value("go")}});
  waits::wait_deliveries_idle(*state);
  ASSERT_TRUE(tolvane_store::send_run_message(*store, r.id, "go", R"({"n":1})"));
  ASSERT_TRUE(tolvane_store::run_message_claim(*store, r.id, "go", 0));
  auto sent = waits::send_message(state, r.id, "go", json::Value::object({{"n", json::Value(2)}}));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(load(r.id).state.name, "Resuming");
  EXPECT_EQ(input_of(r.id, 0), json::Value::object({{"n", json::Value(1)}}));
  EXPECT_EQ(queued(r.id), (testsql::Rows{{"go", R"({"n":2})"}}));
}

// Each run is left Paused as a stop of the server between its pause and the hand-over would
// leave it; the next start completes what was interrupted, and only that.
TEST_F(RerunAnswers, StartUpCompletesTheHandOversThatAStopInterrupted) {
  auto f = flow("f");
  auto paused_run = [&](json::Object details, std::string name = "Paused") {
    auto r = run(f);
    move(r.id, st(StateType::Running));
    pause(r.id, std::move(details), std::move(name));
    waits::wait_deliveries_idle(*state);
    return r.id;
  };
  auto set_answers = [&](std::int64_t id, const std::string& doc) {
    ASSERT_TRUE(tolvane_store::kv_set(*store, "run.input:" + std::to_string(id), doc));
  };
  // A message acknowledged for a run paused on its topic, not yet handed over.
  auto message = paused_run({{"index", json::Value(0)}, {"topic", json::Value("go")}});
  ASSERT_TRUE(tolvane_store::send_run_message(*store, message, "go", R"({"n":7})"));
  // An answer stored for the current question, the run not yet queued again.
  auto stored = paused_run({{"index", json::Value(1)}, {"prompt", json::Value("q?")}});
  set_answers(stored, R"({"answers":{"1":{"input":"yes","prompt":"q?","topic":null}},"v":2})");
  // A target wait that looked again after its poke: the poke was stored before this pause.
  auto target = run(f).id;
  move(target, st(StateType::Running));
  set_answers(target, R"({"answers":{"0":{"input":{"poke":true},"prompt":null,"topic":null}},"v":2})");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  pause(target, {{"index", json::Value(0)}, {"wake_at", json::Value(std::int64_t{9'000'000'000'000'000})}},
        "AwaitingTarget");
  waits::wait_deliveries_idle(*state);
  // A receive whose question holds an answer of another kind (no message).
  auto other = paused_run({{"index", json::Value(0)}, {"topic", json::Value("go")}});
  set_answers(other, R"({"answers":{"0":{"input":1,"prompt":null,"topic":null}},"v":2})");

  restart();
  ASSERT_TRUE(AppState::reconcile(state));
  waits::wait_deliveries_idle(*state);

  EXPECT_EQ(load(message).state.name, "Resuming");
  EXPECT_EQ(input_of(message, 0), json::Value::object({{"n", json::Value(7)}}));
  EXPECT_TRUE(queued(message).empty());
  EXPECT_EQ(load(stored).state.name, "Resuming");
  EXPECT_EQ(input_of(stored, 1), json::Value("yes"));
  EXPECT_EQ(load(target).state.type, StateType::Paused);
  EXPECT_EQ(load(other).state.type, StateType::Paused);
  auto q = sup->queued_ids();
  std::sort(q.begin(), q.end());
  EXPECT_EQ(q, (std::vector<std::int64_t>{message, stored}));
}

}  // namespace
}  // namespace lifecycle_test
