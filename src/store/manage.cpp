#include "store/manage.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/expected.hpp"
#include "core/time.hpp"
#include "store/commands/commands.hpp"
#include "store/open.hpp"
#include "store/read/exec.hpp"
#include "store/store.hpp"

namespace tolvane_store {

namespace fs = std::filesystem;
using error::IoError;

namespace manage {

std::string utc_stamp(int64_t micros) {
  auto floor_div = [](int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
  };
  int64_t secs = floor_div(micros, 1000000);
  int64_t days = floor_div(secs, 86400);
  int64_t sod = secs - days * 86400;
  // Civil from days (proleptic Gregorian, eras of 400 years counted from 0000-03-01).
  int64_t z = days + 719468;
  int64_t era = floor_div(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04lld%02lld%02lld-%02lld%02lld%02lld", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(sod / 3600), static_cast<long long>((sod % 3600) / 60),
                static_cast<long long>(sod % 60));
  return buf;
}

std::string TableCounts::to_json() const {
  std::string s = "{";
  auto add = [&](const char* key, int64_t v, bool last = false) {
    s += '"';
    s += key;
    s += "\":";
    s += std::to_string(v);
    if (!last) s += ',';
  };
  add("runs", runs);
  add("task_runs", task_runs);
  add("logs", logs);
  add("events", events);
  add("artifacts", artifacts);
  add("variables", variables);
  add("ui_rules", ui_rules);
  add("ui_schedules", ui_schedules, true);
  s += '}';
  return s;
}

}  // namespace manage

namespace {

// The meeting of a backup with the writer. The writer, at the backup's place in its order (the
// commands before it committed), announces `at_turn` and waits for `snapshot`: the copy's read
// transaction has begun, or the copy has ended. So the copy holds every write queued before the
// backup and none queued after it, and the writer waits only as long as it takes to begin a read.
struct BackupTurn {
  std::mutex m;
  std::condition_variable cv;
  bool at_turn = false, snapshot = false, dropped = false;

