// The queue page and a project deletion on a real server:
// - GET /api/queue with TOLVANE_BENCH_QUEUED (default 10000) runs in line (each waiting for a
//   pool with no room, so no engine starts), median of 50 requests; target < 20 ms.
// - DELETE /api/projects/{name} of a project with TOLVANE_BENCH_PROJECT_RUNS (default 100000)
//   runs and TOLVANE_BENCH_PROJECT_LOGS (default 1000000) log lines, while another connection
//   keeps asking GET /api/projects/{other}: the deletion's time and the slowest answer meanwhile.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../tests/cpp/server/http_client.hpp"
#include "server/server.hpp"
#include "server/state.hpp"
#include "store/store.hpp"
#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::env_size;
using bench::must;
using bench::exec;

// Flows 1 (project "queue"), 2 (project "big") and 3 (project "other"); runs of flow 1 Scheduled
// (they go in line), of flow 2 Completed with their log lines, one run of flow 3.
void fill(const fs::path& path, int64_t queued, int64_t runs, int64_t logs) {
  sqlite3* db = nullptr;
  must(sqlite3_open(path.c_str(), &db), db, "open");
  // The synchronous setting has to come before BEGIN, as SQLite does not change it inside a
  // transaction. One transaction then holds the whole fill, so the inserts do not pay for a commit
  // each.
  exec(db, "PRAGMA synchronous = OFF; BEGIN");
  // The order of the names matters: in a fresh database they get flow ids 1, 2 and 3, which the
  // inserts below write as plain numbers. The options ask for one unit of the pool "db", which
  // main gives a size of 0.
  for (const char* p : {"queue", "big", "other"})
    exec(db, std::string("INSERT INTO flow (external_id, project, name, module, source_dir, options, created_at, "
                         "last_seen_at) VALUES (randomblob(16), '") + p + "', 'etl', 'm', '/s', "
                         "'{\"resources\":{\"db\":1}}', 1, 1)");
  // The recursive query counts from 1 to `queued`, one run per number. This insert goes first, so
  // these runs take ids 1 to `queued`.
  exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(queued) +
               ") INSERT INTO run (external_id, flow_id, name, parameters, tags, state_type, state_name, "
               "state_timestamp, created_at, created_by) SELECT randomblob(16), 1, 'q-' || i, '{}', '[]', "
               "'Scheduled', 'Scheduled', 1, i, 'user' FROM n");
  exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(runs) +
               ") INSERT INTO run (external_id, flow_id, name, parameters, tags, state_type, state_name, "
               "state_timestamp, created_at, start_time) SELECT randomblob(16), 2, 'b', '{}', '[]', 'Completed', "
               "'Completed', 1, i, i FROM n");
  exec(db, "INSERT INTO run (external_id, flow_id, name, parameters, tags, state_type, state_name, state_timestamp, "
           "created_at) VALUES (randomblob(16), 3, 'o', '{}', '[]', 'Completed', 'Completed', 1, 1)");
  // Id of the first run of "big", which follows the queued ones: with 10,000 queued it is 10,001.
  const int64_t first = queued + 1;
  exec(db, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(logs - 1) +
               ") INSERT INTO log (run_id, level, logger, timestamp, message) SELECT " + std::to_string(first) +
               " + (i % " + std::to_string(runs) + "), 20, 'bench', i, 'a log line of a finished run' FROM n");
  // ANALYZE runs once the rows are in, so the query planner's statistics describe the filled
  // tables and not empty ones.
  exec(db, "COMMIT; ANALYZE");
  sqlite3_close(db);
}

}  // namespace

