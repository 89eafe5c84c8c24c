// GET /api/metrics (the text page, built on the blocking pool) and GET /api/metrics/history (the
// dashboard's load history as JSON).
#include <exception>
#include <string>

#include "server/api/error.hpp"
#include "server/api/families.hpp"
#include "server/api/router.hpp"
#include "server/state.hpp"
#include "server/upkeep/metrics.hpp"

namespace tolvane_server::api {

namespace {
constexpr const char* kTextFormat = "text/plain; version=0.0.4; charset=utf-8";
}

void register_metrics_routes(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  std::weak_ptr<AppState> weak = state;
  handlers.set("GET", "/api/metrics", http::blocking([weak](http::Request&) {
                 // A page that cannot be built is still answered, empty, so a scraper sees the
                 // server up.
                 std::string page;
                 try {
                   if (auto st = weak.lock()) page = metrics::render(*st);
                 } catch (const std::exception&) {
                   page.clear();
                 }
                 http::Response r = http::Response::text(200, std::move(page));
                 r.headers.set("content-type", kTextFormat);
                 return r;
               }));
  handlers.set("GET", "/api/metrics/history",
               immediate(with_state(
                   weak,
                   [](const std::shared_ptr<AppState>& st, http::Request&) -> ApiResult {
                     return http::Response::json(200, metrics::history_json(st->samples.copy()));
                   },
                   kTheServerIsStopping)));
}

}  // namespace tolvane_server::api
