/*
 * Tests the rendering of rule actions, from single JSON values up to the functions that take and
 * return JSON text. render_value walks a value and renders the strings in it, render_action goes
 * through an action's fields in a fixed order, and render_rule_action and rule_matches parse their
 * arguments first and report failures as a FunctionError. The tests settle which strings count as
 * templates, which path an error names, how deep values may nest and how bad input is told apart
 * from a failed render.
 */
#include <gtest/gtest.h>

#include "core/json/parse.hpp"
#include "core/model/rule_action.hpp"
#include "rules/functions.hpp"
#include "rules/render.hpp"

namespace {

using tolvane_core::RuleAction;
namespace json = tolvane_core::json;
using namespace tolvane_rules;

json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Parsed on first use and then shared by the tests through a const reference.
const json::Value& context() {
  static const json::Value c = parse(R"({
    "event": {"name": "run.failed", "payload": {"who": "ana"}},
    "run": {"name": "brave-otter", "attempt": 3, "url": "http://h/runs/1"},
    "flow": {"name": "etl", "project": "data"},
    "state": {"name": "Failed", "message": "boom", "details": {}},
    "payload": {"who": "ana"},
    "parameters": {}
  })");
  return c;
}

RuleAction with_kind(const char* kind) {
  RuleAction a;
  a.kind = kind;
  return a;
}

