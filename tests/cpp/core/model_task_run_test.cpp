/*
 * Pins the written JSON and the schemas of task runs and log lines. Each record goes through the
 * shared helper, which compares the direct text with the value tree, and the text is then matched
 * against literals that fix the field order. The same is done for lists of records, and the schema
 * tests fix which fields are required and which named components are referred to.
 */
#include <gtest/gtest.h>

#include "core/model/schemas.hpp"
#include "core/model/task_run.hpp"
#include "model_test_util.hpp"

namespace tolvane_core {
namespace {

using testing_util::kId;
// A valid id that differs from kId, so a parent can't be confused with the task run's own
// external_id in the output.
const char* kParent = "0190a1b2-c3d4-7e5f-8a6b-000000000001";

// Leaves the times, result_ref, input_hash and parents unset, so the first expected text shows
// them as null or an empty list, and pass and replays as 0.
TaskRun sample() {
  TaskRun t;
  t.id = 5;
  t.external_id = *parse_id(kId);
  t.run_id = 11;
  t.name = "transform";
  t.task_key = "mod.transform";
  t.dynamic_key = "transform-0";
  t.state.type = StateType::Running;
  t.state.name = "Running";
  t.state.timestamp = 3;
  t.created_at = 2;
  t.run_name = "etl-1";
  t.flow_id = 3;
  t.flow_name = "etl";
  t.project = "demo";
  return t;
}

TEST(TaskRun, WrittenForms) {
  EXPECT_EQ(testing_util::same_content(sample()),
            std::string(R"({"id":5,"external_id":")") + kId +
                R"(","run_id":11,"name":"transform","task_key":"mod.transform","dynamic_key":"transform-0",)"
                R"("pass":0,"state":{"type":"Running","name":"Running","message":null,"details":{},"timestamp":3},)"
                R"("failure_count":0,"crash_count":0,"created_at":2,"start_time":null,"end_time":null,)"
                R"("total_run_time":null,"run_name":"etl-1","flow_id":3,"flow_name":"etl","project":"demo",)"
                R"("parents":[],"result_ref":null,"input_hash":null,"replays":0})");
  // Fills in what the sample leaves empty, to show that the same keys then carry values: 10 to 25
  // with a total of 15. The total is set by hand here; the writer copies it and the test does not
  // derive it.
  TaskRun done = sample();
  done.start_time = 10;
  done.end_time = 25;
  done.total_run_time = 15;
  done.pass = 1;
  done.parents = {*parse_id(kParent)};
  done.result_ref = "r/1";
  done.input_hash = "h";
  const std::string text = testing_util::same_content(done);
  EXPECT_NE(text.find(R"("start_time":10,"end_time":25,"total_run_time":15)"), std::string::npos);
  EXPECT_NE(text.find(std::string(R"("parents":[")") + kParent + "\"]"), std::string::npos);
  // The tree form sorts the 22 keys by name, so crash_count leads here while id leads in the
  // direct text. The nested state is sorted in the same way.
  EXPECT_EQ(testing_util::key_order(testing_util::tree(done).dump()),
            (std::vector<std::string>{"crash_count", "created_at", "dynamic_key", "end_time", "external_id",
                                      "failure_count", "flow_id", "flow_name", "id", "input_hash", "name",
                                      "parents", "pass", "project", "replays", "result_ref", "run_id", "run_name",
                                      "start_time", "state", "task_key", "total_run_time"}));
  EXPECT_EQ(testing_util::key_order(testing_util::tree(done).find("state")->dump()),
            (std::vector<std::string>{"details", "message", "name", "timestamp", "type"}));
  const std::vector<TaskRun> list = {sample(), done};
  const std::string list_text = testing_util::same_content(list);
  EXPECT_TRUE(list_text.starts_with("[{\"id\":5,"));
  // An empty list must still be written as a list, not as null or an empty text.
  EXPECT_EQ(testing_util::direct(std::vector<TaskRun>{}), "[]");
}

TEST(Log, WrittenForms) {
  // The values are positional and follow the member order of Log, which is also the written order;
  // the nullopt stands at task_run_id.
  Log l{7, 11, std::nullopt, -5, "app", 99, "hello \"x\""};
  // A log line without a task run keeps the key with null, a negative level is written as it is,
  // and the quotes in the message are escaped.
  EXPECT_EQ(testing_util::same_content(l),
            R"({"id":7,"run_id":11,"task_run_id":null,"level":-5,"logger":"app","timestamp":99,)"
            R"("message":"hello \"x\""})");
  EXPECT_EQ(testing_util::tree(l).dump(),
            R"({"id":7,"level":-5,"logger":"app","message":"hello \"x\"","run_id":11,"task_run_id":null,)"
            R"("timestamp":99})");
  EXPECT_EQ(testing_util::direct(std::vector<Log>{}), "[]");
  l.task_run_id = 5;
  EXPECT_TRUE(testing_util::same_content(std::vector<Log>{l, l}).starts_with(R"([{"id":7,"run_id":11,"task_run_id":5,)"));
}

TEST(TaskRun, Schemas) {
  const auto t = task_run_schema().to_value();
  // Ten of the 22 properties are required, listed in field order and not sorted; pass, replays and
  // parents are among those a reader must not count on.
  EXPECT_EQ(t.find("required")->dump(),
            R"(["id","external_id","run_id","name","task_key","dynamic_key","state","failure_count",)"
            R"("crash_count","created_at"])");
  EXPECT_EQ(t.find("properties")->size(), 22u);
  EXPECT_EQ(t.find("properties")->find("parents")->dump(),
            R"({"description":"External ids of task runs this one waited on (futures and wait_for).",)"
            R"("items":{"$ref":"#/components/schemas/Id"},"type":"array"})");
  std::vector<std::string> names;
  for (const auto& [n, _] : task_run_components()) names.push_back(n);
  // The names come in order of reference with repeats, so Id appears again for the parents list.
  EXPECT_EQ(names, (std::vector<std::string>{"Id", "State", "i64", "i64", "i64", "i64", "Id", "StateType", "i64"}));
  // to_json keeps type, required, properties in that order and sorts only the names inside
  // properties. The optional task_run_id has an inline type list with null, whereas timestamp
  // refers to the shared i64 component.
  EXPECT_EQ(log_schema().to_json(),
            R"({"type":"object","required":["id","run_id","level","logger","timestamp","message"],)"
            R"("properties":{"id":{"type":"integer","format":"int64"},"level":{"type":"integer","format":)"
            R"("int32"},"logger":{"type":"string"},"message":{"type":"string"},"run_id":{"type":"integer",)"
            R"("format":"int64"},"task_run_id":{"type":["integer","null"],"format":"int64"},"timestamp":)"
            R"({"$ref":"#/components/schemas/i64"}}})");
}

}  // namespace
}  // namespace tolvane_core
