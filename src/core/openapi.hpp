// OpenAPI 3.1 schema builder: the typed schema model that every record's component schema is composed with,
// its writer (members in the document's fixed member order, properties sorted by name) and the component
// registry.
//
//   using namespace tolvane_core::openapi;
//   Schema run = Schema::object()
//       .prop("id", Schema::int64(), required)
//       .prop("external_id", Schema::ref("Id"), required)
//       .prop("start_time", Schema::nullable(Schema::ref("i64")))   // oneOf [{type:null}, {$ref}]
//       .prop("engine_id", Schema::nullable(Schema::string()))     // type ["string","null"]
//       .prop("failure_count", Schema::uint32(), required)          // int32, minimum 0
//       .prop("group", Schema::string().describe("The flow's group ..."));
//
// Properties come out sorted by name (byte order); `required` keeps the order of the prop() calls.
// Member order when written:
//   object/simple schema: type, title, format, description, default, enum, required, properties,
//     additionalProperties, propertyNames, example, examples, readOnly, writeOnly, maximum, minimum,
//     maxLength, minLength, pattern, maxProperties, minProperties (each only when set)
//   array schema: type, title, items, prefixItems, description, example, default, maxItems, minItems
//   reference: $ref
//   oneOf / allOf / anyOf: the list, then type, title (not for anyOf), description, default, example
// Numeric limits are written as integers when whole ("minimum":0).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/value.hpp"

namespace tolvane_core::json {
class Writer;
}

namespace tolvane_core::openapi {

inline constexpr std::string_view kRefPrefix = "#/components/schemas/";

class Schema {
 public:
  enum class Form : std::uint8_t { Object, Array, Ref, OneOf, AllOf, AnyOf };

  // Any JSON value: an object schema with no "type".
  Schema() = default;
  static Schema any() { return Schema(); }
  // {"type": type} with an optional format.
  static Schema of_type(std::string_view type, std::string_view format = {});
  static Schema string() { return of_type("string"); }
  static Schema string(std::string_view format) { return of_type("string", format); }
  static Schema integer() { return of_type("integer"); }                // no format
  static Schema int64() { return of_type("integer", "int64"); }
  static Schema int32() { return of_type("integer", "int32"); }
  static Schema uint32();                                                // int32, minimum 0
  static Schema uint64();                                                // int64, minimum 0
  static Schema number() { return of_type("number", "double"); }         // 64-bit float
  static Schema boolean() { return of_type("boolean"); }
  // {"type":"object"}: a free-form object, or a record schema once prop() is called.
  static Schema object() { return of_type("object"); }
  // {"type":"object","additionalProperties":values,"propertyNames":{"type":"string"}}: a map from text.
  static Schema map_of(Schema values);
  static Schema array(Schema items);
  // {"$ref":"#/components/schemas/<name>"}
  static Schema ref(std::string_view component);
  static Schema one_of(std::vector<Schema> members);
  static Schema all_of(std::vector<Schema> members);
  static Schema any_of(std::vector<Schema> members);
  // The optional form of a schema: a typed schema gets "null" appended to its type list ({"type":["string",
  // "null"]}, format kept); a reference becomes {"oneOf":[{"type":"null"},{"$ref":...}]}; a composite gets a
  // {"type":"null"} member first; a schema without type (any value) stays as it is.
  static Schema nullable(Schema s);

  // ---- Builders (return *this) ----
  // Adds a property (object schemas); `required` appends the name to the required list.
  Schema& prop(std::string_view name, Schema s, bool required = false);
  Schema& describe(std::string_view text);
  Schema& title(std::string_view text);
  Schema& format(std::string_view text);
  Schema& default_value(json::Value v);
  Schema& example(json::Value v);
  Schema& enum_values(std::vector<json::Value> values);
  Schema& additional_properties(Schema s);
  Schema& additional_properties(bool allowed);
  Schema& property_names(Schema s);
  Schema& minimum(double v);
  Schema& maximum(double v);
  Schema& min_length(std::uint64_t n);
  Schema& max_length(std::uint64_t n);
  Schema& min_items(std::uint64_t n);
  Schema& max_items(std::uint64_t n);
  Schema& read_only(bool b = true);
  // A tuple: the array's leading items, one schema per position ("prefixItems").
  Schema& prefix_items(std::vector<Schema> items);
  // "contentMediaType" (object schemas): a string that carries content of this media type.
  Schema& content_media_type(std::string_view media);

  // ---- Inspection ----
  Form form() const noexcept { return form_; }
  const std::vector<std::string>& types() const noexcept { return types_; }
  const std::string& ref_name() const noexcept { return ref_; }  // component name of a reference
  const std::map<std::string, Schema, std::less<>>& properties() const noexcept { return properties_; }
  const std::vector<std::string>& required() const noexcept { return required_; }
  const std::vector<Schema>& members() const noexcept { return members_; }
  const Schema* items() const noexcept { return items_.empty() ? nullptr : &items_.front(); }

  // Writes the schema with the member order above.
  void write(json::Writer& w) const;
  // Compact JSON text in member order.
  std::string to_json() const;
  // The schema as a value tree (members sorted, for comparisons and tests).
  json::Value to_value() const;

  friend bool operator==(const Schema& a, const Schema& b) { return a.to_json() == b.to_json(); }

 private:
  Form form_ = Form::Object;
  std::vector<std::string> types_;
  std::string ref_;
  std::optional<std::string> title_, format_, description_;
  std::optional<json::Value> default_, example_;
  std::vector<json::Value> enum_;
  std::vector<std::string> required_;
  std::map<std::string, Schema, std::less<>> properties_;
  std::vector<Schema> additional_;  // 0 or 1 schema
  std::optional<bool> additional_bool_;
  std::vector<Schema> property_names_;  // 0 or 1
  std::vector<Schema> items_;           // 0 or 1
  std::vector<Schema> members_;         // oneOf / allOf / anyOf
  std::vector<Schema> prefix_items_;    // array: tuple positions
  std::optional<std::string> content_media_type_;
  std::optional<double> minimum_, maximum_;
  std::optional<std::uint64_t> min_length_, max_length_, min_items_, max_items_;
  bool read_only_ = false;
};

inline constexpr bool required = true;

// (component name, schema) pairs in registration order: a record's nested-schema list.
using NamedSchemas = std::vector<std::pair<std::string, Schema>>;

// The shared components: "Id" = {"type":"string"}, "i64" = {"type":"integer","format":"int64"}.
Schema id_schema();
Schema i64_schema();
inline Schema id_ref() { return Schema::ref("Id"); }
inline Schema i64_ref() { return Schema::ref("i64"); }

// The component registry: name -> schema, ordered by name in byte order. Putting a present name replaces its
// schema and keeps one entry.
class Components {
 public:
  void put(std::string_view name, Schema s);
  // Puts every pair in order (later duplicates replace earlier ones).
  void put_all(const NamedSchemas& list);
  // Puts the schema only when the name is absent; returns whether it was added.
  bool put_once(std::string_view name, Schema s);
  bool contains(std::string_view name) const noexcept { return map_.find(name) != map_.end(); }
  const Schema* find(std::string_view name) const noexcept;
  std::size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  const std::map<std::string, Schema, std::less<>>& schemas() const noexcept { return map_; }

  // {"Name": schema, ...} in name order.
  void write(json::Writer& w) const;
  json::Value to_value() const;

 private:
  std::map<std::string, Schema, std::less<>> map_;
};

}  // namespace tolvane_core::openapi
