// Planning and creating a backfill of 100,000 values (one run per value) up to its status answer
// (target: under 3 s), and how long its registration (index, queueing) goes on after the answer,
// beside the store's own insert of the same 100,000 run rows in one write command. Best of three.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <memory>
#include <string>

#include "core/json/read.hpp"
#include "server/backfill/backfill.hpp"
#include "server/state.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"
#include "fixture.hpp"
#include "load_average.hpp"

namespace {

namespace fs = std::filesystem;
namespace bf = tolvane_server::backfill;
using namespace tolvane_server;

// The plan must report exactly this total. The range in the request body, 2000 to 2030, holds
// 10,958 days or 262,992 hourly steps, so the check passes only if create_backfill_inner stops at
// 100,000.
constexpr int kValues = 100'000;

using bench::make_dir;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Zero means not measured yet, so the first iteration is stored as it is and later ones go through
// std::min. main prints its summary only when g_answer and g_insert are both above zero, so a
// filter that picks one benchmark prints none.
double g_answer = 0, g_registered = 0, g_insert = 0;  // best of the iterations, seconds

// A fresh store, application state and one stored flow for a benchmark function, with no server
// started. A failure while building it aborts the program.
struct World {
  fs::path dir = make_dir();
  std::shared_ptr<tolvane_store::Store> store;
  std::shared_ptr<AppState> state;
  tolvane_core::Flow flow;

  World() {
    auto s = tolvane_store::Store::open(dir);
    if (!s) std::abort();
    store = *s;
    ServeConfig cfg;
    cfg.home = dir.string();
    state = std::make_shared<AppState>(cfg, store, BoundAddr{"127.0.0.1", 0});
    state->set_self(state);
    tolvane_store::writer::UpsertFlow f;
    f.project = "bench";
    f.name = "hourly";
    f.module = "flows.hourly";
    f.source_dir = "/src";
    f.parameter_schema = R"({"properties":{"at":{"type":"string","format":"date-time"},"region":{"default":"eu"}}})";
    auto id = tolvane_store::upsert_flow_full(*store, f);
    if (!id) std::abort();
    // The outer result tells whether the read failed, the inner one whether the flow exists. The
    // copy read back carries the stored id, which the raw insert puts into its rows.
    auto got = store->get_flow(*id);
    if (!got || !*got) std::abort();
    flow = **got;
  }
  // The state was built on the store, so it is let go first, and the directory is removed after
  // both. The error_code overload keeps a failed removal from throwing out of the destructor.
  ~World() {
    state.reset();
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_CreateBackfill100k(benchmark::State& st) {
  World w;
  auto body = tolvane_core::json::read_text<bf::BackfillBody>(
      R"({"parameter":"at","start":"2000-01-01T00:00:00Z","end":"2030-01-01T00:00:00Z","interval":"1h"})");
  if (!body) std::abort();
  for (auto _ : st) {
    const auto t0 = Clock::now();
    auto s = bf::create_backfill_inner(w.state, w.flow, *body);
    const double answer = seconds_since(t0);
    if (!s || s->backfill.total != kValues) std::abort();
    // The registration goes on after the answer; the next iteration starts after it.
    st.PauseTiming();
    while (w.state->helpers.running() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Counted from the same start as the answer, so it includes that time. The polling above can
    // add about 5 ms.
    const double registered = seconds_since(t0);
    st.ResumeTiming();
    g_answer = g_answer == 0 ? answer : std::min(g_answer, answer);
    g_registered = g_registered == 0 ? registered : std::min(g_registered, registered);
  }
  st.SetItemsProcessed(st.iterations() * kValues);
}
// Wall time is reported, since the CPU time of the benchmark's own thread would miss work done on
// other threads.
BENCHMARK(BM_CreateBackfill100k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_StoreInsert100kRuns(benchmark::State& st) {
  World w;
  std::vector<tolvane_store::writer::CreateRun> runs(kValues);
  for (int i = 0; i < kValues; ++i) {
    auto& r = runs[static_cast<std::size_t>(i)];
    r.flow_id = w.flow.id;
    r.name = "hourly-" + std::to_string(i);
    r.parameters = R"({"at":"2000-01-01T00:00:00Z","region":"eu"})";
    r.tags = R"(["backfill:1"])";
    r.created_by = "backfill:1";
    r.state = tolvane_core::State::make(tolvane_core::StateType::Scheduled);
  }
  for (auto _ : st) {
    const auto t0 = Clock::now();
    // The rows are built before the clock starts and passed without std::move, because every
    // iteration inserts the same vector again.
    auto ids = tolvane_store::create_runs(*w.store, runs);
    const double took = seconds_since(t0);
    if (!ids || ids->size() != static_cast<std::size_t>(kValues)) std::abort();
    g_insert = g_insert == 0 ? took : std::min(g_insert, took);
  }
  st.SetItemsProcessed(st.iterations() * kValues);
}
BENCHMARK(BM_StoreInsert100kRuns)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g_answer > 0 && g_insert > 0)
    std::printf("best of three: a backfill of %d values answers in %.2f s (target < 3 s), its registration ends "
                "%.2f s after the start; the store's raw insert of the same rows: %.2f s, ratio %.2f [%s]\n",
                kValues, g_answer, g_registered, g_insert, g_answer / g_insert, bench::load_average().c_str());
  benchmark::Shutdown();
  return 0;
}
