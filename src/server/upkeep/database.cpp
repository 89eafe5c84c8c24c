#include "server/upkeep/database.hpp"

#include <csignal>
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "core/json/write.hpp"
#include "core/state.hpp"
#include "server/engines/engine_host.hpp"
#include "server/runs/run_commands.hpp"
#include "server/rules/runtime.hpp"
#include "server/schedule/scheduler.hpp"
#include "server/state.hpp"
#include "server/upkeep/retention.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server::database {

namespace fs = std::filesystem;
namespace json = tolvane_core::json;
using tolvane_core::StateType;

std::string DatabaseInfo::to_json() const {
  return json::write_to_string([&](json::Writer& w) {
    w.begin_object();
    w.field("path", path);
    w.field("bytes", bytes);
    w.field("wal_bytes", wal_bytes);
    w.key("counts");
    w.raw_value(counts.to_json());
    w.field("stale_projects", stale_projects);
    w.field("backup_dir", backup_dir);
    w.field("backups", backups);
    w.end_object();
  });
}

std::string BackupResult::to_json() const {
  return json::write_to_string([&](json::Writer& w) {
    w.begin_object();
    w.field("path", path);
    w.field("backups", backups);
    w.end_object();
  });
}

std::string ResetResult::to_json() const {
  return json::write_to_string([&](json::Writer& w) {
    w.begin_object();
    w.field("scope", scope);
    w.field("backup_path", backup_path);
    w.key("deleted");
    w.raw_value(tolvane_store::writer::to_json(deleted));
    w.end_object();
  });
}

tolvane_core::openapi::NamedSchemas components() {
  using tolvane_core::openapi::required;
  using tolvane_core::openapi::Schema;
  auto described = [](Schema s, std::string_view text) {
    s.describe(text);
    return s;
  };
  Schema counts = Schema::object();
  counts.describe("Row counts for the Data tab and the reset dialog.");
  for (const char* key : {"runs", "task_runs", "logs", "events", "artifacts", "variables"})
    counts.prop(key, Schema::int64(), required);
  counts.prop("ui_rules", described(Schema::int64(), "Rules not registered from code."), required)
      .prop("ui_schedules", described(Schema::int64(), "Schedules not registered from code."), required);
  Schema info = Schema::object();
  info.prop("path", Schema::string(), required)
      .prop("bytes", Schema::uint64(), required)
      .prop("wal_bytes", Schema::uint64(), required)
      .prop("counts", Schema::ref("TableCounts"), required)
      .prop("stale_projects", described(Schema::uint64(), "Projects none of whose flows this server serves."), required)
      .prop("backup_dir", described(Schema::string(), "Where a reset writes its copy."), required)
      .prop("backups", described(Schema::uint64(), "`db-*.sqlite` copies in it."), required);
  Schema backup = Schema::object();
  backup.prop("path", described(Schema::string(), "The copy just written."), required)
      .prop("backups", described(Schema::uint64(), "`db-*.sqlite` copies after pruning."), required);
  Schema body = Schema::object();
  body.prop("scope", described(Schema::nullable(Schema::string()), "`history` or `everything`; required."))
      .prop("backup", described(Schema::nullable(Schema::boolean()),
                                "Write a copy to `<home>/backups/` first; defaults to true."));
  Schema result = Schema::object();
  result.prop("scope", Schema::string(), required)
      .prop("backup_path", described(Schema::nullable(Schema::string()),
                                     "The copy written before the reset, when one was asked for."))
      .prop("deleted", Schema::ref("DeletedCounts"), required);
  return {{"DatabaseInfo", info},   {"TableCounts", counts}, {"BackupResult", backup},
          {"ResetBody", body},      {"ResetResult", result}, {"DeletedCounts", tolvane_store::writer::deleted_counts_schema()}};
}

namespace {

std::uint64_t backups_now(const AppState& state) {
  auto list = tolvane_store::Store::list_backups(state.config.home);
  return list ? list->size() : 0;
}

}  // namespace

std::expected<DatabaseInfo, ApiError> info(AppState& state) {
  auto counts = state.store->table_counts();
  if (!counts) return std::unexpected(ApiError::from(counts.error()));
  auto projects = state.store->list_projects();
  if (!projects) return std::unexpected(ApiError::from(projects.error()));
  DatabaseInfo out;
  const auto sizes = state.store->file_sizes();
  out.bytes = sizes.database;
  out.wal_bytes = sizes.wal;
  out.counts = *counts;
  const fs::path home(state.config.home);
  out.path = retention::path_text(home / "db.sqlite");
  for (const auto& p : *projects)
    if (std::none_of(p.flow_ids.begin(), p.flow_ids.end(), [&](std::int64_t id) { return state.is_live(id); }))
      ++out.stale_projects;
  out.backup_dir = retention::path_text(home / "backups");
  out.backups = backups_now(state);
  return out;
}

std::expected<BackupResult, ApiError> backup(AppState& state) {
  auto path = retention::run_backup(state);
  if (!path) return std::unexpected(ApiError::internal("could not copy the database: " + path.error().message()));
  return BackupResult{retention::path_text(*path), backups_now(state)};
}

