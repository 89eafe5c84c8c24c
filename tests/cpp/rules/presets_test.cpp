/*
 * Pins the text that the built-in webhook presets and the default e-mail templates produce. A test
 * fills a RuleAction, body_of parses a JSON context and hands both to render_action, and the
 * resulting body is compared whole or by its beginning. A full and a bare context drive the same
 * presets through their main and their fallback branches. Further tests cover the lookup by name,
 * the choice between an action's own body, its preset and the default, and field values that look
 * like template code.
 */
#include "rules/presets.hpp"

#include <gtest/gtest.h>

#include "core/json/parse.hpp"
#include "core/model/rule_action.hpp"
#include "rules/render.hpp"

namespace {

using tolvane_core::RuleAction;
namespace json = tolvane_core::json;
using namespace tolvane_rules;

// The literals handed in must be valid JSON, since no parse error is handled here.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// A firing context with a flow, a run with its address, and a state message holding non-ASCII text and
// the characters tojson escapes.
const char* FULL_CONTEXT = R"({
  "event": {"name": "run.failed", "payload": {}},
  "flow": {"name": "nightly-\u00e9tl", "project": "data"},
  "run": {"name": "brave-otter", "url": "http://127.0.0.1:4200/runs/7"},
  "state": {"name": "Failed", "message": "disk <full> & 'gone' \u2014 \u65e5\u672c", "details": {}},
  "payload": {}, "parameters": {}
})";

// The same preset texts with every fallback taken: empty names, no message, an empty address.
const char* BARE_CONTEXT = R"({
  "event": {"name": "flow.recovered"},
  "flow": {"name": "", "project": ""},
  "run": {"url": ""},
  "state": {"message": null},
  "payload": {}, "parameters": {}
})";

#define LINE_JSON                                                                                     \
  "\"nightly-\xC3\xA9tl: run.failed \xE2\x80\x94 disk \\u003cfull\\u003e \\u0026 \\u0027gone\\u0027 " \
  "\xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC http://127.0.0.1:4200/runs/7\""

// The preset name is stored as given, which lets tests pass names that do not exist, such as
// "Slack".
RuleAction webhook(const char* preset) {
  RuleAction a;
  a.kind = "webhook";
  a.url = "http://127.0.0.1:9/hook";
  a.preset = preset;
  return a;
}

std::string body_of(const RuleAction& a, const char* context) {
  auto out = render_action(Environment{}, a, parse(context));
  if (!out) return "ERROR " + out.error().to_string();
  return out->body.value_or("<none>");
}

