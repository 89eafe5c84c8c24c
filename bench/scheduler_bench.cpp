// The scheduler: (1) the first materialisation of 10,000 cron and interval schedules (target:
// under 1 s) as one pass (`materialize_many`), with its baseline in the same run: the same
// schedules materialised one call at a time, from one thread and from 8; (2) lateness from a
// run's due time to Running with 100 runs a second due, through the real scheduler loop on the
// wall clock (target: p99 under 20 ms). A stand-in engine pool moves every admitted run to
// Running at once.
//
// SCHED_BENCH_N sets the number of schedules; SCHED_BENCH_ONLY runs one part ("pass", "single",
// "threads" or "lateness"), e.g. under a profiler.
#include <stdlib.h>

#include <cstring>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "load_average.hpp"
#include "core/time.hpp"
#include "server/schedule/scheduler.hpp"
#include "server/state.hpp"
#include "server/engines/supervisor_port.hpp"
#include "core/schedule/records.hpp"
#include "store/commands/commands.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"
#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane_server;

using bench::make_dir;

// Admitted runs go to a consumer thread that starts them.
class InstantEngines final : public SupervisorPort {
 public:
  // Guards `queue`. The consumer thread in `lateness` locks it and waits on `cv` directly, so the
  // three fields are public.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::int64_t> queue;

  // Keeps only the run id. The lock is released before the notify, so the woken consumer does not
  // run straight into a mutex that is still held.
  void enqueue(QueuedRun r) override {
    {
      std::lock_guard lk(mu);
      queue.push_back(r.run_id);
    }
    cv.notify_one();
  }
  void dequeue(std::int64_t) override {}
  void run_finished(std::int64_t) override {}
  void ensure_capacity() override {}
  void enqueue_job(EngineKey, tolvane_core::json::Value) override {}
  void set_total(const std::string&, double) override {}
  double free_units(const std::string&) override { return 1.0; }
  bool pool_counts(const std::string&) override { return false; }
  std::size_t record_failure(std::int64_t, std::int64_t, std::int64_t) override { return 0; }
  void clear_failures(std::int64_t) override {}
  std::optional<std::int64_t> worker_by_name(std::string_view) override { return std::nullopt; }
  void command_worker(std::int64_t, tolvane_core::json::Value) override {}
  void adopt_engine(AdoptedEngine) override {}
};

struct World {
  fs::path dir = make_dir();
  std::shared_ptr<tolvane_store::Store> store;
  std::shared_ptr<InstantEngines> engines = std::make_shared<InstantEngines>();
  std::shared_ptr<Scheduler> scheduler = std::make_shared<Scheduler>();
  std::shared_ptr<AppState> state;
  std::int64_t flow = 0;

