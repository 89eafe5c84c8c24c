/*
 * Checks the texts behind uniqueness. render_key turns a template and the run parameters into a
 * key, and unique_key joins a flow id, a key and a time bucket into one string. render_template
 * fills placeholders too, but with different rules for braces and outer white space, so the two
 * renderers are not interchangeable.
 */
#include "core/unique.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json/parse.hpp"
#include "core/model/unique_spec.hpp"

namespace tolvane_core {
namespace {

TEST(UniqueSpec, DefaultsAndCountingStates) {
  const UniqueSpec spec;
  EXPECT_FALSE(spec.key);
  EXPECT_FALSE(spec.period);
  EXPECT_EQ(spec.on_conflict, "skip");
  EXPECT_EQ(spec.counting_states(),
            (std::vector<std::string>{"Scheduled", "Pending", "Running", "Paused", "Cancelling"}));
  // The default list holds the non-terminal types; a list that is set comes back unchanged,
  // duplicates included.
  UniqueSpec twice;
  twice.states = {"Running", "Running"};
  EXPECT_EQ(twice.counting_states(), (std::vector<std::string>{"Running", "Running"}));
}

TEST(UniqueKey, Buckets) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The bucket is the time divided by the period in microseconds, cut toward zero: 2'999'999 /
  // 1'500'000 gives 1, and -1'500'000 / 1'000'000 gives -1, not -2. A period that is absent, zero,
  // negative or NaN leaves the bucket empty but keeps the last bar.
  struct {
    std::optional<double> period;
    int64_t now;
    const char* want;
  } cases[] = {
      {std::nullopt, 7'200'000'000, "flow:7|a|"},
      {3600.0, 7'200'000'000, "flow:7|a|2"},
      {1.5, 3'000'000, "flow:7|a|2"},
      {1.5, 2'999'999, "flow:7|a|1"},
      {0.0, 7'200'000'000, "flow:7|a|"},
      {-5.0, 7'200'000'000, "flow:7|a|"},
      {nan, 7'200'000'000, "flow:7|a|"},
      {inf, 1'700'000'000'000'000, "flow:7|a|0"},
      {1.0, -1'500'000, "flow:7|a|-1"},
      // Below one microsecond: a one-microsecond window, never a division by zero.
      {1e-9, 12345, "flow:7|a|12345"},
      {std::numeric_limits<double>::denorm_min(), -3, "flow:7|a|-3"},
  };
  for (const auto& c : cases) EXPECT_EQ(unique_key(7, "a", c.period, c.now), c.want);
  // A bar inside the key is not escaped.
  EXPECT_EQ(unique_key(-2, "x|y", std::nullopt, 0), "flow:-2|x|y|");
}

// Uses EXPECT because ASSERT cannot return from a function with a result; bad text therefore
// yields an empty object.
json::Object params(const char* text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? v->as_object() : json::Object{};
}

TEST(RenderKey, Templates) {
  const json::Object p = params(
      R"({"day":"2024-01-01","n":3,"f":2.5,"b":true,"z":null,"arr":[1,"x"],"obj":{"y":1,"a":[]},)"
      R"("s":"q\"uote","idem":"idem:abc"})");
  // A missing parameter becomes empty text while a null one becomes "null". Arrays and objects are
  // written as compact JSON with sorted keys, and an unclosed brace is copied.
  struct {
    std::optional<std::string> tmpl;
    const char* want;
  } cases[] = {
      {"{day}", "2024-01-01"},
      {"report-{day}-{n}", "report-2024-01-01-3"},
      {"x-{missing}-y", "x--y"},
      {"{ day }", "2024-01-01"},
      {"{day", "{day"},
      {"a-{day", "a-{day"},
      {"  \t{day}\n ", "2024-01-01"},
      {"\xC2\xA0{day}\xE3\x80\x80", "2024-01-01"},  // no-break and ideographic spaces are trimmed
      {"{b}|{z}|{f}|{arr}|{obj}", R"(true|null|2.5|[1,"x"]|{"a":[],"y":1})"},
      {"{s}", "q\"uote"},  // strings go in raw
      {"}{day}}", "}2024-01-01}"},
      {"{{day}}", "}"},  // the placeholder "{day" is not a parameter; the last brace is copied
      {"{}", ""},
      {"\x80{day}\xE3\x80", "\x80" "2024-01-01\xE3\x80"},  // malformed UTF-8 is kept, never trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(render_key(c.tmpl, p), c.want) << *c.tmpl;
  // Absent or blank: the whole parameters object, compact with sorted keys.
  const json::Object unordered = params(R"({"b":1,"a":{"d":"\u00e9\n","c":2}})");
  EXPECT_EQ(render_key(std::nullopt, unordered), "{\"a\":{\"c\":2,\"d\":\"\xC3\xA9\\n\"},\"b\":1}");
  EXPECT_EQ(render_key(std::string(" \t "), unordered), render_key(std::nullopt, unordered));
  EXPECT_EQ(render_key(std::nullopt, {}), "{}");
}

// Double braces form a placeholder here: "{{day}}" gives the value, where render_key leaves "}".
// Outer white space is trimmed only when the template contains a brace.
TEST(RenderTemplate, Braces) {
  const json::Object p = params(R"({"day":"mon","pool":"gpu"})");
  struct {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"  plain text  ", "  plain text  "},  // no "{" at all: untouched
      {"{{ day }}", "mon"},
      {"{day}", "mon"},
      {" res-{{pool}}-{day} ", "res-gpu-mon"},
      {"{{day", "{{day"},
      {"a{{ day }}b{{ x }}c", "amonbc"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_template(c.tmpl, p), c.want) << c.tmpl;
}

}  // namespace
}  // namespace tolvane_core
