// The read endpoints over HTTP on a real server: run lists with filters and cursors, run detail,
// task lists and graphs, task runs, log pages and run comparison, with their error answers.
#include "reads_fixture.hpp"

namespace {

using reads_test::item_ids;
using reads_test::ReadsServer;
namespace json = tolvane_core::json;

using RunReads = ReadsServer;

// Six runs in two flows, the one of "other" created last, so newest first means o, then ids[4]
// down to ids[0].
TEST_F(RunReads, ListPagesNewestFirstAndFilters) {
  int64_t f = flow("etl");
  int64_t g = flow("other");
  std::vector<int64_t> ids;
  // The last two arguments are extra column names and their values for the insert. Each starts
  // with a comma because it is appended to a list.
  for (int i = 0; i < 5; ++i) ids.push_back(run(f, "etl-" + std::to_string(i), ", tags", ", '[\"a\",\"b\"]'"));
  int64_t o = run(g, "zzz");

  auto first = get_json("/api/runs?limit=2");
  EXPECT_EQ(item_ids(first), (std::vector<int64_t>{o, ids[4]}));
  ASSERT_TRUE(first.find("next_cursor")->is_int());
  std::vector<int64_t> seen = item_ids(first);
  auto cursor = first.find("next_cursor")->as_int();
  // Follows next_cursor until it is null and collects every id on the way. Comparing the whole
  // sequence afterwards shows a row that a page boundary skipped or repeated.
  while (true) {
    auto page = get_json("/api/runs?limit=2&cursor=" + std::to_string(cursor));
    for (auto id : item_ids(page)) seen.push_back(id);
    if (page.find("next_cursor")->is_null()) break;
    cursor = page.find("next_cursor")->as_int();
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{o, ids[4], ids[3], ids[2], ids[1], ids[0]}));

  EXPECT_EQ(item_ids(get_json("/api/runs?flow=other")), std::vector<int64_t>{o});
  // The empty entry between the commas is ignored, and the ascending sort with a limit of 1 gives
  // the oldest run that has the tags.
  EXPECT_EQ(item_ids(get_json("/api/runs?tags=a,,b&sort=created_asc&limit=1")), std::vector<int64_t>{ids[0]});
  // A limit of 0 is raised to 1 and not refused, unlike the negative limit in the malformed
  // queries.
  EXPECT_EQ(item_ids(get_json("/api/runs?limit=0")).size(), 1u);
  // A key the endpoint does not know is ignored even when it is repeated, so all six runs come
  // back. Repeating a known key is an error.
  auto unknown_key = get_json("/api/runs?page=3&page=4");
  EXPECT_EQ(item_ids(unknown_key).size(), 6u);
  // A list sorted by name offers no next_cursor.
  EXPECT_TRUE(get_json("/api/runs?sort=name_asc&cursor=1&limit=1").find("next_cursor")->is_null());
}

// The 30-day bound belongs to the parameter search. When the only pair in a query is skipped, no
// such search is left, so both old runs are listed without start_after.
TEST_F(RunReads, ParameterFiltersBoundTimeAndIgnoreUnsafeKeys) {
  int64_t f = flow("etl");
  int64_t day = run(f, "a", ", parameters", ", '{\"day\":\"2026-09-01\",\"n\":3}'");
  run(f, "b", ", parameters", ", '{\"day\":\"2026-09-02\"}'");
  // Created long ago: outside the 30 days a parameter search covers unless start_after is given.
  EXPECT_TRUE(item_ids(get_json("/api/runs?params=day%3D2026-09-01")).empty());
  EXPECT_EQ(item_ids(get_json("/api/runs?params=day%3D2026-09-01&start_after=0")), std::vector<int64_t>{day});
  // Decoded, this is " n = 3 ,day=2026-09-01". Spaces around names and values are dropped, the
  // text 3 matches the JSON number 3, and both pairs must hold.
  EXPECT_EQ(item_ids(get_json("/api/runs?params=%20n%20%3D%203%20,day%3D2026-09-01&start_after=0")),
            std::vector<int64_t>{day});
  // A key that is not a plain name never reaches the statement: the pair is skipped.
  for (const char* q : {"params=my-key%3D1", "params=a')%20OR%201%3D1--%3D1", "params=nokey"})
    EXPECT_EQ(item_ids(get_json(std::string("/api/runs?") + q)).size(), 2u) << q;
}

