/*
 * Checks how flows are written and how their options are read, from the stored JSON map to typed
 * fields. A flow keeps its options as the raw map, so writing loses nothing; the typed view is
 * made separately by FlowOptions. from_map answers a map it cannot read with plain defaults, and
 * try_from_map returns the error instead. Options, and the specs inside them, can also come as
 * arrays in field order. The schema tests check that the defaults of the options are published
 * too.
 */
#include <gtest/gtest.h>

#include "core/json/parse.hpp"
#include "core/model/flow.hpp"
#include "core/model/flow_options.hpp"
#include "core/model/schemas.hpp"
#include "model_test_util.hpp"

namespace tolvane_core {
namespace {

using testing_util::kId;

// Bad test input is reported by the expectation, and the empty object returned lets the test go
// on. That object reads as default options, so a comparison with defaults could still pass; the
// recorded failure is what reveals the bad input.
json::Object obj(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->as_object() : json::Object{};
}

FlowOptions opts(std::string_view text) { return FlowOptions::from_map(obj(text)); }

TEST(Flow, WrittenForms) {
  // Only some fields are set: description, group and error come out as null, the times as 0 and
  // live as false.
  Flow f;
  f.id = 2;
  f.external_id = *parse_id(kId);
  f.project = "demo";
  f.name = "etl";
  f.module = "flows.etl";
  f.source_dir = "/src";
  f.parameter_schema = json::Value::object();
  const std::string bare = testing_util::same_content(f);
  EXPECT_EQ(bare, std::string(R"({"id":2,"external_id":")") + kId +
                      R"(","project":"demo","name":"etl","module":"flows.etl","source_dir":"/src",)"
                      R"("description":null,"tags":[],"group":null,"parameter_schema":{},"options":{},)"
                      R"("error":null,"created_at":0,"last_seen_at":0,"live":false})");
  // Options are written as stored, unknown keys and unreadable values included.
  f.options = obj(R"({"zz":1,"retries":"many","after":{"flows":[]}})");
  f.description = "d";
  f.group = "g";
  f.tags = {"t"};
  f.live = true;
  const std::string text = testing_util::same_content(f);
  EXPECT_NE(text.find(R"("options":{"after":{"flows":[]},"retries":"many","zz":1})"), std::string::npos) << text;
  const auto tree_keys = testing_util::key_order(testing_util::tree(f).dump());
  // The tree must hold all 15 keys of the text, sorted, hence created_at first and tags last.
  ASSERT_EQ(tree_keys.size(), 15u);
  EXPECT_EQ(tree_keys.front(), "created_at");
  EXPECT_EQ(tree_keys.back(), "tags");
  // A copy is deep and equal.
  Flow copy = f;
  // Changing the copy must leave the original at 1, which would fail if both shared one map.
  copy.options["zz"] = json::Value(2);
  EXPECT_EQ(f.options.at("zz"), json::Value(1));
}

TEST(FlowOptions, ReadsFields) {
  EXPECT_EQ(opts("{}"), FlowOptions{});
  // The unknown key is skipped whatever its value holds. Setting retries back to 0 then gives the
  // defaults again, which proves that no other field was touched.
  FlowOptions o = opts(R"({"retries":3,"unknown":{"deep":[1,2,{"x":null}]}})");
  EXPECT_EQ(o.retries, 3);
  o.retries = 0;
  EXPECT_EQ(o, FlowOptions{});
  // For max_concurrent null means unset, and it does not disturb its neighbour: priority is still
  // read as 2.
  EXPECT_FALSE(opts(R"({"max_concurrent":null,"priority":2})").max_concurrent);
  EXPECT_EQ(opts(R"({"max_concurrent":null,"priority":2})").priority, 2);
  // A whole number is accepted where the field is a double.
  EXPECT_EQ(opts(R"({"timeout_seconds":30})").timeout_seconds, 30.0);
  EXPECT_EQ(opts(R"({"priority":-5})").priority, -5);
  EXPECT_EQ(opts(R"({"on_overlap":""})"), FlowOptions{});
  EXPECT_EQ(opts(R"({"resources":{"gpu":1.5}})").resources.at("gpu"), json::Value(1.5));

  const FlowOptions full = opts(
      R"({"isolated":true,"log_prints":true,"priority":4,"max_concurrent":2,"on_overlap":"skip",)"
      R"("resources":{"db":1},"crash_retries":1,"timeout_seconds":1.5,"retries":2,"after":{"flow":"a"},)"
      R"("disable_after":[3,null,600],"schedules":[{"kind":"cron","cron":"0 9 * * *"}],)"
      R"("has_bulk_complete":true,"has_crash_hooks":true,"start_deadline":60,"runs_on":"server",)"
      R"("unique":{"key":"{day}","period":3600},"fresh_within":7200,"expect_by":"0 9 * * *",)"
      R"("expect_by_tz":"Europe/Berlin","expected_duration":10,"overdue_factor":2.5})");
  EXPECT_TRUE(full.isolated);
  EXPECT_EQ(full.max_concurrent, 2);
  EXPECT_EQ(full.on_overlap, "skip");
  EXPECT_EQ(full.crash_retries, 1);
  ASSERT_TRUE(full.after);
  EXPECT_EQ(full.after->upstreams(), std::vector<std::string>{"a"});
  ASSERT_TRUE(full.disable_after);
  // The three positions are read in order, and a null in the middle becomes an empty optional.
  EXPECT_EQ(*full.disable_after, (DisableAfter{3, std::nullopt, 600}));
  ASSERT_EQ(full.schedules.size(), 1u);
  EXPECT_EQ(full.schedules[0].dump(), R"({"cron":"0 9 * * *","kind":"cron"})");
  EXPECT_EQ(full.start_deadline, 60.0);
  EXPECT_EQ(full.runs_on, "server");
  ASSERT_TRUE(full.unique);
  EXPECT_EQ(full.unique->key, "{day}");
  EXPECT_EQ(full.unique->period, 3600.0);
  // The input gives only key and period, so skip comes from the default of the spec.
  EXPECT_EQ(full.unique->on_conflict, "skip");
  EXPECT_EQ(full.expect_by_tz, "Europe/Berlin");
  EXPECT_EQ(full.overdue_factor, 2.5);
}

TEST(FlowOptions, AnyFailureGivesDefaults) {
  // One unreadable field discards the whole map: rows with a valid priority of 1 must still equal
  // the defaults, where priority is not 1. Null is refused for retries, on_overlap, resources and
  // schedules, unlike for max_concurrent. Tuples must have their exact length, so disable_after
  // fails with two or four elements. The last row is 2^63, one more than a signed 64-bit integer
  // holds.
  for (const char* text : {
           R"({"retries":2.5})",
           R"({"retries":null})",
           R"({"on_overlap":null})",
           R"({"resources":null})",
           R"({"priority":1,"isolated":"yes"})",
           R"({"priority":1,"after":{"flows":["a"]}})",
           R"({"priority":1,"after":[]})",
           R"({"priority":1,"after":["a","b","c",{},5]})",
           R"({"priority":1,"disable_after":[3,600]})",
           R"({"priority":1,"disable_after":[3,null,600,1]})",
           R"({"priority":1,"disable_after":[3,1.5,600]})",
           R"({"priority":1,"disable_after":{"count":3}})",
           R"({"priority":1,"unique":{"period":"1h"}})",
           R"({"priority":1,"unique":[null,null,null,null,null,null,null]})",
           R"({"priority":1,"schedules":null})",
           R"({"priority":1,"schedules":{"kind":"cron"}})",
           R"({"priority":1,"schedules":[{"kind":"cron","cron":"* * * * *"},"daily"]})",
           R"({"priority":9223372036854775808})",
       })
    EXPECT_EQ(opts(text), FlowOptions{}) << text;
  // The failure itself stays visible to callers that ask for it.
  auto failed = FlowOptions::try_from_map(obj(R"({"priority":1,"schedules":[{"kind":"cron"},5]})"));
  // The message comes from the second list element, since the first is an acceptable object;
  // from_map would have hidden it behind the defaults.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "invalid type: integer `5`, expected struct ScheduleDecl");
  EXPECT_EQ(FlowOptions::try_from_map(obj(R"({"retries":2.5})")).error().message(),
            "invalid type: floating point `2.5`, expected i64");
  EXPECT_TRUE(FlowOptions::try_from_map(obj(R"({"retries":2})")));
}

TEST(FlowOptions, AfterAndUniqueForms) {
  // upstreams() returns flows if that list has entries, and otherwise the single flow. With flow a
  // and flows b and c the answer is b and c, so a is not added to them.
  EXPECT_EQ(opts(R"({"after":{"flow":"a","flows":[]}})").after->upstreams(), std::vector<std::string>{"a"});
  EXPECT_EQ(opts(R"({"after":{"flow":"a","flows":["b","c"]}})").after->upstreams(),
            (std::vector<std::string>{"b", "c"}));
  // One element is enough for the array form, because only flow has no default.
  const FlowOptions arr = opts(R"({"after":["a"]})");
  ASSERT_TRUE(arr.after);
  EXPECT_EQ(arr.after->flow, "a");
  EXPECT_TRUE(arr.after->flows.empty());
  EXPECT_FALSE(arr.after->key);
  const FlowOptions keyed = opts(R"({"after":{"flow":"a","key":"day","parameters":{"d":"{{ day }}"}}})");
  EXPECT_EQ(keyed.after->key, "day");
  // The placeholder stays as plain text; reading the options does not fill it in.
  EXPECT_EQ(keyed.after->parameters.at("d"), json::Value("{{ day }}"));
  // A default spec still yields one upstream, the empty name, so callers cannot take a non-empty
  // list as proof that a flow was named.
  EXPECT_EQ(AfterSpec{}.upstreams(), std::vector<std::string>{""});

  // An empty object means that a spec is present with its defaults, whereas null, tested below,
  // means that there is none.
  const FlowOptions empty_unique = opts(R"({"unique":{}})");
  ASSERT_TRUE(empty_unique.unique);
  EXPECT_EQ(*empty_unique.unique, UniqueSpec{});
  // Reading does not check on_conflict against a set of words, so code that acts on it must expect
  // unknown text.
  EXPECT_EQ(opts(R"({"unique":{"on_conflict":"anything"}})").unique->on_conflict, "anything");
  // By position: key, period, states and on_conflict come first, and max_wait is the sixth.
  // Reordering the fields would change the meaning of stored arrays.
  const FlowOptions pos = opts(R"({"unique":["{d}",60,["Running"],"replace",5,30]})");
  ASSERT_TRUE(pos.unique);
  EXPECT_EQ(pos.unique->states, std::vector<std::string>{"Running"});
  EXPECT_EQ(pos.unique->on_conflict, "replace");
  EXPECT_EQ(pos.unique->max_wait, 30.0);
  EXPECT_FALSE(opts(R"({"unique":null})").unique);
  EXPECT_EQ(opts(R"({"disable_after":[3,3600,600]})").disable_after, (DisableAfter{3, 3600, 600}));
  EXPECT_FALSE(opts(R"({"disable_after":null})").disable_after);
}

TEST(FlowOptions, ArrayForm) {
  // This goes through read_value on a whole JSON value, because the helpers above accept only
  // objects.
  auto read = [](const char* text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v);
    return json::read_value<FlowOptions>(*v);
  };
  auto one = read("[true]");
  ASSERT_TRUE(one);
  FlowOptions want;
  want.isolated = true;
  EXPECT_EQ(*one, want);
  // Builds an array with a value for each of the 22 options: three are given here, and the loop
  // adds positions 3 to 21. Null fills the places that accept it; the others need a value of their
  // type, such as "" at 4, {} at 5, 0 at 8 and [] at 11. A new option must extend both the loop
  // and its exceptions.
  std::string max = "[false,false,7";
  for (int i = 3; i < 22; ++i) max += i == 4 ? R"(,"")" : i == 5 ? ",{}" : i == 8 ? ",0" : i == 11 ? ",[]"
                                      : (i == 12 || i == 13) ? ",false" : ",null";
  auto full = read((max + "]").c_str());
  ASSERT_TRUE(full) << full.error().description();
  EXPECT_EQ(full->priority, 7);
  // A 23rd element is refused even though it is null.
  EXPECT_FALSE(read((max + ",null]").c_str()));
  EXPECT_FALSE(read("null"));
  EXPECT_FALSE(read("\"x\""));
}

