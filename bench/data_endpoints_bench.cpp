// The data endpoints on a real server over a large database: GET /api/counts (from memory) under
// wrk with keep-alive, and the artifact browse page of 50 (first page and deep behind a cursor)
// over one keep-alive connection, median of many requests.
//
// Sizes: TOLVANE_BENCH_ARTIFACTS (default 1000000), TOLVANE_BENCH_FLOWS (default 200, five runs
// each). Targets: counts >= 50000 requests/s; a browse page < 5 ms.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../tests/cpp/server/http_client.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;

using bench::env_size;
using bench::must;
using bench::run_wrk;

// Writes the rows straight through SQLite, past the store, so the tables must already exist and be
// empty: the run and artifact rows name their parents by ids counted from 1. flows must be at
// least 1, as it is a divisor below.
void fill(const fs::path& db_path, int64_t flows, int64_t artifacts) {
  sqlite3* db = nullptr;
  must(sqlite3_open(db_path.c_str(), &db), db, "open");
  // One transaction without waiting for the disk keeps a million inserts quick. Losing the data in
  // a crash would not matter, since the database is thrown away at the end.
  must(sqlite3_exec(db, "PRAGMA synchronous = OFF; BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* st = nullptr;
  must(sqlite3_prepare_v2(db,
                          "INSERT INTO flow (external_id, project, name, module, source_dir, created_at, "
                          "last_seen_at) VALUES (randomblob(16), 'p' || (?1 % 7), 'flow-' || ?1, 'm', '/s', 1, 1)",
                          -1, &st, nullptr),
       db, "flow");
  // The bound number gives both the name and the project, i % 7. With 200 flows, project p3 gets
  // numbers 3, 10, up to 199, which is 29 flows; the filtered requests in main ask for that
  // project.
  for (int64_t i = 0; i < flows; ++i) {
    sqlite3_bind_int64(st, 1, i);
    must(sqlite3_step(st), db, "flow");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  // Completed stands twice, so two runs in five have that state.
  const char* states[] = {"Completed", "Failed", "Completed", "Cancelled", "Crashed"};
  must(sqlite3_prepare_v2(db,
                          "INSERT INTO run (external_id, flow_id, name, parameters, tags, state_type, state_name, "
                          "state_timestamp, created_at) VALUES (randomblob(16), ?1, 'run', '{}', '[]', ?2, ?2, 1, 1)",
                          -1, &st, nullptr),
       db, "run");
  for (int64_t i = 0; i < flows * 5; ++i) {
    // Runs go round the flows, five to each. With 200 flows, runs 0, 200, 400, 600 and 800 belong
    // to flow 1, and as 200 is a multiple of 5 they all take the same state.
    sqlite3_bind_int64(st, 1, 1 + i % flows);
    sqlite3_bind_text(st, 2, states[i % 5], -1, SQLITE_STATIC);
    must(sqlite3_step(st), db, "run");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  must(sqlite3_prepare_v2(db,
                          "INSERT INTO artifact (external_id, run_id, task_run_id, kind, key, data, created_at, "
                          "updated_at) VALUES (randomblob(16), ?1, NULL, 'markdown', NULL, "
                          "'{\"text\":\"a small note of a run\",\"n\":' || ?2 || '}', ?2, ?2)",
                          -1, &st, nullptr),
       db, "artifact");
  for (int64_t i = 0; i < artifacts; ++i) {
    // Spreads the artifacts evenly over the runs: with the default sizes each of the 1,000 runs
    // gets 1,000 of them.
    sqlite3_bind_int64(st, 1, 1 + i % (flows * 5));
    sqlite3_bind_int64(st, 2, i);
    must(sqlite3_step(st), db, "artifact");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  // ANALYZE gives SQLite's query planner statistics about the filled tables, so it has to come
  // after the inserts.
  must(sqlite3_exec(db, "COMMIT; ANALYZE", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
}

// Five calls go first, untimed and with their results ignored, to warm up. A failed timed call
// ends the program, so no error answer enters the median. nth_element orders just enough to place
// the middle value; for 200 calls that is the 101st smallest. calls must be at least 1.
double median_ms(int calls, const std::function<bool()>& fn) {
  for (int i = 0; i < 5; ++i) fn();
  std::vector<double> t;
  for (int i = 0; i < calls; ++i) {
    auto a = std::chrono::steady_clock::now();
    if (!fn()) {
      std::fprintf(stderr, "request failed\n");
      std::exit(1);
    }
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int64_t flows = env_size("TOLVANE_BENCH_FLOWS", 200);
  const int64_t artifacts = env_size("TOLVANE_BENCH_ARTIFACTS", 1'000'000);
  char tmpl[] = "/tmp/tolvane-data-bench-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  { auto s = tolvane_store::Store::open(home); }
  auto t0 = std::chrono::steady_clock::now();
  // The store was opened and closed just above so that the tables fill inserts into exist.
  fill(home / "db.sqlite", flows, artifacts);
  std::printf("data_endpoints_bench: %lld flows, %lld runs, %lld artifacts (filled in %.1f s)\n",
              static_cast<long long>(flows), static_cast<long long>(flows * 5), static_cast<long long>(artifacts),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  // Opened again only after the fill has committed, so the server starts on the full database.
  auto store = tolvane_store::Store::open(home);
  if (!store) return 1;
  tolvane_server::ServeConfig cfg;
  cfg.home = home.string();
  // Port 0 lets the system pick a free port; the real one is read from the server once it has
  // started.
  cfg.port = 0;
  auto server = tolvane_server::Server::start_with(cfg, *store, nullptr, nullptr, nullptr);
  if (!server) {
    std::fprintf(stderr, "start: %s\n", server.error().text().c_str());
    return 1;
  }
  const int port = (*server)->addr().port;

  if (std::system("command -v wrk >/dev/null 2>&1") == 0) {
    // A one-second round whose result is dropped, as a warm-up before the measured ones.
    run_wrk(port, "/api/counts", 1);
    double best = 0;
    for (int round = 0; round < 3; ++round) best = std::max(best, run_wrk(port, "/api/counts", seconds));
    std::printf("GET /api/counts, wrk 64 connections keep-alive, best of 3 x %d s: %10.0f requests/s "
                "(target >= 50000) %s\n",
                seconds, best, best >= 50'000 ? "ok" : "MISSED");
    run_wrk(port, "/api/counts?project=p3", 1);
    std::printf("GET /api/counts?project=p3:                              %10.0f requests/s\n",
                run_wrk(port, "/api/counts?project=p3", seconds));
  } else {
    std::printf("wrk is not installed: counts figure skipped\n");
  }

  auto conn = testhttp::Conn::tcp(port);
  // Returns a callable that owns its target but refers to conn, so conn must outlive it. Anything
  // but a complete answer with status 200 counts as a failure.
  auto page = [&](const std::string& target) {
    return [&conn, target] {
      auto r = conn.exchange(testhttp::request("GET", target));
      return r.ok && r.status == 200;
    };
  };
  // With the default size this cursor is 500,000, and the filtered one below is 333,333.
  const std::string deep = "/api/artifacts?after=" + std::to_string(artifacts / 2);
  const std::string filtered = "/api/artifacts?project=p3&kind=markdown&after=" + std::to_string(artifacts / 3);
  for (const auto& [what, target] : std::vector<std::pair<std::string, std::string>>{
           {"first page of 50", "/api/artifacts"}, {"page of 50 behind a cursor", deep},
           {"filtered page behind a cursor", filtered}}) {
    const double ms = median_ms(200, page(target));
    std::printf("GET /api/artifacts %-30s median %7.2f ms (target < 5 ms) %s\n", what.c_str(), ms,
                ms < 5 ? "ok" : "MISSED");
  }

  (*server)->stop();
  // This resets the unique_ptr held in the result, not the Server itself. The server goes before
  // the store it was started on, and the files go last.
  server->reset();
  store->reset();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