TEST(Presets, BodiesByteForByte) {
  struct Case {
    const char* preset;
    // Fills the fields that a preset needs besides its name. The lambdas below capture nothing,
    // which is what lets them convert to a plain function pointer.
    void (*set)(RuleAction&);
    const char* full;
    const char* bare;
  };
  const Case cases[] = {
      {"slack", [](RuleAction&) {}, "{\"text\": " LINE_JSON "}", R"({"text": "tolvane: flow.recovered"})"},
      {"discord", [](RuleAction&) {}, "{\"content\": " LINE_JSON "}",
       R"({"content": "tolvane: flow.recovered"})"},
      {"teams", [](RuleAction&) {},
       "{\"type\": \"message\", \"attachments\": [{\"contentType\": "
       "\"application/vnd.microsoft.card.adaptive\", "
       "\"content\": {\"type\": \"AdaptiveCard\", \"version\": \"1.4\", \"body\": [{\"type\": \"TextBlock\", "
       "\"wrap\": true, \"text\": " LINE_JSON "}]}}]}",
       R"({"type": "message", "attachments": [{"contentType": "application/vnd.microsoft.card.adaptive", )"
       R"("content": {"type": "AdaptiveCard", "version": "1.4", "body": [{"type": "TextBlock", )"
       R"("wrap": true, "text": "tolvane: flow.recovered"}]}}]})"},
      {"ntfy", [](RuleAction& a) { a.topic = "ops \"alerts\" \xC3\xA5\t/x"; },
       "{\"topic\": \"ops \\\"alerts\\\" \xC3\xA5\\t/x\", \"title\": \"nightly-\xC3\xA9tl: run.failed\", "
       "\"message\": " LINE_JSON ", \"click\": \"http://127.0.0.1:4200/runs/7\"}",
       "{\"topic\": \"ops \\\"alerts\\\" \xC3\xA5\\t/x\", \"title\": \"tolvane: flow.recovered\", "
       "\"message\": \"tolvane: flow.recovered\", \"click\": \"\"}"},
      {"telegram", [](RuleAction&) {}, "{\"chat_id\": \"\", \"text\": " LINE_JSON "}",
       R"({"chat_id": "", "text": "tolvane: flow.recovered"})"},
      {"telegram", [](RuleAction& a) { a.chat_id = "-100123"; },
       "{\"chat_id\": \"-100123\", \"text\": " LINE_JSON "}",
       R"({"chat_id": "-100123", "text": "tolvane: flow.recovered"})"},
      {"pagerduty", [](RuleAction& a) { a.routing_key = "R0UT1NG\\key\x01"; },
       "{\"routing_key\": \"R0UT1NG\\\\key\\u0001\", \"event_action\": \"trigger\", "
       "\"dedup_key\": \"tolvane-data-nightly-\xC3\xA9tl\", \"payload\": {\"summary\": " LINE_JSON ", "
       "\"severity\": \"error\", \"source\": \"tolvane\", \"custom_details\": "
       "{\"run_url\": \"http://127.0.0.1:4200/runs/7\", \"event\": \"run.failed\"}}}",
       "{\"routing_key\": \"R0UT1NG\\\\key\\u0001\", \"event_action\": \"resolve\", \"dedup_key\": "
       "\"tolvane--\", "
       "\"payload\": {\"summary\": \"tolvane: flow.recovered\", \"severity\": \"error\", \"source\": "
       "\"tolvane\", "
       "\"custom_details\": {\"run_url\": \"\", \"event\": \"flow.recovered\"}}}"},
  };
  for (const auto& c : cases) {
    // A fresh action for each case keeps one setter's topic or key out of the next preset.
    RuleAction a = webhook(c.preset);
    c.set(a);
    EXPECT_EQ(body_of(a, FULL_CONTEXT), c.full) << c.preset;
    EXPECT_EQ(body_of(a, BARE_CONTEXT), c.bare) << c.preset;
  }
}

TEST(Presets, PresetLineText) {
  // Each optional part sits in parentheses together with its separator, so a missing message takes
  // its dash along and a missing address its space. Without the parentheses a conditional would
  // reach over the text before it as well.
  EXPECT_EQ(PRESET_LINE,
            "{% set line = (flow.name if flow.name else \"tolvane\") ~ \": \" ~ event.name ~ "
            "(\" \xE2\x80\x94 \" ~ state.message if state.message else \"\") ~ (\" \" ~ run.url if run.url "
            "else \"\") %}");
  RuleAction a = webhook("slack");
  // The next check dereferences the result, so an absent preset has to end the test here.
  ASSERT_TRUE(preset_body(a));
  // The set statement prints nothing itself, which is why a body can begin with it and still
  // render to JSON that starts with a brace.
  EXPECT_EQ(*preset_body(a), std::string(PRESET_LINE) + "{\"text\": {{ line | tojson }}}");
}

