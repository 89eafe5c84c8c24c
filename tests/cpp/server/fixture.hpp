// A real server on 127.0.0.1 (ephemeral port) in a temporary home, for the HTTP tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "http_client.hpp"
#include "server/server.hpp"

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
