// Bounds on the template engine's work: nesting in the source and in the data, output size, built strings
// and lists, and loop iterations. Each must end in a clear error, never in a crash or a runaway render.
#include <gtest/gtest.h>

#include <string>

#include "core/json/value.hpp"
#include "rules/template/template.hpp"

namespace json = tolvane_core::json;
namespace tmpl = tolvane_rules::tmpl;

namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += s;
  return out;
}

// Returns the error from whichever stage refuses, compiling or rendering. If the render succeeds,
// the check marks the test as failed and a default Error is returned, so callers can go on without
// reading an error that is not there.
tmpl::Error render_error(const std::string& source, const json::Value& ctx = json::Value::object(),
                         const tmpl::Limits& limits = {}) {
  auto t = tmpl::Template::compile(source, limits);
  if (!t) return t.error();
  auto out = t->render(ctx);
  EXPECT_FALSE(out.has_value()) << source.substr(0, 80);
  return out ? tmpl::Error{} : out.error();
}

TEST(TemplateLimits, DeepSourceNestingIsRefused) {
  // Nesting arises in more ways than brackets: repeated prefix operators, attribute and filter
  // chains, a long sum and blocks within blocks each have to be bounded. All of them must be
  // refused while compiling, before there is anything to render.
  const std::string cases[] = {
      "{{ " + repeat("(", 5000) + "1" + repeat(")", 5000) + " }}",
      "{{ " + repeat("[", 5000) + repeat("]", 5000) + " }}",
      "{{ " + repeat("not ", 5000) + "1 }}",
      "{{ " + repeat("-", 5000) + "1 }}",
      "{{ x" + repeat(".a", 5000) + " }}",
      "{{ x" + repeat(" | first", 5000) + " }}",
      "{{ 1" + repeat(" + 1", 5000) + " }}",
      repeat("{% if true %}", 5000) + repeat("{% endif %}", 5000),
      repeat("{% for x in [1] %}", 5000) + repeat("{% endfor %}", 5000),
  };
  for (const std::string& source : cases) {
    auto t = tmpl::Template::compile(source);
    ASSERT_FALSE(t.has_value()) << source.substr(0, 40);
    EXPECT_EQ(t.error().kind, tmpl::ErrorKind::LimitExceeded) << t.error().message();
    EXPECT_EQ(t.error().line, 1);
  }
  // Nesting up to the limit renders; so do long flat chains.
  struct Ok {
    std::string source;
    std::string expected;
  };
  // An even number of minus signs cancels out, so 60 of them leave 1. Of the 60 nested lists the
  // outermost holds a single element, hence length 1.
  const Ok near_limit[] = {
      {"{{ " + repeat("-", 60) + "1 }}", "1"},
      {"{{ " + repeat("[", 60) + repeat("]", 60) + " | length }}", "1"},
      {"{{ " + repeat("(", 60) + "'x'" + repeat(")", 60) + " }}", "x"},
      {repeat("{% if true %}", 60) + "deep" + repeat("{% endif %}", 60), "deep"},
  };
  for (const Ok& c : near_limit) {
    auto t = tmpl::Template::compile(c.source);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    auto out = t->render(json::Value::object());
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, c.expected);
  }
  // A chain of ~ does not count as nesting, so 5000 of them compile where 5000 plus signs are
  // refused. The output is "1", "a" and 5000 times "b", which makes 5002 characters.
  auto ok = tmpl::Template::compile("{{ " + repeat("(", 30) + "1" + repeat(")", 30) + " ~ 'a'" +
                                    repeat(" ~ 'b'", 5000) + " }}");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  auto out = ok->render(json::Value::object());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), 5002u);
}

