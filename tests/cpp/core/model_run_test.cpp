/*
 * Pins how a Run is written to JSON, read back from it and described by its schema. The sample
 * record is written straight to text and as a value tree, the shared helper checks that the two
 * agree, and the text is then compared with literals. Reading goes the other way: a run may arrive
 * as an object keyed by name or as an array in field order, and both must give the same record.
 * The expected texts, the positional literal and the sample depend on each other, so a new or
 * moved field has to be changed in each of them.
 */
#include <gtest/gtest.h>

#include "core/json/parse.hpp"
#include "core/model/run.hpp"
#include "core/model/schemas.hpp"
#include "model_test_util.hpp"

namespace tolvane_core {
namespace {

using testing_util::read_message;

using testing_util::kId;

// Sets the fields the reader requires, plus group, and leaves the rest at their C++ defaults.
// Tests compare records read from short inputs with this one, so those defaults must equal what
// the reader fills in for absent fields.
Run sample_run() {
  Run r;
  r.id = 11;
  r.external_id = *parse_id(kId);
  r.flow_id = 3;
  r.flow_name = "etl";
  r.project = "demo";
  r.group = "demo";
  r.name = "etl-1";
  r.state.type = StateType::Scheduled;
  r.state.name = "Scheduled";
  r.state.timestamp = 100;
  r.created_at = 90;
  return r;
}

// The first 14 positional values of a run (through created_at).
std::string head14() {
  // The id is spliced in between two raw strings, so the first piece ends with the opening quote
  // and the next begins with the closing one. There are no outer brackets, which lets callers
  // append further values before closing the array.
  return std::string(R"(11,")") + kId +
         R"(",3,"etl","demo","demo","etl-1",{},[],{},{"type":"Scheduled","name":"Scheduled","timestamp":100},0,0,90)";
}

// Unset optional fields are written as null rather than left out, so a run that has not started
// still carries the full set of keys in field order.
TEST(Run, NeverStartedWritesNulls) {
  const std::string text = testing_util::same_content(sample_run());
  EXPECT_EQ(text, std::string(R"({"id":11,"external_id":")") + kId +
                      R"(","flow_id":3,"flow_name":"etl","project":"demo","group":"demo","name":"etl-1",)"
                      R"("parameters":{},"tags":[],"attributes":{},"state":{"type":"Scheduled","name":"Scheduled",)"
                      R"("message":null,"details":{},"timestamp":100},"failure_count":0,"crash_count":0,)"
                      R"("created_at":90,"start_time":null,"end_time":null,"total_run_time":null,)"
                      R"("engine_pid":null,"engine_id":null,"created_by":"","report_seq":0,"schedule_id":null,)"
                      R"("scheduled_time":null,"priority":0,"parent_run_id":null,"attempt":0,"backfill_id":null,)"
                      R"("task_counts":{},"unique_key":null,"host":null,"processor":null,"lease":0,)"
                      R"("source_hash":null})");
}

TEST(Run, FullRecordRoundTripsAndTreeSortsKeys) {
  tolvane_core::Run r = sample_run();
  // Keys go in as b, a and must come out as a, b: free-form maps are written sorted in the direct
  // text too, while the record's own fields keep their declared order.
  r.parameters = json::Object{{"b", json::Value(1)}, {"a", json::Value(2)}};
  r.tags = {"x", "y"};
  r.attributes = json::Object{{"k", json::Value("v")}};
  // This is 2^32 - 1, the largest value a u32 holds; the error cases below use 4294967296, one
  // more, which must be refused.
  r.failure_count = 4294967295u;
  r.crash_count = 2;
  r.start_time = 95;
  r.end_time = 120;
  r.total_run_time = 25;
  r.engine_pid = 4242;
  r.engine_id = "e-1";
  r.created_by = "user:ada";
  r.report_seq = 7;
  r.schedule_id = 5;
  r.scheduled_time = 91;
  r.priority = -3;
  r.parent_run_id = 10;
  r.attempt = 1;
  r.backfill_id = 8;
  r.task_counts = {{"Running", 1}, {"Completed", 3}};
  r.unique_key = "flow:3|a|";
  r.host = "server";
  r.processor = 1;
  r.lease = 2;
  r.source_hash = "abc";
  const std::string text = testing_util::same_content(r);
  EXPECT_NE(text.find(R"("parameters":{"a":2,"b":1})"), std::string::npos);
  EXPECT_NE(text.find(R"("task_counts":{"Completed":3,"Running":1})"), std::string::npos);
  // key_order gives an empty list when the text does not parse, so the size is asserted before
  // front() and back() are used.
  const auto keys = testing_util::key_order(text);
  ASSERT_EQ(keys.size(), 33u);
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(keys.back(), "source_hash");
  // The value tree sorts its keys, so the first is attempt (before attributes, as e sorts before
  // r) and the last is unique_key, although the direct text runs from id to source_hash.
  const auto tree_keys = testing_util::key_order(testing_util::tree(r).dump());
  EXPECT_EQ(tree_keys.front(), "attempt");
  EXPECT_EQ(tree_keys.back(), "unique_key");
  auto back = read_run(text);
  ASSERT_TRUE(back) << back.error().description();
  EXPECT_EQ(*back, r);
}

