/*
 * Checks how the end of one run creates runs of the flows that name its flow under "after". A run
 * is moved to its end state with false as the last argument, which sets off its dependents, and
 * the test then reads the created runs back from the store. Where the timing matters, runs are
 * completed without that argument and dispatch::trigger_dependents_at is called directly. The
 * cases cover the dependency graph, single upstreams, fan-in on a shared key and the passing on of
 * skips.
 */
#include <gtest/gtest.h>

#include <thread>

#include "lifecycle_fixture.hpp"
#include "server/runs/dispatch.hpp"

namespace lifecycle_test {
namespace {

class LifecycleDownstream : public LifecycleTest {
 protected:
  // Rows come in creation order, so index 0 is the first run made. Columns are read by position
  // below: 0 name, 1 state type, 2 state name, 3 parameters, 4 creator.
  std::vector<std::vector<std::string>> runs_of(std::int64_t flow_id) {
    return rows("SELECT name, state_type, COALESCE(state_name, ''), parameters, created_by FROM run WHERE flow_id = " +
                std::to_string(flow_id) + " ORDER BY id");
  }
};

TEST_F(LifecycleDownstream, DependencyGraphListsDownstreamsInListingOrder) {
  auto a = flow("a");
  auto b = flow("b", R"({"after": {"flow": "a"}, "priority": -5})");
  // Names "a" three times in all, yet must appear once among its downstreams.
  auto c = flow("c", R"({"after": {"flow": "a", "flows": ["a", "b", "a"]}, "priority": 7})");
  flow("x", R"({"after": {"flow": "a"}})", "{}", "other");  // another project's "a"
  auto g = state->dep_graph();
  ASSERT_TRUE(g->contains(a));
  EXPECT_EQ(g->at(a)->downstream, (std::vector<std::int64_t>{b, c}));
  // The highest downstream priority is inherited: of -5 and 7, 7.
  EXPECT_EQ(g->at(a)->inherited_priority, 7);
  EXPECT_EQ(g->at(b)->downstream, (std::vector<std::int64_t>{c}));
  EXPECT_FALSE(g->contains(c));
  EXPECT_EQ(state->dep_graph(), g);  // cached
  state->dep_graph_cache.invalidate();
  // No flow has changed, so this compares identity, not content: invalidating must lead to a newly
  // built graph.
  EXPECT_NE(state->dep_graph(), g);
}

TEST_F(LifecycleDownstream, PlainAfterCreatesOneRunPerUpstreamRun) {
  auto a = flow("a");
  // Covers four kinds of value: a template that resolves, one with an unknown name that stays
  // literal text, a missing run parameter that becomes null, and a plain number.
  auto b = flow("b",
                R"({"after": {"flow": "a", "parameters": {"src": "{{ run.id }}", "lit": "{{ other }}",
                    "miss": "{{run.parameters.nope}}", "n": 3}}})",
                R"({"properties": {"day": {}, "mode": {"default": "full"}}})");
  auto r = run(a, R"({"day": "2024-01-01", "extra": 1})");
  for (auto end : {StateType::Failed, StateType::Crashed, StateType::Cancelled}) {
    auto other = run(a);
    move(other.id, st(end));
  }
  EXPECT_TRUE(runs_of(b).empty());

  move(r.id, st(StateType::Completed), false);
  auto made = runs_of(b);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0][0], "b-after-run");
  EXPECT_EQ(made[0][1], "Scheduled");
  // "day" is passed on because the downstream flow declares it, "extra" is dropped because it does
  // not, and "mode" takes its default. The id stays a number, without quotes.
  EXPECT_EQ(made[0][3], R"({"day":"2024-01-01","lit":"{{ other }}","miss":null,"mode":"full","n":3,"src":)" +
                            std::to_string(r.id) + "}");
  EXPECT_EQ(made[0][4], "run:" + std::to_string(r.id));
  EXPECT_EQ(sup->queue.size(), 1u);  // admitted

  // Triggering again for the same upstream run creates nothing (dependency key).
  dispatch::trigger_dependents_at(state, load_flow(a), load(r.id), 0);
  EXPECT_EQ(runs_of(b).size(), 1u);
}