  World() {
    store = *tolvane_store::Store::open(dir);
    ServeConfig cfg;
    cfg.home = dir.string();
    AppParts parts;
    parts.supervisor = engines;
    parts.scheduler = scheduler;
    state = std::make_shared<AppState>(cfg, store, BoundAddr{"127.0.0.1", 0}, parts);
    state->set_self(state);
    tolvane_store::writer::UpsertFlow f;
    f.project = "bench";
    f.name = "flow";
    f.module = "m";
    f.source_dir = "/src";
    flow = *tolvane_store::upsert_flow_full(*store, f);
  }
  // Drops this object's references to the state, the scheduler and the store, in that order,
  // before the directory that holds the store's files is deleted. The error_code overload keeps a
  // failed removal from throwing out of the destructor.
  ~World() {
    state.reset();
    scheduler.reset();
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Writes one schedule straight to the store, then reads the stored row back and hands it to the
  // scheduler.
  std::int64_t add(const std::string& spec) {
    tolvane_store::writer::ScheduleWrite w;
    w.flow_id = flow;
    w.spec = spec;
    std::int64_t id = *tolvane_store::upsert_schedule(*store, w);
    scheduler->put(**store->get_schedule(id));
    return id;
  }

  // Many schedules in one write command, loaded into the scheduler; answers their ids in order.
  std::vector<std::int64_t> add_all(const std::vector<std::string>& specs) {
    // All the upserts share one write call, and the ids are collected in the order of `specs`. The
    // first failure ends the call with its error, and the process then aborts rather than time a
    // partial set.
    auto ids = store->write([&](tolvane_store::Connection& c)
                                -> std::expected<std::vector<std::int64_t>, tolvane_store::StoreError> {
      std::vector<std::int64_t> out;
      for (const auto& spec : specs) {
        tolvane_store::writer::ScheduleWrite w;
        w.flow_id = flow;
        w.spec = spec;
        auto id = tolvane_store::writer::upsert_schedule(c, w);
        if (!id) return std::unexpected(id.error());
        out.push_back(*id);
      }
      return out;
    });
    if (!ids) std::abort();
    auto rows = store->list_schedules(flow);
    if (!rows) std::abort();
    // The scheduler is given the rows as the store lists them for the flow, not the specs, so it
    // works from what was stored.
    for (auto& row : *rows) scheduler->put(std::move(row));
    return *ids;
  }
};

// With the variable unset or empty, every part runs. Otherwise the name must match exactly, so an
// unknown name runs nothing.
bool part_wanted(const char* name) {
  const char* only = std::getenv("SCHED_BENCH_ONLY");
  return !only || !*only || std::strcmp(only, name) == 0;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// How the first horizon is materialised: as one pass, or one call per schedule from `threads`.
enum class Way { Pass, PerSchedule };

// Builds the World and writes the schedules before the clock starts, so only the materialisation
// is timed. `threads` matters for `PerSchedule` alone.
void first_horizon(Way way, unsigned threads) {
  World w;
  const int kSchedules = std::getenv("SCHED_BENCH_N") ? std::atoi(std::getenv("SCHED_BENCH_N")) : 10000;
  std::vector<std::string> specs;
  for (int i = 0; i < kSchedules; ++i) {
    // Odd indexes give a daily cron and even ones an interval of 900 to 3,598 seconds, which
    // spreads the due times. For example, index 61 becomes "1 13 * * *" and index 2,702 an
    // interval of 902.
    if (i % 2)
      specs.push_back(R"({"kind":"cron","cron":")" + std::to_string(i % 60) + " " + std::to_string(i % 24) +
                      R"( * * *","timezone":"UTC"})");
    else
      specs.push_back(R"({"kind":"interval","interval":)" + std::to_string(900 + i % 2700) +
                      R"(,"anchor":0,"timezone":"UTC"})");
  }
  std::vector<std::int64_t> ids = w.add_all(specs);
  // The writer thread has already spent CPU time on the setup above, so the reading taken here is
  // subtracted from the one after the work.
  const double writer_before = bench::thread_cpu_seconds("tolvane-writer");
  auto start = std::chrono::steady_clock::now();
  if (way == Way::Pass) {
    sched::materialize_many(w.state, ids);
  } else {
    std::vector<std::thread> pool;
    // `t` is captured by value because the loop goes on changing it while the threads start; the
    // rest is shared by reference and outlives the join.
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        // Each thread takes every `threads`-th id from its own offset, so no schedule is done
        // twice: with 8 threads, thread 3 takes positions 3, 11, 19 and so on. As 8 is even, a
        // thread gets either cron or interval schedules, not both.
        for (std::size_t i = t; i < ids.size(); i += threads) sched::materialize(w.state, ids[i]);
      });
    for (auto& th : pool) th.join();
  }
  // The clock stops before the rows are counted, so the counting queries are not part of the
  // figure.
  double secs = seconds_since(start);
  const double writer_busy = bench::thread_cpu_seconds("tolvane-writer") - writer_before;
  std::int64_t runs = 0, events = 0;
  (void)w.store->with_reader([&](tolvane_store::Connection& c) -> std::expected<void, tolvane_store::StoreError> {
    if (auto st = c.prepare("SELECT COUNT(*) FROM run"); st && st->step()) runs = st->column_int64(0);
    if (auto st = c.prepare("SELECT COUNT(*) FROM event"); st && st->step()) events = st->column_int64(0);
    return {};
  });
  if (way == Way::Pass)
    std::printf("first-horizon materialisation as one pass: %d schedules, %lld runs, %lld events: %.3f s "
                "(target < 2 s, toward 1 s; writer thread busy %.3f s) [%s]\n",
                kSchedules, static_cast<long long>(runs), static_cast<long long>(events), secs, writer_busy,
                bench::load_average().c_str());
  else
    std::printf("  baseline, one call per schedule from %u thread(s): %d schedules, %lld runs, %lld events: "
                "%.3f s [%s]\n",
                threads, kSchedules, static_cast<long long>(runs), static_cast<long long>(events), secs,
                bench::load_average().c_str());
}

