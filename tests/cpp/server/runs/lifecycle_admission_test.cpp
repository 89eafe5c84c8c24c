/*
 * Hands runs to dispatch::enqueue_run and checks what admission leaves behind: the run's state and
 * events in the store, and the queue, pool totals and timers in memory. The usual path is to
 * create a flow from JSON options, load it, create a run and enqueue it. No engine takes runs off
 * the queue, so entries stay there to be inspected, and pool use is written into `sup` by hand. A
 * last test checks which state names count as terminal, without the fixture.
 */
#include <gtest/gtest.h>

#include "lifecycle_fixture.hpp"
#include "server/runs/dispatch.hpp"

namespace lifecycle_test {
namespace {

class LifecycleAdmission : public LifecycleTest {};

struct OverlapCase {
  std::string policy;
  bool pool_full;
  // Expected outcome for the new run.
  bool queued;
  StateType type;
  std::string name;
  std::optional<std::string> message;
  // Compared as a whole and in order, so an empty list means that no event may be found for the
  // new run.
  std::vector<std::string> events;
  bool older_cancelled;  // the older queued run was cancelled (cancel_old)
};

TEST_F(LifecycleAdmission, OverlapPoliciesWhenThePoolIsFull) {
  // The two skip rows differ only in pool use: a run waiting ahead is no reason to skip while the
  // unit is free. An empty or unknown policy queues the new run behind the older one.
  const std::vector<OverlapCase> cases = {
      {"skip", true, false, StateType::Completed, "Skipped", "previous run still active",
       {"run.skipped", "run.skipped"}, false},
      {"skip", false, true, StateType::Scheduled, "Scheduled", std::nullopt, {}, false},
      {"cancel_new", true, false, StateType::Cancelled, "Cancelled", "previous run still active",
       {"run.cancelled"}, false},
      {"cancel_old", true, true, StateType::Scheduled, "Scheduled", std::nullopt, {}, true},
      {"buffer_one", true, false, StateType::Completed, "Skipped", "a run is already queued",
       {"run.skipped", "run.skipped"}, false},
      {"", true, true, StateType::Scheduled, "Scheduled", std::nullopt, {}, false},
      {"something-else", true, true, StateType::Scheduled, "Scheduled", std::nullopt, {}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy + (c.pool_full ? " full" : " room"));
    auto opts = R"({"max_concurrent": 1, "on_overlap": ")" + c.policy + R"("})";
    // Each case gets its own flow, f0, f1 and so on, and with it its own pool such as flow:p/f0,
    // so runs left from earlier cases cannot count as overlapping.
    auto f = flow("f" + std::to_string(n++), opts);
    auto fl = load_flow(f);
    std::string pool = "flow:p/" + fl.name;
    // An older run waits in the queue (no engine), a running one holds the single unit.
    auto older = run(f);
    // The older run must be enqueued before the pool is marked full. Otherwise the skip policy
    // would apply to it too, and it would not be Scheduled as expected below.
    dispatch::enqueue_run(state, older, fl);
    {
      std::lock_guard lk(sup->mu);
      sup->used[pool] = c.pool_full ? 1.0 : 0.0;
    }
    auto fresh = run(f);
    dispatch::enqueue_run(state, fresh, fl);

    // The pool total comes from max_concurrent and is set even when the new run is turned away.
    EXPECT_EQ(sup->totals[pool], 1.0);
    auto ids = sup->queued_ids();
    EXPECT_EQ(std::find(ids.begin(), ids.end(), fresh.id) != ids.end(), c.queued);
    auto now = load(fresh.id);
    EXPECT_EQ(now.state.type, c.type);
    EXPECT_EQ(now.state.name, c.name);
    EXPECT_EQ(now.state.message, c.message);
    EXPECT_EQ(event_names(fresh.id), c.events);
    auto old_state = load(older.id).state;
    // A superseded run must leave the queue as well as change state, and its message names the run
    // that replaced it.
    if (c.older_cancelled) {
      EXPECT_EQ(old_state.type, StateType::Cancelled);
      EXPECT_EQ(old_state.message, std::optional<std::string>("superseded by run " + std::to_string(fresh.id)));
      EXPECT_EQ(std::find(ids.begin(), ids.end(), older.id), ids.end());
    } else {
      EXPECT_EQ(old_state.type, StateType::Scheduled);
    }
    // Both events have the same kind, so the reason is looked for in the later one; ordering by id
    // makes that index 1.
    if (c.policy == "buffer_one" && c.pool_full) {
      auto payloads = rows("SELECT payload FROM event WHERE kind = 'run.skipped' AND run_id = " +
                           std::to_string(fresh.id) + " ORDER BY id");
      ASSERT_EQ(payloads.size(), 2u);
      EXPECT_NE(payloads[1][0].find(R"("reason":"buffered")"), std::string::npos);
    }
  }
}

// Unlike a queued run, which cancel_old ends at once as Cancelled, a running one only moves to
// Cancelling, with the request marked in its index entry. The new run is queued meanwhile.
TEST_F(LifecycleAdmission, CancelOldAsksRunningRunsToCancel) {
  auto f = flow("a", R"({"max_concurrent": 1, "on_overlap": "cancel_old"})");
  auto fl = load_flow(f);
  auto busy = run(f);
  move(busy.id, st(StateType::Running));
  sup->used["flow:p/a"] = 1.0;
  auto fresh = run(f);
  dispatch::enqueue_run(state, fresh, fl);
  EXPECT_EQ(load(busy.id).state.type, StateType::Cancelling);
  auto e = state->index.get(busy.id);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->cancel_requested);
  EXPECT_EQ(sup->queued_ids(), std::vector<std::int64_t>{fresh.id});
}

TEST_F(LifecycleAdmission, ConcurrencyLimitsAndNeeds) {
  struct Case {
    std::string options;
    bool flow_pool;
  };
  // Zero and negative limits behave like a missing one: no pool is made and the run needs no unit
  // of it.
  const std::vector<Case> cases = {
      {R"({})", false},
      {R"({"max_concurrent": 0})", false},
      {R"({"max_concurrent": -2})", false},
      {R"({"max_concurrent": 3})", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    auto f = flow("c" + std::to_string(n++), c.options);
    auto fl = load_flow(f);
    auto r = run(f);
    dispatch::enqueue_run(state, r, fl);
    std::string pool = "flow:p/" + fl.name;
    // Uses contains because operator[] would insert the pool and so change what is being tested.
    EXPECT_EQ(sup->totals.contains(pool), c.flow_pool);
    ASSERT_FALSE(sup->queue.empty());
    // The queue is not emptied between cases, so the newest entry is read from the back.
    const auto& q = sup->queue.back();
    EXPECT_EQ(q.run_id, r.id);
    bool has_need = false;
    // A run takes one unit whatever the limit is: with max_concurrent 3 the total allows three,
    // but the need is still 1.0.
    for (const auto& [name, amount] : q.needs) has_need = has_need || (name == pool && amount == 1.0);
    EXPECT_EQ(has_need, c.flow_pool);
  }

  // Declared needs are rendered over the parameters; a configured tag pool counts.
  sup->totals["tag:gpu"] = 2;
  auto g = flow("g", R"({"resources": {"db-{{ region }}": 2, "bad": "x"}})");
  w::CreateRun cr;
  cr.flow_id = g;
  cr.name = "tagged";
  cr.parameters = R"({"region": "eu"})";
  cr.tags = R"(["gpu", "other"])";
  auto id = tolvane_store::create_run_full(*store, cr);
  ASSERT_TRUE(id);
  auto tagged = load(id->first);
  auto needs = dispatch::run_needs(state, load_flow(g), tolvane_core::FlowOptions::from_map(load_flow(g).options), tagged);
  // With region "eu", db-{{ region }} becomes db-eu with amount 2. The non-numeric amount of "bad"
  // is dropped, and so is the tag "other", which has no configured pool.
  EXPECT_EQ(needs, (Needs{{"db-eu", 2.0}, {"tag:gpu", 1.0}}));
}

TEST_F(LifecycleAdmission, PriorityInheritanceDeadlineAndTerminalRuns) {
  auto up = flow("up");
  flow("down", R"({"after": {"flow": "up"}, "priority": 7})");
  auto r = run(up, "{}", -3);
  dispatch::enqueue_run(state, r, load_flow(up));
  ASSERT_EQ(sup->queue.size(), 1u);
  // The run asked for -3, but the downstream flow's 7 is higher and wins, both in the queue entry
  // and in the store.
  EXPECT_EQ(sup->queue[0].priority, 7);
  EXPECT_EQ(sup->queue[0].key.nice, 0);
  EXPECT_EQ(load(r.id).priority, 7);  // stored

  auto d = flow("dl", R"({"start_deadline": 5})");
  auto dr = run(d, "{}", -4);
  dispatch::enqueue_run(state, dr, load_flow(d));
  // Priority -4 gives nice 4, while the 7 above gave 0: only a negative priority raises the nice
  // value here.
  EXPECT_EQ(sup->queue.back().key.nice, 4);
  auto t = timers();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0], (TimerEvent{TimerKind::StartDeadline, dr.id}));

