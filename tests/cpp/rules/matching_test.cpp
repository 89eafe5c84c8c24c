/*
 * Checks how a rule's match clause is judged against an event and against the run or flow known
 * along with it. Small builders make events, payloads, runs and clauses, and the tests pass them
 * to matches and compare the answer. The tests take the clause apart by field, and also fix which
 * source wins when the run context, the event's related entries and the event's payload could each
 * supply the value. The payload reader is tested on its own at the end.
 */
#include "rules/matching.hpp"

#include <gtest/gtest.h>

namespace {

using tolvane_core::Event;
using tolvane_core::Flow;
using tolvane_core::Resource;
using tolvane_core::RuleMatch;
using tolvane_core::Run;
using tolvane_core::StateType;
using tolvane_core::json::Object;
using tolvane_core::json::Value;
using tolvane_rules::matches;
using tolvane_rules::payload_str;
using tolvane_rules::RunContext;

Event event(std::string name, Object payload = {}, std::vector<Resource> related = {}) {
  Event e;
  e.name = std::move(name);
  e.payload = std::move(payload);
  e.related = std::move(related);
  return e;
}

// A key given twice keeps its last value, because insert_or_assign overwrites.
Object payload(std::initializer_list<std::pair<const char*, Value>> members) {
  Object o;
  for (const auto& [k, v] : members) o.insert_or_assign(k, v);
  return o;
}

// State type and state name are set apart so that a test can make them differ, as with type Failed
// and name TimedOut. Fields not named here keep their defaults.
Run run(std::string flow, std::string project, std::vector<std::string> tags, StateType type,
        std::string name) {
  Run r;
  r.flow_name = std::move(flow);
  r.project = std::move(project);
  r.tags = std::move(tags);
  r.state.type = type;
  r.state.name = std::move(name);
  return r;
}

// The other clause fields stay at their defaults, which accept anything, so the event name alone
// decides.
RuleMatch events(std::vector<std::string> e) {
  RuleMatch m;
  m.events = std::move(e);
  return m;
}

TEST(Matching, EmptyClauseAcceptsAnything) {
  EXPECT_TRUE(matches(RuleMatch{}, event("custom.thing"), RunContext{}));
}

TEST(Matching, EventPatterns) {
  struct Case {
    const char* pattern;
    const char* name;
    bool accepted;
  };
  // A star is a wildcard only as the last character, where it stands for any rest, even none:
  // "run.*" accepts "run.". Elsewhere it is an ordinary character, so "run.*.x" accepts just that
  // text, and "run.**" means the prefix "run.*", which "run.*x" has and "run.x" lacks. Without a
  // final star the whole name must be equal, and case counts.
  const Case cases[] = {
      {"run.*", "run.failed", true},      {"run.*", "run.", true},
      {"run.*", "Run.failed", false},     {"run.*", "runs.failed", false},
      {"*", "anything.at.all", true},     {"run.failed*", "run.failed", true},
      {"run.failed", "run.failed", true}, {"run.failed", "run.failed2", false},
      {"run.*.x", "run.a.x", false},      {"run.*.x", "run.*.x", true},
      {"run.**", "run.x", false},         {"run.**", "run.*x", true},
      {"run", "run.failed", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matches(events({c.pattern}), event(c.name), {}), c.accepted) << c.pattern << " vs " << c.name;
  // One accepting pattern is enough: "x" refuses this event and "run.*" takes it.
  EXPECT_TRUE(matches(events({"x", "run.*"}), event("run.failed"), {}));
}

TEST(Matching, FlowFallbacks) {
  RuleMatch m;
  m.flows = {"etl"};
  // With no flow, run or related entry there is no name to compare, and a clause that lists flows
  // then refuses.
  EXPECT_FALSE(matches(m, event("e"), {}));
  EXPECT_TRUE(matches(m, event("e", {}, {{"flow", "1", "etl"}}), {}));
  // The kind of a related entry is compared with case, so "Flow" does not supply a flow name.
  EXPECT_FALSE(matches(m, event("e", {}, {{"Flow", "1", "etl"}}), {}));
  // Only the first related flow counts.
  EXPECT_FALSE(matches(m, event("e", {}, {{"flow", "1", "other"}, {"flow", "2", "etl"}}), {}));

  RunContext ctx;
  ctx.run = run("etl", "p", {}, StateType::Running, "Running");
  // The run's flow name "etl" is used before the related entry, which says "other".
  EXPECT_TRUE(matches(m, event("e", {}, {{"flow", "1", "other"}}), ctx));
  // A known flow wins over the run's values.
  Flow f;
  f.name = "report";
  f.project = "q";
  ctx.flow = f;
  EXPECT_FALSE(matches(m, event("e"), ctx));
  m.flows = {"report"};
  // The run in the context still says project "p", so accepting "q" shows that the project too is
  // taken from the known flow.
  m.project = "q";
  EXPECT_TRUE(matches(m, event("e"), ctx));
}

TEST(Matching, ProjectFallbacks) {
  RuleMatch m;
  m.project = "sales";
  EXPECT_FALSE(matches(m, event("e"), {}));
  // A number under "project" does not count as a project and is not turned into text.
  EXPECT_FALSE(matches(m, event("e", payload({{"project", Value(std::int64_t{5})}})), {}));
  EXPECT_TRUE(matches(m, event("e", payload({{"project", Value("sales")}})), {}));
  EXPECT_FALSE(matches(m, event("e", payload({{"project", Value("Sales")}})), {}));
  m.project = "";
  EXPECT_TRUE(matches(m, event("e", payload({{"project", Value("")}})), {}));
}

TEST(Matching, Tags) {
  RuleMatch m;
  m.tags = {"nightly"};
  RunContext ctx;
  ctx.run = run("f", "p", {}, StateType::Running, "Running");
  // A known run with no tags refuses, whatever the related entries say.
  EXPECT_FALSE(matches(m, event("e", {}, {{"tag", "", "nightly"}}), ctx));
  // One shared tag is enough; the run may carry others around it.
  ctx.run->tags = {"a", "nightly", "b"};
  EXPECT_TRUE(matches(m, event("e"), ctx));
  // Without a run, the tags come from the related entries of kind "tag"; the flow entry in front
  // is passed over.
  EXPECT_TRUE(matches(m, event("e", {}, {{"flow", "", "x"}, {"tag", "", "nightly"}}), {}));
  EXPECT_FALSE(matches(m, event("e", {}, {{"tag", "", "Nightly"}}), {}));
}

TEST(Matching, StatesWithRun) {
  RuleMatch m;
  RunContext ctx;
  ctx.run = run("f", "p", {}, StateType::Failed, "TimedOut");
  // With a run, a listed state may equal either the state's type or its name, and case is ignored
  // for both.
  for (const char* s : {"Failed", "failed", "TimedOut", "tImEdOuT"}) {
    m.states = {s};
    EXPECT_TRUE(matches(m, event("e"), ctx)) << s;
  }
  m.states = {"Completed"};
  // The payload names the listed state, but the known run is Failed, and the run decides.
  EXPECT_FALSE(matches(m, event("e", payload({{"state", Value("Completed")}})), ctx));
}

TEST(Matching, StatesFromPayload) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> payload;
    const char* listed;
    bool accepted;
  };
  // Without a run, "state" supplies the name and "state_type" the type, and either may match in
  // any case. When "state_type" is absent the type is derived from the name, and that step does
  // heed case: "Late" is accepted for Scheduled, "late" is not, yet "late" still matches "LATE" as
  // a name. A given "state_type" replaces the derived one, so Late with Paused no longer matches
  // Scheduled.
  const Case cases[] = {
      {{{"state", "Late"}}, "Scheduled", true},
      {{{"state", "late"}}, "Scheduled", false},
      {{{"state", "late"}}, "LATE", true},
      {{{"state", "Running"}, {"state_type", "Paused"}}, "Paused", true},
      {{{"state", "Running"}, {"state_type", "Paused"}}, "running", true},
      {{{"state", "Late"}, {"state_type", "Paused"}}, "Scheduled", false},
      {{{"state", "Failed"}}, "failed", true},
      {{}, "Running", false},
  };
  for (const auto& c : cases) {
    Object p;
    for (const auto& [k, v] : c.payload) p.insert_or_assign(k, Value(v));
    RuleMatch m;
    m.states = {c.listed};
    EXPECT_EQ(matches(m, event("e", p), {}), c.accepted) << c.listed;
  }
}

// A number, a null and a missing key all give the same empty result, so a caller cannot tell them
// apart and never receives a converted value.
TEST(Matching, PayloadStrTopLevelStringsOnly) {
  Object p = payload({{"a", Value("x")}, {"n", Value(std::int64_t{1})}, {"z", Value()}});
  EXPECT_EQ(payload_str(p, "a"), "x");
  EXPECT_EQ(payload_str(p, "n"), std::nullopt);
  EXPECT_EQ(payload_str(p, "z"), std::nullopt);
  EXPECT_EQ(payload_str(p, "missing"), std::nullopt);
}

}  // namespace
