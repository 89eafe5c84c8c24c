// Rule expectation deadlines and clock-rule ticks, through the scheduler's handler, with a rules
// runtime stand-in that records each firing.
#include <gtest/gtest.h>

#include "scheduler_fixture.hpp"
#include "server/schedule/rules_clock.hpp"

namespace sched_test {
namespace {

namespace rc = tolvane_server::rules_clock;
namespace sd = tolvane_server::sched;

// Each test writes rules, expectations or events into the test store, hands the scheduler's
// handler a timer event directly and checks what fired, so nothing waits for a real tick. The host
// below is both the rules sink of the app state and the rule host: it looks rules up in that same
// store and turns each lapse into an entry of fired. Time is the fixture's clock, which the tests
// move by hand, and its value decides which window a clock rule looks back over.
class RecordingRules final : public RulesSink, public rc::RuleHost {
 public:
  // Must be set before the first rule lookup, which reads through it; the fixture does so at the
  // end of its set-up.
  std::shared_ptr<tolvane_store::Store> store;
  rc::ClockMemory memory;
  struct Fired {
    std::int64_t rule;
    std::optional<std::string> flow;
    // Holds the id when an expectation lapsed and stays empty for a clock tick, which is how the
    // tests tell the two apart.
    std::optional<std::int64_t> expectation;
  };
  std::vector<Fired> fired;

  void on_event(const std::shared_ptr<AppState>&, const tolvane_core::Event&) override {}
  std::optional<tolvane_core::RuleRow> rule(std::int64_t id) override {
    // A failed read and a missing row give the same answer here: no rule.
    auto r = store->get_rule(id);
    if (!r || !*r) return std::nullopt;
    return **r;
  }
  rc::ClockMemory& clock_memory() override { return memory; }
  void lapse(const rc::StatePtr&, const tolvane_core::RuleRow& rule, const tolvane_rules::RunContext& ctx,
             const std::optional<rc::Expectation>& e) override {
    // The name and ids are copied out, because the arguments are references that need not outlive
    // the call.
    fired.push_back({rule.id, ctx.flow ? std::optional<std::string>(ctx.flow->name) : std::nullopt,
                     e ? std::optional<std::int64_t>(e->id) : std::nullopt});
  }
};

class RulesClockTest : public SchedTest {
 protected:
  // The order counts: the host is in place before the base set-up runs, and takes over the store
  // only after it.
  void SetUp() override {
    host = std::make_shared<RecordingRules>();
    rules = host;
    SchedTest::SetUp();
    host->store = store;
    state->set_rules(host);
    clock = tolvane_core::now_micros();
  }

  // Every rule gets the same name, so tests tell them apart by the id returned here.
  std::int64_t rule(const std::string& spec, bool enabled = true) {
    tolvane_store::writer::RuleWrite w;
    w.name = "r";
    w.enabled = enabled;
    w.spec = spec;
    auto id = tolvane_store::upsert_rule(*store, w);
    EXPECT_TRUE(id) << id.error().message();
    return *id;
  }
  std::string status(std::int64_t expectation) {
    // Needs the row to exist: a settled expectation keeps its row and changes its status.
    return rows("SELECT status FROM expectation WHERE id = " + std::to_string(expectation))[0][0];
  }

  std::shared_ptr<RecordingRules> host;
};

TEST_F(RulesClockTest, ExpectationLapsesOnceAndIsCancelledForADisabledRule) {
  auto f = flow("etl");
  auto on = rule(R"({"when":{"events":["run.completed"]},"do":[]})");
  auto off = rule(R"({"when":{"events":["run.completed"]},"do":[]})", false);
  tolvane_store::writer::NewExpectation e;
  e.rule_id = on;
  e.key = "k";
  e.flow_id = f;
  e.run_id = 424242;  // a run that is gone: the expectation's own flow stands in
  auto lapsing = *tolvane_store::arm_expectation(*store, e);
  // Key, flow and run stay as they were, so the two expectations differ only in whether their rule
  // is enabled.
  e.rule_id = off;
  auto cancelled = *tolvane_store::arm_expectation(*store, e);

  sd::handle(state, TimerEvent{TimerKind::ExpectationDue, lapsing});
  // The same timer delivered twice: the first delivery settles the expectation as lapsed, so this
  // one must add no second firing.
  sd::handle(state, TimerEvent{TimerKind::ExpectationDue, lapsing});
  sd::handle(state, TimerEvent{TimerKind::ExpectationDue, cancelled});
  ASSERT_EQ(host->fired.size(), 1u);
  EXPECT_EQ(host->fired[0].rule, on);
  EXPECT_EQ(host->fired[0].flow, "etl");
  EXPECT_EQ(host->fired[0].expectation, lapsing);
  EXPECT_EQ(status(lapsing), "lapsed");
  EXPECT_EQ(status(cancelled), "cancelled");
}

TEST_F(RulesClockTest, ClockTickFiresUnlessAMatchingEventCameInItsWindow) {
  auto f = flow("etl");
  auto id = rule(R"({"when":{},"do":[],"unless":{"events":["job.*"],"flows":["etl"]},
                     "at":{"cron":"* * * * *","tz":"UTC"}})");
  // A rule created after its window began does not fire. Without the older creation time, the
  // empty result below would say nothing about the event.
  sql("UPDATE rule SET created_at = 0 WHERE id = " + std::to_string(id));
  tolvane_store::writer::NewEvent ev;
  ev.name = "job.done";
  ev.payload = json::Value::object();
  ev.resource = {"custom", "x", ""};
  ev.flow_id = f;
  ASSERT_TRUE(tolvane_store::append_event(*store, ev));