  auto done = run(d, "{}", 0, st(StateType::Completed));
  std::size_t before = sup->queue.size();
  // A run that has already ended is ignored, so the queue keeps its earlier length.
  dispatch::enqueue_run(state, done, load_flow(d));
  EXPECT_EQ(sup->queue.size(), before);
}

TEST_F(LifecycleAdmission, RunOfAWorkerParentIsHeldForThatWorker) {
  sup->workers["box"] = 5;
  auto f = flow("a");
  auto parent = run(f);
  // The parent's host is what ties the child to a worker: "box" maps to 5 in sup->workers, and 5
  // is the first part of the child's pin.
  sql("UPDATE run SET host = 'box' WHERE id = " + std::to_string(parent.id));
  w::CreateRun cr;
  cr.flow_id = f;
  cr.name = "child";
  cr.parent_run_id = parent.id;
  auto id = tolvane_store::create_run_full(*store, cr);
  ASSERT_TRUE(id);
  dispatch::enqueue_run(state, load(id->first), load_flow(f));
  ASSERT_TRUE(sup->queue.back().pinned_to);
  EXPECT_EQ(sup->queue.back().pinned_to->first, 5);

  // The copied request keeps the same parent, yet runs_on "server" overrides the pin and also bars
  // workers.
  auto s = flow("s", R"({"runs_on": "server"})");
  w::CreateRun cs = cr;
  cs.flow_id = s;
  auto sid = tolvane_store::create_run_full(*store, cs);
  dispatch::enqueue_run(state, load(sid->first), load_flow(s));
  EXPECT_FALSE(sup->queue.back().pinned_to);
  EXPECT_FALSE(sup->queue.back().worker_ok);
}

// Matching is case-sensitive: "Skipped" is terminal, "skipped" is not.
TEST(LifecycleNames, TerminalNames) {
  for (auto [name, terminal] : std::vector<std::pair<std::string, bool>>{
           {"Skipped", true}, {"Crashed", true}, {"TimedOut", true}, {"Completed", true},
           {"Late", false}, {"Running", false}, {"skipped", false}, {"Resuming", false}})
    EXPECT_EQ(dispatch::name_is_terminal(name), terminal) << name;
}

}  // namespace
}  // namespace lifecycle_test