  void set(bool BackupTurn::*flag) {
    {
      std::lock_guard lk(m);
      this->*flag = true;
    }
    cv.notify_all();
  }
};

// Held by the writer command: should the command be dropped unexecuted (the writer has ended),
// its release wakes the backup, which then answers WriterGone.
struct TurnGuard {
  std::shared_ptr<BackupTurn> turn;
  explicit TurnGuard(std::shared_ptr<BackupTurn> t) : turn(std::move(t)) {}
  TurnGuard(TurnGuard&&) noexcept = default;
  TurnGuard& operator=(TurnGuard&&) = delete;
  ~TurnGuard() {
    if (turn) turn->set(&BackupTurn::dropped);
  }
};

struct Progress {
  sqlite3* db = nullptr;
  BackupTurn* turn = nullptr;
  std::function<void()> hook;
  const std::atomic<bool>* give_up = nullptr;
  bool taken = false;
  bool gave_up = false;
};

// SQLite calls this every few steps of the copy. Once the copy's read transaction on the
// database is open its snapshot is fixed, and the writer may go on. Once the caller gives up, the
// copy is interrupted.
int on_copy_progress(void* ctx) {
  auto* p = static_cast<Progress*>(ctx);
  if (!p->taken && sqlite3_txn_state(p->db, "main") != SQLITE_TXN_NONE) {
    p->taken = true;
    p->turn->set(&BackupTurn::snapshot);
    if (p->hook) p->hook();
  }
  if (p->give_up && p->give_up->load(std::memory_order_relaxed)) {
    p->gave_up = true;
    return 1;
  }
  return 0;
}

constexpr int COPY_PROGRESS_STEPS = 32;

StoreError interrupted() { return StoreError(error::SqliteError{SQLITE_INTERRUPT, "the backup was interrupted"}); }

// The copy's file, made here, empty and exclusively (the copy writes into an empty file): the name
// is this backup's alone, and a copy that does not finish is removed instead of staying behind as
// a backup that is not one.
class CopyFile {
 public:
  // The first free name of db-STAMP.sqlite, db-STAMP-1.sqlite, db-STAMP-2.sqlite ...
  static std::expected<CopyFile, StoreError> make(const fs::path& dir, const std::string& stamp) {
    fs::path candidate = dir / ("db-" + stamp + ".sqlite");
    for (int n = 1;; ++n) {
      const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        ::close(fd);
        return CopyFile(std::move(candidate));
      }
      if (errno != EEXIST) return std::unexpected(StoreError(IoError::from_errno(errno)));
      candidate = dir / ("db-" + stamp + "-" + std::to_string(n) + ".sqlite");
    }
  }
  CopyFile(CopyFile&& o) noexcept : path_(std::move(o.path_)), kept_(std::exchange(o.kept_, true)) {}
  CopyFile& operator=(CopyFile&&) = delete;
  ~CopyFile() {
    if (kept_) return;
    std::error_code ec;
    fs::remove(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path keep() {
    kept_ = true;
    return path_;
  }

 private:
  explicit CopyFile(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
  bool kept_ = false;
};

}  // namespace

std::expected<fs::path, StoreError> Store::backup(const std::atomic<bool>* give_up) {
  fs::path dir = home_ / "backups";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(StoreError(IoError::from_error_code(ec)));
  std::lock_guard serial(backup_mutex_);
  if (give_up && give_up->load()) return std::unexpected(interrupted());
  // The copy's own read-only connection. The writer's connection asks for incremental vacuum, and
  // "VACUUM INTO" gives the copy the setting its connection asks for: the same request here makes
  // the same file as a copy taken there. SQLite records the request before it tries to write the
  // setting into the database, which a read-only connection refuses: that refusal is expected.
  TV_LET(auto conn, open::open_reader(home_ / "db.sqlite"));
  (void)conn->exec("PRAGMA auto_vacuum = INCREMENTAL");
  TV_LET(auto file, CopyFile::make(dir, manage::utc_stamp(tolvane_core::now_micros())));

  auto turn = std::make_shared<BackupTurn>();
  auto pending = send_request(writer::Placement::OutsideTransaction,
                              [guard = TurnGuard(turn)](Connection&) -> std::expected<void, StoreError> {
                                auto& t = *guard.turn;
                                t.set(&BackupTurn::at_turn);
                                std::unique_lock lk(t.m);
                                t.cv.wait(lk, [&] { return t.snapshot; });
                                return {};
                              });
  {
    std::unique_lock lk(turn->m);
    turn->cv.wait(lk, [&] { return turn->at_turn || turn->dropped; });
    if (!turn->at_turn) return std::unexpected(StoreError(error::WriterGone{}));
  }
  Progress progress{conn->handle(), turn.get(), {}, give_up};
  {
    std::lock_guard lk(backup_hook_mutex_);
    progress.hook = backup_hook_;
  }
  sqlite3_progress_handler(conn->handle(), COPY_PROGRESS_STEPS, on_copy_progress, &progress);
  auto copied = [&]() -> std::expected<void, StoreError> {
    // The path's own bytes are bound (no lossy conversion), so the copy lands where it is named.
    TV_LET(auto stmt, conn->prepare("VACUUM INTO ?1"));
    TV_TRY(stmt.bind(1, file.path().native()));
    TV_TRY(stmt.run());
    return {};
  }();
  sqlite3_progress_handler(conn->handle(), 0, nullptr, nullptr);
  turn->set(&BackupTurn::snapshot);  // also when the copy ended before its snapshot was seen
  if (auto answered = pending.wait(); !answered) return std::unexpected(std::move(answered.error()));
  if (progress.gave_up) return std::unexpected(interrupted());
  if (!copied) return std::unexpected(std::move(copied.error()));
  return file.keep();
}

void Store::set_backup_hook(std::function<void()> hook) {
  std::lock_guard lk(backup_hook_mutex_);
  backup_hook_ = std::move(hook);
}

namespace {

// The files of <home>/backups named "<prefix>...sqlite", oldest first (by modification time, ties
// by path).
std::expected<std::vector<fs::path>, StoreError> copies_by_age(const fs::path& home, std::string_view prefix) {
  fs::path dir = home / "backups";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<fs::path>{};
    return std::unexpected(StoreError(IoError::from_error_code(ec)));
  }
  struct Entry {
    int64_t sec;
    int64_t nsec;
    fs::path path;
  };
  std::vector<Entry> entries;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(StoreError(IoError::from_error_code(ec)));
    const fs::path& p = it->path();
    std::string name = p.filename().native();
    if (!name.starts_with(prefix) || !name.ends_with(".sqlite")) continue;
    struct stat st;
    Entry e{0, 0, p};
    if (::lstat(p.c_str(), &st) == 0) {
      e.sec = st.st_mtim.tv_sec;
      e.nsec = st.st_mtim.tv_nsec;
    }
    entries.push_back(std::move(e));
  }
  if (ec) return std::unexpected(StoreError(IoError::from_error_code(ec)));
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.sec != b.sec) return a.sec < b.sec;
    if (a.nsec != b.nsec) return a.nsec < b.nsec;
    return a.path < b.path;
  });
  std::vector<fs::path> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.path));
  return out;
}

}  // namespace

