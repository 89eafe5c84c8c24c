// The rules runtime over a real store: rule set and index, reaction to recorded events, firing
// with its outcomes, the action kinds that act on runs and flows, expectations, clock ticks,
// start-up, waits, bounded pools, secrets and the dry run.
#include <gtest/gtest.h>

#include <limits>

#include "rules_fixture.hpp"
#include "server/schedule/rules_clock.hpp"
#include "server/schedule/scheduler.hpp"
#include "store/read/records.hpp"

namespace rules_test {
namespace {

namespace sd = tolvane_server::sched;
// The ceiling where far-off times must stop: a delay or deadline of 1e300 seconds cannot fit in
// 64-bit microseconds.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A pattern's filing key is its literal text up to the first dot or star, so "run.*" files under
// "run" and "a**.b" under "a". Patterns that begin with either one get the empty key.
TEST(RuleIndexTest, FilingKeysAndCandidates) {
  struct Case {
    const char* pattern;
    const char* key;
  };
  for (const auto& c : std::vector<Case>{{"run.completed", "run"}, {"run.*", "run"}, {"*", ""}, {"**", ""},
                                         {".x", ""}, {"ru*", "ru"}, {"flow", "flow"}, {"a**.b", "a"}})
    EXPECT_EQ(rr::filing_key(c.pattern), c.key) << c.pattern;

  tolvane_core::RuleRow both, prefix, clock, any;
  both.id = 1;
  both.spec.when.events = {"run.completed", "run.failed"};
  prefix.id = 2;
  prefix.spec.when.events = {"ru*"};
  clock.id = 3;
  clock.spec.when.events = {"run.completed"};
  clock.spec.unless = tolvane_core::RuleMatch{};
  clock.spec.unless->events = {"flow.registered"};
  // With `at` set, the rule is driven by the clock: its `when` pattern is not filed, only its
  // `unless` pattern. That is why id 3 is absent for "run.completed" below and present for
  // "flow.registered".
  clock.spec.at = tolvane_core::RuleClock{"0 9 * * *", std::nullopt};
  any.id = 4;  // no patterns at all: every event
  auto ix = rr::RuleIndex::build({both, prefix, clock, any});
  // Candidates are looked up by key and not yet matched against the pattern: both patterns of rule
  // 1 file under "run", so its id comes back twice, even though only one of them names this event.
  // Rule 4, which has no patterns, comes first in each list.
  EXPECT_EQ(ix.candidates("run.completed"), (std::vector<std::int64_t>{4, 1, 1}));
  EXPECT_EQ(ix.candidates("ru.x"), (std::vector<std::int64_t>{4, 2}));
  EXPECT_EQ(ix.candidates("flow.registered"), (std::vector<std::int64_t>{4, 3}));
}

TEST_F(RulesTest, LoadArmsOneClockEntryAndKeepsGuardStateAcrossReloads) {
  const char* clock = R"({"when":{},"do":[],"unless":{"events":["x.done"]},"at":{"cron":"0 9 * * *","tz":"UTC"}})";
  auto on = rule(clock, "on");
  auto off = rule(clock, "off", false);
  rr::load(state);  // a second load arms nothing more
  std::vector<std::int64_t> ticks;
  // drain() empties the timer, so the entries are gathered once and compared as a whole. rule()
  // also reloads, so the enabled rule has been through three loads by now and must still have one
  // entry, and the disabled rule none.
  for (const auto& [due, ev] : drain())
    if (ev.kind == TimerKind::RuleClock) ticks.push_back(*ev.id);
  EXPECT_EQ(ticks, (std::vector<std::int64_t>{on}));
  (void)off;

  // Both events fall well inside the 3600 s cooldown, and the reload sits between them. If loading
  // rebuilt the guard state from nothing, the second event would fire again and the count would be
  // 2.
  auto plain = rule(R"({"when":{"events":["job.done"]},"do":[],"cooldown_seconds":3600})", "cool");
  emit("job.done");
  settle();
  rr::load(state);
  emit("job.done");
  settle();
  EXPECT_EQ(outcomes(plain).size(), 1u) << "the cooldown must survive the reload";
  auto got = rr::rules_of(*state)->get(plain);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->fire_count, 1);
  EXPECT_FALSE(rr::rules_of(*state)->get(999));
}

TEST_F(RulesTest, FiringRecordsOutcomesEventsAndCounters) {
  // This rule matches the same event through a wildcard and is stored first, which gives the
  // firing order checked below something to order. A max_per_minute of 0 does not stop a rule from
  // firing.
  auto other = rule(R"({"when":{"events":["job.*"]},"do":[{"kind":"call","callable":"second"}],"max_per_minute":0})", "b");
  // One action that works and three that fail in different ways: an unknown kind, a template that
  // cannot render and a callable that returns an error. Each failure becomes that action's
  // outcome, and the next action still runs.
  auto id = rule(R"({"when":{"events":["job.done"]},"max_per_minute":0,"do":[
      {"kind":"call","callable":"first"},
      {"kind":"stop"},
      {"kind":"set_state","state_type":"Completed","message":"{{ nope }}"},
      {"kind":"call","callable":"fail"}]})",
                 "a");
  ASSERT_LT(other, id);
  emit("job.done");
  settle();
  auto out = outcomes(id);
  ASSERT_EQ(out.size(), 1u);
  const auto& o = out[0].as_array();
  ASSERT_EQ(o.size(), 4u);
  // Whole outcomes are compared as text, with their keys in name order, so an added or renamed key
  // shows up here.
  EXPECT_EQ(text(o[0]), R"({"detail":{"called":"first"},"index":0,"kind":"call","status":"completed"})");
  EXPECT_EQ(text(o[1]), R"({"error":"unknown action kind \"stop\"","index":1,"kind":"stop","status":"failed"})");
  // rfind with position 0 is a "starts with" test; the words after the prefix come from the
  // template engine and are left open.
  EXPECT_EQ(o[2].find("error")->as_string().rfind("template error in message: ", 0), 0u) << text(o[2]);
  EXPECT_EQ(text(o[3]), R"({"error":"it failed","index":3,"kind":"call","status":"failed"})");
  // The lower id fires first; each firing's events in order.
  EXPECT_EQ(dispatcher->calls.front().first, "second");
  // Rule "b" gives the first two events, one firing with one completed action. Rule "a" gives the
  // other five: fired, one completed, three failed.
  EXPECT_EQ(names_like("rule."),
            (std::vector<std::string>{"rule.fired", "rule.action.completed", "rule.fired", "rule.action.completed",
                                      "rule.action.failed", "rule.action.failed", "rule.action.failed"}));
  auto fired = last_payload("rule.fired");
  EXPECT_EQ(text(fired), R"({"event":"job.done","event_id":)" +
                             rows("SELECT id FROM event WHERE kind = 'job.done'")[0][0] + R"(,"rule":"a","rule_id":)" +
                             std::to_string(id) + "}");
  EXPECT_EQ(rr::rules_of(*state)->get(id)->fire_count, 1);
  EXPECT_FALSE(published("rule.updated").empty());
  // Events about rules fire nothing.
  auto meta = rule(R"({"when":{"events":["rule.*"]},"do":[]})", "meta");
  emit("rule.fired");
  settle();
  EXPECT_TRUE(outcomes(meta).empty());
}

