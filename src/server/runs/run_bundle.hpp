// Loading the two sides of a run comparison from the store: a run with its task runs, its
// error-level log lines and its artifacts, then the comparison of two such bundles. Shared by
// GET /api/runs/compare and the MCP comparison tool. Blocks on the store.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "server/error.hpp"
#include "server/runs/compare.hpp"

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::compare {

// 404 "run {id} not found" for a missing run; store failures through the API mapping.
std::expected<RunBundle, ApiError> load_bundle(const std::shared_ptr<AppState>& state, int64_t id);
// The baseline `left` is loaded first, then `right`; the first failure ends it.
std::expected<RunComparison, ApiError> compare_stored(const std::shared_ptr<AppState>& state, int64_t left,
                                                      int64_t right);

}  // namespace tolvane_server::compare