std::expected<std::vector<fs::path>, StoreError> Store::list_backups(const fs::path& home) {
  return copies_by_age(home, "db-");
}

std::expected<std::vector<fs::path>, StoreError> Store::list_migration_copies(const fs::path& home) {
  return copies_by_age(home, "pre-migration-v");
}

manage::FileSizes Store::file_sizes() const {
  manage::FileSizes sizes;
  struct stat st;
  fs::path db = home_ / "db.sqlite";
  if (::stat(db.c_str(), &st) == 0) sizes.database = static_cast<uint64_t>(st.st_size);
  db += "-wal";
  if (::stat(db.c_str(), &st) == 0) sizes.wal = static_cast<uint64_t>(st.st_size);
  return sizes;
}

std::expected<void, StoreError> Store::vacuum() {
  return write_outside_transaction([](Connection& c) -> std::expected<void, StoreError> {
    TV_TRY(c.exec("VACUUM"));
    return {};
  });
}

std::expected<void, StoreError> Store::incremental_vacuum() {
  // In short steps, each a write of its own, so that the writer serves other writes between them
  // instead of waiting for all 2000 pages.
  for (int64_t given = 0; given < 2000; given += VACUUM_STEP_PAGES) {
    TV_LET(auto left, incremental_vacuum_step());
    if (left <= 0) break;
  }
  return {};
}

std::expected<int64_t, StoreError> Store::incremental_vacuum_step() {
  static_assert(VACUUM_STEP_PAGES == 50, "the statement below names the step's pages");
  return write([](Connection& c) -> std::expected<int64_t, StoreError> {
    TV_TRY(c.exec("PRAGMA incremental_vacuum(50)"));
    TV_LET(auto st, c.cached("PRAGMA freelist_count"));
    TV_LET(auto left, st.one_int64());
    return left;
  });
}

namespace {

struct CountQuery {
  SqlText sql;
  int64_t* out;
};

std::expected<int64_t, StoreError> count(Connection& c, SqlText sql) {
  TV_LET(auto st, c.cached(sql));
  TV_LET(auto v, st.one_int64());
  return v;
}

std::expected<int64_t, StoreError> count_project(Connection& c, SqlText sql,
                                                 std::string_view project) {
  TV_LET(auto st, c.prepare(sql));
  TV_TRY(st.bind(1, project));
  TV_LET(auto v, st.one_int64());
  return v;
}

}  // namespace

namespace manage {

// The counts of one snapshot with the largest row id each covered, and the deletion epoch the
// snapshot was read in (Connection::watch_deletions): while the epoch is the same, the rows above
// those ids are the only ones added since, and none counted has gone.
struct CountCache {
  struct Table {
    int64_t count = 0;
    int64_t top = 0;
  };
  struct Project {
    Table runs, events;
  };
  std::mutex mu;
  std::optional<uint64_t> tables_epoch;  // none: no table's count kept
  Table runs, task_runs, logs, events, artifacts;
  std::optional<uint64_t> projects_epoch;
  std::map<std::string, Project, std::less<>> projects;
};

std::shared_ptr<CountCache> make_count_cache() { return std::make_shared<CountCache>(); }

}  // namespace manage