TEST_F(RulesTest, RunFlowStartsTheRunWithTemplatedParameters) {
  // "region" has a default and "size" must be an integer, so the actions below can show a default
  // filled in and a value refused before a run is created.
  auto f = flow("etl", "{}", R"({"type":"object","properties":{"region":{"type":"string","default":"eu"},
      "day":{"type":"string"},"size":{"type":"integer"}}})");
  auto id = rule(R"({"when":{"events":["order.placed"]},"max_per_minute":0,"do":[
      {"kind":"run_flow","flow":"etl","parameters":{"day":"{{ payload.day }}"}},
      {"kind":"run_flow","flow":"etl","parameters":{"day":"x","size":"big"}},
      {"kind":"run_flow","flow":"p/etl","delay":30,"parameters":{"day":"later"}},
      {"kind":"run_flow","flow":"nope"},
      {"kind":"run_flow","flow":"etl","delay":1e300,"parameters":{"day":"never"}}]})");
  // Taken before the event is recorded, so the delayed run's start can be no earlier than this
  // plus its 30 s.
  const auto before = tolvane_core::now_micros();
  emit("order.placed", std::nullopt, std::nullopt, json::Value::object({{"day", "2026-12-15"}}));
  settle();
  auto o = outcomes(id)[0].as_array();
  ASSERT_EQ(o[0].find("status")->as_string(), "completed") << text(o[0]);
  const auto* detail = o[0].find("detail");
  const std::string name = "etl-rule-" + std::to_string(id);
  EXPECT_EQ(detail->find("name")->as_string(), name);
  EXPECT_TRUE(detail->find("scheduled_time")->is_null());
  auto run = load(detail->find("run_id")->as_int());
  EXPECT_EQ(run.flow_id, f);
  EXPECT_EQ(run.created_by, "rule:" + std::to_string(id));
  // "day" was rendered from the event's payload and "region" came from the schema's default; the
  // action gave no region.
  EXPECT_EQ(text(json::Value(run.parameters)), R"({"day":"2026-12-15","region":"eu"})");
  // Of the three runs created, only the one without a delay is handed on at once; the delayed ones
  // must not be in the queue yet.
  EXPECT_EQ(sup->queued_ids(), (std::vector<std::int64_t>{run.id}));
  EXPECT_EQ(o[1].find("status")->as_string(), "failed");  // "big" is not an integer: nothing created
  const auto* later = o[2].find("detail");
  ASSERT_TRUE(later) << text(o[2]);
  EXPECT_GE(later->find("scheduled_time")->as_int(), before + 30 * kSec);
  EXPECT_EQ(text(o[3]), R"({"error":"flow \"nope\" is not registered","index":3,"kind":"run_flow","status":"failed"})");
  // 1e300 seconds has to be clamped before it is turned into an integer and added to the current
  // time, as either step would overflow.
  EXPECT_EQ(o[4].find("detail")->find("scheduled_time")->as_int(), kMax) << "a huge delay saturates";
  // The first, third and fifth actions each made a run; the refused parameter and the unknown flow
  // left no row behind.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM run")[0][0], "3");
}

