// Run reads: GET /api/runs (filters, sorts, keyset cursor), GET /api/runs/{id}, its task list
// and task graph, and GET /api/runs/compare with the run bundles it compares.
#include <array>
#include <unordered_map>

#include "core/expected.hpp"
#include "core/json/write.hpp"
#include "core/model/artifact.hpp"
#include "core/model/run.hpp"
#include "core/model/schemas.hpp"
#include "core/model/task_run.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "server/api/reads.hpp"
#include "server/api/router.hpp"
#include "server/http/extract.hpp"
#include "server/state.hpp"
#include "server/runs/run_bundle.hpp"
#include "store/read/read.hpp"

namespace tolvane_server::api::runs {

namespace json = tolvane_core::json;
namespace text = tolvane_core::text;
using http::Response;
using tolvane_core::TaskRun;

namespace {

// Every type passed here needs an overload of json::Writer::value, because the whole body is
// produced by that one call.
template <class T>
Response json_ok(const T& value) {
  return Response::json(200, json::write_to_string([&](json::Writer& w) { w.value(value); }));
}

// The optional `pass` of the task list and the graph.
std::expected<std::optional<int64_t>, Response> pass_query(const http::Request& req) {
  // declared_query answers by position, so q[0] is the value of the first name in this array. A
  // second key would be read as q[1].
  static constexpr std::array<std::string_view, 1> keys{"pass"};
  TV_LET(auto q, declared_query(req, keys));
  // A missing `pass` is a success that holds an empty optional. Text that query_i64 refuses takes
  // the error side instead, so callers can tell "not given" from "given badly".
  if (!q[0]) return std::optional<int64_t>{};
  TV_LET(auto v, query_i64("pass", *q[0]));
  return std::optional<int64_t>{v};
}

// The store's own parser turns the raw query into a filter, and a request with no query string is
// parsed as an empty one. A refused query is answered before the store is asked for a page.
ApiResult list_runs(AppState& state, const http::Request& req) {
  auto filter = tolvane_store::read::list_runs_filter_from_query(req.query.value_or(""));
  if (!filter) return http::refuse_query(filter.error());
  auto page = state.store->list_runs(*filter);
  if (!page) return std::unexpected(ApiError::from(page.error()));
  return json_ok(*page);
}

ApiResult get_run(AppState& state, const http::Request& req) {
  const int64_t id = path_id(req);
  auto run = state.store->get_run(id);
  if (!run) return std::unexpected(ApiError::from(run.error()));
  // There are two layers to unwrap: the outer one fails when the read itself fails, the inner one
  // is empty when no run has this id. Only the second becomes "run not found".
  if (!*run) return std::unexpected(ApiError::not_found("run not found"));
  return json_ok(**run);
}

// With no `pass` the empty optional goes on to the store as it is, unlike run_graph, which settles
// on one pass number first.
ApiResult run_tasks(AppState& state, const http::Request& req) {
  const int64_t id = path_id(req);
  auto pass = pass_query(req);
  // The error of pass_query is already a finished Response, so it is returned as the value of the
  // ApiResult and not as an ApiError.
  if (!pass) return std::move(pass.error());
  auto list = state.store->task_runs_by_run(id, *pass);
  if (!list) return std::unexpected(ApiError::from(list.error()));
  return json_ok(*list);
}

// Builds the graph of a single pass: the tasks become nodes, and the edges are worked out from the
// parents each task records. The object is written by hand, so its field names and nullability
// must stay in step with run_graph_components.
ApiResult run_graph(AppState& state, const http::Request& req) {
  const int64_t id = path_id(req);
  auto given = pass_query(req);
  if (!given) return std::move(given.error());
  int64_t pass;
  if (*given) {
    pass = **given;
  } else {
    auto next = state.store->next_pass(id);
    if (!next) return std::unexpected(ApiError::from(next.error()));
    // Without a given pass the one just before next_pass is shown: a next_pass of 3 gives pass 2.
    // A next_pass of 0 stays at 0 and does not become -1.
    pass = *next > 0 ? *next - 1 : 0;
  }
  auto list = state.store->task_runs_by_run(id, pass);
  if (!list) return std::unexpected(ApiError::from(list.error()));

  std::unordered_map<std::string, int64_t> by_external;
  by_external.reserve(list->size());
  // Parents are recorded as external ids while edges use row ids, so this map translates between
  // them. emplace keeps the first entry if an external id occurs twice in the list.
  for (const TaskRun& t : *list) by_external.emplace(t.external_id.to_string(), t.id);

  json::Writer w;
  w.begin_object();
  w.field("run_id", id);
  w.key("nodes");
  w.begin_array();
  for (const TaskRun& t : *list) {
    w.begin_object();
    w.field("id", t.id);
    w.field("external_id", t.external_id);
    w.field("name", t.name);
    w.field("dynamic_key", t.dynamic_key);
    w.field("state", t.state);
    w.field("start_time", t.start_time);
    w.field("end_time", t.end_time);
    w.field("created_at", t.created_at);
    w.end_object();
  }
  w.end_array();
  w.key("edges");
  w.begin_array();
  for (const TaskRun& t : *list) {
    for (const auto& parent : t.parents) {
      // If task 10 is a parent of task 11, the edge is from 10 to 11. A parent that is not in this
      // pass's list is skipped, so both ends of an edge are ids found in `nodes`.
      auto it = by_external.find(parent.to_string());
      if (it == by_external.end()) continue;
      w.begin_object();
      w.field("from", it->second);
      w.field("to", t.id);
      w.end_object();
    }
  }
  w.end_array();
  w.end_object();
  return Response::json(200, w.take());
}

ApiResult compare_runs(const std::shared_ptr<AppState>& state, const http::Request& req) {
  static constexpr std::array<std::string_view, 1> keys{"ids"};
  auto q = declared_query(req, keys);
  if (!q) return std::move(q.error());
  // A missing `ids` is refused here as a query error. One that is present but malformed is refused
  // by parse_compare_ids with its own message.
  if (!(*q)[0]) return http::refuse_query("missing field `ids`");
  TV_LET(auto ids, parse_compare_ids(*(*q)[0]));
  // The order of the query is kept: "5,3" passes 5 as the first run and 3 as the second.
  TV_LET(auto result, compare::compare_stored(state, ids.first, ids.second));
  return Response::json(200, compare::to_json(result));
}

}  // namespace

// Splits on commas, trims each piece and parses it as a number, so "12, 7" gives the pair 12 and
// 7. compare_runs calls this above its definition, so the declaration has to come from an included
// header.
std::expected<std::pair<int64_t, int64_t>, ApiError> parse_compare_ids(std::string_view ids_text) {
  std::vector<int64_t> ids;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = ids_text.find(',', start);
    // The last piece has no comma after it, and npos as the length takes the rest of the text.
    std::string_view piece = ids_text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    auto v = text::parse_i64(tolvane_core::trim_white_space(piece));
    if (!v) return std::unexpected(ApiError::unprocessable("ids must be two run ids, comma separated"));
    ids.push_back(*v);
    if (comma == std::string_view::npos) break;
    // After a trailing comma `start` equals the length of the text. substr allows that position
    // and gives an empty piece, so the loop stays in bounds.
    start = comma + 1;
  }
  // The count is checked after parsing, so "1,2,x" reports the bad number and "1,2,3" reports the
  // wrong count.
  if (ids.size() != 2) return std::unexpected(ApiError::unprocessable("ids must name exactly two runs"));
  if (ids[0] == ids[1]) return std::unexpected(ApiError::unprocessable("ids must be two different runs"));
  return std::pair{ids[0], ids[1]};
}

