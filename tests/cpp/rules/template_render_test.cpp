// Rendering with the template engine: each construct, value printing, tojson, whitespace handling, strict
// undefined values and the error texts.
#include <gtest/gtest.h>

#include <string>

#include "core/json/parse.hpp"
#include "rules/template/template.hpp"

namespace json = tolvane_core::json;
namespace tmpl = tolvane_rules::tmpl;

namespace {

// Reports malformed JSON as a non-fatal failure and hands back a default-constructed value, so the
// calling test keeps running and the message shows the text that did not parse.
json::Value parse(std::string_view text) {
  // The qualified name matters: a bare parse(text) here would call this helper again instead of
  // the library's parser.
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// A template context shaped like a firing's: a failed run of flow "etl" with a few parameters.
const json::Value& context() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // as a default argument. The details of the data carry the cases: run.note is present but null,
  // run.empty is an empty string, state.details has no keys, and the parameter names mix cases so
  // that the two dictsort orders differ (A, b, C against A, C, b).
  static const json::Value ctx = parse(R"({
    "event": {"id": 7, "name": "run.failed", "payload": {"rows": 3}},
    "flow": {"name": "etl", "project": "acme"},
    "run": {"name": "brave-otter", "flow_name": "etl", "project": "acme", "attempt": 2,
            "url": "http://h/runs/5", "note": null, "empty": ""},
    "state": {"name": "Failed", "message": "boom", "details": {}},
    "parameters": {"b": 2, "A": "x", "C": [1, 2.5, true, null]},
    "payload": {"rows": 3},
    "nothing": null
  })");
  return ctx;
}

// Folds both failure paths into the returned string with an "ERR " prefix, so one string
// comparison can check either rendered text or an error message. A null extra means no additional
// variables.
std::string render_or_error(std::string_view source, const json::Value& ctx = context(),
                            const json::Value* extra = nullptr, const tmpl::Limits& limits = {}) {
  // Compilation comes first and never sees ctx, so syntax errors are reported whatever the data
  // holds. Unknown filters get past this step and show up in render.
  auto t = tmpl::Template::compile(source, limits);
  if (!t) return "ERR " + t.error().message();
  auto out = t->render(ctx, extra);
  if (!out) return "ERR " + out.error().message();
  return *out;
}

// Both pointers are borrowed, so a string passed through c_str() must outlive the run_cases call.
// They end at the first NUL, so neither text can contain one.
struct Case {
  const char* source;
  const char* expected;
};

// Each row is rendered against the shared context without extra variables. The non-fatal EXPECT
// lets the remaining rows run after a mismatch, and the streamed source tells which row it was.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(render_or_error(c.source), c.expected) << "source: " << c.source;
}

// Negative indexes count from the end: parameters.C has four elements, so C[-1] is the null at
// index 3 and prints as None. C.0 is the same lookup as C[0], and adjacent string literals join
// into one.
TEST(TemplateRender, LookupsAndLiterals) {
  // The dict literal row has braces of its own inside the expression, which must not be taken for
  // its end. 'été'[0] gives the whole é, although that character is two bytes in UTF-8.
  run_cases({
      {"plain text", "plain text"},
      {"{{ run.name }}", "brave-otter"},
      {"{{ run['name'] }}/{{ run[\"flow_name\"] }}", "brave-otter/etl"},
      {"{{ parameters.C[1] }} {{ parameters.C[-1] }} {{ parameters.C.0 }}", "2.5 None 1"},
      {"{{ 'single' }} {{ \"double\" }} {{ 'it\\'s' }} {{ 'a' 'b' }}", "single double it's ab"},
      {"{{ 'ü — 日本' }}", "ü — 日本"},
      {"{{ [1, 'a'][1] }} {{ {'k': 'v'}['k'] }} {{ (1, 2)[0] }}", "a v 1"},
      {"{{ 'abc'[1] }}{{ 'été'[0] }}", "bé"},
  });
}