TEST_F(RulesTest, CancelRunsAndSetStateActOnTheNamedRuns) {
  auto f = flow("etl");
  auto g = flow("other");
  // The runs differ in one respect each, such as region, state, flow or the extra "n", so a filter
  // that is ignored cancels a run that the checks at the end expect untouched.
  auto running_eu = move(run(f, R"({"region":"eu"})").id, st(StateType::Running));
  auto scheduled_us = run(f, R"({"region":"us"})");
  auto done_eu = move(run(f, R"({"region":"eu","n":5})").id, st(StateType::Completed));
  auto scheduled_n = run(f, R"({"region":"eu","n":5})");
  auto elsewhere = run(g, R"({"region":"eu"})");
  // This run will be the event's own run. It is Running with region "eu", just what the first
  // action asks for, and yet it must not be cancelled.
  auto self = move(run(f, R"({"region":"eu"})").id, st(StateType::Running));
  auto id = rule(R"({"when":{"events":["ops.*"]},"max_per_minute":0,"do":[
      {"kind":"cancel_runs","states":["Running","Bogus"],"parameters":{"region":"eu"}},
      {"kind":"cancel_runs","states":["Bogus"],"parameters":{"n":"5"}},
      {"kind":"set_state","state_type":"completed"},
      {"kind":"set_state"},
      {"kind":"set_state","state_type":"Completed","message":"forced by {{ event.name }}"}]})");
  emit("ops.cleanup", self.id, f);
  settle();
  auto o = outcomes(id)[0].as_array();
  // "Running" still selects although an unknown state stands beside it, and only `running_eu` is
  // hit: the Running run that the event is about is left out.
  EXPECT_EQ(text(*o[0].find("detail")),
            R"({"cancelled":[)" + std::to_string(running_eu.id) + R"(],"count":1,"skipped":[]})");
  // With no known state left in the list, the action still finds the Scheduled run, while the
  // Completed run with the same "n" is passed over. The rule's text "5" matches the run's number
  // 5.
  EXPECT_EQ(text(*o[1].find("detail")),
            R"({"cancelled":[)" + std::to_string(scheduled_n.id) + R"(],"count":1,"skipped":[]})");
  // State names are compared with their case, and a missing state_type is refused as an empty
  // name. Neither failure keeps the last action from forcing the event's run to Completed.
  EXPECT_EQ(o[2].find("error")->as_string(), R"(unknown state type "completed")");
  EXPECT_EQ(o[3].find("error")->as_string(), R"(unknown state type "")");
  EXPECT_EQ(text(*o[4].find("detail")), R"({"run_id":)" + std::to_string(self.id) + R"(,"state":"Completed"})");
  EXPECT_EQ(load(running_eu.id).state.type, StateType::Cancelled);
  EXPECT_EQ(load(running_eu.id).state.message, "cancelled by rule r");
  EXPECT_EQ(load(scheduled_us.id).state.type, StateType::Scheduled);
  EXPECT_EQ(load(done_eu.id).state.type, StateType::Completed);
  EXPECT_EQ(load(elsewhere.id).state.type, StateType::Scheduled);
  EXPECT_EQ(load(self.id).state.message, "forced by ops.cleanup");
}

