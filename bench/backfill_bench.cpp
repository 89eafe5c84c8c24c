// Planning and creating a backfill of 100,000 values (one run per value) up to its status answer,
// beside the store's own insert rate for the same 100,000 run rows in one write command.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/json/read.hpp"
#include "server/backfill/backfill.hpp"
#include "server/state.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"
#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace bf = tolvane_server::backfill;
using namespace tolvane_server;

constexpr int kValues = 100'000;

using bench::make_dir;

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
    auto got = store->get_flow(*id);
    if (!got || !*got) std::abort();
    flow = **got;
  }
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
    auto s = bf::create_backfill_inner(w.state, w.flow, *body);
    if (!s || s->backfill.total != kValues) std::abort();
  }
  st.SetItemsProcessed(st.iterations() * kValues);
}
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
    auto ids = tolvane_store::create_runs(*w.store, runs);
    if (!ids || ids->size() != static_cast<std::size_t>(kValues)) std::abort();
  }
  st.SetItemsProcessed(st.iterations() * kValues);
}
BENCHMARK(BM_StoreInsert100kRuns)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
