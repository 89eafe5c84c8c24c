// Group commit of the store's writer thread: 16 threads each send small write commands (one row
// each) and wait for the reply. Compared, in the same run, with plain loops on one thread over the
// writer's own connection (so with the writer's settings), with no queue and no replies:
//  - the same commands: each in its own savepoint, a commit after as many commands as the group
//    commit's batches held on average (what the writer does for them, minus the hand-off);
//  - the bare inserts in one transaction, for reference (no savepoint, no commit).
// The group commit's target ratio is taken against the first: the second never commits, so no
// acknowledged command can come near it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

// ---- Group commit through the writer thread ----

// Commands per commit in the group-commit run (the plain loop of the same commands commits as often).
double g_batch = 16;

// CPU time the writer thread has used so far (from /proc; 0 when not found).
double writer_cpu_ns() { return bench::thread_cpu_seconds("tolvane-writer") * 1e9; }
double g_writer_cpu_start = 0;

// Times the writer thread has gone to sleep so far (it sleeps when it finds no command queued).
double writer_sleeps() {
  for (const auto& dir : bench::task_dirs("tolvane-writer")) {
    std::ifstream status(dir / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stod(line.substr(24));
    }
  }
  return 0;
}
double g_writer_sleeps_start = 0;
uint64_t g_commits_start = 0;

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
    g_writer_cpu_start = writer_cpu_ns();
    g_writer_sleeps_start = writer_sleeps();
    g_commits_start = g_store->commits();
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
    const double commands = static_cast<double>(state.iterations()) * state.threads();
    // The writer's own CPU per command (load on the machine moves it less than the wall clock).
    state.counters["writer_ns"] = (writer_cpu_ns() - g_writer_cpu_start) / commands;
    // How often the writer found the queue empty after a commit and slept until a caller woke it.
    if (g_store->commits() > g_commits_start) {
      state.counters["sleeps/commit"] = (writer_sleeps() - g_writer_sleeps_start) /
                                        static_cast<double>(g_store->commits() - g_commits_start);
    }
    // Every thread's count is in by now (the threads end their loops together).
    if (g_store->commits() > 0) g_batch = static_cast<double>(state.iterations()) * state.threads() / static_cast<double>(g_store->commits());
    const auto& h = g_store->commit_latency();
    if (h.count.load() > 0) {
      state.counters["commit_us"] = static_cast<double>(h.sum_micros.load()) / static_cast<double>(h.count.load());
    }
    g_store.reset();
    fs::remove_all(g_dir);
  }
}

// ---- Plain loops on the writer's connection ----

// Runs `body(Connection&)` once per benchmark iteration on the writer's connection, outside its
// transactions; `finish` once after the last.
template <class Body, class Finish>
void on_writer_connection(benchmark::State& state, Body body, Finish finish) {
  fs::path dir = make_dir();
  auto s = Store::open(dir / "home");
  if (!s) std::abort();
  auto store = *s;
  auto r = store->write_outside_transaction([&](Connection& c) -> std::expected<void, StoreError> {
    if (auto e = c.exec("CREATE TABLE item(id INTEGER PRIMARY KEY, thread INTEGER NOT NULL, value TEXT NOT NULL)"); !e) {
      return std::unexpected(StoreError(e.error()));
    }
    for (auto _ : state) body(c);
    finish(c);
    return {};
  });
  if (!r) std::abort();
  state.SetItemsProcessed(state.iterations());
  store.reset();
  fs::remove_all(dir);
}

bool insert_row(Connection& c) {
  auto st = c.cached("INSERT INTO item (thread, value) VALUES (?1, ?2)");
  if (!st) return false;
  (void)st->bind(1, int64_t{0});
  (void)st->bind(2, "payload");
  return st->run().has_value();
}

void must(bool ok) {
  if (!ok) std::abort();
}

void BM_PlainLoopSameCommands(benchmark::State& state) {
  const int64_t per_commit = std::max<int64_t>(1, static_cast<int64_t>(g_batch + 0.5));
  int64_t in_tx = 0;
  on_writer_connection(
      state,
      [&](Connection& c) {
        if (in_tx == 0) must(c.cached("BEGIN IMMEDIATE")->run().has_value());
        must(c.cached("SAVEPOINT cmd")->run().has_value());
        must(insert_row(c));
        must(c.cached("RELEASE cmd")->run().has_value());
        if (++in_tx == per_commit) {
          must(c.cached("COMMIT")->run().has_value());
          in_tx = 0;
        }
      },
      [&](Connection& c) {
        if (in_tx > 0) must(c.cached("COMMIT")->run().has_value());
      });
  state.counters["per_commit"] = static_cast<double>(per_commit);
}

void BM_PlainLoopOneTransaction(benchmark::State& state) {
  bool begun = false;
  on_writer_connection(
      state,
      [&](Connection& c) {
        if (!begun) must(c.cached("BEGIN IMMEDIATE")->run().has_value());
        begun = true;
        must(insert_row(c));
      },
      [&](Connection& c) {
        if (begun) must(c.cached("COMMIT")->run().has_value());
      });
}

// Each is run three times and compared by its median: single runs of the plain loops vary by a
// quarter from run to run on this kind of machine.
BENCHMARK(BM_GroupCommit)->Threads(16)->UseRealTime()->MinTime(2.0)->Repetitions(3);
BENCHMARK(BM_PlainLoopSameCommands)->UseRealTime()->MinTime(1.0)->Repetitions(3);
BENCHMARK(BM_PlainLoopOneTransaction)->UseRealTime()->MinTime(1.0)->Repetitions(3);

// Remembers the median rates so that the ratio is printed after both ran.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.run_name.function_name] = it->second.value;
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
  double plain = 0, same = 0, group = 0;
  for (auto& [name, rate] : reporter.rates) {
    if (name == "BM_PlainLoopOneTransaction") plain = rate;
    if (name == "BM_PlainLoopSameCommands") same = rate;
    if (name == "BM_GroupCommit") group = rate;
  }
  if (same > 0 && group > 0) {
    std::printf("medians of three runs: group commit: %.0f acknowledged commands/s (target >= 100000), %.1f commands per commit; "
                "plain loop of the same commands (savepoint each, same commits): %.0f/s, ratio %.2f "
                "(target >= 0.50); bare inserts in one transaction: %.0f rows/s, ratio %.2f [%s]\n",
                group, g_batch, same, group / same, plain, plain > 0 ? group / plain : 0.0,
                bench::load_average().c_str());
  }
  benchmark::Shutdown();
  return 0;
}
