// A fully started server (store, shared state, every endpoint family, the console) on 127.0.0.1
// with an ephemeral port in a temporary home, for the console and settings tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "fixture.hpp"
#include "http_client.hpp"
#include "server/server.hpp"
#include "store/store.hpp"

namespace testsrv {

// A started server with the store it was given.
struct Full : Running {
  std::shared_ptr<tolvane_store::Store> store;

  ~Full() {
    if (server) server->stop();
  }
};

inline std::unique_ptr<Full> start_full(const std::function<void(tolvane_server::ServeConfig&)>& configure = {}) {
  auto r = std::make_unique<Full>();
  auto opened = tolvane_store::Store::open(r->home.path);
  if (!opened) {
    r->error = "store: " + opened.error().message();
    return r;
  }
  r->store = *opened;
  tolvane_server::ServeConfig cfg;
  cfg.home = r->home.path.string();
  cfg.port = 0;
  cfg.python = "/bin/false";
  if (configure) configure(cfg);
  auto s = tolvane_server::Server::start_with(std::move(cfg), r->store, nullptr, nullptr, nullptr);
  if (!s) {
    r->error = s.error().text();
    return r;
  }
  r->server = std::move(*s);
  return r;
}

}  // namespace testsrv