TEST(TemplateLimits, DeeplyNestedDataIsRefused) {
  json::Value deep = json::Value::array();
  for (int k = 0; k < 2000; ++k) {
    json::Array wrap;
    wrap.push_back(std::move(deep));
    deep = json::Value(std::move(wrap));
  }
  json::Value ctx = json::Value::object({{"deep", deep}});
  // Writing as JSON, printing and comparing each walk the data, so each needs the bound. Comparing
  // a value with itself is no exception.
  for (const char* source : {"{{ deep | tojson }}", "{{ deep }}", "{{ deep == deep }}"}) {
    tmpl::Error e = render_error(source, ctx);
    EXPECT_EQ(e.kind, tmpl::ErrorKind::LimitExceeded) << source << ": " << e.message();
  }
  // A variable the template never names is not looked at.
  auto untouched = tmpl::Template::compile("{{ 1 }}")->render(ctx);
  ASSERT_TRUE(untouched.has_value());
  EXPECT_EQ(*untouched, "1");
  // Data as deep as the JSON reader accepts renders.
  json::Value ok = json::Value::array();
  // The innermost empty array counts too: 126 wraps around it give 127 levels, matching the 127
  // brackets expected below.
  for (int k = 0; k < 126; ++k) {
    json::Array wrap;
    wrap.push_back(std::move(ok));
    ok = json::Value(std::move(wrap));
  }
  auto t = tmpl::Template::compile("{{ v | tojson }}");
  auto out = t->render(json::Value::object({{"v", ok}}));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, repeat("[", 127) + repeat("]", 127));
}

TEST(TemplateLimits, OutputAndBuiltValuesAreCapped) {
  tmpl::Limits small;
  // This cap applies to the output as a whole and also to each string built on the way.
  small.max_output = 1000;
  small.max_items = 100;
  struct Case {
    std::string source;
    const char* detail;
  };
  // Each case trips one cap alone. The first builds a string of 600 bytes, which is allowed, but
  // prints it twice over and so passes 1000 bytes of output. Doubling takes 8 bytes to 1024 and
  // one list item to 128 in seven rounds, well before the 20 written out. The replace turns 600
  // bytes into 1200. The huge repetition would need a terabyte if it were built before being
  // checked.
  const Case cases[] = {
      {"{% for x in 'ab' * 300 %}{{ x }}{{ x }}{% endfor %}", "the output is larger than 1000 bytes"},
      {"{{ 'a' * 1000000000000 }}", "a string is longer than 1000 bytes"},
      {"{% set s = 'abcdefgh' %}" + repeat("{% set s = s ~ s %}", 20), "a string is longer than 1000 bytes"},
      {"{% set s = 'abcdefgh' %}" + repeat("{% set s = s + s %}", 20), "a string is longer than 1000 bytes"},
      {"{{ ('a' * 600) | replace('a', 'bb') }}", "a string is longer than 1000 bytes"},
      {"{% set l = [1] %}" + repeat("{% set l = l + l %}", 20), "a list is longer than 100 items"},
  };
  for (const Case& c : cases) {
    tmpl::Error e = render_error(c.source, json::Value::object(), small);
    EXPECT_EQ(e.message(), std::string("limit exceeded: ") + c.detail + " (in <string>:1)") << c.source;
  }
  // The default cap does not get in the way of ordinary output.
  auto t = tmpl::Template::compile("{{ 'x' * 100000 }}");
  auto out = t->render(json::Value::object());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), 100000u);
}

TEST(TemplateLimits, LoopIterationsAreCappedAcrossLoops) {
  tmpl::Limits small;
  small.max_iterations = 1000;
  // Each loop is only 20 long, but the innermost body would run 20 * 20 * 20 = 8000 times, so the
  // count has to run on across nested loops.
  tmpl::Error e = render_error("{% for a in 'x' * 20 %}{% for b in 'x' * 20 %}{% for c in 'x' * 20 %}"
                               "{% endfor %}{% endfor %}{% endfor %}",
                               json::Value::object(), small);
  EXPECT_EQ(e.message(), "limit exceeded: more than 1000 loop iterations (in <string>:1)");
  // With the default cap, a billion iterations stop early instead of running for minutes.
  e = render_error("{% set s = 'x' * 1000 %}{% for a in s %}{% for b in s %}{% for c in s %}"
                   "{% endfor %}{% endfor %}{% endfor %}");
  EXPECT_EQ(e.kind, tmpl::ErrorKind::LimitExceeded);
}

