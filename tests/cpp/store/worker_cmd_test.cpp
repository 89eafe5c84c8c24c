// Remote-worker rows: registration, heartbeat merge, flow lists, states and host reads.
#include "cmd_helpers.hpp"
#include "store/workers.hpp"

namespace store_test {
namespace {

namespace json = tolvane_core::json;
namespace wk = tolvane_store::workers;

// Drives the worker functions against a real store: registration, heartbeats, states, flow lists
// and deletion, then the reads of runs by host. The first test is one sequence on a single worker,
// where each step builds on the rows left by the one before, so its steps cannot be reordered. The
// second sets the host, times and states of its runs by raw SQL.
class WorkerCmdTest : public CmdTest {};

TEST_F(WorkerCmdTest, RegistrationHeartbeatAndState) {
  auto id = wk::register_worker(*store, "w1", "1.0", 8, 4, {}, {"/a"}, json::Value::object({{"a", 1}, {"b", 1}}).as_object());
  ASSERT_TRUE(id);
  auto w1 = wk::get_worker(*store, *id);
  ASSERT_TRUE(w1 && *w1);
  EXPECT_EQ((*w1)->state, "online");
  EXPECT_EQ((*w1)->registered_at, (*w1)->last_seen_at);

  ASSERT_TRUE(wk::touch_worker(*store, *id, json::Value::object({{"a", 2}}).as_object()));
  EXPECT_EQ(one("SELECT meta FROM worker"), R"({"a":2,"b":1})");
  EXPECT_TRUE(wk::touch_worker(*store, 999, {}));  // no such worker: no error

  EXPECT_TRUE(wk::set_worker_state(*store, *id, "draining").value_or(false));
  // Registering a known name again keeps the id and the draining state but replaces version, cpus
  // and meta.
  auto again = wk::register_worker(*store, "w1", "2.0", 16, 2, {}, {}, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(one("SELECT state || version || cpus || meta FROM worker"), "draining2.016{}");
  EXPECT_TRUE(wk::set_worker_state(*store, *id, "offline").value_or(false));
  // A heartbeat brings an offline worker back online.
  ASSERT_TRUE(wk::touch_worker(*store, *id, {}));
  EXPECT_EQ(one("SELECT state FROM worker"), "online");
  EXPECT_FALSE(wk::set_worker_processors(*store, 999, 1).value_or(true));

  ASSERT_TRUE(wk::set_worker_flows(*store, *id, {{3, "h3"}}));
  // The new list replaces the old, so flow 3 is gone. Of two entries for one flow the last wins,
  // which leaves two.
  ASSERT_TRUE(wk::set_worker_flows(*store, *id, {{flow, "h1"}, {2, "h2"}, {flow, "h1b"}}));
  auto counts = wk::worker_flow_counts(*store);
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::vector<std::pair<int64_t, int64_t>>{{*id, 2}}));
  auto details = wk::worker_flow_details(*store, *id);
  ASSERT_TRUE(details);
  ASSERT_EQ(details->size(), 1u);  // flow 2 does not exist
  EXPECT_EQ(std::get<3>((*details)[0]), "h1b");
  EXPECT_FALSE(wk::set_worker_flows(*store, 999, {{1, "h"}}));
  EXPECT_TRUE(wk::delete_worker(*store, *id).value_or(false));
  EXPECT_FALSE(wk::delete_worker(*store, *id).value_or(true));
}

TEST_F(WorkerCmdTest, HostReads) {
  const int64_t a = new_run(), b = new_run(), c = new_run();
  sql("UPDATE run SET host = 'w1', start_time = 10, state_type = 'Cancelling' WHERE id = " + std::to_string(a));
  sql("UPDATE run SET host = 'w1', start_time = 20, end_time = 30, state_type = 'Completed' WHERE id = " +
      std::to_string(b));
  sql("UPDATE run SET host = 'w1', start_time = 5, end_time = 6, state_type = 'Paused' WHERE id = " +
      std::to_string(c));
  // With 7 as the bound, c is left out because it ended at 6; a has no end and stays.
  auto runs = wk::runs_on_host(*store, "w1", 7, 10);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ(std::get<0>((*runs)[0]), a);
  auto by_flow = wk::runs_by_flow_on_host(*store, "w1", 0, 10);
  ASSERT_TRUE(by_flow);
  ASSERT_EQ(by_flow->size(), 1u);
  EXPECT_EQ((*by_flow)[0], (wk::HostFlowCounts{"f", 1, 0, 0, 0, 1, 30}));
}

}  // namespace
}  // namespace store_test
