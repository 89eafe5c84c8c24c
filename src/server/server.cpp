/*
 * Builds the HTTP server from its settings and runs it on a thread of its own until it is stopped.
 * start_with checks the settings, binds the listeners, settles the API token, builds the routes
 * and starts the thread last, so a failure on the way leaves nothing serving. That thread serves
 * requests, then cleans up and marks the server as stopped, which is what wait looks for. stop
 * asks the listeners to end and joins the thread. The thread handle and the stopped flag each have
 * their own mutex.
 */
#include "server/server.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "core/expected.hpp"
#include "server/base_path.hpp"
#include "server/memory.hpp"

namespace tolvane_server {

namespace {

// A bound on slow clients from its setting in seconds (0 keeps it off); kept within a year so
// that the timer's arithmetic cannot overflow.
std::chrono::milliseconds http_bound(std::uint64_t secs) {
  return std::chrono::seconds(std::min<std::uint64_t>(secs, 86'400ull * 365));
}

}  // namespace

std::string ServerError::text() const {
  if (kind == Kind::Bind) return "bind " + address + ": " + message;
  return message;
}

std::expected<std::unique_ptr<Server>, ServerError> Server::start_with(
    ServeConfig config, std::shared_ptr<RouteDispatcher> dispatcher,
    std::shared_ptr<Authenticator> authenticator, StartHooks hooks) {
  // Configuration checks, before anything is built.
  if (auto e = custom::check_conflicts(config.custom_routes, api::builtin_paths())) return std::unexpected(ServerError::config(*e));
  if (auto e = base_path::validate(config.base_path)) return std::unexpected(ServerError::config(*e));
  if (auto e = check_auth_scope(config.auth_scope, authenticator != nullptr))
    return std::unexpected(ServerError::config(*e));
  if (config.auth_cookie)
    if (auto e = check_auth_cookie(*config.auth_cookie)) return std::unexpected(ServerError::config(*e));
  if (config.login_url)
    if (auto e = check_login_url(*config.login_url)) return std::unexpected(ServerError::config(*e));
  for (const auto& h : config.allowed_hosts)
    if (auto e = check_allowed_host(h)) return std::unexpected(ServerError::config(*e));
  if (config.email)
    if (auto e = check_email_tls(config.email->tls)) return std::unexpected(ServerError::config(*e));

  // With an authenticator there must be a token. Creating it in memory here also means that the
  // token file branch below is not taken.
  if (authenticator && !config.token) config.token = auth::generate_token();

  // Before the runtime's threads, the first of the server's own.
  (void)memory::bound_malloc_arenas();

  // From here an early return destroys the server, whose destructor calls stop. As no thread has
  // been started by then, stop returns at once.
  std::unique_ptr<Server> srv(new Server());
  try {
    http::ServerOptions options;
    options.head_timeout = http_bound(config.head_timeout_secs);
    options.keepalive_timeout = http_bound(config.keepalive_timeout_secs);
    options.body_timeout = http_bound(config.body_timeout_secs);
    srv->http_ = std::make_unique<http::HttpServer>(options);
  } catch (const std::exception& e) {
    return std::unexpected(ServerError::io(e.what()));
  }

  std::string addr_text = config.host + ":" + std::to_string(config.port);
  auto bound = srv->http_->bind_tcp(config.host, config.port);
  if (!bound) return std::unexpected(ServerError::bind(addr_text, bound.error()));
  srv->addr_ = *bound;

  // Listening beyond loopback has three special cases: no token and no permission to go without
  // loads or creates the token file, no token with permission prints a warning, and a token
  // together with that permission prints a note that the permission does nothing.
  if (!srv->addr_.loopback()) {
    std::string shown = srv->addr_.text();
    if (!config.token && !config.allow_unauthenticated) {
      auto tf = auth::load_or_create_token_file(config.home);
      if (!tf) return std::unexpected(ServerError::io(tf.error()));
      std::string path = (std::filesystem::path(config.home) / "token").string();
      config.token = tf->token;
      config.token_file = path;
      config.sources["server.token"] = SettingSource{"generated", path};
      std::fprintf(stderr,
                   "tolvane: listening on %s beyond loopback with %s API token in %s; processes on "
                   "this machine read it, other clients set TOLVANE_TOKEN (or start with "
                   "--allow-unauthenticated)\n",
                   shown.c_str(), tf->created ? "a newly generated" : "the generated", path.c_str());
    } else if (!config.token) {
      std::fprintf(stderr,
                   "warning: tolvane is listening on %s; the API is unauthenticated and reachable "
                   "from the network\n",
                   shown.c_str());
    } else if (config.allow_unauthenticated) {
      std::fprintf(stderr, "note: allow_unauthenticated has no effect: a token is required on %s\n",
                   shown.c_str());
    }
  }

  // The hook runs once the bound address and the token are settled and before the routes are
  // built. An error from it ends the start.
  if (hooks.prepare) {
    TV_TRY(hooks.prepare(config, srv->addr_, srv->http_->runtime()));
  }

  api::Handlers handlers;
  if (hooks.routes) hooks.routes(handlers);
  api::RouterInput in{&config, authenticator, dispatcher};
  srv->stack_ = api::router(in, std::move(handlers));

  if (config.socket) {
    auto r = srv->http_->bind_unix(*config.socket);
    if (!r) return std::unexpected(ServerError::bind(*config.socket, r.error()));
    srv->has_socket_ = true;
    std::fprintf(stderr, "tolvane: also listening on unix socket %s (clients there are trusted by file permission)\n",
                 config.socket->c_str());
  }

  // Settings and hooks must be in place before the thread starts, because it reads both. The raw
  // pointer stays valid for the thread since the destructor joins it.
  srv->config_ = std::move(config);
  srv->hooks_ = std::move(hooks);
  try {
    Server* raw = srv.get();
    srv->thread_.emplace([raw] { raw->serving_thread(); });
  } catch (const std::system_error& e) {
    // The serving thread would normally remove the socket file, but it never started.
    srv->http_->remove_unix_file();
    return std::unexpected(ServerError::io(e.what()));
  }
  return srv;
}

// The body of the server's thread. Serving comes between the two hooks: loops start before it, and
// after_drain runs when it has returned.
void Server::serving_thread() {
  http::set_thread_name("tolvane-runtime");
  if (hooks_.start_loops) hooks_.start_loops(http_->runtime());
  http_->serve(stack_, config_.base_path, stack_);
  if (hooks_.after_drain) hooks_.after_drain();
  stopping_.store(true);
  // stop removes the discovery file too, but serving can also end without it. The error code keeps
  // an already missing file from throwing.
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(config_.home) / "server.json", ec);
  http_->remove_unix_file();
  http_->shutdown(std::chrono::seconds(2));
  {
    // Setting the flag under the mutex means that a waiter which has just seen it false cannot
    // miss the notification.
    std::lock_guard lock(stopped_mu_);
    stopped_ = true;
  }
  stopped_cv_.notify_all();
}

// Moves the thread out under the lock, so of two callers only one shuts down and joins. The other
// returns at once, perhaps before the server has ended, and can use wait for that. It must not be
// called from the serving thread, which cannot join itself.
void Server::stop() {
  std::optional<std::thread> t;
  {
    std::lock_guard lock(thread_mu_);
    if (!thread_) return;
    t = std::move(thread_);
    thread_.reset();
  }
  stopping_.store(true);
  // The discovery file goes first: engines and clients that look for this server learn that it
  // is going before its listeners refuse them.
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(config_.home) / "server.json", ec);
  if (hooks_.before_stop) hooks_.before_stop();
  http_->stop();
  if (t->joinable()) t->join();
}

bool Server::wait(double timeout_secs) {
  // NaN needs its own test because comparing it with 0 is false. Either case becomes a zero
  // timeout, which in effect just reports the current state.
  if (std::isnan(timeout_secs) || timeout_secs < 0) timeout_secs = 0;
  // Longer than any caller means: a year.
  timeout_secs = std::min(timeout_secs, 365.0 * 24 * 3600);
  std::unique_lock lock(stopped_mu_);
  if (stopped_) return true;
  stopped_cv_.wait_for(lock, std::chrono::duration<double>(timeout_secs));
  return stopped_;
}

Server::~Server() { stop(); }

}  // namespace tolvane_server
