// GET /api/database, POST /api/database/backup and POST /api/database/reset against a real
// server: the answers and every refusal byte for byte, what each reset scope deletes and keeps,
// the guard (a second reset, run creation) and a failed copy that deletes nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>

#include "core/json/write.hpp"
#include "server/rules/runtime.hpp"
#include "server/upkeep/database.hpp"
#include "server/upkeep/metrics.hpp"
#include "sse_client.hpp"
#include "upkeep_fixture.hpp"

namespace {

using namespace upkeep_test;
namespace fs = std::filesystem;

// The tests that need rows write them first with `flow`, `run`, `history` or `sql`, and then start
// the server with `serve_with`. Afterwards they compare its replies with what is left in the
// store, reaching into `state()` where a condition is hard to bring about through requests.
class DatabaseApi : public UpkeepServer {
 protected:
  // `live` holds the ids of the flows this server serves. It decides which projects count as stale
  // and which flows a reset of everything keeps; by default none is served.
  void serve_with(std::vector<std::int64_t> live = {}) {
    serve([&](ServeConfig& c) {
      c.live_flows = live;
      c.python = "/bin/true";  // no engine ever starts work in these tests
    });
  }
  std::string home_text(const std::string& rest) { return (home.path / rest).string(); }
  testhttp::Reply reset(const std::string& body) { return call("POST", "/api/database/reset", body); }
  // A history: runs, a task run, logs, an event, an artifact, a backfill, a variable and rules.
  void history(std::int64_t flow_id) {
    // The expected counts below rest on these numbers: each call adds two runs, one task run, two
    // logs, one event, one variable and two rules. The task run and the logs belong to the
    // completed run.
    auto r = run(flow_id, "Completed", 5);
    run(flow_id, "Failed", 6);
    sql("INSERT INTO task_run (external_id, run_id, name, task_key, dynamic_key, created_at) VALUES "
        "(randomblob(16), " + std::to_string(r) + ", 't', 't', 't', 0)");
    sql("INSERT INTO log (run_id, level, logger, timestamp, message) VALUES (" + std::to_string(r) +
        ", 20, 'l', 1, 'a'), (" + std::to_string(r) + ", 20, 'l', 2, 'b')");
    sql("INSERT INTO event (external_id, kind, timestamp) VALUES (randomblob(16), 'custom.x', 1)");
    // The flow's id in the name keeps the variables of two calls apart.
    sql("INSERT INTO variable (name, value, created_at, updated_at) VALUES ('v" + std::to_string(flow_id) + "', '1', 0, 0)");
    // One rule comes from code and one from the console's side, with fire counts 4 and 2, so a
    // test can tell which source a reset keeps and whether the counts go back to zero.
    sql("INSERT INTO rule (external_id, name, source, spec, fire_count, created_at, updated_at) VALUES "
        "(randomblob(16), 'by-code', 'code', '{\"when\":{\"events\":[\"never.x\"]}}', 4, 0, 0), "
        "(randomblob(16), 'by-ui', 'ui', '{\"when\":{\"events\":[\"never.x\"]}}', 2, 0, 0)");
    // These keys carry ids of the history in their names, so a reset has to find them by prefix.
    sql("INSERT INTO kv (key, value, updated_at) VALUES ('run.input:" + std::to_string(r) + "', '{}', 0), "
        "('backfill.completed:" + std::to_string(flow_id) + "', '1', 0)");
  }
};

TEST_F(DatabaseApi, InformationOfAFreshHomeAndStaleProjects) {
  const auto a1 = flow("a1", "a"), a2 = flow("a2", "a");
  const auto b1 = flow("b1", "b"), b2 = flow("b2", "b");
  (void)a1, (void)a2, (void)b1;
  serve_with({b2});
  auto r = get("/api/database");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto v = parse(r.body).as_object();
  EXPECT_EQ(v.at("path").as_string(), home_text("db.sqlite"));
  EXPECT_GT(v.at("bytes").as_int(), 0);
  EXPECT_EQ(v.at("stale_projects").as_int(), 1);  // "a": none served; "b" has one served flow
  EXPECT_EQ(v.at("backup_dir").as_string(), home_text("backups"));
  EXPECT_EQ(v.at("backups").as_int(), 0);
  // The one event is the start-up's "flow.registered" of the served flow.
  EXPECT_NE(r.body.find(R"("counts":{"runs":0,"task_runs":0,"logs":0,"events":1,"artifacts":0,"variables":0,)"
                       R"("ui_rules":0,"ui_schedules":0})"),
            std::string::npos);
  // Keys in their declared order.
  EXPECT_EQ(r.body.substr(0, 9), R"({"path":")");
  // Searched in the raw text, since the order of the keys is what matters here and looking up
  // parsed values would not show it.
  EXPECT_NE(r.body.find(R"(,"counts":{"runs":0,)"), std::string::npos);
  EXPECT_NE(r.body.find(R"(,"stale_projects":1,"backup_dir":)"), std::string::npos);
}

TEST_F(DatabaseApi, BackupWritesACopyRecordsItAndCounts) {
  serve_with();
  auto r = call("POST", "/api/database/backup");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parse(r.body).as_object();
  const std::string path = v.at("path").as_string();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::path(path).parent_path(), home.path / "backups");
  EXPECT_EQ(v.at("backups").as_int(), 1);
  // The path goes through the JSON writer so that the expected text is escaped in the same way as
  // any JSON string.
  EXPECT_EQ(r.body, R"({"path":)" + json::to_string(json::Value(path)) + R"(,"backups":1})");
  EXPECT_EQ(column("SELECT value FROM kv WHERE key = 'backup.last_path'"), std::vector<std::string>{path});
  EXPECT_EQ(column("SELECT COUNT(*) FROM kv WHERE key = 'backup.last_at'"), std::vector<std::string>{"1"});

