// The writer: escaping, float layouts, the two sinks fed by one serialisation routine.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"

namespace json = tolvane_core::json;

namespace {

TEST(JsonWrite, EscapesOnlyQuoteBackslashAndControls) {
  struct Case {
    std::string in, out;
  };
  // The row that starts with a NUL byte needs the explicit length 3: built from the bare literal,
  // the string would end at the first byte and be empty.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"/ \x7f \xe2\x80\xa8 \xc3\xa9", "\"/ \x7f \xe2\x80\xa8 \xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::quoted(c.in), c.out);
}

// The three layouts part at the edges. The JSON form turns to an exponent at 1e16 and at 1e-6,
// while 1e15 and 1e-5 are still written out. The display and unexpected forms write out all digits
// at any size, and differ in that the latter keeps ".0" on whole numbers.
TEST(JsonWrite, FloatForms) {
  struct Case {
    double d;
    std::string json, display, unexpected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {3600.0, "3600.0", "3600", "3600.0"},
      {1.5, "1.5", "1.5", "1.5"},
      {30.0, "30.0", "30", "30.0"},
      {0.1, "0.1", "0.1", "0.1"},
      {-0.0, "-0.0", "-0", "-0.0"},
      {0.0, "0.0", "0", "0.0"},
      {1.5e-5, "0.000015", "0.000015", "0.000015"},
      {1e-5, "0.00001", "0.00001", "0.00001"},
      {1e-6, "1e-6", "0.000001", "0.000001"},
      {-2.5e-7, "-2.5e-7", "-0.00000025", "-0.00000025"},
      {1e15, "1000000000000000.0", "1000000000000000", "1000000000000000.0"},
      {1e16, "1e16", "10000000000000000", "10000000000000000.0"},
      {1.5e300, "1.5e300", std::string("15") + std::string(299, '0'), std::string("15") + std::string(299, '0') + ".0"},
      {123456.789, "123456.789", "123456.789", "123456.789"},
      {5e-324, "5e-324", "0." + std::string(323, '0') + "5", "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "1.7976931348623157e308", "", ""},
      {inf, "null", "inf", "inf"},
      {-inf, "null", "-inf", "-inf"},
      {std::nan(""), "null", "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::f64_json(c.d), c.json) << c.json;
    // An empty display column skips both written-out forms, as in the row of the largest double,
    // whose JSON form is still compared.
    if (!c.display.empty()) {
      EXPECT_EQ(json::f64_display(c.d), c.display) << c.json;
      EXPECT_EQ(json::f64_unexpected(c.d), c.unexpected) << c.json;
    }
    // The JSON form reads back to the same double.
    if (std::isfinite(c.d)) {
      // Infinities and NaN are left out here because they are written as null, which holds no
      // number to read back.
      auto back = json::parse(c.json);
      ASSERT_TRUE(back.has_value());
      double r = 0;
      ASSERT_TRUE(back->get_f64(r));
      EXPECT_EQ(r, c.d);
      // The comparison above holds for 0.0 against -0.0, so a lost sign shows up only here.
      EXPECT_EQ(std::signbit(r), std::signbit(c.d));
    }
  }
  EXPECT_EQ(json::unexpected_float(1.5), "floating point `1.5`");
  EXPECT_EQ(json::unexpected_float(5.0), "floating point `5.0`");
}

TEST(JsonWrite, WriterPlacesCommasAndWritesTypedValues) {
  json::Writer w;
  w.begin_object();
  w.field("i", -5);
  w.field("u", std::uint32_t{7});
  // 18446744073709551615 does not fit a signed 64-bit integer, so unsigned values must not pass
  // through one on their way to the text.
  w.field("big", std::numeric_limits<std::uint64_t>::max());
  w.field("f", 2.0);
  w.field("s", "x");
  // An empty optional keeps its key and is written as null.
  w.field("none", std::optional<int>());
  w.field("some", std::optional<std::string>("y"));
  w.field("list", std::vector<std::string>{"a", "b"});
  w.field("empty", std::vector<int>{});
  w.field("map", std::map<std::string, std::int64_t>{{"b", 1}, {"a", 2}});
  w.field("tree", json::Value::object({{"z", 1}, {"y", json::Value::array()}}));
  // key() writes only the name; the begin_array that follows supplies the value, so no comma may
  // come between them. Inside the array the empty object, true and null are separated by commas
  // without any key.
  w.key("nested");
  w.begin_array();
  w.begin_object();
  w.end_object();
  w.value(true);
  w.null_value();
  w.end_array();
  // Keys are escaped like values, here a quote and a newline.
  w.field("k\"\n", "long value with a tab\there");
  w.end_object();
  EXPECT_EQ(w.str(),
            "{\"i\":-5,\"u\":7,\"big\":18446744073709551615,\"f\":2.0,\"s\":\"x\",\"none\":null,\"some\":\"y\","
            "\"list\":[\"a\",\"b\"],\"empty\":[],\"map\":{\"a\":2,\"b\":1},\"tree\":{\"y\":[],\"z\":1},"
            "\"nested\":[{},true,null],\"k\\\"\\n\":\"long value with a tab\\there\"}");
}

// Nested levels indent by two spaces, and an empty object stays on one line as {}.
TEST(JsonWrite, PrettyValue) {
  auto v = json::parse("{\"b\":{\"c\":[1,2]},\"a\":\"x\"}");
  EXPECT_EQ(json::to_pretty_string(*v), "{\n  \"a\": \"x\",\n  \"b\": {\n    \"c\": [\n      1,\n      2\n    ]\n  }\n}");
  EXPECT_EQ(json::to_pretty_string(json::Value::object()), "{}");
}

// A small record written by one routine into both sinks.
struct Sample {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::int64_t> started;
  json::Value parameters = json::Value::object();
  std::vector<std::string> tags;
  double interval = 0;
};

// The value(r) calls below reach this through argument-dependent lookup, so it must stay in the
// namespace of Sample. The order of the field calls is the key order of the text.
template <json::Sink S>
void write_json(S& s, const Sample& r) {
  s.begin_object();
  s.field("id", r.id);
  s.field("name", r.name);
  s.field("started", r.started);
  s.field("parameters", r.parameters);
  s.field("tags", r.tags);
  s.field("interval", r.interval);
  s.end_object();
}

TEST(JsonWrite, OneRoutineFeedsWriterAndValueBuilder) {
  Sample r;
  r.id = 7;
  r.name = "n\"1";
  r.parameters = *json::parse("{\"b\":1,\"a\":{\"y\":2,\"x\":1}}");
  r.tags = {"t"};
  r.interval = 3600;

  std::string text = json::write_to_string([&](json::Writer& w) { w.value(r); });
  EXPECT_EQ(text,
            "{\"id\":7,\"name\":\"n\\\"1\",\"started\":null,\"parameters\":{\"a\":{\"x\":1,\"y\":2},\"b\":1},"
            "\"tags\":[\"t\"],\"interval\":3600.0}");

  // The tree sorts its keys, so interval comes before name here, while the text above keeps the
  // order of the calls.
  json::Value tree = json::build_value([&](json::ValueBuilder& b) { b.value(r); });
  EXPECT_EQ(tree.dump(),
            "{\"id\":7,\"interval\":3600.0,\"name\":\"n\\\"1\",\"parameters\":{\"a\":{\"x\":1,\"y\":2},\"b\":1},"
            "\"started\":null,\"tags\":[\"t\"]}");
  // Same content, only the key order differs.
  EXPECT_EQ(*json::parse(text), tree);

  // A list of records in either sink.
  std::vector<Sample> list{r, r};
  // A vector is written element by element through the same routine, so the second entry equals
  // the tree built from the single record.
  json::Value arr = json::build_value([&](json::ValueBuilder& b) { b.value(list); });
  ASSERT_EQ(arr.size(), 2u);
  EXPECT_EQ(arr.as_array()[1], tree);
}

}  // namespace