TEST_F(RulesTest, PauseAndResumeSchedulesOfAFlow) {
  auto f = flow("etl");
  auto s = schedule(f, cron("0 * * * *"));
  // The first action names its flow and the last names none, so it falls back to the flow the
  // event carries. A name of one blank is not taken as missing: it is looked up and refused.
  auto id = rule(R"({"when":{"events":["ops.*"]},"max_per_minute":0,"do":[
      {"kind":"pause_schedule","flow":"etl"},{"kind":"pause_schedule","flow":" "},{"kind":"resume_schedule"}]})");
  emit("ops.hold", std::nullopt, f);
  settle();
  auto o = outcomes(id)[0].as_array();
  EXPECT_EQ(text(*o[0].find("detail")), R"({"flow":"etl","schedules":1})");
  EXPECT_EQ(o[1].find("error")->as_string(), R"(flow " " is not registered)");
  EXPECT_EQ(text(*o[2].find("detail")), R"({"flow":"etl","schedules":1})");
  EXPECT_EQ(count_events("schedule.paused"), 1u);
  EXPECT_EQ(count_events("schedule.resumed"), 1u);
  // The resume ran after the pause, so the schedule ends up active; the two event counts above
  // show that it really was paused in between.
  EXPECT_TRUE(scheduler->get_row(s)->active);
}

TEST_F(RulesTest, ExpectationsAreArmedMetAndLapse) {
  auto f = flow("etl");
  auto id = rule(R"({"when":{"events":["job.started"]},"unless":{"events":["job.finished"]},"within":60,
      "max_per_minute":0,"do":[{"kind":"call","callable":"lapsed"}]})");
  // The same event arms this rule too, and its "unless" event is not sent in this test, so its
  // expectation stays open. Queries on the table below must therefore name the rule.
  auto huge = rule(R"({"when":{"events":["job.started"]},"unless":{"events":["never"]},"within":1e300,"do":[]})");
  emit("job.started", std::nullopt, f);
  auto ex = rows("SELECT id, key, status, deadline - armed_at FROM expectation WHERE rule_id = " + std::to_string(id));
  ASSERT_EQ(ex.size(), 1u);
  // The event carries a flow and no run, so the expectation is keyed by the flow. The 60 s of
  // `within` are stored as 60000000 microseconds between arming and deadline.
  EXPECT_EQ(ex[0][1], "flow:" + std::to_string(f));
  EXPECT_EQ(ex[0][3], "60000000");
  EXPECT_EQ(rows("SELECT deadline FROM expectation WHERE rule_id = " + std::to_string(huge))[0][0],
            std::to_string(kMax));
  // Sent with the flow that armed the expectation, hence with the same key. The row turns to "met"
  // before emit() returns, so no settle() is needed ahead of the query.
  emit("job.finished", std::nullopt, f);
  EXPECT_EQ(rows("SELECT status FROM expectation WHERE id = " + ex[0][0])[0][0], "met");
  EXPECT_FALSE(published("expectation.met").empty());
  sd::handle(state, TimerEvent{TimerKind::ExpectationDue, std::stoll(ex[0][0])});  // met: its due entry does nothing
  settle();
  EXPECT_EQ(count_events("expectation.lapsed"), 0u);

  emit("job.started", std::nullopt, f);
  // The row met earlier stays in the table, so the status filter is needed to pick out the one
  // armed just now.
  auto open = rows("SELECT id FROM expectation WHERE status = 'open' AND rule_id = " + std::to_string(id));
  ASSERT_EQ(open.size(), 1u);
  // Handing the due entry straight to the scheduler takes the place of waiting 60 s for the timer.
  sd::handle(state, TimerEvent{TimerKind::ExpectationDue, std::stoll(open[0][0])});
  settle();
  auto read = store->get_expectation(std::stoll(open[0][0]));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->status, "lapsed");
  EXPECT_EQ((*read)->deadline - (*read)->armed_at, 60 * kSec);
  auto p = last_payload("expectation.lapsed");
  EXPECT_EQ(p.find("expectation_id")->as_int(), std::stoll(open[0][0]));
  EXPECT_EQ(text(*p.find("expected")), R"(["job.finished"])");
  EXPECT_EQ(p.find("flow")->as_string(), "etl");
  // One call in the whole test: the two "job.started" events only armed the rule, the met
  // expectation ran nothing, and the lapse ran the action once.
  EXPECT_EQ(dispatcher->count(), 1u);
  EXPECT_EQ(published("expectation.lapsed").size(), 1u);
}