TEST(FlowOptions, Schemas) {
  const auto v = flow_options_schema().to_value();
  EXPECT_EQ(v.find("description")->as_string(), "Flow-level options declared in Python and stored as JSON on the flow row.");
  // No required list at all, which agrees with the empty map being readable; in its place each
  // option must publish a default, as the loop below checks.
  EXPECT_EQ(v.find("required"), nullptr);
  const auto& props = v.find("properties")->as_object();
  // The same count as the longest array accepted above, so an added option changes both tests.
  EXPECT_EQ(props.size(), 22u);
  for (const auto& [name, schema] : props) EXPECT_NE(schema.find("default"), nullptr) << name;
  // A reference carries no null of its own, so an optional spec is offered as a choice between
  // null and the referenced schema.
  EXPECT_EQ(props.at("after").dump(),
            R"({"default":null,"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/AfterSpec"}]})");
  EXPECT_EQ(props.at("schedules").dump(),
            R"({"default":[],"items":{"$ref":"#/components/schemas/ScheduleDecl"},"type":"array"})");
  // A tuple (count, window or null, persist): each position has its own schema.
  EXPECT_EQ(props.at("disable_after").find("prefixItems")->dump(),
            R"([{"format":"int64","type":"integer"},{"format":"int64","type":["integer","null"]},)"
            R"({"format":"int64","type":"integer"}])");
  EXPECT_EQ(props.at("on_overlap").dump(),
            R"({"default":"","description":"`enqueue`, `skip`, or `cancel_new`.","type":"string"})");
  // to_json keeps type, description and required ahead of properties, whereas the dumps above go
  // through to_value and sort the keys. The properties are sorted by name in both.
  EXPECT_EQ(after_spec_schema().to_json(),
            R"({"type":"object","required":["flow"],"properties":{"flow":{"type":"string","description":"The )"
            R"(first upstream (kept for 1.0 payloads and the run details link)."},"flows":{"type":"array",)"
            R"("items":{"type":"string"},"description":"Every upstream; empty for rows written before fan-in )"
            R"(existed."},"key":{"type":["string","null"],"description":"Parameter that identifies a batch: )"
            R"(the downstream runs once per value."},"parameters":{"type":"object"}}})");
  const auto u = unique_spec_schema().to_value();
  // The published default must match what the reader fills in for an absent on_conflict.
  EXPECT_EQ(u.find("properties")->find("on_conflict")->find("default")->as_string(), "skip");
  EXPECT_EQ(u.find("properties")->find("period")->dump(),
            R"({"default":null,"description":"Fixed windows of this many seconds bucket the key.",)"
            R"("format":"double","type":["number","null"]})");
  const std::string oc = u.find("properties")->find("on_conflict")->find("description")->as_string();
  // Two newlines stand for a description of three lines, whose breaks must survive.
  EXPECT_EQ(std::count(oc.begin(), oc.end(), '\n'), 2);
  const auto f = flow_schema().to_value();
  // The fields with defaults, such as tags, options and live, are not required here, although the
  // writer puts them all out.
  EXPECT_EQ(f.find("required")->dump(),
            R"(["id","external_id","project","name","module","source_dir","created_at","last_seen_at"])");
  const std::string group = f.find("properties")->find("group")->find("description")->as_string();
  EXPECT_EQ(std::count(group.begin(), group.end(), '\n'), 3);
}

}  // namespace
}  // namespace tolvane_core
