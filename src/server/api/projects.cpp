// The project endpoints: the list with flow and run figures, the preview of a deletion, and the
// deletion (server/projects/).
#include "core/expected.hpp"
#include "server/api/error.hpp"
#include "server/api/families.hpp"
#include "server/api/reads.hpp"
#include "server/api/router.hpp"
#include "server/projects/projects.hpp"
#include "server/state.hpp"

namespace tolvane_server::api {

namespace {

using StatePtr = std::shared_ptr<AppState>;

// Copies the {name} part of the matched path. A request without that parameter gives an empty
// string, which goes on to the projects functions as it is.
std::string path_name(const http::Request& req) { return std::string(req.param("name").value_or("")); }

ApiResult list_projects(const StatePtr& state, http::Request&) {
  TV_LET(auto l, projects::list(state));
  return http::Response::json(200, projects::to_json(l));
}

// Answers with what projects::preview works out for the name. It changes nothing itself; the
// deletion under the same path goes through projects::remove.
ApiResult get_project(const StatePtr& state, http::Request& req) {
  TV_LET(auto p, projects::preview(state, path_name(req)));
  return http::Response::json(200, projects::to_json(p));
}

ApiResult delete_project(const StatePtr& state, http::Request& req) {
  TV_LET(auto d, projects::remove(state, path_name(req)));
  return http::Response::json(200, tolvane_store::writer::to_json(d));
}

}  // namespace

// Handlers::set stores a handler only when method and path equal an entry of the built-in route
// table, letter for letter, placeholder included. With "{id}" in place of "{name}" nothing would
// be stored, and the table's entry would answer 501.
void register_project_routes(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  std::weak_ptr<AppState> weak = state;
  auto route = [&](std::string_view method, std::string_view path, ApiResult (*fn)(const StatePtr&, http::Request&)) {
    handlers.set(method, path, blocking_with_state(weak, fn));
  };
  route("GET", "/api/projects", list_projects);
  route("GET", "/api/projects/{name}", get_project);
  route("DELETE", "/api/projects/{name}", delete_project);
}

}  // namespace tolvane_server::api