  const std::int64_t base = clock.load() + kSec;
  clock = base;
  sd::handle(state, TimerEvent{TimerKind::RuleClock, id});  // the event lies in the first window: suppressed
  EXPECT_TRUE(host->fired.empty());
  // The tick is remembered even though it was suppressed; the next window starts from this value.
  EXPECT_EQ(**store->kv_get("rules.clock_last:" + std::to_string(id)), std::to_string(base));
  auto next = drain();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].second.kind, TimerKind::RuleClock);
  EXPECT_GT(next[0].first, base);

  clock = base + kSec;  // the window now starts at the last tick: the event is before it
  sd::handle(state, TimerEvent{TimerKind::RuleClock, id});
  ASSERT_EQ(host->fired.size(), 1u);
  // No event set this tick off; the one flow the rule names is the etl of its unless clause.
  EXPECT_EQ(host->fired[0].flow, "etl");
  EXPECT_FALSE(host->fired[0].expectation);
}

// An unless clause of many names still reads its window: exact names and prefixes alike.
TEST_F(RulesClockTest, AnUnlessClauseOfAThousandNamesStillSuppresses) {
  auto f = flow("etl");
  std::string names;
  // Even numbers become prefixes and odd ones exact names: 0 gives "other.0*", 1 gives "other.1".
  // Each piece ends in a comma, so a last name has to follow in the spec.
  for (int i = 0; i < 1000; ++i) names += "\"other." + std::to_string(i) + (i % 2 ? "\"," : "*\",");
  auto exact = rule(R"({"when":{},"do":[],"unless":{"events":[)" + names + R"("job.done"]},
                       "at":{"cron":"* * * * *","tz":"UTC"}})");
  auto prefix = rule(R"({"when":{},"do":[],"unless":{"events":[)" + names + R"("job.*"]},
                        "at":{"cron":"* * * * *","tz":"UTC"}})");
  // "jobs" has no wildcard and differs from job.done, so nothing in this clause matches the event
  // and the rule fires.
  auto neither = rule(R"({"when":{},"do":[],"unless":{"events":[)" + names + R"("jobs"]},
                         "at":{"cron":"* * * * *","tz":"UTC"}})");
  // Without a WHERE this ages all three rules, so none is held back for being new.
  sql("UPDATE rule SET created_at = 0");
  tolvane_store::writer::NewEvent ev;
  ev.name = "job.done";
  ev.payload = json::Value::object();
  ev.resource = {"custom", "x", ""};
  ev.flow_id = f;
  ASSERT_TRUE(tolvane_store::append_event(*store, ev));

  clock = clock.load() + kSec;
  for (auto id : {exact, prefix, neither}) sd::handle(state, TimerEvent{TimerKind::RuleClock, id});
  ASSERT_EQ(host->fired.size(), 1u);
  EXPECT_EQ(host->fired[0].rule, neither);
}

TEST_F(RulesClockTest, NewDisabledOrClocklessRulesDoNotFire) {
  auto young = rule(R"({"when":{},"do":[],"unless":{"events":["x"]},"at":{"cron":"* * * * *","tz":"UTC"}})");
  sd::handle(state, TimerEvent{TimerKind::RuleClock, young});  // created after its window began
  EXPECT_TRUE(host->fired.empty());
  EXPECT_EQ(drain().size(), 1u);  // but its next tick is armed
  auto off = rule(R"({"when":{},"do":[],"unless":{"events":["x"]},"at":{"cron":"* * * * *","tz":"UTC"}})", false);
  auto plain = rule(R"({"when":{},"do":[]})");
  sd::handle(state, TimerEvent{TimerKind::RuleClock, off});
  sd::handle(state, TimerEvent{TimerKind::RuleClock, plain});
  // The earlier drain took the young rule's tick, so an empty queue here shows that neither the
  // disabled rule nor the one without a clock was armed again.
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(host->fired.empty());
}

TEST(RulesClockWindow, StartOfTheLookBack) {
  const std::int64_t now = kT0;
  // A given look-back wins over the earlier time passed beside it; without one, the next case
  // starts at that time.
  EXPECT_EQ(rc::window_start(3600.0, kT0 - 5, std::nullopt, now), now - 3600 * kSec);
  EXPECT_EQ(rc::window_start(std::nullopt, kT0 - 5, std::nullopt, now), kT0 - 5);
  // A look-back of zero counts as none, so the 10 s distance to the time ahead is used, raised to
  // a floor of 60 s. In the next case the distance is 3600 s and is used as it is.
  EXPECT_EQ(rc::window_start(0.0, std::nullopt, now + 10 * kSec, now), now - 60 * kSec);
  EXPECT_EQ(rc::window_start(std::nullopt, std::nullopt, now + 3600 * kSec, now), now - 3600 * kSec);
  // 1e300 seconds is far beyond 64-bit microseconds, so the length is held at the largest value
  // instead of overflowing in the conversion.
  EXPECT_EQ(rc::window_start(1e300, std::nullopt, std::nullopt, now), now - std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace sched_test
