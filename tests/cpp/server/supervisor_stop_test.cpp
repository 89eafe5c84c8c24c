// Stopping the engine of a run whose row is gone (its flow was deleted): the local engine process
// ends, the pool's slot and grants come back, and the server-information views follow.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/json/write.hpp"
#include "server/supervisor.hpp"

using namespace tolvane_server;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/tolvane-stop-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

bool gone(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

TEST(SupervisorStop, StopsTheEngineOfARunAndFreesItsSlot) {
  TempDir dir;
  const fs::path script = dir.path / "python";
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
  ASSERT_EQ(sup.take_work(e.id, *e.child, key).kind, WorkKind::Run);
  sup.handoff_done(9);
  EXPECT_EQ(sup.free_units("gpu"), 0);
  EXPECT_EQ(sup.queue_len(), 0u);

  auto views = sup.engines_json();
  ASSERT_EQ(views.size(), 1u);
  const auto& o = views[0].as_object();
  EXPECT_EQ(o.at("current_run").as_int(), 9);
  EXPECT_EQ(o.at("id").as_string(), e.id);
  EXPECT_EQ(o.at("module").as_string(), "flows.a");
  EXPECT_EQ(o.at("pid").as_int(), *e.child);
  EXPECT_EQ(o.at("uptime_secs").as_int(), 0);
  EXPECT_EQ(o.size(), 11u);

  EXPECT_TRUE(sup.stop_run_engine(9, e.id, std::nullopt));
  sup.run_finished(9);
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = gone(*e.child);
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(sup.free_units("gpu"), 1);
  EXPECT_TRUE(sup.engines_json()[0].as_object().at("current_run").is_null());
  // A run no engine holds: nothing to tell.
  EXPECT_FALSE(sup.stop_run_engine(10, std::nullopt, std::nullopt));
  if (!ended) ::kill(-*e.child, SIGKILL);
}

TEST(SupervisorStop, ARemoteEngineGetsACancelCommand) {
  SupervisorConfig c;
  c.home = "/tmp";
  Supervisor sup(std::move(c));
  sup.sync_worker(3, "box", 2, "online", {});
  EXPECT_TRUE(sup.stop_run_engine(11, "w3-1", std::nullopt));
  auto cmds = sup.worker_heartbeat(3, {});
  ASSERT_TRUE(cmds);
  ASSERT_EQ(cmds->size(), 1u);
  EXPECT_EQ(tolvane_core::json::to_string((*cmds)[0]), R"({"cmd":"cancel","engine_id":"w3-1","run_id":11})");
}

}  // namespace
