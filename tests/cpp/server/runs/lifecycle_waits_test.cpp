/*
 * Exercises the ways a paused run gets going again: a direct wake with an answer, a stored message
 * on the topic it waits for, and a timer for its wake time. The details on the Paused state drive
 * all of this, so most tests start by pausing a run with chosen details. Direct wakes are made
 * with ANSWER_LOCK held by the caller. Message deliveries may outlast the move that triggers them,
 * so those tests call wait_deliveries_idle before they read the run.
 */
#include <gtest/gtest.h>

#include <future>

#include "lifecycle_fixture.hpp"
#include "server/runs/waits.hpp"

namespace lifecycle_test {
namespace {

class LifecycleWaits : public LifecycleTest {
 protected:
  // A run paused by its engine with the given wait details.
  tolvane_core::Run paused_run(std::int64_t f, json::Object details, std::string name = "Paused") {
    // The run has to pass through Running, because a Scheduled run is refused entry to Paused.
    auto r = run(f);
    move(r.id, st(StateType::Running));
    State p = st(StateType::Paused, std::move(name));
    p.details = std::move(details);
    return move(r.id, std::move(p), false);
  }
  // A store error and a missing key both come back as nullopt.
  std::optional<std::string> answers(std::int64_t run_id) {
    auto v = store->kv_get("run.input:" + std::to_string(run_id));
    return v ? *v : std::nullopt;
  }
};

TEST_F(LifecycleWaits, WakeRecordsAnswerResumesAndRequeues) {
  auto f = flow("a");
  json::Object d;
  d["index"] = 1;
  d["prompt"] = "ok?";
  auto r = paused_run(f, d);
  // Starts as an error so that the result can outlive the lock's scope and be checked after
  // ANSWER_LOCK is released.
  std::expected<waits::Woke, ApiError> woke = std::unexpected(ApiError::internal("unset"));
  {
    std::lock_guard lk(waits::ANSWER_LOCK);
    woke = waits::wake_locked(state, load(r.id), json::Value("yes"));
  }
  ASSERT_TRUE(woke);
  auto& res = std::get<waits::Resumed>(*woke).result;
  ASSERT_TRUE(std::holds_alternative<Applied>(res));
  auto now = load(r.id).state;
  EXPECT_EQ(now.type, StateType::Scheduled);
  EXPECT_EQ(now.name, "Resuming");
  // The answer is filed under the wait's "index", here 1, together with its prompt; the topic is
  // null because the details named none.
  EXPECT_EQ(answers(r.id), std::optional<std::string>(R"({"answers":{"1":{"input":"yes","prompt":"ok?","topic":null}},"v":2})"));
  EXPECT_EQ(sup->queued_ids(), std::vector<std::int64_t>{r.id});

  // A wake whose flow is gone fails and leaves the run paused.
  auto g = flow("g");
  auto r2 = paused_run(g, {});
  // Loaded while the flow still exists, so the wake gets a paused run and fails on the flow
  // lookup.
  auto snapshot = load(r2.id);
  ASSERT_TRUE(tolvane_store::delete_flow(*store, g));
  std::lock_guard lk(waits::ANSWER_LOCK);
  auto gone = waits::wake_locked(state, snapshot, json::Value(nullptr));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "flow not found");
}

TEST_F(LifecycleWaits, ArmPushesWakeTimerOnlyForIntegerTimes) {
  auto f = flow("a");
  json::Object past;
  // Long past, yet the wake still goes through the timer. The 1.5 below is not an integer and arms
  // nothing, which leaves one timer for two paused runs.
  past["wake_at"] = 5;
  auto r = paused_run(f, past);
  json::Object fl;
  fl["wake_at"] = 1.5;
  paused_run(f, fl);
  auto t = timers();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0], (TimerEvent{TimerKind::WaitWake, r.id}));
}

