// The engine pool's side of run cancellation and deletion: what it answers about a run, and how
// the engine of a deleted run is told to stop while the run's grants go back to the pool.
#include <gtest/gtest.h>

#include "core/json/write.hpp"
#include "server/supervisor.hpp"

using namespace tolvane_server;
namespace json = tolvane_core::json;

namespace {

std::unique_ptr<Supervisor> pool() {
  SupervisorConfig c;
  c.python = "/nonexistent/python";  // nothing here may start a process
  c.max_engines = 2;
  c.cpu_cap = 8;
  c.resources = {{"gpu", 1.0}};
  return std::make_unique<Supervisor>(std::move(c));
}

QueuedRun queued(std::int64_t id) {
  QueuedRun r;
  r.run_id = id;
  r.flow_id = 1;
  r.key = EngineKey{"/srv", "m", false, 0};
  r.needs = {{"gpu", 1.0}};
  return r;
}

}  // namespace

TEST(SupervisorStop, DeletedRunOnAWorkerEngineGetsACancelAndFreesItsGrants) {
  auto p = pool();
  p->sync_worker(7, "box", 1, "online", {1});
  p->enqueue(queued(5));
  EXPECT_TRUE(p->run_queued(5));
  EXPECT_FALSE(p->run_held(5));
  ASSERT_EQ(p->take_work("w7-1", 4242, EngineKey{"/srv", "m", false, 0}).kind, WorkKind::Run);
  p->handoff_done(5);
  EXPECT_FALSE(p->run_queued(5));
  EXPECT_TRUE(p->run_held(5));
  EXPECT_DOUBLE_EQ(p->free_units("gpu"), 0.0);

  p->stop_deleted_run(5, std::string("w7-1"));
  auto cmds = p->worker_heartbeat(7, {"w7-1"});
  ASSERT_TRUE(cmds);
  ASSERT_EQ(cmds->size(), 1u);
  EXPECT_EQ(json::to_string((*cmds)[0]), R"({"cmd":"cancel","engine_id":"w7-1","run_id":5})");
  EXPECT_FALSE(p->run_held(5));
  EXPECT_DOUBLE_EQ(p->free_units("gpu"), 1.0);
}

TEST(SupervisorStop, DeletedRunWithoutAnEngineOnlyReleasesItsPlace) {
  auto p = pool();
  p->enqueue(queued(6));
  // No engine record: nothing is signalled.
  p->stop_deleted_run(6, std::nullopt);
  EXPECT_FALSE(p->run_queued(6));
  EXPECT_DOUBLE_EQ(p->free_units("gpu"), 1.0);
}
