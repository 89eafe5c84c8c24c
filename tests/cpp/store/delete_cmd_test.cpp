// Flow registration and deletion, run deletion, retention and reset; a deleted run's stored input
// and checkpoints go with it.
#include "cmd_helpers.hpp"

namespace store_test {
namespace {

class DeleteCmdTest : public CmdTest {
 protected:
  void seed_entries(int64_t run) {
    const std::string id = std::to_string(run);
    ASSERT_TRUE(tolvane_store::kv_set(*store, "run.input:" + id, R"({"answers":{},"v":2})"));
    ASSERT_TRUE(tolvane_store::kv_set(*store, "run.checkpoints:" + id, "{}"));
  }
  std::string entries(int64_t run) {
    const std::string id = std::to_string(run);
    return one("SELECT COUNT(*) FROM kv WHERE key IN ('run.input:" + id + "', 'run.checkpoints:" + id + "')");
  }
  void finish(int64_t run, StateType t, int64_t end) {
    sql("UPDATE run SET state_type = '" + std::string(tolvane_core::as_str(t)) + "', end_time = " +
        std::to_string(end) + " WHERE id = " + std::to_string(run));
  }
};

TEST_F(DeleteCmdTest, FlowRegistrationKeepsIdentityAndRefreshesTheRest) {
  const std::string before = one("SELECT external_id || created_at FROM flow WHERE id = " + std::to_string(flow));
  sql("UPDATE flow SET error = 'boom', description = 'd', flow_group = 'g'");
  w::UpsertFlow f{"p", "f", "m2", "/src2", std::nullopt, R"(["t"])", "{}", "", std::nullopt};
  auto again = tolvane_store::upsert_flow_full(*store, f);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, flow);
  EXPECT_EQ(one("SELECT external_id || created_at FROM flow"), before);
  EXPECT_EQ(one("SELECT module || ',' || (error IS NULL) || (description IS NULL) || (flow_group IS NULL) || ',' || "
                "options || ',' || tags || ',' || (last_seen_at >= created_at) FROM flow"),
            R"(m2,111,{},["t"],1)");
}

TEST_F(DeleteCmdTest, ADeletedRunsEntriesGoWithIt) {
  // delete_run
  const int64_t a = new_run();
  seed_entries(a);
  EXPECT_TRUE(tolvane_store::delete_run(*store, a).value_or(false));
  EXPECT_EQ(entries(a), "0");
  EXPECT_FALSE(tolvane_store::delete_run(*store, a).value_or(true));
  const int64_t next = new_run();
  EXPECT_GT(next, a);  // the row id does not come back

  // retention
  finish(next, StateType::Completed, 10);
  seed_entries(next);
  auto expired = tolvane_store::delete_expired_runs(*store, 100, 100, 0, 500);
  ASSERT_TRUE(expired);
  ASSERT_EQ(expired->size(), 1u);
  EXPECT_EQ(entries(next), "0");

  // flow deletion (one flow and the whole-flow command)
  const int64_t b = new_run();
  seed_entries(b);
  auto counts = tolvane_store::delete_flows(*store, {flow});
  ASSERT_TRUE(counts);
  EXPECT_EQ(w::to_json(*counts),
            R"({"flows":1,"runs":1,"task_runs":0,"logs":0,"events":0,"artifacts":0,"schedules":0,"backfills":0,)"
            R"("rules":0,"variables":0})");
  EXPECT_EQ(entries(b), "0");
  const int64_t f2 = flow_named("g");
  const int64_t c = new_run(std::nullopt, f2);
  seed_entries(c);
  EXPECT_TRUE(tolvane_store::delete_flow(*store, f2).value_or(false));
  EXPECT_EQ(entries(c), "0");

  // reset
  const int64_t f3 = flow_named("h");
  const int64_t d = new_run(std::nullopt, f3);
  seed_entries(d);
  ASSERT_TRUE(tolvane_store::kv_set(*store, "settings.x", "1"));
  auto r = tolvane_store::reset(*store, false, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->runs, 1);
  EXPECT_EQ(r->flows, 0);
  EXPECT_EQ(one("SELECT group_concat(key) FROM kv WHERE key NOT LIKE 'ids.%'"), "settings.x");
}

TEST_F(DeleteCmdTest, RetentionCutoffsKeepAndBackfills) {
  // Completed at the cutoff stays; a microsecond earlier goes. Failed uses its own cutoff.
  const int64_t at = new_run(), before = new_run(), failed = new_run(), running = new_run();
  finish(at, StateType::Completed, 1000);
  finish(before, StateType::Completed, 999);
  finish(failed, StateType::Failed, 999);
  sql("UPDATE run SET state_type = 'Running' WHERE id = " + std::to_string(running));
  auto r = tolvane_store::delete_expired_runs(*store, 1000, 500, 0, 500);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], (w::ExpiredRun{before, flow, "Completed", {}}));

  // keep spares the newest terminal runs of each flow; a negative keep spares none.
  for (int i = 0; i < 4; ++i) finish(new_run(), StateType::Completed, 1);
  auto kept = tolvane_store::delete_expired_runs(*store, 2000, 2000, 3, 500);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 3u);  // of six terminal runs (at, failed and four new), three stay
  auto all = tolvane_store::delete_expired_runs(*store, 2000, 2000, -1, 2);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);  // bounded by the limit

  // A backfill in progress protects its finished runs until it is cancelled.
  auto bf = tolvane_store::create_backfill(*store, w::CreateBackfill{flow, "d", "a", "b", 1.0, 1, 2, "{}"});
  ASSERT_TRUE(bf);
  const int64_t done = new_run(), open = new_run();
  sql("UPDATE run SET backfill_id = " + std::to_string(bf->first) + " WHERE id IN (" + std::to_string(done) + "," +
      std::to_string(open) + ")");
  finish(done, StateType::Completed, 1);
  sql("UPDATE run SET state_type = 'Scheduled' WHERE id = " + std::to_string(open));
  auto guarded = tolvane_store::delete_expired_runs(*store, 2000, 2000, 0, 500);
  ASSERT_TRUE(guarded);
  for (const auto& e : *guarded) EXPECT_NE(e.run_id, done);
  ASSERT_TRUE(tolvane_store::cancel_backfill(*store, bf->first));
  auto freed = tolvane_store::delete_expired_runs(*store, 2000, 2000, 0, 500);
  ASSERT_TRUE(freed);
  ASSERT_EQ(freed->size(), 1u);
  EXPECT_EQ((*freed)[0].run_id, done);
}