TEST_F(RunReads, ListRefusesMalformedQueries) {
  // In turn: not a number, negative, empty, a known key given twice, and 9223372036854775808,
  // which is one more than a signed 64-bit integer can hold.
  for (const char* q : {"cursor=abc", "limit=-1", "limit=", "tags=a&tags=b", "flow_id=9223372036854775808"}) {
    auto r = get(std::string("/api/runs?") + q);
    EXPECT_EQ(r.status, 400) << q;
    // rfind with position 0 can only match at the very start, so this reads as "starts with".
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << q << ": " << r.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << q;
  }
  EXPECT_EQ(get("/api/runs?tags=a&tags=b").body, "Failed to deserialize query string: duplicate field `tags`");
}

TEST_F(RunReads, DetailAndItsErrors) {
  int64_t f = flow("etl");
  int64_t id = run(f, "one", ", parameters", ", '{\"day\":\"2026-09-01\"}'");
  auto v = get_json("/api/runs/" + std::to_string(id));
  EXPECT_EQ(v.find("id")->as_int(), id);
  EXPECT_EQ(v.find("flow_name")->as_string(), "etl");
  // Parameters are stored as text but come back as a JSON object, not as a quoted string.
  EXPECT_EQ(json::to_string(*v.find("parameters")), R"({"day":"2026-09-01"})");

  auto missing = get("/api/runs/999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"run not found"})");
  // An id that is not a number fails while the path is read and gets a 400, while a number without
  // a run gets the 404 above.
  auto bad = get("/api/runs/abc");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.rfind("Invalid URL: ", 0), 0u) << bad.body;
}

TEST_F(RunReads, TasksAndGraphFollowPasses) {
  int64_t f = flow("etl");
  int64_t id = run(f, "one");
  // The second argument numbers the task run, and task_uuid() of the same number gives its
  // external id. This one has no pass column and so belongs to pass 0.
  int64_t a0 = task_run(id, 1, "a-0");
  int64_t a1 = task_run(id, 2, "a-1", ", pass", ", 1");
  // b waited on a (same pass), on a0 (earlier pass: no edge), and on an unknown id.
  int64_t b1 = task_run(id, 3, "b-1", ", pass, parents",
                        ", 1, '[\"" + task_uuid(2) + "\",\"" + task_uuid(1) + "\",\"" + task_uuid(99) + "\"]'");

  auto all = get_json("/api/runs/" + std::to_string(id) + "/tasks");
  ASSERT_EQ(all.as_array().size(), 3u);
  EXPECT_EQ(all.as_array()[0].find("id")->as_int(), a0);
  auto pass1 = get_json("/api/runs/" + std::to_string(id) + "/tasks?pass=1");
  ASSERT_EQ(pass1.as_array().size(), 2u);
  // The task list and the graph do not look for the run first: an unknown run gives an empty
  // result, not a 404.
  EXPECT_EQ(get("/api/runs/999/tasks").body, "[]");

  // With no pass named, the graph shows the latest one. That is pass 1 here, so a0 is not among
  // the nodes.
  auto graph = get_json("/api/runs/" + std::to_string(id) + "/graph");
  EXPECT_EQ(graph.find("run_id")->as_int(), id);
  ASSERT_EQ(graph.find("nodes")->as_array().size(), 2u);
  EXPECT_EQ(graph.find("nodes")->as_array()[0].find("external_id")->as_string(), task_uuid(2));
  // Parents are stored as external ids, but edges use row ids. Of b1's three parents only number 2
  // is a node of this pass, so only the edge from a1 remains.
  EXPECT_EQ(json::to_string(*graph.find("edges")),
            "[{\"from\":" + std::to_string(a1) + ",\"to\":" + std::to_string(b1) + "}]");
  auto text = get("/api/runs/" + std::to_string(id) + "/graph?pass=0").body;
  EXPECT_NE(text.find("\"nodes\":[{\"id\":" + std::to_string(a0) + ",\"external_id\""), std::string::npos) << text;
  // A negative pass is a valid number that matches no task run, so the graph is empty and the
  // request is not refused.
  EXPECT_EQ(get("/api/runs/" + std::to_string(id) + "/graph?pass=-1").body,
            "{\"run_id\":" + std::to_string(id) + ",\"nodes\":[],\"edges\":[]}");
  EXPECT_EQ(get("/api/runs/77/graph").body, R"({"run_id":77,"nodes":[],"edges":[]})");
  // A task run of pass 0 that pass 1 replayed (a replay makes no row) is among pass 1's too.
  int64_t c0 = task_run(id, 4, "c-0", ", replays, replayed_pass", ", 1, 1");
  auto replayed = get_json("/api/runs/" + std::to_string(id) + "/graph");
  ASSERT_EQ(replayed.find("nodes")->as_array().size(), 3u);
  EXPECT_EQ(replayed.find("nodes")->as_array()[2].find("id")->as_int(), c0);
  EXPECT_EQ(get_json("/api/runs/" + std::to_string(id) + "/tasks?pass=1").as_array().size(), 3u);
  // Pass 0 has a0 and c0, so c0 is counted both in the pass that ran it and in the pass that
  // replayed it.
  EXPECT_EQ(get_json("/api/runs/" + std::to_string(id) + "/tasks?pass=0").as_array().size(), 2u);

  auto twice = get("/api/runs/1/graph?pass=1&pass=2");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `pass`");
  EXPECT_EQ(get("/api/runs/1/tasks?pass=x").status, 400);
}

