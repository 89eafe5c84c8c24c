// Store queries on a large database: the first page (50) of the run list for one flow, a filtered
// page with a cursor, and log pages, each beside the plain SQL query (same text, stepped on a raw
// connection without row mapping) in the same run. Prints the median of many calls.
//
// Sizes: TOLVANE_BENCH_RUNS (default 100000) and TOLVANE_BENCH_LOGS (default 1000000); the target
// figures are for 1000000 runs and 10000000 log lines.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "store/read/read.hpp"
#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
using tolvane_store::Store;
namespace read = tolvane_store::read;
namespace row = tolvane_store::row;

using bench::env_size;
using bench::must;

constexpr int64_t FLOWS = 100;
// One entry is drawn at random for each run, so the repeats are weights: about half the runs are
// Completed and a sixth each Failed, Running and Scheduled.
const char* const STATES[] = {"Completed", "Completed", "Completed", "Failed", "Running", "Scheduled"};

// Writes flows, then runs, then logs, in one transaction with one prepared statement per table.
// The tables must be empty: runs and log lines refer to their parents by the row ids 1, 2, 3 and
// so on that a fresh table hands out.
void fill(const fs::path& db_path, int64_t runs, int64_t logs) {
  sqlite3* db = nullptr;
  must(sqlite3_open(db_path.c_str(), &db), db, "open");
  // A negative cache_size is in KiB, so this is 256 MiB. The synchronous setting must precede
  // BEGIN, since SQLite does not change it inside a transaction.
  must(sqlite3_exec(db, "PRAGMA synchronous = OFF; PRAGMA cache_size = -262144; BEGIN", nullptr, nullptr, nullptr),
       db, "begin");
  sqlite3_stmt* st = nullptr;
  must(sqlite3_prepare_v2(db,
                          "INSERT INTO flow (external_id, project, name, module, source_dir, created_at, "
                          "last_seen_at) VALUES (randomblob(16), 'bench', 'flow-' || ?1, 'm', '/s', 1, 1)",
                          -1, &st, nullptr),
       db, "prepare flow");
  for (int64_t i = 0; i < FLOWS; ++i) {
    sqlite3_bind_int64(st, 1, i);
    must(sqlite3_step(st), db, "flow");
    // A stepped statement has to be reset before new values can be bound to it.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  must(sqlite3_prepare_v2(db,
                          "INSERT INTO run (external_id, flow_id, name, parameters, tags, state_type, "
                          "state_name, state_timestamp, created_at, start_time, end_time, total_run_time) "
                          "VALUES (randomblob(16), ?1, ?2, ?3, '[\"nightly\"]', ?4, ?4, ?5, ?5, ?5, ?6, ?7)",
                          -1, &st, nullptr),
       db, "prepare run");
  // The fixed seed gives the same states and flows on every execution, so figures can be compared.
  // The draws are taken in order, state first and then flow; adding or moving one changes the
  // data.
  std::mt19937_64 rng(42);
  const int64_t t0 = 1'700'000'000'000'000;
  for (int64_t i = 0; i < runs; ++i) {
    std::string name = "run-" + std::to_string(i);
    std::string params = "{\"day\":" + std::to_string(i % 365) + ",\"region\":\"eu\"}";
    const char* state = STATES[rng() % 6];
    // Creation times rise with the row id, so ordering by id is also ordering by age.
    int64_t created = t0 + i * 1'000'000;
    // The remainder is 0 to 99 and flow ids start at 1, hence the added 1.
    sqlite3_bind_int64(st, 1, 1 + static_cast<int64_t>(rng() % FLOWS));
    sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, params.c_str(), -1, SQLITE_TRANSIENT);
    // The names are string literals that outlive the statement, so SQLite need not copy them. This
    // one value fills both state_type and state_name.
    sqlite3_bind_text(st, 4, state, -1, SQLITE_STATIC);
    // Parameter 5 appears three times in the statement: the state's timestamp, the creation and
    // the start are the same moment.
    sqlite3_bind_int64(st, 5, created);
    sqlite3_bind_int64(st, 6, created + 5'000'000);
    sqlite3_bind_int64(st, 7, 5'000'000);
    must(sqlite3_step(st), db, "run");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  must(sqlite3_prepare_v2(db,
                          "INSERT INTO log (run_id, task_run_id, level, logger, timestamp, message) "
                          "VALUES (?1, NULL, ?2, 'tolvane', ?3, ?4)",
                          -1, &st, nullptr),
       db, "prepare log");
  for (int64_t i = 0; i < logs; ++i) {
    // Lines arrive run after run, a few per run, as engines write them.
    int64_t run_id = 1 + (i * runs) / logs;
    std::string msg = "step " + std::to_string(i) + " finished";
    sqlite3_bind_int64(st, 1, run_id);
    // Levels cycle through 0, 10, 20, 30 and 40.
    sqlite3_bind_int64(st, 2, (i % 5) * 10);
    sqlite3_bind_int64(st, 3, t0 + i);
    sqlite3_bind_text(st, 4, msg.c_str(), -1, SQLITE_TRANSIENT);
    must(sqlite3_step(st), db, "log");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  must(sqlite3_exec(db, "COMMIT; ANALYZE", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
}

// `calls` must be at least 1, as the middle element of an empty list does not exist. For 200 calls
// the result is the element at index 100, the upper of the two middle ones.
double median_us(int calls, const std::function<void()>& fn) {
  for (int i = 0; i < 5; ++i) fn();  // warm the caches and the statement cache
  std::vector<double> t;
  t.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    auto a = std::chrono::steady_clock::now();
    fn();
    auto b = std::chrono::steady_clock::now();
    t.push_back(std::chrono::duration<double, std::micro>(b - a).count());
  }
  std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
  return t[t.size() / 2];
}

// Steps a statement on a raw read-only connection, touching every column as the plain baseline.
struct Plain {
  sqlite3* db = nullptr;
  explicit Plain(const fs::path& p) {
    // NOMUTEX leaves out SQLite's own locking of the connection, so a Plain must not be used by
    // two threads at once.
    must(sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr), db, "open");
    sqlite3_exec(db, "PRAGMA cache_size = -16384; PRAGMA mmap_size = 268435456; PRAGMA temp_store = MEMORY",
                 nullptr, nullptr, nullptr);
  }
  ~Plain() {
    // Statements go before the connection: sqlite3_close refuses to close while any are left
    // unfinalized.
    for (auto& [k, st] : cache) sqlite3_finalize(st);
    sqlite3_close(db);
  }
  std::map<std::string, sqlite3_stmt*> cache;  // prepared once, like the store's statement cache
  // Parameters are numbered by position, all integers first and then all texts, so the SQL must
  // number its placeholders that way. In the filtered query below, ?1 and ?2 are the flow and the
  // cursor, ?3 and ?4 the state and the tag pattern.
  size_t run(const std::string& sql, const std::vector<int64_t>& ints, const std::vector<std::string>& texts) {
    // A new key starts as a null pointer, and because `st` is a reference, the prepare below
    // stores the statement straight into the map.
    sqlite3_stmt*& st = cache[sql];
    if (!st) must(sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr), db, "prepare");
    int i = 0;
    for (int64_t v : ints) sqlite3_bind_int64(st, ++i, v);
    // Bound without a copy: the strings belong to the caller and stay alive until the rows have
    // been stepped through.
    for (const auto& s : texts) sqlite3_bind_text(st, ++i, s.c_str(), -1, SQLITE_STATIC);
    size_t rows = 0, bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++rows;
      // Asking for the size makes SQLite load each value, and turn numbers into text, so the
      // baseline does fetch the columns.
      for (int c = 0; c < sqlite3_column_count(st); ++c) bytes += static_cast<size_t>(sqlite3_column_bytes(st, c));
    }
    // Keeps the compiler from dropping the sum, which nothing else uses.
    benchmark::DoNotOptimize(bytes);
    sqlite3_reset(st);
    return rows;
  }
};

}  // namespace