TEST_F(LifecycleDownstream, FanInWaitsForEveryUpstreamOfTheKey) {
  auto a1 = flow("a1");
  auto a2 = flow("a2");
  auto b = flow("b", R"({"after": {"flow": "a1", "flows": ["a1", "a2"], "key": "day"}})");
  // The slash, space and colon in this value cannot go unchanged into the run name: each becomes a
  // dash, giving b-day-2024-01-02-00 below.
  auto r1 = run(a1, R"({"day": "2024/01 02:00"})");
  auto r2 = run(a2, R"({"day": "2024/01 02:00"})");
  auto other = run(a2, R"({"day": "2024-02-02"})");
  move(r1.id, st(StateType::Completed), false);
  EXPECT_TRUE(runs_of(b).empty());
  // A completed a2 run for another day must not fill the gap: upstream runs are matched by the
  // value of the key, not only by flow.
  move(other.id, st(StateType::Completed), false);
  EXPECT_TRUE(runs_of(b).empty());
  move(r2.id, st(StateType::Completed), false);
  auto made = runs_of(b);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0][0], "b-day-2024-01-02-00");
  auto ev = rows("SELECT payload FROM event WHERE kind = 'flow.fan_in'");
  ASSERT_EQ(ev.size(), 1u);
  auto p = json::parse(ev[0][0]);
  ASSERT_TRUE(p);
  EXPECT_EQ(json::to_string(*p->find("upstream_runs")),
            "[" + std::to_string(r1.id) + "," + std::to_string(r2.id) + "]");
  // The event keeps the value as given, not the form used in the name.
  EXPECT_EQ(*p->find("value"), json::Value("2024/01 02:00"));

  // A rerun of a1 for the same value finds the downstream run and creates nothing.
  auto again = run(a1, R"({"day": "2024/01 02:00"})");
  move(again.id, st(StateType::Completed), false);
  EXPECT_EQ(runs_of(b).size(), 1u);
}

TEST_F(LifecycleDownstream, SimultaneousUpstreamCompletionsCreateOneFanInRun) {
  auto a1 = flow("a1");
  auto a2 = flow("a2");
  auto b = flow("b", R"({"after": {"flow": "a1", "flows": ["a1", "a2"], "key": "k"}})");
  // Each round uses a new key value, so round 3 looks only for b-k-3 and cannot count a run from
  // an earlier round.
  for (int round = 0; round < 8; ++round) {
    std::string params = R"({"k": )" + std::to_string(round) + "}";
    auto r1 = run(a1, params);
    auto r2 = run(a2, params);
    // Both upstream runs are complete in the store before either triggers, the worst case.
    move(r1.id, st(StateType::Completed));
    move(r2.id, st(StateType::Completed));
    auto f1 = load_flow(a1), f2 = load_flow(a2);
    auto l1 = load(r1.id), l2 = load(r2.id);
    // The threads capture this round's locals by reference, so both must be joined before the
    // round ends.
    std::thread t1([&] { dispatch::trigger_dependents_at(state, f1, l1, 0); });
    std::thread t2([&] { dispatch::trigger_dependents_at(state, f2, l2, 0); });
    t1.join();
    t2.join();
    auto n = rows("SELECT COUNT(*) FROM run WHERE flow_id = " + std::to_string(b) + " AND name = 'b-k-" +
                  std::to_string(round) + "'");
    EXPECT_EQ(n[0][0], "1") << "round " << round;
  }
}

TEST_F(LifecycleDownstream, SkipsTravelDownTheChain) {
  auto a = flow("a");
  auto b = flow("b", R"({"after": {"flow": "a"}})");
  auto c = flow("c", R"({"after": {"flow": "b"}})");
  auto d = flow("d", R"({"after": {"flow": "a"}})");
  sql("UPDATE flow SET error = 'import failed' WHERE id = " + std::to_string(d));
  auto r = run(a);
  State skipped = State::named(tolvane_core::StateName::Skipped);
  skipped.details["reason"] = "user";
  // This one move reaches both levels: b's run is created as skipped, and that in turn skips c.
  move(r.id, std::move(skipped), false);
  auto bs = runs_of(b);
  ASSERT_EQ(bs.size(), 1u);
  EXPECT_EQ(bs[0][1], "Completed");
  EXPECT_EQ(bs[0][2], "Skipped");
  auto cs = runs_of(c);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0][2], "Skipped");
  EXPECT_TRUE(runs_of(d).empty());  // a flow with a recorded error is not triggered
  // The skipped runs are recorded as ended and never queued.
  EXPECT_TRUE(sup->queue.empty());

  // A run skipped by an overlap policy counts as a normal completion.
  auto r2 = run(a);
  State overlap = State::named(tolvane_core::StateName::Skipped);
  overlap.details["reason"] = "buffered";
  move(r2.id, std::move(overlap), false);
  auto bs2 = runs_of(b);
  // The run skipped earlier is still stored, so the new one is at index 1. It is Scheduled because
  // the reason "buffered", unlike "user", is not passed on as a skip.
  ASSERT_EQ(bs2.size(), 2u);
  EXPECT_EQ(bs2[1][1], "Scheduled");
}

}  // namespace
}  // namespace lifecycle_test