  // A second copy made right after the first needs a path of its own; otherwise it would replace
  // the first and the count would stay at 1.
  auto again = parse(call("POST", "/api/database/backup").body).as_object();
  EXPECT_NE(again.at("path").as_string(), path);
  EXPECT_EQ(again.at("backups").as_int(), 2);
  EXPECT_EQ(parse(get("/api/database").body).as_object().at("backups").as_int(), 2);

  // While a reset runs, a backup is still taken.
  state().resetting = true;
  // Only the flag is set here, with no reset running, which is enough to show that a backup does
  // not look at the guard.
  EXPECT_EQ(call("POST", "/api/database/backup").status, 200);
  state().resetting = false;
}

TEST_F(DatabaseApi, FailedCopiesAnswer500AndDeleteNothing) {
  const auto f = flow("f");
  history(f);
  serve_with();
  // A plain file takes the folder's place, so creating anything below it fails with error 20, "Not
  // a directory", on Linux.
  fs::remove_all(home.path / "backups");
  std::ofstream(home.path / "backups") << "not a folder";
  auto b = call("POST", "/api/database/backup");
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.body, R"x({"error":"could not copy the database: Not a directory (os error 20)"})x");

  // Without a "backup" key the reset makes a copy first, and the failure of that copy ends it
  // before the first deletion.
  auto r = reset(R"({"scope": "everything"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"x({"error":"could not copy the database, so nothing was deleted: Not a directory (os error 20)"})x");
  // Both runs and the variable that `history` wrote are still there.
  EXPECT_EQ(count("run"), 2);
  EXPECT_EQ(count("variable"), 1);
  // The guard has to be released on the failure path too, or every later reset and run creation
  // would be refused.
  EXPECT_FALSE(state().resetting.load());
  EXPECT_EQ(get("/api/health").status, 200);
}

