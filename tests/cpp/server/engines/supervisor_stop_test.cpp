// The engine pool's side of run cancellation and deletion: what it answers about a run, how the
// engine of a deleted run (or of a run whose flow was deleted) is told to stop while the run's
// grants go back to the pool, and the server-information views of the pool.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/json/write.hpp"
#include "fixture.hpp"
#include "server/engines/supervisor.hpp"

using namespace tolvane_server;
using testsrv::TempDir;
namespace json = tolvane_core::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The interpreter path doesn't exist, so an engine gets into this pool only when a test calls
// take_work in its name. The single gpu unit makes grants easy to read: free_units is 0 while a
// run holds it and 1 otherwise.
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

// Polls without blocking: waitpid with WNOHANG returns 0 while the child still runs, and the pid
// once it has ended and been reaped here. ECHILD counts as ended too, since the child may already
// have been reaped elsewhere in this process.
bool gone(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

TEST(SupervisorStop, DeletedRunOnAWorkerEngineGetsACancelAndFreesItsGrants) {
  auto p = pool();
  // Worker 7 has to be known, with a slot, before w7-1 asks for work; an engine whose worker has
  // no slot is told to idle.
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
  // The stop for a worker's engine travels as a queued command, which the worker's next heartbeat
  // collects.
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
  // The run was still queued and held no grant, so the count must stay at 1 and not rise to 2.
  EXPECT_DOUBLE_EQ(p->free_units("gpu"), 1.0);
}

TEST(SupervisorStop, StopsTheEngineOfARunAndFreesItsSlot) {
  TempDir dir;
  const fs::path script = dir.path / "python";
  // exec replaces the shell with sleep under the same pid, so a signal to the child reaches the
  // sleeper itself. Its 60 seconds outlast the 30 second wait below, so an end seen there is not
  // sleep running out.
  std::ofstream(script) << "#!/bin/sh\nexec sleep 60\n";
  fs::permissions(script, fs::perms::owner_all);
  SupervisorConfig c;
  c.python = script.string();
  c.home = dir.path.string();
  c.max_engines = 1;
  c.cpu_cap = 1;
  c.resources = {{"gpu", 1}};
  Supervisor sup(std::move(c));

  const EngineKey key{"/srv", "flows.a", false, 0};
  QueuedRun q;
  q.run_id = 9;
  q.flow_id = 1;
  q.key = key;
  q.needs = {{"gpu", 1}};
  sup.enqueue(q);
  sup.ensure_capacity();
  auto engines = sup.engines_snapshot();
  ASSERT_EQ(engines.size(), 1u);
  const Engine e = engines[0];
  ASSERT_TRUE(e.child);
  // The script never asks for work, so the test asks with the started process's own id and pid.
  ASSERT_EQ(sup.take_work(e.id, e.child->pid(), key).kind, WorkKind::Run);
  sup.handoff_done(9);
  EXPECT_EQ(sup.free_units("gpu"), 0);
  EXPECT_EQ(sup.queue_len(), 0u);

  auto views = sup.engines_json();
  ASSERT_EQ(views.size(), 1u);
  const auto& o = views[0].as_object();
  EXPECT_EQ(o.at("current_run").as_int(), 9);
  EXPECT_EQ(o.at("id").as_string(), e.id);
  EXPECT_EQ(o.at("module").as_string(), "flows.a");
  EXPECT_EQ(o.at("pid").as_int(), e.child->pid());
  EXPECT_EQ(o.at("uptime_secs").as_int(), 0);
  EXPECT_EQ(o.size(), 11u);

  sup.stop_deleted_run(9, e.id);
  bool ended = false;
  for (int i = 0; i < 3000 && !ended; ++i) {  // up to 30 s
    ended = gone(e.child->pid());
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(sup.free_units("gpu"), 1);
  EXPECT_TRUE(sup.engines_json()[0].as_object().at("current_run").is_null());
  // Signals only a child not yet reaped; after reaping, the pid could belong to another process.
  if (!ended) (void)e.child->signal(SIGKILL);
}
