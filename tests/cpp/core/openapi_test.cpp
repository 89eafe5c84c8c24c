// The OpenAPI schema builder: member order, sorted properties with ordered `required`, nullable forms,
// the component registry.
#include <gtest/gtest.h>

#include "core/json/write.hpp"
#include "core/openapi.hpp"

namespace oa = tolvane_core::openapi;
using oa::Schema;

namespace {

// Each row pairs a built schema with its exact text, so the order of the keywords is checked along
// with their content. That order belongs to the writer and not to the calls:
// map_of(...).describe("counts") sets the description last, yet it is written before
// additionalProperties.
TEST(OpenApi, SimpleAndNullableForms) {
  struct Case {
    Schema schema;
    std::string json;
  };
  // Nullable takes three forms. A schema with its own type gets a list, such as ["string","null"];
  // a reference has no type to extend and becomes a oneOf of null and the reference; any() already
  // accepts null and stays {}. Applying nullable twice must not add a second null.
  const Case cases[] = {
      {Schema::string(), R"({"type":"string"})"},
      {Schema::int64(), R"({"type":"integer","format":"int64"})"},
      {Schema::int32(), R"({"type":"integer","format":"int32"})"},
      {Schema::uint32(), R"({"type":"integer","format":"int32","minimum":0})"},
      {Schema::number(), R"({"type":"number","format":"double"})"},
      {Schema::boolean(), R"({"type":"boolean"})"},
      {Schema::object(), R"({"type":"object"})"},
      {Schema::any(), R"({})"},
      {Schema::array(Schema::string()), R"({"type":"array","items":{"type":"string"}})"},
      {Schema::ref("Id"), R"({"$ref":"#/components/schemas/Id"})"},
      {Schema::nullable(Schema::string()), R"({"type":["string","null"]})"},
      {Schema::nullable(Schema::int64()), R"({"type":["integer","null"],"format":"int64"})"},
      {Schema::nullable(Schema::ref("i64")), R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/i64"}]})"},
      {Schema::nullable(Schema::array(Schema::ref("Id"))),
       R"({"type":["array","null"],"items":{"$ref":"#/components/schemas/Id"}})"},
      {Schema::nullable(Schema::any()), R"({})"},
      {Schema::nullable(Schema::nullable(Schema::string())), R"({"type":["string","null"]})"},
      {Schema::map_of(Schema::int64()).describe("counts"),
       R"({"type":"object","description":"counts","additionalProperties":{"type":"integer","format":"int64"},)"
       R"("propertyNames":{"type":"string"}})"},
      {Schema::number().minimum(0.5), R"({"type":"number","format":"double","minimum":0.5})"},
      {Schema::all_of({Schema::ref("A"), Schema::object().prop("x", Schema::string(), true)}).describe("d"),
       R"({"allOf":[{"$ref":"#/components/schemas/A"},{"type":"object","required":["x"],"properties":)"
       R"({"x":{"type":"string"}}}],"description":"d"})"},
      {Schema::one_of({Schema::ref("A"), Schema::ref("B")}),
       R"({"oneOf":[{"$ref":"#/components/schemas/A"},{"$ref":"#/components/schemas/B"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.schema.to_json(), c.json);
}

// Properties are sorted by name whatever the order of the prop calls, while required keeps the
// call order: id comes first in required but fourth among the properties.
TEST(OpenApi, PropertiesSortedRequiredInFieldOrder) {
  // group and start_time are added without the required flag and so must be absent from the
  // required list, though they are still described.
  Schema run = Schema::object()
                   .prop("id", Schema::int64(), oa::required)
                   .prop("external_id", oa::id_ref(), oa::required)
                   .prop("group", Schema::string().describe("The flow's group."))
                   .prop("state", Schema::ref("State"), oa::required)
                   .prop("start_time", Schema::nullable(oa::i64_ref()))
                   .prop("failure_count", Schema::uint32(), oa::required);
  EXPECT_EQ(run.to_json(),
            R"({"type":"object","required":["id","external_id","state","failure_count"],"properties":{)"
            R"("external_id":{"$ref":"#/components/schemas/Id"},)"
            R"("failure_count":{"type":"integer","format":"int32","minimum":0},)"
            R"("group":{"type":"string","description":"The flow's group."},)"
            R"("id":{"type":"integer","format":"int64"},)"
            R"("start_time":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/i64"}]},)"
            R"("state":{"$ref":"#/components/schemas/State"}}})");
  // The value form holds the same content.
  EXPECT_EQ(run.to_value().find("required")->size(), 4u);
}

// The registry holds one schema per name. put_all accepts a list with repeats, as the record
// component functions return, put overwrites an entry, and put_once leaves an existing one alone.
TEST(OpenApi, ComponentsRegisterOnceInNameOrder) {
  oa::Components c;
  // i64 is listed twice on purpose; together with Run and RunConflict the registry must end with
  // four entries, not five.
  oa::NamedSchemas nested{{"Id", oa::id_schema()}, {"i64", oa::i64_schema()}, {"i64", oa::i64_schema()}};
  c.put_all(nested);
  c.put("Run", Schema::object());
  c.put("RunConflict", Schema::object());
  // The name is taken, so put_once returns false and the int64 schema is dropped; the text below
  // still shows Id as a string.
  EXPECT_FALSE(c.put_once("Id", Schema::int64()));
  EXPECT_EQ(c.size(), 4u);
  tolvane_core::json::Writer w;
  c.write(w);
  // Names are in byte order, where capitals sort before small letters, so i64 comes after
  // RunConflict.
  EXPECT_EQ(w.str(),
            R"({"Id":{"type":"string"},"Run":{"type":"object"},"RunConflict":{"type":"object"},)"
            R"("i64":{"type":"integer","format":"int64"}})");
  c.put("Run", Schema::string());  // replaces, keeps one entry
  EXPECT_EQ(c.size(), 4u);
  EXPECT_EQ(c.find("Run")->to_json(), R"({"type":"string"})");
}

}  // namespace
