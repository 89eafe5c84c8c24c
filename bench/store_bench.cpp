// Group commit of the store's writer thread: 16 threads each send small write commands (one row
// each) and wait for the reply. Compared, in the same run, with a plain loop that inserts the
// same rows in one transaction on one connection with the writer's settings.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "load_average.hpp"
#include "store/store.hpp"
#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
using tolvane_store::Connection;
using tolvane_store::Store;
using tolvane_store::StoreError;

using bench::make_dir;

// ---- Plain loop: one connection, one transaction, one prepared insert ----

void BM_PlainLoopOneTransaction(benchmark::State& state) {
  fs::path dir = make_dir();
  auto conn = Connection::open(dir / "plain.sqlite", tolvane_store::sqlite::OpenMode::ReadWriteCreate);
  if (!conn) std::abort();
  auto& c = **conn;
  (void)c.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"
               "PRAGMA cache_size = -65536; PRAGMA mmap_size = 268435456;"
               "CREATE TABLE item(id INTEGER PRIMARY KEY, thread INTEGER NOT NULL, value TEXT NOT NULL)");
  int64_t n = 0;
  (void)c.exec("BEGIN IMMEDIATE");
  for (auto _ : state) {
    auto st = c.cached("INSERT INTO item (thread, value) VALUES (?1, ?2)");
    (void)st->bind(1, int64_t{0});
    (void)st->bind(2, "payload");
    if (!st->run()) std::abort();
    ++n;
  }
  (void)c.exec("COMMIT");
  state.SetItemsProcessed(n);
  conn->reset();
  fs::remove_all(dir);
}

// ---- Group commit through the writer thread ----

std::shared_ptr<Store> g_store;
fs::path g_dir;

void BM_GroupCommit(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_dir = make_dir();
    auto s = Store::open(g_dir / "home");
    if (!s) std::abort();
    g_store = *s;
    auto r = g_store->write([](Connection& c) -> std::expected<void, StoreError> {
      if (auto e = c.exec("CREATE TABLE item(id INTEGER PRIMARY KEY, thread INTEGER NOT NULL, value TEXT NOT NULL)"); !e) {
        return std::unexpected(StoreError(e.error()));
      }
      return {};
    });
    if (!r) std::abort();
  }
  int64_t thread = state.thread_index();
  int64_t n = 0;
  for (auto _ : state) {
    auto r = g_store->write([thread](Connection& c) -> std::expected<int64_t, StoreError> {
      auto st = c.cached("INSERT INTO item (thread, value) VALUES (?1, ?2)");
      if (!st) return std::unexpected(StoreError(st.error()));
      (void)st->bind(1, thread);
      (void)st->bind(2, "payload");
      if (auto x = st->run(); !x) return std::unexpected(StoreError(x.error()));
      return c.last_insert_rowid();
    });
    if (!r) std::abort();
    ++n;
  }
  state.SetItemsProcessed(n);
  if (state.thread_index() == 0) {
    state.counters["commits"] = static_cast<double>(g_store->commits());
    const auto& h = g_store->commit_latency();
    if (h.count.load() > 0) {
      state.counters["commit_us"] = static_cast<double>(h.sum_micros.load()) / static_cast<double>(h.count.load());
    }
    g_store.reset();
    fs::remove_all(g_dir);
  }
}

BENCHMARK(BM_PlainLoopOneTransaction)->MinTime(1.0);
BENCHMARK(BM_GroupCommit)->Threads(16)->UseRealTime()->MinTime(2.0);

// Remembers the rates so that the ratio is printed after both ran.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double plain = 0, group = 0;
  for (auto& [name, rate] : reporter.rates) {
    if (name.starts_with("BM_PlainLoop")) plain = rate;
    if (name.starts_with("BM_GroupCommit") && name.ends_with("threads:16")) group = rate;
  }
  if (plain > 0 && group > 0) {
    std::printf("group commit: %.0f acknowledged commands/s (target >= 100000); plain loop: %.0f rows/s; "
                "ratio %.2f (target >= 0.50) [%s]\n",
                group, plain, group / plain, bench::load_average().c_str());
  }
  benchmark::Shutdown();
  return 0;
}
