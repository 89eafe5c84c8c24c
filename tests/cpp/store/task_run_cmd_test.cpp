// Task-run creation and log appends; event append and artifact upserts.
#include "cmd_helpers.hpp"

namespace store_test {
namespace {

// Creates task runs, appends logs and events and upserts artifacts through the store's commands,
// then reads the tables back with SQL to see what was really written. Each test makes its own run
// first, because the rows under test refer to one. Several checks select without a WHERE clause,
// so they rely on the table holding just the rows that test wrote. The calls go through the
// tolvane_store wrappers, except where a test must change the connection around the command and so
// calls it inside store->write.
class TaskRunCmdTest : public CmdTest {};

TEST_F(TaskRunCmdTest, CreationIsIdempotentByExternalId) {
  const int64_t run = new_run(), other = new_run();
  const Id a = tolvane_core::new_id(), b = tolvane_core::new_id();
  // No state is given, so state_type stays NULL and the query's second part is 1. The parents are
  // stored as a JSON array of id strings in the order given.
  auto first = tolvane_store::create_task_run(*store, w::CreateTaskRun{run, a, "t", "t", "t-0", {a, b}, 0});
  ASSERT_TRUE(first);
  EXPECT_EQ(one("SELECT parents || ',' || (state_type IS NULL) FROM task_run"),
            "[\"" + a.to_string() + "\",\"" + b.to_string() + "\"],1");
  // The same external id (even for another run) answers the existing row and changes nothing.
  auto same = tolvane_store::create_task_run(*store, w::CreateTaskRun{other, a, "x", "x", "x-0", {}, 3});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->first, first->first);
  EXPECT_EQ(one("SELECT run_id || ',' || name FROM task_run"), std::to_string(run) + ",t");
  // Same (run, pass, dynamic key) with a new id: the database refuses; another pass is fine.
  auto clash = tolvane_store::create_task_run(*store, w::CreateTaskRun{run, std::nullopt, "t", "t", "t-0", {}, 0});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "UNIQUE constraint failed: task_run.run_id, task_run.pass, task_run.dynamic_key");
  auto next_pass = tolvane_store::create_task_run(*store, w::CreateTaskRun{run, std::nullopt, "t", "t", "t-0", {}, 1});
  ASSERT_TRUE(next_pass);
  // With nullopt as the external id the store makes one itself, and it must be a version 7 UUID.
  EXPECT_EQ(next_pass->second.version(), 7u);
  // Run 999 does not exist. Its dynamic key t-9 is new, so the uniqueness rule cannot be what
  // refuses the row.
  auto orphan = tolvane_store::create_task_run(*store, w::CreateTaskRun{999, std::nullopt, "t", "t", "t-9", {}, 0});
  EXPECT_FALSE(orphan);
}

TEST_F(TaskRunCmdTest, ReadBackFailureIsAnErrorNotRowZero) {
  const int64_t run = new_run();
  const Id a = tolvane_core::new_id();
  ASSERT_TRUE(tolvane_store::create_task_run(*store, w::CreateTaskRun{run, a, "t", "t", "t-0", {}, 0}));
  // The second creation of `a` inserts nothing and must read the existing row back; refuse every
  // SELECT on the connection so that this read fails.
  auto r = store->write([&](tolvane_store::Connection& c) -> w::Result<std::pair<int64_t, Id>> {
    // SQLite asks the authorizer while it compiles a statement, and a denial makes that compile
    // fail. Only the SELECT action is denied, so a plain INSERT still goes through and the failure
    // lands on the read.
    sqlite3_set_authorizer(
        c.handle(),
        [](void*, int action, const char*, const char*, const char*, const char*) {
          return action == SQLITE_SELECT ? SQLITE_DENY : SQLITE_OK;
        },
        nullptr);
    auto out = w::create_task_run(c, w::CreateTaskRun{run, a, "t", "t", "t-0", {}, 0});
    // The authorizer belongs to the connection, not to this command. Left in place, it would
    // refuse the SELECTs of later commands on the same connection.
    sqlite3_set_authorizer(c.handle(), nullptr, nullptr);
    return out;
  });
  // The streamed message is evaluated only when the assertion fails, which means r holds a value,
  // so reading r->first there is valid.
  ASSERT_FALSE(r) << "answered row id " << r->first;
  EXPECT_EQ(r.error().kind(), tolvane_store::error::Kind::Sqlite);
}