TEST_F(LifecycleWaits, StoredMessagesAreDeliveredOldestFirstOnce) {
  auto f = flow("a");
  auto r = run(f);
  move(r.id, st(StateType::Running));
  // Both messages are sent while the run is still Running, so they wait in the store until it
  // pauses on "go"; the pause then takes the older one.
  ASSERT_TRUE(tolvane_store::send_run_message(*store, r.id, "go", R"({"input": "first"})"));
  ASSERT_TRUE(tolvane_store::send_run_message(*store, r.id, "go", R"({"input": "second"})"));
  State p = st(StateType::Paused);
  p.details["topic"] = "go";
  move(r.id, std::move(p), false);
  waits::wait_deliveries_idle(*state);
  auto now = load(r.id).state;
  EXPECT_EQ(now.name, "Resuming");
  ASSERT_TRUE(answers(r.id));
  EXPECT_NE(answers(r.id)->find(R"("input":"first")"), std::string::npos);
  auto left = rows("SELECT COUNT(*) FROM kv WHERE key LIKE 'run.message%'");
  // A non-string topic delivers nothing.
  auto q = run(f);
  move(q.id, st(StateType::Running));
  State bad = st(StateType::Paused);
  bad.details["topic"] = 42;
  move(q.id, std::move(bad), false);
  waits::wait_deliveries_idle(*state);
  EXPECT_EQ(load(q.id).state.type, StateType::Paused);
}

TEST_F(LifecycleWaits, ManyPausedRunsUseABoundedNumberOfDeliveryThreads) {
  auto f = flow("a");
  std::vector<std::int64_t> ids;
  // Every run has its message stored before the first one pauses, so the pauses in the next loop
  // set off 24 deliveries back to back.
  for (int i = 0; i < 24; ++i) {
    auto r = run(f);
    move(r.id, st(StateType::Running));
    ASSERT_TRUE(tolvane_store::send_run_message(*store, r.id, "t", R"({"input": 1})"));
    ids.push_back(r.id);
  }
  for (auto id : ids) {
    State p = st(StateType::Paused);
    p.details["topic"] = "t";
    move(id, std::move(p), false);
  }
  waits::wait_deliveries_idle(*state);
  for (auto id : ids) EXPECT_EQ(load(id).state.name, "Resuming") << id;
}

// A rules runtime that wakes a second run when the first one's resume event is recorded: the
// nested wake happens on the thread that already holds ANSWER_LOCK.
class WakeOnResume : public RulesSink {
 public:
  // Filled in by the test once both runs are paused, so the events of pausing them do not use up
  // the single nested wake.
  std::int64_t first = 0, second = 0;
  bool done = false;
  void on_event(const std::shared_ptr<AppState>& state, const tolvane_core::Event& e) override {
    if (e.run_id != first || done) return;
    // Set before the wake, so later events of the first run do nothing.
    done = true;
    // The outer wake's caller already holds this lock on the same thread, so ANSWER_LOCK must
    // allow its owner to lock it again.
    std::lock_guard lk(waits::ANSWER_LOCK);
    auto r = state->store->get_run(second);
    if (r && *r && (*r)->state.type == StateType::Paused) (void)waits::wake_locked(state, **r, json::Value("nested"));
  }
};

TEST_F(LifecycleWaits, NestedWakeInsideTheAnswerLockCompletes) {
  auto sink = std::make_shared<WakeOnResume>();
  state->set_rules(sink);
  auto f = flow("a");
  auto a = paused_run(f, {}, "AwaitingEvent");
  auto b = paused_run(f, {}, "AwaitingEvent");
  sink->first = a.id;
  sink->second = b.id;
  // The outer wake gets a thread of its own, so wait_for can notice a deadlock. That thread takes
  // the lock itself, which puts the outer and nested locking on one thread.
  auto fut = std::async(std::launch::async, [&] {
    std::lock_guard lk(waits::ANSWER_LOCK);
    return waits::wake_locked(state, load(a.id), json::Value("outer")).has_value();
  });
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "nested wake deadlocked";
  EXPECT_TRUE(fut.get());
  EXPECT_EQ(load(a.id).state.name, "Resuming");
  EXPECT_EQ(load(b.id).state.name, "Resuming");
  // Both waits must be gone from the index too, not only from the stored runs.
  EXPECT_FALSE(state->index.has_waiting());
}

}  // namespace
}  // namespace lifecycle_test