TEST_F(RulesTest, ClockRuleTicksAndStartUpReportsMissedTicks) {
  auto f = flow("etl");
  (void)f;
  // The quotes in the rule's name are there for the start-up message, which must print them
  // escaped.
  auto id = rule(R"({"when":{},"unless":{"events":["job.finished"],"flows":["etl"]},
      "at":{"cron":"0 9 * * *","tz":"UTC"},"do":[{"kind":"call","callable":"tick"}]})",
                 "nightly \"check\"");
  drain();
  auto row = rr::rules_of(*state)->get(id);
  // Gives the tick a last time to look back to, so that it checks for "job.finished" between the
  // rule's creation and now.
  runtime->clock_memory().set(id, row->created_at);
  sd::handle(state, TimerEvent{TimerKind::RuleClock, id});  // at the scheduler's clock: nothing happened since
  settle();
  auto p = last_payload("expectation.lapsed");
  ASSERT_FALSE(p.is_null());
  // A clock rule arms no expectation, so there is no arming time to report; the flow's name comes
  // from the rule's `unless` list.
  EXPECT_TRUE(p.find("armed_at")->is_null());
  EXPECT_EQ(p.find("flow")->as_string(), "etl");
  EXPECT_EQ(dispatcher->count(), 1u);
  // The tick is kept in the store, one key for each rule, so that a later start can tell which
  // ticks went by.
  EXPECT_EQ(rows("SELECT value FROM kv WHERE key = 'rules.clock_last:" + std::to_string(id) + "'")[0][0],
            std::to_string(kT0));

  // A restart: the stored last tick comes back and the first missed tick is reported.
  sql("UPDATE kv SET value = '1736067600000000' WHERE key = 'rules.clock_last:" + std::to_string(id) + "'");
  // No last tick is stored for this rule, so start-up cannot speak of missed ones. The exact
  // comparison of the captured text proves that it adds no line.
  rule(R"({"when":{},"unless":{"events":["x"]},"at":{"cron":"0 9 * * *"},"do":[]})", "never ticked");
  testing::internal::CaptureStderr();
  rr::start(state);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "tolvane: rule \"nightly \\\"check\\\"\" skipped clock tick(s) since 2025-01-06T09:00:00+00:00 "
                 "while the server was down\n");
  // Start-up takes over the stored time unchanged: reporting the gap does not count as a tick.
  EXPECT_EQ(runtime->clock_memory().last(id), 1736067600000000);
  // 500000 microseconds print as ".5": trailing zeros are dropped, and a whole second, as in the
  // message above, has no fraction at all.
  EXPECT_EQ(rr::rfc3339_utc(1736067600500000), "2025-01-05T09:00:00.5+00:00");
}

TEST_F(RulesTest, StartUpQueuesOpenExpectationsAtTheirDeadlineOrNow) {
  auto id = rule(R"({"when":{"events":["a"]},"unless":{"events":["b"]},"within":5,"do":[]})");
  tolvane_store::writer::NewExpectation e;
  e.rule_id = id;
  e.key = "flow:1";
  e.armed_at = 0;
  e.deadline = 1000;  // long past
  // Armed in the store directly, behind the runtime's back, as rows left from an earlier run of
  // the server would be. Only rr::start can then put them on the timer.
  auto past = *tolvane_store::arm_expectation(*store, e);
  e.key = "flow:2";
  e.deadline = kMax;
  auto future = *tolvane_store::arm_expectation(*store, e);
  // Clears whatever is on the timer so far, so the two entries counted below can only come from
  // start().
  drain();
  const auto before = tolvane_core::now_micros();
  rr::start(state);
  auto due = drain();
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].second, (TimerEvent{TimerKind::ExpectationDue, past}));
  // The deadline of 1000 lies long in the past, so the entry is queued at the current time
  // instead; the far deadline is kept as it is.
  EXPECT_GE(due[0].first, before);
  EXPECT_EQ(due[1], (Timer::Due{kMax, TimerEvent{TimerKind::ExpectationDue, future}}));
}

TEST_F(RulesTest, PausedRunsAreWokenByMatchingEventsEvenFromAnotherWake) {
  auto f = flow("etl");
  // Puts a fresh run into the paused state that waits for an event. The event pattern and the
  // optional match values travel in the state's details; with an empty match no such key is
  // written and the event's name alone decides.
  auto wait = [&](const std::string& event, json::Object match) {
    State s = st(StateType::Paused, "AwaitingEvent");
    s.details["event"] = event;
    if (!match.empty()) s.details["match"] = json::Value(std::move(match));
    return move(run(f).id, s);
  };
  // The two waits differ in the type of the wanted value: this one holds the text "2", the next
  // the number 2. The event with "3" suits neither, and the one with the number 2 wakes both.
  auto a = wait("order.*", json::Object{{"attempt", json::Value("2")}});
  auto strict = wait("order.placed", json::Object{{"attempt", json::Value(2)}});
  auto b = wait("run.resumed", {});
  emit("order.placed", std::nullopt, std::nullopt, json::Value::object({{"attempt", "3"}}));
  EXPECT_EQ(load(a.id).state.type, StateType::Paused);
  emit("order.placed", std::nullopt, std::nullopt, json::Value::object({{"attempt", 2}}));
  EXPECT_EQ(load(a.id).state.name, "Resuming");
  EXPECT_EQ(load(strict.id).state.name, "Resuming");
  // a's wake recorded "run.resumed", which woke b on the same thread.
  EXPECT_EQ(load(b.id).state.name, "Resuming");
  // The reverse of the first wait: here the run asks for a number and the event brings a text. The
  // match is lenient in one direction only.
  auto c = wait("order.placed", json::Object{{"attempt", json::Value(2)}});
  emit("order.placed", std::nullopt, std::nullopt, json::Value::object({{"attempt", "2"}}));
  EXPECT_EQ(load(c.id).state.type, StateType::Paused) << "a number in the wait does not accept a text";
}

