// The scheduler on the wall clock: the real loop admitting runs of a 1 s interval when due, pauses,
// and a real server that syncs code schedules and catches up after it was stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixture.hpp"
#include "scheduler_fixture.hpp"
#include "server/server.hpp"

namespace sched_test {
namespace {

using namespace std::chrono_literals;
namespace sd = tolvane_server::sched;

// Records when each run was admitted: (its scheduled time, the time of admission).
class TimedSupervisor : public FakeSupervisor {
 public:
  std::vector<std::pair<std::int64_t, std::int64_t>> admitted_at;
  void enqueue(QueuedRun r) override {
    {
      std::lock_guard lk(mu);
      admitted_at.emplace_back(r.order_time, tolvane_core::now_micros());
    }
    FakeSupervisor::enqueue(std::move(r));
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> admitted() {
    std::lock_guard lk(mu);
    return admitted_at;
  }
};

class LiveLoop : public SchedTest {
 protected:
  void SetUp() override {
    auto s = tolvane_store::Store::open(home.path());
    ASSERT_TRUE(s);
    store = *s;
    timed = std::make_shared<TimedSupervisor>();
    scheduler = std::make_shared<Scheduler>();
    ServeConfig cfg;
    cfg.home = home.path().string();
    AppParts parts;
    parts.supervisor = timed;
    parts.scheduler = scheduler;
    state = std::make_shared<AppState>(cfg, store, BoundAddr{"127.0.0.1", 4200}, parts);
    state->set_self(state);
  }
  void TearDown() override {
    scheduler->stop_loop(state->timer);
    state.reset();
  }
  std::shared_ptr<TimedSupervisor> timed;
};

// Polls `ok` until it holds or `limit` has passed; the bound is generous, for a loaded machine.
template <class F>
bool eventually(F ok, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ok();
}

TEST_F(LiveLoop, OneSecondIntervalRunsAreAdmittedWhenDueAndPausesHoldThem) {
  auto f = flow("tick");
  std::int64_t anchor = tolvane_core::now_micros() / kSec * kSec;
  auto id = schedule(f, every(1, anchor));
  scheduler->start_loop(state);
  scheduler->materialize(state, id);
  // The loop itself admits the fires as they fall due.
  ASSERT_TRUE(eventually([&] { return timed->admitted().size() >= 2; }))
      << "waited 60 s for two runs of the 1 s interval to be admitted";

  sd::pause(state, id, std::nullopt, std::nullopt);
  const std::int64_t paused_at = tolvane_core::now_micros();
  std::this_thread::sleep_for(1500ms);  // a fire or more falls due while paused
  // A run due before the pause may still be on its way in; none due after it is admitted.
  const auto held = timed->admitted();
  for (const auto& [due, at] : held)
    EXPECT_LE(due, paused_at) << "a run due at " << due << " was admitted while the schedule was paused";

  // The resume makes new runs (the pause dropped the unstarted ones), admitted as they fall due.
  sd::resume(state, id);
  ASSERT_TRUE(eventually([&] {
    for (const auto& [due, at] : timed->admitted())
      if (due > paused_at) return true;
    return false;
  })) << "waited 60 s for a run due after the pause to be admitted once resumed";

  for (const auto& [due, at] : timed->admitted()) EXPECT_GE(at, due) << "a run due at " << due << " was admitted early";
  std::set<std::int64_t> fires;
  auto runs = runs_of(id);
  for (const auto& r : runs) fires.insert(r.time);
  EXPECT_EQ(fires.size(), runs.size());  // no fire has two runs
}

// ---- A real server ----

struct Home {
  testsrv::TempDir home;
  std::shared_ptr<tolvane_store::Store> store;
  std::int64_t flow = 0;
};

std::unique_ptr<Server> serve(Home& h) {
  ServeConfig cfg;
  cfg.home = h.home.path.string();
  cfg.port = 0;
  cfg.live_flows = {h.flow};
  auto r = Server::start_with(std::move(cfg), h.store, nullptr, nullptr, nullptr);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? std::move(*r) : nullptr;
}

void set_options(Home& h, const std::string& options) {
  tolvane_store::writer::UpsertFlow f;
  f.project = "p";
  f.name = "coded";
  f.module = "m";
  f.source_dir = "/src";
  f.options = options;
  auto id = tolvane_store::upsert_flow_full(*h.store, f);
  ASSERT_TRUE(id);
  h.flow = *id;
}

TEST(SchedulerServer, CodeSchedulesAppearAndGoAndDowntimeIsCaughtUpByPolicy) {
  Home h;
  h.store = *tolvane_store::Store::open(h.home.path);
  set_options(h, R"({"schedules":[
      {"kind":"cron","cron":"* * * * *","timezone":"UTC","catchup":"skip","key":"skip"},
      {"kind":"cron","cron":"* * * * *","timezone":"UTC","catchup":"latest","key":"latest"},
      {"kind":"cron","cron":"* * * * *","timezone":"UTC","catchup":"all","catchup_max":2,"key":"all"}]})");
  auto srv = serve(h);
  ASSERT_TRUE(srv);
  auto stored = *h.store->list_schedules(h.flow);
  ASSERT_EQ(stored.size(), 3u);
  for (const auto& s : stored) {
    EXPECT_EQ(s.source, "code");
    EXPECT_TRUE(scheduler_of(*srv->state())->get_row(s.id));
  }
  srv->stop();
  ASSERT_TRUE(srv->wait(10));
  srv.reset();

  // Down for ten minutes.
  std::int64_t now = tolvane_core::now_micros();
  ASSERT_TRUE(tolvane_store::kv_set(*h.store, "scheduler.last_wakeup", std::to_string(now - 10 * kMin)));
  srv = serve(h);
  ASSERT_TRUE(srv);
  auto count_catchup = [&](std::int64_t schedule_id) {
    auto page = h.store->active_runs_of_schedule(schedule_id);
    std::size_t n = 0;
    for (const auto& r : *page) n += r.created_by == "catchup";
    return n;
  };
  std::map<std::string, std::int64_t> ids;
  auto listed = h.store->list_schedules(h.flow);
  ASSERT_TRUE(listed);
  for (const auto& s : *listed) ids[*s.code_key] = s.id;
  EXPECT_EQ(count_catchup(ids["skip"]), 0u);
  EXPECT_EQ(count_catchup(ids["latest"]), 1u);
  EXPECT_EQ(count_catchup(ids["all"]), 2u);
  srv->stop();
  ASSERT_TRUE(srv->wait(10));
  srv.reset();

  // The code drops two declarations: their schedules go at the next start.
  set_options(h, R"({"schedules":[{"kind":"cron","cron":"* * * * *","timezone":"UTC","key":"latest"}]})");
  srv = serve(h);
  ASSERT_TRUE(srv);
  stored = *h.store->list_schedules(h.flow);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(*stored[0].code_key, "latest");
  EXPECT_FALSE(scheduler_of(*srv->state())->get_row(ids["skip"]));
  srv->stop();
  ASSERT_TRUE(srv->wait(10));
}

}  // namespace
}  // namespace sched_test
