// The server handle: start-up in its fixed order (configuration checks, runtime, TCP bind, token
// decision, shared state, router, Unix socket, serving thread), stop and wait.
//
// The steps that belong to the store and the run lifecycle (shared state, rules, stored settings,
// worker rows, reconciliation, code schedules, scheduler, discovery file; the background loops;
// the shutdown tail's engine signals and store flush) are reached through `StartHooks`, which the
// run lifecycle fills in.
#pragma once

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/json/value.hpp"
#include "server/api/router.hpp"
#include "server/auth.hpp"
#include "server/config.hpp"
#include "server/custom.hpp"
#include "server/http/server.hpp"
#include "server/rules/rule_dispatcher.hpp"

namespace tolvane_store {
class Store;
}

namespace tolvane_server {

class AppState;

struct ServerError {
  enum class Kind { Storage, Config, Bind, Io };
  Kind kind = Kind::Io;
  std::string message;  // Bind: the operating-system error
  std::string address;  // Bind: the address text or socket path

  static ServerError config(std::string m) { return {Kind::Config, std::move(m), {}}; }
  static ServerError io(std::string m) { return {Kind::Io, std::move(m), {}}; }
  static ServerError bind(std::string addr, std::string m) { return {Kind::Bind, std::move(m), std::move(addr)}; }
  static ServerError storage(std::string m) { return {Kind::Storage, std::move(m), {}}; }
  // The display text: the message, or "bind {address}: {message}".
  std::string text() const;
};

struct StartHooks {
  // Start-up after the token decision and before the router is built: the shared state and the
  // run lifecycle's start-up steps. An error ends start-up.
  std::function<std::expected<void, ServerError>(const ServeConfig&, const http::BoundAddress&,
                                                 http::Runtime&)>
      prepare;
  // Registers the endpoint families' handlers and the console fallback.
  std::function<void(api::Handlers&)> routes;
  // On the serving thread before the listeners are served: the background loops. They end on
  // `Runtime::on_stop`.
  std::function<void(http::Runtime&)> start_loops;
  // In stop(), after the stopping flag is set and before the stop signal: wake the engine
  // requests that wait for work.
  std::function<void()> before_stop;
  // On the serving thread after both listeners drained: abort the loops, set the stopping flag,
  // signal idle engines, flush the store.
  std::function<void()> after_drain;
};

class Server {
 public:
  static std::expected<std::unique_ptr<Server>, ServerError> start_with(
      ServeConfig config, std::shared_ptr<RouteDispatcher> dispatcher,
      std::shared_ptr<Authenticator> authenticator, StartHooks hooks = {});

  // The full start-up with the store: the frame's steps, then the shared state, stored setting
  // overrides, reconciliation of runs left in progress and the discovery file (startup.cpp).
  static std::expected<std::unique_ptr<Server>, ServerError> start_with(
      ServeConfig config, std::shared_ptr<tolvane_store::Store> store,
      std::shared_ptr<RouteDispatcher> dispatcher, std::shared_ptr<RuleDispatcher> rule_dispatcher,
      std::shared_ptr<Authenticator> authenticator);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Asks the server to stop and blocks until the serving thread has ended. A second call
  // returns at once.
  void stop();
  // True once the server has stopped; waits at most `timeout_secs` (negative or NaN: 0).
  bool wait(double timeout_secs);

  const http::BoundAddress& addr() const { return addr_; }
  const ServeConfig& config() const { return config_; }
  bool stopping() const { return stopping_.load(); }
  http::Runtime& runtime() { return http_->runtime(); }
  // The shared state; null for a server started without a store.
  const std::shared_ptr<AppState>& state() const { return state_; }
  // The host's code-rule bridge, for the rules runtime; null when none was given.
  const std::shared_ptr<RuleDispatcher>& rule_dispatcher() const { return rule_dispatcher_; }

 private:
  Server() = default;
  void serving_thread();

  ServeConfig config_;
  http::BoundAddress addr_;
  StartHooks hooks_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<RuleDispatcher> rule_dispatcher_;
  std::unique_ptr<http::HttpServer> http_;
  std::shared_ptr<const http::Stack> stack_;
  bool has_socket_ = false;
  std::atomic<bool> stopping_{false};

  std::mutex thread_mu_;
  std::optional<std::thread> thread_;

  std::mutex stopped_mu_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;
};

}  // namespace tolvane_server