TEST_F(TaskRunCmdTest, LogLinesResolveTaskRunsOnceAndFailAsAWhole) {
  const int64_t run = new_run();
  const Id t = tolvane_core::new_id(), unknown = tolvane_core::new_id();
  auto tr = tolvane_store::create_task_run(*store, w::CreateTaskRun{run, t, "t", "t", "t-0", {}, 0});
  ASSERT_TRUE(tr);
  // The second and third members are the task run's row id and its external id. An external id
  // that matches nothing is stored as NULL and the line is still counted. A given row id is stored
  // as it stands, even 12345, for which the test made no task run. Levels are not clamped: -5
  // comes back as -5.
  std::vector<w::NewLog> lines = {
      {run, std::nullopt, t, 20, "l", 1, "by external id"},
      {run, std::nullopt, unknown, 20, "l", 2, "unknown"},
      {run, 12345, t, 40, "l", 3, "row id wins"},
      {run, std::nullopt, std::nullopt, -5, "l", 4, "no task run"},
  };
  EXPECT_EQ(tolvane_store::append_logs(*store, lines).value_or(0), 4u);
  EXPECT_EQ(one("SELECT group_concat(coalesce(task_run_id, 'NULL') || ':' || level, ' ') FROM "
                "(SELECT * FROM log ORDER BY id)"),
            std::to_string(tr->first) + ":20 NULL:20 12345:40 NULL:-5");
  // The fallback 9 differs from the expected 0, so an error cannot pass for an empty append.
  EXPECT_EQ(tolvane_store::append_logs(*store, {}).value_or(9), 0u);
  // The four good lines are sent again with a fifth whose run is missing. The whole call is
  // undone, so the count stays at 4 rather than rising to 8.
  lines.push_back({999, std::nullopt, std::nullopt, 20, "l", 5, "no such run"});
  auto bad = tolvane_store::append_logs(*store, lines);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(one("SELECT COUNT(*) FROM log"), "4");
}

TEST_F(TaskRunCmdTest, EventsTakeTheRunsFlowAndConsecutiveSeqs) {
  namespace json = tolvane_core::json;
  const int64_t run = new_run();
  const int64_t other_flow = flow_named("g");
  // The event names a run but no flow, so the flow must come from the run. The payload lists b
  // before a, yet the stored text has its keys sorted.
  w::NewEvent e{"run.completed", json::Value::object({{"b", 1}, {"a", 2}}), {"run", "x", "r"}, {}, run, std::nullopt};
  auto one_ev = tolvane_store::append_event(*store, e);
  ASSERT_TRUE(one_ev);
  EXPECT_EQ(one_ev->first.flow_id, flow);
  EXPECT_EQ(one_ev->first.seq, one_ev->first.id);
  EXPECT_EQ(one_ev->first.payload.size(), 2u);
  EXPECT_EQ(one("SELECT payload || related FROM event"), R"({"a":2,"b":1}[])");

  w::NewEvent given = e;
  given.flow_id = other_flow;
  given.payload = json::Value();
  given.related = {{"flow", "p/f", "f"}, {"tag", "a", "a"}};
  // An event may name a run that does not exist: unlike a log line it is accepted, and it simply
  // has no flow.
  w::NewEvent no_run{"x", json::Value(), {}, {}, 999, std::nullopt};
  auto many = tolvane_store::append_events(*store, {given, no_run});
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 2u);
  EXPECT_EQ((*many)[1].first.seq, (*many)[0].first.seq + 1);
  EXPECT_EQ((*many)[0].first.flow_id, other_flow);
  EXPECT_TRUE((*many)[0].first.payload.empty());
  EXPECT_FALSE((*many)[1].first.flow_id);
  EXPECT_EQ(one("SELECT payload || related FROM event WHERE id = " + std::to_string((*many)[0].first.id)),
            R"(null[{"kind":"flow","id":"p/f","name":"f"},{"kind":"tag","id":"a","name":"a"}])");
}

TEST_F(TaskRunCmdTest, ArtifactUpserts) {
  const int64_t run = new_run();
  auto put = [&](std::optional<std::string> key, std::optional<Id> ext, std::string kind, std::string data,
                 std::optional<int64_t> task_run = std::nullopt) {
    return tolvane_store::upsert_artifact(*store, w::UpsertArtifact{run, task_run, kind, key, data, ext});
  };
  auto a = put("k", std::nullopt, "md", "1");
  auto b = put("k", tolvane_core::new_id(), "table", "2");  // keyed: replaces kind and data, keeps the id
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(one("SELECT kind || data FROM artifact"), "table2");
  // The fallback *a turns an error into a failed comparison, so this passes only if a different
  // row was written.
  EXPECT_NE(put("k", std::nullopt, "md", "3", 5).value_or(*a), *a);  // same key for a task run: another row
  const Id ext = tolvane_core::new_id();
  auto c = put(std::nullopt, ext, "md", "x");
  auto d = put(std::nullopt, ext, "link", "y");  // by external id: replaces only the data
  ASSERT_TRUE(c && d);
  EXPECT_EQ(*c, *d);
  EXPECT_EQ(one("SELECT kind || data FROM artifact WHERE id = " + std::to_string(*c)), "mdy");
  // With neither a key nor an external id there is nothing to match on, so each call adds a row.
  EXPECT_NE(put(std::nullopt, std::nullopt, "md", "z").value_or(*c), put(std::nullopt, std::nullopt, "md", "z").value_or(*c));
  EXPECT_FALSE(tolvane_store::upsert_artifact(*store, w::UpsertArtifact{999, std::nullopt, "md", std::nullopt, "", std::nullopt}));
}

}  // namespace
}  // namespace store_test
