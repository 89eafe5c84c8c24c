/*
 * Checks how resources, events and ids are read from JSON, written back and described by schemas.
 * A record can be read from an object or from an array that lists its fields in order, and in both
 * forms trailing or absent optional fields take their defaults. Full events make a round trip from
 * record to text and back, while faulty inputs are compared by their exact error message. The
 * schema tests then hold the required lists and the referenced components against fixed text.
 */
#include <gtest/gtest.h>

#include "core/json/parse.hpp"
#include "core/model/event.hpp"
#include "core/model/schemas.hpp"
#include "model_test_util.hpp"

namespace tolvane_core {
namespace {

using testing_util::read_message;

using testing_util::kId;

TEST(Resource, ReadAndWrite) {
  // The unknown key extra is skipped with its nested value. The absent name reads as an empty
  // string and is written out as one, so the text gains a key that the input lacked.
  auto r = json::read_text<Resource>(R"({"kind":"run","id":"7","extra":{"a":[1]}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(testing_util::same_content(*r), R"({"kind":"run","id":"7","name":""})");
  EXPECT_EQ(testing_util::tree(*r).dump(), R"({"id":"7","kind":"run","name":""})");
  // In the array form position stands for the field name. The last element, name, may be left off,
  // but a lone kind is refused below because id has no default.
  auto arr = json::read_text<Resource>(R"(["flow","3"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, (Resource{"flow", "3", ""}));
  // A default covers an absent field only: name may be left out, yet an explicit null for it is an
  // error. A repeated key is refused even if the first value was good, and a fourth array element
  // counts as trailing input.
  struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"id":"7"})", "missing field `kind`"},
      {R"({"kind":"run"})", "missing field `id`"},
      {R"({"kind":"run","id":"7","kind":"x"})", "duplicate field `kind`"},
      {R"(["run"])", "invalid length 1, expected struct Resource with 3 elements"},
      {R"(["run","1","n","x"])", "trailing characters"},
      {R"({"kind":"run","id":7})", "invalid type: integer `7`, expected a string"},
      {R"({"kind":"run","id":"7","name":null})", "invalid type: null, expected a string"},
      {R"(true)", "invalid type: boolean `true`, expected struct Resource"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message<Resource>(c.text), c.message) << c.text;
  // The emission body's optional resource: null means none.
  auto none = json::read_text<std::optional<Resource>>("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(Event, WrittenForms) {
  // related, run_id, flow_id and payload are left unset at first, so the bare form shows that they
  // are written as [], null, null and {} and not dropped.
  Event e;
  e.id = 4;
  e.seq = 9;
  e.external_id = *parse_id(kId);
  e.name = "order.created";
  e.occurred = 1'700'000'000'000'000;
  e.resource = {"custom", "o-1", ""};
  const std::string bare = testing_util::same_content(e);
  EXPECT_EQ(bare, std::string(R"({"id":4,"seq":9,"external_id":")") + kId +
                      R"(","name":"order.created","occurred":1700000000000000,)"
                      R"("resource":{"kind":"custom","id":"o-1","name":""},"related":[],"run_id":null,)"
                      R"("flow_id":null,"payload":{}})");
  e.related = {{"run", "1", "r"}, {"flow", "2", "f"}};
  e.run_id = 1;
  e.flow_id = 2;
  // The keys are out of order at both levels, and the text must show them sorted at both: a before
  // z, and b before y.
  e.payload = json::Object{{"z", json::Value(1)}, {"a", json::Value::object({{"y", 1}, {"b", 2}})}};
  const std::string full = testing_util::same_content(e);
  EXPECT_EQ(testing_util::key_order(full),
            (std::vector<std::string>{"id", "seq", "external_id", "name", "occurred", "resource", "related",
                                      "run_id", "flow_id", "payload"}));
  EXPECT_NE(full.find(R"("payload":{"a":{"b":2,"y":1},"z":1})"), std::string::npos) << full;
  // In the sorted tree external_id comes first, whereas the text starts with id.
  EXPECT_TRUE(testing_util::tree(e).dump().starts_with(R"({"external_id":")"));
  auto back = json::read_text<Event>(full);
  ASSERT_TRUE(back) << back.error().description();
  EXPECT_EQ(*back, e);
}

TEST(Event, ReadDefaultsAndErrors) {
  // The first four fields without braces, so that each case can add its own remainder and close
  // the object.
  const std::string head = std::string(R"("id":1,"seq":2,"external_id":")") + kId + R"(","name":"x")";
  auto ok = json::read_text<Event>("{" + head + R"(,"occurred":3,"resource":{"kind":"run","id":"1"}})");
  ASSERT_TRUE(ok) << ok.error().description();
  EXPECT_TRUE(ok->related.empty());
  EXPECT_FALSE(ok->run_id);
  EXPECT_FALSE(ok->flow_id);
  EXPECT_TRUE(ok->payload.empty());
  // An explicit null is accepted for the two optional ids. The resource is in its array form here,
  // which shows that the two forms can be mixed within one document.
  auto nulls =
      json::read_text<Event>("{" + head + R"(,"occurred":3,"resource":["run","1"],"run_id":null,"flow_id":null})");
  ASSERT_TRUE(nulls) << nulls.error().description();
  // The array ends after the six fields without a default; the other four are filled in, which
  // makes the event equal to the one read from the object above.
  auto arr = json::read_text<Event>(std::string(R"([1,2,")") + kId + R"(","x",3,["run","1"]])");
  ASSERT_TRUE(arr) << arr.error().description();
  EXPECT_EQ(*arr, *ok);

  // Reading stops at the first fault it meets: a wrong external_id is reported although name,
  // occurred and resource are absent too. For ids a bad character goes before a bad length: "xyz"
  // fails at position 0, while "abc", all hex digits, fails for its length of 3. Where a nested
  // value has the wrong type, the message is about that value and does not name its field.
  struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"{" + head + R"(,"resource":{"kind":"run","id":"1"}})", "missing field `occurred`"},
      {"{" + head + R"(,"occurred":3})", "missing field `resource`"},
      {R"([1,2])", "invalid length 2, expected struct Event with 10 elements"},
      {"{" + head + R"(,"occurred":3,"resource":{"kind":"run","id":"1"},"payload":[]})",
       "invalid type: sequence, expected a map"},
      {"{" + head + R"(,"occurred":3,"resource":{"kind":"run","id":"1"},"related":{}})",
       "invalid type: map, expected a sequence"},
      {R"({"id":1,"seq":2,"external_id":5})", "invalid type: integer `5`, expected a formatted UUID string"},
      {R"({"id":1,"seq":2,"external_id":"abc"})", "UUID parsing failed: invalid length: found 3"},
      {R"({"id":1,"seq":2,"external_id":"xyz"})", "UUID parsing failed: invalid character: found `x` at 0"},
      {R"({"id":1,"seq":2,"external_id":""})", "UUID parsing failed: invalid length: found 0"},
      {"{" + head + R"(,"occurred":3.5,"resource":["run","1"]})",
       "invalid type: floating point `3.5`, expected i64"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message<Event>(c.text), c.message) << c.text;
}

TEST(IdJson, OptionalsAndLists) {
  auto opt = json::read_text<std::optional<Id>>("null");
  ASSERT_TRUE(opt);
  EXPECT_FALSE(*opt);
  EXPECT_EQ(testing_util::direct(*opt), "null");
  // Upper-case hex digits are accepted, and the id is written back in the form of kId.
  auto upper = json::read_text<Id>(R"("0190A1B2-C3D4-7E5F-8A6B-7C8D9E0F1A2B")");
  ASSERT_TRUE(upper);
  EXPECT_EQ(testing_util::direct(*upper), std::string("\"") + kId + "\"");
  // The second id stands in braces, a form that the reader takes as well.
  auto list = json::read_text<std::vector<Id>>(std::string(R"([")") + kId + R"(","{)" + kId + R"(}"])");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(read_message<std::vector<Id>>(R"("x")"), "invalid type: string \"x\", expected a sequence");
  // A fault in one element fails the whole list, with the message of that element.
  EXPECT_EQ(read_message<std::vector<Id>>(std::string(R"([")") + kId + R"(",1])"),
            "invalid type: integer `1`, expected a formatted UUID string");
  // The same errors from buffered content, without a position.
  auto c = json::parse_content(R"("abc")");
  ASSERT_TRUE(c);
  auto from_content = json::read_content<Id>(*c);
  ASSERT_FALSE(from_content);
  EXPECT_EQ(from_content.error().description(), "UUID parsing failed: invalid length: found 3");
  // Read from text, the same message gains a line and column. The comparison stops before the
  // column number, so the test does not fix how leading blanks are counted.
  EXPECT_TRUE(testing_util::read_error<Id>(R"(  "abc")").starts_with("UUID parsing failed: invalid length: found 3 at line 1 column "));
}

TEST(Event, Schemas) {
  EXPECT_EQ(resource_schema().to_json(),
            R"({"type":"object","description":"What an event is about.","required":["kind","id"],)"
            R"("properties":{"id":{"type":"string"},"kind":{"type":"string","description":"`run`, `task_run`, )"
            R"(`flow`, `schedule`, `rule`, or `custom`."},"name":{"type":"string"}}})");
  // The required list names the same six fields that the reader refuses to do without; the four
  // with defaults are described but not required.
  EXPECT_EQ(event_schema().to_json(),
            R"({"type":"object","required":["id","seq","external_id","name","occurred","resource"],)"
            R"("properties":{"external_id":{"$ref":"#/components/schemas/Id"},"flow_id":{"type":["integer",)"
            R"("null"],"format":"int64"},"id":{"type":"integer","format":"int64"},"name":{"type":"string"},)"
            R"("occurred":{"$ref":"#/components/schemas/i64"},"payload":{"type":"object"},"related":{"type":)"
            R"("array","items":{"$ref":"#/components/schemas/Resource"}},"resource":{"$ref":)"
            R"("#/components/schemas/Resource"},"run_id":{"type":["integer","null"],"format":"int64"},)"
            R"("seq":{"type":"integer","format":"int64","description":"Sequence number: the writer assigns )"
            R"(ids in commit order."}}})");
  openapi::Components reg;
  // Id, i64 and Resource are the three names that the event schema refers to by $ref, so each must
  // be registered or a reference would lead nowhere.
  reg.put_all(event_components());
  EXPECT_TRUE(reg.contains("Id"));
  EXPECT_TRUE(reg.contains("i64"));
  EXPECT_TRUE(reg.contains("Resource"));
  EXPECT_EQ(reg.find("i64")->to_json(), R"({"type":"integer","format":"int64"})");
}

}  // namespace
}  // namespace tolvane_core
