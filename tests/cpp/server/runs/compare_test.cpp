// The run comparison over hand-built bundles: value diffs, task matching across latest passes,
// duration thresholds, new errors and artifact identities.
#include <gtest/gtest.h>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "server/runs/compare.hpp"

namespace {

namespace json = tolvane_core::json;
namespace cmp = tolvane_server::compare;
using tolvane_core::ArtifactRow;
using tolvane_core::Log;
using tolvane_core::StateType;
using tolvane_core::TaskRun;

// Both the parse result and its object view are used unchecked, so the text handed in has to be a
// valid JSON object.
json::Object obj(const char* text) { return json::parse(text)->as_object(); }

// The name is the key up to its first hyphen, so "extract-0" gives "extract". An empty duration
// stands for a task with no known run time, and times are in microseconds.
TaskRun task(int64_t id, std::string key, StateType type, std::optional<int64_t> duration, int64_t pass = 0,
             int64_t created_at = 0) {
  TaskRun t;
  t.id = id;
  t.dynamic_key = key;
  t.name = key.substr(0, key.find('-'));
  t.state.type = type;
  t.state.name = "x";
  t.total_run_time = duration;
  t.pass = pass;
  t.created_at = created_at;
  return t;
}

Log error_line(int64_t id, std::string message) {
  Log l;
  l.id = id;
  l.level = 40;
  l.message = std::move(message);
  return l;
}

// Artifacts built without data share the same "{}", so a pair of them differs only if something
// else does.
ArtifactRow artifact(int64_t id, std::string kind, std::optional<std::string> key, const char* data = "{}") {
  ArtifactRow a;
  a.id = id;
  a.kind = std::move(kind);
  a.key = std::move(key);
  a.data = *json::parse(data);
  return a;
}

// A key missing on one side reads as null there. That is why "n", null on the left and absent on
// the right, is listed but unchanged, while "b", 1 against nothing, is changed. An integer 1 and a
// 1.0 count as different values.
TEST(Compare, ValueDiffsListEveryKeyInOrderWithStructuralEquality) {
  auto d = cmp::value_diffs(obj(R"({"b":1,"a":1,"n":null,"x":[1,{"k":true}]})"),
                            obj(R"({"a":1.0,"c":"s","x":[1,{"k":true}]})"));
  // The loop below indexes `want` by the size of `d`, so a longer result has to stop the test
  // here.
  ASSERT_EQ(d.size(), 5u);
  std::vector<std::tuple<std::string, bool, std::string, std::string>> want{
      {"a", true, "1", "1.0"}, {"b", true, "1", "null"}, {"c", true, "null", "\"s\""},
      {"n", false, "null", "null"}, {"x", false, R"([1,{"k":true}])", R"([1,{"k":true}])"}};
  for (std::size_t i = 0; i < d.size(); ++i) {
    EXPECT_EQ(d[i].key, std::get<0>(want[i]));
    EXPECT_EQ(d[i].changed, std::get<1>(want[i])) << d[i].key;
    EXPECT_EQ(json::to_string(d[i].left), std::get<2>(want[i])) << d[i].key;
    EXPECT_EQ(json::to_string(d[i].right), std::get<3>(want[i])) << d[i].key;
  }
}

TEST(Compare, TasksOfTheLatestPassMatchedByDynamicKey) {
  cmp::RunBundle l, r;
  l.run.flow_id = 1;
  r.run.flow_id = 2;
  // Left: pass 0 (ignored) and pass 1 listed by creation time, not id.
  l.task_runs = {task(1, "old-0", StateType::Failed, 5), task(3, "load-0", StateType::Completed, 10, 1, 20),
                 task(2, "extract-0", StateType::Completed, 10, 1, 10),
                 task(4, "gone-0", StateType::Completed, 1, 1, 30)};
  // Right: "extract" cached (same type), "load" failed, "fresh" only here.
  r.task_runs = {task(10, "extract-0", StateType::Completed, 12'000'000),
                 task(11, "load-0", StateType::Failed, std::nullopt), task(12, "fresh-0", StateType::Running, 1)};
  // Index 1 is "load-0" and index 2 is "extract-0". Both go from 10 microseconds to 10 seconds,
  // which makes the "extract-0" delta 12 s - 10 s = 2 s, enough to count as a changed duration.
  l.task_runs[1].total_run_time = 10'000'000;
  l.task_runs[2].total_run_time = 10'000'000;
  auto c = cmp::compare(l, r);
  // The left tasks of pass 1 come first by creation time (10, 20, 30), then those found only on
  // the right. "old-0" belongs to pass 0 and gets no row.
  ASSERT_EQ(c.tasks.size(), 4u);
  EXPECT_EQ(c.tasks[0].key, "extract-0");
  EXPECT_FALSE(c.tasks[0].state_changed);
  EXPECT_EQ(c.tasks[0].delta, 2'000'000);
  EXPECT_EQ(c.tasks[1].key, "load-0");
  EXPECT_TRUE(c.tasks[1].state_changed);
  // The right "load-0" has no run time, so there is no delta and the pair is not counted as a
  // duration change either.
  EXPECT_EQ(c.tasks[1].delta, std::nullopt);
  EXPECT_EQ(c.tasks[2].key, "gone-0");
  EXPECT_FALSE(c.tasks[2].right.has_value());
  EXPECT_EQ(c.tasks[3].key, "fresh-0");
  EXPECT_FALSE(c.tasks[3].left.has_value());
  // "extract-0" comes earlier and took longer, but its state type is the same on both sides;
  // divergence follows the state, not the duration.
  EXPECT_EQ(c.first_divergence, "load-0");
  // Tasks present on one side only count as changed too: "load-0", "gone-0" and "fresh-0" make
  // three.
  EXPECT_EQ(c.summary.tasks_state_changed, 3u);
  EXPECT_EQ(c.summary.tasks_duration_changed, 1u);
  EXPECT_FALSE(c.same_flow);

  cmp::RunBundle empty;
  auto none = cmp::compare(empty, empty);
  EXPECT_TRUE(none.tasks.empty());
  EXPECT_EQ(none.first_divergence, std::nullopt);
  // The missing divergence is written as an explicit null rather than left out of the text.
  EXPECT_NE(cmp::to_json(none).find("\"first_divergence\":null"), std::string::npos);
}

// The size of the delta must exceed both one second and a tenth of the left duration. 100 s to 109
// s differs by 9 s, short of the 10 s tenth; 0.5 s to 1.5 s is exactly one second and so not above
// it; 12 s to 10 s counts although it got faster.
TEST(Compare, DurationThresholdIsAboveASecondAndATenthOfTheBaseline) {
  struct Case {
    int64_t left, right;
    bool counted;
  } cases[] = {{10'000'000, 12'000'000, true},
               {100'000'000, 109'000'000, false},
               {500'000, 1'500'000, false},
               {0, 1'000'001, true},
               {12'000'000, 10'000'000, true}};
  for (const auto& k : cases) {
    cmp::RunBundle l, r;
    l.task_runs = {task(1, "t-0", StateType::Completed, k.left)};
    r.task_runs = {task(2, "t-0", StateType::Completed, k.right)};
    auto c = cmp::compare(l, r);
    EXPECT_EQ(c.summary.tasks_duration_changed, k.counted ? 1u : 0u) << k.left << " -> " << k.right;
    // The delta is reported with its sign even where the change is too small to be counted.
    EXPECT_EQ(c.tasks[0].delta, k.right - k.left);
  }
}

TEST(Compare, NewErrorsAreDistinctCappedAndIncludeANewFailureMessage) {
  cmp::RunBundle l, r;
  l.errors = {error_line(1, "known")};
  // Ten lines with one message must come out as a single new error, whatever their ids.
  for (int i = 0; i < 10; ++i) r.errors.push_back(error_line(10 + i, "same"));
  r.errors.push_back(error_line(30, "known"));
  r.run.state.type = StateType::Failed;
  r.run.state.message = "boom";
  l.run.state.type = StateType::Crashed;
  l.run.state.message = "boom";
  EXPECT_EQ(cmp::compare(l, r).new_errors, std::vector<std::string>{"same"});  // left failed alike
  // The left run keeps its message "boom", but a run that completed has not failed with it, so the
  // right run's failure message is now new. It follows the messages from the log lines.
  l.run.state.type = StateType::Completed;
  EXPECT_EQ(cmp::compare(l, r).new_errors, (std::vector<std::string>{"same", "boom"}));

  r.errors.clear();
  // Sixty distinct messages, plus "boom" from the still failed right run, exceed the cap of 50.
  // The first fifty stay, e0 to e49, and the failure message, which would come last, falls away
  // with the rest.
  for (int i = 0; i < 60; ++i) r.errors.push_back(error_line(i, "e" + std::to_string(i)));
  auto c = cmp::compare(l, r);
  ASSERT_EQ(c.new_errors.size(), 50u);
  EXPECT_EQ(c.new_errors.back(), "e49");
  // The summary counts the capped list, not the errors found before the cap.
  EXPECT_EQ(c.summary.new_errors, 50u);
}

// Artifacts without a key pair up by their place among those of the same kind: the first tables
// are 1 and 7, and the second left table has no partner. A key pairs artifacts even across kinds,
// as "report" does, and the row then shows the left kind.
TEST(Compare, ArtifactsMatchByKeyOrByKindAndPosition) {
  cmp::RunBundle l, r;
  l.artifacts = {artifact(1, "table", std::nullopt), artifact(2, "table", std::nullopt),
                 artifact(3, "markdown", "report", R"({"a":{"b":1}})"), artifact(4, "link", "same", R"({"u":1})")};
  r.artifacts = {artifact(7, "table", std::nullopt), artifact(8, "image", "report", R"({"a":{"b":2}})"),
                 artifact(9, "link", "same", R"({"u":1})"), artifact(10, "link", "new")};
  auto c = cmp::compare(l, r);
  ASSERT_EQ(c.artifacts.size(), 5u);
  // Flattens a row for comparison, with "-" for no key and 0 for a side without an artifact; the
  // ids above start at 1, so 0 cannot be mistaken for one.
  auto row = [&](std::size_t i) {
    const auto& a = c.artifacts[i];
    return std::tuple(a.key.value_or("-"), a.kind, a.left.value_or(0), a.right.value_or(0), a.changed);
  };
  EXPECT_EQ(row(0), std::tuple(std::string("-"), std::string("table"), 1, 7, false));
  EXPECT_EQ(row(1), std::tuple(std::string("-"), std::string("table"), 2, 0, true));
  EXPECT_EQ(row(2), std::tuple(std::string("report"), std::string("markdown"), 3, 8, true));
  EXPECT_EQ(row(3), std::tuple(std::string("same"), std::string("link"), 4, 9, false));
  EXPECT_EQ(row(4), std::tuple(std::string("new"), std::string("link"), 0, 10, true));
  // Counts the unpaired table, the differing "report" and the "new" link that exists only on the
  // right.
  EXPECT_EQ(c.summary.artifacts_changed, 3u);
}

TEST(Compare, ValueFormSortsKeysWhileTheTextKeepsFieldOrder) {
  cmp::RunBundle l, r;
  auto c = cmp::compare(l, r);
  auto text = cmp::to_json(c);
  EXPECT_LT(text.find("\"left\""), text.find("\"same_flow\""));
  auto v = cmp::to_value(c);
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.as_object().begin()->first, "artifacts");
  // Two empty bundles still yield every counter, each at zero, and the whole summary is compared
  // as text, so a counter added to it has to be added here in its sorted place.
  EXPECT_EQ(json::to_string(*v.find("summary")),
            R"({"artifacts_changed":0,"attributes_changed":0,"new_errors":0,"parameters_changed":0,)"
            R"("tasks_duration_changed":0,"tasks_state_changed":0})");
}

}  // namespace

namespace {

TEST(CompareSchemas, RegisteringTheComparisonRegistersWhatItRefersTo) {
  tolvane_core::openapi::Components c;
  c.put("RunComparison", cmp::run_comparison_schema());
  c.put_all(cmp::run_comparison_components());
  for (const char* name : {"Run", "ValueDiff", "DurationDiff", "TaskDiff", "TaskSide", "ArtifactDiff",
                           "CompareSummary", "State"})
    EXPECT_TRUE(c.contains(name)) << name;
  // The description uses the minus sign U+2212, not a hyphen, and is searched for as the character
  // itself, so the schema text has to carry it unescaped.
  auto text = c.find("DurationDiff")->to_json();
  EXPECT_NE(text.find("right \u2212 left, microseconds, when both are known."), std::string::npos) << text;
  // The match is on exact text, so the order of the names matters. "first_divergence" is not among
  // the required ones.
  EXPECT_NE(c.find("RunComparison")->to_json().find(
                R"("required":["left","right","same_flow","parameters","attributes","duration","tasks",)"
                R"("new_errors","artifacts","summary"])"),
            std::string::npos);
}

}  // namespace