TEST_F(RunReads, TaskRunsAcrossRuns) {
  int64_t f = flow("etl");
  int64_t r1 = run(f, "one");
  int64_t r2 = run(f, "two");
  int64_t t1 = task_run(r1, 1, "Extract_Orders-0", ", start_time", ", 50");
  int64_t t2 = task_run(r2, 2, "load-0");
  int64_t t3 = task_run(r2, 3, "load-1", ", pass", ", 1");

  auto page = get_json("/api/task-runs?limit=2");
  EXPECT_EQ(item_ids(page), (std::vector<int64_t>{t3, t2}));
  // The cursor is the id of the last item on the page, and the next page starts below it: after t3
  // and t2 only t1 is left.
  EXPECT_EQ(page.find("next_cursor")->as_int(), t2);
  EXPECT_EQ(item_ids(get_json("/api/task-runs?cursor=" + std::to_string(t2))), std::vector<int64_t>{t1});
  // The name filter matches part of a name and ignores case, so "extract" finds
  // "Extract_Orders-0".
  EXPECT_EQ(item_ids(get_json("/api/task-runs?name=extract")), std::vector<int64_t>{t1});
  EXPECT_EQ(item_ids(get_json("/api/task-runs?run_id=" + std::to_string(r2) + "&pass=0")), std::vector<int64_t>{t2});
  // Only t1 was given a start time, 50. Task runs without one do not match a time filter.
  EXPECT_EQ(item_ids(get_json("/api/task-runs?start_before=60")), std::vector<int64_t>{t1});

  auto one = get_json("/api/task-runs/" + std::to_string(t1));
  EXPECT_EQ(one.find("run_name")->as_string(), "one");
  EXPECT_EQ(one.find("flow_name")->as_string(), "etl");
  auto missing = get("/api/task-runs/999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"task run not found"})");
  EXPECT_EQ(get("/api/task-runs?run_id=1&run_id=2").body,
            "Failed to deserialize query string: duplicate field `run_id`");
}