// Floats keep a decimal part even when whole, switch to an exponent at 1e16 and at 1e-5, and pad
// the exponent to two digits (1e-05). Strings print bare on their own but quoted inside a list or
// dict, with double quotes when the text holds a single quote.
TEST(TemplateRender, PrintsValuesAsPythonDoes) {
  run_cases({
      {"{{ 42 }} {{ -7 }}", "42 -7"},
      {"{{ 1.0 }} {{ 0.1 }} {{ 2.5e-3 }} {{ 1e16 }} {{ 1e-5 }} {{ 123456789012345.0 }}",
       "1.0 0.1 0.0025 1e+16 1e-05 123456789012345.0"},
      {"{{ true }} {{ false }} {{ none }} {{ True }} {{ None }}", "True False None True None"},
      {"{{ parameters.C }}", "[1, 2.5, True, None]"},
      {"{{ {'a': 'it\\'s', 'b': [none]} }}", "{'a': \"it's\", 'b': [None]}"},
      {"{{ event.payload }}", "{'rows': 3}"},
  });
}

// Division yields a float even when exact (4 / 2 is 2.0), while // rounds down: -7 // 2 is -4, not
// -3. The remainder takes the sign of the divisor, so -7 % 3 is 2, since -7 = 3 * -3 + 2. A
// negative exponent turns an integer power into a float.
TEST(TemplateRender, Operators) {
  // Comparisons chain as in Python: 3 < 2 < 4 means 3 < 2 and 2 < 4, hence False. The words "and"
  // and "or" return an operand rather than a boolean and stop early, so "0 and nope" prints 0
  // without failing on the undefined name. Equality between unlike types is False, whereas
  // ordering them is an error.
  run_cases({
      {"{{ 'a' ~ 1 ~ none ~ true ~ 1.5 }}", "a1NoneTrue1.5"},
      {"{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 2 ** 10 }} {{ 2 ** -1 }}", "7 9 1024 0.5"},
      {"{{ 3 / 2 }} {{ 4 / 2 }} {{ 7 // 2 }} {{ -7 // 2 }} {{ -7 % 3 }} {{ 7.5 % 2 }}", "1.5 2.0 3 -4 2 1.5"},
      {"{{ 'ab' + 'cd' }} {{ 'ab' * 3 }} {{ [1] + [2] }} {{ -(3) }}", "abcd ababab [1, 2] -3"},
      {"{{ 1 < 2 < 3 }} {{ 3 < 2 < 4 }} {{ 'a' < 'b' }} {{ 1 == 1.0 }} {{ 2 != 2 }} {{ 2 >= 2 }}",
       "True False True True False True"},
      {"{{ [1, [2]] == [1, [2]] }} {{ {'a': 1} == {'a': 1} }} {{ none == none }} {{ 1 == '1' }}",
       "True True True False"},
      {"{{ 'rows' in payload }} {{ 2 in [1, 2] }} {{ 'ru' in 'run' }} {{ 3 not in [1] }}", "True True True True"},
      {"{{ 1 and 'x' }} {{ 0 or 'y' }} {{ not 0 }} {{ not 'a' }} {{ 0 and nope }}", "x y True False 0"},
      {"{{ 'y' if run.note else 'n' }}{{ 'y' if run.empty else 'n' }}{{ 'y' if run.name else 'n' }}", "nny"},
      // The conditional binds more loosely than "~".
      {"{{ ' — ' ~ state.message if state.message else '' }}|{{ ' — ' ~ run.note if run.note else '' }}|",
       " — boom||"},
      {"{{ 'a' if false else 'b' if false else 'c' }}", "c"},
  });
}

