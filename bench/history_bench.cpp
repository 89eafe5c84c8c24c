// Reads and upkeep on a long history (bench/history_fixture.hpp), each figure beside the same figure
// on a history of a tenth of the runs and the ratio of the two: a read that costs a page stays near
// 1, one that walks the history grows towards 10.
//
// Reads go through a real server over one keep-alive connection (the run lists, the run page, the
// flows, a worker's timeline, the database page, a project's preview, an event-name prefix), or
// through the store where no endpoint asks on its own (a continuous schedule's reads, the keyed
// fan-in lookup, the runs a rule's cancel_runs finds). Writes: a run from creation to Completed
// through the store's commands. Upkeep: a retention pass that deletes runs, an idle one, the longest
// writer stall while a backup is written, and opening the store from a copy taken as if the process
// had died (the write-ahead log not empty).
//
// Sizes: TOLVANE_BENCH_HISTORY_RUNS (default 300000; the small history is a tenth of it). Run it
// alone: it prints the load average with its figures.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../tests/cpp/server/http_client.hpp"
#include "core/state.hpp"
#include "history_fixture.hpp"
#include "load_average.hpp"
#include "server/server.hpp"
#include "server/state.hpp"
#include "server/upkeep/retention.hpp"
#include "store/store.hpp"
#include "store/read/read.hpp"
#include "store/schema.hpp"
#include "store/writes.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tolvane_core::State;
using tolvane_core::StateType;

double ms_since(Clock::time_point a) { return std::chrono::duration<double, std::milli>(Clock::now() - a).count(); }

// The median of calls of `fn` (at least 5, at most 200, about a second's worth), after 2 to warm up.
double median_ms(const std::function<void()>& fn) {
  fn();
  fn();
  std::vector<double> t;
  const auto begin = Clock::now();
  while (t.size() < 5 || (t.size() < 200 && ms_since(begin) < 1000)) {
    auto a = Clock::now();
    fn();
    t.push_back(ms_since(a));
  }
  std::nth_element(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(t.size() / 2), t.end());
  return t[t.size() / 2];
}

std::string day_text(std::int64_t micros) {
  std::time_t secs = static_cast<std::time_t>(micros / 1'000'000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d", &tm);
  return out;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "history_bench: %s\n", what.c_str());
  std::exit(1);
}

using Figures = std::vector<std::pair<std::string, double>>;

struct World {
  fs::path home;
  bench::history::History history;
  std::shared_ptr<tolvane_store::Store> store;
  std::unique_ptr<tolvane_server::Server> server;
  std::unique_ptr<testhttp::Conn> conn;

