// Name checks and id generation: the nearest-name search on short and very long client input
// (the emission endpoint passes client text straight in), and new_id back to back.
#include <benchmark/benchmark.h>

#include <string>

#include "core/events.hpp"
#include "core/id.hpp"

namespace {

using tolvane_core::check_event_name;

void BM_CheckEventNameTypo(benchmark::State& state) {
  const std::string name = "run.complted";
  for (auto _ : state) {
    auto r = check_event_name(name);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CheckEventNameTypo);

// Input length in bytes; the cost should grow linearly (one pass to count characters), not with
// length times the candidate count.
void BM_CheckEventNameLong(benchmark::State& state) {
  const std::string name = "run." + std::string(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto r = check_event_name(name);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CheckEventNameLong)->Range(1 << 10, 1 << 24);

void BM_NewId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tolvane_core::new_id());
}
BENCHMARK(BM_NewId);

}  // namespace

BENCHMARK_MAIN();