// Inputs that once made a render run for seconds to hours or take gigabytes: each now answers, with its
// value or a clear refusal, in work linear in its input.
TEST(TemplateLimits, LargeInputsAnswerInLinearWork) {
  // At 24 MiB this text is larger than the default cap of 16777216 bytes for built strings. It
  // comes from the context, so templates may trim and measure it, but printing it exceeds the
  // output cap.
  const std::string note = " " + std::string(24u << 20, 'y') + " ";
  const json::Value big = json::Value::object({{"payload", json::Value::object({{"note", note}})}});
  // Writes n set statements and prints the first and last variable, so sets(3) would render 0-2.
  // Large n shows that many variables do not slow each other down.
  auto sets = [](int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += "{% set v" + std::to_string(k) + " = " + std::to_string(k) + " %}";
    return s + "{{ v0 }}-{{ v" + std::to_string(n - 1) + " }}";
  };
  // A list holding one 1 MB string 65536 times: its printed forms would be 64 GB.
  const std::string shared = "{% set l = ['x' * 1000000] %}" + repeat("{% set l = l + l %}", 16);
  tmpl::Limits few_iterations;
  few_iterations.max_iterations = 1000;
  tmpl::Limits few_steps;
  few_steps.max_steps = 100'000;
  tmpl::Limits less_work;  // a larger cap on strings than the work budget
  less_work.max_work = 32u << 20;
  less_work.max_output = 1u << 30;
  // The numbers spell out the limits in bytes: 33554432 is the 32u << 20 set above, while the two
  // messages below quote the defaults.
  const std::string less = "limit exceeded: the render's budget of 33554432 bytes of work is spent (in <string>:1)";
  const std::string too_long = "limit exceeded: a string is longer than 16777216 bytes (in <string>:1)";
  const std::string budget = "limit exceeded: the render's budget of 268435456 bytes of work is spent (in <string>:1)";
  struct Case {
    // An empty context pointer stands for an empty object; one that is set refers to big, which
    // outlives the cases.
    std::string source;
    std::string expected;  // the output, or the error's message
    const json::Value* context = nullptr;
    tmpl::Limits limits = {};
  };
  // Several inputs make a simple method quadratic: the needle of 4000000 a's and a b almost
  // matches at every position of a long run of a's. Items dropped by a loop's own filter still
  // count as iterations. Building a 16 MiB string in each round can fit into the default work
  // budget at most 16 times. The shared list normally hits the string cap first; under less_work
  // that cap is 1 GiB, so the smaller work budget answers instead.
  const Case cases[] = {
      {"{{ (\"x\" * 16777216)[0] }}", "x"},
      {"{{ ('x' * 16777216)[-1] }}{{ ('x' * 16777216) | first }}{{ ('x' * 16777216) | last }}", "xxx"},
      {"{{ payload.note | trim | length }}", std::to_string(24u << 20), &big},
      {"{{ payload.note | trim }}", "limit exceeded: the output is larger than 16777216 bytes (in <string>:1)", &big},
      {"{{ ('y' * 4000000 ~ ' ') | trim('y ') | length }}", "0"},
      {"{{ ('x' * 16777216) | replace('', '-') }}", too_long},
      {"{{ ('a' * 8000000) | replace('a' * 4000000 ~ 'b', '') | length }}", "8000000"},
      {"{{ ('a' * 4000000 ~ 'b') in ('a' * 16000000) }}", "False"},
      {"{% for c in 'x' * 16777216 %}{% endfor %}", "limit exceeded: more than 1000 loop iterations (in <string>:1)",
       nullptr, few_iterations},
      {"{% for c in 'x' * 16777216 if c == 'y' %}{% endfor %}",
       "limit exceeded: more than 1000 loop iterations (in <string>:1)", nullptr, few_iterations},
      {sets(20'000), "0-19999"},
      {sets(100'000), "0-99999"},
      {"{% set a = \"x\" * 16777216 %}{% for c in \"x\" * 1000000 %}{% if a == a ~ \"\" %}{% endif %}{% endfor %}", budget},
      {shared + "{{ l | length }}", "65536"},
      {shared + "{{ l }}", too_long},
      {shared + "{{ l | tojson }}", too_long},
      {shared + "{{ l }}", less, nullptr, less_work},
      {shared + "{{ l | tojson }}", less, nullptr, less_work},
      {shared + "{{ 'y' in l }}", "False"},
      {"{% for c in 'x' * 999999 %}{% if c == 'y' %}{% endif %}{% endfor %}",
       "limit exceeded: the render's budget of 100000 steps is spent (in <string>:1)", nullptr, few_steps},
  };
  for (const Case& c : cases) {
    // The limits are given when compiling and go on to govern the render.
    auto t = tmpl::Template::compile(c.source, c.limits);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    auto out = t->render(c.context ? *c.context : json::Value::object());
    // Output and error message are compared through one field, so a case need not say which of the
    // two it expects.
    EXPECT_EQ(out ? *out : out.error().message(), c.expected) << c.source.substr(0, 120);
  }
}

}  // namespace