TEST(RenderValue, PathsAndTypes) {
  Environment env;
  auto v =
      render_value(env, "parameters",
                   parse(R"({"n": 3, "b": true, "z": null, "t": "{{ run.attempt }}", "{{ k }}": "plain {#",
                                  "list": ["{{ run.name }}", 1]})"),
                   context());
  ASSERT_TRUE(v) << v.error().to_string();
  // Strings in value position are rendered, while numbers, booleans, nulls and object keys pass
  // through. A rendered string stays a string, so attempt 3 becomes "3", and a lone {# is plain
  // text, not an unfinished comment.
  EXPECT_EQ(v->dump(), R"({"b":true,"list":["brave-otter",1],"n":3,"t":"3","z":null,"{{ k }}":"plain {#"})");

  struct Case {
    const char* value;
    const char* path;
  };
  // The path joins object keys with dots and adds list positions in brackets. The first failure
  // ends the walk: in l the first two entries render and index 2 is reported, not 3. Object
  // members are visited in key order, so x is reported although y is written first. An unfinished
  // expression is reported by path in the same way as an undefined name.
  const Case cases[] = {
      {R"({"a": {"b": "{{ nope }}"}})", "parameters.a.b"},
      {R"({"y": "{{ nope }}", "x": "{{ also_nope }}"})", "parameters.x"},
      {R"({"l": ["ok", "{{ run.name }}", "{{ nope }}", "{{ nope }}"]})", "parameters.l[2]"},
      {R"(["{{ ", 1])", "parameters[0]"},
  };
  for (const auto& c : cases) {
    auto r = render_value(env, "parameters", parse(c.value), context());
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().path, c.path) << c.value;
  }
}

TEST(RenderValue, DeepNestingIsRefusedNotWalked) {
  // Far deeper than any JSON text can carry: refused with an error instead of exhausting the stack.
  json::Value deep("{{ run.name }}");
  // Each round moves the value into a new one-element array, which adds a level without copying
  // what is inside.
  for (int i = 0; i < 5000; ++i) {
    json::Array a;
    a.push_back(std::move(deep));
    deep = json::Value(std::move(a));
  }
  RuleAction action = with_kind("run_flow");
  action.parameters.insert_or_assign("p", deep);
  auto out = render_action(Environment{}, action, context());
  ASSERT_FALSE(out);
  // The path grows by one [0] for each level, so only its beginning is compared and printed.
  EXPECT_TRUE(out.error().path.starts_with("parameters.p[0][0]")) << out.error().path.substr(0, 40);
  EXPECT_TRUE(out.error().message.starts_with("limit exceeded: ")) << out.error().message;

  // Nesting within the bound renders.
  json::Value ok("{{ run.name }}");
  // Wraps the string in MAX_RENDER_DEPTH - 1 arrays. Writing i + 1 on the left avoids subtracting
  // from an unsigned constant.
  for (std::size_t i = 0; i + 1 < MAX_RENDER_DEPTH; ++i) ok = json::Value(json::Array{std::move(ok)});
  EXPECT_TRUE(render_value(Environment{}, "headers", ok, context()));
  // Both ways of reading an action from JSON refuse such depth before anything is rendered.
  std::string text =
      R"({"kind":"run_flow","headers":{"h":)" + std::string(200000, '[') + std::string(200000, ']') + "}}";
  EXPECT_FALSE(json::read_text<RuleAction>(text));
  auto fn = render_rule_action(text, "{}");
  ASSERT_FALSE(fn);
  // Too much depth in the text counts as bad input, hence ValueError and not the RuntimeError of a
  // failed render.
  EXPECT_EQ(fn.error().kind, FunctionError::Kind::ValueError);
}

// The fields that must stay as written hold names the context lacks, such as x, a and s. Rendering
// one of them by mistake would therefore fail the whole action and not just change a text.
TEST(RenderAction, FieldsRenderedAndKept) {
  RuleAction a = with_kind("set_state");
  a.message = "{{ state.message }}!";
  a.state_type = "{{ x }}";
  a.url = "http://h/{{ flow.name }}";
  a.flow = "{{ flow.name }}";
  a.to = {"{{ a }}"};
  a.secret = "{{ s }}";
  a.callable = "{% c %}";
  a.subject = "{{ nope }}";  // not an e-mail: kept
  // Header values follow the same rule as parameters: the number and the key that looks like a
  // template are left alone.
  a.headers = parse(R"({"X-N": 5, "X-Who": "{{ payload.who }}", "{{ k }}": "v"})").as_object();
  a.body = "{{ run.name }}";
  auto out = render_action(Environment{}, a, context());
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->message, "boom!");
  EXPECT_EQ(out->state_type, "{{ x }}");
  EXPECT_EQ(out->url, "http://h/etl");
  EXPECT_EQ(out->flow, "{{ flow.name }}");
  EXPECT_EQ(out->to, std::vector<std::string>{"{{ a }}"});
  EXPECT_EQ(out->secret, "{{ s }}");
  EXPECT_EQ(out->callable, "{% c %}");
  EXPECT_EQ(out->subject, "{{ nope }}");
  EXPECT_EQ(json::Value(out->headers).dump(), R"({"X-N":5,"X-Who":"ana","{{ k }}":"v"})");
  EXPECT_EQ(out->body, "brave-otter");

  // Whether flow is a template depends on the kind: cancel_runs renders it, while run_flow, like
  // set_state above, keeps it as written.
  a = with_kind("cancel_runs");
  a.flow = "{{ flow.name }}";
  EXPECT_EQ(render_action(Environment{}, a, context())->flow, "etl");
  a = with_kind("run_flow");
  a.flow = "{{ flow.name }}";
  EXPECT_EQ(render_action(Environment{}, a, context())->flow, "{{ flow.name }}");
}

// Faults are added from the back to the front, and each new one takes over the report. This fixes
// the order as parameters, message, url, headers, subject; the body is faulty from the start and
// is not reported while an earlier field fails.
TEST(RenderAction, FirstFailingFieldInOrder) {
  RuleAction a = with_kind("email");
  a.subject = "{{ nope }}";
  a.body = "{{ also_nope }}";
  EXPECT_EQ(render_action(Environment{}, a, context()).error().path, "subject");
  a.headers.insert_or_assign("h", json::Value("{{ nope }}"));
  EXPECT_EQ(render_action(Environment{}, a, context()).error().path, "headers.h");
  a.url = "{{ nope }}";
  EXPECT_EQ(render_action(Environment{}, a, context()).error().path, "url");
  a.message = "{{ nope }}";
  EXPECT_EQ(render_action(Environment{}, a, context()).error().path, "message");
  a.parameters.insert_or_assign("p", json::Value("{{ nope }}"));
  auto err = render_action(Environment{}, a, context()).error();
  EXPECT_EQ(err.path, "parameters.p");
  EXPECT_TRUE(err.to_string().starts_with("template error in parameters.p: undefined value"))
      << err.to_string();
  // The error text ends with the place inside the template, after the path of the field.
  EXPECT_TRUE(err.to_string().ends_with("(in <string>:1)")) << err.to_string();
}

TEST(RenderRuleAction, ResultAndErrors) {
  auto ok = render_rule_action(R"({"kind":"set_state","message":"{{ run.name }} \u2014 {{ n }}"})",
                               R"({"run":{"name":"r1"},"n":2})");
  ASSERT_TRUE(ok) << ok.error().message;
  // The result is the whole action with unset fields as null, in an order of its own and not
  // sorted by key. The dash goes in as a JSON escape and comes out as UTF-8 bytes.
  EXPECT_TRUE(ok->starts_with(R"({"kind":"set_state","flow":null,"parameters":{},"state_type":null,)"
                              "\"message\":\"r1 \xE2\x80\x94 2\","))
      << *ok;

  struct Case {
    const char* action;
    const char* context;
    FunctionError::Kind kind;
    const char* start;
  };
  // Text that cannot be read is a ValueError whose message starts with the argument's name; a
  // template that fails is a RuntimeError. Columns count from 1 and point at the offending
  // character: in {"kind":5} eight characters precede the 5, so it stands at column 9. A context
  // that is not an object, such as [1,2], is still accepted, and its names are simply undefined.
  const Case cases[] = {
      {R"({"kind":5})", "{}", FunctionError::Kind::ValueError,
       "action: invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"kind":"call"} x)", "{}", FunctionError::Kind::ValueError,
       "action: trailing characters at line 1 column 17"},
      {R"({"kind":"call"})", "{", FunctionError::Kind::ValueError, "context: EOF while parsing an object"},
      {R"({"kind":"call"})", "[] []", FunctionError::Kind::ValueError, "context: trailing characters"},
      {R"({"kind":"call","body":"{{ missing }}"})", "{}", FunctionError::Kind::RuntimeError,
       "template error in body: undefined value"},
      {R"({"kind":"call","body":"{{ missing }}"})", "[1,2]", FunctionError::Kind::RuntimeError,
       "template error in body: undefined value"},
  };
  for (const auto& c : cases) {
    auto r = render_rule_action(c.action, c.context);
    ASSERT_FALSE(r) << c.action;
    EXPECT_EQ(r.error().kind, c.kind) << c.action;
    EXPECT_TRUE(r.error().message.starts_with(c.start)) << r.error().message;
  }
}

TEST(RuleMatchesFunction, Cases) {
  const char* ev_run_failed =
      R"({"id":1,"seq":1,"external_id":"0190a5c2-7d3e-7b41-8f00-0123456789ab","name":"run.failed","occurred":5,)"
      R"("resource":{"kind":"run","id":"1"},"related":[{"kind":"flow","id":"2","name":"etl"}]})";
  // This event has no related entries, so it offers no flow name of its own.
  const char* ev_task =
      R"({"id":1,"seq":1,"external_id":"0190a5c2-7d3e-7b41-8f00-0123456789ab","name":"task_run.failed","occurred":5,)"
      R"("resource":{"kind":"run","id":"1"}})";
  const char* run_other_flow =
      R"({"id":7,"external_id":"0190a5c2-7d3e-7b41-8f00-0123456789ab","flow_id":1,"flow_name":"report",)"
      R"("project":"p","name":"n","state":{"type":"Failed","name":"Failed","message":null,"details":{},"timestamp":0},)"
      R"("failure_count":0,"crash_count":0,"created_at":0})";
  struct Case {
    const char* when;
    const char* event;
    const char* run;
    bool expected;
  };
  // A run text of {} or "not json" is treated like null: the call does not fail, and the flow
  // comes from the event's related entry. A readable run wins over that entry, so "etl" is refused
  // once the run says "report". In the last case the run supplies both flow and state, "failed"
  // matches Failed without regard to case, and the unknown member priority is ignored.
  const Case cases[] = {
      {R"({"events":["run.*"]})", ev_run_failed, "null", true},
      {R"({"events":["run.*"]})", ev_task, "null", false},
      {R"({"events":["run"]})", ev_run_failed, "null", false},
      {R"({"flows":["etl"]})", ev_run_failed, "null", true},
      {R"({"flows":["etl"]})", ev_run_failed, "{}", true},
      {R"({"flows":["etl"]})", ev_run_failed, "not json", true},
      {R"({"flows":["etl"]})", ev_task, "null", false},
      {R"({"flows":["etl"]})", ev_run_failed, run_other_flow, false},
      {R"({"flows":["report"],"states":["failed"],"priority":1})", ev_task, run_other_flow, true},
  };
  for (const auto& c : cases) {
    auto r = rule_matches(c.when, c.event, c.run);
    ASSERT_TRUE(r) << c.when << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.when << " / " << c.run;
  }

  // Both the clause and the event are unusable here. The clause is read first, so the error names
  // "when".
  auto bad_both = rule_matches(R"({"events":"x"})", "{}", "null");
  ASSERT_FALSE(bad_both);
  EXPECT_EQ(bad_both.error().kind, FunctionError::Kind::ValueError);
  EXPECT_TRUE(bad_both.error().message.starts_with("when: invalid type: string \"x\", expected a sequence"));
  // An event that lacks a required field is refused, whereas an unreadable run merely counts as
  // none.
  auto no_seq = rule_matches("{}",
                             R"({"id":1,"external_id":"0190a5c2-7d3e-7b41-8f00-0123456789ab","name":"x",)"
                             R"("occurred":1,"resource":{"kind":"run","id":"1"}})",
                             "null");
  ASSERT_FALSE(no_seq);
  EXPECT_TRUE(no_seq.error().message.starts_with("event: missing field `seq`")) << no_seq.error().message;
}

}  // namespace
