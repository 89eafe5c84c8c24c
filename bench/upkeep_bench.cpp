// Upkeep: (1) rendering GET /api/metrics with 1,000 flows (each with runs counted), 100 rules
// and 20 resource pools (target: under 5 ms); (2) the cost of the sampling and sweep loops on an
// idle server with 10,000 active runs, as the share of one core they take at their 5-second
// spacing (target: under 1 %). The sweep is measured at its worst, with every run Running.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/time.hpp"
#include "server/engines/supervisor.hpp"
#include "server/state.hpp"
#include "server/upkeep/metrics.hpp"
#include "server/upkeep/sweep.hpp"
#include "store/store.hpp"
#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane_server;

using bench::make_dir;

void sql(tolvane_store::Store& s, const std::string& text) {
  auto r = s.write([text](tolvane_store::Connection& c) -> std::expected<void, tolvane_store::StoreError> {
    if (sqlite3_exec(c.handle(), text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    return {};
  });
  if (!r) std::abort();
}

struct World {
  fs::path dir = make_dir();
  std::shared_ptr<tolvane_store::Store> store;
  std::shared_ptr<AppState> state;

  // `flows` flows with `runs_per_flow` runs each in the state `type` (started `age_s` ago).
  World(int flows, int runs_per_flow, const std::string& type, bool pool, int rules, int pools) {
    store = *tolvane_store::Store::open(dir);
    const std::int64_t start = tolvane_core::now_micros() - 60'000'000;
    sql(*store, "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " + std::to_string(flows) +
                    ") INSERT INTO flow (external_id, project, name, module, source_dir, created_at, last_seen_at, "
                    "options) SELECT randomblob(16), 'p' || (i % 7), 'flow-' || i, 'm', '/src', 0, 0, "
                    "'{\"overdue_factor\": 2}' FROM c");
    sql(*store, "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < " +
                    std::to_string(flows * runs_per_flow - 1) +
                    ") INSERT INTO run (external_id, flow_id, name, state_type, state_name, state_timestamp, "
                    "created_at, start_time, total_run_time) SELECT randomblob(16), 1 + i % " + std::to_string(flows) +
                    ", 'r', '" + type + "', '" + type + "', " + std::to_string(start) + ", " + std::to_string(start) +
                    ", " + std::to_string(start) + ", 1000000 FROM c");
    if (rules > 0)
      sql(*store, "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
                      std::to_string(rules) +
                      ") INSERT INTO rule (external_id, name, source, spec, fire_count, created_at, updated_at) "
                      "SELECT randomblob(16), 'rule-' || i, 'ui', '{}', i, 0, 0 FROM c");
    ServeConfig cfg;
    cfg.home = dir.string();
    cfg.version = "3.3.1";
    AppParts parts;
    if (pool) {
      SupervisorConfig sc;
      sc.home = cfg.home;
      for (int i = 0; i < pools; ++i) sc.resources["pool-" + std::to_string(i)] = i + 0.5;
      parts.supervisor = std::make_shared<Supervisor>(std::move(sc));
    }
    state = std::make_shared<AppState>(cfg, store, BoundAddr{"127.0.0.1", 0}, std::move(parts));
    state->set_self(state);
    if (type == "Running") {
      // Into the index as running runs (reconciliation would crash them: no engine holds them).
      for (std::int64_t id = 1; id <= static_cast<std::int64_t>(flows) * runs_per_flow; ++id) {
        tolvane_core::Run r;
        r.id = id;
        r.flow_id = 1 + (id - 1) % flows;
        r.name = "r";
        r.state = tolvane_core::State::make(tolvane_core::StateType::Running);
        state->index.insert_run(r, EngineKey{});
      }
    } else if (!AppState::reconcile(state)) {
      std::abort();
    }
  }
  ~World() {
    state.reset();
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Wall-clock milliseconds per iteration since `t0`.
double per_iteration_ms(const benchmark::State& bs, std::chrono::steady_clock::time_point t0) {
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return bs.iterations() ? ms / static_cast<double>(bs.iterations()) : 0.0;
}

void BM_MetricsPage(benchmark::State& bs) {
  World w(1000, 3, "Completed", true, 100, 20);
  std::size_t bytes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : bs) {
    auto page = metrics::render(*w.state);
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  bs.counters["page_bytes"] = static_cast<double>(bytes);
  bs.counters["ms_per_page"] = per_iteration_ms(bs, t0);
}
BENCHMARK(BM_MetricsPage)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// One point of the history with 10,000 active runs; the loop takes one every 5 s.
void BM_SampleLoop(benchmark::State& bs) {
  World w(1000, 10, "Running", true, 0, 0);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : bs) benchmark::DoNotOptimize(metrics::sample(*w.state));
  bs.counters["core_percent"] = per_iteration_ms(bs, t0) / 5000.0 * 100.0;
}
BENCHMARK(BM_SampleLoop)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// One sweep pass over 10,000 Running runs (three store reads, the expected durations, the
// overdue checks); the loop makes one every 5 s.
void BM_SweepLoop(benchmark::State& bs) {
  World w(1000, 10, "Running", false, 0, 0);
  const std::int64_t now = tolvane_core::now_micros();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : bs) benchmark::DoNotOptimize(health::sweep_once(*w.state, now));
  bs.counters["core_percent"] = per_iteration_ms(bs, t0) / 5000.0 * 100.0;
}
BENCHMARK(BM_SweepLoop)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