// A loop filter runs before the loop variables are computed: of [1, 2, 3, 4] the even values are 2
// and 4, so loop.length is 2 in both passes and the output is 2242. A second "if" after the filter
// belongs to a conditional expression, read as (x > 1) if true else false.
TEST(TemplateRender, Statements) {
  // Iterating a dict yields its keys, and dictsort yields pairs that unpack into two names. In
  // nested loops, loop refers to the inner one. An if block opens no scope, so y set inside it is
  // still visible afterwards. Comments and raw blocks are not evaluated, which is why the
  // undefined name in them does no harm.
  run_cases({
      {"{% set x = run.name ~ '!' %}{{ x }}{{ x }}", "brave-otter!brave-otter!"},
      {"{% for k, v in parameters | dictsort %}{{ k }}={{ v }};{% endfor %}", "A=x;b=2;C=[1, 2.5, True, None];"},
      {"{% for x in parameters.C %}{{ loop.index }}:{{ x }}{% if not loop.last %},{% endif %}{% endfor %}",
       "1:1,2:2.5,3:True,4:None"},
      {"{% for x in 'ab' %}{{ loop.index0 }}{{ loop.revindex }}{{ loop.first }}{{ loop.length }}{% endfor %}",
       "02True211False2"},
      {"{% for x in [] %}x{% else %}empty{% endfor %}", "empty"},
      {"{% for x in [1, 2, 3, 4] if x is even %}{{ x }}{{ loop.length }}{% endfor %}", "2242"},
      {"{% for x in [1, 2, 3] if x > 1 if true else false %}{{ x }}{% endfor %}", "23"},
      {"{% for k in payload %}{{ k }}{% endfor %}", "rows"},
      {"{% for (a, b) in [[1, 2], [3, 4]] %}{{ a + b }}{% endfor %}", "37"},
      {"{% for x in [1] %}{% for y in [2, 3] %}{{ loop.index }}{{ x }}{{ y }} {% endfor %}{% endfor %}",
       "112 213 "},
      // A set inside a loop is local to the iteration.
      {"{% set n = 0 %}{% for x in [1, 2] %}{% set n = x %}{{ n }}{% endfor %}{{ n }}", "120"},
      {"{% if state.name == 'Completed' %}ok{% elif state.name == 'Failed' %}bad{% else %}?{% endif %}", "bad"},
      {"{% if false %}a{% elif false %}b{% else %}c{% endif %}{% if true %}d{% endif %}", "cd"},
      {"{% if true %}{% set y = 'set in if' %}{% endif %}{{ y }}", "set in if"},
      {"a{# a comment {{ nope }} #}b", "ab"},
      {"{% raw %}{{ nope }}{% if %}{% endraw %}", "{{ nope }}{% if %}"},
  });
}

// Tests may be applied to an undefined value without raising the strict error: "nope is defined"
// and "nope is none" both answer False. A null value is a different matter, since run.note exists
// and "is none" holds for it. A key looked up on null, as in nothing.x, counts as undefined.
TEST(TemplateRender, Tests) {
  run_cases({
      {"{{ nope is defined }} {{ run is defined }} {{ nope is undefined }} {{ nothing.x is defined }}",
       "False True True False"},
      {"{{ run.note is none }} {{ nope is none }} {{ run.name is not string }} {{ 3 is odd }} {{ 4 is even }}",
       "True False False True True"},
      {"{{ 1 is number }}{{ 1.5 is float }}{{ 1 is integer }}{{ true is boolean }}{{ payload is mapping }}"
       "{{ parameters.C is sequence }}{{ true is true }}{{ 0 is false }}",
       "TrueTrueTrueTrueTrueTrueTrueFalse"},
  });
}