TEST_F(DatabaseApi, ResetRefusalsByteForByte) {
  serve_with();
  // `json_type` chooses between the JSON and a plain text content type.
  struct Case {
    std::string body;
    bool json_type;
    int status;
    std::string answer;  // exact, or a prefix ending in "..."
  };
  // The content type is judged first: a valid body sent as plain text gets 415. Broken JSON gets
  // 400, and JSON of the wrong shape 422. A null scope counts as a missing one, scopes are
  // case-sensitive, and an unknown scope is repeated in the answer with its quotes, backslash and
  // newline escaped.
  const std::vector<Case> cases = {
      {R"({"scope":"history"})", false, 415, "Expected request with `Content-Type: application/json`"},
      {"{", true, 400, "Failed to parse the request body as JSON..."},
      {R"({"scope": 5})", true, 422, "Failed to deserialize the JSON body into the target type..."},
      {"[1]", true, 422, "Failed to deserialize the JSON body into the target type..."},
      {"{}", true, 422, R"({"error":"scope is required: \"history\" or \"everything\""})"},
      {R"({"scope": null, "backup": false})", true, 422, R"({"error":"scope is required: \"history\" or \"everything\""})"},
      {R"({"scope": "History"})", true, 422,
       R"({"error":"unknown scope \"History\": expected \"history\" or \"everything\""})"},
      {R"({"scope": "a\"b\\c\n"})", true, 422,
       R"({"error":"unknown scope \"a\\\"b\\\\c\\n\": expected \"history\" or \"everything\""})"},
  };
  for (const auto& c : cases) {
    auto c2 = testhttp::Conn::tcp(port());
    std::vector<std::string> headers = {"Host: 127.0.0.1"};
    if (c.json_type) headers.push_back("Content-Type: application/json");
    else headers.push_back("Content-Type: text/plain");
    c2.send(testhttp::request("POST", "/api/database/reset", headers, c.body));
    auto r = c2.read_reply();
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    // The three dots are cut off, and `rfind` from position 0 returns 0 only when the body starts
    // with what is left. Only the beginning is compared in these cases; the others have to match
    // in full.
    if (c.answer.ends_with("...")) EXPECT_EQ(r.body.rfind(c.answer.substr(0, c.answer.size() - 3), 0), 0u) << r.body;
    else EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // A refused request must not leave the guard set.
  EXPECT_FALSE(state().resetting.load());
}

TEST_F(DatabaseApi, GuardRefusesASecondResetAndRunCreation) {
  const auto f = flow("f");
  serve_with();
  // Setting the flag by hand gives the state of a running reset without having to time two
  // requests.
  state().resetting = true;  // a reset in progress
  auto r = reset(R"({"scope": "history"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"a reset is already running"})");
  // Run creation gets 503 and a request to try again, whereas the second reset gets 409.
  auto created = call("POST", "/api/flows/" + std::to_string(f) + "/runs", "{}");
  EXPECT_EQ(created.status, 503);
  EXPECT_EQ(created.body, R"({"error":"the database is being reset; try again in a moment"})");
  EXPECT_TRUE(state().resetting.load());  // the refused reset did not release another's guard
  state().resetting = false;
  // The same request goes through once the flag is cleared, so the guard alone caused the refusal.
  EXPECT_LT(call("POST", "/api/flows/" + std::to_string(f) + "/runs", "{}").status, 300);
}

