// The read-only MCP tools for flows, runs, logs, events and artifacts, on a real store.
#include "core/time.hpp"
#include "mcp_reads_fixture.hpp"
#include "server/mcp/frame.hpp"
#include "server/mcp/rpc.hpp"
#include "store/read/read.hpp"

namespace mcp_reads_test {
namespace {

using RunsTools = McpReads;

TEST_F(RunsTools, GetRunWithItsTaskRunsAndTaskState) {
  const auto f = flow("daily");
  // This run gets no tasks and no state, for the empty lists checked further down.
  const auto bare = run(f, "bare");
  const auto r = run(f, "full");
  const auto t1 = task_run(r, 1, "load-1");
  // The last two arguments are extra columns and their values, each starting with a comma because
  // they are appended to the lists of an INSERT. This task run belongs to pass 2 and the one
  // before does not, so an answer limited to one pass would lose one of them.
  const auto t2 = task_run(r, 2, "save-1", ", pass", ", 2");
  // The value is stored as JSON text. The answer has to hold it as a JSON object, {"at":3}, not as
  // a quoted string.
  sql("INSERT INTO task_state (run_id, scope, key, value, updated_at) VALUES (" + std::to_string(r) +
      ", 'load-1', 'cursor', '{\"at\":3}', 5)");

  auto a = ok(mcp::tool_get_run, R"({"run_id":)" + std::to_string(r) + "}");
  EXPECT_EQ(keys(a), (std::vector<std::string>{"run", "task_runs", "task_state"}));
  EXPECT_EQ(a.find("run")->find("id")->as_int(), r);
  EXPECT_EQ(a.find("run")->find("name")->as_string(), "full");
  EXPECT_EQ(ints(a.find("task_runs")), (std::vector<int64_t>{t1, t2}));  // every pass, by id
  EXPECT_EQ(json::to_string(*a.find("task_state")),
            R"([{"key":"cursor","scope":"load-1","updated_at":5,"value":{"at":3}}])");

  // A run id given as a decimal text is read as the number; a run without tasks answers empty lists.
  auto b = ok(mcp::tool_get_run, R"({"run_id":")" + std::to_string(bare) + "\"}");
  EXPECT_EQ(b.find("run")->find("id")->as_int(), bare);
  EXPECT_EQ(json::to_string(*b.find("task_runs")), "[]");
  EXPECT_EQ(json::to_string(*b.find("task_state")), "[]");

