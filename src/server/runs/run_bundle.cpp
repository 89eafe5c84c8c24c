/*
 * Gathers what a run comparison needs through separate store reads, where the first failed read
 * returns its error instead of a partial bundle, so the comparison only ever gets two complete
 * ones.
 */
#include "server/runs/run_bundle.hpp"

#include "core/expected.hpp"
#include "server/state.hpp"
#include "store/read/read.hpp"
#include "store/store.hpp"

namespace tolvane_server::compare {

std::expected<RunBundle, ApiError> load_bundle(const std::shared_ptr<AppState>& state, int64_t id) {
  auto& store = *state->store;
  auto run = store.get_run(id);
  // Two layers to unwrap: the outer one fails on a store error, the inner one is empty when no run
  // has the id.
  if (!run) return std::unexpected(ApiError::from(run.error()));
  if (!*run) return std::unexpected(ApiError::not_found("run " + std::to_string(id) + " not found"));
  RunBundle b;
  b.run = std::move(**run);
  // No pass is named, unlike in retry_inner, which asks for the last one.
  auto tasks = store.task_runs_by_run(id, std::nullopt);
  if (!tasks) return std::unexpected(ApiError::from(tasks.error()));
  b.task_runs = std::move(*tasks);
  tolvane_store::read::LogFilter f;
  f.run_id = id;
  f.min_level = 40;
  // Caps the bundle: of 700 matching lines, at most 500 are compared.
  f.limit = 500;
  auto errors = store.logs(f);
  if (!errors) return std::unexpected(ApiError::from(errors.error()));
  b.errors = std::move(errors->items);
  auto artifacts = store.artifacts_by_run(id);
  if (!artifacts) return std::unexpected(ApiError::from(artifacts.error()));
  b.artifacts = std::move(*artifacts);
  return b;
}

std::expected<RunComparison, ApiError> compare_stored(const std::shared_ptr<AppState>& state, int64_t left,
                                                      int64_t right) {
  TV_LET(auto l, load_bundle(state, left));
  TV_LET(auto r, load_bundle(state, right));
  return compare(l, r);
}

}  // namespace tolvane_server::compare