// The reset forgets the marks kept in memory under run and backfill ids: a backfill that takes an
// old id again announces its completion.
TEST_F(DatabaseApi, ResetForgetsTheMarksKeptUnderOldIds) {
  serve_with();
  // The marks are put in directly; no run 7 or backfill 1 exists in the store, so the reset has to
  // clear the sets whole and not by the rows it deletes.
  state().overdue_flagged.insert(7);
  state().completed_backfills.insert(1);
  auto r = reset(R"({"scope": "history", "backup": false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(state().overdue_flagged.empty());
  EXPECT_TRUE(state().completed_backfills.empty());
}

TEST_F(DatabaseApi, HistoryScopeKeepsConfigurationAndEverythingKeepsWhatCodeDeclares) {
  // Both flows get the same history, but only `live` is served, so the second reset can show what
  // being served protects.
  const auto live = flow("live"), other = flow("other", "q");
  history(live);
  history(other);
  sql("INSERT INTO kv (key, value, updated_at) VALUES ('settings.retain_days', '9', 0)");
  serve_with({live});
  // Taken before the reset, so that the search below accepts only an announcement made afterwards.
  const auto seq_before = state().stream.latest();

  // The unknown key "colour" is ignored and not refused, and "backup": false gives a null
  // `backup_path` in the answer.
  auto h = reset(R"({"scope": "history", "backup": false, "colour": 1})");
  ASSERT_EQ(h.status, 200) << h.body;
  // Two histories give 4 runs, 2 task runs and 4 logs. The events are 3 because the start-up adds
  // one "flow.registered" for the served flow to the two written by hand.
  EXPECT_EQ(h.body,
            R"({"scope":"history","backup_path":null,"deleted":{"flows":0,"runs":4,"task_runs":2,"logs":4,)"
            R"("events":3,"artifacts":0,"schedules":0,"backfills":0,"rules":0,"variables":0}})");
  // Row counts are never negative, so a sum of 0 means that each of the four tables is empty.
  EXPECT_EQ(count("run") + count("log") + count("event") + count("task_run"), 0);
  EXPECT_EQ(count("flow"), 2);
  EXPECT_EQ(count("variable"), 2);
  // The rules themselves stay, but their counts, 2 * (4 + 2) = 12 in all, start again from zero.
  EXPECT_EQ(column("SELECT SUM(fire_count) FROM rule"), std::vector<std::string>{"0"});
  EXPECT_EQ(count("kv WHERE key LIKE 'run.input:%'"), 0);
  EXPECT_EQ(count("kv WHERE key LIKE 'backfill.completed:%'"), 0);
  EXPECT_EQ(column("SELECT value FROM kv WHERE key = 'settings.retain_days'"), std::vector<std::string>{"9"});
  bool announced = false;
  // The backlog may hold older events, so the sequence number is compared before the kind.
  for (const auto& e : state().stream.backlog())
    if (e->seq > seq_before && e->kind == "database.reset") {
      announced = true;
      EXPECT_EQ(e->key, "database");
      EXPECT_EQ(e->data, R"({"scope":"history"})");
    }
  EXPECT_TRUE(announced);

  // No "backup" key this time, so a copy is made and its path reported.
  auto e = reset(R"({"scope": "everything"})");
  ASSERT_EQ(e.status, 200) << e.body;
  auto v = parse(e.body).as_object();
  ASSERT_TRUE(v.at("backup_path").is_string());
  EXPECT_TRUE(fs::exists(v.at("backup_path").as_string()));
  // The history is already gone, so only configuration is left to count: the flow that is not
  // served, the two rules with source "ui" and both variables. No event is counted, so the first
  // reset's announcement was not stored as one.
  EXPECT_NE(e.body.find(R"(,"deleted":{"flows":1,"runs":0,"task_runs":0,"logs":0,"events":0,"artifacts":0,)"
                       R"("schedules":0,"backfills":0,"rules":2,"variables":2}})"),
            std::string::npos)
      << e.body;
  EXPECT_EQ(column("SELECT name FROM flow"), std::vector<std::string>{"live"});
  EXPECT_EQ(column("SELECT name FROM rule ORDER BY name"), (std::vector<std::string>{"by-code", "by-code"}));
  // The rules runtime's rule set follows the table.
  std::vector<std::string> loaded;
  // The rules held in memory have to be replaced together with the rows, or deleted rules could go
  // on firing.
  for (const auto& r : *tolvane_server::rules::rules_of(state())->all()) loaded.push_back(r->name);
  EXPECT_EQ(loaded, (std::vector<std::string>{"by-code", "by-code"}));
  EXPECT_EQ(count("variable"), 0);
  // A reset copy does not count as the last backup.
  EXPECT_EQ(count("kv WHERE key LIKE 'backup.%'"), 0);
  EXPECT_FALSE(state().resetting.load());
  // Run creation works again, and for the kept flow under its old id.
  EXPECT_LT(call("POST", "/api/flows/" + std::to_string(live) + "/runs", "{}").status, 300);
}

// After a reset the live stream replays nothing that the reset deleted: a client that last saw
// nothing (or anything from before) is told to resync, and what it is sent from then on is new.
TEST_F(DatabaseApi, ResetEmptiesTheStreamsReplay) {
  serve_with();
  // The payload carries a distinctive text, so a leak of the deleted event can be found in
  // whatever the stream sends.
  ASSERT_EQ(call("POST", "/api/events", R"({"name":"shop.restocked","payload":{"card":"4111-deleted"}})").status, 201);
  // The number of the last event before the reset; everything up to it must be gone from the
  // replay.
  const auto before = state().stream.latest();
  ASSERT_EQ(reset(R"({"scope": "history", "backup": false})").status, 200);

  // One client has seen nothing, the other all but the last event. Each would be owed a replay if
  // the old events were still held.
  for (const std::string since : {std::string("0"), std::to_string(before - 1)}) {
    ssetest::Client c;
    ASSERT_TRUE(c.open(port(), "/api/stream?since=" + since));
    ASSERT_TRUE(c.read_head());
    auto hello = c.next();
    ASSERT_TRUE(hello && hello->kind == "hello") << since;
    auto first = c.next();
    ASSERT_TRUE(first) << since;
    EXPECT_EQ(first->kind, "resync") << since;
    // The resync carries the latest number, so a client that continues from it misses nothing and
    // asks for nothing that was deleted.
    EXPECT_EQ(first->id, state().stream.latest()) << since;
    // Sent only after the resync has been read, so the client has to receive it live and not as
    // part of a replay.
    ASSERT_EQ(call("POST", "/api/events", R"({"name":"shop.opened","payload":{}})").status, 201);
    bool live = false;  // the new event, sent live
    // Other events may come first, so the loop reads on until the new one appears or the stream
    // gives nothing more, checking each for the deleted text.
    for (auto e = c.next(); e && !live; e = c.next()) {
      EXPECT_EQ(e->data.find("4111-deleted"), std::string::npos) << since << ": " << e->data;
      live = e->kind == "event.created" && e->data.find("shop.opened") != std::string::npos;
    }
    EXPECT_TRUE(live) << since;
  }
  // The reset does not start the numbering again: what is in the backlog now has numbers above the
  // old ones.
  for (const auto& e : state().stream.backlog()) EXPECT_GT(e->seq, before);
}

// A run's forced change is written before a reset deletes the run, and its update reaches the
// index only after the reset has rebuilt it from the emptied store: it brings back neither a
// count nor an entry of the deleted run.
TEST_F(DatabaseApi, AChangeThatReachesTheIndexAfterAResetLeavesNothingOfTheDeletedRun) {
  const auto f = flow("f");
  const auto r = run(f, "Paused", tolvane_core::now_micros());
  serve_with();
  // Without an entry in the index beforehand, its absence at the end would prove nothing.
  ASSERT_TRUE(state().index.get(r)) << "the paused run is held";
  std::mutex mu;
  std::function<void()> held;
  // The callback receives the rest of the work as a function. Keeping it instead of calling it
  // holds the change between its commit and the update of the index.
  state().transition_run_then(
      r, tolvane_core::State::make(tolvane_core::StateType::Running), true, std::nullopt,
      [&](std::function<void()> rest) {
        // The callback may run on another thread than the test, so `held` is touched only under
        // the mutex.
        std::lock_guard lk(mu);
        held = std::move(rest);
      },
      [](auto) {});
  ASSERT_TRUE(testsrv::wait_for([&] {
    std::lock_guard lk(mu);
    return static_cast<bool>(held);
  })) << "the forced change's commit";
  // The reset deletes the run while its update is still outstanding; it has to finish without
  // waiting for that update.
  ASSERT_EQ(reset(R"({"scope": "history", "backup": false})").status, 200);
  std::function<void()> rest;
  {
    std::lock_guard lk(mu);
    // Taken out under the lock but called after it is released, so the update never runs with the
    // mutex held. The exchange leaves `held` empty.
    rest = std::exchange(held, nullptr);
  }
  // The late update arrives now, for a run that the store no longer has.
  rest();
  EXPECT_FALSE(state().index.get(r));
  const auto counts = state().index.counts(std::nullopt);
  EXPECT_EQ(counts.active, 0);
  // Every state's count is checked, since a late update could add to the new state or take from
  // the old one and leave a number other than zero in either.
  for (const auto& [type, n] : counts.runs) EXPECT_EQ(n, 0) << type;
}

}  // namespace

