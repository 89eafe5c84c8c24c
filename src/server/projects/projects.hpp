// Projects: the `project` value that groups flows. This room lists them with their figures,
// previews a deletion with the rows each table holds, and deletes a project with every flow, run
// and their history.
//
// A deletion takes the project's Scheduled runs out of the queue and the timer queue and its
// schedules out of the scheduler, deletes logs and events in batches of 5,000 (with an
// incremental vacuum after each full batch), then removes the flows in one write command that
// first checks, inside its transaction, that no run of the project is in progress. A run that
// started after the first checks therefore refuses the deletion (409) instead of being deleted
// under its engine, and every refusal or failure after the first checks puts the project back as
// it was: its schedules are loaded and armed again and its Scheduled runs are armed again.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/error.hpp"
#include "store/commands/commands.hpp"
#include "store/manage.hpp"

namespace tolvane_store {
class Store;
}
namespace tolvane_server {
class AppState;
}

namespace tolvane_server::projects {

inline constexpr std::int64_t kBatch = 5000;

struct ProjectSummary {
  std::string name;
  std::uint64_t flows = 0;
  std::uint64_t live_flows = 0;
  std::int64_t runs = 0;
  std::optional<std::int64_t> last_run_at;
  bool served = false;
};

struct ProjectPreview {
  std::string name;
  tolvane_store::manage::ProjectCounts counts;
  std::uint64_t matching_rules = 0;
  bool served = false;
};

// The project of that exact name (404 "project {} not found").
std::expected<tolvane_store::manage::ProjectRow, ApiError> find(tolvane_store::Store& store, std::string_view name);

// Served projects first, then by name in byte order.
std::expected<std::vector<ProjectSummary>, ApiError> list(const std::shared_ptr<AppState>& state);
std::expected<ProjectPreview, ApiError> preview(const std::shared_ptr<AppState>& state, std::string_view name);
// 503 during a reset, 404, 409 {"error","reason":"served"}, 409 {"active_runs","error","reason":"active_runs"}.
std::expected<tolvane_store::writer::DeletedCounts, ApiError> remove(const std::shared_ptr<AppState>& state,
                                                                     std::string_view name);

std::string to_json(const std::vector<ProjectSummary>& list);
std::string to_json(const ProjectPreview& p);

}  // namespace tolvane_server::projects