TEST_F(RulesTest, GlobalPauseSuppressesFirings) {
  auto id = rule(R"({"when":{"events":["job.done"]},"do":[{"kind":"call","callable":"x"},{"kind":"stop"}]})");
  // Set after the rule is loaded and before the event, so the pause is what the firing meets.
  scheduler->set_pause(Pause{kT0, "maintenance", std::nullopt, true});
  emit("job.done");
  settle();
  // A suppressed firing is still stored, with one outcome for each action. Even the unknown kind
  // "stop" reads "suppressed" and not "failed", because no action is tried.
  EXPECT_EQ(text(outcomes(id)[0]),
            R"([{"index":0,"kind":"call","status":"suppressed"},{"index":1,"kind":"stop","status":"suppressed"}])");
  EXPECT_EQ(count_events("rule.fired"), 0u);
  EXPECT_EQ(dispatcher->count(), 0u);
}

class BoundedRulesTest : public RulesTest {
 protected:
  void SetUp() override {
    // These must be in place before RulesTest::SetUp, which installs the runtime with them. Small
    // pools and a 300 ms action wait make overflow and timeouts quick to reach.
    limits.firing_threads = 2;
    limits.firing_queue = 8;
    limits.action_threads = 2;
    limits.action_queue = 2;
    limits.action_wait = std::chrono::milliseconds(300);
    RulesTest::SetUp();
  }
};

TEST_F(BoundedRulesTest, AnEventStormStaysWithinThePools) {
  rule(R"({"when":{"events":["burst.*"]},"max_per_minute":0,"do":[{"kind":"call","callable":"x"}]})");
  tolvane_core::Event ev;
  ev.name = "burst.x";
  // The events go straight to the runtime without being recorded, which is fast enough to outrun
  // two firing threads and a queue of eight. The ids are made up, as no stored row provides them.
  for (int i = 0; i < 100'000; ++i) {
    ev.id = i + 1;
    runtime->on_event(state, ev);
  }
  // Read before settle(), while the backlog may still be there; once everything is idle the queue
  // bound would hold trivially.
  EXPECT_LE(runtime->firing_pool().threads(), 2u);
  EXPECT_LE(runtime->firing_pool().queued(), 8u);
  settle();
  EXPECT_LE(runtime->action_pool().threads(), 2u);
  auto n = std::stoul(rows("SELECT COUNT(*) FROM rule_firing")[0][0]);
  EXPECT_GE(n, 1u);
  EXPECT_LT(n, 100'000u) << "batches beyond the queue are dropped";
}

TEST_F(BoundedRulesTest, ASlowActionTimesOutAndTheNextOneRuns) {
  // Five times the 300 ms wait, so the timeout is certain to come first. It is a plain field read
  // by pool threads and has to be set before the event starts any action.
  dispatcher->slow = std::chrono::milliseconds(1500);
  auto id = rule(R"({"when":{"events":["job.done"]},"do":[{"kind":"call","callable":"slow"},
      {"kind":"call","callable":"fast"}]})");
  emit("job.done");
  settle();
  auto o = outcomes(id)[0].as_array();
  // The text is a fixed one; the wait that ran out here is the fixture's 300 ms. The second action
  // uses the other action thread while the slow one still sleeps.
  EXPECT_EQ(o[0].find("error")->as_string(), "action timed out after 10 s");
  EXPECT_EQ(o[1].find("status")->as_string(), "completed");
  // The abandoned action still runs to its end.
  for (int i = 0; i < 100 && dispatcher->done.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(dispatcher->done.load(), 2) << "waited 5 s for the slow action to finish";
}

