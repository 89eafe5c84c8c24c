// The engine pool's worker-slot operations: the silence limit, drain and resume on the slot,
// handing back undelivered commands, forgetting a worker and the runs in line.
#include <gtest/gtest.h>

#include "../engines/engines_fixture.hpp"
#include "server/engines/supervisor.hpp"

using namespace tolvane_server;
namespace json = tolvane_core::json;

namespace {

// Drives the engine pool directly, with clocks the tests move by hand, so no real worker, engine
// process or waiting is needed. Workers are put in with sync_worker and engines with adopt_engine;
// an engine becomes idle once run_finished is called for its run. What the pool wants a worker to
// do is read back through worker_heartbeat, which empties that worker's command queue. This host
// reports no active runs and just records which workers the supervision pass declares offline.
struct Offline : SupervisionHost {
  std::vector<std::int64_t> offline;
  std::optional<ActiveRunView> active_run(std::int64_t) override { return std::nullopt; }
  std::vector<ActiveRunView> active_runs() override { return {}; }
  void cancel_run(std::int64_t, std::optional<std::string>) override {}
  void crash_run(std::int64_t, const std::string&) override {}
  void requeue_run(std::int64_t) override {}
  // One false per wait, so the answer has the same length as the request and no wait is granted.
  std::vector<bool> await_resources(const std::vector<ResourceWait>& waits) override {
    return std::vector<bool>(waits.size(), false);
  }
  void resource_exhausted(std::int64_t, std::int64_t, const std::string&) override {}
  void mark_stop_sent(std::int64_t, MonoTime) override {}
  void worker_offline(std::int64_t id, std::optional<std::string>) override { offline.push_back(id); }
};

// One local processor, and the worker heartbeat as given.
struct SlotPool : engines_test::Pool {
  explicit SlotPool(double heartbeat_secs = 5) : Pool(1, {}, heartbeat_secs) {}
};

// Joins the command names in delivery order, each followed by a comma. Each command must carry a
// "cmd" key, since the lookup is dereferenced unchecked.
std::string cmds_text(const std::vector<json::Value>& cmds) {
  std::string s;
  for (const auto& c : cmds) s += c.find("cmd")->as_string() + ",";
  return s;
}

const EngineKey kKey{"/srv", "m", false, 0};

}  // namespace

TEST(WorkerSlots, SilenceLimitIsNeverBelowThreeWorkerHeartbeats) {
  for (double secs : {1.0, 5.0, 10.0}) {
    SlotPool p(secs);
    Offline host;
    p->sync_worker(3, "box", 1, "online", {});
    // Intervals under 5 s count as 5 s: a 1 s heartbeat still gives 15,000,000 µs, and 10 s gives
    // 30,000,000 µs.
    const std::int64_t limit = static_cast<std::int64_t>(std::max(secs, 5.0) * 3 * 1'000'000);
    EXPECT_EQ(p->worker_silence_limit(), limit) << secs;
    p.mono += limit;  // exactly at the limit: still online
    p->supervise_once(host);
    EXPECT_TRUE(host.offline.empty()) << secs;
    // One microsecond past the limit is enough, because the comparison is strict.
    p.mono += 1;
    p->supervise_once(host);
    EXPECT_EQ(host.offline, std::vector<std::int64_t>{3}) << secs;
    EXPECT_EQ(p->workers_snapshot().at(0).state, "offline");
  }
}

TEST(WorkerSlots, DrainDropsSpawnsAndIdleEnginesButKeepsBusyOnesAndCancels) {
  SlotPool p;
  p->sync_worker(7, "box", 4, "online", {1});
  // Engines: w7-1 busy, w7-2 idle (asked for work), w7-3 still starting.
  p->adopt_engine(AdoptedEngine{"w7-1", kKey, std::nullopt, 50, 1, {}});
  p->adopt_engine(AdoptedEngine{"w7-2", kKey, std::nullopt, 51, 2, {}});
  // Finishing run 51 is what makes w7-2 idle; an adopted engine starts out busy with its run.
  p->run_finished(51);
  p->command_worker(7, json::Value::object({{"cmd", "spawn"}, {"engine_id", "w7-3"}}));
  p->command_worker(7, json::Value::object({{"cmd", "cancel"}, {"run_id", 50}}));
  p->command_worker(7, json::Value::object({{"cmd", "spawn"}, {"engine_id", "w7-4"}}));

  // A worker without a slot is answered with false and nothing is changed.
  EXPECT_FALSE(p->set_worker_slot_state(99, "draining"));
  EXPECT_TRUE(p->set_worker_slot_state(7, "draining"));
  auto snap = p->workers_snapshot();
  EXPECT_EQ(snap.at(0).state, "draining");
  auto engines = p->engines_snapshot();
  // The spawns were bare commands, so w7-3 and w7-4 never show up as engines.
  ASSERT_EQ(engines.size(), 2u);
  EXPECT_FALSE(engines[0].exit_requested);  // busy: left to finish its run
  EXPECT_TRUE(engines[1].exit_requested);   // idle: retired
  auto cmds = p->worker_heartbeat(7, {"w7-1", "w7-2"});
  ASSERT_TRUE(cmds);
  // The cancel stood between the two spawns and must survive their removal, since busy w7-1 still
  // holds run 50.
  EXPECT_EQ(cmds_text(*cmds), "cancel,");
  EXPECT_EQ(p->workers_snapshot().at(0).state, "draining");
}

