// Database upkeep on a running server: what the database holds (file sizes, row counts, stale
// projects, backups), on-demand backups, and the reset that empties the history (or everything
// this server does not serve) without a restart, behind the `resetting` guard.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/openapi.hpp"
#include "server/error.hpp"
#include "store/commands/commands.hpp"
#include "store/manage.hpp"

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::database {

struct DatabaseInfo {
  std::string path;
  std::uint64_t bytes = 0;
  std::uint64_t wal_bytes = 0;
  tolvane_store::manage::TableCounts counts;
  std::uint64_t stale_projects = 0;
  std::string backup_dir;
  std::uint64_t backups = 0;

  std::string to_json() const;
};
std::expected<DatabaseInfo, ApiError> info(AppState& state);

struct BackupResult {
  std::string path;
  std::uint64_t backups = 0;
  std::string to_json() const;
};
// run_backup, then the number of copies left; 500 "could not copy the database: {}".
std::expected<BackupResult, ApiError> backup(AppState& state);

struct ResetResult {
  std::string scope;
  std::optional<std::string> backup_path;
  tolvane_store::writer::DeletedCounts deleted;
  std::string to_json() const;
};

// How long the stop phase waits for engines to end their runs before killing them.
std::chrono::milliseconds stop_wait(const AppState& state);

// The reset of a scope already checked ("history" or "everything"). 409 when another reset runs.
// While it runs, run creation and engine work requests are refused; the guard is released only
// once the in-memory state has been rebuilt from what remains, and then waiting engines are woken.
std::expected<ResetResult, ApiError> reset(const std::shared_ptr<AppState>& state, const std::string& scope,
                                           bool backup);

// The OpenAPI components of the three answers and the reset body: "DatabaseInfo" (with
// "TableCounts"), "BackupResult", "ResetBody" and "ResetResult" (with "DeletedCounts").
tolvane_core::openapi::NamedSchemas components();

}  // namespace tolvane_server::database
