// A real server on 127.0.0.1 (ephemeral port) in a temporary home, for the HTTP tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "core/json/parse.hpp"
#include "http_client.hpp"
#include "server/server.hpp"
#include "store/store.hpp"

namespace testsrv {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/tolvane-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A whole file as bytes (empty when it cannot be read), and a file written with exactly `text`.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

struct Running {
  TempDir home;
  std::unique_ptr<tolvane_server::Server> server;
  std::string error;

  int port() const { return server->addr().port; }
  testhttp::Conn conn() const { return testhttp::Conn::tcp(port()); }
  testhttp::Reply get(const std::string& target,
                      const std::vector<std::string>& headers = {"Host: 127.0.0.1"}) const {
    auto c = conn();
    return c.exchange(testhttp::request("GET", target, headers));
  }
};

inline std::unique_ptr<Running> start(
    const std::function<void(tolvane_server::ServeConfig&)>& configure = {},
    tolvane_server::StartHooks hooks = {},
    std::shared_ptr<tolvane_server::RouteDispatcher> dispatcher = nullptr,
    std::shared_ptr<tolvane_server::Authenticator> authenticator = nullptr) {
  auto r = std::make_unique<Running>();
  tolvane_server::ServeConfig cfg;
  cfg.home = r->home.path.string();
  cfg.port = 0;
  if (configure) configure(cfg);
  auto s = tolvane_server::Server::start_with(std::move(cfg), std::move(dispatcher),
                                              std::move(authenticator), std::move(hooks));
  if (!s) {
    r->error = s.error().text();
    return r;
  }
  r->server = std::move(*s);
  return r;
}

// Polls `ok` until it holds or `limit` passes; whether it held. The bound is generous, for a
// loaded machine: it is how long a test waits before it fails, not a figure it checks.
inline bool wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ok();
}

// A real store in a temporary home, and the server a test starts over it (stopped at the end).
class StoreServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = tolvane_store::Store::open(home.path);
    ASSERT_TRUE(s) << s.error().message();
    store = *s;
  }
  void TearDown() override {
    if (server) server->stop();
    server.reset();
  }

  // The configuration of a server in this home on an ephemeral port of 127.0.0.1.
  tolvane_server::ServeConfig config() const {
    tolvane_server::ServeConfig cfg;
    cfg.home = home.path.string();
    cfg.port = 0;
    cfg.version = "3.3.1";
    return cfg;
  }

  static tolvane_core::json::Value parse(const std::string& text) {
    auto v = tolvane_core::json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : tolvane_core::json::Value();
  }

  TempDir home;
  std::shared_ptr<tolvane_store::Store> store;
  std::unique_ptr<tolvane_server::Server> server;
};

// Calls stop() on another thread and waits up to `limit` for it to return. The bound is generous,
// for a loaded machine: it tells a stop that ends from one that hangs, not how fast it is. A stop
// that hangs fails the test with this message (the test then still waits for it).
inline bool stop_returns(tolvane_server::Server& s, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto done = std::async(std::launch::async, [&s] { s.stop(); });
  if (done.wait_for(limit) == std::future_status::ready) return true;
  ADD_FAILURE() << "stop() did not return within " << limit.count() << " s";
  done.wait();
  return false;
}

}  // namespace testsrv