// The runs that retention selects, against the rule it keeps (written here as one statement that
// numbers every finished run of each flow), on a mixed history: three flows whose newest runs
// interleave finished runs with runs in progress, all nine state types and a run without one, end
// times that are missing (judged by the state time or the creation time), and backfills in
// progress, cancelled and done. Each case runs on the same history (its deletions are rolled
// back): with a limit above the count the one call answers exactly the rule's runs; with a small
// limit the calls until a short one delete exactly those runs, each call at most the limit, in
// ascending id.
TEST_F(DeleteCmdTest, RetentionSelectsWhatTheKeepAndAgeRuleSelects) {
  const int64_t f2 = flow_named("g"), f3 = flow_named("h");
  sql("INSERT INTO backfill (id, external_id, flow_id, parameter, start_value, end_value, interval_secs, concurrency, "
      "total, cancelled, created_at) VALUES (1, randomblob(16), " + std::to_string(flow) + ", 'd', 'a', 'b', 1, 1, 1, 0, 0), "
      "(2, randomblob(16), " + std::to_string(f2) + ", 'd', 'a', 'b', 1, 1, 1, 1, 0), "
      "(3, randomblob(16), " + std::to_string(f3) + ", 'd', 'a', 'b', 1, 1, 1, 0, 0)");
  const char* types[] = {"Completed", "Failed", "Cancelled", "Crashed", "Completed", "Scheduled",
                         "Completed", "Pending",   "Running", "Completed", "Paused",  "Cancelling", nullptr};
  const int64_t flows[] = {flow, f2, f3};
  uint32_t seed = 7;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int i = 0; i < 150; ++i) {
    const char* t = types[next(13)];
    const bool done = t && (std::string_view(t) == "Completed" || std::string_view(t) == "Failed" ||
                            std::string_view(t) == "Cancelled" || std::string_view(t) == "Crashed");
    const int64_t at = 100 + static_cast<int64_t>(next(1000));
    // End times: mostly set for finished runs; some missing (the state time judges), some without
    // a state time either (the creation time judges).
    const uint32_t shape = next(6);
    const std::string end = done && shape < 4 ? std::to_string(at) : "NULL";
    const std::string state_ts = shape == 5 ? "NULL" : std::to_string(at + 3);
    const uint32_t bf = next(8);
    const std::string backfill = bf < 3 ? std::to_string(bf + 1) : "NULL";
    sql("INSERT INTO run (external_id, flow_id, name, state_type, state_name, state_timestamp, created_at, end_time, "
        "backfill_id) VALUES (randomblob(16), " + std::to_string(flows[i % 3]) + ", 'r', " +
        (t ? "'" + std::string(t) + "'" : std::string("NULL")) + ", 'x', " + state_ts + ", " + std::to_string(at - 50) +
        ", " + end + ", " + backfill + ")");
  }
  // Backfill 1 keeps a run in progress, 3 has only finished runs (so it is done), 2 is cancelled.
  sql("UPDATE run SET state_type = 'Scheduled' WHERE id = (SELECT MIN(id) FROM run WHERE backfill_id = 1)");
  sql("UPDATE run SET state_type = 'Completed', end_time = 300 WHERE backfill_id = 3 AND (state_type IS NULL OR "
      "state_type NOT IN ('Completed', 'Failed', 'Cancelled', 'Crashed'))");

  auto rule = [&](int64_t cutoff, int64_t failed_cutoff, int64_t keep) {
    std::vector<int64_t> ids;
    for (auto& r : rows(
             "WITH ranked AS (SELECT id, ROW_NUMBER() OVER (PARTITION BY flow_id ORDER BY id DESC) AS rn FROM run "
             "WHERE state_type IN ('Completed', 'Failed', 'Cancelled', 'Crashed')) "
             "SELECT r.id FROM run r JOIN ranked k ON k.id = r.id WHERE k.rn > " + std::to_string(std::max<int64_t>(keep, 0)) +
             " AND COALESCE(r.end_time, r.state_timestamp, r.created_at) < CASE WHEN r.state_type IN ('Failed', 'Crashed') "
             "THEN " + std::to_string(failed_cutoff) + " ELSE " + std::to_string(cutoff) + " END "
             "AND (r.backfill_id IS NULL OR NOT EXISTS (SELECT 1 FROM backfill b WHERE b.id = r.backfill_id AND "
             "b.cancelled = 0 AND EXISTS (SELECT 1 FROM run o WHERE o.backfill_id = b.id AND o.state_type IS NOT NULL "
             "AND o.state_type NOT IN ('Completed', 'Failed', 'Cancelled', 'Crashed')))) ORDER BY r.id"))
      ids.push_back(std::stoll(r[0]));
    return ids;
  };
  // Every call of delete_expired_runs until a short one, on the writer, then rolled back.
  struct Calls {
    std::vector<std::vector<w::ExpiredRun>> answers;
  };
  auto calls = [&](int64_t cutoff, int64_t failed_cutoff, int64_t keep, int64_t limit) {
    Calls out;
    auto r = store->write([&](tolvane_store::Connection& c) -> std::expected<void, tolvane_store::StoreError> {
      for (;;) {
        auto batch = w::delete_expired_runs(c, cutoff, failed_cutoff, keep, limit);
        if (!batch) return std::unexpected(batch.error());
        out.answers.push_back(*batch);
        if (batch->size() < static_cast<std::size_t>(limit)) break;
      }
      return std::unexpected(tolvane_store::StoreError(tolvane_store::error::Invalid{"roll back"}));
    });
    EXPECT_FALSE(r) << "the deletions were rolled back";
    return out;
  };
  struct Case {
    int64_t cutoff, failed_cutoff, keep;
  };
  const Case cases[] = {
      {2000, 2000, 0},  {2000, 2000, 3}, {600, 600, 1},   {600, 300, 2},  {300, 800, 0},
      {800, 300, 10},   {600, 600, -1},  {2000, 2000, 60}, {50, 50, 0},   {400, 900, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "cutoff " << c.cutoff << ", failed " << c.failed_cutoff << ", keep " << c.keep);
    const std::vector<int64_t> expected = rule(c.cutoff, c.failed_cutoff, c.keep);
    auto single = calls(c.cutoff, c.failed_cutoff, c.keep, 500);
    ASSERT_EQ(single.answers.size(), 1u);
    std::vector<int64_t> got;
    for (const auto& e : single.answers[0]) {
      got.push_back(e.run_id);
      EXPECT_EQ(one("SELECT flow_id || state_type FROM run WHERE id = " + std::to_string(e.run_id)),
                std::to_string(e.flow_id) + e.state_type);
    }
    EXPECT_EQ(got, expected);
    auto batches = calls(c.cutoff, c.failed_cutoff, c.keep, 7);
    std::vector<int64_t> all;
    for (const auto& b : batches.answers) {
      EXPECT_LE(b.size(), 7u);
      EXPECT_TRUE(std::is_sorted(b.begin(), b.end(), [](auto& x, auto& y) { return x.run_id < y.run_id; }));
      for (const auto& e : b) all.push_back(e.run_id);
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, expected);
  }
  // The history holds what the cases need: runs that go, runs that keep spares, runs in progress.
  EXPECT_GT(rule(2000, 2000, 0).size(), rule(2000, 2000, 3).size());
  EXPECT_GT(rule(2000, 2000, 3).size(), 20u);
  EXPECT_EQ(one("SELECT COUNT(*) FROM run"), "150");
}