int main() {
  const int64_t runs = env_size("TOLVANE_BENCH_RUNS", 100'000);
  const int64_t logs = env_size("TOLVANE_BENCH_LOGS", 1'000'000);
  // mkdtemp writes the final name over the X's, so the template has to be a modifiable string.
  std::string tmpl = (fs::temp_directory_path() / "tolvane-read-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path home = tmpl;
  std::printf("read_bench: %lld runs over %lld flows, %lld log lines (set TOLVANE_BENCH_RUNS, "
              "TOLVANE_BENCH_LOGS; targets are for 1000000 and 10000000)\n",
              static_cast<long long>(runs), static_cast<long long>(FLOWS), static_cast<long long>(logs));
  {
    // The inner scope closes this store again before the fill opens the same database.
    auto s = Store::open(home);  // creates the schema
    if (!s) {
      std::fprintf(stderr, "open: %s\n", s.error().message().c_str());
      return 1;
    }
  }
  auto t0 = std::chrono::steady_clock::now();
  fill(home / "db.sqlite", runs, logs);
  std::printf("filled in %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  auto opened = Store::open(home);
  if (!opened) return 1;
  auto store = *opened;
  Plain plain(home / "db.sqlite");
  const int calls = 200;

  auto report = [](const char* what, double ours, double base) {
    // Only the store's median is held against the target; the plain one serves for the ratio,
    // shown as 0 if the baseline is 0.
    std::printf("%-44s median %8.1f us   plain SQL %8.1f us   ratio %.2f   target < 5000 us %s\n", what,
                ours, base, base > 0 ? ours / base : 0.0, ours < 5000 ? "ok" : "MISSED");
  };
  std::string run_cols = row::RUN_COLUMNS;
  std::string run_sql = "SELECT " + run_cols + " FROM run r JOIN flow f ON f.id = r.flow_id ";

  // 1. First page of one flow's runs.
  {
    read::ListRunsFilter f;
    // With 100,000 runs over 100 flows, flow 7 has about 1,000, plenty for a full page. Far fewer
    // runs could leave it under 50 and abort the check below.
    f.flow_id = 7;
    double ours = median_us(calls, [&] {
      auto p = store->list_runs(f);
      if (!p || p->items.size() != 50) std::abort();
    });
    double base = median_us(calls, [&] {
      // 51 is one row more than the page of 50 checked above, just as the log queries below read
      // 1001 for a page of 1000.
      plain.run(run_sql + "WHERE r.flow_id = ?1 ORDER BY r.id DESC LIMIT 51", {7}, {});
    });
    report("run list, first page of one flow", ours, base);
  }
  // 2. Filtered page (flow, state, tag) after a cursor in the middle.
  {
    read::ListRunsFilter f;
    f.flow_id = 7;
    f.state_type = "Completed";
    f.tags = {"nightly"};
    // At the default size the cursor is 50,000, and the page holds runs with smaller ids. About
    // 250 of those are Completed runs of flow 7; all runs carry the tag, so that test costs time
    // but removes nothing.
    f.cursor = runs / 2;
    double ours = median_us(calls, [&] {
      auto p = store->list_runs(f);
      if (!p || p->items.empty()) std::abort();
    });
    double base = median_us(calls, [&] {
      // Tags are stored as JSON text, so the quotes inside the pattern make it match a whole tag
      // and not part of a longer one.
      plain.run(run_sql + "WHERE r.flow_id = ?1 AND r.id < ?2 AND r.state_type = ?3 AND r.tags LIKE ?4 "
                          "ORDER BY r.id DESC LIMIT 51",
                {7, runs / 2}, {"Completed", "%\"nightly\"%"});
    });
    report("run list, filtered page after a cursor", ours, base);
  }
  // 3. Log pages: one run's lines, and a 1000-line page after a cursor.
  {
    read::LogFilter f;
    // Run 50,000 at the default size, which has 10 lines, so the limit of 1001 is not reached.
    f.run_id = runs / 2;
    double ours = median_us(calls, [&] {
      auto p = store->logs(f);
      // An empty page is accepted here, since a run may have no lines when there are fewer lines
      // than runs.
      if (!p) std::abort();
    });
    double base = median_us(calls, [&] {
      plain.run("SELECT id, run_id, task_run_id, level, logger, timestamp, message FROM log WHERE run_id = ?1 "
                "ORDER BY id ASC LIMIT 1001",
                {runs / 2}, {});
    });
    report("log page of one run", ours, base);
    read::LogFilter g;
    // Half of the lines lie after this cursor, so the exact count below needs about 2,000 lines in
    // total.
    g.after_id = logs / 2;
    ours = median_us(calls, [&] {
      auto p = store->logs(g);
      if (!p || p->items.size() != 1000) std::abort();
    });
    base = median_us(calls, [&] {
      plain.run("SELECT id, run_id, task_run_id, level, logger, timestamp, message FROM log WHERE id > ?1 "
                "ORDER BY id ASC LIMIT 1001",
                {logs / 2}, {});
    });
    report("log page, 1000 lines after a cursor", ours, base);
  }
  store.reset();
  std::error_code ec;
  // `plain` still has the database open and closes it when main returns; on Linux an open file can
  // be unlinked.
  fs::remove_all(home, ec);
  return 0;
}
