#include "server/upkeep/retention.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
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

// A stop ends the pass before its next batch: each batch is one short write command, and the
// server does not wait for a backlog to be worked off.
bool stopping(const AppState& state) { return state.stopping.load(); }

void logs_and_events(AppState& state, std::int64_t days, PassCounts& counts) {
  const std::int64_t cutoff = sat_sub(tolvane_core::now_micros(), sat_mul(days, DAY_US));
  for (const char* table : {"log", "event"}) {
    for (;;) {
      if (stopping(state)) return;
      auto n = tolvane_store::delete_expired(*state.store, table, cutoff);
      if (!n) break;
      if (*n > 0) ++counts.batches;
      (std::string_view(table) == "log" ? counts.logs : counts.events) += *n;
      best_effort("vacuuming the database", state.store->incremental_vacuum());
      if (*n < static_cast<std::size_t>(ROW_BATCH)) break;
      std::this_thread::sleep_for(BATCH_PAUSE);
    }
  }
}

void finished_runs(AppState& state, std::int64_t days, PassCounts& counts) {
  const std::int64_t now = tolvane_core::now_micros();
  const std::int64_t cutoff = sat_sub(now, sat_mul(days, DAY_US));
  const std::int64_t failed_days = state.retain_failed_runs_days.load();
  const std::int64_t failed_cutoff = failed_days >= 1 ? sat_sub(now, sat_mul(failed_days, DAY_US)) : cutoff;
  const std::int64_t keep = std::max<std::int64_t>(state.keep_last_runs_per_flow.load(), 0);
  for (;;) {
    if (stopping(state)) return;
    auto deleted = tolvane_store::delete_expired_runs(*state.store, cutoff, failed_cutoff, keep, RUN_BATCH);
    if (!deleted) {
      std::fprintf(stderr, "warning: run retention stopped: %s\n", deleted.error().message().c_str());
      return;
    }
    if (!deleted->empty()) ++counts.batches;
    for (const auto& r : *deleted) {
      std::optional<tolvane_core::State> s;
      if (auto t = tolvane_core::parse_state_type(r.state_type)) s = tolvane_core::State::make(*t);
      state.index.remove_run(r.run_id, s, r.flow_id);
    }
    counts.runs += deleted->size();
    best_effort("vacuuming the database", state.store->incremental_vacuum());
    if (deleted->size() < static_cast<std::size_t>(RUN_BATCH)) return;
    std::this_thread::sleep_for(BATCH_PAUSE);
  }
}

void checkpoints(AppState& state, std::int64_t days, PassCounts& counts) {
  std::int64_t cutoff = sat_sub(tolvane_core::now_micros(), sat_mul(days, DAY_US));
  best_effort("clearing old result references", tolvane_store::clear_result_refs(*state.store, cutoff));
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
  auto path = state.store->backup();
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
  const std::size_t others_kept = keep > 0 ? keep - 1 : 0;
  const std::size_t drop = older.size() > others_kept ? older.size() - others_kept : 0;
  for (std::size_t i = 0; i < drop; ++i) {
    std::error_code ec;
    fs::remove(older[i], ec);
    if (ec) {
      std::fprintf(stderr, "warning: could not prune old backups: %s: %s\n", path_text(older[i]).c_str(),
                   ec.message().c_str());
      break;
    }
  }
  return path;
}

}  // namespace tolvane_server::retention