namespace {

// The largest row ids of the counted tables; the first read of a snapshot.
struct Tops {
  int64_t runs = 0, task_runs = 0, logs = 0, events = 0, artifacts = 0;
};
std::expected<Tops, StoreError> tops_of(Connection& c) {
  TV_LET(auto st, c.cached("SELECT COALESCE((SELECT MAX(id) FROM run), 0), COALESCE((SELECT MAX(id) FROM task_run), 0), "
                           "COALESCE((SELECT MAX(id) FROM log), 0), COALESCE((SELECT MAX(id) FROM event), 0), "
                           "COALESCE((SELECT MAX(id) FROM artifact), 0)"));
  TV_LET(auto row, st.step());
  if (!row) return Tops{};
  return Tops{st.column_int64(0), st.column_int64(1), st.column_int64(2), st.column_int64(3), st.column_int64(4)};
}

// The count of a table now: what was kept plus the rows above the kept top, or the whole table.
std::expected<manage::CountCache::Table, StoreError> count_table(Connection& c, SqlText whole, SqlText above,
                                                                 const std::optional<manage::CountCache::Table>& kept,
                                                                 int64_t top) {
  if (kept) {
    TV_LET(auto st, c.cached(above));
    TV_TRY(st.bind(1, kept->top));
    TV_LET(auto n, st.one_int64());
    return manage::CountCache::Table{kept->count + n, top};
  }
  TV_LET(auto n, count(c, whole));
  return manage::CountCache::Table{n, top};
}

// The deletion epoch read before a snapshot began and after: the same even value means the
// snapshot holds every deletion of that epoch and none later.
struct Epoch {
  uint64_t before = 0, after = 0;
  bool settled() const { return before == after && before % 2 == 0; }
};

// A count's first read in its snapshot: the tables' tops, between two reads of the deletion epoch.
struct FirstRead {
  Epoch epoch;
  Tops tops;
};
std::expected<FirstRead, StoreError> first_read(Connection& c, const std::atomic<uint64_t>& deletions) {
  FirstRead out;
  out.epoch.before = deletions.load();
  TV_LET(auto tops, tops_of(c));
  out.tops = tops;
  out.epoch.after = deletions.load();
  return out;
}

}  // namespace

std::expected<manage::TableCounts, StoreError> Store::table_counts() {
  return with_reader([this](Connection& c) -> std::expected<manage::TableCounts, StoreError> {
    using Table = manage::CountCache::Table;
    read::detail::Snapshot snapshot(c);
    TV_TRY(snapshot.begin());
    TV_LET(auto first, first_read(c, stats_->deletions));
    const auto& [epoch, tops] = first;
    manage::CountCache& cache = *counts_;
    std::lock_guard lock(cache.mu);
    const bool kept = epoch.settled() && cache.tables_epoch == epoch.before;
    auto keep = [&](const Table& t) { return kept ? std::optional<Table>(t) : std::nullopt; };
    TV_LET(auto runs, count_table(c, "SELECT COUNT(*) FROM run", "SELECT COUNT(*) FROM run WHERE id > ?1",
                                  keep(cache.runs), tops.runs));
    TV_LET(auto task_runs, count_table(c, "SELECT COUNT(*) FROM task_run", "SELECT COUNT(*) FROM task_run WHERE id > ?1",
                                       keep(cache.task_runs), tops.task_runs));
    TV_LET(auto logs, count_table(c, "SELECT COUNT(*) FROM log", "SELECT COUNT(*) FROM log WHERE id > ?1",
                                  keep(cache.logs), tops.logs));
    TV_LET(auto events, count_table(c, "SELECT COUNT(*) FROM event", "SELECT COUNT(*) FROM event WHERE id > ?1",
                                    keep(cache.events), tops.events));
    TV_LET(auto artifacts, count_table(c, "SELECT COUNT(*) FROM artifact", "SELECT COUNT(*) FROM artifact WHERE id > ?1",
                                       keep(cache.artifacts), tops.artifacts));
    manage::TableCounts t;
    t.runs = runs.count;
    t.task_runs = task_runs.count;
    t.logs = logs.count;
    t.events = events.count;
    t.artifacts = artifacts.count;
    // A few rows each: counted whole every time.
    const CountQuery small[] = {
        {"SELECT COUNT(*) FROM variable", &t.variables},
        {"SELECT COUNT(*) FROM rule WHERE source != 'code'", &t.ui_rules},
        {"SELECT COUNT(*) FROM schedule WHERE source != 'code'", &t.ui_schedules},
    };
    for (const auto& [sql, out] : small) {
      TV_LET(auto v, count(c, sql));
      *out = v;
    }
    if (epoch.settled()) {
      cache.tables_epoch = epoch.before;
      cache.runs = runs;
      cache.task_runs = task_runs;
      cache.logs = logs;
      cache.events = events;
      cache.artifacts = artifacts;
    }
    return t;
  });
}

