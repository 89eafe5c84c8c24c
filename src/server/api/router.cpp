/*
 * Holds the fixed table of built-in routes and assembles the HTTP stack from it. The register
 * functions first fill a Handlers object, which takes only routes that the table knows; router()
 * then walks the table, joins each entry with its handler and adds custom routes, host guard,
 * fallback and authentication settings. The table therefore decides which built-in routes exist
 * and what body each takes, while Handlers decides only who answers them.
 */
#include "server/api/router.hpp"

#include <array>

namespace tolvane_server::api {

namespace {

using http::BodyKind;
// Short names that keep the table below to one line per route: no body, JSON body, optional JSON
// body, raw bytes.
constexpr BodyKind N = BodyKind::None, J = BodyKind::Json, O = BodyKind::OptionalJson,
                   R = BodyKind::Raw;

// The count must follow the list. One entry too many does not compile, but one too few leaves a
// blank route at the end, which router() would add like the others. A new endpoint needs its line
// here before Handlers::set accepts it.
constexpr std::array<BuiltinRoute, 107> kRoutes{{
    {"GET", "/api/health", N},
    {"GET", "/api/server", N},
    {"GET", "/api/queue", N},
    {"GET", "/api/workers", N},
    {"GET", "/api/results/{key}", N},
    {"PUT", "/api/results/{key}", R},
    {"POST", "/api/workers/register", J},
    {"PATCH", "/api/workers/{id}", J},
    {"DELETE", "/api/workers/{id}", N},
    {"POST", "/api/workers/{id}/heartbeat", J},
    {"GET", "/api/workers/{id}/timeline", N},
    {"POST", "/api/workers/{id}/drain", N},
    {"POST", "/api/workers/{id}/resume", N},
    {"POST", "/api/workers/{id}/leave", N},
    {"GET", "/api/openapi.json", N},
    {"GET", "/api/flows", N},
    {"GET", "/api/flows/{id}", N},
    {"DELETE", "/api/flows/{id}", N},
    {"POST", "/api/flows/{id}/runs", J},
    {"GET", "/api/runs", N},
    {"POST", "/api/runs", J},
    {"GET", "/api/runs/{id}", N},
    {"DELETE", "/api/runs/{id}", N},
    {"POST", "/api/runs/bulk", J},
    {"GET", "/api/runs/compare", N},
    {"PATCH", "/api/runs/{id}/attributes", J},
    {"POST", "/api/runs/{id}/attributes", J},
    {"GET", "/api/runs/{id}/tasks", N},
    {"GET", "/api/runs/{id}/graph", N},
    {"GET", "/api/flows/{id}/schedules", N},
    {"POST", "/api/flows/{id}/schedules", J},
    {"GET", "/api/flows/{id}/upcoming", N},
    {"POST", "/api/flows/{id}/pause", N},
    {"POST", "/api/flows/{id}/resume", N},
    {"POST", "/api/flows/{id}/backfill", J},
    {"GET", "/api/flows/{id}/backfills", N},
    {"POST", "/api/schedules/preview", J},
    {"GET", "/api/scheduler", N},
    {"POST", "/api/scheduler/pause", O},
    {"POST", "/api/scheduler/resume", N},
    {"PATCH", "/api/schedules/{sid}", J},
    {"DELETE", "/api/schedules/{sid}", N},
    {"POST", "/api/schedules/{sid}/pause", N},
    {"POST", "/api/schedules/{sid}/resume", N},
    {"POST", "/api/schedules/{sid}/now", N},
    {"POST", "/api/schedules/{sid}/skips", J},
    {"DELETE", "/api/schedules/{sid}/skips/{fire}", N},
    {"GET", "/api/backfills/{id}", N},
    {"POST", "/api/backfills/{id}/prefilter", J},
    {"POST", "/api/backfills/{id}/cancel", N},
    {"GET", "/api/settings", N},
    {"PATCH", "/api/settings", J},
    {"GET", "/api/settings/environment", N},
    {"GET", "/api/projects", N},
    {"GET", "/api/projects/{name}", N},
    {"DELETE", "/api/projects/{name}", N},
    {"GET", "/api/database", N},
    {"POST", "/api/database/reset", J},
    {"POST", "/api/database/backup", N},
    {"GET", "/api/metrics", N},
    {"GET", "/api/metrics/history", N},
    {"GET", "/api/vocabulary", N},
    {"GET", "/api/events", N},
    {"POST", "/api/events", J},
    {"GET", "/api/events/{id}", N},
    {"GET", "/api/rules", N},
    {"POST", "/api/rules", J},
    {"GET", "/api/rules/{id}", N},
    {"PATCH", "/api/rules/{id}", J},
    {"DELETE", "/api/rules/{id}", N},
    {"GET", "/api/artifacts", N},
    {"POST", "/api/artifacts", J},
    {"GET", "/api/rules/{id}/firings", N},
    {"GET", "/api/rules/{id}/expectations", N},
    {"POST", "/api/rules/{id}/test", N},
    {"GET", "/api/runs/{id}/artifacts", N},
    {"GET", "/api/task-runs/{id}/artifacts", N},
    {"GET", "/api/variables", N},
    {"POST", "/api/variables", J},
    {"GET", "/api/variables/{name}", N},
    {"PATCH", "/api/variables/{name}", J},
    {"DELETE", "/api/variables/{name}", N},
    {"POST", "/api/resources/acquire", J},
    {"POST", "/api/resources/release", J},
    {"GET", "/api/runs/{id}/logs", N},
    {"POST", "/api/runs/{id}/transition", J},
    {"POST", "/api/runs/{id}/cancel", N},
    {"POST", "/api/runs/{id}/resume", J},
    {"POST", "/api/runs/{id}/retry", O},
    {"GET", "/api/runs/{id}/state", N},
    {"POST", "/api/runs/{id}/state", J},
    {"GET", "/api/runs/{id}/input", N},
    {"GET", "/api/runs/{id}/receive", N},
    {"POST", "/api/runs/{id}/messages/{topic}", J},
    {"GET", "/api/task-runs", N},
    {"GET", "/api/task-runs/{id}", N},
    {"GET", "/api/task-runs/{id}/logs", N},
    {"GET", "/api/counts", N},
    {"GET", "/api/stream", N},
    {"POST", "/api/engine/work", J},
    {"POST", "/api/engine/report", J},
    {"POST", "/api/engine/heartbeat", J},
    {"POST", "/api/engine/failed", J},
    {"POST", "/api/engine/local-path", J},
    {"POST", "/mcp", R},
    {"GET", "/mcp", N},
    {"DELETE", "/mcp", N},
}};

// An HTTP method holds no space, so the first space ends it and two different routes cannot share
// a key. Example: "GET /api/runs".
std::string route_key(std::string_view method, std::string_view path) {
  std::string k(method);
  k += ' ';
  k += path;
  return k;
}

// Stands in for a table route that has no handler, so a known path answers 501 rather than the 404
// of an unknown one.
http::Response not_wired(const http::Request&) {
  return http::Response::text(501, "not implemented");
}

}  // namespace

std::span<const BuiltinRoute> builtin_routes() { return kRoutes; }

// Each path once, in the order of its first appearance: "/api/results/{key}" has a GET and a PUT
// entry but is listed a single time. The list is built on the first call and kept, so the returned
// reference stays valid and the nested search runs only once.
const std::vector<std::string_view>& builtin_paths() {
  static const std::vector<std::string_view> paths = [] {
    std::vector<std::string_view> out;
    for (const auto& r : kRoutes) {
      bool known = false;
      for (auto p : out) known = known || p == r.path;
      if (!known) out.push_back(r.path);
    }
    return out;
  }();
  return paths;
}

// Compares the text of the path pattern, not a request path, so "/api/runs/{id}" matches and
// "/api/runs/7" does not. Setting a route again replaces its handler. The result false means that
// the table has no such route and nothing was stored.
bool Handlers::set(std::string_view method, std::string_view path, http::Handler handler) {
  for (const auto& r : kRoutes) {
    if (r.method == method && r.path == path) {
      by_route_[route_key(method, path)] = std::move(handler);
      return true;
    }
  }
  return false;
}

// Takes the pattern as the table spells it, like set. A null result is an ordinary outcome;
// router() uses it to choose the 501 answer.
const http::Handler* Handlers::find(std::string_view method, std::string_view path) const {
  auto it = by_route_.find(route_key(method, path));
  return it == by_route_.end() ? nullptr : &it->second;
}

http::Response health() { return http::Response::json(200, "{\"ok\":true}"); }

// Takes the handlers by value, because it may add the health handler to them. Handlers set on the
// caller's object after this call do not reach the finished stack, so registration must come
// first. in.config is read without a check and must not be null.
std::shared_ptr<const http::Stack> router(const RouterInput& in, Handlers handlers) {
  auto stack = std::make_shared<http::Stack>();
  const ServeConfig& cfg = *in.config;

  // Only a default: a health handler registered by the caller stays. It answers from a constant
  // and touches no state, so it runs as an immediate handler.
  if (!handlers.find("GET", "/api/health"))
    handlers.set("GET", "/api/health", http::immediate([](http::Request&) { return health(); }));

  // Each table entry becomes a route, handled or not, with its body kind passed along in the
  // options.
  for (const auto& r : kRoutes) {
    http::RouteOptions opts;
    opts.body = r.body;
    const http::Handler* h = handlers.find(r.method, r.path);
    stack->routes.add(r.method, r.path, h ? *h : http::immediate(not_wired), opts);
    // An empty result key (the path ends in "/api/results/") reaches the result handlers, which
    // refuse it, instead of falling through to the console.
    if (h && r.path == "/api/results/{key}") stack->routes.add(r.method, "/api/results/", *h, opts);
  }
  // Called before custom::attach, so the custom routes are not yet in the table when the built-in
  // body limit is set. Keep this order when adding steps.
  stack->routes.limit_all(http::kBuiltinBodyLimit);

  // Custom routes come from the configuration and get the dispatcher, not a handler from
  // `handlers`. They are added after the built-in ones.
  custom::attach(stack->routes, cfg.custom_routes, in.dispatcher);

  stack->guard = guard::make(cfg.host, cfg.allowed_hosts);

  // The console handler of the web console replaces this default; unmatched paths under /api/
  // always answer 404 "not found".
  if (const http::Handler* fb = handlers.fallback())
    stack->routes.set_fallback(*fb);
  else
    stack->routes.set_fallback(http::immediate([](http::Request&) {
      return http::Response::text(404, "not found");
    }));

  // The settings come from the configuration, except the authenticator, which the caller supplies
  // in the input. This step only fills in the fields; no request is judged here.
  stack->auth.token = cfg.token;
  stack->auth.authenticator = in.authenticator;
  stack->auth.scope = cfg.auth_scope;
  stack->auth.cookie = cfg.auth_cookie;
  stack->auth.login_url = cfg.login_url;
  stack->auth.metrics_public = cfg.metrics_public;
  return stack;
}

}  // namespace tolvane_server::api