// A starter thread plays the engines: it takes admitted run ids from the queue, moves each run to
// Running and notes how late that was. Meanwhile this thread adds one fast schedule, lets the
// scheduler loop run for six seconds and then shuts both down.
void lateness() {
  World w;
  std::vector<double> late_ms;
  std::mutex late_mu;
  std::atomic<bool> done{false};
  std::thread starter([&] {
    while (true) {
      std::int64_t id;
      {
        std::unique_lock lk(w.engines->mu);
        // The 50 ms limit lets the thread wake with nothing queued and look at `done`, which is
        // set without a notify.
        w.engines->cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return !w.engines->queue.empty(); });
        if (w.engines->queue.empty()) {
          // `done` is looked at only when the queue is empty, so runs already admitted are still
          // started and measured before the thread ends.
          if (done) return;
          continue;
        }
        id = w.engines->queue.front();
        w.engines->queue.pop_front();
      }
      // Called after the queue lock is released, so `enqueue` is not held up while a transition is
      // in progress.
      auto r = w.state->transition_run(id, tolvane_core::State::make(tolvane_core::StateType::Running), false);
      // Read after the transition returns, so the lateness includes the time the transition itself
      // took.
      std::int64_t now = tolvane_core::now_micros();
      // Only transitions that were applied, on runs with a scheduled time, give a sample.
      if (r && std::holds_alternative<Applied>(*r)) {
        const auto& run = std::get<Applied>(*r).run;
        if (run.scheduled_time) {
          std::lock_guard lk(late_mu);
          // Microseconds to milliseconds: a run that is Running 4,500 us after its due time adds
          // 4.5.
          late_ms.push_back(static_cast<double>(now - *run.scheduled_time) / 1000.0);
        }
      }
    }
  });
  // Anchored half a second ahead, in microseconds. The interval of 0.01 s gives the 100 runs a
  // second, so at most about 600 due times fall within the sleep below.
  std::int64_t anchor = tolvane_core::now_micros() + 500'000;
  std::int64_t id = w.add(R"({"kind":"interval","interval":0.01,"anchor":)" + std::to_string(anchor) +
                          R"(,"timezone":"UTC"})");
  w.scheduler->start_loop(w.state);
  sched::materialize(w.state, id);
  std::this_thread::sleep_for(std::chrono::seconds(6));
  // The loop is stopped before `done` is set, so the starter is not told to finish while the loop
  // is still admitting runs. The join then comes before the sort, because `late_ms` is read from
  // here on without its lock.
  w.scheduler->stop_loop(w.state->timer);
  done = true;
  starter.join();
  std::sort(late_ms.begin(), late_ms.end());
  // Needed before the percentiles: with no samples, `size() - 1` would wrap around and `back()`
  // would have no element.
  if (late_ms.empty()) {
    std::printf("lateness: no run started\n");
    return;
  }
  // Takes the sample at p times the count, rounded down and kept within the last index. With 550
  // samples, p50 reads index 275 and p99 index 544.
  auto pct = [&](double p) { return late_ms[std::min(late_ms.size() - 1, static_cast<std::size_t>(p * late_ms.size()))]; };
  std::printf("lateness due -> Running, 100 runs/s: %zu runs, p50 %.2f ms, p99 %.2f ms, max %.2f ms (target p99 < 20 ms) [%s]\n",
              late_ms.size(), pct(0.50), pct(0.99), late_ms.back(), bench::load_average().c_str());
}

}  // namespace

int main() {
  // Without buffering, each part's line appears as soon as it is printed, even through a pipe, and
  // is not lost if a later part aborts.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (part_wanted("pass")) first_horizon(Way::Pass, 1);
  if (part_wanted("single")) first_horizon(Way::PerSchedule, 1);
  if (part_wanted("threads")) first_horizon(Way::PerSchedule, 8);
  if (part_wanted("lateness")) lateness();
  return 0;
}
