// Fixture of the flow, server-information and result endpoint tests: a real store in a temporary
// home and a real server on 127.0.0.1 whose shared state has a recording engine pool and a
// scheduler stand-in that serves given schedule rows and a global pause.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json/parse.hpp"
#include "fixture.hpp"
#include "lifecycle_fixture.hpp"
#include "server/api/families.hpp"
#include "server/api/router.hpp"
#include "server/server.hpp"
#include "server/state.hpp"
#include "sql_helpers.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace flows_test {

namespace json = tolvane_core::json;
namespace w = tolvane_store::writer;
using tolvane_core::State;
using tolvane_core::StateType;
using namespace tolvane_server;

// The recording pool, which also answers the server-information views and records the engines
// it is told to stop.
class Pool : public lifecycle_test::FakeSupervisor {
 public:
  std::vector<std::int64_t> stopped;
  std::vector<json::Value> engines;
  std::size_t queued = 0;

  std::size_t queue_len() override {
    std::lock_guard lk(mu);
    return queued;
  }
  std::vector<json::Value> engines_json() override {
    std::lock_guard lk(mu);
    return engines;
  }
  void stop_deleted_run(std::int64_t run_id, std::optional<std::string>) override {
    {
      std::lock_guard lk(mu);
      stopped.push_back(run_id);
    }
    run_finished(run_id);
  }
};

class Schedules : public SchedulerPort {
 public:
  std::mutex mu;
  std::map<std::int64_t, std::vector<LoadedSchedule>> rows;
  std::optional<json::Value> global;

  std::optional<LoadedSchedule> get(std::int64_t) override { return std::nullopt; }
  std::vector<LoadedSchedule> for_flow(std::int64_t flow_id) override {
    std::lock_guard lk(mu);
    auto it = rows.find(flow_id);
    return it == rows.end() ? std::vector<LoadedSchedule>{} : it->second;
  }
  void pause(const std::shared_ptr<AppState>&, std::int64_t, const std::string&, std::int64_t) override {}
  void materialize(const std::shared_ptr<AppState>&, std::int64_t) override {}
  std::optional<json::Value> global_pause() override {
    std::lock_guard lk(mu);
    return global;
  }
};

class ApiTest : public testsrv::StoreServerTest {
 protected:
  void TearDown() override {
    StoreServerTest::TearDown();
    state.reset();
  }

  // What a fixture adds to the shared state once it is made, before the routes are served.
  virtual void prepared() {}

  // Starts the server; `configure` edits the configuration first.
  void serve(const std::function<void(ServeConfig&)>& configure = {}) {
    ServeConfig cfg = config();
    if (configure) configure(cfg);
    StartHooks hooks;
    hooks.prepare = [this](const ServeConfig& c, const http::BoundAddress& addr,
                           http::Runtime&) -> std::expected<void, ServerError> {
      AppParts parts;
      parts.supervisor = pool;
      parts.scheduler = schedules;
      state = std::make_shared<AppState>(c, store, BoundAddr{addr.ip, addr.port}, parts);
      state->set_self(state);
      prepared();
      return {};
    };
    hooks.routes = [this](api::Handlers& h) { api::register_families(h, state); };
    auto s = Server::start_with(std::move(cfg), nullptr, authenticator, std::move(hooks));
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
  }

  testhttp::Reply call(const std::string& method, const std::string& target, const std::string& body = "",
                       std::vector<std::string> headers = {"Host: 127.0.0.1"}) {
    auto c = testhttp::Conn::tcp(server->addr().port);
    return c.exchange(testhttp::request(method, target, headers, body));
  }
  testhttp::Reply get(const std::string& target) { return call("GET", target); }

  std::int64_t flow(const std::string& project, const std::string& name, const std::string& options = "{}",
                    std::optional<std::string> group = std::nullopt) {
    auto f = testsql::flow_record(project, name, options);
    f.group = std::move(group);
    return testsql::add_flow(*store, std::move(f));
  }

  std::int64_t run(std::int64_t flow_id, StateType type = StateType::Scheduled) {
    w::CreateRun r;
    r.flow_id = flow_id;
    r.name = "run";
    r.state = State::make(StateType::Scheduled);
    auto id = tolvane_store::create_run_full(*store, r);
    EXPECT_TRUE(id) << id.error().message();
    if (type != StateType::Scheduled) {
      auto t = tolvane_store::transition_run(*store, id->first, State::make(type), true);
      EXPECT_TRUE(t) << t.error().message();
    }
    return id->first;
  }

  // Registers a run in the active-run index, as run creation does.
  void index_run(std::int64_t run_id, std::optional<std::string> engine = std::nullopt) {
    auto r = store->get_run(run_id);
    ASSERT_TRUE(r && *r);
    state->index.insert_run(**r, EngineKey{});
    if (engine)
      state->index.with_write([&](ActiveIndex::Inner& in) {
        in.runs[run_id].engine_id = engine;
        in.runs[run_id].engine_pid = 4242;
      });
  }

  std::shared_ptr<Pool> pool = std::make_shared<Pool>();
  std::shared_ptr<Schedules> schedules = std::make_shared<Schedules>();
  std::shared_ptr<Authenticator> authenticator;  // the sign-in check, when a test sets one
  std::shared_ptr<AppState> state;
};

}  // namespace flows_test
