/*
 * Checks that validate_spec returns nothing for an acceptable rule and otherwise the text of the
 * first problem it meets, and that validate_match does the same for a single match, prefixed with
 * the label it is given. Small builders make a minimal rule, which the tests then change field by
 * field. Several cases contain more than one fault on purpose, so the expected text also fixes the
 * order of the checks. Messages about actions carry the action's zero-based position in the rule.
 */
#include "rules/validation.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/model/rule_spec.hpp"

namespace {

using tolvane_core::RuleAction;
using tolvane_core::RuleClock;
using tolvane_core::RuleMatch;
using tolvane_core::RuleSpec;
using tolvane_rules::validate_match;
using tolvane_rules::validate_spec;

// Sets nothing but the kind and does not check it, so the tests can also build unknown kinds and
// actions that lack required fields.
RuleAction action(std::string kind) {
  RuleAction a;
  a.kind = std::move(kind);
  return a;
}

// An action that is valid without further fields, used where a rule needs an action that causes no
// message of its own.
RuleAction cancel_run() { return action("cancel_run"); }

// Leaves when, unless, within and at at their defaults, so a test adds only the parts it is about.
RuleSpec spec_with(std::vector<RuleAction> actions) {
  RuleSpec s;
  s.do_ = std::move(actions);
  return s;
}

RuleMatch on(std::vector<std::string> events) {
  RuleMatch m;
  m.events = std::move(events);
  return m;
}

TEST(Validation, ValidSpecifications) {
  EXPECT_EQ(validate_spec(spec_with({cancel_run()})), std::nullopt);

  // The event-armed form: run.running arms the rule and run.completed is expected within 30, so
  // when, unless and within are all needed.
  RuleSpec proactive = spec_with({cancel_run()});
  proactive.when = on({"run.running"});
  proactive.unless = on({"run.completed"});
  proactive.within = 30;
  EXPECT_EQ(validate_spec(proactive), std::nullopt);

  // The clock-armed form: at takes the place of both the when events and within.
  RuleSpec clock = spec_with({cancel_run()});
  clock.unless = on({"run.completed"});
  clock.at = RuleClock{"0 9 * * *", "local"};
  EXPECT_EQ(validate_spec(clock), std::nullopt);  // no within needed
  // The timezone is optional, and leaving it out is as valid as naming "local".
  clock.at->tz = std::nullopt;
  EXPECT_EQ(validate_spec(clock), std::nullopt);
}

// The rows come from specs altered step by step. Each push_back copies the spec as it stands, so
// later changes to s do not reach rows already stored.
TEST(Validation, SpecificationMessages) {
  struct Case {
    const char* what;
    RuleSpec spec;
    const char* message;
  };
  // Returns a fresh valid rule per block, so no setting leaks from one block into the next.
  auto base = [] { return spec_with({cancel_run()}); };
  std::vector<Case> cases;
  {
    RuleSpec s;
    s.when = on({"run.nonsense"});  // bad too, but no actions comes first
    cases.push_back({"no actions", s, "a rule needs at least one action"});
  }
  {
    RuleSpec s = base();
    // The comparison is case-sensitive: per_run would pass.
    s.once = "Per_Run";
    cases.push_back({"once case", s, "once must be per_run or never"});
  }
  {
    RuleSpec s = base();
    // An unless that is present but empty is not the same as an absent one. Setting within as well
    // leaves the missing events as the problem to report.
    s.unless = RuleMatch{};
    s.within = 10;
    cases.push_back({"unless without events", s, "unless needs at least one expected event"});
  }
  {
    RuleSpec s = base();
    s.when = on({"run.running"});
    s.unless = on({"run.completed"});
    cases.push_back({"neither within nor at", s, "unless needs within (event-armed) or at (clock-armed)"});
    s.within = 0;
    cases.push_back({"within zero", s, "within must be positive"});
    s.within = -3;
    cases.push_back({"within negative", s, "within must be positive"});
    s.within = 30;
    // With the when events gone and no clock set, nothing could arm the rule, even though within
    // is valid again.
    s.when = RuleMatch{};
    cases.push_back({"no when events", s, "unless needs when events to arm on, or an at clock"});
  }
  {
    RuleSpec s = base();
    s.when = on({"run.running"});
    s.unless = on({"run.completed"});
    // Starts with three faults at once: an unparsable cron expression, a negative within, and a
    // clock next to when events. The clash is reported first; emptying when then brings up within,
    // ahead of the cron expression.
    s.at = RuleClock{"not a cron", std::nullopt};
    s.within = -1;
    cases.push_back({"at with when events", s, "a clock-armed rule (at) cannot also have when events"});
    s.when = RuleMatch{};
    cases.push_back({"clock within", s, "within must be positive"});
    s.within = std::nullopt;
    // The cron expression is valid here, so the message can only come from the timezone.
    s.at = RuleClock{"0 9 * * *", "Mars/Olympus_Mons"};
    cases.push_back({"bad zone", s, "at: unknown timezone \"Mars/Olympus_Mons\""});
  }
  {
    RuleSpec s = base();
    s.at = RuleClock{"0 9 * * *", std::nullopt};
    cases.push_back({"at without unless", s, "at is only valid together with unless"});
  }
  for (const auto& c : cases) EXPECT_EQ(validate_spec(c.spec), c.message) << c.what;
}

// Minutes run from 0 to 59, so 61 is rejected. Only the start of the message is compared, which
// leaves the wording of the reason after the colon free to change.
TEST(Validation, BadCronExpression) {
  RuleSpec s = spec_with({cancel_run()});
  s.unless = on({"run.completed"});
  s.at = RuleClock{"61 * * * *", std::nullopt};
  auto msg = validate_spec(s);
  ASSERT_TRUE(msg);
  EXPECT_TRUE(msg->starts_with("at: invalid cron expression \"61 * * * *\": ")) << *msg;
}

// Names under the reserved "run." prefix must be known ones, while names outside it, such as
// custom.anything, are free.
TEST(Validation, MatchNames) {
  RuleSpec s = spec_with({cancel_run()});
  s.when = on({"run.nonsense"});
  auto msg = validate_spec(s);
  ASSERT_TRUE(msg);
  EXPECT_TRUE(msg->starts_with("when: unknown event name \"run.nonsense\": \"run.\" is a reserved prefix"))
      << *msg;
  // With a wildcard the same text is a pattern and is accepted, even under the reserved prefix.
  s.when = on({"run.nonsense*"});
  EXPECT_EQ(validate_spec(s), std::nullopt);
  s.when = on({"custom.anything"});
  EXPECT_EQ(validate_spec(s), std::nullopt);

  RuleMatch m;
  // The label passed as second argument becomes the prefix of the message, here "unless".
  m.states = {"Runing"};
  auto state_msg = validate_match(m, "unless");
  ASSERT_TRUE(state_msg);
  EXPECT_TRUE(state_msg->starts_with("unless: unknown state \"Runing\"")) << *state_msg;
  m.states = {"Running", "Late", "AwaitingTarget"};
  EXPECT_EQ(validate_match(m, "when"), std::nullopt);
}

// Checks the required fields of each kind of action. The message is an exact match, so its wording
// and the listed choices are fixed too.
TEST(Validation, ActionMessages) {
  struct Case {
    RuleAction action;
    const char* message;  // nullptr: valid
  };
  // Builds an action of the given kind and lets the callback change it in place before returning
  // it, so a row can set fields inside the table's initializer.
  auto with = [](std::string kind, auto&& set) {
    RuleAction a = action(std::move(kind));
    set(a);
    return a;
  };
  auto none = [](RuleAction&) {};
  const Case cases[] = {
      {action(""), "action 1: unknown kind \"\""},
      {action("Webhook"), "action 1: unknown kind \"Webhook\""},
      {action("notify"), "action 1: unknown kind \"notify\""},
      {action("call"), "action 1: call needs a callable"},
      {with("call", [](RuleAction& a) { a.callable = ""; }), "action 1: call needs a callable"},
      {with("call", [](RuleAction& a) { a.callable = "hooks.page"; }), nullptr},
      {action("email"), "action 1: email needs recipients"},
      {with("email", [](RuleAction& a) { a.to = {""}; }), nullptr},
      {action("webhook"), "action 1: webhook needs a url"},
      {with("webhook", [](RuleAction& a) { a.url = ""; }), "action 1: webhook needs a url"},
      {with("webhook", [](RuleAction& a) { a.url = "http://h"; }), nullptr},
      {with("webhook",
            [](RuleAction& a) {
              a.url = "http://h";
              // An empty preset counts as no preset, so the plain webhook rule applies and the url
              // is enough.
              a.preset = "";
            }),
       nullptr},
      {with("webhook",
            [](RuleAction& a) {
              a.url = "http://h";
              a.preset = "Slack";
            }),
       "action 1: unknown webhook preset \"Slack\"; one of slack, teams, discord, ntfy, telegram, pagerduty"},
      {with("webhook",
            [](RuleAction& a) {
              a.preset = "pagerduty";
              // Whitespace alone counts as missing. This preset also needs no url, as the valid
              // row after it shows.
              a.routing_key = "  \n";
            }),
       "action 1: the pagerduty preset needs routing_key"},
      {with("webhook",
            [](RuleAction& a) {
              a.preset = "pagerduty";
              a.routing_key = "R";
            }),
       nullptr},
      {with("webhook", [](RuleAction& a) { a.preset = "ntfy"; }), "action 1: webhook needs a url"},
      {with("webhook",
            [](RuleAction& a) {
              a.preset = "ntfy";
              a.url = "u";
              // The UTF-8 bytes of U+3000, the ideographic space: a topic of non-ASCII whitespace
              // is treated as blank too.
              a.topic = "\xE3\x80\x80";
            }),
       "action 1: the ntfy preset needs topic"},
      {with("webhook",
            [](RuleAction& a) {
              a.preset = "telegram";
              a.url = "u";
            }),
       "action 1: the telegram preset needs chat_id"},
      {with("webhook",
            [](RuleAction& a) {
              a.preset = "telegram";
              a.url = "u";
              a.chat_id = "1";
            }),
       nullptr},
      {action("run_flow"), "action 1: run_flow needs a flow"},
      {with("run_flow",
            [](RuleAction& a) {
              a.flow = "report";
              a.delay = 0.0;
            }),
       nullptr},
      {with("run_flow",
            [](RuleAction& a) {
              a.flow = "report";
              // Negative zero compares equal to zero, so it passes the "zero or more" rule.
              a.delay = -0.0;
            }),
       nullptr},
      {with("run_flow",
            [](RuleAction& a) {
              a.flow = "report";
              a.delay = -1;
            }),
       "action 1: run_flow delay must be zero or more seconds"},
      {with("run_flow",
            [](RuleAction& a) {
              a.flow = "report";
              // Infinity is not below zero, so a sign check alone would let it through; the delay
              // has to be finite as well.
              a.delay = INFINITY;
            }),
       "action 1: run_flow delay must be zero or more seconds"},
      {action("set_state"), "action 1: set_state needs a state_type"},
      {with("set_state", [](RuleAction& a) { a.state_type = "Whatever"; }), nullptr},
      {with("cancel_runs",
            [](RuleAction& a) {
              // Two of the three values are not allowed, and the message names the first of them
              // in list order.
              a.states = {"Running", "Failed", "Nope"};
            }),
       "action 1: cancel_runs states must be one of Scheduled, Pending, Running, Paused; got \"Failed\""},
      {with("cancel_runs",
            [](RuleAction& a) {
              a.states = {"Scheduled", "Pending", "Running", "Paused"};
            }),
       nullptr},
      {with("pause_schedule", none), nullptr},
      {with("resume_schedule", none), nullptr},
  };
  for (const auto& c : cases) {
    // The valid action in front puts the tested one at index 1, which is where "action 1" in the
    // messages comes from.
    RuleSpec s = spec_with({cancel_run(), c.action});
    auto msg = validate_spec(s);
    // The branch is needed because comparing a string with a null char pointer is undefined
    // behaviour.
    if (c.message)
      EXPECT_EQ(msg, c.message) << c.action.kind;
    else
      EXPECT_EQ(msg, std::nullopt) << c.action.kind << ": " << msg.value_or("");
  }
}

// A template error is reported with the action index and the field name, followed by the engine's
// own message including its position.
TEST(Validation, Templates) {
  RuleAction bad_subject = action("email");
  bad_subject.to = {"ops@example.com"};
  bad_subject.subject = "{{ run.name ";
  RuleSpec s = spec_with({cancel_run(), bad_subject});
  auto msg = validate_spec(s);
  ASSERT_TRUE(msg);
  EXPECT_TRUE(msg->starts_with("action 1: subject template: ")) << *msg;
  EXPECT_NE(msg->find("(in <string>:1)"), std::string::npos) << *msg;

  // Field checks of every action come before any template check.
  RuleAction bad_body = cancel_run();
  bad_body.body = "{% if %}";
  // The broken body is in action 0 and the missing callable in action 2, yet action 2 is reported.
  s = spec_with({bad_body, cancel_run(), action("call")});
  EXPECT_EQ(validate_spec(s), "action 2: call needs a callable");

  // Fields are compiled in the order body, subject, message, url; parameters are not compiled.
  RuleAction many = cancel_run();
  // Both url and message are broken; the message is reported because it is compiled before the
  // url.
  many.url = "{{ x ";
  many.message = "{% for %}";
  many.parameters.insert_or_assign("p", tolvane_core::json::Value("{{ broken"));
  msg = validate_spec(spec_with({many}));
  ASSERT_TRUE(msg);
  EXPECT_TRUE(msg->starts_with("action 0: message template: ")) << *msg;

  // Only compiled, never rendered: undefined names pass.
  RuleAction fine = cancel_run();
  // Rendering this against data without that name would fail, but validation has no data to render
  // with.
  fine.body = "{{ nothing.here }}";
  EXPECT_EQ(validate_spec(spec_with({fine})), std::nullopt);
}

}  // namespace