namespace {

TEST(UpkeepSchemas, ComponentsAndTheirRequiredProperties) {
  std::vector<std::string> names;
  for (const auto& [name, schema] : tolvane_server::database::components()) names.push_back(name);
  for (const auto& [name, schema] : tolvane_server::metrics::history_components()) names.push_back(name);
  // The order counts as well: the database's components come first, then those of the metrics
  // history.
  EXPECT_EQ(names, (std::vector<std::string>{"DatabaseInfo", "TableCounts", "BackupResult", "ResetBody", "ResetResult",
                                             "DeletedCounts", "MetricsHistory", "Sample"}));
  for (const auto& [name, schema] : tolvane_server::database::components()) {
    const std::string text = schema.to_json();
    if (name == "ResetBody") {
      // The schema marks nothing as required although a missing scope is refused: the handler
      // answers that case itself, with its own message.
      EXPECT_EQ(text.find("\"required\""), std::string::npos) << text;
    }
    if (name == "ResetResult") {
      // `backup_path` is left out of the required properties; it is null when no copy was made.
      EXPECT_NE(text.find(R"("required":["scope","deleted"])"), std::string::npos) << text;
    }
    if (name == "DatabaseInfo") {
      EXPECT_NE(text.find("Projects none of whose flows this server serves."), std::string::npos);
    }
  }
}

}  // namespace