int main() {
  const int64_t queued = env_size("TOLVANE_BENCH_QUEUED", 10'000);
  const int64_t runs = env_size("TOLVANE_BENCH_PROJECT_RUNS", 100'000);
  const int64_t logs = env_size("TOLVANE_BENCH_PROJECT_LOGS", 1'000'000);
  char tmpl[] = "/tmp/tolvane-queue-bench-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  { auto s = tolvane_store::Store::open(home); }
  auto t0 = Clock::now();
  // Needs the tables made by the store that was opened and dropped just above; the rows go in over
  // a separate SQLite connection while no server is running.
  fill(home / "db.sqlite", queued, runs, logs);
  std::printf("queue_projects_bench: %lld runs in line; project of %lld runs and %lld log lines (filled in %.1f s)\n",
              static_cast<long long>(queued), static_cast<long long>(runs), static_cast<long long>(logs),
              std::chrono::duration<double>(Clock::now() - t0).count());

  auto store = tolvane_store::Store::open(home);
  if (!store) return 1;
  tolvane_server::ServeConfig cfg;
  cfg.home = home.string();
  // Port 0 lets the system pick a free port; the real one is read back from addr() once the server
  // is up.
  cfg.port = 0;
  cfg.python = "/nonexistent/python";
  cfg.resources = {{"db", 0}};  // the queued runs wait for this pool and never start
  auto server = tolvane_server::Server::start_with(cfg, *store, nullptr, nullptr, nullptr);
  if (!server) {
    std::fprintf(stderr, "start: %s\n", server.error().text().c_str());
    return 1;
  }
  const int port = (*server)->addr().port;
  auto& state = *(*server)->state();
  // Waits until the queued runs are in line, for at most 100 x 50 ms = 5 s, and then goes on
  // regardless. The count printed next shows whether the queue was complete when measuring began.
  for (int i = 0; i < 100 && state.supervisor->queue_len() < static_cast<std::size_t>(queued); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::printf("runs in the pool's queue: %zu\n", state.supervisor->queue_len());

  auto conn = testhttp::Conn::tcp(port);
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (int i = 0; i < 55; ++i) {
    auto a = Clock::now();
    auto r = conn.exchange(testhttp::request("GET", "/api/queue"));
    if (!r.ok || r.status != 200) {
      std::fprintf(stderr, "GET /api/queue failed: %d %s\n", r.status, r.body.substr(0, 200).c_str());
      return 1;
    }
    bytes = r.body.size();
    // The first 5 of the 55 requests only warm things up, which leaves 50 timings.
    if (i >= 5) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  // A full sort is not needed: this puts just the element at index 25 in its sorted place, the
  // upper of the two middle values of 50.
  std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
  const double median = ms[ms.size() / 2];
  std::printf("GET /api/queue (%zu bytes): median %.2f ms (target < 20 ms) %s\n", bytes, median,
              median < 20 ? "ok" : "MISSED");

  // Shared by this thread and the reader: `deleting` tells the reader when to stop, the other two
  // carry its results back.
  std::atomic<bool> deleting{true};
  std::atomic<int> answered{0};
  std::atomic<double> slowest{0};
  std::thread reader([&] {
    // A connection of its own, so these requests run beside the deletion and do not wait behind
    // it.
    auto c = testhttp::Conn::tcp(port);
    while (deleting.load()) {
      auto a = Clock::now();
      auto r = c.exchange(testhttp::request("GET", "/api/projects/other"));
      const double d = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
      if (r.ok && r.status == 200) ++answered;
      // Comparing and then storing in two steps is enough, because only this thread writes
      // `slowest`.
      if (d > slowest.load()) slowest = d;
    }
  });
  // The clock starts before the connection is opened, so the printed time includes connecting.
  auto d0 = Clock::now();
  auto dc = testhttp::Conn::tcp(port);
  testhttp::Reply del;
  if (dc.send(testhttp::request("DELETE", "/api/projects/big"))) del = dc.read_reply(false, 600'000);
  const double secs = std::chrono::duration<double>(Clock::now() - d0).count();
  // The flag must be cleared before the join, or the reader would loop forever. The deletion's
  // time is already taken, so waiting for the reader's last request does not add to it.
  deleting = false;
  reader.join();
  std::printf("DELETE /api/projects/big: %d in %.1f s: %s\n", del.status, secs, del.body.c_str());
  std::printf("  meanwhile %d answers to GET /api/projects/other, slowest %.1f ms\n", answered.load(), slowest.load());

  (*server)->stop();
  // The server was started on this store, so it is let go first, and the directory is removed
  // last.
  server->reset();
  store->reset();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