// By default, default() replaces only undefined values, so the empty string and the null come
// through unchanged; a true second argument makes it replace the empty string as well. A filter
// binds tighter than + and "is": '42' | int + 1 is 43, and "[] | first is defined" tests the
// filter's result.
TEST(TemplateRender, Filters) {
  // Halves round to even (2.5 to 2.0, 3.5 to 4.0), but 2.675 gives 2.67 because the nearest double
  // lies just under the half. Integer rounding yields an integer: 1250 to hundreds is 1200 and
  // 1350 is 1400, the even multiples; the 'floor' method gives a float instead. The int filter
  // truncates toward zero and falls back to 0 or the given default for text that is no number.
  // Replacing an empty string inserts before each character and at the end.
  run_cases({
      {"[{{ nope | default('d') }}][{{ state.details.traceback | default('') }}][{{ run.empty | default('e') }}]"
       "[{{ run.empty | default('e', true) }}][{{ nope | d }}][{{ run.note | default('x') }}]",
       "[d][][][e][][None]"},
      {"{{ parameters | dictsort(true) }}", "[['A', 'x'], ['C', [1, 2.5, True, None]], ['b', 2]]"},
      {"{{ {'b': 1, 'a': 2} | dictsort(by='value', reverse=true) }}", "[['a', 2], ['b', 1]]"},
      {"{{ 'Été ωμεγα жук' | upper }} {{ 'ÉTÉ ΩΜΕΓΑ Жук' | lower }}", "ÉTÉ ΩΜΕΓΑ ЖУК été ωμεγα жук"},
      {"[{{ '  x y \t\n' | trim }}][{{ '\u00a0x\u3000' | trim }}][{{ 'xxaxx' | trim('x') }}]", "[x y][x][a]"},
      {"{{ 'héllo' | length }} {{ parameters | length }} {{ [1, 2] | count }}", "5 3 2"},
      {"{{ [1, 'a', none] | join(', ') }} {{ 'abc' | join('-') }} {{ [{'n': 1}, {'n': 2}] | join(attribute='n') }}",
       "1, a, None a-b-c 12"},
      {"{{ 'a-b-c' | replace('-', '+') }} {{ 'a-b-c' | replace('-', '+', 1) }} {{ 'ab' | replace('', '.') }}",
       "a+b+c a+b-c .a.b."},
      {"{{ [3, 4] | first }}{{ [3, 4] | last }}{{ 'xyz' | first }}{{ 'xyz' | last }}{{ [] | first is defined }}",
       "34xzFalse"},
      {"{{ 2.5 | round }} {{ 3.5 | round }} {{ 2.675 | round(2) }} {{ 3.14159 | round(2, 'floor') }} "
       "{{ 1.01 | round(1, 'ceil') }} {{ 1234.0 | round(-2) }}",
       "2.0 4.0 2.67 3.14 1.1 1200.0"},
      // Integers stay integers, halves going to the even multiple.
      {"{{ 7 | round }} {{ 1250 | round(-2) }} {{ 1350 | round(-2) }} {{ -1251 | round(-2) }} {{ 7 | round(0, 'floor') }}",
       "7 1200 1400 -1300 7.0"},
      {"{{ '42' | int + 1 }} {{ 3.9 | int }} {{ -3.9 | int }} {{ 'x' | int }} {{ 'x' | int(7) }} {{ '4.7' | int }} "
       "{{ 'ff' | int(base=16) }} {{ true | int }}",
       "43 3 -3 0 7 4 255 1"},
      {"{{ '1.5' | float }} {{ 2 | float }} {{ 'x' | float }}", "1.5 2.0 0.0"},
      {"{{ true | string | lower }} {{ (1 | string) ~ 'a' }} {{ none | string }}", "true 1a None"},
      {"{{ -3 | abs }} {{ -2.5 | abs }}", "3 2.5"},
  });
}

TEST(TemplateRender, ToJsonIsCompactSortedAndEscaped) {
  // The backslash row passes through several layers of escaping: four backslashes in the C++
  // literal are two in the template, which its string literal reads as one, which JSON writes as
  // two again.
  run_cases({
      {"{{ {'b': 1, 'a': [1.5, true, none, 1.0]} | tojson }}", R"({"a":[1.5,true,null,1.0],"b":1})"},
      {"{{ \"<a href='x'>&</a>\" | tojson }}", R"("\u003ca href=\u0027x\u0027\u003e\u0026\u003c/a\u003e")"},
      {"{{ 'é\n\t\x01\"\\\\/' | tojson }}", R"("é\n\t\u0001\"\\/")"},
      {"{{ {'<k>': 1} | tojson }}", R"({"\u003ck\u003e":1})"},
      {"{{ 1e16 | tojson }} {{ 0.000015 | tojson }} {{ 1e-6 | tojson }} {{ 30.0 | tojson }}",
       "1e16 0.000015 1e-6 30.0"},
      {"{{ event | tojson }}", R"({"id":7,"name":"run.failed","payload":{"rows":3}})"},
  });
}

// A dash strips all whitespace in the neighbouring literal text, newlines included, but not spaces
// inside a printed value: ' x ' keeps its own. Without a dash, the newline after a block tag stays
// in the output. A trailing "\r\n" is dropped as one newline.
TEST(TemplateRender, WhitespaceNewlinesAndJsonAroundTags) {
  // In the JSON rows three closing braces meet: the first two end the expression and the third is
  // literal text closing the JSON object. In the {'k': 1}['k'] row the dict's own brace raises the
  // depth and lowers it again before the closing pair is looked for.
  run_cases({
      {"a  {%- if true -%}  b  {%- endif -%}  c", "abc"},
      {"a {{- ' x ' -}} b", "a x b"},
      {"a\n  {#- note -#}\n b", "ab"},
      {"{% for x in [1, 2] -%}\n  {{ x }}\n{%- endfor %}", "12"},
      // One trailing newline of the source is dropped, no more.
      {"{{ run.name }}\n", "brave-otter"},
      {"a\n\n", "a\n"},
      {"a\r\n", "a"},
      {"line\n{% if true %}x{% endif %}\nend", "line\nx\nend"},
      // JSON text around tags: the first "}}" at bracket depth zero ends the expression.
      {"{\"text\": {{ 'hi' | tojson }}}", "{\"text\": \"hi\"}"},
      {"{{ 'x' | tojson }}}]}}]}", "\"x\"}]}}]}"},
      {"{\"a\": {{ {'k': 1}['k'] }}}", "{\"a\": 1}"},
      {"{\"lone\": 1} {", "{\"lone\": 1} {"},
  });
}