// Describes the answer of run_graph. The names given to Schema::ref must match the names in the
// list returned below. start_time and end_time are the two properties left nullable and not marked
// required.
tolvane_core::openapi::NamedSchemas run_graph_components() {
  using tolvane_core::openapi::required;
  using tolvane_core::openapi::Schema;
  Schema graph = Schema::object();
  graph.prop("run_id", Schema::int64(), required)
      .prop("nodes", Schema::array(Schema::ref("GraphNode")), required)
      .prop("edges", Schema::array(Schema::ref("GraphEdge")), required);
  Schema node = Schema::object();
  node.prop("id", Schema::int64(), required)
      .prop("external_id", Schema::string(), required)
      .prop("name", Schema::string(), required)
      .prop("dynamic_key", Schema::string(), required)
      .prop("state", Schema::ref("State"), required)
      .prop("start_time", Schema::nullable(Schema::int64()))
      .prop("end_time", Schema::nullable(Schema::int64()))
      .prop("created_at", Schema::int64(), required);
  Schema edge = Schema::object();
  edge.prop("from", Schema::int64(), required).prop("to", Schema::int64(), required);
  tolvane_core::openapi::NamedSchemas out{
      {"RunGraph", graph}, {"GraphNode", node}, {"GraphEdge", edge}, {"State", tolvane_core::state_schema()}};
  for (auto& p : tolvane_core::state_components()) out.push_back(std::move(p));
  return out;
}

void register_routes(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  std::weak_ptr<AppState> weak = state;
  // Handlers hold the state weakly: the state owns the router that owns them.
  auto with = [weak](StateFn fn) { return with_state(weak, std::move(fn), kTheServerIsStopping); };
  handlers.set("GET", "/api/runs", blocking_api(with([](const std::shared_ptr<AppState>& s, http::Request& r) {
                 return list_runs(*s, r);
               })));
  // compare_runs already takes the shared pointer and the request, so it is passed directly. The
  // other handlers take AppState by reference and need a small lambda to dereference the pointer.
  handlers.set("GET", "/api/runs/compare", blocking_api(with(compare_runs)));
  handlers.set("GET", "/api/runs/{id}", immediate(with([](const std::shared_ptr<AppState>& s, http::Request& r) {
                 return get_run(*s, r);
               })));
  handlers.set("GET", "/api/runs/{id}/tasks", immediate(with([](const std::shared_ptr<AppState>& s, http::Request& r) {
                 return run_tasks(*s, r);
               })));
  handlers.set("GET", "/api/runs/{id}/graph", immediate(with([](const std::shared_ptr<AppState>& s, http::Request& r) {
                 return run_graph(*s, r);
               })));
}

}  // namespace tolvane_server::api::runs