std::expected<std::vector<manage::ProjectRow>, StoreError> Store::list_projects() {
  return with_reader([](Connection& c) -> std::expected<std::vector<manage::ProjectRow>, StoreError> {
    // A flow's last start is the first started run from the top of its index by start or creation
    // time: among started runs the two agree, and only runs made since and not started yet come
    // before it.
    TV_LET(auto st, c.cached(
        "SELECT f.project, f.id, (SELECT r.start_time FROM run r INDEXED BY run_flow_start_or_created\n"
        "                           WHERE r.flow_id = f.id AND r.start_time IS NOT NULL\n"
        "                           ORDER BY COALESCE(r.start_time, r.created_at) DESC LIMIT 1)\n"
        "                 FROM flow f ORDER BY f.project, f.id"));
    std::vector<manage::ProjectRow> rows;
    for (;;) {
      TV_LET(auto more, st.step());
      if (!more) break;
      std::string_view project = st.column_text(0);
      int64_t flow_id = st.column_int64(1);
      std::optional<int64_t> last = st.column_opt_int64(2);
      if (rows.empty() || rows.back().name != project) {
        rows.push_back(manage::ProjectRow{std::string(project), {flow_id}, last});
      } else {
        auto& row = rows.back();
        row.flow_ids.push_back(flow_id);
        if (!row.last_run_at || (last && *last >= *row.last_run_at)) row.last_run_at = last;
      }
    }
    return rows;
  });
}

std::expected<manage::ProjectCounts, StoreError> Store::project_counts(std::string_view project) {
  return with_reader([this, project](Connection& c) -> std::expected<manage::ProjectCounts, StoreError> {
    using Table = manage::CountCache::Table;
    read::detail::Snapshot snapshot(c);
    TV_TRY(snapshot.begin());
    TV_LET(auto first, first_read(c, stats_->deletions));
    const auto& [epoch, tops] = first;
    manage::ProjectCounts pc;
    // The flows, schedules, backfills and runs in progress of a project are few: counted whole.
    const CountQuery small[] = {
        {"SELECT COUNT(*) FROM flow WHERE project = ?1", &pc.flows},
        {"SELECT COUNT(*) FROM schedule WHERE flow_id IN (SELECT id FROM flow WHERE project = ?1)",
         &pc.schedules},
        {"SELECT COUNT(*) FROM backfill WHERE flow_id IN (SELECT id FROM flow WHERE project = ?1)",
         &pc.backfills},
        {"SELECT COUNT(*) FROM run WHERE flow_id IN (SELECT id FROM flow WHERE project = ?1)\n"
         "                     AND " TV_SQL_RUN_IN_PROGRESS,
         &pc.active_runs},
    };
    for (const auto& [sql, out] : small) {
      TV_LET(auto v, count_project(c, sql, project));
      *out = v;
    }
    manage::CountCache& cache = *counts_;
    std::lock_guard lock(cache.mu);
    const bool settled = epoch.settled();
    std::optional<manage::CountCache::Project> kept;
    if (settled && cache.projects_epoch == epoch.before)
      if (auto it = cache.projects.find(project); it != cache.projects.end()) kept = it->second;
    auto count_of = [&](SqlText whole, SqlText above, const std::optional<Table>& k,
                        int64_t top) -> std::expected<Table, StoreError> {
      if (!k) {
        TV_LET(auto n, count_project(c, whole, project));
        return Table{n, top};
      }
      TV_LET(auto st, c.prepare(above));
      TV_TRY(st.bind_all(project, k->top));
      TV_LET(auto n, st.one_int64());
      return Table{k->count + n, top};
    };
    TV_LET(auto runs, count_of("SELECT COUNT(*) FROM run WHERE flow_id IN (SELECT id FROM flow WHERE project = ?1)",
                               "SELECT COUNT(*) FROM run WHERE flow_id IN (SELECT id FROM flow WHERE project = ?1) "
                               "AND id > ?2",
                               kept ? std::optional<Table>(kept->runs) : std::nullopt, tops.runs));
    TV_LET(auto events,
           count_of("SELECT COUNT(*) FROM event WHERE flow_id IN (SELECT id FROM flow WHERE project = ?1)",
                    "SELECT COUNT(*) FROM event WHERE flow_id IN (SELECT id FROM flow WHERE project = ?1) AND id > ?2",
                    kept ? std::optional<Table>(kept->events) : std::nullopt, tops.events));
    pc.runs = runs.count;
    pc.events = events.count;
    if (settled) {
      if (cache.projects_epoch != epoch.before) cache.projects.clear();
      cache.projects_epoch = epoch.before;
      cache.projects.insert_or_assign(std::string(project), manage::CountCache::Project{runs, events});
    }
    return pc;
  });
}

}  // namespace tolvane_store