  struct Case {
    const char* args;
    const char* message;
  };
  // Both tools read run_id the same way and word their failures alike. "-3" is a valid integer
  // text, so it passes the reader and fails only when the run is looked up.
  const Case cases[] = {
      {"{}", "run_id must be an integer"},
      {R"({"run_id":42.0})", "run_id must be an integer"},
      {R"({"run_id":" 42"})", "run_id must be an integer"},
      {R"({"run_id":9223372036854775808})", "run_id must be an integer"},
      {R"({"run_id":5000})", "run 5000 not found"},
      {R"({"run_id":"-3"})", "run -3 not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fail(mcp::tool_get_run, c.args), c.message) << c.args;
    EXPECT_EQ(fail(mcp::tool_explain_failure, c.args), c.message) << c.args;
  }
}

TEST_F(RunsTools, ExplainFailureGivesTheVerdictFailedTasksLastWarningsAndEvents) {
  const auto f = flow("daily");
  // The run's state_message is what the verdict is expected to repeat word for word.
  const auto r = run(f, "broken", ", state_type, state_name, state_message",
                     ", 'Failed', 'Failed', 'division by zero in load'");
  // Failed and Crashed task runs both count as failed. The Completed one between them shows that
  // the list is chosen by state, not by position.
  const auto failed = task_run(r, 1, "load-1", ", state_type, state_name", ", 'Failed', 'Failed'");
  task_run(r, 2, "ok-1", ", state_type, state_name", ", 'Completed', 'Completed'");
  const auto crashed = task_run(r, 3, "save-1", ", state_type, state_name", ", 'Crashed', 'Crashed'");
  // 120 lines at warning or above among info lines: the last 50 of them are kept, oldest first.
  std::vector<int64_t> warnings;
  // Levels alternate between 30 and 40, with an info line before each warning. Cutting to the last
  // 50 lines before filtering by level would leave only 25 warnings, so the filter has to come
  // before the limit.
  for (int i = 0; i < 120; ++i) {
    log(r, std::nullopt, 20, "info " + std::to_string(i));
    warnings.push_back(log(r, std::nullopt, i % 2 ? 40 : 30, "warn " + std::to_string(i)));
  }
  std::vector<int64_t> events;
  // These ids are collected oldest first, while the answer lists events newest first, so the
  // expected order below is reversed.
  for (int i = 0; i < 3; ++i) events.push_back(*state().record_event("run.note", r, f, json::Value::object()));
  state().record_event("run.note", std::nullopt, f, json::Value::object());  // another run's: left out

  auto a = ok(mcp::tool_explain_failure, R"({"run_id":)" + std::to_string(r) + "}");
  EXPECT_EQ(keys(a), (std::vector<std::string>{"error_logs", "events", "failed_task_runs", "run", "verdict"}));
  EXPECT_EQ(a.find("verdict")->as_string(), "division by zero in load");
  EXPECT_EQ(ints(a.find("failed_task_runs")), (std::vector<int64_t>{failed, crashed}));
  // The range covers "warn 70" to "warn 119". Although the newest lines are selected, they are
  // given in ascending order.
  EXPECT_EQ(ints(a.find("error_logs")), std::vector<int64_t>(warnings.end() - 50, warnings.end()));
  EXPECT_EQ(ints(a.find("events")), (std::vector<int64_t>{events[2], events[1], events[0]}));
  EXPECT_EQ(a.find("run")->find("id")->as_int(), r);

  struct Case {
    const char* columns;
    const char* values;
    const char* verdict;
  };
  // A Failed or Crashed run answers with its message, or with a fixed text if it has none. In
  // other states the message is ignored, as with 'fine', and the verdict names the state type: the
  // run named Retrying is reported as Running.
  const Case cases[] = {
      {", state_type, state_name", ", 'Failed', 'Failed'", "no failure message"},
      {", state_type, state_name, state_message", ", 'Crashed', 'Crashed', 'engine lost'", "engine lost"},
      {", state_type, state_name, state_message", ", 'Completed', 'Completed', 'fine'",
       "the run is Completed, not failed"},
      {", state_type, state_name", ", 'Running', 'Retrying'", "the run is Running, not failed"},
  };
  for (const auto& c : cases) {
    const auto id = run(f, "other", c.columns, c.values);
    auto v = ok(mcp::tool_explain_failure, R"({"run_id":)" + std::to_string(id) + "}");
    EXPECT_EQ(v.find("verdict")->as_string(), c.verdict) << c.values;
    // These runs have no task runs, and the list is still present, as an empty array.
    EXPECT_EQ(json::to_string(*v.find("failed_task_runs")), "[]");
  }
}

TEST_F(RunsTools, ListRunsFiltersAndLimits) {
  const auto f = flow("daily");
  const auto g = flow_in("other", "weekly");
  // This name would match the filter "a_c" if the underscore stood for any single character, so it
  // has to exist for that case to prove anything.
  const auto plain = run(f, "abc");
  const auto underscore = run(f, "a_c");
  const auto percent = run(f, "50%-done");
  // Parameter filters look at the last 30 days only: this run started just now.
  const auto eu = run(g, "eu-run", ", parameters, start_time",
                      ", '{\"day\":\"2026-09-01\",\"region\":\"eu\"}', " + std::to_string(tolvane_core::now_micros()));
  (void)plain;

  // The expected ids are compared in order and in full, so an extra run fails a case just as a
  // missing one does.
  struct Case {
    const char* args;
    std::vector<int64_t> want;
  };
  // The name filter finds a part of the name: "0%-d" lies inside "50%-done". The params text is
  // split at commas, with blanks trimmed and empty pieces dropped, and all pairs have to match, so
  // region=us excludes the run although its day fits. An unknown state type gives an empty list,
  // not a failure.
  const Case cases[] = {
      // "_" and "%" in a run name are the characters themselves, not patterns.
      {R"({"name":"a_c"})", {underscore}},
      {R"({"name":"%"})", {percent}},
      {R"({"name":"0%-d"})", {percent}},
      {R"({"project":"other"})", {eu}},
      {R"({"flow":"weekly","project":"other"})", {eu}},
      {R"({"params":" day=2026-09-01 , ,region=eu"})", {eu}},
      {R"({"params":"day=2026-09-01,region=us"})", {}},
      {R"({"state_type":"NoSuchState"})", {}},
  };
  for (const auto& c : cases) {
    auto a = ok(mcp::tool_list_runs, c.args);
    EXPECT_EQ(ints(a.find("runs")), c.want) << c.args;
    // The matches fit on one page, so there is no cursor to follow.
    EXPECT_TRUE(a.find("next_cursor")->is_null()) << c.args;
  }

  // 20 by default, newest first, with the cursor of the next page; at most 200.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 230) "
      "INSERT INTO run (external_id, flow_id, name, created_at) SELECT randomblob(16), " +
      std::to_string(f) + ", 'bulk', 5000 + i FROM n");
  // The 230 bulk runs and the four made before give 234 in all, enough to go past both the default
  // page of 20 and the cap of 200.
  auto first = ok(mcp::tool_list_runs);
  const auto page = ints(first.find("runs"));
  ASSERT_EQ(page.size(), 20u);
  EXPECT_GT(page.front(), page.back());
  ASSERT_TRUE(first.find("next_cursor")->is_int());
  EXPECT_EQ(ints(ok(mcp::tool_list_runs, R"({"limit":1000})").find("runs")).size(), 200u);
  // A limit of 0 is raised to 1, so the page is not empty. In the next check the text "5" is not
  // taken as a number, and the default of 20 applies.
  EXPECT_EQ(ints(ok(mcp::tool_list_runs, R"({"limit":0})").find("runs")).size(), 1u);
  EXPECT_EQ(ints(ok(mcp::tool_list_runs, R"({"limit":"5"})").find("runs")).size(), 20u);
}

// tools/call writes its answer text straight into the envelope (list_runs without a value tree):
// byte for byte what the value tree of the same answer, indented and wrapped, gives.
TEST_F(RunsTools, CallAnswersAreTheTextOfTheirValueTrees) {
  const auto f = flow("daily");
  run(f, "plain");
  // This run gathers what a hand-written JSON writer can get wrong: quotes, a backslash, a tab and
  // a two-byte UTF-8 character in the name, empty and nested containers, a control character in
  // the parameters, and a real line break in the state message.
  const auto odd = run(
      f, "quote \" back \\ tab \t \xc3\xa9",
      ", parameters, tags, state_type, state_name, state_message, state_details, state_timestamp, start_time",
      R"(, '{"z":{"list":[1,{"b":null,"a":[]}],"none":{}},"a":1.5,"s":"line\nnext \u0001"}', '["b","a"]', 'Failed', 'Failed', 'boom
second line', '{"traceback":"x\"y","code":3}', 77, 10)");
  run(f, "third");

  struct Case {
    const char* tool;
    std::string args;
  };
  const Case cases[] = {
      {"list_runs", "{}"},
      {"list_runs", R"({"limit":1})"},  // with a cursor
      {"list_runs", R"({"name":"quote"})"},
      {"list_runs", R"({"name":"nothing like it"})"},
      {"get_run", R"({"run_id":)" + std::to_string(odd) + "}"},  // a tool without a direct writer
      {"get_run", R"({"run_id":"x\"y"})"},                        // a failure
  };
  // Each case is run twice on the same state: call_tool gives the value tree, from which the
  // expected envelope is built, and tools_call gives the body under test.
  for (const auto& c : cases) {
    auto args = json::parse(c.args);
    ASSERT_TRUE(args) << c.args;
    mcp::ToolCall tc;
    tc.state = server->state();
    tc.args = *args;
    auto tree = mcp::call_tool(tc, c.tool);
    // Only the case whose run_id is the text x"y may fail. The search is for its escaped form, as
    // it stands in the JSON arguments.
    EXPECT_EQ(tree.has_value(), c.args.find("x\\\"y") == std::string::npos) << c.args;
    // This makes sure that the unfiltered list really holds the run with the awkward characters;
    // without it the byte comparison could pass on plain data alone.
    if (tree && c.args == "{}") {
      EXPECT_NE(json::to_string(*tree).find(R"("traceback":"x\"y")"), std::string::npos);
    }
    // A tool's failure is still an ordinary result of the call: its message takes the place of the
    // answer text and isError is true. The answer is indented JSON held in a string, so it is
    // escaped once more when the envelope is written.
    const json::Value result =
        json::Value::object({{"content", json::Value(json::Array{json::Value::object(
                                             {{"type", "text"},
                                              {"text", tree ? json::to_pretty_string(*tree) : tree.error().text}})})},
                             {"isError", !tree}});
    mcp::Call rpc;
    // An object serves as the id, so that the envelope is seen to carry back more than a plain
    // number or text.
    rpc.id = json::Value::object({{"n", 7}});
    rpc.method = "tools/call";
    rpc.params = json::Value::object({{"name", c.tool}, {"arguments", *args}});
    rpc.client = "test";
    auto body = mcp::tools_call(server->state(), rpc, std::nullopt);
    ASSERT_TRUE(body) << c.args;
    // The bodies are compared as texts, not as parsed values, so key order, indentation and
    // escaping all have to agree.
    EXPECT_EQ(*body, json::to_string(mcp::rpc_result(rpc.id, result))) << c.tool << " " << c.args;
  }
}

TEST_F(RunsTools, RunLogsLevelSearchAndLimit) {
  const auto r = run(flow("daily"), "r");
  const auto other = run(flow("weekly"), "o");
  const auto debug = log(r, std::nullopt, 10, "starting up");
  const auto info = log(r, std::nullopt, 20, "loaded 5 rows");
  const auto error = log(r, std::nullopt, 40, "disk full");
  const auto critical = log(r, std::nullopt, 50, "giving up");
  // This line is at error level, so it would show up in the min_level cases if the run filter were
  // lost.
  log(other, std::nullopt, 40, "not this run");
  const std::string id = std::to_string(r);

  struct Case {
    std::string args;
    std::vector<int64_t> want;
  };
  // The level bound is inclusive: 40 keeps the line at 40 and the one at 50. If 4294967336 wrapped
  // to 40 it would give those same two lines, whereas the saturated level gives none. The search
  // ignores case, as ROWS finds "loaded 5 rows".
  const Case cases[] = {
      {"{\"run_id\":" + id + "}", {debug, info, error, critical}},
      {"{\"run_id\":" + id + ",\"min_level\":40}", {error, critical}},
      // A level given as text is not an integer: no level filter.
      {"{\"run_id\":" + id + ",\"min_level\":\"40\"}", {debug, info, error, critical}},
      // Beyond the 32-bit range the level saturates instead of wrapping (4294967336 is 2^32 + 40).
      {"{\"run_id\":" + id + ",\"min_level\":4294967336}", {}},
      {"{\"run_id\":" + id + ",\"min_level\":-4294967336}", {debug, info, error, critical}},
      {"{\"run_id\":" + id + ",\"search\":\"ROWS\"}", {info}},
      {"{\"run_id\":" + id + ",\"limit\":2}", {debug, info}},
  };
  for (const auto& c : cases) {
    auto a = ok(mcp::tool_run_logs, c.args);
    EXPECT_EQ(ints(a.find("logs")), c.want) << c.args;
  }
  auto paged = ok(mcp::tool_run_logs, "{\"run_id\":" + id + ",\"limit\":2}");
  // Logs run from oldest to newest, so the cursor is the id of the last line on the page, from
  // which a client moves on to later lines.
  EXPECT_EQ(paged.find("next_cursor")->as_int(), info);
  EXPECT_EQ(fail(mcp::tool_run_logs, R"({"min_level":40})"), "run_id must be an integer");
}

TEST_F(RunsTools, ListEventsByNameRunAndFlow) {
  const auto f = flow("daily");
  const auto g = flow("weekly");
  const auto r = run(f, "r");
  auto ev = [&](const char* name, std::optional<int64_t> run_id, int64_t flow_id) {
    return *state().record_event(name, run_id, flow_id, json::Value::object());
  };
  // The four names differ just where a pattern could go wrong: runXcompleted and run.completed
  // would both match "run_*" if the underscore were a wildcard, and only run_x may.
  const auto a = ev("run.completed", r, f);
  const auto b = ev("run_x", std::nullopt, g);
  const auto c = ev("task.failed", r, f);
  const auto d = ev("runXcompleted", std::nullopt, g);

  struct Case {
    std::string args;
    std::vector<int64_t> want;
  };
  // A star at the end matches names that start with the text before it. In the case with run_id as
  // text, the events without a run are found as well, which shows that only the name filter was
  // applied.
  const Case cases[] = {
      {R"({"name":"run.completed"})", {a}},
      {R"({"name":"run.*"})", {a}},
      {R"({"name":"run_*"})", {b}},
      {"{\"run_id\":" + std::to_string(r) + "}", {c, a}},
      {"{\"flow_id\":" + std::to_string(g) + "}", {d, b}},
      // Ids given as text are not integers: the filter is left out.
      {"{\"run_id\":\"" + std::to_string(r) + "\",\"name\":\"run*\"}", {d, b, a}},
      {R"({"limit":2})", {d, c}},
  };
  for (const auto& cs : cases) {
    auto v = ok(mcp::tool_list_events, cs.args);
    std::vector<int64_t> got = ints(v.find("events"));
    // Leave out the events the server recorded itself.
    std::erase_if(got, [&](int64_t id) { return id != a && id != b && id != c && id != d; });
    EXPECT_EQ(got, cs.want) << cs.args;
  }
  EXPECT_TRUE(ok(mcp::tool_list_events, R"({"limit":2})").find("next_cursor")->is_int());
}

TEST_F(RunsTools, CompareRunsChecksItsIdsFirst) {
  const auto f = flow("daily");
  const auto left = run(f, "good", ", parameters", ", '{\"day\":\"1\"}'");
  const auto right = run(f, "bad", ", parameters", ", '{\"day\":\"2\"}'");
  const std::string l = std::to_string(left), r = std::to_string(right);

  // Run 77 does not exist, yet the complaint is that the ids are equal: the arguments are checked
  // before a run is looked up.
  EXPECT_EQ(fail(mcp::tool_compare_runs, R"({"run_id":77,"other_run_id":77})"), "run_id and other_run_id must differ");
  EXPECT_EQ(fail(mcp::tool_compare_runs, R"({"run_id":77})"), "other_run_id must be an integer");
  EXPECT_EQ(fail(mcp::tool_compare_runs, R"({"other_run_id":77})"), "run_id must be an integer");
  EXPECT_EQ(fail(mcp::tool_compare_runs, "{\"run_id\":" + l + ",\"other_run_id\":77}"), "run 77 not found");
  // With both runs missing, the failure names run_id, so the left run is looked up first.
  EXPECT_EQ(fail(mcp::tool_compare_runs, "{\"run_id\":78,\"other_run_id\":77}"), "run 78 not found");

  auto a = ok(mcp::tool_compare_runs, "{\"run_id\":" + l + ",\"other_run_id\":" + r + "}");
  EXPECT_EQ(a.find("left")->find("id")->as_int(), left);
  EXPECT_EQ(a.find("right")->find("id")->as_int(), right);
  EXPECT_TRUE(a.find("same_flow")->as_bool());
  // Both runs have the parameter day, with the values 1 and 2, which counts as one change.
  EXPECT_EQ(a.find("summary")->find("parameters_changed")->as_int(), 1);
}

TEST_F(RunsTools, ListWaitingRunsShowsThePendingQuestion) {
  const auto f = flow("daily");
  const auto g = flow_in("other", "weekly");
  // The details are pasted between single quotes in the SQL, so they must not contain a single
  // quote themselves.
  const auto paused = [&](int64_t flow_id, const std::string& details) {
    return run(flow_id, "p", ", state_type, state_name, state_details", ", 'Paused', 'Paused', '" + details + "'");
  };
  // The three runs cover the topic's fallback: with none given, or with the number 5 in its place,
  // the answer says "input"; only a text is taken as it is. The prompt may be an object or a text
  // and is passed on in the form it was stored.
  const auto no_topic = paused(f, R"({"prompt":{"question":"ok?"},"index":2})");
  const auto number_topic = paused(f, R"({"topic":5})");
  const auto named = paused(g, R"({"topic":"approval","prompt":"ship it?"})");
  run(f, "running", ", state_type, state_name", ", 'Running', 'Running'");

  auto a = ok(mcp::tool_list_waiting_runs);
  // The run in state Running is left out, and the paused ones come newest first across both
  // projects.
  EXPECT_EQ(ints(a.find("runs")), (std::vector<int64_t>{named, number_topic, no_topic}));
  EXPECT_EQ(a.find("count")->as_int(), 3);
  EXPECT_TRUE(a.find("next_cursor")->is_null());
  const auto& items = a.find("runs")->as_array();
  EXPECT_EQ(json::to_string(*items[0].find("pending")), R"({"index":null,"prompt":"ship it?","topic":"approval"})");
  EXPECT_EQ(json::to_string(*items[1].find("pending")), R"({"index":null,"prompt":null,"topic":"input"})");
  EXPECT_EQ(json::to_string(*items[2].find("pending")), R"({"index":2,"prompt":{"question":"ok?"},"topic":"input"})");
  EXPECT_EQ(items[2].find("flow_id")->as_int(), f);
  EXPECT_EQ(items[2].find("state")->find("type")->as_string(), "Paused");

  EXPECT_EQ(ints(ok(mcp::tool_list_waiting_runs, R"({"project":"other"})").find("runs")),
            (std::vector<int64_t>{named}));
  auto one = ok(mcp::tool_list_waiting_runs, R"({"limit":1})");
  // The count is that of the page, not of all waiting runs: three are waiting and a limit of 1
  // gives 1.
  EXPECT_EQ(one.find("count")->as_int(), 1);
  EXPECT_TRUE(one.find("next_cursor")->is_int());
}

// A client that follows next_cursor as cursor reaches every run of the list once, newest first, and
// the list ends: runs made meanwhile (newer than the cursor) do not shift the pages, nor does a run
// that stops waiting.
TEST_F(RunsTools, ListsGoOnFromTheirCursorToTheEnd) {
  const auto f = flow("daily");
  const auto paused = [&] {
    return run(f, "p", ", state_type, state_name, state_details", ", 'Paused', 'Paused', '{}'");
  };
  struct Case {
    const char* name;
    mcp::ToolFn tool;
  };
  for (const Case& c :
       {Case{"list_runs", mcp::tool_list_runs}, Case{"list_waiting_runs", mcp::tool_list_waiting_runs}}) {
    // Runs left by the tool tested before would appear in this list, so each round starts with an
    // empty table.
    sql("DELETE FROM run");
    std::vector<int64_t> want;
    // Each new id goes to the front, which keeps the expected list newest first.
    for (int i = 0; i < 8; ++i) want.insert(want.begin(), paused());
    std::vector<int64_t> seen;
    std::string args = R"({"limit":3})";
    int pages = 0;
    // The bound only stops a cursor that never ends. Eight runs at three to a page need three
    // pages, so a sound list leaves the loop with pages at 2.
    for (; pages < 10; ++pages) {
      auto page = ok(c.tool, args);
      const auto ids = ints(page.find("runs"));
      seen.insert(seen.end(), ids.begin(), ids.end());
      // The count is compared only where the answer has one, so the loop serves both tools.
      if (const auto* count = page.find("count")) {
        EXPECT_EQ(count->as_int(), std::ssize(ids)) << c.name;
      }
      // The changes are made after the first page, while its cursor is already fixed. The first
      // page held want[0] to want[2], so want[4] has not been handed out yet.
      if (pages == 0) {
        paused();  // newer than the cursor: not in the pages that follow
        // A run of the second page stops waiting: it leaves the waiting list, and stays a run.
        const int64_t moved = want[4];
        sql("UPDATE run SET state_type = 'Running', state_name = 'Running' WHERE id = " + std::to_string(moved));
        // The run leaves the expected ids only for the waiting list. That list then gives three,
        // three and one, the second page being filled up with the next waiting run, so no run is
        // skipped.
        if (c.tool == mcp::tool_list_waiting_runs) want.erase(want.begin() + 4);
      }
      const json::Value* next = page.find("next_cursor");
      if (next->is_null()) break;
      // The cursor goes back exactly as the server wrote it, with the same limit.
      args = R"({"limit":3,"cursor":)" + next->dump() + "}";
    }
    EXPECT_LT(pages, 10) << c.name << ": the cursor never ended the list";
    // Comparing the whole sequence catches a run given twice, a run left out and a wrong order at
    // once.
    EXPECT_EQ(seen, want) << c.name;
  }
  // The cursor of the first page given as a text of digits goes on as the integer does; null is
  // the first page; anything else is refused rather than taken for the first page again.
  sql("DELETE FROM run");
  std::vector<int64_t> newest;
  for (int i = 0; i < 3; ++i) newest.insert(newest.begin(), paused());
  // The cursor is the id of the last run already seen and is itself excluded: starting from
  // newest[0], the page holds newest[1] and newest[2].
  const auto second = std::to_string(newest[0]);
  for (mcp::ToolFn tool : {mcp::tool_list_runs, mcp::tool_list_waiting_runs}) {
    EXPECT_EQ(ints(ok(tool, R"({"cursor":")" + second + R"("})").find("runs")),
              (std::vector<int64_t>{newest[1], newest[2]}));
    EXPECT_EQ(ints(ok(tool, R"({"cursor":null})").find("runs")), newest);
    EXPECT_EQ(fail(tool, R"({"cursor":"later"})"), "cursor must be an integer");
    EXPECT_EQ(fail(tool, R"({"cursor":2.5})"), "cursor must be an integer");
  }
}

TEST_F(RunsTools, ListFlowsByProjectAndGroup) {
  // Tags, schema and options are stored as JSON texts, and the answer has to give them as a list
  // and objects.
  const auto a = flow_in("shop", "orders", ", description, tags, parameter_schema, options",
                         ", 'Order intake', '[\"x\"]', '{\"type\":\"object\"}', '{\"retries\":2}'");
  const auto b = flow_in("shop", "refunds", ", flow_group", ", 'finance'");
  const auto c = flow_in("bank", "ledger", ", flow_group, error", ", 'finance', 'import failed'");

  auto all = ok(mcp::tool_list_flows);
  // The ids rise in the order a, b, c, so c in front shows that the list is sorted by project,
  // bank before shop, and not by age.
  EXPECT_EQ(ints(all.find("flows")), (std::vector<int64_t>{c, a, b}));  // by project, then name
  const auto& orders = all.find("flows")->as_array()[1];
  // The keys come in alphabetical order and do not include the group, although it can be filtered
  // on.
  EXPECT_EQ(keys(orders), (std::vector<std::string>{"description", "error", "id", "live", "name", "options",
                                                    "parameter_schema", "project", "tags"}));
  EXPECT_EQ(json::to_string(orders), R"({"description":"Order intake","error":null,"id":)" + std::to_string(a) +
                                         R"(,"live":false,"name":"orders","options":{"retries":2},)"
                                         R"("parameter_schema":{"type":"object"},"project":"shop","tags":["x"]})");
  EXPECT_EQ(all.find("flows")->as_array()[0].find("error")->as_string(), "import failed");

  EXPECT_EQ(ints(ok(mcp::tool_list_flows, R"({"project":"shop"})").find("flows")), (std::vector<int64_t>{a, b}));
  // A group is not bound to one project: finance takes in a flow of bank and one of shop.
  EXPECT_EQ(ints(ok(mcp::tool_list_flows, R"({"group":"finance"})").find("flows")), (std::vector<int64_t>{c, b}));
  // A group named like a project holds that project's flows that declared no other group.
  EXPECT_EQ(ints(ok(mcp::tool_list_flows, R"({"group":"shop"})").find("flows")), (std::vector<int64_t>{a}));
}

TEST_F(RunsTools, ListArtifactsNewestFirst) {
  const auto f = flow("daily");
  const auto r1 = run(f, "one");
  const auto r2 = run(f, "two");
  // The key is pasted into the SQL as it stands, so callers pass either a quoted text or NULL. The
  // id of the new row is returned.
  auto artifact = [&](int64_t run_id, const char* kind, const char* key) {
    return sql("INSERT INTO artifact (external_id, run_id, kind, key, data, created_at, updated_at) VALUES "
               "(randomblob(16), " + std::to_string(run_id) + ", '" + kind + "', " + key + ", '{}', 1, 1)");
  };
  const auto a = artifact(r1, "table", "'sales'");
  const auto b = artifact(r1, "markdown", "NULL");
  const auto c = artifact(r2, "table", "NULL");

  struct Case {
    std::string args;
    std::vector<int64_t> want;
  };
  // The last case joins flow and project with a limit: all three artifacts belong to that flow,
  // and the newest one is kept.
  const Case cases[] = {
      {"{}", {c, b, a}},
      {R"({"kind":"table"})", {c, a}},
      {R"({"key":"sales"})", {a}},
      {"{\"run_id\":" + std::to_string(r1) + "}", {b, a}},
      {R"({"flow":"daily","project":"proj","limit":1})", {c}},
  };
  for (const auto& cs : cases) EXPECT_EQ(ints(ok(mcp::tool_list_artifacts, cs.args).find("artifacts")), cs.want) << cs.args;
}

}  // namespace
}  // namespace mcp_reads_test