TEST_F(DeleteCmdTest, FlowRowsInBatchesAndEverythingReset) {
  const int64_t run = new_run();
  std::vector<w::NewLog> lines;
  for (int i = 0; i < 250; ++i) lines.push_back(w::NewLog{run, std::nullopt, std::nullopt, 20, "l", i, "m"});
  ASSERT_TRUE(tolvane_store::append_logs(*store, lines));
  std::vector<std::size_t> got;
  for (int i = 0; i < 4; ++i) got.push_back(tolvane_store::delete_flow_rows(*store, w::FlowRowKind::Logs, {flow}, 100).value_or(99));
  EXPECT_EQ(got, (std::vector<std::size_t>{100, 100, 50, 0}));

  const int64_t kept_flow = flow_named("keep");
  sql("INSERT INTO schedule (external_id, flow_id, spec, source, created_at, updated_at) VALUES "
      "(randomblob(16), " + std::to_string(kept_flow) + ", '{}', 'code', 0, 0), "
      "(randomblob(16), " + std::to_string(kept_flow) + ", '{}', 'ui', 0, 0), "
      "(randomblob(16), " + std::to_string(flow) + ", '{}', 'code', 0, 0)");
  sql("INSERT INTO rule (external_id, name, source, spec, created_at, updated_at) VALUES "
      "(randomblob(16), 'a', 'code', '{}', 0, 0), (randomblob(16), 'b', 'ui', '{}', 0, 0)");
  ASSERT_TRUE(tolvane_store::set_variable(*store, "v", "1", "[]", false));
  auto r = tolvane_store::reset(*store, true, {kept_flow});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->flows, 1);
  EXPECT_EQ(r->schedules, 2);
  EXPECT_EQ(r->rules, 1);
  EXPECT_EQ(r->variables, 1);
  EXPECT_EQ(one("SELECT group_concat(source) FROM schedule"), "code");
  EXPECT_EQ(one("SELECT group_concat(name) FROM rule"), "a");
}