TEST_F(RunReads, LogPagesWithLevelsSearchAndCursor) {
  int64_t f = flow("etl");
  int64_t id = run(f, "one");
  int64_t t = task_run(id, 1, "a-0");
  std::vector<int64_t> lines;
  // One line at each of six levels, from -1 to 50. Two of them belong to the run itself and to no
  // task.
  lines.push_back(log(id, std::nullopt, -1, "neg"));
  lines.push_back(log(id, t, 10, "debug abc"));
  lines.push_back(log(id, t, 20, "info"));
  lines.push_back(log(id, std::nullopt, 30, "warned"));
  lines.push_back(log(id, t, 40, "ERROR here"));
  lines.push_back(log(id, t, 50, "fatal"));
  const std::string base = "/api/runs/" + std::to_string(id) + "/logs";

  // A level is a minimum, given as a name or a number: warning means 30 and so counts the lines at
  // 30, 40 and 50. Case and outer spaces do not matter. An empty level, "trace", a lone plus sign
  // and 2147483648, one above the 32-bit maximum, filter nothing, so even the line at -1 is
  // counted.
  struct Case {
    const char* query;
    std::size_t count;
  } cases[] = {{"level=warning", 3}, {"level=WARN", 3},  {"level=Warning", 3}, {"level=%2030%20", 3},
               {"level=info", 4},    {"level=fatal", 1}, {"level=critical", 1}, {"level=trace", 6},
               {"level=%2B", 6},     {"level=", 6},      {"level=2147483648", 6}, {"level=-1", 6},
               {"search=", 6},       {"search=a_c", 1},  {"search=error", 1},  {"after=-5", 6},
               {"page=2", 6}};
  // For the searches, "a_c" finds "debug abc" because the underscore stands for any one character,
  // and "error" finds "ERROR here" because case is ignored.
  for (const auto& c : cases)
    EXPECT_EQ(item_ids(get_json(base + "?" + c.query)).size(), c.count) << c.query;

  // Log pages run oldest first, and `after` leaves out the line it names.
  auto p = get_json(base + "?limit=2&after=" + std::to_string(lines[0]));
  EXPECT_EQ(item_ids(p), (std::vector<int64_t>{lines[1], lines[2]}));
  EXPECT_EQ(p.find("next_cursor")->as_int(), lines[2]);
  // Exactly two lines follow lines[3], so the page is full and still has no next cursor: a full
  // page alone does not mean there is more.
  EXPECT_TRUE(get_json(base + "?limit=2&after=" + std::to_string(lines[3])).find("next_cursor")->is_null());
  EXPECT_EQ(item_ids(get_json(base + "?limit=0")).size(), 1u);

  auto task_lines = get_json("/api/task-runs/" + std::to_string(t) + "/logs");
  // The task's own page leaves out the lines at -1 and 30, which were logged without a task run.
  EXPECT_EQ(item_ids(task_lines), (std::vector<int64_t>{lines[1], lines[2], lines[4], lines[5]}));
  auto run_only = get_json(base + "?search=warned").find("items")->as_array();
  ASSERT_EQ(run_only.size(), 1u);
  EXPECT_TRUE(run_only[0].find("task_run_id")->is_null());
  EXPECT_EQ(get("/api/runs/999/logs").body, R"({"items":[],"next_cursor":null})");

  for (const char* q : {"after=abc", "limit=-1", "limit=", "level=1&level=2"}) {
    auto r = get(base + "?" + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << q;
  }
  EXPECT_NE(get(base + "?level=1&level=2").body.find("duplicate field `level`"), std::string::npos);
}

TEST_F(RunReads, CompareTwoRunsOfOneFlow) {
  int64_t f = flow("etl");
  // The two runs differ in one parameter, an attribute, the final state and the duration. The
  // inserts below add a task, log lines and an artifact to each side.
  int64_t left = run(f, "good", ", parameters, state_type, state_name, total_run_time",
                     ", '{\"day\":\"mon\",\"n\":1}', 'Completed', 'Completed', 10000000");
  int64_t right = run(f, "bad",
                      ", parameters, attributes, state_type, state_name, state_message, total_run_time",
                      ", '{\"day\":\"tue\",\"n\":1}', '{\"rows\":5}', 'Failed', 'Failed', 'boom', 13000000");
  sql("INSERT INTO task_run (external_id, run_id, name, task_key, dynamic_key, created_at, state_type, state_name, "
      "total_run_time) VALUES (randomblob(16), " + std::to_string(left) + ", 'load', 'tk', 'load-0', 1, "
      "'Completed', 'Completed', 2000000)");
  // Has the dynamic key "load-0" like the left run's task, which is how the two are paired. The
  // row id is kept for the log lines below.
  int64_t rt = sql("INSERT INTO task_run (external_id, run_id, name, task_key, dynamic_key, created_at, state_type, "
                   "state_name, total_run_time) VALUES (randomblob(16), " + std::to_string(right) +
                   ", 'load', 'tk', 'load-0', 1, 'Failed', 'Failed', 4000000)");
  // "flaky" is an error in both runs and so is not new. "disk full" is only on the right, and the
  // last line is below the error level.
  log(left, std::nullopt, 40, "flaky");
  log(right, rt, 40, "flaky");
  log(right, rt, 40, "disk full");
  log(right, rt, 20, "not an error");
  sql("INSERT INTO artifact (external_id, run_id, kind, key, data, created_at, updated_at) VALUES "
      "(randomblob(16), " + std::to_string(left) + ", 'table', 'rows', '{\"n\":1}', 1, 1), "
      "(randomblob(16), " + std::to_string(right) + ", 'table', 'rows', '{\"n\":2}', 1, 1)");

  // The encoded space after the comma is accepted.
  auto r = get("/api/runs/compare?ids=" + std::to_string(left) + ",%20" + std::to_string(right));
  ASSERT_EQ(r.status, 200) << r.body;
  // Every field of the record, in its order.
  std::vector<std::string> keys{"left", "right", "same_flow", "parameters", "attributes", "duration", "tasks",
                                "first_divergence", "new_errors", "artifacts", "summary"};
  // Each search starts where the previous key was found, so a key that comes too early in the body
  // is not found and the test stops.
  std::size_t at = 0;
  for (const auto& k : keys) {
    auto pos = r.body.find("\"" + k + "\":", at);
    ASSERT_NE(pos, std::string::npos) << k;
    at = pos;
  }
  auto v = *json::parse(r.body);
  EXPECT_EQ(v.find("left")->find("id")->as_int(), left);
  EXPECT_EQ(v.find("right")->find("id")->as_int(), right);
  EXPECT_TRUE(v.find("same_flow")->as_bool());
  EXPECT_EQ(json::to_string(*v.find("parameters")),
            R"([{"changed":true,"key":"day","left":"mon","right":"tue"},{"changed":false,"key":"n","left":1,"right":1}])");
  EXPECT_EQ(json::to_string(*v.find("attributes")), R"([{"changed":true,"key":"rows","left":null,"right":5}])");
  // A delta is right minus left: 13,000,000 - 10,000,000 = 3,000,000 microseconds. The same holds
  // for the task, with 4,000,000 - 2,000,000.
  EXPECT_EQ(json::to_string(*v.find("duration")), R"({"delta":3000000,"left":10000000,"right":13000000})");
  const auto& task = v.find("tasks")->as_array().at(0);
  EXPECT_EQ(task.find("key")->as_string(), "load-0");
  EXPECT_TRUE(task.find("state_changed")->as_bool());
  EXPECT_EQ(task.find("delta")->as_int(), 2000000);
  EXPECT_EQ(task.find("right")->find("state")->find("type")->as_string(), "Failed");
  EXPECT_EQ(v.find("first_divergence")->as_string(), "load-0");
  // New errors from the log come first, then the failed run's own state message.
  EXPECT_EQ(json::to_string(*v.find("new_errors")), R"(["disk full","boom"])");
  const auto& art = v.find("artifacts")->as_array().at(0);
  EXPECT_EQ(art.find("key")->as_string(), "rows");
  EXPECT_TRUE(art.find("changed")->as_bool());
  // The summary counts only what changed: the parameter "day" is counted and "n", equal on both
  // sides, is not.
  EXPECT_EQ(json::to_string(*v.find("summary")),
            R"({"artifacts_changed":1,"attributes_changed":1,"new_errors":2,"parameters_changed":1,)"
            R"("tasks_duration_changed":1,"tasks_state_changed":1})");

  // Swapped sides: the signs turn and the right's messages are no longer new.
  auto s = get_json("/api/runs/compare?ids=" + std::to_string(right) + "," + std::to_string(left));
  EXPECT_EQ(s.find("duration")->find("delta")->as_int(), -3000000);
  // The right run is now the good one, whose only error is "flaky", and the left has that too.
  EXPECT_EQ(json::to_string(*s.find("new_errors")), "[]");
}

TEST_F(RunReads, CompareRefusals) {
  int64_t f = flow("etl");
  int64_t a = run(f, "a");
  const std::string A = std::to_string(a);
  // The rows show the order of the checks. Each part must be a number first, so "5,6,x" is refused
  // for its x and not for having three parts. Then there must be two, then they must differ, where
  // "+5" equals 5. Only then are the runs looked up, left before right, so "998,999" reports 998.
  struct Case {
    std::string ids;
    int status;
    std::string body;
  } cases[] = {
      {"5", 422, R"({"error":"ids must name exactly two runs"})"},
      {"5,6,7", 422, R"({"error":"ids must name exactly two runs"})"},
      {"5,x", 422, R"({"error":"ids must be two run ids, comma separated"})"},
      {"5,,6", 422, R"({"error":"ids must be two run ids, comma separated"})"},
      {"5,6,", 422, R"({"error":"ids must be two run ids, comma separated"})"},
      {"", 422, R"({"error":"ids must be two run ids, comma separated"})"},
      {"5;6", 422, R"({"error":"ids must be two run ids, comma separated"})"},
      {"5,6,x", 422, R"({"error":"ids must be two run ids, comma separated"})"},
      {"5,%2B5", 422, R"({"error":"ids must be two different runs"})"},
      {"-1,6", 404, R"({"error":"run -1 not found"})"},
      {"998,999", 404, R"({"error":"run 998 not found"})"},
      {A + ",999", 404, R"({"error":"run 999 not found"})"},
  };
  for (const auto& c : cases) {
    auto r = get("/api/runs/compare?ids=" + c.ids);
    EXPECT_EQ(r.status, c.status) << c.ids;
    EXPECT_EQ(r.body, c.body) << c.ids;
  }
  // Without an ids key, or with two of them, the query itself is refused with a 400. An ids key
  // that is there but empty gets the 422 in the table above.
  for (const char* q : {"", "?other=1", "?ids=1,2&ids=3,4"}) {
    auto r = get(std::string("/api/runs/compare") + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << q;
  }
}

}  // namespace