// The blank line before "Message" comes from the newline after the endfor tag, since each pass
// already ends its own line. The traceback is missing from an empty details object, so default('')
// applies; were details itself null, the lookup would fail before reaching the filter.
TEST(TemplateRender, BuiltInEmailBody) {
  const char* body =
      "Run {{ run.name }} of flow {{ run.project }}/{{ run.flow_name }} ended {{ state.name }}.\n"
      "\n"
      "Parameters:\n"
      "{% for k, v in parameters | dictsort %}  {{ k }} = {{ v }}\n"
      "{% endfor %}\n"
      "Message: {{ state.message }}\n"
      "\n"
      "{{ state.details.traceback | default('') }}";
  // The output ends in two newlines although one trailing newline is dropped: the dropping looks
  // at the source, which ends in a tag here, not at the rendered text.
  EXPECT_EQ(render_or_error(body),
            "Run brave-otter of flow acme/etl ended Failed.\n\nParameters:\n  A = x\n  b = 2\n"
            "  C = [1, 2.5, True, None]\n\nMessage: boom\n\n");
  EXPECT_EQ(render_or_error("[tolvane] {{ run.flow_name }} {{ state.name }}: {{ run.name }}"),
            "[tolvane] etl Failed: brave-otter");
}

// Builds JSON request bodies whose string values all go through tojson or are fixed text, so
// quotes in the data cannot break the JSON.
TEST(TemplateRender, PresetBodiesWithFieldsPassedAsVariables) {
  // Every optional part sits in its own parentheses because the conditional binds more loosely
  // than "~". Without them a missing message would drop the entire line built so far, not just the
  // dash and the message.
  const std::string line =
      "{% set line = (flow.name if flow.name else \"tolvane\") ~ \": \" ~ event.name ~ (\" — \" ~ state.message "
      "if state.message else \"\") ~ (\" \" ~ run.url if run.url else \"\") %}";
  // No quotes surround the tag in the template, as tojson writes them itself.
  EXPECT_EQ(render_or_error(line + "{\"text\": {{ line | tojson }}}"),
            "{\"text\": \"etl: run.failed — boom http://h/runs/5\"}");

  // A field that holds template syntax stays data when it is passed as a variable.
  json::Value extra = parse(R"({"routing_key": "{{ run.name }}\"}"})");
  // The event is run.failed, so the else branch gives "trigger". The dedup key joins the fixed
  // prefix, the project acme and the flow name etl with dashes.
  std::string pagerduty =
      line + "{\"routing_key\": {{ routing_key | tojson }}, \"event_action\": \"{% if event.name == "
             "'flow.recovered' %}resolve{% else %}trigger{% endif %}\", \"dedup_key\": {{ (\"tolvane-\" ~ "
             "(flow.project if flow.project else \"\") ~ \"-\" ~ (flow.name if flow.name else \"\")) | tojson }}}";
  // The raw string keeps the backslash: the quote inside the routing key must come out escaped,
  // and the tag around run.name must come out unrendered.
  EXPECT_EQ(render_or_error(pagerduty, context(), &extra),
            R"({"routing_key": "{{ run.name }}\"}", "event_action": "trigger", "dedup_key": "tolvane-acme-etl"})");
}

// Pins the lookup order: names set in the template come first, then extra, then the context.
TEST(TemplateRender, ExtraVariablesTakePrecedence) {
  // The extra "run" is a string that replaces the context's run object as a whole; the two are not
  // merged. Names missing from extra, such as flow, still come from the context.
  json::Value extra = parse(R"({"topic": "alerts", "run": "shadowed"})");
  EXPECT_EQ(render_or_error("{{ topic }} {{ run }} {{ flow.name }}", context(), &extra), "alerts shadowed etl");
  // A set in the template shadows both.
  EXPECT_EQ(render_or_error("{% set topic = 'mine' %}{{ topic }}", context(), &extra), "mine");
  // A context that is not an object gives no variables.
  EXPECT_EQ(render_or_error("{{ x is defined }}", parse("[1]")), "False");
}

