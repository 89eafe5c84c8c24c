#include "server/upkeep/retention.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "core/state.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "server/state.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server::retention {

namespace fs = std::filesystem;
using tolvane_core::sat_mul;
using tolvane_core::sat_sub;
using tolvane_store::StoreError;
template <class T>
using Result = std::expected<T, StoreError>;

namespace {

// A signed 64-bit decimal text with an optional sign and nothing else.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::int64_t mtime_micros(const struct stat& st) {
  return sat_mul(static_cast<std::int64_t>(st.st_mtim.tv_sec), 1'000'000) + st.st_mtim.tv_nsec / 1000;
}

// A stop ends the pass before its next piece: each piece is one short write command, and the
// server does not wait for a backlog to be worked off.
bool stopping(const AppState& state) { return state.stopping.load(); }

// How one batch ended.
struct Batch {
  std::int64_t deleted = 0;
  bool full = false;     // it held the whole batch: more may be due
  bool stopped = false;  // the server is stopping
  std::optional<StoreError> error;  // the failure of a piece (those before it stay)
};

// One batch of at most `batch` rows, deleted in pieces of at most `piece` by `delete_piece(limit)`
// (which answers how many it deleted), each its own write command. A piece that deletes fewer
// than it may ends the batch: nothing more is due.
template <class Piece>
Batch in_pieces(AppState& state, std::int64_t batch, std::int64_t piece, Piece&& delete_piece) {
  Batch b;
  while (b.deleted < batch) {
    if (stopping(state)) {
      b.stopped = true;
      return b;
    }
    const std::int64_t limit = std::min(piece, batch - b.deleted);
    Result<std::size_t> n = delete_piece(limit);
    if (!n) {
      b.error = std::move(n.error());
      return b;
    }
    b.deleted += static_cast<std::int64_t>(*n);
    if (static_cast<std::int64_t>(*n) < limit) return b;
    state.store->wait_for_log_restart(LOG_RESTART_WAIT);
  }
  b.full = true;
  return b;
}

// The incremental vacuum after a batch: at most VACUUM_PAGES free pages go back to the file
// system, in steps of a few milliseconds each, until none is left.
void vacuum(AppState& state) {
  for (std::int64_t given = 0; given < VACUUM_PAGES; given += tolvane_store::Store::VACUUM_STEP_PAGES) {
    if (stopping(state)) return;
    auto left = state.store->incremental_vacuum_step();
    best_effort("vacuuming the database", left);
    if (!left || *left <= 0) return;
    state.store->wait_for_log_restart(LOG_RESTART_WAIT);
  }
}

void logs_and_events(AppState& state, std::int64_t days, PassCounts& counts) {
  const std::int64_t cutoff = sat_sub(tolvane_core::now_micros(), sat_mul(days, DAY_US));
  struct Table {
    const char* name;
    std::int64_t piece;
    std::size_t& count;
  };
  for (const Table& t : {Table{"log", LOG_PIECE, counts.logs}, Table{"event", EVENT_PIECE, counts.events}}) {
    for (;;) {
      const Batch b = in_pieces(state, ROW_BATCH, t.piece, [&](std::int64_t limit) {
        return tolvane_store::delete_expired(*state.store, t.name, cutoff, limit);
      });
      if (b.deleted > 0) ++counts.batches;
      t.count += static_cast<std::size_t>(b.deleted);
      if (b.stopped) return;
      if (b.error) break;  // dropped: the next table goes on
      vacuum(state);
      if (!b.full) break;
      std::this_thread::sleep_for(BATCH_PAUSE);
    }
  }
}

// The runs of each piece leave the active index as soon as the piece has answered.
void finished_runs(AppState& state, std::int64_t days, PassCounts& counts) {
  const std::int64_t now = tolvane_core::now_micros();
  const std::int64_t cutoff = sat_sub(now, sat_mul(days, DAY_US));
  const std::int64_t failed_days = state.retain_failed_runs_days.load();
  const std::int64_t failed_cutoff = failed_days >= 1 ? sat_sub(now, sat_mul(failed_days, DAY_US)) : cutoff;
  const std::int64_t keep = std::max<std::int64_t>(state.keep_last_runs_per_flow.load(), 0);
  for (;;) {
    const Batch b = in_pieces(state, RUN_BATCH, RUN_PIECE, [&](std::int64_t limit) -> Result<std::size_t> {
      auto deleted = tolvane_store::delete_expired_runs(*state.store, cutoff, failed_cutoff, keep, limit);
      if (!deleted) return std::unexpected(std::move(deleted.error()));
      for (const auto& r : *deleted) {
        std::optional<tolvane_core::State> s;
        if (auto t = tolvane_core::parse_state_type(r.state_type)) s = tolvane_core::State::make(*t);
        state.index.remove_run(r.run_id, s, r.flow_id);
        state.index.remove_task_runs(r.task_runs);
      }
      return deleted->size();
    });
    if (b.deleted > 0) ++counts.batches;
    counts.runs += static_cast<std::size_t>(b.deleted);
    if (b.error) {
      std::fprintf(stderr, "warning: run retention stopped: %s\n", b.error->message().c_str());
      return;
    }
    if (b.stopped) return;
    vacuum(state);
    if (!b.full) return;
    std::this_thread::sleep_for(BATCH_PAUSE);
  }
}