TEST_F(DeleteCmdTest, FlowsAreDeletedOnlyWhileNoneOfTheirRunsIsInProgress) {
  const int64_t other = flow_named("other");
  new_run();
  const int64_t theirs = new_run(std::nullopt, other);
  const struct {
    const char* state;
    int64_t busy;  // 0: nothing in progress, the flows go
  } cases[] = {{"Pending", 1}, {"Running", 1}, {"Paused", 1}, {"Cancelling", 1}, {"Scheduled", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    sql(std::string("UPDATE run SET state_type = '") + c.state + "' WHERE id = " + std::to_string(theirs));
    auto r = tolvane_store::delete_flows_if_idle(*store, {flow, other});
    ASSERT_TRUE(r) << r.error().message();
    if (c.busy == 0) {
      ASSERT_TRUE(std::holds_alternative<w::DeletedCounts>(*r));
      EXPECT_EQ(std::get<w::DeletedCounts>(*r).flows, 2);
      EXPECT_EQ(std::get<w::DeletedCounts>(*r).runs, 2);
      EXPECT_EQ(one("SELECT COUNT(*) FROM run"), "0");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<w::BusyFlows>(*r));
    EXPECT_EQ(std::get<w::BusyFlows>(*r).active_runs, c.busy);
    EXPECT_EQ(one("SELECT COUNT(*) FROM flow"), "2");  // nothing deleted
    EXPECT_EQ(one("SELECT COUNT(*) FROM run"), "2");
  }
}

TEST_F(DeleteCmdTest, DeletedCountsSchemaRequiresTheTenCounts) {
  auto v = w::deleted_counts_schema().to_value();
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.find("description")->as_string(), "Rows deleted by a project removal or a reset.");
  const auto* req = v.find("required");
  ASSERT_TRUE(req && req->is_array());
  EXPECT_EQ(req->as_array().size(), 10u);
  EXPECT_EQ(v.find("properties")->find("task_runs")->find("format")->as_string(), "int64");
}

}  // namespace
}  // namespace store_test
