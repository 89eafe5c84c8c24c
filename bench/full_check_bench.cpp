// The full check after a crash on a long history, under steady writes. A history of
// TOLVANE_BENCH_HISTORY_RUNS runs (default 1,000,000) is left as a crash leaves it (a write-ahead
// log behind), so that the store's opening owes the full check; the store is then opened while one
// thread creates runs, one per commit, at a steady rate (each rate of TOLVANE_BENCH_CHECK_RATES,
// creates a second, default "0,50,200"; "max": as fast as the writer takes them from 8 threads),
// and the time until the check ends is measured, with the largest size the log reached.
//
// Before that, on the quiet file: each table's quick_check alone, and the whole file's, which a
// single snapshot held before (the reads the check is made of, and the longest of them).
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/state.hpp"
#include "fixture.hpp"
#include "history_fixture.hpp"
#include "load_average.hpp"
#include "store/full_check.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "full_check_bench: %s\n", what.c_str());
  std::exit(1);
}

// Each table's quick_check alone on the quiet file, and the whole file's.
void table_times(const fs::path& db) {
  sqlite3* c = nullptr;
  bench::must(sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr), c, "open");
  std::vector<std::string> names{"sqlite_schema"};
  {
    sqlite3_stmt* st = nullptr;
    bench::must(sqlite3_prepare_v2(c, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name", -1, &st,
                                   nullptr),
                c, "tables");
    while (sqlite3_step(st) == SQLITE_ROW) names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
  }
  auto check = [&](const std::string& sql) {
    const auto t0 = Clock::now();
    sqlite3_stmt* st = nullptr;
    bench::must(sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr), c, sql.c_str());
    std::string answer = sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "";
    sqlite3_finalize(st);
    if (answer != "ok") fail(sql + ": " + answer);
    return ms_since(t0);
  };
  double sum = 0, longest = 0;
  std::string longest_name;
  for (const auto& n : names) {
    const double ms = check("PRAGMA quick_check(" + n + ")");
    sum += ms;
    if (ms > longest) longest = ms, longest_name = n;
    if (ms >= 100) std::printf("  quick_check(%s): %.0f ms\n", n.c_str(), ms);
  }
  const double whole = check("PRAGMA quick_check");
  std::printf("tables one by one: %.0f ms in all, the longest %s %.0f ms; the whole file at once: %.0f ms\n", sum,
              longest_name.c_str(), longest, whole);
  sqlite3_close(c);
}

// Leaves the database as a crash does: a committed write in a log that stays behind.
void crash(const fs::path& db) {
  sqlite3* c = nullptr;
  bench::must(sqlite3_open(db.c_str(), &c), c, "open");
  sqlite3_db_config(c, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  int persist = 1;
  sqlite3_file_control(c, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  bench::exec(c, "INSERT OR REPLACE INTO kv (key, value, updated_at) VALUES ('crashed', 'x', 0)");
  sqlite3_close(c);
}

// Opens the store on the crashed copy while runs are created at `rate` a second (0: none; -1: as
// fast as 8 threads get them written), until the full check ends or 30 minutes pass.
void under_load(const fs::path& source, std::int64_t flow_id, int rate) {
  const fs::path home = bench::make_dir();
  for (const char* f : {"db.sqlite", "db.sqlite-wal"})
    if (fs::exists(source / f)) fs::copy_file(source / f, home / f);
  crash(home / "db.sqlite");
  const auto t0 = Clock::now();
  auto opened = tolvane_store::Store::open(home);
  if (!opened) fail("open: " + opened.error().message());
  auto store = *opened;
  const double open_ms = ms_since(t0);
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> created{0};
  auto create_one = [&](int i) {
    tolvane_store::writer::CreateRun r;
    r.flow_id = flow_id;
    r.name = "load-" + std::to_string(i);
    r.state = tolvane_core::State::make(tolvane_core::StateType::Scheduled);
    std::vector<tolvane_store::writer::CreateRun> one;
    one.push_back(std::move(r));
    if (!tolvane_store::create_runs(*store, std::move(one))) fail("create");
    created.fetch_add(1, std::memory_order_relaxed);
  };
  std::vector<std::thread> writers;
  if (rate > 0) {
    writers.emplace_back([&] {
      const auto every = std::chrono::microseconds(1'000'000 / rate);
      auto next = Clock::now();
      for (int i = 0; !done.load(); ++i) {
        create_one(i);
        next += every;
        std::this_thread::sleep_until(next);
      }
    });
  } else if (rate < 0) {
    for (int t = 0; t < 8; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; !done.load(); ++i) create_one(t * 100'000'000 + i);
      });
  }
  // The log's largest size while the check runs (the file is cut back after a restart).
  std::uintmax_t log_peak = 0;
  while (store->full_check() == tolvane_store::FullCheckState::Running && ms_since(t0) < 30 * 60 * 1000) {
    std::error_code ec;
    log_peak = std::max(log_peak, fs::file_size(home / "db.sqlite-wal", ec) * !ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double ms = ms_since(t0);
  const auto state = store->full_check();
  done = true;
  for (auto& w : writers) w.join();
  const double secs = ms / 1000;
  const char* verdict = state == tolvane_store::FullCheckState::Sound      ? "sound"
                        : state == tolvane_store::FullCheckState::Damaged  ? "damaged"
                        : state == tolvane_store::FullCheckState::Running  ? "still running"
                                                                           : "unfinished";
  std::string load = rate < 0 ? "as fast as 8 threads" : std::to_string(rate) + "/s";
  std::printf("creates %-20s: full check %s after %.1f s (opening %.0f ms), %.0f creates/s, log at most %.0f MB\n",
              load.c_str(), verdict, secs, open_ms, static_cast<double>(created.load()) / std::max(secs, 1e-3),
              static_cast<double>(log_peak) / 1e6);
  std::fflush(stdout);
  store.reset();
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace

int main() {
  const std::int64_t runs = bench::env_size("TOLVANE_BENCH_HISTORY_RUNS", 1'000'000);
  const char* rates_env = std::getenv("TOLVANE_BENCH_CHECK_RATES");
  const std::string rates_text = rates_env && *rates_env ? rates_env : "0,50,200";
  std::printf("full_check_bench: %lld runs (TOLVANE_BENCH_HISTORY_RUNS), creates a second %s "
              "(TOLVANE_BENCH_CHECK_RATES); %s\n",
              static_cast<long long>(runs), rates_text.c_str(), bench::load_average().c_str());
  const fs::path home = bench::make_dir();
  {
    auto s = tolvane_store::Store::open(home);
    if (!s) fail("open: " + s.error().message());
  }
  bench::history::Shape shape;
  shape.runs = runs;
  const auto t0 = Clock::now();
  const auto history = bench::history::fill(home, shape);
  {
    // The store's own closing copies the log into the file, as after a clean stop.
    auto s = tolvane_store::Store::open(home);
    if (!s) fail("open: " + s.error().message());
  }
  std::printf("history of %lld runs, %.1f MB (filled in %.1f s)\n", static_cast<long long>(history.runs),
              static_cast<double>(fs::file_size(home / "db.sqlite")) / 1e6, ms_since(t0) / 1000);
  std::fflush(stdout);
  table_times(home / "db.sqlite");
  std::stringstream rates(rates_text);
  for (std::string item; std::getline(rates, item, ',');) {
    const int rate = item == "max" ? -1 : std::atoi(item.c_str());
    under_load(home, history.busy_flow, rate);
  }
  std::printf("%s\n", bench::load_average().c_str());
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