// The stored result references of task runs of runs that ended before the cutoff, cleared a range
// of runs at a time. False when the server is stopping.
bool clear_old_result_refs(AppState& state, std::int64_t cutoff) {
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    if (stopping(state)) return false;
    auto piece = tolvane_store::clear_result_refs(*state.store, cutoff, after, REF_PIECE_RUNS);
    best_effort("clearing old result references", piece);
    if (!piece || !piece->next) return true;
    after = *piece->next;
    state.store->wait_for_log_restart(LOG_RESTART_WAIT);
  }
}

void checkpoints(AppState& state, std::int64_t days, PassCounts& counts) {
  std::int64_t cutoff = sat_sub(tolvane_core::now_micros(), sat_mul(days, DAY_US));
  if (!clear_old_result_refs(state, cutoff)) return;
  if (cutoff < 0) cutoff = 0;
  // Without the list of keys that unfinished runs may still replay no file is removed: better
  // kept than lost.
  auto in_use = state.store->active_result_refs();
  if (!in_use) return;
  const fs::path dir = fs::path(state.config.home) / "storage";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path p = it->path();
    const std::string name = path_text(p.filename());
    if (!name.starts_with("ckpt-")) continue;
    if (in_use->contains(p.filename().native())) continue;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (mtime_micros(st) >= cutoff) continue;
    if (::unlink(p.c_str()) == 0) ++counts.checkpoint_files;
  }
}

void scheduled_backup(AppState& state, std::int64_t hours, PassCounts& counts) {
  auto last = state.store->kv_get("backup.last_at");
  if (last && *last) {
    if (auto at = parse_i64(**last); at && *at > 0) {
      if (sat_sub(tolvane_core::now_micros(), *at) < sat_mul(hours, HOUR_US)) return;
    }
  }
  auto r = run_backup(state);
  if (!r) {
    std::fprintf(stderr, "warning: scheduled backup failed: %s\n", r.error().message().c_str());
    return;
  }
  counts.backup = true;
}

// Removes the oldest of `older` (oldest first) until `kept` of them are left; the first file that
// cannot be removed ends the pruning with one line on standard error.
void prune_oldest(const std::vector<fs::path>& older, std::size_t kept, const char* what) {
  const std::size_t drop = older.size() > kept ? older.size() - kept : 0;
  for (std::size_t i = 0; i < drop; ++i) {
    std::error_code ec;
    fs::remove(older[i], ec);
    if (ec) {
      std::fprintf(stderr, "warning: could not prune old %s: %s: %s\n", what, path_text(older[i]).c_str(),
                   ec.message().c_str());
      break;
    }
  }
}

}  // namespace

std::string path_text(const fs::path& p) {
  const std::string& raw = p.native();
  std::string out;
  out.reserve(raw.size());
  std::size_t pos = 0;
  while (pos < raw.size()) tolvane_core::append_utf8(out, tolvane_core::decode_utf8(raw, pos));
  return out;
}

std::chrono::milliseconds pass_interval(const AppState& state) {
  const std::uint64_t secs = state.config.retention_interval_secs.value_or(3600);
  // A 0 would be a busy loop of writer transactions: passes stay at least a second apart.
  const std::uint64_t bounded = std::clamp<std::uint64_t>(secs, 1, 100ull * 365 * 86400);
  return std::chrono::milliseconds(static_cast<std::int64_t>(bounded) * 1000);
}

PassCounts pass_once(AppState& state) {
  PassCounts counts;
  if (const auto d = state.retain_days.load(); d >= 1) logs_and_events(state, d, counts);
  if (const auto d = state.retain_runs_days.load(); d >= 1 && !stopping(state)) finished_runs(state, d, counts);
  if (const auto d = state.retain_checkpoints_days.load(); d >= 1 && !stopping(state)) checkpoints(state, d, counts);
  if (const auto h = state.backup_every.load(); h >= 1 && !stopping(state)) scheduled_backup(state, h, counts);
  return counts;
}

std::expected<fs::path, StoreError> run_backup(AppState& state) {
  // A stop interrupts the copy (a large database takes minutes): the stop does not wait for it.
  auto path = state.store->backup(&state.stopping);
  if (!path) return std::unexpected(std::move(path.error()));
  best_effort("storing backup.last_at",
              tolvane_store::kv_set(*state.store, "backup.last_at", std::to_string(tolvane_core::now_micros())));
  best_effort("storing backup.last_path", tolvane_store::kv_set(*state.store, "backup.last_path", path_text(*path)));

  const std::size_t keep = static_cast<std::size_t>(std::max<std::int64_t>(state.backup_keep.load(), 0));
  auto list = tolvane_store::Store::list_backups(state.config.home);
  if (!list) {
    std::fprintf(stderr, "warning: could not prune old backups: %s\n", list.error().message().c_str());
    return path;
  }
  // The copy just written is never a candidate, so a keep of 0 still leaves it (and the answer
  // never names a file that is gone).
  std::vector<fs::path> older;
  for (auto& p : *list)
    if (p != *path) older.push_back(std::move(p));
  prune_oldest(older, keep > 0 ? keep - 1 : 0, "backups");
  return path;
}

void prune_migration_copies(AppState& state) {
  auto list = tolvane_store::Store::list_migration_copies(state.config.home);
  if (!list) {
    std::fprintf(stderr, "warning: could not prune old pre-migration copies: %s\n", list.error().message().c_str());
    return;
  }
  // As for the backups, the newest copy stays whatever the bound: it may be the one just written.
  prune_oldest(*list, static_cast<std::size_t>(std::max<std::int64_t>(state.backup_keep.load(), 1)),
               "pre-migration copies");
}

}  // namespace tolvane_server::retention