// An undefined value may be stored, tested or given a default, but printing, comparing,
// calculating, iterating, branching on it or looking a key up in it fails. The message names the
// path as the template wrote it, up to the first missing step.
TEST(TemplateRender, StrictUndefinedFailures) {
  // Must stay alive until run_cases returns, because the rows below hold pointers into it.
  const std::string undefined_nope = "ERR undefined value: 'nope' is undefined (in <string>:1)";
  run_cases({
      {"{{ nope }}", undefined_nope.c_str()},
      {"{% if nope %}x{% endif %}", undefined_nope.c_str()},
      {"{{ 'a' if nope else 'b' }}", undefined_nope.c_str()},
      {"{{ 'a' ~ nope }}", undefined_nope.c_str()},
      {"{{ nope == 1 }}", undefined_nope.c_str()},
      {"{{ 1 != nope }}", undefined_nope.c_str()},
      {"{{ 1 < nope }}", undefined_nope.c_str()},
      {"{{ nope > 1 }}", undefined_nope.c_str()},
      {"{{ not nope }}", undefined_nope.c_str()},
      {"{{ nope and 1 }}", undefined_nope.c_str()},
      {"{{ 0 or nope }}", undefined_nope.c_str()},
      {"{{ 1 and nope }}", undefined_nope.c_str()},
      {"{{ nope + 1 }}", undefined_nope.c_str()},
      {"{{ nope | upper }}", undefined_nope.c_str()},
      {"{{ nope | tojson }}", undefined_nope.c_str()},
      {"{{ 1 in nope }}", undefined_nope.c_str()},
      {"{% for x in nope %}{% endfor %}", undefined_nope.c_str()},
      {"{{ nope.x }}", undefined_nope.c_str()},
      {"{% set y = nope %}ok\n{{ y }}", "ERR undefined value: 'nope' is undefined (in <string>:2)"},
      // Keys of none are undefined; a lookup on that undefined fails.
      {"{{ nothing.name }}", "ERR undefined value: 'nothing.name' is undefined (in <string>:1)"},
      {"{{ nothing.name.x }}", "ERR undefined value: 'nothing.name' is undefined (in <string>:1)"},
      {"{{ nothing.details.traceback | default('') }}",
       "ERR undefined value: 'nothing.details' is undefined (in <string>:1)"},
      {"{{ nothing.name | default('fallback') }}", "fallback"},
      {"{{ 'y' if nothing.name else 'n' }}", "ERR undefined value: 'nothing.name' is undefined (in <string>:1)"},
      {"{{ run['missing'] }}", "ERR undefined value: 'run['missing']' is undefined (in <string>:1)"},
      {"{{ parameters.C[9] }}", "ERR undefined value: 'parameters.C[9]' is undefined (in <string>:1)"},
      {"{{ [] | first }}", "ERR undefined value: the sequence given to 'first' is empty (in <string>:1)"},
      {"{{ 'a' if false }}", "ERR undefined value: a conditional expression without 'else' gave no value (in <string>:1)"},
      // Only JSON data can be reached: a string has no attributes or methods.
      {"{{ run.name.upper }}", "ERR undefined value: 'run.name.upper' is undefined (in <string>:1)"},
  });
}

