// Fixture of the schedule endpoint tests: a real store and a real started server (scheduler,
// engine pool) on 127.0.0.1. Engines are started through a stand-in interpreter that never asks
// for work, so queued runs stay in line until a test moves them.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/schedule/schedule_json.hpp"
#include "core/time.hpp"
#include "fixture.hpp"
#include "server/engines/engine_host.hpp"
#include "server/engines/engine_proc.hpp"
#include "server/engines/supervisor.hpp"
#include "server/schedule/scheduler.hpp"
#include "server/server.hpp"
#include "server/state.hpp"
#include "sql_helpers.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace schedules_test {

namespace json = tolvane_core::json;
namespace sc = tolvane_core::schedule;
namespace w = tolvane_store::writer;
namespace fs = std::filesystem;
using namespace tolvane_server;
using namespace std::chrono_literals;
using tolvane_core::State;
using tolvane_core::StateType;

// One second in the microseconds that now() returns, so now() + 5 * kSec lies five seconds ahead.
inline constexpr std::int64_t kSec = 1'000'000;

using testsrv::wait_for;

// Goes through the JSON writer, so a message with quotes or backslashes comes out escaped and can
// be compared with an answer body as text.
inline std::string error_body(const std::string& message) {
  return json::write_to_string([&](json::Writer& wr) {
    wr.begin_object();
    wr.field("error", message);
    wr.end_object();
  });
}

// SetUp opens the store and writes the interpreter but starts no server. A test can therefore seed
// data with flow() and sql() first and then call start(); call(), state(), scheduler() and
// published() dereference srv and need that start.
struct SchedulesApi : ::testing::Test {
  // Declared ahead of store and srv: members are destroyed in reverse order, so both directories
  // outlive what uses them.
  testsrv::TempDir home, dir;
  std::shared_ptr<tolvane_store::Store> store;
  std::unique_ptr<Server> srv;

  void SetUp() override {
    auto opened = tolvane_store::Store::open(home.path);
    ASSERT_TRUE(opened);
    store = *opened;
    // The temporary stream closes at the end of the statement, so the script is complete before it
    // can be run. `exec` replaces the shell with sleep, so a signal sent to the child reaches the
    // sleeping process itself and leaves no orphan behind.
    std::ofstream(dir.path / "python") << "#!/bin/sh\nexec sleep 30\n";
    fs::permissions(dir.path / "python", fs::perms::owner_all);
  }
  void TearDown() override {
    // srv is null when the test never called start() or the start failed.
    if (!srv) return;
    // Taken before the stop, because the wait at the end still asks the pool for its children.
    auto pool = pool_of(*srv->state());
    // The script ignores the server and would sleep for up to 30 seconds, so the children are
    // killed instead of being left to finish.
    for (auto& e : pool->engines_snapshot())
      if (e.child) (void)e.child->signal(SIGKILL);
    srv->stop();
    wait_for([&] { return pool->unreaped_children() == 0; }, 5s);
  }

  void start() {
    ServeConfig cfg;
    cfg.home = home.path.string();
    // Port 0 lets the system pick a free port; call() reads the real one from srv->addr().
    cfg.port = 0;
    cfg.python = (dir.path / "python").string();
    // The server shares the fixture's store, so rows written by a test are seen by the server, and
    // stored() and rows() see what the server wrote.
    auto s = Server::start_with(std::move(cfg), store, nullptr, nullptr, nullptr);
    ASSERT_TRUE(s) << s.error().text();
    srv = std::move(*s);
  }
  const std::shared_ptr<AppState>& state() { return srv->state(); }
  Scheduler& scheduler() { return *scheduler_of(*state()); }
  std::int64_t now() { return tolvane_core::now_micros(); }

  // The name also forms the module: "load" gives "etl.load". A failed write fails the test and
  // yields 0.
  std::int64_t flow(const std::string& name, const std::string& options = "{}", const std::string& project = "p") {
    w::UpsertFlow f;
    f.project = project;
    f.name = name;
    f.module = "etl." + name;
    f.source_dir = (dir.path / "src").string();
    f.options = options;
    auto id = tolvane_store::upsert_flow_full(*store, f);
    EXPECT_TRUE(id);
    return id ? *id : 0;
  }

  testhttp::Reply call(const std::string& method, const std::string& path, const std::string& body = "",
                       const std::string& content_type = "application/json") {
    std::vector<std::string> headers{"Host: 127.0.0.1"};
    // POST and PATCH carry a content type even with an empty body; a GET without a body sends
    // none.
    if (!body.empty() || method == "POST" || method == "PATCH") headers.push_back("Content-Type: " + content_type);
    auto c = testhttp::Conn::tcp(srv->addr().port);
    return c.exchange(testhttp::request(method, path, headers, body));
  }
  json::Value parse(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
  }
  // Creates a schedule over HTTP and answers its row id.
  std::int64_t create(std::int64_t flow_id, const std::string& body) {
    auto r = call("POST", "/api/flows/" + std::to_string(flow_id) + "/schedules", body);
    EXPECT_EQ(r.status, 201) << body << " -> " << r.body;
    if (r.status != 201) return 0;
    return parse(r.body).as_object().at("id").as_int();
  }
  sc::ScheduleRow stored(std::int64_t id) {
    auto r = store->get_schedule(id);
    // Two layers are checked: the read itself can fail, and a read that works can find no row.
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : sc::ScheduleRow{};
  }

  struct RunRow {
    // A run without a scheduled time has time 0, from the COALESCE in runs_of().
    std::int64_t id = 0, time = 0;
    std::string type, details;
  };
  // The runs of a schedule, by scheduled time.
  std::vector<RunRow> runs_of(std::int64_t schedule_id) {
    std::vector<RunRow> out;
    for (auto& r : rows("SELECT id, COALESCE(scheduled_time, 0), state_type, state_details FROM run WHERE schedule_id = " +
                        std::to_string(schedule_id) + " ORDER BY scheduled_time, id"))
      out.push_back({std::stoll(r[0]), std::stoll(r[1]), r[2], r[3]});
    return out;
  }
  std::size_t count_events(const std::string& name) {
    // The name is pasted into the SQL text, so it must not contain a single quote.
    return std::stoul(rows("SELECT COUNT(*) FROM event WHERE kind = '" + name + "'")[0][0]);
  }
  // The stream events of a kind and key published after `since`.
  std::vector<json::Value> published(const std::string& kind, const std::string& key, std::uint64_t since) {
    std::vector<json::Value> out;
    // `since` is exclusive: with 4, events from sequence number 5 on count. Take the number before
    // the action under test.
    for (const auto& e : state()->stream.backlog())
      if (e->seq > since && e->kind == kind && e->key == key) out.push_back(*json::parse(e->data));
    return out;
  }

  std::vector<std::vector<std::string>> rows(const std::string& text) {
    auto r = testsql::rows(*store, text);
    EXPECT_TRUE(r);
    return r.value_or(testsql::Rows{});
  }
  void sql(const std::string& text) {
    auto r = testsql::exec(*store, text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
  }
};

}  // namespace schedules_test
