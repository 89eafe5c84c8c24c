// The event endpoints under load, in one run:
//  - append: the store's own event appends from 8 threads (the baseline);
//  - emit: POST /api/events from 8 keep-alive clients against a started server; its rate and the
//    ratio to the baseline (target >= 0.5);
//  - page: GET /api/events?limit=100 over a table of N events (first argument, 10,000,000 by
//    default), newest first, with a cursor in the middle, and with a name prefix; p50 of each
//    (target < 5 ms).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

#include "core/json/value.hpp"
#include "server/server.hpp"
#include "server/state.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kThreads = 8;

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One keep-alive connection: sends a request and reads one answer (Content-Length bodies).
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(2);
  }
  ~Conn() { ::close(fd_); }
  // Returns the status of one answer, or -1 if sending or receiving fails. Bytes are gathered in a
  // local buffer that is dropped on return, so a caller must send one request at a time and wait
  // for its answer.
  int exchange(const std::string& req) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error here instead of a SIGPIPE
    // that would end the program. A partial send counts as a failure too.
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return -1;
    std::string data;
    char buf[65536];
    for (;;) {
      auto end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        // Two spellings of the header are looked for, both 16 characters long with the colon and
        // space, which is why the number is read from cl + 16.
        auto cl = data.find("content-length: ");
        if (cl == std::string::npos) cl = data.find("Content-Length: ");
        // The whole answer is the headers, the 4 bytes of the blank line and the body: headers
        // ending at 120 with a length of 30 need 154 bytes. Without the header the body is taken
        // as empty.
        std::size_t need = end + 4 + (cl == std::string::npos ? 0 : std::stoul(data.substr(cl + 16)));
        // The status code follows the 9 characters of "HTTP/1.1 ".
        if (data.size() >= need) return std::stoi(data.substr(9, 3));
      }
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return -1;
      data.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// Opens its own connection outside the timed part and sends the requests one after another. For n