TEST(Run, ReaderDefaults) {
  // This object leaves out group and most optional fields, gives engine_pid as null and adds an
  // unknown member with nested content. The unknown member must be skipped whole, and null must
  // read the same as absent.
  auto obj = read_run(std::string(R"({"id":11,"external_id":")") + kId +
                      R"(","flow_id":3,"flow_name":"etl","project":"demo","name":"etl-1",)"
                      R"("state":{"type":"Scheduled","name":"Scheduled","timestamp":100},"failure_count":0,)"
                      R"("crash_count":0,"created_at":90,"engine_pid":null,"extra":{"x":[1,2]}})");
  ASSERT_TRUE(obj) << obj.error().description();
  EXPECT_EQ(obj->group, "");
  EXPECT_EQ(obj->created_by, "");
  EXPECT_EQ(obj->attempt, 0);
  EXPECT_EQ(obj->lease, 0);
  EXPECT_FALSE(obj->start_time);
  EXPECT_FALSE(obj->engine_pid);
  // Fourteen values reach just past created_at, the last required field, so the array may stop
  // there and the remaining 19 fields take their defaults.
  auto arr = read_run("[" + head14() + "]");
  ASSERT_TRUE(arr) << arr.error().description();
  EXPECT_EQ(*arr, sample_run());
  auto padded = read_run("  [" + head14() + "]\n");
  EXPECT_TRUE(padded);
  // Here the 14 leading values are followed by the other 19, making the full 33, and each explicit
  // null, zero or empty value must equal the default it stands for.
  auto all = read_run("[" + head14() + R"(,null,null,null,null,null,"",0,null,null,0,null,0,null,{},null,null,null,0,null])");
  ASSERT_TRUE(all) << all.error().description();
  EXPECT_EQ(*all, sample_run());
}

