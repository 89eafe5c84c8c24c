// Retention and scheduled backups: one pass prunes log lines and events, finished runs and old
// checkpoints by the live retention settings (in batches through the store's writer, each batch
// written as short pieces, with a short pause between full batches so that other writes keep
// flowing) and writes a backup when one is due; `run_backup` writes a backup, records it and
// prunes old copies. Once the server is stopping, a pass runs no further piece or step.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "store/error.hpp"

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::retention {

inline constexpr std::int64_t DAY_US = 86'400'000'000;
inline constexpr std::int64_t HOUR_US = 3'600'000'000;
inline constexpr std::int64_t ROW_BATCH = 5000;
inline constexpr std::int64_t RUN_BATCH = 500;
inline constexpr std::chrono::milliseconds BATCH_PAUSE{20};
// A batch is written as pieces, each a write command of a few milliseconds, so that the writer
// serves the writes queued meanwhile between two pieces instead of after the whole batch: log
// lines, events (each with more indexes to update) and runs (each with what it owns) per piece.
inline constexpr std::int64_t LOG_PIECE = 500;
inline constexpr std::int64_t EVENT_PIECE = 100;
inline constexpr std::int64_t RUN_PIECE = 10;
// The runs whose task runs' result references one piece of the clearing looks at.
inline constexpr std::int64_t REF_PIECE_RUNS = 200;
// The free pages given back after each batch, in steps of Store::VACUUM_STEP_PAGES.
inline constexpr std::int64_t VACUUM_PAGES = 2000;
// The longest a pass waits after a piece while the write-ahead log is due to be restarted (the
// pieces write the log faster than a checkpoint copies it; the restart holds every writer for
// the copy of what is left).
inline constexpr std::chrono::milliseconds LOG_RESTART_WAIT{250};

// The spacing of passes: `retention_interval_secs` (3600 when unset), never below one second.
std::chrono::milliseconds pass_interval(const AppState& state);

// What one pass did (for tests and the benchmark; a pass reports nothing itself).
struct PassCounts {
  std::size_t logs = 0, events = 0, runs = 0, checkpoint_files = 0;
  std::size_t batches = 0;  // write commands that deleted rows or runs
  bool backup = false;
};
PassCounts pass_once(AppState& state);

// Writes a backup, records "backup.last_at" and "backup.last_path" and keeps the newest
// `backup_keep` copies; the copy just written is never pruned. A copy being written when the
// server stops is interrupted, leaves no file and records nothing.
std::expected<std::filesystem::path, tolvane_store::StoreError> run_backup(AppState& state);

// Keeps the newest `backup_keep` of the copies the store writes before a migration (at least the
// newest one) and removes the rest; run at start-up, after the opening that may have written one.
void prune_migration_copies(AppState& state);

// The path as text, bytes that are not UTF-8 replaced.
std::string path_text(const std::filesystem::path& p);

}  // namespace tolvane_server::retention
