// The console fallback: every request that no route matches, whatever its method, is answered by
// the embedded web console.
#include "server/api/families.hpp"
#include "server/api/router.hpp"
#include "server/state.hpp"
#include "server/ui/serve.hpp"

namespace tolvane_server::api {

void register_console_routes(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  std::weak_ptr<AppState> weak = state;
  handlers.set_fallback(http::immediate([weak](http::Request& req) {
    auto st = weak.lock();
    if (!st) return http::Response::text(503, "server is stopping");
    return ui::serve(*st, req.path);
  }));
}

}  // namespace tolvane_server::api