// Both action threads held by actions that outlast the wait: the third action waits in the queue,
// its outcome is the timeout, and it still runs once a thread frees.
TEST_F(BoundedRulesTest, AnActionQueuedBehindSlowOnesRunsOnceAThreadFrees) {
  auto id = rule(R"({"when":{"events":["job.done"]},"do":[{"kind":"call","callable":"held"},
      {"kind":"call","callable":"held"},{"kind":"call","callable":"queued"}]})");
  emit("job.done");
  // Gives the third action's status, or an empty text while no firing is stored yet, so the loop
  // below keeps polling instead of reading past the end of the list.
  auto last_status = [&] {
    auto all = outcomes(id);
    return all.empty() ? std::string() : all[0].as_array()[2].find("status")->as_string();
  };
  // Polls for up to 10 s in place of settle(), because the first two actions must stay held. Three
  // waits of 300 ms, one after another, bring the third outcome after roughly a second.
  for (int i = 0; i < 200 && last_status() != "failed"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto o = outcomes(id)[0].as_array();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(o[i].find("error")->as_string(), "action timed out after 10 s") << i;
  EXPECT_EQ(dispatcher->count("queued"), 0u) << "both threads are held";
  dispatcher->release();
  settle();
  EXPECT_EQ(dispatcher->count("queued"), 1u) << "the queued action never ran";
  // Both held calls are recorded only now, after the release, although their outcomes had long
  // been written as timeouts.
  EXPECT_EQ(dispatcher->count("held"), 2u);
  EXPECT_EQ(text(outcomes(id)[0]), text(json::Value(o))) << "a late result leaves the outcome as it was";
}

TEST_F(RulesTest, SecretsAreMaskedOnTheStreamAndInTheDryRun) {
  // Nothing is expected to listen on port 1 of the local host, so the delivery fails without
  // leaving the machine, while the rule still carries a secret and a header value to be masked.
  auto id = rule(R"({"when":{"events":["job.done"]},"do":[{"kind":"webhook","url":"http://127.0.0.1:1/x",
      "secret":"s3cret-value","headers":{"Authorization":"Bearer tok-123"},"body":"{}"}]})");
  emit("job.done");
  settle();
  auto updates = published("rule.updated");
  ASSERT_EQ(updates.size(), 1u);
  std::string shown = updates[0]->data;
  EXPECT_EQ(shown.find("s3cret-value"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("tok-123"), std::string::npos) << shown;
  // The key stays and only its value is replaced, so a client can still see that a secret is set.
  EXPECT_NE(shown.find(R"("secret":"********")"), std::string::npos) << shown;
  // The dry run is a second way out for the same values, since it shows the rendered action,
  // headers included; it needs its own masking.
  auto dry = rr::test_rule(state, *rr::rules_of(*state)->get(id));
  ASSERT_TRUE(dry);
  std::string d = text(*dry);
  EXPECT_EQ(d.find("s3cret-value"), std::string::npos);
  EXPECT_NE(d.find(R"("headers":{"Authorization":"********"})"), std::string::npos) << d;
  // The delivery itself failed on the refused port, after three attempts.
  auto o = outcomes(id)[0].as_array();
  EXPECT_EQ(o[0].find("error")->as_string().rfind("webhook failed after 3 attempts: ", 0), 0u) << text(o[0]);
}

TEST_F(RulesTest, DryRunChoosesAnEventOrASyntheticLapse) {
  // Built by hand and not stored, so the dry run has to work from the row it is given and not from
  // the loaded rule set.
  tolvane_core::RuleRow plain;
  plain.id = 7;
  plain.name = "plain";
  plain.spec.when.events = {"job.done"};
  plain.spec.do_.push_back(tolvane_core::RuleAction{});
  plain.spec.do_[0].kind = "set_state";
  plain.spec.do_[0].message = "{{ payload.n }}";
  EXPECT_EQ(text(*rr::test_rule(state, plain)),
            R"({"actions":[],"event":null,"note":"no recent event matches this rule"})");
  auto f = flow("etl");
  emit("job.done", std::nullopt, f, json::Value::object({{"n", 1}}));
  // Newer than "job.done" but outside the rule's pattern, so the dry run must search back past it
  // instead of taking the latest event.
  emit("job.other", std::nullopt, f);
  auto d = *rr::test_rule(state, plain);
  EXPECT_EQ(d.find("event")->find("name")->as_string(), "job.done");
  // The payload's number 1 is rendered into the text "1". The action has no state type, which a
  // real firing would refuse, yet the dry run shows it rendered.
  EXPECT_EQ(d.find("actions")->as_array()[0].find("rendered")->find("message")->as_string(), "1");
  EXPECT_FALSE(d.find("note"));

  tolvane_core::RuleRow armed = plain;
  armed.spec.unless = tolvane_core::RuleMatch{};
  armed.spec.unless->events = {"job.ok"};
  armed.spec.within = 600;
  auto s = *rr::test_rule(state, armed);
  const auto* ev = s.find("event");
  const auto* p = ev->find("payload");
  // The made-up lapse keeps the rule's own window: 600 s between arming and deadline, in
  // microseconds.
  EXPECT_EQ(p->find("deadline")->as_int() - p->find("armed_at")->as_int(), 600 * kSec);
  EXPECT_EQ(p->find("flow")->as_string(), "etl");
  EXPECT_TRUE(p->find("synthetic")->as_bool());
  EXPECT_EQ(s.find("note")->as_string(), "synthetic lapse; nothing was armed");
  EXPECT_EQ(ev->find("name")->as_string(), "expectation.lapsed");
  // The action reads payload.n, which a lapse lacks.
  EXPECT_EQ(s.find("actions")->as_array()[0].find("error")->as_string().rfind("template error in message: ", 0), 0u);
  // The lapse existed only in the answer; the dry run wrote no expectation to the store.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM expectation")[0][0], "0");
}

