// A database reset while real engine processes (a shell engine speaking the engine protocol,
// started through the configured interpreter) hold runs and ignore the cancel: every run is
// stopped before the copy and the deletion, run creation and engine work requests are refused
// while the reset runs, the store is empty afterwards and the server takes new work at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <fstream>
#include <future>
#include <sstream>

#include "server/engines/engine_host.hpp"
#include "server/engines/engine_proc.hpp"
#include "server/engines/supervisor.hpp"
#include "store/writes.hpp"
#include "upkeep_fixture.hpp"

extern char** environ;

namespace {

using namespace upkeep_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Started as "<python> -m tolvane.engine --engine-id ID --source-dir S --module M": asks for work,
// logs each run it is handed, then keeps it and outlives SIGTERM (only SIGKILL ends it).
const char* kEngine = R"SH(#!/bin/sh
id="$4"; src="$6"; mod="$8"
log="$ENGINE_TEST_DIR/log"
i=0
while [ ! -s "$TOLVANE_HOME/server.json" ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done
port=$(sed -n 's/.*"port": \([0-9]*\).*/\1/p' "$TOLVANE_HOME/server.json")
while :; do
  ans=$(curl -s -H 'Content-Type: application/json' -d "{\"engine_id\":\"$id\",\"pid\":$$,\"source_dir\":\"$src\",\"module\":\"$mod\",\"wait_ms\":500}" "http://127.0.0.1:$port/api/engine/work") || exit 1
  case "$ans" in *'"exit":true'*) echo "exit $id" >> "$log"; exit 0;; esac
  run=$(echo "$ans" | sed -n 's/.*"run_id":\([0-9]*\).*/\1/p')
  [ -z "$run" ] && continue
  echo "handed $id $run" >> "$log"
  trap 'echo "term $id" >> "$log"' TERM
  while :; do sleep 60 & wait $!; done
done
)SH";

class ResetWithEngines : public UpkeepServer {
 protected:
  testsrv::TempDir dir;
  std::int64_t flow_id = 0;

  void SetUp() override {
    UpkeepServer::SetUp();
    std::ofstream(dir.path / "python") << kEngine;
    fs::permissions(dir.path / "python", fs::perms::owner_all);
    ::setenv("ENGINE_TEST_DIR", dir.path.c_str(), 1);
    fs::create_directories(dir.path / "src" / "etl");
    std::ofstream(dir.path / "src" / "etl" / "daily.py") << "\n";
    tolvane_store::writer::UpsertFlow f;
    f.project = "p";
    f.name = "f";
    f.module = "etl.daily";
    f.source_dir = (dir.path / "src").string();
    auto id = tolvane_store::upsert_flow_full(*store, f);
    ASSERT_TRUE(id);
    flow_id = *id;
  }
  void TearDown() override {
    if (server) {
      auto pool = pool_of(state());
      for (auto& e : pool->engines_snapshot())
        if (e.child) (void)e.child->signal(SIGKILL);
      server->stop();
      wait_for([&] { return pool->unreaped_children() == 0; }, 5s);
    }
    UpkeepServer::TearDown();
  }
  testhttp::Reply reset(const std::string& body) { return call("POST", "/api/database/reset", body); }
  std::vector<std::string> handed() {
    std::vector<std::string> out;
    std::ifstream in(dir.path / "log");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("handed ", 0) == 0) out.push_back(line.substr(line.rfind(' ') + 1));
    return out;
  }
  std::int64_t due_run() {
    tolvane_store::writer::CreateRun r;
    r.flow_id = flow_id;
    r.name = "run";
    r.state = tolvane_core::State::make(tolvane_core::StateType::Scheduled);
    auto id = tolvane_store::create_run_full(*store, r);
    EXPECT_TRUE(id);
    return id ? id->first : 0;
  }
};

// The states of the runs in a database file.
std::vector<std::string> states_in(const std::string& path) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return {"<cannot open>"};
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT state_type || ':' || COALESCE(state_message, '') FROM run ORDER BY id", -1, &st, nullptr);
  while (st && sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

TEST_F(ResetWithEngines, StopsEveryRunRefusesWorkMeanwhileAndServesRightAfter) {
  const auto a = due_run(), b = due_run();
  serve([&](ServeConfig& c) {
    c.python = (dir.path / "python").string();
    c.max_engines = 2;
    c.cancel_grace_secs = 1;
  });
  ASSERT_TRUE(wait_for([&] { return handed().size() == 2; })) << "both runs handed to engines";
  for (auto id : {a, b}) {  // the engines start their runs (each holds the first lease)
    auto moved = state().transition_run(id, tolvane_core::State::make(tolvane_core::StateType::Running), false, 1);
    ASSERT_TRUE(moved && std::holds_alternative<Applied>(*moved));
  }

  auto answer = std::async(std::launch::async, [&] { return reset(R"({"scope": "history"})"); });
  ASSERT_TRUE(wait_for([&] { return state().resetting.load(); }, 5s))
      << "the reset took its guard: " << answer.get().body;
  // The engines ignore the cancel, so the stop phase lasts about twice the cancel grace.
  auto work = call("POST", "/api/engine/work",
                   R"({"engine_id":"probe","pid":1,"source_dir":"/x","module":"m","wait_ms":0})");
  auto created = call("POST", "/api/flows/" + std::to_string(flow_id) + "/runs", "{}");
  auto r = answer.get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(work.body, R"({"run":null,"exit":true})");
  EXPECT_EQ(created.status, 503);
  EXPECT_EQ(created.body, R"({"error":"the database is being reset; try again in a moment"})");

  auto v = parse(r.body).as_object();
  EXPECT_EQ(v.at("deleted").as_object().at("runs").as_int(), 2);
  // The copy taken before the deletion shows both runs ended.
  for (const auto& s : states_in(v.at("backup_path").as_string())) EXPECT_EQ(s.rfind("Cancelled:", 0), 0u) << s;
  EXPECT_EQ(count("run"), 0);
  EXPECT_EQ(count("task_run") + count("log"), 0);
  EXPECT_EQ(state().index.active_runs().size(), 0u);
  EXPECT_FALSE(state().resetting.load());

  // Usable at once: a new run is created and handed to an engine.
  auto again = call("POST", "/api/flows/" + std::to_string(flow_id) + "/runs", "{}");
  ASSERT_LT(again.status, 300) << again.body;
  const auto id = std::to_string(parse(again.body).as_object().at("id").as_int());
  ASSERT_TRUE(wait_for([&] { return handed().size() == 3; })) << "the new run handed to an engine";
  EXPECT_EQ(handed().back(), id);
}

// A run whose row names some process (the pid is only a number read from the row): the reset's
// cancel of held runs signals nothing, and the run is still ended and deleted.
TEST_F(ResetWithEngines, NeverSignalsAPidReadFromARunRow) {
  pid_t other = 0;
  const char* argv[] = {"sleep", "30", nullptr};
  ASSERT_EQ(::posix_spawnp(&other, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  const auto id = due_run();
  ASSERT_TRUE(tolvane_store::transition_run(*store, id, tolvane_core::State::make(tolvane_core::StateType::Running),
                                            false));
  ASSERT_TRUE(tolvane_store::set_run_engine(*store, id, other, std::nullopt));
  serve([&](ServeConfig& c) {
    c.python = (dir.path / "python").string();
    c.cancel_grace_secs = 1;
  });
  ASSERT_TRUE(state().index.get(id)) << "the run is adopted with its recorded engine";

  auto r = reset(R"({"scope": "history", "backup": false})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(count("run"), 0);
  int status = 0;
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "the process was signalled";
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

}  // namespace