TEST(Run, ReaderErrors) {
  // Holds nine of the ten required fields, without created_at, so a case can either show that one
  // missing or add it and go on to test something else. The state is given in its array form,
  // which the reader accepts inside an object as well.
  const std::string required = std::string(R"("id":11,"external_id":")") + kId +
                               R"(","flow_id":3,"flow_name":"etl","project":"demo","name":"etl-1",)"
                               R"("state":["Scheduled","Scheduled",null,{},100],"failure_count":0,"crash_count":0)";
  // One value more than the 33 fields; the reader stops after the last field and reports the rest
  // as trailing characters, not as a wrong length.
  const std::string thirty_four =
      "[" + head14() + R"(,null,null,null,null,null,"",0,null,null,0,null,0,null,{},null,null,null,0,null,1])";
  // The order of checks shows in the messages. A repeated key is refused before its value is read,
  // so the second failure_count of -1 reports a duplicate and not a bad u32. A bad value is
  // reported as soon as it is met, before missing fields are looked for. For short arrays the
  // length named is the index of the first required field not reached: five values stop before
  // group, which has a default, so the message names index 6, name.
  struct {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"flow_id":3})", "missing field `id`"},
      {"{" + required + "}", "missing field `created_at`"},
      {"{" + required + R"(,"created_at":1,"id":11})", "duplicate field `id`"},
      {"{" + required + R"(,"created_at":1,"failure_count":-1})", "duplicate field `failure_count`"},
      {"{" + required + R"(,"created_at":1,"engine_pid":1,"engine_pid":1})", "duplicate field `engine_pid`"},
      {std::string(R"({"id":"5"})"), "invalid type: string \"5\", expected i64"},
      {std::string(R"({"id":1,"failure_count":-1})"), "invalid value: integer `-1`, expected u32"},
      {std::string(R"({"id":1,"crash_count":4294967296})"), "invalid value: integer `4294967296`, expected u32"},
      {std::string(R"({"id":1,"name":null})"), "invalid type: null, expected a string"},
      {std::string(R"({"id":1,"tags":[1]})"), "invalid type: integer `1`, expected a string"},
      {std::string(R"({"id":1,"task_counts":{"Running":1.5}})"), "invalid type: floating point `1.5`, expected i64"},
      {std::string(R"({"id":1,"lease":null})"), "invalid type: null, expected i64"},
      {"[]", "invalid length 0, expected struct Run with 33 elements"},
      {std::string(R"([11,")") + kId + R"(",3,"etl","demo"])", "invalid length 6, expected struct Run with 33 elements"},
      {std::string(R"([11,")") + kId + R"(",3,"etl","demo","g","n","x"])",
       "invalid type: string \"x\", expected a map"},
      {std::string(R"([11,")") + kId + R"(",3,"etl","demo","g","n",{}])",
       "invalid length 10, expected struct Run with 33 elements"},
      {"[" + head14().substr(0, head14().rfind(',')) + "]", "invalid length 13, expected struct Run with 33 elements"},
      {thirty_four, "trailing characters"},
      {"{" + required + R"(,"created_at":1} x)", "trailing characters"},
      {"\"run\"", "invalid type: string \"run\", expected struct Run"},
      {"null", "invalid type: null, expected struct Run"},
  };
  for (const auto& c : cases) {
    auto r = read_run(c.text);
    // Must be an assertion that stops the test, because error() is read next and there is none on
    // success.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  // Arrays of 7 to 9 values lack `state` (position 10).
  for (int n = 7; n <= 9; ++n) {
    // Parameters, tags and attributes at indexes 7 to 9 have defaults, so stopping anywhere among
    // them gives the same message naming index 10.
    std::string a = std::string(R"([11,")") + kId + R"(",3,"etl","demo","g","n")";
    if (n >= 8) a += ",{}";
    if (n >= 9) a += ",[]";
    a += "]";
    EXPECT_EQ(read_message<tolvane_core::Run>(a), "invalid length 10, expected struct Run with 33 elements") << n;
  }
  // description() appends the line and column to the text that message() returns alone.
  EXPECT_TRUE(read_run(R"({"flow_id":3})").error().description().starts_with("missing field `id` at line 1 column "));
}

TEST(Run, Schema) {
  // The value is kept in a local because req and props are references into it.
  const auto v = run_schema().to_value();
  const auto& req = v.find("required")->as_array();
  // Ten fields are required although 33 are described, matching the reader: group, for example,
  // may be absent.
  ASSERT_EQ(req.size(), 10u);
  EXPECT_EQ(req.front(), json::Value("id"));
  EXPECT_EQ(req.back(), json::Value("created_at"));
  const auto& props = v.find("properties")->as_object();
  EXPECT_EQ(props.size(), 33u);
  EXPECT_EQ(props.at("start_time").dump(), R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/i64"}]})");
  EXPECT_EQ(props.at("failure_count").dump(), R"({"format":"int32","minimum":0,"type":"integer"})");
  EXPECT_EQ(props.at("task_counts").dump(),
            R"({"additionalProperties":{"format":"int64","type":"integer"},"description":"Task runs of this run )"
            R"(counted by state type; empty until tasks exist.","propertyNames":{"type":"string"},"type":"object"})");
  const std::string unique = props.at("unique_key").find("description")->as_string();
  EXPECT_EQ(std::count(unique.begin(), unique.end(), '\n'), 1);
  std::vector<std::string> names;
  for (const auto& [n, _] : run_components()) names.push_back(n);
  // The list repeats i64 and is not sorted, since it gathers the schemas met at each reference;
  // duplicates are dropped later, when the list is put into a Components registry.
  EXPECT_EQ(names, (std::vector<std::string>{"Id", "State", "i64", "i64", "i64", "i64", "i64", "StateType", "i64"}));
}

}  // namespace
}  // namespace tolvane_core