TEST(WorkerSlots, UndeliveredCommandsGoBackInFrontInOrder) {
  SlotPool p;
  p->sync_worker(7, "box", 1, "online", {});
  p->command_worker(7, json::Value::object({{"cmd", "a"}}));
  p->command_worker(7, json::Value::object({{"cmd", "b"}}));
  auto taken = p->worker_heartbeat(7, {});
  ASSERT_TRUE(taken);
  // Queued after a and b were taken but before they are returned, so plain appending would deliver
  // c first.
  p->command_worker(7, json::Value::object({{"cmd", "c"}}));
  p->return_commands(7, std::move(*taken));
  EXPECT_EQ(cmds_text(*p->worker_heartbeat(7, {})), "a,b,c,");
  p->return_commands(99, {json::Value::object({{"cmd", "x"}})});  // no slot: dropped
  EXPECT_FALSE(p->worker_heartbeat(99, {}));
}

TEST(WorkerSlots, RemoveWorkerAnswersTheRunsItsEnginesHeld) {
  SlotPool p;
  p->sync_worker(7, "box", 2, "offline", {});
  p->sync_worker(8, "other", 2, "online", {});
  p->adopt_engine(AdoptedEngine{"w7-1", kKey, std::nullopt, 50, 1, {}});
  p->adopt_engine(AdoptedEngine{"w8-1", kKey, std::nullopt, 60, 1, {}});
  // Run 50 is handed to the caller, who has to settle it; worker 8 and its engine stay untouched.
  // A second removal finds nothing and answers an empty list.
  EXPECT_EQ(p->remove_worker(7), std::vector<std::int64_t>{50});
  ASSERT_EQ(p->workers_snapshot().size(), 1u);
  ASSERT_EQ(p->engines_snapshot().size(), 1u);
  EXPECT_EQ(p->engines_snapshot()[0].id, "w8-1");
  EXPECT_TRUE(p->remove_worker(7).empty());
}

TEST(WorkerSlots, RunsInLineSkipLaterNotBeforeTimesAndKeepQueueOrder) {
  SlotPool p;
  auto queued = [&](std::int64_t id, std::int64_t prio, std::optional<std::int64_t> not_before) {
    QueuedRun r;
    r.run_id = id;
    r.flow_id = 1;
    r.priority = prio;
    // The id doubles as the queue time, so among equal priorities the lower id comes first.
    r.order_time = id;
    r.key = kKey;
    r.not_before = not_before;
    p->enqueue(std::move(r));
  };
  queued(1, 0, std::nullopt);
  queued(2, 5, std::nullopt);
  // Highest priority, but due one second from now, so it is left out. Run 4, due exactly now,
  // counts as ready.
  queued(3, 9, p.wall + 1'000'000);
  queued(4, 0, p.wall);
  // Priority 5 leads, then runs 1 and 4 at priority 0 by queue time.
  EXPECT_EQ(p->runs_in_line(10), (std::vector<std::int64_t>{2, 1, 4}));
  EXPECT_EQ(p->runs_in_line(1), std::vector<std::int64_t>{2});
}

TEST(WorkerSlots, AFullWorkerRetiresAnIdleEngineOfAnotherKindForQueuedWork) {
  SlotPool p;  // one local processor
  p->sync_worker(7, "box", 1, "online", {1, 2});
  // The local processor is busy, the worker's one processor holds an idle engine of module m.
  p->adopt_engine(AdoptedEngine{"local-1", EngineKey{"/srv", "hold", false, 0}, std::nullopt, 40, 1, {}});
  p->adopt_engine(AdoptedEngine{"w7-1", kKey, std::nullopt, 41, 1, {}});
  p->run_finished(41);
  (void)p->worker_heartbeat(7, {"w7-1"});
  QueuedRun r;
  r.run_id = 42;
  r.flow_id = 2;
  r.key = EngineKey{"/srv", "other", false, 0};
  p->enqueue(std::move(r));
  // Both processors are taken and neither engine fits the key of run 42, so room can come only
  // from retiring the idle one.
  p->ensure_capacity();
  bool retired = false;
  for (const auto& e : p->engines_snapshot())
    if (e.id == "w7-1") retired = e.exit_requested;
  EXPECT_TRUE(retired);
  auto cmds = p->worker_heartbeat(7, {"w7-1"});
  ASSERT_TRUE(cmds);
  ASSERT_EQ(cmds->size(), 1u);
  // The replacement is ordered in the same pass, under the next free number after w7-1, with
  // isolated and nice taken from the run's key.
  EXPECT_EQ((*cmds)[0].dump(), R"({"cmd":"spawn","engine_id":"w7-2","isolated":false,"module":"other","nice":0})");
}
