// Row ids that other rows or peers keep after a delete are never given to a new row.
#include "cmd_helpers.hpp"
#include "store/workers.hpp"

namespace store_test {
namespace {

namespace wk = tolvane_store::workers;

class RowIdsTest : public CmdTest {
 protected:
  int64_t worker(const std::string& name) {
    auto id = wk::register_worker(*store, name, "1.0", 2, 1, {}, {}, {});
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  int64_t schedule() {
    w::ScheduleWrite s;
    s.flow_id = flow;
    s.spec = R"({"kind":"continuous","delay":3600})";
    auto id = tolvane_store::upsert_schedule(*store, s);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  int64_t rule(const std::string& name) {
    w::RuleWrite r;
    r.name = name;
    r.spec = "{}";
    auto id = tolvane_store::upsert_rule(*store, r);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  int64_t backfill(int64_t flow_id) {
    w::CreateBackfill b;
    b.flow_id = flow_id;
    b.parameter = "day";
    b.start_value = b.end_value = "2024-01-01";
    b.interval_secs = 86400;
    b.concurrency = 1;
    b.total = 1;
    b.extra_parameters = "{}";
    auto id = tolvane_store::create_backfill(*store, b);
    EXPECT_TRUE(id) << id.error().message();
    return id ? id->first : 0;
  }
};

// For each table: two rows, the newer one deleted, then a new row. SQLite alone would give the
// new row the deleted one's id.
TEST_F(RowIdsTest, ADeletedRowsIdIsNotGivenAgain) {
  struct Case {
    const char* table;
    std::function<int64_t(int)> create;  // the n-th row
    std::function<void(int64_t)> remove;
  };
  const std::vector<Case> cases = {
      {"worker", [&](int n) { return worker("w" + std::to_string(n)); },
       [&](int64_t id) { ASSERT_TRUE(wk::delete_worker(*store, id).value_or(false)); }},
      {"schedule", [&](int) { return schedule(); },
       [&](int64_t id) { ASSERT_TRUE(tolvane_store::delete_schedule(*store, id).value_or(false)); }},
      {"rule", [&](int n) { return rule("r" + std::to_string(n)); },
       [&](int64_t id) { ASSERT_TRUE(tolvane_store::delete_rule(*store, id).value_or(false)); }},
      {"flow", [&](int n) { return flow_named("g" + std::to_string(n)); },
       [&](int64_t id) { ASSERT_TRUE(tolvane_store::delete_flow(*store, id).value_or(false)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const int64_t a = c.create(1), b = c.create(2);
    ASSERT_GT(b, a);
    c.remove(b);
    const int64_t next = c.create(3);
    EXPECT_GT(next, b);
    // Also across a reopen of the store.
    c.remove(next);
    store.reset();
    store = open_ok(dir.path());
    ASSERT_TRUE(store);
    EXPECT_GT(c.create(4), next);
  }
}

TEST_F(RowIdsTest, ABackfillDeletedWithItsFlowLeavesItsIdBehind) {
  const int64_t other = flow_named("other");
  const int64_t first = backfill(other);
  ASSERT_TRUE(tolvane_store::delete_flow(*store, other).value_or(false));
  EXPECT_EQ(one("SELECT COUNT(*) FROM backfill"), "0");
  EXPECT_GT(backfill(flow), first);
  EXPECT_GT(flow_named("other"), other);
}

// A known name keeps its id and does not use up another; a database written before the mark
// existed goes on from its largest id.
TEST_F(RowIdsTest, RegisteringAgainKeepsTheIdAndOldDatabasesGoOnFromTheirLargestId) {
  const int64_t a = worker("a");
  EXPECT_EQ(worker("a"), a);
  EXPECT_EQ(worker("b"), a + 1);
  sql("DELETE FROM kv WHERE key = 'ids.worker'");
  sql("UPDATE worker SET id = 40 WHERE name = 'b'");
  EXPECT_EQ(worker("c"), 41);
}

}  // namespace
}  // namespace store_test
