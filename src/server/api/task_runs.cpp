// Task-run reads across runs: GET /api/task-runs (filters, newest first, keyset cursor) and
// GET /api/task-runs/{id}.
#include "core/json/write.hpp"
#include "core/model/task_run.hpp"
#include "server/api/reads.hpp"
#include "server/api/router.hpp"
#include "server/http/extract.hpp"
#include "server/state.hpp"
#include "store/read/read.hpp"

namespace tolvane_server::api::task_runs {

namespace json = tolvane_core::json;
using http::Response;

namespace {

// The whole query string goes to the store's own parser, with a missing one treated as empty. A
// refused filter is answered before the store is read.
ApiResult list_task_runs(AppState& state, const http::Request& req) {
  auto filter = tolvane_store::read::task_runs_filter_from_query(req.query.value_or(""));
  if (!filter) return http::refuse_query(filter.error());
  auto page = state.store->list_task_runs(*filter);
  if (!page) return std::unexpected(ApiError::from(page.error()));
  return Response::json(200, json::write_to_string([&](json::Writer& w) { w.value(*page); }));
}

// The result has two layers: an error in `t` is a failed read, while an empty optional inside it
// means there is no such task run and gives not found. Only after both checks may **t be used.
ApiResult get_task_run(AppState& state, const http::Request& req) {
  auto t = state.store->get_task_run(path_id(req));
  if (!t) return std::unexpected(ApiError::from(t.error()));
  if (!*t) return std::unexpected(ApiError::not_found("task run not found"));
  return Response::json(200, json::write_to_string([&](json::Writer& w) { w.value(**t); }));
}

}  // namespace

void register_routes(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  std::weak_ptr<AppState> weak = state;
  // Adapts handlers that take a plain AppState& to with_state, which passes a shared_ptr. That
  // pointer keeps the state alive until fn returns, so the reference stays valid for the call.
  auto with = [weak](ApiResult (*fn)(AppState&, const http::Request&)) {
    return with_state(
        weak, [fn](const std::shared_ptr<AppState>& s, http::Request& req) { return fn(*s, req); },
        kTheServerIsStopping);
  };
  handlers.set("GET", "/api/task-runs", blocking_api(with(list_task_runs)));
  handlers.set("GET", "/api/task-runs/{id}", immediate(with(get_task_run)));
}

}  // namespace tolvane_server::api::task_runs
