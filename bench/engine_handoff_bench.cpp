// Hand-off throughput of the engine pool on a real server: 10,000 queued no-op runs are taken by 8
// engines that speak the engine protocol over HTTP from threads of this program (work long poll,
// the transition to Running and Completed with the run's lease, then asking again). Prints runs
// per second from queued to Completed, next to the store's raw transition rate (the same two
// transitions per run, 8 writers, no server) measured in the same run, and the mean time of each
// of a run's three requests. Also the server's own write commands of a run called in process
// (no HTTP, no engine pool), which bounds what the served rate can reach. Targets: 3,000 runs/s
// served, with the writer's CPU under 200 us per served run. HANDOFF_SERVED_ONLY=1 runs the served
// phase alone, for a profile of it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "load_average.hpp"
#include "core/model/flow.hpp"
#include "server/runs/dispatch.hpp"
#include "server/server.hpp"
#include "server/state.hpp"
#include "store/leased.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace w = tolvane_store::writer;
using namespace tolvane_server;
using tolvane_core::State;
using tolvane_core::StateType;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int RUNS = 10'000;
constexpr int ENGINES = 8;

struct TempHome {
  fs::path path;
  TempHome() {
    char tmpl[] = "/tmp/tolvane-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    path = tmpl;
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A keep-alive HTTP/1.1 connection for small JSON requests.
class Conn {
 public:
  explicit Conn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() { ::close(fd_); }

  // The status and body of one POST.
  std::pair<int, std::string> post(const std::string& path, const std::string& body, const std::string& extra = {}) {
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t off = 0; off < req.size();) {
      ssize_t n = ::write(fd_, req.data() + off, req.size() - off);
      if (n <= 0) std::abort();
      off += static_cast<std::size_t>(n);
    }
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) fill();
    const std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    const int status = std::atoi(head.c_str() + 9);
    std::size_t len = 0;
    for (std::size_t p = 0; p < head.size();) {
      std::size_t nl = head.find("\r\n", p);
      std::string line = head.substr(p, nl == std::string::npos ? std::string::npos : nl - p);
      for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (line.rfind("content-length:", 0) == 0) len = std::strtoull(line.c_str() + 15, nullptr, 10);
      if (nl == std::string::npos) break;
      p = nl + 2;
    }
    while (buf_.size() < len) fill();
    std::string out = buf_.substr(0, len);
    buf_.erase(0, len);
    return {status, out};
  }

 private:
  void fill() {
    char tmp[16384];
    ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n <= 0) std::abort();
    buf_.append(tmp, static_cast<std::size_t>(n));
  }
  int fd_ = -1;
  std::string buf_;
};

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::int64_t number_after(const std::string& text, const std::string& key) {
  auto p = text.find("\"" + key + "\":");
  if (p == std::string::npos) return -1;
  return std::strtoll(text.c_str() + p + key.size() + 3, nullptr, 10);
}

std::shared_ptr<tolvane_store::Store> open_store(const fs::path& home) {
  auto s = tolvane_store::Store::open(home);
  if (!s) {
    std::fprintf(stderr, "store: %s\n", s.error().message().c_str());
    std::exit(1);
  }
  return *s;
}

// The writer's work over one phase: its CPU time and commits per run.
struct WriterMeter {
  tolvane_store::Store& store;
  std::uint64_t commits0 = store.commits(), commit_us0 = store.commit_latency().sum_micros.load();
  double cpu0 = bench::thread_cpu_seconds("tolvane-writer");

  void print(const char* phase, int runs, double secs) const {
    const std::uint64_t commits = store.commits() - commits0;
    const std::uint64_t commit_us = store.commit_latency().sum_micros.load() - commit_us0;
    const double cpu = bench::thread_cpu_seconds("tolvane-writer") - cpu0;
    if (runs <= 0 || commits == 0) return;
    std::printf("  %s writer: %.0f us CPU per run (busy %.0f %% of the time), %.2f commits per run, mean COMMIT %.0f us\n",
                phase, cpu * 1e6 / runs, 100.0 * cpu / secs, static_cast<double>(commits) / runs,
                static_cast<double>(commit_us) / static_cast<double>(commits));
  }
};

std::int64_t make_flow(tolvane_store::Store& store, const std::string& source_dir) {
  w::UpsertFlow f;
  f.project = "bench";
  f.name = "noop";
  f.module = "bench.noop";
  f.source_dir = source_dir;
  return tolvane_store::upsert_flow_full(store, f).value();
}

std::vector<std::int64_t> make_runs(tolvane_store::Store& store, std::int64_t flow_id, int n) {
  std::vector<w::CreateRun> batch;
  for (int i = 0; i < n; ++i) {
    w::CreateRun r;
    r.flow_id = flow_id;
    r.name = "noop-" + std::to_string(i);
    r.state = State::make(StateType::Scheduled);
    batch.push_back(std::move(r));
  }
  std::vector<std::int64_t> ids;
  auto created = tolvane_store::create_runs(store, std::move(batch)).value();
  for (auto& [id, _] : created) ids.push_back(id);
  return ids;
}