TEST(TemplateRender, ErrorKindsAndLineNumbers) {
  // Integers are signed 64-bit, so adding 1 to 9223372036854775807 and computing 2 ** 64 are
  // errors instead of wrapping or turning into floats. 0 ** -1 amounts to 1 / 0 and is reported as
  // such. The € row quotes the whole three-byte character, not its first byte.
  run_cases({
      {"{{ run.name", "ERR syntax error: unexpected end of template, expected '}}' (in <string>:1)"},
      {"a\n{% for x in y %}", "ERR syntax error: unexpected end of template, expected 'endfor' or 'else' (in <string>:2)"},
      {"{% if %}", "ERR syntax error: unexpected '%}', expected an expression (in <string>:1)"},
      {"a\nb\n{% endif %}", "ERR syntax error: unexpected 'endif' (in <string>:3)"},
      {"{% frob %}", "ERR syntax error: unknown statement 'frob' (in <string>:1)"},
      {"{{ 'abc }}", "ERR syntax error: unexpected end of string (in <string>:1)"},
      {"{{ 1 $ 2 }}", "ERR syntax error: unexpected character '$' (in <string>:1)"},
      {"{{ x €\n}}", "ERR syntax error: unexpected character '€' (in <string>:1)"},
      {"x {# open", "ERR syntax error: unexpected end of template, comment is not closed (in <string>:1)"},
      {"{{ run.name.upper() }}", "ERR syntax error: function calls are not supported (in <string>:1)"},
      {"{% set true = 1 %}", "ERR syntax error: cannot assign to 'true' (in <string>:1)"},
      {"{{ 1 | frob }}", "ERR unknown filter: 'frob' (in <string>:1)"},
      {"{{ 1 is frob }}", "ERR unknown test: 'frob' (in <string>:1)"},
      {"{% if false %}{{ 1 | frob }}{% endif %}ok", "ok"},  // filters are resolved when reached
      {"\n\n{{ 1 / 0 }}", "ERR invalid operation: division by zero (in <string>:3)"},
      {"{{ 'a' - 1 }}", "ERR invalid operation: cannot apply - to string and integer (in <string>:1)"},
      {"{{ 0 ** -1 }}", "ERR invalid operation: division by zero (in <string>:1)"},
      {"{{ 9223372036854775807 + 1 }}", "ERR invalid operation: integer overflow (in <string>:1)"},
      {"{{ 2 ** 64 }}", "ERR invalid operation: integer overflow (in <string>:1)"},
      {"{{ 1 < 'a' }}", "ERR invalid operation: cannot compare integer with string (in <string>:1)"},
      {"{% for k, v in [1] %}{% endfor %}", "ERR invalid operation: cannot unpack integer into 2 names (in <string>:1)"},
      {"{% for x in 5 %}{% endfor %}", "ERR invalid operation: cannot iterate over integer (in <string>:1)"},
      {"{{ 5 | dictsort }}", "ERR invalid operation: 'dictsort' needs a dict, not integer (in <string>:1)"},
      {"{{ 'a' | upper(1) }}", "ERR invalid operation: too many arguments for 'upper' (in <string>:1)"},
      {"{{ 'a' | replace(x='b') }}", "ERR invalid operation: 'replace' has no argument 'x' (in <string>:1)"},
  });
}

// Text without an opening {{ or {% comes back unchanged, even where compiling it would fail: an
// unclosed comment is a syntax error for compile but plain text here.
TEST(TemplateRender, RenderTextLeavesNonTemplatesAlone) {
  for (const char* s : {"", "plain", "a {# not closed", "stray }} here", "{", "{\"json\": true}"}) {
    auto out = tmpl::render_text(s, context());
    // Must be fatal, since the next line dereferences the result.
    ASSERT_TRUE(out.has_value()) << s;
    EXPECT_EQ(*out, s);
  }
  // A comment alone does not make a text a template.
  EXPECT_FALSE(tmpl::is_template("a {# b #}"));
  EXPECT_TRUE(tmpl::is_template("{{ x }}"));
  // The opening marker is enough; is_template does not look for the closing one or check the
  // syntax.
  EXPECT_TRUE(tmpl::is_template("{% x"));
  auto out = tmpl::render_text("{{ run.name }}", context());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "brave-otter");
  // Once an opening marker is present, a malformed template gives an error and is not passed
  // through as plain text.
  auto err = tmpl::render_text("{{ run.name", context());
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind, tmpl::ErrorKind::Syntax);
  EXPECT_EQ(err.error().line, 1);
}

// Renders one compiled template with three contexts, expecting 2, 10 and -6. A value kept from an
// earlier render would show up as a wrong number in a later pass.
TEST(TemplateRender, CompiledTemplateIsReusable) {
  auto t = tmpl::Template::compile("{{ n * 2 }}");
  ASSERT_TRUE(t.has_value());
  for (int n : {1, 5, -3}) {
    json::Value ctx = json::Value::object({{"n", n}});
    auto out = t->render(ctx);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, std::to_string(n * 2));
  }
}

