// JSON Schema (draft 2020-12): the validation and applicator vocabularies, for checking a JSON
// value against a schema that a flow gives.
//
// `Schema::compile` checks that a schema is itself one (keyword values of the right kinds,
// patterns that compile, references that resolve within the document) and prepares it: the
// targets of "$ref" (JSON pointers, "$anchor" names and "$id"-relative references within the
// same document; remote references are refused), the compiled patterns. `Schema::check` then
// checks values against it and names the first misfit it finds, with its path and keyword.
//
// Checked: type, enum, const, multipleOf, maximum, exclusiveMaximum, minimum, exclusiveMinimum,
// maxLength, minLength (in code points), pattern (ECMA-262 syntax as PCRE2 reads it), prefixItems,
// items, contains, minContains, maxContains, maxItems, minItems, uniqueItems, properties,
// patternProperties, additionalProperties, propertyNames, required, maxProperties,
// minProperties, dependentRequired, dependentSchemas, allOf, anyOf, oneOf, not, if/then/else,
// unevaluatedItems, unevaluatedProperties, $ref/$defs, boolean schemas. "format" and the
// annotation keywords are not checked; unknown keywords are ignored. "$dynamicRef" and
// "$recursiveRef" are refused as not supported, so that no part of a schema is ignored in
// silence.
//
// Outside input is bounded: a schema or value nests at most as deep as the JSON reader allows; a
// "$ref" cycle that never goes into the value is refused when compiling; a check takes at most
// a fixed number of steps (each pattern match with its own limit of backtracking), after which
// the value is refused as too costly to check.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace tolvane_core::json_schema {

// Why a value does not fit: where (a path from the root name: `input.tags[1]`,
// `input["the day"]`), the keyword that refuses it ("type"; empty for a `false` schema at the
// root), and what is wrong ("expects string, got integer").
struct Refusal {
  std::string path;
  std::string rule;
  std::string what;
};

// Why a schema is no schema: the place in it as a JSON pointer fragment ("#/properties/age"),
// the keyword, and what is wrong.
struct SchemaError {
  std::string at;
  std::string keyword;
  std::string what;
  std::string to_string() const;  // at #/properties/age, "minimum": must be a number
};

class Schema {
 public:
  static std::expected<Schema, SchemaError> compile(const json::Value& schema);

  // Nothing when the value fits; else the first misfit, its path starting at `root`.
  std::optional<Refusal> check(const json::Value& value, std::string_view root) const;

  struct Impl;

 private:
  explicit Schema(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// JSON Schema equality: numbers by value (1 equals 1.0), arrays item by item, objects member by
// member whatever their order; true is no number.
bool equal(const json::Value& a, const json::Value& b);

}  // namespace tolvane_core::json_schema
