// The JSON Schema check of answers: a schema (the first part of the input) and a value (the
// second). Compiling and checking end on any input, within their bounds; a check gives the same
// answer each time; and the value is always equal to itself, fits {"const": value} and
// {"enum": [value]}, and repeats in [value, value] under "uniqueItems".
#include "core/json/parse.hpp"
#include "core/json/schema.hpp"
#include "fuzz.hpp"

namespace tolvane_fuzz {

namespace schema_fuzz {

namespace json = tolvane_core::json;
namespace js = tolvane_core::json_schema;

std::string text_of(const std::optional<js::Refusal>& r) {
  return r ? r->path + " " + r->rule + " " + r->what : std::string("fits");
}

bool compiled_refuses(const js::Schema& schema, const json::Value& value) {
  return schema.check(value, "input").has_value();
}

void check_value_against_itself(const json::Value& value) {
  if (!js::equal(value, value)) fail("a value is not equal to itself: " + value.dump());
  for (const auto& schema : {json::Value::object({{"const", value}}), json::Value::object({{"enum", json::Array{value}}})}) {
    auto compiled = js::Schema::compile(schema);
    if (!compiled) return fail("a const or enum schema does not compile: " + compiled.error().to_string());
    if (auto r = compiled->check(value, "input")) fail("a value does not fit its own const or enum: " + text_of(r));
  }
  auto unique = js::Schema::compile(json::Value::object({{"uniqueItems", json::Value(true)}}));
  if (!compiled_refuses(*unique, json::Value(json::Array{value, value}))) fail("[v, v] counts as unique items");
}

}  // namespace schema_fuzz

int schema_target(const std::uint8_t* data, std::size_t size) {
  using namespace schema_fuzz;
  const Parts parts(data, size, 2);
  auto schema = json::parse(parts.text());
  auto value = json::parse(parts.bytes(1));
  if (value) check_value_against_itself(*value);
  if (!schema) return 0;
  auto compiled = js::Schema::compile(*schema);
  if (!compiled || !value) return 0;
  const auto first = compiled->check(*value, "input");
  const auto again = compiled->check(*value, "input");
  if (text_of(first) != text_of(again)) fail("two checks of one value differ: " + text_of(first) + " / " + text_of(again));
  return 0;
}

}  // namespace tolvane_fuzz