// A template that would work for hours (a 16 MB comparison a million times) stops at the render's work
// budget: the firing records that action as failed with the template error and goes on with the next one,
// and the dry run reports the same error.
TEST_F(RulesTest, AnOverBudgetTemplateStopsTheFiringAndTheDryRun) {
  // Each pass builds another copy of the 16777216-byte text and compares it. The budget of
  // 268435456 bytes is sixteen times that length, so it is gone within the first few passes of the
  // million.
  const std::string heavy =
      "{% set a = 'x' * 16777216 %}{% for c in 'x' * 1000000 %}{% if a == a ~ '' %}{% endif %}{% endfor %}";
  const std::string error =
      "template error in message: limit exceeded: the render's budget of 268435456 bytes of work is spent "
      "(in <string>:1)";
  // The template uses single quotes and no backslash, so it can be spliced into the JSON text as
  // it stands; the same holds for the error text in the comparisons below.
  auto id = rule(R"({"when":{"events":["job.done"]},"max_per_minute":0,"do":[
      {"kind":"set_state","state_type":"Completed","message":")" + heavy + R"("},
      {"kind":"call","callable":"after"}]})",
                 "heavy");
  emit("job.done");
  settle();
  auto fired = outcomes(id);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(text(fired[0]), R"([{"error":")" + error + R"(","index":0,"kind":"set_state","status":"failed"},)"
                            R"({"detail":{"called":"after"},"index":1,"kind":"call","status":"completed"}])");

  auto stored = rr::rules_of(*state)->get(id);
  ASSERT_TRUE(stored);
  auto dry = rr::test_rule(state, *stored);
  ASSERT_TRUE(dry) << dry.error();
  // An entry of the dry run carries the kind and the error but no index or status, as nothing was
  // carried out.
  EXPECT_EQ(text(dry->find("actions")->as_array()[0]), R"({"error":")" + error + R"(","kind":"set_state"})");
}

TEST_F(RulesTest, FindFlowByNameAndProject) {
  // "etl" lives in two projects and "load" in one, while the last flow has a slash in its own
  // name, so cases can cover a clash, a unique name and a name that is hard to split.
  flow("etl", "{}", "{}", "analytics");
  flow("etl", "{}", "{}", "billing");
  flow("load", "{}", "{}", "analytics");
  flow("b/c", "{}", "{}", "a");
  struct Case {
    std::string name;
    std::optional<std::string> project;
    std::string want;  // "project/name" or the error
  };
  // A bare name must be unique, unless the project argument settles it. An unknown project prefix
  // is dropped and the rest looked up alone: "sales/load" finds analytics/load, but "sales/etl" is
  // again ambiguous. "a/b/c" splits at its first slash into project "a" and flow "b/c". Errors
  // quote the name as it was given.
  const std::vector<Case> cases = {
      {"load", std::nullopt, "analytics/load"},
      {"etl", std::nullopt, R"(flow "etl" exists in several projects; use project/flow)"},
      {"billing/etl", std::nullopt, "billing/etl"},
      {"etl", "billing", "billing/etl"},
      {"sales/load", std::nullopt, "analytics/load"},
      {"sales/etl", std::nullopt, R"(flow "sales/etl" exists in several projects; use project/flow)"},
      {"sales/nope", "billing", R"(flow "sales/nope" is not registered)"},
      {"a/b/c", std::nullopt, "a/b/c"},
      {"", std::nullopt, R"(flow "" is not registered)"},
  };
  for (const auto& c : cases) {
    auto f = rr::find_flow(state, c.name, c.project);
    // Success and failure are both reduced to one text, so a single `want` column covers either
    // result.
    EXPECT_EQ(f ? f->project + "/" + f->name : f.error(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace rules_test
