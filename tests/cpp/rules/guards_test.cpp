/*
 * Checks the guards that decide whether a rule may fire. check_guards returns no value to let it
 * fire, or the reason of the guard that refuses. It only reads the GuardState, so a firing counts
 * against later checks once GuardState::record has added it. Times are passed in as microseconds,
 * so the tests step through cooldowns and windows without waiting.
 */
#include "rules/guards.hpp"

#include <gtest/gtest.h>

#include "core/json/parse.hpp"

namespace {

using tolvane_core::RuleRow;
using tolvane_core::Run;
using tolvane_core::json::Object;
using tolvane_core::json::Value;
using tolvane_rules::check_guards;
using tolvane_rules::GuardState;
using tolvane_rules::RunContext;

constexpr std::int64_t NOW = 1'700'000'000'000'000;

// The rest of the specification keeps its defaults, among them once per run and 60 firings a
// minute, so a test may have to switch those off.
RuleRow rule(std::int64_t id = 7) {
  RuleRow r;
  r.id = id;
  r.enabled = true;
  return r;
}

// A created_by of the form "rule:" plus an id marks a run that a rule started.
RunContext with_run(std::int64_t id, std::string created_by = "user") {
  Run run;
  run.id = id;
  run.created_by = std::move(created_by);
  return RunContext{run, std::nullopt};
}

std::optional<std::string_view> check(const RuleRow& r, const RunContext& ctx, const GuardState& g,
                                      std::int64_t now = NOW, const Object* payload = nullptr) {
  return check_guards(r, payload, ctx, g, now);
}

// Three other guards would refuse as well: the run came from this rule, it has already been fired
// for, and the consecutive count is unmet. The answer shows which check comes first.
TEST(Guards, DisabledComesFirst) {
  RuleRow r = rule();
  r.enabled = false;
  r.spec.after_consecutive = 5;  // would refuse too
  GuardState g;
  GuardState::record(g, 1, NOW);
  EXPECT_EQ(check(r, with_run(1, "rule:7"), g), "disabled");
}

// The rule is still enabled here; a specification error alone is reported as "disabled".
TEST(Guards, UnreadableSpecificationNeverFires) {
  RuleRow r = rule();
  r.spec_error = "expected value at line 1 column 1";
  EXPECT_EQ(check(r, {}, GuardState{}), "disabled");
}

// The whole id is compared, so "rule:70" does not match rule 7. Without a run there is no creator
// to compare, and the guard passes.
TEST(Guards, SelfTrigger) {
  RuleRow r = rule(7);
  GuardState g;
  EXPECT_EQ(check(r, with_run(1, "rule:7"), g), "self-trigger");
  EXPECT_EQ(check(r, with_run(1, "rule:8"), g), std::nullopt);
  EXPECT_EQ(check(r, with_run(1, "rule:70"), g), std::nullopt);
  EXPECT_EQ(check(r, RunContext{}, g), std::nullopt);
  r.spec.allow_self = true;
  EXPECT_EQ(check(r, with_run(1, "rule:7"), g), std::nullopt);
}

TEST(Guards, OncePerRun) {
  RuleRow r = rule();
  r.spec.max_per_minute = 0;
  GuardState g;
  EXPECT_EQ(check(r, with_run(42), g), std::nullopt);
  GuardState::record(g, 42, NOW);
  EXPECT_EQ(check(r, with_run(42), g, NOW + 1), "once per run");
  EXPECT_EQ(check(r, with_run(43), g, NOW + 1), std::nullopt);
  // A firing without a run has no id to look up, so this guard cannot refuse it.
  EXPECT_EQ(check(r, RunContext{}, g, NOW + 1), std::nullopt);
  r.spec.once = "never";
  EXPECT_EQ(check(r, with_run(42), g, NOW + 1), std::nullopt);
}

// Half a second is 500'000 microseconds: 400'000 is too early and exactly 500'000 is enough. A
// time before the last firing counts as still cooling down.
TEST(Guards, Cooldown) {
  RuleRow r = rule();
  r.spec.cooldown_seconds = 0.5;
  GuardState g;
  EXPECT_EQ(check(r, {}, g), std::nullopt);  // never fired
  GuardState::record(g, std::nullopt, NOW);
  EXPECT_EQ(check(r, {}, g, NOW + 400'000), "cooldown");
  EXPECT_EQ(check(r, {}, g, NOW + 500'000), std::nullopt);
  EXPECT_EQ(check(r, {}, g, NOW - 10'000'000), "cooldown");  // clock moved backwards
}

TEST(Guards, RateCapWindow) {
  RuleRow r = rule();
  GuardState g;
  // Fills the cap exactly. At NOW + 60'000'000 the first entry drops out, leaving 59, and the rule
  // may fire again.
  for (int i = 0; i < 60; ++i) GuardState::record(g, std::nullopt, NOW + i);
  EXPECT_EQ(check(r, {}, g, NOW + 60), "rate cap");
  // The first firing lies exactly 60 s back and no longer counts.
  EXPECT_EQ(check(r, {}, g, NOW + 60'000'000), std::nullopt);
  // Zero or a negative number switches the cap off.
  r.spec.max_per_minute = 0;
  EXPECT_EQ(check(r, {}, g, NOW + 60), std::nullopt);
  r.spec.max_per_minute = -1;
  EXPECT_EQ(check(r, {}, g, NOW + 60), std::nullopt);
}

TEST(Guards, ConsecutiveFailures) {
  RuleRow r = rule();
  r.spec.after_consecutive = 3;
  struct Case {
    const char* payload;  // value of "failures_in_a_row", or nullptr for no member
    bool passes;
  };
  // Only a JSON integer of at least 3 passes. The string "3" and the float 3.0 do not count, nor
  // does 18446744073709551615, which lies beyond the signed 64-bit range.
  const Case cases[] = {{"2", false},
                        {"3", true},
                        {"4", true},
                        {"\"3\"", false},
                        {"3.0", false},
                        {"-5", false},
                        {"18446744073709551615", false},
                        {nullptr, false}};
  for (const auto& c : cases) {
    Object payload;
    if (c.payload) payload.emplace("failures_in_a_row", tolvane_core::json::parse(c.payload).value());
    auto reason = check(r, {}, GuardState{}, NOW, &payload);
    EXPECT_EQ(reason == std::nullopt, c.passes) << (c.payload ? c.payload : "(none)");
    if (!c.passes) {
      EXPECT_EQ(reason, "consecutive");
    }
  }
  EXPECT_EQ(check(r, {}, GuardState{}, NOW, nullptr), "consecutive");  // timer firing, no payload
}

// A repeated run id is stored once, and a firing without a run adds none. Recording also drops
// times that are 60 seconds old or more: NOW goes, NOW + 1 stays.
TEST(Guards, RecordTrimsHistory) {
  GuardState g;
  GuardState::record(g, 1, NOW);
  GuardState::record(g, 1, NOW + 1);
  EXPECT_EQ(g.fired_runs, std::vector<std::int64_t>{1});
  EXPECT_EQ(g.last_fired, NOW + 1);
  GuardState::record(g, std::nullopt, NOW + 60'000'000);
  EXPECT_EQ(g.recent_firings, (std::deque<std::int64_t>{NOW + 1, NOW + 60'000'000}));

  // The 10'001st id triggers a trim that drops the oldest 5'000, leaving 5'000 to 10'000, which is
  // 5'001 ids.
  GuardState big;
  for (std::int64_t i = 0; i < 10'000; ++i) big.fired_runs.push_back(i);
  GuardState::record(big, 10'000, NOW);
  ASSERT_EQ(big.fired_runs.size(), 5'001u);
  EXPECT_EQ(big.fired_runs.front(), 5'000);
  EXPECT_EQ(big.fired_runs.back(), 10'000);
}

}  // namespace
