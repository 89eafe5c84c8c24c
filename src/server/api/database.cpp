// GET /api/database (what the database holds), POST /api/database/backup (a copy now) and
// POST /api/database/reset (empty the history, or everything this server does not serve). Each
// runs its store work on the blocking pool; a body that throws answers 500 with its text.
#include <optional>
#include <string>

#include "core/expected.hpp"
#include "core/json/json.hpp"
#include "core/text.hpp"
#include "server/api/error.hpp"
#include "server/api/families.hpp"
#include "server/api/reads.hpp"
#include "server/api/router.hpp"
#include "server/http/extract.hpp"
#include "server/state.hpp"
#include "server/upkeep/database.hpp"

namespace tolvane_server::api {

namespace json = tolvane_core::json;
namespace text = tolvane_core::text;

namespace {

struct ResetBody {
  // Optional in the record although the reset needs it, so that a missing scope reaches the
  // handler, whose message lists the accepted values.
  std::optional<std::string> scope;
  std::optional<bool> backup;
};
const json::Record<ResetBody>& reset_record() {
  static const json::Record<ResetBody> r("ResetBody", {json::field<&ResetBody::scope>("scope"),
                                                      json::field<&ResetBody::backup>("backup")});
  return r;
}
void read_json(json::Reader& r, ResetBody& out) { r.read_record(reset_record(), out); }

}  // namespace

void register_database_routes(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  std::weak_ptr<AppState> weak = state;
  // Takes a strong reference for one request: the state lives until the handler returns, while the
  // stored handlers hold only a weak one. When the state is gone the caller is told that the
  // server is stopping.
  auto live = [weak]() -> std::expected<std::shared_ptr<AppState>, ApiError> {
    auto st = weak.lock();
    if (!st) return std::unexpected(ApiError::unavailable("the server is stopping"));
    return st;
  };
  handlers.set("GET", "/api/database", blocking_api([live](http::Request&) -> ApiResult {
                 // The lock is taken when the request runs, not at registration, so each call sees
                 // whether the server is still there.
                 TV_LET(auto st, live());
                 auto info = database::info(*st);
                 if (!info) return std::unexpected(info.error());
                 return http::Response::json(200, info->to_json());
               }));
  handlers.set("POST", "/api/database/backup", blocking_api([live](http::Request&) -> ApiResult {
                 TV_LET(auto st, live());
                 TV_LET(auto b, database::backup(*st));
                 return http::Response::json(200, b.to_json());
               }));
  handlers.set("POST", "/api/database/reset", blocking_api([live](http::Request& req) -> ApiResult {
                 // The body and its scope are checked before the state is locked, so a bad request
                 // gets its own refusal even while the server is stopping, and nothing is touched.
                 auto body = http::json_record<ResetBody>(req);
                 if (!body) return std::move(body.error());
                 if (!body->scope)
                   return std::unexpected(ApiError::unprocessable(R"(scope is required: "history" or "everything")"));
                 const std::string& scope = *body->scope;
                 // An exact, case-sensitive match: "History" is refused, and the message quotes
                 // the text that was given.
                 if (scope != "history" && scope != "everything")
                   return std::unexpected(ApiError::unprocessable(
                       "unknown scope " + text::debug_quote(scope) + R"(: expected "history" or "everything")"));
                 TV_LET(auto st, live());
                 // A missing backup flag counts as true, so {"scope":"history"} asks for a backup
                 // and only an explicit false turns it off. The shared pointer itself is passed
                 // here, where info and backup get a plain reference.
                 TV_LET(auto r, database::reset(st, scope, body->backup.value_or(true)));
                 return http::Response::json(200, r.to_json());
               }));
}

}  // namespace tolvane_server::api
