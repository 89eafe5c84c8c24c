// The artifact endpoints (create or replace by run, task run and key; the browse page across runs;
// the lists of one run and of one task run) and the active-run counts endpoint, which answers
// from the in-memory run index.
#include <sqlite3.h>

#include <string>

#include "core/json/read.hpp"
#include "core/json/write.hpp"
#include "server/api/error.hpp"
#include "server/api/families.hpp"
#include "server/api/reads.hpp"
#include "server/api/router.hpp"
#include "server/http/extract.hpp"
#include "server/state.hpp"
#include "store/read/filter.hpp"
#include "store/read/query.hpp"
#include "store/row.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server::api {

namespace json = tolvane_core::json;
using tolvane_core::ArtifactRow;

// The limit is inclusive: data of exactly 1,048,576 bytes is stored and one byte more is refused.
inline constexpr std::size_t kMaxArtifactBytes = 1'048'576;

// The reader insists on run_id, kind and data. The two optionals stay empty when left out, and the
// store gets them in that form.
struct ArtifactBody {
  std::int64_t run_id = 0;
  std::optional<std::int64_t> task_run_id;
  std::string kind;
  std::optional<std::string> key;
  json::Value data;
};

void read_json(json::Reader& r, ArtifactBody& out) {
  using B = ArtifactBody;
  // Built on the first call and shared by later ones; C++ makes the initialisation of a local
  // static happen once even when several threads arrive together.
  static const json::Record<B> rec("ArtifactBody", {
                                                       json::field<&B::run_id>("run_id", json::required),
                                                       json::field<&B::task_run_id>("task_run_id"),
                                                       json::field<&B::kind>("kind", json::required),
                                                       json::field<&B::key>("key"),
                                                       json::field<&B::data>("data", json::required),
                                                   });
  r.read_record(rec, out);
}

namespace {

using StatePtr = std::shared_ptr<AppState>;
using tolvane_store::StoreError;

std::string artifact_json(const ArtifactRow& a) {
  return json::write_to_string([&](json::Writer& w) { w.value(a); });
}

std::string list_json(const std::vector<ArtifactRow>& rows) {
  return json::write_to_string([&](json::Writer& w) { w.value(rows); });
}

// The only reference of an artifact row is its run: a foreign-key failure of the write means the
// run does not exist (or was deleted meanwhile), which is the caller's mistake, not the server's.
ApiError write_error(const StoreError& e) {
  // The code matches only where SQLite reports extended result codes; otherwise it is the general
  // constraint code, so the message text is accepted as well. An error of another kind gives a
  // null pointer here and takes the general mapping below.
  if (const auto* sql = e.get<tolvane_store::error::SqliteError>();
      sql && (sql->code == SQLITE_CONSTRAINT_FOREIGNKEY || sql->message == "FOREIGN KEY constraint failed"))
    return ApiError::not_found("run not found");
  return ApiError::from(e);
}

// Stores the artifact, reads the row back, announces it and answers with it, so the caller sees
// what the store holds rather than an echo of the request. The status is 201 for a replacement
// too.
ApiResult create_artifact(const StatePtr& state, http::Request& req) {
  auto body = http::json_record<ArtifactBody>(req);
  if (!body) return std::move(body.error());
  ArtifactBody& b = *body;
  // The size limit applies to this rewritten text, which is also what gets stored, and not to the
  // bytes of the request body.
  std::string data = json::to_string(b.data);
  if (data.size() > kMaxArtifactBytes) return std::unexpected(ApiError::unprocessable("artifact exceeds 1 MB"));

  tolvane_store::writer::UpsertArtifact u;
  u.run_id = b.run_id;
  u.task_run_id = b.task_run_id;
  // The texts are moved out of the body, so b.kind and b.key must not be read after this point.
  u.kind = std::move(b.kind);
  u.key = std::move(b.key);
  u.data = std::move(data);
  auto id = tolvane_store::upsert_artifact(*state->store, std::move(u));
  if (!id) return std::unexpected(write_error(id.error()));
  auto row = state->store->get_artifact(*id);
  if (!row) return std::unexpected(ApiError::from(row.error()));
  // The row has two layers: the outer one fails on a store error, the inner one is empty when no
  // row has this id. The second can happen if the artifact is deleted between the write and this
  // read.
  if (!*row) return std::unexpected(ApiError::internal("artifact vanished"));
  // Published after the write and the read both succeeded, so a refused request causes no event.
  // The event carries the same row as the answer.
  state->stream.publish("artifact.updated", std::to_string(*id),
                        json::build_value([&](json::ValueBuilder& v) { v.value(**row); }));
  return http::Response::json(201, artifact_json(**row));
}

ApiResult list_artifacts(const StatePtr& state, http::Request& req) {
  // A request without a query string is handled like one with an empty query.
  auto filter = tolvane_store::read::artifact_filter_from_query(req.query.value_or(""));
  if (!filter) return http::refuse_query(filter.error());
  auto page = state->store->list_artifacts(*filter);
  if (!page) return std::unexpected(ApiError::from(page.error()));
  std::string out = json::write_to_string([&](json::Writer& w) {
    w.begin_object();
    w.field("items", page->items);
    w.field("next_cursor", page->next_cursor);
    w.end_object();
  });
  return http::Response::json(200, std::move(out));
}

ApiResult run_artifacts(const StatePtr& state, http::Request& req) {
  auto rows = state->store->artifacts_by_run(path_id(req));
  // Nothing here checks that the run exists; whatever rows the store returns, even none, become a
  // 200 list.
  if (!rows) return std::unexpected(ApiError::from(rows.error()));
  return http::Response::json(200, list_json(*rows));
}

ApiResult task_run_artifacts(const StatePtr& state, http::Request& req) {
  // As with runs, the id is not checked on its own, so an empty result is an empty list and not a
  // 404.
  auto rows = state->store->artifacts_by_task_run(path_id(req));
  if (!rows) return std::unexpected(ApiError::from(rows.error()));
  return http::Response::json(200, list_json(*rows));
}

// GET /api/counts: from memory, on the I/O thread.
ApiResult counts(const StatePtr& state, http::Request& req) {
  // The order matters: a value is found by the position of its key, so project is read below as
  // element 0. Add new keys at the end, or change the indexes with them.
  static constexpr std::string_view keys[] = {"project"};
  auto q = declared_query(req, keys);
  if (!q) return std::move(q.error());
  return http::Response::json(200, state->index.counts((*q)[0]).to_json());
}

}  // namespace

void register_artifact_routes(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  // The handlers get a weak pointer, so the route table does not keep the server state alive once
  // its owners let go.
  std::weak_ptr<AppState> weak = state;
  handlers.set("POST", "/api/artifacts", blocking_with_state(weak, create_artifact));
  handlers.set("GET", "/api/artifacts", blocking_with_state(weak, list_artifacts));
  handlers.set("GET", "/api/runs/{id}/artifacts", blocking_with_state(weak, run_artifacts));
  handlers.set("GET", "/api/task-runs/{id}/artifacts", blocking_with_state(weak, task_run_artifacts));
  // The other routes here go through the blocking wrapper because they query the store. Should
  // counts ever need the store, it must move to that wrapper, or it would hold up the I/O thread.
  handlers.set("GET", "/api/counts", immediate(with_state(weak, counts)));
}

}  // namespace tolvane_server::api
