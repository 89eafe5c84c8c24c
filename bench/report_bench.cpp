// Engine report application throughput: 32 runs report in parallel, each report 100 events (task-run
// creations, task-run transitions and log lines), every report written and acknowledged after its commit.
// Prints report events per second (target at least 150,000 on the way to 200,000), beside a baseline
// of the same run: the same kind of reports applied one after another by one thread directly on the
// writer's connection, one transaction per report, with no queue and no reply.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "load_average.hpp"
#include "store/commands/commands.hpp"
#include "store/writes.hpp"

namespace w = tolvane_store::writer;
using tolvane_core::State;
using tolvane_core::StateType;

namespace {

constexpr int RUNS = 32;
constexpr int EVENTS = 100;
constexpr auto DURATION = std::chrono::seconds(3);
// Enough for 3 s at well above the target; a run that uses them all up stops early.
constexpr int REPORTS_PER_RUN = 400;
// Reports of the baseline loop (per run).
constexpr int BASELINE_REPORTS_PER_RUN = 40;

State state(StateType t, int64_t ts) {
  State s;
  s.type = t;
  s.name = std::string(tolvane_core::as_str(t));
  s.timestamp = ts;
  return s;
}

// Task-run ids made cheaply (a counter in the last bytes): the figure is about the store.
tolvane_core::Id next_id() {
  static std::atomic<uint64_t> counter{1};
  static const tolvane_core::Id base = tolvane_core::new_id();
  tolvane_core::Id id = base;
  uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return id;
}

// One report of 100 events: 34 creations, 33 transitions of those task runs, 33 log events.
std::vector<w::ReportEvent> make_report(int64_t run_id, int64_t& seq, int64_t& task) {
  std::vector<w::ReportEvent> ev;
  ev.reserve(EVENTS);
  std::vector<tolvane_core::Id> ids;
  for (int i = 0; i < 34; ++i) {
    ids.push_back(next_id());
    ev.push_back(w::TaskRunCreated{++seq, ids.back(), "task", "task", "task-" + std::to_string(task++), {}, 0});
  }
  for (int i = 0; i < 33; ++i) ev.push_back(w::TaskRunTransition{++seq, ids[i], state(StateType::Pending, seq), false});
  for (int i = 0; i < 33; ++i) {
    w::Logs l{++seq, {w::NewLog{run_id, std::nullopt, ids[i], 20, "bench", seq, "a line of log output"}}};
    ev.push_back(std::move(l));
  }
  return ev;
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tolvane-report-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path home = tmpl;
  {
    auto store = tolvane_store::Store::open(home);
    if (!store) {
      std::fprintf(stderr, "open failed: %s\n", store.error().message().c_str());
      return 1;
    }
    auto& s = **store;
    auto flow = tolvane_store::upsert_flow_full(s, w::UpsertFlow{"bench", "flow", "m", "/", {}, "[]", "{}", "", {}});
    if (!flow) return 1;
    std::vector<int64_t> runs;
    for (int i = 0; i < RUNS; ++i) {
      w::CreateRun r;
      r.flow_id = *flow;
      r.name = "run-" + std::to_string(i);
      r.state = state(StateType::Pending, 1);
      auto id = tolvane_store::create_run_full(s, r);
      if (!id) return 1;
      runs.push_back(id->first);
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> events{0}, failures{0};
    std::atomic<std::chrono::steady_clock::time_point> last_done{std::chrono::steady_clock::time_point{}};
    // The reports are made before the clock starts: making them is the engine's work, not the store's.
    std::vector<std::vector<std::vector<w::ReportEvent>>> prepared(RUNS);
    for (int i = 0; i < RUNS; ++i) {
      int64_t seq = 0, task = 0;
      for (int k = 0; k < REPORTS_PER_RUN; ++k) prepared[i].push_back(make_report(runs[i], seq, task));
    }
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < RUNS; ++i) {
      threads.emplace_back([&, run = runs[i], reports = std::move(prepared[i])]() mutable {
        for (auto& report : reports) {
          if (stop.load(std::memory_order_relaxed)) break;
          auto out = tolvane_store::apply_report(s, run, std::move(report));
          if (!out || out->applied != EVENTS) {
            failures.fetch_add(1);
            continue;
          }
          events.fetch_add(out->applied, std::memory_order_relaxed);
          auto now = std::chrono::steady_clock::now();
          auto prev = last_done.load();
          while (prev < now && !last_done.compare_exchange_weak(prev, now)) {
          }
        }
      });
    }
    std::this_thread::sleep_for(DURATION);
    stop = true;
    for (auto& t : threads) t.join();
    const double secs = std::min(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                                 std::chrono::duration<double>(last_done.load() - start).count() + 1e-9);
    const double rate = static_cast<double>(events.load()) / secs;

    // Baseline: fresh runs, the same reports, one thread on the writer's own connection.
    std::vector<int64_t> base_runs;
    for (int i = 0; i < RUNS; ++i) {
      w::CreateRun r;
      r.flow_id = *flow;
      r.name = "baseline-" + std::to_string(i);
      r.state = state(StateType::Pending, 1);
      auto id = tolvane_store::create_run_full(s, r);
      if (!id) return 1;
      base_runs.push_back(id->first);
    }
    std::vector<std::pair<int64_t, std::vector<w::ReportEvent>>> base_reports;
    {
      std::vector<int64_t> seq(RUNS, 0), task(RUNS, 0);
      for (int k = 0; k < BASELINE_REPORTS_PER_RUN; ++k) {
        for (int i = 0; i < RUNS; ++i) base_reports.emplace_back(base_runs[i], make_report(base_runs[i], seq[i], task[i]));
      }
    }
    auto base = s.write_outside_transaction(
        [&](tolvane_store::Connection& c) -> std::expected<std::pair<uint64_t, double>, tolvane_store::StoreError> {
          uint64_t applied = 0;
          const auto t0 = std::chrono::steady_clock::now();
          for (const auto& [run, report] : base_reports) {
            if (auto b = c.exec("BEGIN IMMEDIATE"); !b) return std::unexpected(tolvane_store::StoreError(b.error()));
            auto out = w::apply_report(c, run, report);
            if (!out) {
              (void)c.exec("ROLLBACK");
              return std::unexpected(out.error());
            }
            if (auto e = c.exec("COMMIT"); !e) return std::unexpected(tolvane_store::StoreError(e.error()));
            applied += out->applied;
          }
          return std::pair{applied, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
        });
    double base_rate = 0;
    if (base && base->second > 0) base_rate = static_cast<double>(base->first) / base->second;

    std::printf("report events applied and acknowledged: %.0f per second (%llu events, %d runs, %.2f s, %llu "
                "failed reports; target >= 150000, goal 200000); baseline, one thread on the writer's "
                "connection, a transaction per report: %.0f per second; ratio %.2f [%s]\n",
                rate, static_cast<unsigned long long>(events.load()), RUNS, secs,
                static_cast<unsigned long long>(failures.load()), base_rate, base_rate > 0 ? rate / base_rate : 0.0,
                bench::load_average().c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
