/*
 * Checks the JSON text of artifact rows, their cross-run list items, variables and workers, and
 * the schemas that describe them. Records go through the helpers of testing_util: same_content
 * yields the text in written key order, and tree yields a value whose dump has sorted keys. A list
 * item extends an artifact row both in its text and in its schema. The tests share no state, since
 * sample() builds a new row on each call.
 */
#include <gtest/gtest.h>

#include "core/json/parse.hpp"
#include "core/model/model.hpp"
#include "core/model/schemas.hpp"
#include "model_test_util.hpp"

namespace tolvane_core {
namespace {

using testing_util::kId;

// task_run_id and key stay unset so that the written form shows them as null. The keys of data are
// given out of order to show that they come out sorted.
ArtifactRow sample() {
  ArtifactRow a;
  a.id = 1;
  a.external_id = *parse_id(kId);
  a.run_id = 11;
  a.kind = "table";
  a.data = *json::parse(R"({"b":1,"a":2})");
  a.created_at = 5;
  a.updated_at = 6;
  return a;
}

TEST(Artifact, WrittenForms) {
  EXPECT_EQ(testing_util::same_content(sample()),
            std::string(R"({"id":1,"external_id":")") + kId +
                R"(","run_id":11,"task_run_id":null,"kind":"table","key":null,"data":{"a":2,"b":1},)"
                R"("created_at":5,"updated_at":6})");
  EXPECT_EQ(testing_util::key_order(testing_util::tree(sample()).dump()),
            (std::vector<std::string>{"created_at", "data", "external_id", "id", "key", "kind", "run_id",
                                      "task_run_id", "updated_at"}));
  ArtifactListItem item{sample(), "etl-1", "etl", "demo"};
  item.artifact.key = "k";
  item.artifact.task_run_id = 4;
  const std::string text = testing_util::same_content(item);
  const auto keys = testing_util::key_order(text);
  // Nine keys of the row plus three of its run: the row is written flat into the item, not nested
  // under a key of its own, and the run's keys come last.
  ASSERT_EQ(keys.size(), 12u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"run_name", "flow_name", "project"}));
  EXPECT_NE(text.find(R"("task_run_id":4,"kind":"table","key":"k","data":{"a":2,"b":1})"), std::string::npos);
  EXPECT_EQ(testing_util::key_order(testing_util::tree(item).dump()),
            (std::vector<std::string>{"created_at", "data", "external_id", "flow_name", "id", "key", "kind",
                                      "project", "run_id", "run_name", "task_run_id", "updated_at"}));
  EXPECT_EQ(testing_util::direct(std::vector<ArtifactRow>{}), "[]");
  testing_util::same_content(std::vector<ArtifactRow>{sample(), sample()});
}

TEST(Variable, WrittenForms) {
  // The mask is already the stored value here, so this shows that the writer passes it on, not
  // that it hides a secret.
  VariableRow v{"token", json::Value("********"), {}, true, 1, 2};
  EXPECT_EQ(testing_util::same_content(v),
            R"({"name":"token","value":"********","tags":[],"secret":true,"created_at":1,"updated_at":2})");
  EXPECT_EQ(testing_util::tree(v).dump(),
            R"({"created_at":1,"name":"token","secret":true,"tags":[],"updated_at":2,"value":"********"})");
  VariableRow plain{"cfg", *json::parse(R"({"z":[1],"a":null})"), {"x"}, false, 1, 2};
  EXPECT_NE(testing_util::same_content(plain).find(R"("value":{"a":null,"z":[1]},"tags":["x"],"secret":false)"),
            std::string::npos);
}

TEST(Worker, LeadingFields) {
  Worker w;
  w.id = 3;
  w.name = "box";
  w.version = "3.3.1";
  w.cpus = 8;
  w.processors = 4;
  w.state = "online";
  w.registered_at = 1;
  w.last_seen_at = 2;
  // The worker view writes these keys first, then its own.
  const std::string text = json::write_to_string([&](json::Writer& s) {
    // The caller opens and closes the object, and write_worker_fields only adds keys to it. That
    // lets a view append its own keys, such as extra, after the shared ones. Labels, shared_paths
    // and meta are unset and come out as empty containers.
    s.begin_object();
    write_worker_fields(s, w);
    s.field("extra", 1);
    s.end_object();
  });
  EXPECT_EQ(text,
            R"({"id":3,"name":"box","version":"3.3.1","cpus":8,"processors":4,"labels":{},"shared_paths":[],)"
            R"("meta":{},"state":"online","registered_at":1,"last_seen_at":2,"extra":1})");
}

TEST(Artifact, Schemas) {
  // task_run_id and key are not required by the schema, although the writer puts them out as null.
  EXPECT_EQ(artifact_row_schema().to_value().find("required")->dump(),
            R"(["id","external_id","run_id","kind","data","created_at","updated_at"])");
  // The schema refers to ArtifactRow and adds just the three run fields, so a change to the row's
  // schema needs no second edit here.
  EXPECT_EQ(artifact_list_item_schema().to_json(),
            R"({"allOf":[{"$ref":"#/components/schemas/ArtifactRow"},{"type":"object","required":["run_name",)"
            R"("flow_name","project"],"properties":{"flow_name":{"type":"string"},"project":{"type":"string"},)"
            R"("run_name":{"type":"string"}}}],"description":"One artifact in the cross-run listing, with its )"
            R"(run's identity."})");
  const auto var = variable_row_schema().to_value();
  EXPECT_EQ(var.find("required")->dump(), R"(["name","value","secret","created_at","updated_at"])");
  EXPECT_EQ(var.find("properties")->find("value")->find("description")->as_string(),
            "Plain JSON value, or `\"********\"` for secrets in API responses.");
  const auto w = worker_schema().to_value();
  EXPECT_EQ(w.find("required")->dump(),
            R"(["id","name","version","cpus","processors","state","registered_at","last_seen_at"])");
  const std::string desc = w.find("description")->as_string();
  // Three newlines mean that the description keeps its four lines and is not joined into one.
  EXPECT_EQ(std::count(desc.begin(), desc.end(), '\n'), 3);
  EXPECT_EQ(worker_components().size(), 2u);
  EXPECT_EQ(artifact_row_components().front().first, "Id");
}

}  // namespace
}  // namespace tolvane_core
