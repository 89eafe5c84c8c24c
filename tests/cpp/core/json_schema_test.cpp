// The JSON Schema check (core/json/schema): equality, the bounds on costly schemas and values,
// and the refusal of schemas that are no schemas. The keywords themselves are held against an
// independent implementation in tests/py/test_answer_schema.py.
#include <gtest/gtest.h>

#include <string>

#include "core/json/json.hpp"
#include "core/json/schema.hpp"

namespace json = tolvane_core::json;
namespace js = tolvane_core::json_schema;

namespace {

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

std::string check(const json::Value& schema, const json::Value& value) {
  auto compiled = js::Schema::compile(schema);
  if (!compiled) return "invalid: " + compiled.error().to_string();
  auto r = compiled->check(value, "input");
  return r ? r->path + " " + r->rule + ": " + r->what : "fits";
}

TEST(JsonSchema, EqualityIsByValueAndDeep) {
  struct Case {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {"1", "1.0", true},
      {"[0.0]", "[0]", true},
      {R"({"a":[1,{"b":2.0}],"c":null})", R"({"c":null,"a":[1.0,{"b":2}]})", true},
      {"true", "1", false},
      {"[false]", "[0]", false},
      {"null", "0", false},
      {R"("1")", "1", false},
      {"9223372036854775808", "9223372036854775808.0", true},  // 2^63: above int64, kept exactly
      {"9007199254740993", "9007199254740992.0", false},       // not rounded onto its neighbour
      {"-0.0", "0", true},
      {"[1,2]", "[2,1]", false},
      {R"({"a":1})", R"({"a":1,"b":1})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(js::equal(parse(c.a), parse(c.b)), c.equal) << c.a << " " << c.b;
}

// A schema that is no schema is refused with the place and the keyword, also one built in
// memory deeper than the JSON reader would read.
TEST(JsonSchema, ASchemaThatIsNoSchemaSaysWhereAndWhy) {
  EXPECT_EQ(check(parse(R"({"properties":{"age":{"type":"integr"}}})"), json::Value()),
            R"(invalid: at #/properties/age, "type": "integr" is no type name)");
  EXPECT_EQ(check(parse(R"({"$defs":{"a~b/c":{"minimum":"1"}},"$ref":"#/$defs/a~0b~1c"})"), json::Value()),
            R"(invalid: at #/$defs/a~0b~1c, "minimum": must be a number)");
  // A reference into a place that no keyword holds is checked when it is resolved.
  EXPECT_EQ(check(parse(R"({"definitions":{"x":{"enum":1}},"$ref":"#/definitions/x"})"), json::Value()),
            R"(invalid: at #/definitions/x, "enum": must be an array)");
  EXPECT_EQ(check(parse(R"({"definitions":{"x":{"type":"string"}},"$ref":"#/definitions/x"})"), json::Value(1)),
            "input type: expects string, got integer");

  json::Value deep = json::Value::object();
  for (int i = 0; i < 300; ++i) deep = json::Value::object({{"not", std::move(deep)}});
  EXPECT_NE(check(deep, json::Value()).find("nests too deep"), std::string::npos);
}

// References that go round without going into the value are refused when compiling; a long
// chain of references stops at the bound of nested checks, without exhausting the stack.
TEST(JsonSchema, ReferenceChainsAreBounded) {
  EXPECT_EQ(check(parse(R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"not":{"$ref":"#/$defs/a"}}},"$ref":"#/$defs/a"})"),
                  json::Value()),
            R"(invalid: at #/$defs/b/not, "$ref": leads back to itself without going into the value)");

  json::Object defs;
  const int n = 5000;
  for (int i = 0; i < n; ++i)
    defs["d" + std::to_string(i)] = json::Value::object({{"$ref", json::Value("#/$defs/d" + std::to_string(i + 1))}});
  defs["d" + std::to_string(n)] = parse(R"({"type":"integer"})");
  json::Value chain = json::Value::object({{"$defs", json::Value(std::move(defs))}, {"$ref", json::Value("#/$defs/d0")}});
  EXPECT_EQ(check(chain, json::Value("x")), "input : the answer is too costly to check against the schema");
  // A short chain is followed to its end.
  EXPECT_EQ(check(parse(R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"type":"integer"}},"$ref":"#/$defs/a"})"),
                  json::Value("x")),
            "input type: expects integer, got string");
}

// A value as deep as the JSON reader reads, against a schema that recurses with it.
TEST(JsonSchema, DeepValuesAgainstRecursiveSchemas) {
  std::string deep;
  for (int i = 0; i < 127; ++i) deep += "[";
  deep += "\"x\"";
  for (int i = 0; i < 127; ++i) deep += "]";
  const auto tree = parse(R"({"anyOf":[{"type":"integer"},{"type":"array","items":{"$ref":"#"}}]})");
  EXPECT_EQ(check(tree, parse(deep)), "input anyOf: matches none of the allowed schemas");
  const auto leaves = parse(R"({"type":"array","items":{"anyOf":[{"type":"string"},{"$ref":"#"}]}})");
  EXPECT_EQ(check(leaves, parse(deep)), "fits");
}

}  // namespace