// = 50 the value returned is the 26th smallest; n must be at least 1. An answer other than 200
// ends the program.
double p50_ms(int port, const std::string& target, int n) {
  Conn c(port);
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    auto s = Clock::now();
    if (c.exchange(get(target)) != 200) {
      std::fprintf(stderr, "GET %s failed\n", target.c_str());
      std::exit(1);
    }
    t.push_back(secs_since(s) * 1000.0);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long long total = argc > 1 ? std::atoll(argv[1]) : 10'000'000;
  // With 8 threads, each threaded phase handles 16,000 events or requests.
  const int per_thread = 2000;
  char tmpl[] = "/tmp/tolvane-events-bench-XXXXXX";
  std::filesystem::path home = ::mkdtemp(tmpl);
  {
    auto store = *tolvane_store::Store::open(home);

    // Baseline: the store's own appends.
    auto t = Clock::now();
    // The phases reuse this vector. Each one joins its threads before the rate is taken and clears
    // the vector before the next starts, so phases do not overlap.
    std::vector<std::thread> ts;
    for (int k = 0; k < kThreads; ++k)
      ts.emplace_back([&] {
        for (int i = 0; i < per_thread; ++i) {
          tolvane_store::writer::NewEvent e;
          e.name = "bench.raw";
          e.payload = tolvane_core::json::Value::object();
          e.resource = tolvane_core::Resource{"custom", "", "bench.raw"};
          (void)tolvane_store::append_event(*store, std::move(e));
        }
      });
    for (auto& th : ts) th.join();
    const double raw = kThreads * per_thread / secs_since(t);

    tolvane_server::ServeConfig cfg;
    cfg.home = home.string();
    cfg.port = 0;
    cfg.version = "bench";
    // The server works on the same store object as the baseline, so both rates come from the same
    // database.
    auto server = tolvane_server::Server::start_with(cfg, store, nullptr, nullptr, nullptr);
    if (!server) {
      std::fprintf(stderr, "start: %s\n", server.error().text().c_str());
      return 1;
    }
    const int port = (*server)->addr().port;
    // The recording path alone (no HTTP), for comparison.
    t = Clock::now();
    ts.clear();
    for (int k = 0; k < kThreads; ++k)
      ts.emplace_back([&] {
        for (int i = 0; i < per_thread; ++i)
          (void)(*server)->state()->record_event("bench.rec", std::nullopt, std::nullopt,
                                                 tolvane_core::json::Value::object());
      });
    for (auto& th : ts) th.join();
    const double recorded = kThreads * per_thread / secs_since(t);
    const std::string body = R"({"name":"bench.emit","payload":{"n":1}})";
    // Built once and only read by the client threads, so the timed loop spends nothing on putting
    // requests together.
    const std::string post = "POST /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // Counts failures from all client threads, hence atomic. It is read for the printout after the
    // threads have been joined.
    std::atomic<int> failed{0};
    t = Clock::now();
    ts.clear();
    for (int k = 0; k < kThreads; ++k)
      ts.emplace_back([&] {
        // Each thread has its own connection, since two threads reading from one socket would take
        // parts of each other's answers.
        Conn c(port);
        for (int i = 0; i < per_thread; ++i)
          if (c.exchange(post) != 201) ++failed;
      });
    for (auto& th : ts) th.join();
    const double emitted = kThreads * per_thread / secs_since(t);
    // Reads a single event by id over and over, to compare a small read with the emit rate above.
    t = Clock::now();
    ts.clear();
    for (int k = 0; k < kThreads; ++k)
      ts.emplace_back([&] {
        Conn c(port);
        for (int i = 0; i < per_thread; ++i)
          if (c.exchange(get("/api/events/1")) != 200) ++failed;
      });
    for (auto& th : ts) th.join();
    const double reads = kThreads * per_thread / secs_since(t);

    // Fill the table to the requested size in large transactions.
    t = Clock::now();
    long long have = 2 * kThreads * per_thread;
    // Each pass adds at most 500,000 rows in one write, and the last pass adds just what is left.
    // If the requested size is already reached, nothing is added.
    while (have < total) {
      const long long chunk = std::min<long long>(500'000, total - have);
      auto r = store->write([chunk, have](tolvane_store::Connection& c) -> std::expected<void, tolvane_store::StoreError> {
        // The recursive query counts x from 1 to the chunk size, and every tenth row is named
        // deploy.done: 50,000 in a full chunk. The timestamp is the rows counted so far plus x, so
        // the next chunk goes on where this one ended.
        auto st = c.prepare(
            "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ?1) "
            "INSERT INTO event (external_id, kind, timestamp, payload, resource_kind, resource_id, resource_name, "
            "related) SELECT randomblob(16), CASE WHEN x % 10 = 0 THEN 'deploy.done' ELSE 'bench.fill' END, ?2 + x, "
            "'{}', 'custom', '', 'bench.fill', '[]' FROM n");
        if (!st) return std::unexpected(tolvane_store::StoreError(st.error()));
        if (auto b = st->bind_all(static_cast<std::int64_t>(chunk), static_cast<std::int64_t>(have)); !b)
          return std::unexpected(tolvane_store::StoreError(b.error()));
        // An INSERT returns no rows, so this single step runs the whole statement.
        if (auto s = st->step(); !s) return std::unexpected(tolvane_store::StoreError(s.error()));
        return {};
      });
      if (!r) {
        std::fprintf(stderr, "fill: %s\n", r.error().message().c_str());
        return 1;
      }
      have += chunk;
    }
    const double fill_secs = secs_since(t);

    // Measured only after the fill, so that the pages come from the large table. Each call opens a
    // new connection and takes the median of 50 requests.
    const double newest = p50_ms(port, "/api/events?limit=100", 50);
    // With the default size the cursor is 5,000,000.
    const double middle = p50_ms(port, "/api/events?limit=100&cursor=" + std::to_string(total / 2), 50);
    // Among the filled rows this prefix matches one in ten, so a page of 100 spans about 1,000 of
    // them.
    const double named = p50_ms(port, "/api/events?limit=100&name=deploy.*", 50);
    (*server)->stop();

    std::printf("store appends from %d threads: %.0f events/s\n", kThreads, raw);
    std::printf("AppState::record_event from %d threads: %.0f events/s\n", kThreads, recorded);
    std::printf("POST /api/events from %d keep-alive clients: %.0f events/s, ratio %.2f (target >= 0.5)%s\n", kThreads,
                emitted, emitted / raw, failed.load() ? " (some requests failed)" : "");
    std::printf("GET /api/events/1 from %d keep-alive clients: %.0f requests/s\n", kThreads, reads);
    std::printf("table of %lld events (filled in %.1f s)\n", have, fill_secs);
    std::printf("page of 100, p50: newest %.2f ms, middle cursor %.2f ms, name prefix %.2f ms (target < 5 ms)\n",
                newest, middle, named);
  }
  // The server and store were local to the block that has just closed, so they are gone before
  // their files are removed.
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