std::chrono::milliseconds stop_wait(const AppState& state) {
  const std::uint64_t grace = std::clamp<std::uint64_t>(state.config.cancel_grace_secs, 1, 86400);
  return std::chrono::milliseconds(static_cast<std::int64_t>(grace) * 2000);
}

namespace {

// The guard: set by compare-and-swap, released on every way out of the reset.
class Guard {
 public:
  explicit Guard(AppState& st) : st_(st) {
    bool expected = false;
    held_ = st_.resetting.compare_exchange_strong(expected, true);
  }
  ~Guard() { release(); }
  bool held() const { return held_; }
  void release() {
    if (!held_) return;
    held_ = false;
    st_.resetting.store(false);
    // Engines waiting for work look again now that the rebuilt state is in place.
    if (auto pool = pool_of(st_)) pool->signal_work_ready();
  }

 private:
  AppState& st_;
  bool held_ = false;
};

// Stops every run an engine executes: asks for a cancel, waits for the engines, then kills the
// engines this server started that still hold a run and ends those runs by force.
void stop_runs(const std::shared_ptr<AppState>& st) {
  const auto pool = pool_of(*st);
  const auto active = st->index.active_runs();
  std::vector<std::int64_t> ids;
  ids.reserve(active.size());
  for (const auto& r : active) ids.push_back(r.id);
  if (pool) pool->dequeue_many(ids);
  else
    for (auto id : ids) st->supervisor->dequeue(id);

  std::vector<std::int64_t> held;
  for (const auto& r : active)
    if (r.engine_pid || (pool && pool->engine_for_run(r.id)) || (!pool && st->supervisor->run_held(r.id)))
      held.push_back(r.id);
  for (auto id : held) {
    auto run = st->store->get_run(id);
    if (run && *run) (void)runs::cancel_inner(st, **run);
  }

  const auto deadline = std::chrono::steady_clock::now() + stop_wait(*st);
  auto still_active = [&] {
    std::vector<std::int64_t> left;
    for (auto id : held)
      if (st->index.get(id)) left.push_back(id);
    return left;
  };
  std::vector<std::int64_t> left = still_active();
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = still_active();
  }
  for (auto id : left) {
    if (pool) (void)pool->signal_own_engine(id, SIGKILL);
    auto s = tolvane_core::State::make(StateType::Cancelled);
    s.message = "database reset";
    best_effort("cancelling a run", st->transition_run(id, std::move(s), true));
  }
}

// Empties the index's run entries and waiting marks, then rebuilds from the store and re-arms
// the schedules (without catching up fires missed while the server was up).
std::expected<void, ApiError> rebuild(const std::shared_ptr<AppState>& st) {
  // Runs that rule actions or downstream triggering created meanwhile (they do not consult the
  // guard) may have left queue and timer entries for rows the deletion removed; reconciliation
  // queues and arms again whatever the store still holds.
  st->timer.clear();
  if (auto pool = pool_of(*st)) pool->dequeue_many(pool->queue_order());
  // A change of a deleted run written before the deletion may still reach the index: it must
  // not bring the run's entry or counts into what reconciliation rebuilds.
  st->index.forget_runs();
  // The caches' marks name runs and backfills the deletion removed, and backfill ids start again
  // from 1 after it: a mark kept under an old id would silence the new backfill that takes it.
  st->reset_caches();
  if (auto r = AppState::reconcile(st); !r) return std::unexpected(ApiError::internal(r.error().message()));
  // The rule set follows the emptied (or kept) rule table.
  rules::load(st);
  if (Scheduler* s = scheduler_of(*st)) {
    s->clear();
    sched::start_inner(st, false);
  }
  return {};
}

}  // namespace

std::expected<ResetResult, ApiError> reset(const std::shared_ptr<AppState>& st, const std::string& scope,
                                           bool backup) {
  Guard guard(*st);
  if (!guard.held()) return std::unexpected(ApiError::conflict(json::Value::object({{"error", "a reset is already running"}})));
  const bool everything = scope == "everything";

  st->timer.clear();
  const auto pool = pool_of(*st);
  if (pool) pool->signal_work_ready();  // waiting engines are told there is no work
  stop_runs(st);

  std::optional<ApiError> failure;
  ResetResult out;
  out.scope = scope;
  if (backup) {
    auto path = st->store->backup(&st->stopping);
    if (!path) failure = ApiError::internal("could not copy the database, so nothing was deleted: " + path.error().message());
    else out.backup_path = retention::path_text(*path);
  }
  if (!failure) {
    std::vector<std::int64_t> live(st->config.live_flows.begin(), st->config.live_flows.end());
    auto deleted = tolvane_store::reset(*st->store, everything, std::move(live));
    if (!deleted) failure = ApiError::from(deleted.error());
    else {
      out.deleted = *deleted;
      // The live stream's replay would hand out what the deletion removed: a client that comes
      // back with an older `since` is told to resync instead.
      st->stream.clear_backlog();
      if (auto v = st->store->vacuum(); !v) failure = ApiError::from(v.error());
    }
  }

  auto rebuilt = rebuild(st);
  guard.release();
  if (failure) return std::unexpected(std::move(*failure));
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  st->stream.publish("database.reset", "database", json::Value::object({{"scope", json::Value(scope)}}));
  return out;
}

}  // namespace tolvane_server::database
