// 200 simulated remote workers with 8 running engines each, heartbeating against a real server
// over keep-alive HTTP: the answer latency per heartbeat (p50, p99) and the CPU time a heartbeat
// costs, turned into the share of one core that 200 heartbeats a second take. The CPU time is
// the whole process's (server and the client loop together), so the share is an upper bound.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../tests/cpp/server/http_client.hpp"
#include "server/engines/supervisor_port.hpp"
#include "server/server.hpp"
#include "server/state.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"
#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane_server;

// The figure is also used as the heartbeat rate in the last counter, so raising it changes both
// the number of workers and the load that core_pct_at_200_per_s stands for.
constexpr int kWorkers = 200;
constexpr int kEngines = 8;

using bench::make_dir;

// Adds user and system time of the whole process, so kernel work for the sockets is counted along
// with the server threads.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct World {
  fs::path dir = make_dir();
  std::shared_ptr<tolvane_store::Store> store;
  std::unique_ptr<Server> server;
  // Worker ids start at 1, so the body of worker w is at index w - 1.
  std::vector<std::string> bodies;  // one heartbeat body per worker

  // Every failed setup step aborts the process, since a half-built world would give numbers that
  // look valid.
  World() {
    auto s = tolvane_store::Store::open(dir);
    if (!s) std::abort();
    store = *s;
    fs::create_directories(dir / "code" / "etl");
    { std::FILE* f = std::fopen((dir / "code" / "etl" / "__init__.py").c_str(), "w"); std::fputs("X = 1\n", f); std::fclose(f); }
    tolvane_store::writer::UpsertFlow fl;
    fl.project = "p";
    fl.name = "daily";
    fl.module = "etl";
    fl.source_dir = (dir / "code").string();
    auto flow_id = tolvane_store::upsert_flow_full(*store, fl);
    if (!flow_id) std::abort();
    ServeConfig cfg;
    cfg.home = dir.string();
    // Port 0 lets the system pick a free port; the clients read the real one back from
    // server->addr().
    cfg.port = 0;
    cfg.token = "t";
    cfg.version = "3.3.1";
    cfg.python = "/nonexistent/python";
    auto started = Server::start_with(std::move(cfg), store, nullptr, nullptr, nullptr);
    if (!started) std::abort();
    server = std::move(*started);
    auto& st = *server->state();
    // The benchmark puts w straight into the heartbeat path, so it relies on the server numbering
    // the workers 1 to kWorkers in the order they register here.
    for (int w = 1; w <= kWorkers; ++w) {
      auto r = post("/api/workers/register", R"({"name":"worker-)" + std::to_string(w) +
                                                 R"(","version":"3.1","cpus":8,"processors":8,"flows":[{"project":"p","flow":"daily","module":"etl","module_hash":"x"}]})");
      if (r.status != 200) std::abort();
      std::string engines;
      for (int e = 1; e <= kEngines; ++e) {
        tolvane_store::writer::CreateRun cr;
        cr.flow_id = *flow_id;
        cr.name = "r";
        auto run = tolvane_store::create_run_full(*store, cr);
        if (!run) std::abort();
        const std::string id = "w" + std::to_string(w) + "-" + std::to_string(e);
        // The supervisor gets the same id that goes into the heartbeat body, so the engines a
        // worker lists are ones the server already holds with a run.
        st.supervisor->adopt_engine(AdoptedEngine{id, EngineKey{fl.source_dir, "etl", false, 0}, std::nullopt,
                                                  run->first, e, {}});
        // The comma goes before each id but the first: after two rounds for worker 1 the text is
        // "w1-1","w1-2".
        engines += (e > 1 ? ",\"" : "\"") + id + "\"";
      }
      bodies.push_back(R"({"engines":[)" + engines + R"(],"meta":{"busy":8,"free_mb":2048}})");
    }
  }
  testhttp::Reply post(const std::string& target, const std::string& body) {
    auto c = testhttp::Conn::tcp(server->addr().port);
    return c.exchange(testhttp::request(
        "POST", target, {"Host: 127.0.0.1", "Authorization: Bearer t", "Content-Type: application/json"}, body));
  }
  // The server stops before its store is released, and the directory goes last, when neither uses
  // its files.
  ~World() {
    server->stop();
    server.reset();
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_Heartbeats200Workers(benchmark::State& state) {
  World world;
  auto conn = testhttp::Conn::tcp(world.server->addr().port);
  std::vector<double> latencies;
  // Read after World is built, so registering the workers and creating their runs is not counted.
  const double cpu0 = cpu_seconds();
  std::size_t count = 0;
  for (auto _ : state) {
    for (int w = 1; w <= kWorkers; ++w) {
      // The request text is built inside the timed span, so each latency includes that small cost.
      const auto t0 = std::chrono::steady_clock::now();
      auto r = conn.exchange(testhttp::request(
          "POST", "/api/workers/" + std::to_string(w) + "/heartbeat",
          {"Host: 127.0.0.1", "Authorization: Bearer t", "Content-Type: application/json"}, world.bodies[w - 1]));
      const auto t1 = std::chrono::steady_clock::now();
      if (r.status != 200) {
        state.SkipWithError("heartbeat failed");
        return;
      }
      latencies.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      ++count;
    }
  }
  const double cpu = cpu_seconds() - cpu0;
  std::sort(latencies.begin(), latencies.end());
  // With 50 rounds of 200 there are 10000 samples, and p50 reads index 5000 of the sorted list.
  // The min keeps the index inside the list for p = 1.
  auto pct = [&](double p) { return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(p * latencies.size()))]; };
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["cpu_us_per_hb"] = cpu / static_cast<double>(count) * 1e6;
  // CPU seconds per heartbeat times 200 a second, as a percentage: 50 microseconds each would give
  // 1 percent.
  state.counters["core_pct_at_200_per_s"] = cpu / static_cast<double>(count) * kWorkers * 100.0;
}
// The fixed count makes 10000 heartbeats in total; the reported time is that of one round over all
// workers.
BENCHMARK(BM_Heartbeats200Workers)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