// Indexing, first, last, trim, replace, iteration and unpacking see a string as its characters (code points),
// never as bytes; malformed bytes stay attached to the character before them and are never lost.
TEST(TemplateRender, StringsWorkByCharacter) {
  // An index past either end gives undefined, not an error, down to the smallest 64-bit integer,
  // which is written as a subtraction because its digits alone exceed the positive range. The
  // trim('è') row matters because é and è share their first UTF-8 byte, so trimming by bytes would
  // cut é in half. The literals break after \x80 because a C++ hex escape would otherwise take the
  // following "a" as another digit.
  run_cases({
      {"{{ 'héllo'[1] }}{{ 'héllo'[-4] }}{{ '日本語'[2] }}{{ '日本語'[-1] }}{{ '😀x'[0] }}{{ 'ab'[true] }}", "éé語語😀b"},
      {"{{ '日本語'[3] is defined }} {{ '日本語'[-4] is defined }} {{ ''[0] is defined }} {{ 'x'[-9223372036854775807 - 1] is defined }}",
       "False False False False"},
      {"{{ 'été' | first }}{{ 'été' | last }}{{ '😀' | last }} {{ '' | first is defined }} {{ {'b': 1, 'a': 2} | first }}"
       "{{ {'b': 1, 'a': 2} | last }}",
       "éé😀 False ab"},
      {"[{{ '\u3000 日本 \u00a0' | trim }}][{{ 'ééxéé' | trim('é') }}][{{ 'éaé' | trim('aé') }}][{{ 'é' | trim('è') }}]",
       "[日本][x][][é]"},
      {"{{ '日本' | replace('', '-') }} {{ 'été' | replace('', '.', 2) }} {{ 'ab' | replace('', '-', 0) }} "
       "{{ 'aéaéa' | replace('é', 'e') }} {{ 'aéaéa' | replace('é', '', 1) }}",
       "-日-本- .é.té ab aeaea aaéa"},
      {"{% for c in 'añ😀' %}[{{ c }}{{ loop.length }}]{% endfor %}", "[a3][ñ3][😀3]"},
      {"{% for c in 'añb' if c != 'ñ' %}{{ c }}{{ loop.revindex }}{% endfor %}", "a2b1"},
      {"{% for a, b in ['añ', 'xy'] %}{{ b }}{{ a }}{% endfor %} {{ 'añb' | join('-') }} {{ '😀é' | length }}", "ñayx a-ñ-b 2"},
      {"{% for a, b in ['日本語'] %}{% endfor %}", "ERR invalid operation: cannot unpack 3 values into 2 names (in <string>:1)"},
      {"{% for c in '\x80" "a\xc3\xa9\xa9' %}[{{ c }}]{% endfor %}|{{ '\x80" "a'[0] }}|{{ 'a\xc3\xa9\xa9' | last }}",
       "[\x80][a][\xc3\xa9\xa9]|\x80|\xc3\xa9\xa9"},
  });
}

// Variables live in a chain of scopes: the top level, then one per loop iteration. A set in a loop body is
// local to its iteration, a loop variable shadows an outer one only inside the loop, and inner loops see
// what the outer iterations set.
TEST(TemplateRender, ScopesKeepTheirVariables) {
  // In the first row both passes start by printing the outer 1, then their own 10 and 20, and the
  // last 1 shows the outer x untouched: 1 10 1 20 1. Assigning b = a takes the value of that
  // moment, so b stays 2 after a becomes 7. The last row shows the context's flow visible again
  // after the loop that shadowed it, until a set hides it.
  run_cases({
      {"{% set x = 1 %}{% for i in [1, 2] %}{{ x }}{% set x = i * 10 %}{{ x }}{% endfor %}{{ x }}", "1101201"},
      {"{% set i = 'outer' %}{% for i in [1] %}{{ i }}{% endfor %}{{ i }}", "1outer"},
      {"{% for a in [1, 2] %}{% set t = a * 10 %}{% for b in [1] %}{{ t + b }}{% set t = 0 %}{% endfor %}{{ t }}{% endfor %}",
       "11102120"},
      {"{% for i in [1] %}{% if true %}{% set y = 5 %}{% endif %}{{ y }}{% endfor %}{{ y is defined }}", "5False"},
      {"{% set skip = 2 %}{% for i in [1, 2, 3] if i != skip %}{{ i }}{% endfor %}", "13"},
      {"{% set a = 1 %}{% set a = a + 1 %}{% set b = a %}{% set a = 7 %}{{ a }}{{ b }}", "72"},
      {"{% for flow in [1] %}{{ flow }}{% endfor %}{{ flow.name }}{% set flow = 'mine' %}{{ flow }}", "1etlmine"},
  });
}

}  // namespace
