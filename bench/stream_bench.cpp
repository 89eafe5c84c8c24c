// The live stream under load: 200 clients on GET /api/stream while 1,000 runs a second change
// state. Every client must keep up (no "resync"); prints the events each client received and the
// server process's CPU use in cores over the measured interval.
//
// Two phases of 10 seconds each:
//  - "stream": every state change publishes what a run transition publishes (the run's
//    "run.updated" with its JSON and the "event.created" of its run event) at exactly 1,000 a
//    second, so the figure is the stream's own cost;
//  - "transitions": the same clients while drivers call the run transition itself (store write,
//    event recording and publication) as fast as the store allows, up to 1,000 a second.
//
// The clients live in a child process forked before the server starts, so that their reading
// does not count as the server's CPU time.
#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json/value.hpp"
#include "core/state.hpp"
#include "server/server.hpp"
#include "server/state.hpp"
#include "store/store.hpp"

namespace {

int kClients = 200;  // the first argument overrides it (0 measures the transitions alone)
constexpr int kRatePerSecond = 1000;
constexpr int kSeconds = 10;
constexpr int kRuns = 2000;
constexpr int kDrivers = 40;

using Clock = std::chrono::steady_clock;
namespace json = tolvane_core::json;

struct ClientTotals {
  long events = 0;
  long resyncs = 0;
  long connected = 0;
  long min_events = -1;
};

// The child: connects every client, then reads them with four reader threads (poll over their
// share of the sockets), counting events and "resync" events per client. Each byte on the control
// pipe asks for the totals since the previous one (written to `out_fd`); the end of the pipe ends
// the child.
void run_clients(int port, int stop_fd, int out_fd) {
  struct C {
    int fd = -1;
    char tail[8] = {};  // the last bytes of the previous read, for matches across reads
    std::size_t tail_len = 0;
    std::atomic<long> events{0}, resyncs{0};
  };
  constexpr std::string_view kMark = "\nevent: ";
  std::vector<C> cs(static_cast<std::size_t>(kClients));
  long connected = 0;
  for (auto& c : cs) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
    std::string req = "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(c.fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) ++connected;
  }
  // Counts the marks in tail + data without copying the data.
  auto count = [&](C& c, const char* data, std::size_t n) {
    std::string joint(c.tail, c.tail_len);
    joint.append(data, std::min<std::size_t>(n, 16));
    for (std::size_t p = 0; (p = joint.find(kMark, p)) != std::string::npos; ++p) {
      if (p + kMark.size() <= c.tail_len) continue;  // counted with the previous read
      if (p >= c.tail_len) break;                    // lies in the data: counted below
      ++c.events;
      if (joint.compare(p + kMark.size(), 6, "resync") == 0) ++c.resyncs;
    }
    std::string_view d(data, n);
    for (std::size_t p = 0; (p = d.find(kMark, p)) != std::string_view::npos; p += kMark.size()) {
      ++c.events;
      if (d.compare(p + kMark.size(), 6, "resync") == 0) ++c.resyncs;
    }
    const std::size_t keep = std::min<std::size_t>(n, sizeof c.tail);
    std::memcpy(c.tail, data + n - keep, keep);
    c.tail_len = keep;
  };
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  constexpr int kReaders = 4;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::vector<pollfd> fds;
      std::vector<C*> mine;
      for (std::size_t i = static_cast<std::size_t>(r); i < cs.size(); i += kReaders) {
        fds.push_back({cs[i].fd, POLLIN, 0});
        mine.push_back(&cs[i]);
      }
      std::vector<char> buf(1 << 16);
      while (!done.load()) {
        if (::poll(fds.data(), fds.size(), 200) < 0) break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
          ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
          if (n <= 0) {
            fds[i].fd = -1;
            continue;
          }
          count(*mine[i], buf.data(), static_cast<std::size_t>(n));
        }
      }
    });
  }
  char b;
  while (::read(stop_fd, &b, 1) == 1) {
    ClientTotals t;
    t.connected = connected;
    for (auto& c : cs) {
      const long e = c.events.exchange(0);
      t.events += e;
      t.resyncs += c.resyncs.exchange(0);
      t.min_events = t.min_events < 0 ? e : std::min(t.min_events, e);
    }
    if (::write(out_fd, &t, sizeof t) != sizeof t) break;
  }
  done.store(true);
  for (auto& t : readers) t.join();
  for (auto& c : cs) ::close(c.fd);
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int64_t exec(tolvane_store::Store& store, std::string sql) {
  auto r = store.write([sql](tolvane_store::Connection& c) -> std::expected<int64_t, tolvane_store::StoreError> {
    char* err = nullptr;
    int rc = sqlite3_exec(c.handle(), sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      std::string m = err ? err : "?";
      sqlite3_free(err);
      return std::unexpected(tolvane_store::StoreError(tolvane_store::error::SqliteError{rc, m}));
    }
    return c.last_insert_rowid();
  });
  if (!r) {
    std::fprintf(stderr, "stream_bench: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  return *r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kClients = std::atoi(argv[1]);
  int port_pipe[2], stop_pipe[2], result_pipe[2];
  if (::pipe(port_pipe) || ::pipe(stop_pipe) || ::pipe(result_pipe)) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(port_pipe[1]);
    ::close(stop_pipe[1]);
    ::close(result_pipe[0]);
    int port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port) ::_exit(1);
    run_clients(port, stop_pipe[0], result_pipe[1]);
    ::_exit(0);
  }
  ::close(port_pipe[0]);
  ::close(stop_pipe[0]);
  ::close(result_pipe[1]);

  char tmpl[] = "/tmp/tolvane-stream-bench-XXXXXX";
  std::filesystem::path home = ::mkdtemp(tmpl);
  std::vector<int64_t> runs;
  {
    auto store = tolvane_store::Store::open(home);
    if (!store) return 1;
    int64_t flow = exec(**store,
                        "INSERT INTO flow (external_id, project, name, module, source_dir, created_at, last_seen_at) "
                        "VALUES (randomblob(16), 'bench', 'stream', 'mod', '/src', 1, 2)");
    for (int i = 0; i < kRuns; ++i)
      runs.push_back(exec(**store, "INSERT INTO run (external_id, flow_id, name, created_at, state_type, state_name, "
                                   "state_timestamp) VALUES (randomblob(16), " + std::to_string(flow) + ", 'r" +
                                   std::to_string(i) + "', 1, 'Running', 'Running', 1)"));

    tolvane_server::ServeConfig cfg;
    cfg.home = home.string();
    cfg.port = 0;
    auto srv = tolvane_server::Server::start_with(std::move(cfg), *store, nullptr, nullptr, nullptr);
    if (!srv) {
      std::fprintf(stderr, "stream_bench: %s\n", srv.error().text().c_str());
      return 1;
    }
    auto& server = **srv;
    auto state = server.state();
    int port = server.addr().port;
    if (::write(port_pipe[1], &port, sizeof port) != sizeof port) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the clients connect

    // The totals of the clients since the previous call.
    auto client_totals = [&] {
      ClientTotals t{};
      char b = 1;
      if (::write(stop_pipe[1], &b, 1) != 1 || ::read(result_pipe[0], &t, sizeof t) != sizeof t)
        std::fprintf(stderr, "stream_bench: no client report\n");
      return t;
    };
    client_totals();  // only counts what follows

    // Runs `change(driver, run index, complete)` from the drivers at up to kRatePerSecond.
    // `per_change`: the events every client must receive per change (0: not checked).
    auto phase = [&](const char* name, long per_change, const std::function<bool(std::size_t, bool)>& change) {
      const double cpu0 = cpu_seconds();
      const auto t0 = Clock::now();
      std::atomic<long> changes{0}, failures{0};
      std::vector<std::thread> drivers;
      for (int d = 0; d < kDrivers; ++d) {
        drivers.emplace_back([&, d] {
          const auto period = std::chrono::microseconds(1'000'000 * kDrivers / kRatePerSecond);
          auto due = t0;
          std::size_t i = static_cast<std::size_t>(d);
          bool complete = true;
          while (Clock::now() - t0 < std::chrono::seconds(kSeconds)) {
            std::this_thread::sleep_until(due);
            due += period;
            if (!change(i, complete)) ++failures;
            ++changes;
            i += kDrivers;
            if (i >= runs.size()) {
              i = static_cast<std::size_t>(d);
              complete = !complete;
            }
          }
        });
      }
      for (auto& t : drivers) t.join();
      const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last window flushes
      const double cpu = cpu_seconds() - cpu0;  // the flush included, over the driving time
      ClientTotals t = client_totals();
      const long expected = per_change * changes.load();
      const bool complete = per_change == 0 || t.min_events >= expected;
      std::printf("stream_bench [%s]: %ld clients, %ld state changes in %.1f s (%.0f/s), %ld failed\n", name,
                  t.connected, changes.load(), wall, static_cast<double>(changes.load()) / wall, failures.load());
      std::printf("stream_bench [%s]: events received: %ld in total, %ld by the slowest client", name, t.events,
                  t.min_events);
      if (per_change) std::printf(" (%ld expected)", expected);
      std::printf("; resyncs: %ld\n", t.resyncs);
      std::printf("stream_bench [%s]: server CPU %.2f cores (target under 2)\n", name, cpu / wall);
      std::printf("stream_bench [%s]: every client kept up: %s\n", name,
                  t.resyncs == 0 && t.connected == kClients && complete ? "yes" : "NO");
    };

    // What a transition publishes, without the store work.
    std::vector<tolvane_core::Run> loaded;
    for (auto id : runs) loaded.push_back(*(*state->store->get_run(id)));
    std::vector<std::mutex> locks(runs.size());
    std::atomic<int64_t> event_ids{1};
    phase("stream", 2, [&](std::size_t i, bool complete) {
      std::lock_guard lk(locks[i]);
      auto& run = loaded[i];
      run.state = tolvane_core::State::make(complete ? tolvane_core::StateType::Completed
                                                     : tolvane_core::StateType::Running);
      state->publish_run(run);
      const int64_t eid = event_ids++;
      state->stream.publish(
          "event.created", std::to_string(eid),
          json::Value::object({{"id", eid},
                               {"name", complete ? "run.completed" : "run.running"},
                               {"occurred", run.state.timestamp},
                               {"run_id", run.id},
                               {"flow_id", run.flow_id},
                               {"payload", json::Value::object({{"state", complete ? "Completed" : "Running"}})}}));
      return true;
    });
    phase("transitions", 0, [&](std::size_t i, bool complete) {
      auto type = complete ? tolvane_core::StateType::Completed : tolvane_core::StateType::Running;
      auto r = state->transition_run(runs[i], tolvane_core::State::make(type), true);
      return r && std::holds_alternative<tolvane_server::Applied>(*r);
    });
    ::close(stop_pipe[1]);
    ::waitpid(child, nullptr, 0);
    server.stop();
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
