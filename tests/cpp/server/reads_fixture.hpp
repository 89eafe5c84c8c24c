// A real server with a real store in a temporary home, with plain SQL inserts for the records
// that the read endpoints answer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "fixture.hpp"
#include "server/server.hpp"
#include "server/state.hpp"
#include "sql_helpers.hpp"
#include "store/store.hpp"

namespace reads_test {

namespace json = tolvane_core::json;

class ReadsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = tolvane_store::Store::open(home.path);
    ASSERT_TRUE(s) << s.error().message();
    store = *s;
    tolvane_server::ServeConfig cfg;
    cfg.home = home.path.string();
    cfg.port = 0;
    auto srv = tolvane_server::Server::start_with(std::move(cfg), store, nullptr, nullptr, nullptr);
    ASSERT_TRUE(srv) << srv.error().text();
    server = std::move(*srv);
  }
  void TearDown() override {
    if (server) server->stop();
    server.reset();
    store.reset();
  }

  tolvane_server::AppState& state() { return *server->state(); }
  int port() const { return server->addr().port; }

  // Runs SQL on the writer and returns the last inserted row id.
  int64_t sql(const std::string& text) {
    auto r = testsql::exec(*store, text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
    return r ? *r : -1;
  }

  int64_t flow(const std::string& name) {
    return sql("INSERT INTO flow (external_id, project, name, module, source_dir, created_at, last_seen_at) "
               "VALUES (randomblob(16), 'proj', '" + name + "', 'mod', '/src', 1, 2)");
  }
  // A run; `columns`/`values` are comma-led lists of further columns.
  int64_t run(int64_t flow_id, const std::string& name, const std::string& columns = "",
              const std::string& values = "") {
    return sql("INSERT INTO run (external_id, flow_id, name, created_at" + columns + ") VALUES (randomblob(16), " +
               std::to_string(flow_id) + ", '" + name + "', 1000" + values + ")");
  }
  // A task run with a fixed external id (0190...-<n> in its last group) so parents can name it.
  int64_t task_run(int64_t run_id, int n, const std::string& dynamic_key, const std::string& columns = "",
                   const std::string& values = "") {
    char hex[13];
    std::snprintf(hex, sizeof hex, "%012x", n);
    return sql("INSERT INTO task_run (external_id, run_id, name, task_key, dynamic_key, created_at" + columns +
               ") VALUES (X'019000000000700080000000" + std::string(hex + 4) + "', " + std::to_string(run_id) +
               ", '" + dynamic_key.substr(0, dynamic_key.find('-')) + "', 'tk', '" + dynamic_key + "', " +
               std::to_string(100 + n) + values + ")");
  }
  static std::string task_uuid(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "01900000-0000-7000-8000-%012x", n);
    return buf;
  }
  int64_t log(int64_t run_id, std::optional<int64_t> task_run_id, int level, const std::string& message) {
    return sql("INSERT INTO log (run_id, task_run_id, level, logger, timestamp, message) VALUES (" +
               std::to_string(run_id) + ", " + (task_run_id ? std::to_string(*task_run_id) : "NULL") + ", " +
               std::to_string(level) + ", 'app', 7, '" + message + "')");
  }

  testhttp::Reply get(const std::string& target) {
    auto c = testhttp::Conn::tcp(port());
    return c.exchange(testhttp::request("GET", target));
  }
  // The JSON answer of a GET that must answer `status`.
  json::Value get_json(const std::string& target, int status = 200) {
    auto r = get(target);
    EXPECT_EQ(r.status, status) << target << ": " << r.body;
    auto v = json::parse(r.body);
    EXPECT_TRUE(v) << target << ": " << r.body;
    return v ? *v : json::Value();
  }

  testsrv::TempDir home;
  std::shared_ptr<tolvane_store::Store> store;
  std::unique_ptr<tolvane_server::Server> server;
};

// The ids of the items of a page.
inline std::vector<int64_t> item_ids(const json::Value& page) {
  std::vector<int64_t> out;
  if (const auto* items = page.find("items"))
    for (const auto& it : items->as_array()) out.push_back(it.find("id")->as_int());
  return out;
}

}  // namespace reads_test