namespace mcp_reads_test {
namespace {

TEST_F(RunsTools, StoreFailuresAreReportedNotHidden) {
  const auto r = run(flow("daily"), "r");
  sql("DROP TABLE log");
  // The store is asked directly for the same logs, so the expected text comes from the failing
  // query itself and the wording of the database library is not written into the test.
  tolvane_store::read::LogFilter lf;
  lf.run_id = r;
  auto broken = store->logs(lf);
  ASSERT_FALSE(broken);
  EXPECT_EQ(fail(mcp::tool_run_logs, "{\"run_id\":" + std::to_string(r) + "}"),
            "internal error: " + broken.error().message());
  // The run itself can still be read here. The tool has to fail as a whole instead of answering
  // with an empty error_logs list, which would look like a run without warnings.
  EXPECT_EQ(fail(mcp::tool_explain_failure, "{\"run_id\":" + std::to_string(r) + "}"),
            "internal error: " + broken.error().message());

  // The waiting-run list words its failure with the store's own text.
  sql("ALTER TABLE run RENAME TO run_gone");
  // The run table is taken away only after the log checks, since explain_failure needs it to find
  // its run.
  tolvane_store::read::ListRunsFilter rf;
  rf.state_type = "Paused";
  auto gone = store->list_runs(rf);
  ASSERT_FALSE(gone);
  // The message stands here without the "internal error: " prefix that list_runs puts before the
  // same kind of failure.
  EXPECT_EQ(fail(mcp::tool_list_waiting_runs), gone.error().message());
  EXPECT_EQ(fail(mcp::tool_list_runs), "internal error: " + store->list_runs({}).error().message());
}

}  // namespace
}  // namespace mcp_reads_test
