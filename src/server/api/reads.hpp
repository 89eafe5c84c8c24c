// The read side of runs: run lists, details, task lists and graphs, run comparison, task runs,
// log pages and the live stream, with the small query readers they share.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/api/error.hpp"
#include "server/runs/compare.hpp"
#include "server/http/types.hpp"

namespace tolvane_server {
class AppState;
struct StreamEvent;
}
namespace tolvane_store::read {
struct LogFilter;
}

namespace tolvane_server::api {

class Handlers;

// ---- Query readers (refusals are the frame's plain-text 400 answers) ----

// The decoded values of the declared keys, one slot per key; other keys are skipped, a declared
// key given twice is refused ("duplicate field `k`").
std::expected<std::vector<std::optional<std::string>>, http::Response> declared_query(
    const http::Request& req, std::span<const std::string_view> keys);
// Decimal readers of one value; the refusal names the key.
std::expected<int64_t, http::Response> query_i64(std::string_view key, const std::string& value);
std::expected<uint64_t, http::Response> query_u64(std::string_view key, const std::string& value);

// ---- Runs (runs_read.cpp) ----
namespace runs {
// "ids": two run ids, comma separated; the 422 messages on failure.
std::expected<std::pair<int64_t, int64_t>, ApiError> parse_compare_ids(std::string_view ids);
// The OpenAPI components of the graph answer: "RunGraph", "GraphNode", "GraphEdge" and "State".
tolvane_core::openapi::NamedSchemas run_graph_components();
void register_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);
}  // namespace runs

namespace task_runs {
void register_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);
}

namespace logs {
struct LogsQuery {
  std::optional<int64_t> after;
  std::optional<std::string> level;
  std::optional<std::string> search;
  std::optional<uint64_t> limit;
};
// The store's filter for a query (run and task run left empty).
tolvane_store::read::LogFilter to_filter(const LogsQuery& q);
// The minimum level of a level text: a name (DEBUG .. CRITICAL, WARN, FATAL; any case) or a
// 32-bit decimal number; none for anything else.
std::optional<int32_t> parse_level(std::string_view text);
void register_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);
}  // namespace logs

namespace stream {
// The frame of one published event: "id: <seq>", "event: <kind>", "data: <compact JSON>".
std::string to_sse(const StreamEvent& event);
void register_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);
}

}  // namespace tolvane_server::api