  explicit World(std::int64_t runs) {
    home = bench::make_dir();
    {
      auto s = tolvane_store::Store::open(home);
      if (!s) fail("open: " + s.error().message());
    }
    bench::history::Shape shape;
    shape.runs = runs;
    const auto t0 = Clock::now();
    history = bench::history::fill(home, shape);
    std::printf("history of %lld runs: %lld task runs, %lld log lines, %lld events, %.1f MB (filled in %.1f s)\n",
                static_cast<long long>(history.runs), static_cast<long long>(history.task_runs),
                static_cast<long long>(history.logs), static_cast<long long>(history.events),
                static_cast<double>(fs::file_size(home / "db.sqlite")) / 1e6, ms_since(t0) / 1000);
    std::fflush(stdout);
    auto s = tolvane_store::Store::open(home);
    if (!s) fail("open: " + s.error().message());
    store = *s;
    tolvane_server::ServeConfig cfg;
    cfg.home = home.string();
    cfg.port = 0;
    cfg.retain_days = 0;  // no pass is due while the reads are measured
    cfg.crash_retries_default = 0;  // the runs left Running crash at start-up without a rerun
    cfg.python = "/nonexistent/python";  // no engine process starts: the history's flows have no code
    auto started = tolvane_server::Server::start_with(cfg, store, nullptr, nullptr, nullptr);
    if (!started) fail("start: " + started.error().text());
    server = std::move(*started);
    conn = std::make_unique<testhttp::Conn>(testhttp::Conn::tcp(server->addr().port));
  }
  ~World() {
    conn.reset();
    if (server) server->stop();
    server.reset();
    store.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  void get(const std::string& target) {
    auto r = conn->exchange(testhttp::request("GET", target));
    if (!r.ok || r.status != 200) fail("GET " + target + ": " + std::to_string(r.status) + " " + r.body.substr(0, 200));
  }
};

template <class T>
void must(const T& r, const char* what) {
  if (!r) fail(std::string(what) + ": " + r.error().message());
}

Figures measure(std::int64_t runs) {
  World w(runs);
  const auto& h = w.history;
  Figures out;
  auto http = [&](const std::string& name, const std::string& target) {
    out.emplace_back(name, median_ms([&] { w.get(target); }));
  };
  auto store = [&](const std::string& name, const std::function<void()>& fn) {
    out.emplace_back(name, median_ms(fn));
  };
  // A day in the middle of the history, and the day before the newest runs.
  const std::int64_t mid = h.first_created + (h.now - h.first_created) / 2;
  const std::string day_start = std::to_string(mid - mid % 86'400'000'000);
  const std::string day_end = std::to_string(mid - mid % 86'400'000'000 + 86'400'000'000 - 1);
  const std::string recent_day = day_text(h.now - 10 * 86'400'000'000);
  const std::string busy = h.busy_flow_name;

  // 4. The run and task-run lists.
  http("run list: first page (console)", "/api/runs?limit=100");
  http("run list: flow=NAME (console)", "/api/runs?flow=" + busy + "&limit=100");
  http("run list: flow=NAME&state_type (console)", "/api/runs?flow=" + busy + "&state_type=Failed&limit=100");
  http("run list: flow_id (flow page)", "/api/runs?flow_id=" + std::to_string(h.busy_flow) + "&limit=100");
  http("run list: sort=duration_desc", "/api/runs?sort=duration_desc");
  http("run list: sort=start_desc", "/api/runs?sort=start_desc");
  http("run list: flow=NAME&sort=duration_desc", "/api/runs?flow=" + busy + "&sort=duration_desc");
  http("run list: flow_id&sort=start_desc", "/api/runs?flow_id=" + std::to_string(h.busy_flow) + "&sort=start_desc");
  http("run list: one day (start_after/before)", "/api/runs?start_after=" + day_start + "&start_before=" + day_end);
  http("run list: flow=NAME, one day", "/api/runs?flow=" + busy + "&start_after=" + day_start + "&start_before=" + day_end);
  http("run list: params (30-day bound)", "/api/runs?params=day=" + recent_day);
  http("run list: params matching nothing", "/api/runs?params=day=1999-01-01");
  http("run list: state_name=Cached", "/api/runs?state_name=Cached");
  http("run list: flow_id&state_name=TimedOut",
       "/api/runs?flow_id=" + std::to_string(h.busy_flow) + "&state_name=TimedOut");
  http("task-run list: flow=NAME", "/api/task-runs?flow=" + busy);
  http("run page", "/api/runs/" + std::to_string(h.runs / 2));

  // 5. What the console polls.
  http("GET /api/flows", "/api/flows");
  http("worker timeline", "/api/workers/" + std::to_string(h.worker_a) + "/timeline");
  http("worker timeline ?hours=1", "/api/workers/" + std::to_string(h.worker_a) + "/timeline?hours=1");
  http("GET /api/database", "/api/database");
  http("project preview", "/api/projects/proj-1");
  http("events name=backfill.*", "/api/events?name=backfill.*");

  // 7. A continuous schedule, the keyed fan-in, cancel_runs without a flow.
  auto& s = *w.store;
  store("active_runs_of_schedule", [&] { must(s.active_runs_of_schedule(h.loop_schedule), "active runs"); });
  store("schedule_last_end_time", [&] { must(s.schedule_last_end_time(h.loop_schedule), "last end"); });
  const std::string tomorrow = day_text(h.now + 86'400'000'000);
  store("latest_run_with_param_text (no run yet)",
        [&] { must(s.latest_run_with_param_text(h.fan_in, "day", tomorrow), "fan-in"); });
  store("latest_run_with_param_text (upstream)",
        [&] { must(s.latest_run_with_param_text(h.upstream_a, "day", recent_day), "fan-in"); });
  store("cancellable_runs without a flow", [&] { must(s.cancellable_runs(std::nullopt, {}), "cancellable"); });

  // A run from creation to Completed through the store's commands.
  store("run create to Completed", [&] {
    tolvane_store::writer::CreateRun cr;
    cr.flow_id = h.busy_flow;
    cr.name = "bench-run";
    cr.parameters = "{\"day\":\"" + tomorrow + "\"}";
    cr.state = State::make(StateType::Scheduled);
    auto made = tolvane_store::create_runs(s, {cr});
    must(made, "create");
    const std::int64_t id = (*made)[0].first;
    must(tolvane_store::claim_run(s, id, "server", 0, std::nullopt), "claim");
    for (auto t : {StateType::Pending, StateType::Running, StateType::Completed})
      must(tolvane_store::transition_run(s, id, State::make(t), false), "transition");
  });

  // Upkeep. A retention pass that deletes the oldest tenth of the history's days, then one with
  // nothing left to delete.
  auto& state = *w.server->state();
  const std::int64_t keep_days = std::max<std::int64_t>(1, (h.now - h.first_created) * 9 / 10 / 86'400'000'000);
  state.retain_runs_days.store(keep_days);
  auto a = Clock::now();
  auto pass = tolvane_server::retention::pass_once(state);
  out.emplace_back("retention pass deleting " + std::to_string(pass.runs) + " runs (ms per 1000)",
                   pass.runs ? ms_since(a) / static_cast<double>(pass.runs) * 1000 : 0);
  out.emplace_back("idle retention pass", median_ms([&] { (void)tolvane_server::retention::pass_once(state); }));

  // The longest wait of a write while a backup is written.
  {
    std::atomic<bool> done{false};
    double longest = 0;
    std::thread writer([&] {
      while (!done.load()) {
        auto b = Clock::now();
        must(tolvane_store::kv_set(s, "bench.tick", "1"), "kv");
        longest = std::max(longest, ms_since(b));
      }
    });
    must(s.backup(), "backup");
    done.store(true);
    writer.join();
    out.emplace_back("longest writer stall during a backup", longest);
  }

  // Opening the store: a clean copy of the database (its log copied in and restarted), then the
  // same copy as a crash leaves it, with a write-ahead log of 64 MiB of writes (the same at both
  // sizes, so what grows with the history shows).
  {
    const fs::path copy = bench::make_dir();
    must(tolvane_store::kv_set(s, "bench.tick", "2"), "kv");
    fs::copy_file(w.home / "db.sqlite", copy / "db.sqlite");
    if (fs::exists(w.home / "db.sqlite-wal")) fs::copy_file(w.home / "db.sqlite-wal", copy / "db.sqlite-wal");
    {
      sqlite3* db = nullptr;
      bench::must(sqlite3_open((copy / "db.sqlite").c_str(), &db), db, "open the copy");
      bench::exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
      sqlite3_close(db);
    }
    const fs::path crashed = bench::make_dir();
    std::error_code ec;
    fs::copy_file(copy / "db.sqlite", crashed / "db.sqlite");
    auto b = Clock::now();
    {
      auto reopened = tolvane_store::Store::open(copy);
      must(reopened, "open a clean copy");
    }
    out.emplace_back("start-up, clean", ms_since(b));
    {
      // Writes left in the log of a connection that never closes, as a killed server leaves them.
      sqlite3* db = nullptr;
      bench::must(sqlite3_open((crashed / "db.sqlite").c_str(), &db), db, "open the crash copy");
      bench::exec(db, "PRAGMA wal_autocheckpoint = 0; BEGIN");
      for (int i = 0; i < 64; ++i)
        bench::exec(db, "INSERT OR REPLACE INTO kv (key, value, updated_at) VALUES ('bench.pad." + std::to_string(i) +
                            "', hex(randomblob(524288)), 1)");
      bench::exec(db, "COMMIT");
      fs::path left = bench::make_dir();
      fs::copy_file(crashed / "db.sqlite", left / "db.sqlite");
      fs::copy_file(crashed / "db.sqlite-wal", left / "db.sqlite-wal");
      sqlite3_close(db);
      fs::remove_all(crashed, ec);
      fs::rename(left, crashed, ec);
    }
    const auto wal = fs::file_size(crashed / "db.sqlite-wal", ec);
    b = Clock::now();
    {
      auto reopened = tolvane_store::Store::open(crashed);
      must(reopened, "open after a crash");
    }
    out.emplace_back("start-up after a crash (WAL " + std::to_string(ec ? 0 : wal / 1024 / 1024) + " MiB)",
                     ms_since(b));
    fs::remove_all(crashed, ec);
    fs::remove_all(copy, ec);
  }
  return out;
}

// The first start of this build on a history written at schema 23 (the migrations since, with the
// copy the store writes before it migrates).
double migration_ms(std::int64_t runs) {
  const fs::path home = bench::history::at_schema_23(runs);
  const auto a = Clock::now();
  {
    auto s = tolvane_store::Store::open(home);
    if (!s) fail("open: " + s.error().message());
  }
  const double ms = ms_since(a);
  std::error_code ec;
  fs::remove_all(home, ec);
  return ms;
}

}  // namespace

int main() {
  const std::int64_t runs = bench::env_size("TOLVANE_BENCH_HISTORY_RUNS", 300'000);
  std::printf("history_bench: %lld runs and a tenth of them (TOLVANE_BENCH_HISTORY_RUNS); %s\n",
              static_cast<long long>(runs), bench::load_average().c_str());
  Figures small = measure(runs / 10);
  Figures large = measure(runs);
  small.emplace_back("first start on a history of schema 23", migration_ms(runs / 10));
  large.emplace_back("first start on a history of schema 23", migration_ms(runs));
  std::printf("\n%-52s %12s %12s %7s\n", "figure", "large (ms)", "tenth (ms)", "ratio");
  for (std::size_t i = 0; i < large.size() && i < small.size(); ++i) {
    const double ratio = small[i].second > 0 ? large[i].second / small[i].second : 0;
    std::printf("%-52s %12.3f %12.3f %7.2f\n", large[i].first.c_str(), large[i].second, small[i].second, ratio);
  }
  std::printf("%s\n", bench::load_average().c_str());
  return 0;
}
