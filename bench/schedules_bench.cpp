// The schedule endpoints of a started server over loopback HTTP: the list of one flow with
// 10,000 schedules decorated live (a tenth of them active continuous loops with a waiting run,
// read in batched queries), and the upcoming list of a flow with 1,000 active cron schedules and
// projected=100 (100,000 computed fires). The scheduler is held by a global pause, so the
// figures measure the endpoints, not run creation. Targets: list under 100 ms per request,
// upcoming under 200 ms.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/time.hpp"
#include "server/server.hpp"
#include "store/commands/commands.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace {

namespace fs = std::filesystem;
namespace w = tolvane_store::writer;

// Held by value in the function-local static of fixture(). Members are destroyed in reverse order,
// so server goes before this store reference. The unique_ptr makes the struct move-only.
struct Fixture {
  fs::path home;
  std::shared_ptr<tolvane_store::Store> store;
  std::unique_ptr<tolvane_server::Server> server;
  std::int64_t listed_flow = 0, upcoming_flow = 0;
};

// Failure ends the process, because this runs during setup, where no benchmark state is at hand to
// report an error.
std::int64_t flow(tolvane_store::Store& store, const std::string& name) {
  w::UpsertFlow f;
  f.project = "bench";
  f.name = name;
  f.module = "m";
  f.source_dir = "/nowhere";
  auto id = tolvane_store::upsert_flow_full(store, f);
  if (!id) std::exit(1);
  return *id;
}

// Does all its inserts in one write callback. An error returned from an upsert leaves the callback
// early and comes back through r, which prints it and exits.
void fill(Fixture& fx) {
  const std::int64_t now = tolvane_core::now_micros();
  auto r = fx.store->write([&](tolvane_store::Connection& c) -> std::expected<void, tolvane_store::StoreError> {
    for (int i = 0; i < 10'000; ++i) {
      w::ScheduleWrite s;
      s.flow_id = fx.listed_flow;
      // Indexes 0, 10, 20 and so on become the 1,000 continuous loops; the run inserts further
      // down step through the same indexes.
      if (i % 10 == 0) {
        s.spec = R"({"kind":"continuous","delay":3600})";
      } else {
        // The minute comes from the index: i = 61 gives "1 * * * *". Multiples of ten went to the
        // other branch, so minutes 0, 10, 20 and so on don't occur here.
        s.spec = R"({"kind":"cron","cron":")" + std::to_string(i % 60) + R"( * * * *","timezone":"UTC","day_or":true})";
        // Cron schedules whose index divides by three are inactive: i = 3 is off, i = 4 is on.
        s.active = i % 3 != 0;
      }
      if (auto id = w::upsert_schedule(c, s); !id) return std::unexpected(id.error());
    }
    for (int i = 0; i < 1'000; ++i) {
      w::ScheduleWrite s;
      s.flow_id = fx.upcoming_flow;
      s.spec = R"({"kind":"cron","cron":"*/)" + std::to_string(1 + i % 30) + R"( * * * *","timezone":"Europe/Berlin","day_or":true})";
      if (auto id = w::upsert_schedule(c, s); !id) return std::unexpected(id.error());
    }
    // A waiting run for each continuous loop, and 200 waiting runs of the upcoming flow.
    sqlite3_stmt* st = nullptr;
    // Prepared once and reused for all 1,200 runs. ?3 fills both state_timestamp and created_at.
    sqlite3_prepare_v2(c.handle(),
                       "INSERT INTO run (external_id, flow_id, name, parameters, tags, state_type, state_name, "
                       "state_timestamp, created_at, schedule_id, scheduled_time) "
                       "VALUES (randomblob(16), ?1, 'r' || ?2, '{}', '[]', 'Scheduled', 'Scheduled', ?3, ?3, ?4, ?5)",
                       -1, &st, nullptr);
    auto add = [&](std::int64_t flow_id, std::int64_t n, std::int64_t schedule_id, std::int64_t at) {
      sqlite3_bind_int64(st, 1, flow_id);
      sqlite3_bind_int64(st, 2, n);
      sqlite3_bind_int64(st, 3, now);
      sqlite3_bind_int64(st, 4, schedule_id);
      sqlite3_bind_int64(st, 5, at);
      sqlite3_step(st);
      // SQLite refuses new bindings on a stepped statement until it is reset, so the next call of
      // add depends on this.
      sqlite3_reset(st);
    };
    // Relies on the new database numbering schedules from 1 in insertion order: index 10 is
    // schedule 11. Each run is due in one hour, counted in microseconds.
    for (std::int64_t i = 0; i < 10'000; i += 10) add(fx.listed_flow, i, i + 1, now + 3'600'000'000);
    // Schedule ids go on from 10,001, after the listed flow's 10,000. Due times are a minute
    // apart, from 1 to 200 minutes ahead.
    for (std::int64_t i = 0; i < 200; ++i) add(fx.upcoming_flow, 20'000 + i, 10'001 + i, now + 60'000'000 * (i + 1));
    sqlite3_finalize(st);
    return {};
  });
  if (!r) {
    std::fprintf(stderr, "fill: %s\n", r.error().message().c_str());
    std::exit(1);
  }
}