TEST(Presets, FieldValuesAreDataNotTemplateCode) {
  RuleAction a = webhook("ntfy");
  // An expression, a statement and a comment: all three kinds of template markup must come out as
  // the text they are.
  a.topic = "{{ run.url }}{% if true %}x{% endif %}{# c #}";
  EXPECT_TRUE(body_of(a, FULL_CONTEXT)
                  .starts_with("{\"topic\": \"{{ run.url }}{% if true %}x{% endif %}{# c #}\", \"title\": "));
  a = webhook("telegram");
  // Evaluating this would fail with an undefined value, so a body that begins normally shows that
  // it was not evaluated.
  a.chat_id = "{{ undefined_name }}";
  EXPECT_TRUE(body_of(a, FULL_CONTEXT).starts_with(R"({"chat_id": "{{ undefined_name }}", "text": )"));
  a = webhook("pagerduty");
  // The value closes its own string and tries to add a second event_action. Its quotes must come
  // out escaped, so that it stays inside routing_key and the preset's own trigger follows.
  a.routing_key = "\", \"event_action\": \"resolve";
  EXPECT_TRUE(
      body_of(a, FULL_CONTEXT)
          .starts_with(R"({"routing_key": "\", \"event_action\": \"resolve", "event_action": "trigger", )"));
}

TEST(Presets, Lookup) {
  RuleAction a;
  EXPECT_EQ(preset_body(a), std::nullopt);
  // Names are compared exactly, with neither case nor surrounding spaces evened out.
  for (const char* unknown : {"Slack", " slack", "slack ", "", "matrix"}) {
    a.preset = unknown;
    EXPECT_EQ(preset_body(a), std::nullopt) << unknown;
  }
  std::vector<std::string> names(preset_names().begin(), preset_names().end());
  // The order of the names is part of the check, not just the set of them.
  EXPECT_EQ(names, (std::vector<std::string>{"slack", "teams", "discord", "ntfy", "telegram", "pagerduty"}));
}

TEST(Presets, WebhookBodyChoice) {
  RuleAction a = webhook("Slack");  // unknown: the default body, the whole event
  // The default body writes compact JSON with sorted keys: payload, name, id go in and id, name,
  // payload come out.
  EXPECT_EQ(body_of(a, R"({"event": {"payload": {}, "name": "x.y", "id": 1}})"),
            R"({"id":1,"name":"x.y","payload":{}})");
  a.preset = std::nullopt;
  // The last character is not ASCII, so the test for blankness has to know more than the ASCII
  // spaces.
  a.body = " \n\t\xE3\x80\x80";  // blank: the default body
  EXPECT_EQ(body_of(a, R"({"event": {"a": "<&>"}})"), R"({"a":"\u003c\u0026\u003e"})");
  // The blank body from above is still set. It does not hide the preset, just as it did not hide
  // the default body.
  a.preset = "slack";
  EXPECT_EQ(body_of(a, BARE_CONTEXT), R"({"text": "tolvane: flow.recovered"})");
  a.body = "{{ event.name }}  \n";  // own body wins, untrimmed (the engine drops one final newline)
  EXPECT_EQ(body_of(a, BARE_CONTEXT), "flow.recovered  ");
}

TEST(Presets, ContextsWithoutFlowStateOrRunAddress) {
  // Clock rules and custom events have no run or flow, and a dry run's run carries no address: the presets
  // take their own fallbacks instead of failing on the missing keys.
  const char* no_run = R"({"event": {"name": "expectation.lapsed"}, "flow": null, "run": null, "state": null,
                           "payload": {}, "parameters": {}})";
  EXPECT_EQ(body_of(webhook("slack"), no_run), R"({"text": "tolvane: expectation.lapsed"})");
  // A missing flow gives the same dedup_key as empty names do, and an event such as
  // expectation.lapsed triggers.
  RuleAction pd = webhook("pagerduty");
  pd.routing_key = "R";
  EXPECT_EQ(body_of(pd, no_run),
            R"({"routing_key": "R", "event_action": "trigger", "dedup_key": "tolvane--", "payload": )"
            R"({"summary": "tolvane: expectation.lapsed", "severity": "error", "source": "tolvane", )"
            R"("custom_details": {"run_url": "", "event": "expectation.lapsed"}}})");
  const char* dry_run = R"({"event": {"name": "run.failed"}, "flow": {"name": "etl", "project": "p"},
                            "run": {"name": "r"}, "state": {"name": "Failed", "message": "boom"}})";
  // This preset shows the parts separately: the title stops after the event name, the message adds
  // the state's message, and click stays empty for want of an address.
  RuleAction ntfy = webhook("ntfy");
  ntfy.topic = "t";
  EXPECT_EQ(body_of(ntfy, dry_run),
            "{\"topic\": \"t\", \"title\": \"etl: run.failed\", \"message\": \"etl: run.failed \xE2\x80\x94 "
            "boom\", "
            "\"click\": \"\"}");
  // Without an event there is nothing to announce: that still fails.
  auto out = body_of(webhook("slack"), "{}");
  EXPECT_TRUE(out.starts_with("ERROR template error in body: undefined value")) << out;
}