// The store alone: Running then Completed for every run, from 8 threads.
double raw_transition_rate() {
  TempHome home;
  auto store = open_store(home.path);
  auto ids = make_runs(*store, make_flow(*store, "/tmp"), RUNS);
  std::atomic<std::size_t> next{0};
  const WriterMeter meter{*store};
  const auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int e = 0; e < ENGINES; ++e)
    ts.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < ids.size();) {
        (void)tolvane_store::transition_run(*store, ids[i], State::make(StateType::Running), false);
        (void)tolvane_store::transition_run(*store, ids[i], State::make(StateType::Completed), false);
      }
    });
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  meter.print("raw:", RUNS, secs);
  return RUNS / secs;
}

// A server on a fresh home with the benchmark's flow. Engines it would start itself only sleep:
// the benchmark's threads stand for the engines, as long-lived processes.
struct BenchServer {
  TempHome home, src;
  std::shared_ptr<tolvane_store::Store> store = open_store(home.path);
  std::int64_t flow_id = make_flow(*store, src.path.string());
  std::unique_ptr<Server> server;
  std::shared_ptr<AppState> state;

  BenchServer() {
    const fs::path script = src.path / "python";
    std::ofstream(script) << "#!/bin/sh\nexec sleep 600\n";
    fs::permissions(script, fs::perms::owner_all);
    ServeConfig cfg;
    cfg.home = home.path.string();
    cfg.port = 0;
    cfg.python = script.string();
    cfg.max_engines = ENGINES;
    cfg.engine_max_runs = UINT32_MAX;
    auto srv = Server::start_with(cfg, store, nullptr, nullptr, nullptr);
    if (!srv) {
      std::fprintf(stderr, "server: %s\n", srv.error().text().c_str());
      std::exit(1);
    }
    server = std::move(*srv);
    state = server->state();
  }
};

// The server's own write commands of a run called in process, without HTTP or the engine pool:
// the hand-off (engine, claim, lease), then Running and Completed with their run events, from 8
// threads. What the served rate can reach at most with these commands.
double in_process_rate() {
  BenchServer b;
  auto& store = b.store;
  auto& st = b.state;
  auto ids = make_runs(*store, b.flow_id, RUNS);
  std::atomic<std::size_t> next{0};
  std::atomic<int> refused{0};
  const WriterMeter meter{*store};
  const auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int e = 0; e < ENGINES; ++e)
    ts.emplace_back([&, e] {
      for (std::size_t i; (i = next.fetch_add(1)) < ids.size();) {
        tolvane_store::HandOffRequest hr;
        hr.run_id = ids[i];
        hr.engine_pid = ::getpid();
        hr.engine_id = "bench-" + std::to_string(e);
        hr.host = "server";
        auto handed = tolvane_store::hand_off_run(*store, std::move(hr));
        if (!handed || !handed->run) std::abort();
        const std::int64_t lease = handed->run->lease;
        for (auto type : {StateType::Running, StateType::Completed}) {
          auto moved = st->transition_run(ids[i], State::make(type), false, lease);
          if (!moved || !std::holds_alternative<Applied>(*moved)) refused.fetch_add(1);
        }
      }
    });
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  meter.print("in process:", RUNS, secs);
  if (refused.load() > 0) std::fprintf(stderr, "in process: %d transitions were refused\n", refused.load());
  b.server->stop();
  return RUNS / secs;
}