Fixture& fixture() {
  // Built on the first call only. The library may call a benchmark function several times to
  // settle its iteration count, and the later calls reuse this data and server.
  static Fixture fx = [] {
    Fixture f;
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tolvane-bench-XXXXXX";
    f.home = ::mkdtemp(tmpl);
    auto s = tolvane_store::Store::open(f.home);
    if (!s) std::exit(1);
    f.store = *s;
    f.listed_flow = flow(*f.store, "listed");
    f.upcoming_flow = flow(*f.store, "upcoming");
    // The rows and the pause entry are stored before start_with, so the server finds both when it
    // starts.
    fill(f);
    (void)tolvane_store::kv_set(*f.store, "scheduler.paused",
                                R"({"since":1,"reason":"bench","until":null,"suppress_rules":false})");
    tolvane_server::ServeConfig cfg;
    cfg.home = f.home.string();
    // Port 0 lets the kernel choose a free port; the benchmarks read the real one from addr().
    cfg.port = 0;
    cfg.python = "/bin/false";
    auto srv = tolvane_server::Server::start_with(std::move(cfg), f.store, nullptr, nullptr, nullptr);
    if (!srv) {
      std::fprintf(stderr, "server: %s\n", srv.error().text().c_str());
      std::exit(1);
    }
    f.server = std::move(*srv);
    return f;
  }();
  return fx;
}

// One GET over a fresh loopback connection; answers the body's size (0 on failure).
std::size_t get(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  // "Connection: close" matters: the read loop below ends when the server closes the connection,
  // not by counting Content-Length.
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (!in.starts_with("HTTP/1.1 200")) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), in.substr(0, 200).c_str());
    return 0;
  }
  // The status line and headers are included, so a 200 response is never mistaken for the 0 that
  // means failure.
  return in.size();
}

// The fixture is fetched before the timed loop, so setup stays out of the figure. An iteration
// covers connecting, sending and reading the whole response.
void BM_ListTenThousandSchedules(benchmark::State& st) {
  auto& fx = fixture();
  const std::string path = "/api/flows/" + std::to_string(fx.listed_flow) + "/schedules";
  std::size_t bytes = 0;
  for (auto _ : st) bytes = get(fx.server->addr().port, path);
  if (bytes == 0) st.SkipWithError("the list failed");
  st.counters["bytes"] = static_cast<double>(bytes);
}
// Without UseRealTime the minimum time is counted in the calling thread's CPU time, which leaves
// out the server's threads. The wall-clock column shows the request's latency.
BENCHMARK(BM_ListTenThousandSchedules)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Takes the same shared fixture, so it also works when a filter selects this benchmark alone.
void BM_UpcomingProjectedHundredOverThousandSchedules(benchmark::State& st) {
  auto& fx = fixture();
  const std::string path = "/api/flows/" + std::to_string(fx.upcoming_flow) + "/upcoming?projected=100";
  std::size_t bytes = 0;
  for (auto _ : st) bytes = get(fx.server->addr().port, path);
  if (bytes == 0) st.SkipWithError("the upcoming list failed");
  st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_UpcomingProjectedHundredOverThousandSchedules)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