TEST(DefaultEmail, TextsByteForByte) {
  EXPECT_EQ(DEFAULT_EMAIL_SUBJECT, "[tolvane] {{ run.flow_name }} {{ state.name }}: {{ run.name }}");
  EXPECT_EQ(DEFAULT_EMAIL_SUBJECT.size(), 62u);
  // An undefined value is an error in these templates, so the traceback, which the details need
  // not hold, goes through default.
  EXPECT_EQ(DEFAULT_EMAIL_BODY,
            "Run {{ run.name }} of flow {{ run.project }}/{{ run.flow_name }} ended {{ state.name "
            "}}.\n\nParameters:\n"
            "{% for k, v in parameters | dictsort %}  {{ k }} = {{ v }}\n{% endfor %}\nMessage: {{ "
            "state.message }}\n\n"
            "{{ state.details.traceback | default('') }}");
  EXPECT_EQ(DEFAULT_EMAIL_BODY.size(), 247u);
  EXPECT_EQ(DEFAULT_WEBHOOK_BODY, "{{ event | tojson }}");
}

TEST(DefaultEmail, Rendered) {
  const char* context = R"({
    "run": {"name": "brave-otter", "project": "data", "flow_name": "nightly-\u00e9tl"},
    "state": {"name": "Failed", "message": "boom \u2014 <bad>", "details": {"traceback": "Traceback:\n  line 3"}},
    "parameters": {"b": 2, "a": "x", "C": true}
  })";
  // Subject and body are left unset, which is what selects the default texts.
  RuleAction a;
  a.kind = "email";
  a.to = {"ops@example.com"};
  auto out = render_action(Environment{}, a, parse(context));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->subject, "[tolvane] nightly-\xC3\xA9tl Failed: brave-otter");
  // The sort ignores case, so b, a, C come out as a, b, C and not with C in front. A true prints
  // as True, and <bad> stays as it is because nothing here passes through tojson.
  EXPECT_EQ(out->body,
            "Run brave-otter of flow data/nightly-\xC3\xA9tl ended Failed.\n\nParameters:\n  a = x\n  b = 2\n"
            "  C = True\n\nMessage: boom \xE2\x80\x94 <bad>\n\nTraceback:\n  line 3");

  const char* plain = R"({"run": {"name": "r", "project": "p", "flow_name": "f"},
    "state": {"name": "Completed", "message": "ok", "details": {}}, "parameters": {}})";
  out = render_action(Environment{}, a, parse(plain));
  ASSERT_TRUE(out) << out.error().to_string();
  // An empty loop and an absent traceback print nothing, but the fixed line breaks around them
  // remain.
  EXPECT_EQ(out->body, "Run r of flow p/f ended Completed.\n\nParameters:\n\nMessage: ok\n\n");

  // Once set, the action's own subject and body are used instead of the default texts.
  a.subject = "";
  a.body = "";
  out = render_action(Environment{}, a, parse(plain));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->subject, "");
  EXPECT_EQ(out->body, "");
}

}  // namespace