double served_rate(bool& over_http) {
  BenchServer b;
  auto& store = b.store;
  auto& st = b.state;
  const std::int64_t flow_id = b.flow_id;
  const fs::path& source = b.src.path;
  // The engines report the pid of a live process of their own (the pool checks that it lives).
  pid_t stand_in = 0;
  const char* argv[] = {"sleep", "600", nullptr};
  if (::posix_spawnp(&stand_in, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
  const std::uint16_t port = b.server->addr().port;
  auto flow = store->get_flow(flow_id).value().value();

  std::atomic<int> completed{0}, refused{0};
  std::atomic<bool> http_transitions{true};
  // Time spent in each request of a run, summed over the engines (µs): the work request that
  // was answered with a run, Running, Completed.
  std::atomic<std::int64_t> step_micros[3] = {0, 0, 0};
  auto since = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
  };
  std::latch registered(ENGINES), queued(1);
  std::vector<std::thread> engines;
  for (int e = 0; e < ENGINES; ++e)
    engines.emplace_back([&, e] {
      Conn c(port);
      const std::string ask = R"({"engine_id":"bench-)" + std::to_string(e) + R"(","pid":)" +
                              std::to_string(stand_in) + R"(,"source_dir":")" + source.string() +
                              R"(","module":"bench.noop","wait_ms":200})";
      (void)c.post("/api/engine/work", R"({"engine_id":"bench-)" + std::to_string(e) + R"(","pid":)" +
                                           std::to_string(stand_in) + R"(,"source_dir":")" + source.string() +
                                           R"(","module":"bench.noop"})");
      registered.count_down();
      queued.wait();
      while (completed.load() < RUNS) {
        const auto asked = Clock::now();
        auto [status, body] = c.post("/api/engine/work", ask);
        if (status != 200 || body.find("\"exit\":true") != std::string::npos) return;
        const std::int64_t run = number_after(body, "run_id");
        const std::int64_t lease = number_after(body, "lease");
        if (run <= 0) continue;
        step_micros[0] += since(asked);
        const std::string header = "x-tolvane-lease: " + std::to_string(lease) + "\r\n";
        int step = 1;
        for (auto type : {StateType::Running, StateType::Completed}) {
          const auto sent = Clock::now();
          bool done = false;
          if (http_transitions.load()) {
            auto [s, _] = c.post("/api/runs/" + std::to_string(run) + "/transition",
                                 std::string(R"({"type":")") + std::string(tolvane_core::as_str(type)) + "\"}",
                                 header);
            if (s == 501) {
              http_transitions.store(false);
            } else {
              done = true;
              if (s != 200) refused.fetch_add(1);
            }
          }
          if (!done) (void)st->transition_run(run, State::make(type), false, lease);
          step_micros[step++] += since(sent);
        }
        completed.fetch_add(1);
      }
    });
  registered.wait();

  auto ids = make_runs(*store, flow_id, RUNS);
  const WriterMeter meter{*store};
  const double cpu0 = process_cpu_seconds();
  const auto t0 = Clock::now();
  for (auto id : ids) {
    auto r = store->get_run(id).value().value();
    st->index.insert_run(r, EngineKey::from_flow(flow));
    dispatch::enqueue_run(st, r, flow);
  }
  const double enqueue_secs = std::chrono::duration<double>(Clock::now() - t0).count();
  queued.count_down();
  for (auto& t : engines) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  over_http = http_transitions.load();
  const int done = completed.load();
  const double cpu = process_cpu_seconds() - cpu0;
  meter.print("served:", done, secs);
  // Queued runs that waited for an engine slot were moved to AwaitingResource by the pool's pass:
  // each of those is one more transition for the writer.
  std::int64_t waits = 0;
  (void)store->with_reader([&](tolvane_store::Connection& c) -> std::expected<void, tolvane_store::StoreError> {
    if (auto q = c.prepare("SELECT COUNT(*) FROM run_state WHERE name = 'AwaitingResource'"); q && q->step())
      waits = q->column_int64(0);
    return {};
  });
  b.server->stop();
  ::kill(stand_in, SIGKILL);
  ::waitpid(stand_in, nullptr, 0);
  if (done < RUNS) std::fprintf(stderr, "only %d of %d runs completed\n", done, RUNS);
  if (refused.load() > 0) std::fprintf(stderr, "%d transitions were refused\n", refused.load());
  std::printf("  (of which queueing the %d runs before the engines start: %.2f s)\n", RUNS, enqueue_secs);
  if (done > 0)
    std::printf("  served: whole process %.0f us CPU per run; AwaitingResource transitions %.2f per run\n",
                cpu * 1e6 / done, static_cast<double>(waits) / done);
  if (done > 0)
    std::printf("  mean time per request: work with a run %.2f ms, Running %.2f ms, Completed %.2f ms\n",
                step_micros[0].load() / 1000.0 / done, step_micros[1].load() / 1000.0 / done,
                step_micros[2].load() / 1000.0 / done);
  return done / secs;
}

}  // namespace

int main() {
  if (std::getenv("HANDOFF_SERVED_ONLY")) {
    bool over_http = false;
    const double served = served_rate(over_http);
    std::printf("engine hand-off: %.0f runs/s [%s]\n", served, bench::load_average().c_str());
    return 0;
  }
  const double raw = raw_transition_rate();
  bool over_http = false;
  const double in_process = in_process_rate();
  const double served = served_rate(over_http);
  std::printf("engine hand-off: %d no-op runs over %d protocol engines: %.0f runs/s queued to Completed "
              "(transitions %s; target >= 3000 runs/s, served writer CPU under 200 us per run) [%s]\n",
              RUNS, ENGINES, served, over_http ? "over HTTP" : "in process with the lease", bench::load_average().c_str());
  std::printf("store raw transitions (Running, Completed; %d writers): %.0f runs/s; ratio %.2f [%s]\n",
              ENGINES, raw, served / raw, bench::load_average().c_str());
  std::printf("the server's write commands in process (hand-off, Running, Completed with their events; %d threads, "
              "no HTTP): %.0f runs/s; ratio to raw %.2f; served / in process %.2f [%s]\n",
              ENGINES, in_process, in_process / raw, served / in_process, bench::load_average().c_str());
  return 0;
}
