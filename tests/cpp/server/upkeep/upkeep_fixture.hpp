// A real server (full start-up, real store in a temporary home, ephemeral port on 127.0.0.1)
// for the upkeep tests, with plain SQL for fixtures and small HTTP helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json/parse.hpp"
#include "fixture.hpp"
#include "server/server.hpp"
#include "server/state.hpp"
#include "sql_helpers.hpp"
#include "store/store.hpp"

namespace upkeep_test {

namespace json = tolvane_core::json;
using namespace tolvane_server;

class UpkeepServer : public testsrv::StoreServerTest {
 protected:
  void TearDown() override {
    StoreServerTest::TearDown();
    store.reset();
  }

  void serve(const std::function<void(ServeConfig&)>& configure = {}) {
    ServeConfig cfg = config();
    if (configure) configure(cfg);
    auto srv = Server::start_with(std::move(cfg), store, nullptr, nullptr, nullptr);
    ASSERT_TRUE(srv) << srv.error().text();
    server = std::move(*srv);
  }

  AppState& state() { return *server->state(); }
  int port() const { return server->addr().port; }

  // Runs SQL on the writer and returns the last inserted row id.
  int64_t sql(const std::string& text) {
    auto r = testsql::exec(*store, text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
    return r ? *r : -1;
  }
  // The first column of every row, as text ("NULL" for null).
  std::vector<std::string> column(const std::string& text) {
    auto r = testsql::read_rows(*store, text);
    EXPECT_TRUE(r) << text;
    std::vector<std::string> out;
    for (auto& row : r.value_or(testsql::Rows{})) out.push_back(row.empty() ? "NULL" : row[0]);
    return out;
  }
  std::int64_t count(const std::string& table) {
    auto c = column("SELECT COUNT(*) FROM " + table);
    return c.empty() ? -1 : std::stoll(c[0]);
  }

  int64_t flow(const std::string& name, const std::string& project = "p") {
    return sql("INSERT INTO flow (external_id, project, name, module, source_dir, created_at, last_seen_at) VALUES "
               "(randomblob(16), '" + project + "', '" + name + "', 'm', '/src', 0, 0)");
  }
  // A run in a terminal (or any) state; `at` is its creation, state and end time in µs.
  int64_t run(int64_t flow_id, const std::string& type, std::int64_t at) {
    const std::string t = std::to_string(at);
    return sql("INSERT INTO run (external_id, flow_id, name, state_type, state_name, state_timestamp, created_at, "
               "end_time) VALUES (randomblob(16), " + std::to_string(flow_id) + ", 'r', '" + type + "', '" + type +
               "', " + t + ", " + t + ", " + t + ")");
  }

  testhttp::Reply call(const std::string& method, const std::string& path, const std::string& body = "",
                       std::vector<std::string> headers = {}) {
    headers.insert(headers.begin(), "Host: 127.0.0.1");
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    auto c = testhttp::Conn::tcp(port());
    c.send(testhttp::request(method, path, headers, body));
    return c.read_reply(false, 60000);
  }
  testhttp::Reply get(const std::string& path, std::vector<std::string> headers = {}) {
    return call("GET", path, "", std::move(headers));
  }

};

using testsrv::wait_for;

}  // namespace upkeep_test
