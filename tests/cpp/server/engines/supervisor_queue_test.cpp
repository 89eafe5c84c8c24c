// The engine pool without processes: queue order, resource pools, engine ids, hand-off decisions,
// capacity retirement and worker slots.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/json/write.hpp"
#include "engines_fixture.hpp"
#include "fixture.hpp"
#include "server/engines/engine_proc.hpp"
#include "server/engines/resources.hpp"
#include "server/engines/supervisor.hpp"
#include "server/engines/supervisor_detail.hpp"

using namespace tolvane_server;
using engines_test::key;
using engines_test::queued;
using engines_test::Pool;
namespace json = tolvane_core::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SupervisorQueue, OrderDuplicatesAndRemoval) {
  Pool p;
  p->enqueue(queued(3, 1, 100));
  p->enqueue(queued(4, 5, 200));
  p->enqueue(queued(2, 1, 100));
  p->enqueue(queued(1, 1, 50));
  p->enqueue(queued(2, 9, 0));  // already queued: the first entry stays
  EXPECT_EQ(p->queue_order(), (std::vector<std::int64_t>{4, 1, 2, 3}));
  EXPECT_EQ(p->queue_len(), 4u);

  EXPECT_TRUE(p->dequeue_run(1));
  EXPECT_FALSE(p->dequeue_run(1));
  p->dequeue_many({2, 2, 99});
  EXPECT_EQ(p->queue_order(), (std::vector<std::int64_t>{4, 3}));
}

TEST(SupervisorQueue, ExtremePrioritiesDoNotOverflow) {
  Pool p;
  p->enqueue(queued(1, INT64_MIN, 0));
  p->enqueue(queued(2, INT64_MAX, 0));
  p->enqueue(queued(3, 0, 0));
  EXPECT_EQ(p->queue_order(), (std::vector<std::int64_t>{2, 3, 1}));
}

TEST(Resources, TotalsPatternsFitAndEviction) {
  Resources r;
  EXPECT_DOUBLE_EQ(r.total("anything"), 1.0);
  r.insert_total("gpu-*", 4);
  r.insert_total("g*", 2);
  r.insert_total("gpu-*", 4);  // no second pattern entry
  EXPECT_EQ(r.pattern_for("gpu-7"), std::optional<std::string>("g*"));
  EXPECT_EQ(r.pattern_for("gpu-*"), std::nullopt);
  EXPECT_DOUBLE_EQ(r.total("gpu-a100"), 2.0);

  r.acquire(1, {{"p", 0.5}});
  EXPECT_FALSE(r.can_acquire({{"p", 0.5}}));
  EXPECT_FALSE(r.can_acquire({{"p", 0.5000000001}}));
  EXPECT_EQ(r.can_acquire({{"p", 0.6}}), std::optional<std::string>("p"));
  r.release_all(1);
  // Two needs of one pool are each compared alone.
  EXPECT_FALSE(r.can_acquire({{"q", 1}, {"q", 1}}));
  r.acquire(2, {{"q", 1}, {"q", 1}});
  EXPECT_DOUBLE_EQ(r.free("q"), -1.0);
  r.release_all(2);
  EXPECT_DOUBLE_EQ(r.free("q"), 1.0);

  // Idle names without totals are evicted in bulk only when more than 256 of them pile up.
  for (int n : {256, 300}) {
    Resources e;
    e.insert_total("kept", 1);
    Needs needs{{"kept", 0.5}};
    for (int i = 0; i < n; ++i) needs.emplace_back("idle-" + std::to_string(i), 1);
    e.acquire(1, needs);
    e.release_all(1);
    EXPECT_EQ(e.used_entries(), n == 256 ? 257u : 1u) << n;
  }
}

// A walk of the line asks about the same needs many times over; the memo's answers are the pools'
// own, for equal needs one after another and for needs that differ from the last.
TEST(Resources, FitMemoAnswersAsThePools) {
  Resources r;
  r.insert_total("gpu", 1);
  r.acquire(1, {{"gpu", 1}});
  const Needs gpu{{"gpu", 1}}, gpu_again{{"gpu", 1}}, cpu{{"cpu", 0.5}}, both{{"cpu", 0.5}, {"gpu", 0.5}};
  pool_detail::FitMemo fit(r);
  for (const Needs* n : {&gpu, &gpu_again, &gpu, &cpu, &cpu, &both, &gpu, &both})
    EXPECT_EQ(fit.short_of(*n), r.can_acquire(*n));
  EXPECT_FALSE(fit.fits(gpu));
  EXPECT_TRUE(fit.fits(cpu));
  EXPECT_EQ(fit.short_of(both), std::optional<std::string>("gpu"));
}

TEST(Resources, GlobMatching) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {{"a*", "a", true},  {"a*", "abc", true},   {"*x*", "x", true},  {"", "", true},
               {"", "a", false},   {"a?", "ab", false},   {"a?", "a?", true},  {"*a*b", "xaab", true},
               {"A*", "a", false}, {"**", "", true},      {"a*c", "abd", false}};
  for (const auto& c : cases) EXPECT_EQ(glob_matches(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(Engines, IdsKeysAndArguments) {
  // One reader of engine ids: the pool's location and the run lifecycle's worker id (run
  // timeouts, reconciliation) agree on every id.
  struct Case {
    const char* id;
    std::optional<std::int64_t> worker;
  } cases[] = {{"w7-1", 7},
               {"w+5-2", 5},
               {"w0-3", 0},
               {"w007-1", 7},
               {"w9223372036854775807-1", INT64_MAX},
               {"w99999999999999999999-1", std::nullopt},
               {"w-1", std::nullopt},
               {"w-3-1", std::nullopt},
               {"w+-3-1", std::nullopt},
               {"w++5-1", std::nullopt},
               {"w+-1", std::nullopt},
               {"w 5-1", std::nullopt},
               {"w5x-1", std::nullopt},
               {"wx-1", std::nullopt},
               {"w5", std::nullopt},
               {"W5-1", std::nullopt},
               {"engine-1-0", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(Location::of_engine(c.id).worker, c.worker) << c.id;
    EXPECT_EQ(worker_of_engine(c.id), c.worker) << c.id;
  }

  EXPECT_EQ(engine_arguments("engine-4242-0", EngineKey{"/srv/flows", "etl.daily", false, 5}),
            (std::vector<std::string>{"-m", "tolvane.engine", "--engine-id", "engine-4242-0", "--source-dir",
                                      "/srv/flows", "--module", "etl.daily", "--nice", "5"}));
  EXPECT_EQ(engine_arguments("e", EngineKey{"/s", "m", true, 0}).back(), "--once");

  EngineLaunch with{"python3", "/home/x", "sekrit", 30}, without{"python3", "/home/x", std::nullopt, 600};
  auto has = [](const std::vector<std::string>& env, const std::string& e) {
    return std::find(env.begin(), env.end(), e) != env.end();
  };
  auto env = engine_environment(with, "engine-1-0");
  EXPECT_TRUE(has(env, "TOLVANE_TOKEN=sekrit"));
  EXPECT_TRUE(has(env, "TOLVANE_HOME=/home/x"));
  EXPECT_TRUE(has(env, "TOLVANE_ENGINE_ID=engine-1-0"));
  EXPECT_TRUE(has(env, "PYTHONUNBUFFERED=1"));
  EXPECT_TRUE(has(env, "TOLVANE_RESTART_WAIT_SECS=30"));
  for (const auto& e : engine_environment(without, "e")) EXPECT_NE(e.rfind("TOLVANE_TOKEN=", 0), 0u);
  EXPECT_TRUE(has(engine_environment(without, "e"), "TOLVANE_RESTART_WAIT_SECS=120"));  // at most two minutes
}

TEST(Engines, SignalSafetyChecks) {
  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{-5},
                           std::int64_t{0xFFFFFFFF}, static_cast<std::int64_t>(::getpid()),
                           static_cast<std::int64_t>(::getpgrp())})
    EXPECT_FALSE(pid_is_signallable(bad)) << bad;
  EXPECT_FALSE(pid_alive(0));  // kill(0, 0) would always succeed
}

TEST(HandOff, AdoptsJobsFirstAndRuns) {
  Pool p;
  const EngineKey k = key("m");
  p->enqueue(queued(1, 0, 10, k));
  p->enqueue_job(k, json::Value::object({{"kind", "hooks"}, {"run_id", 9}}));
  p->enqueue_job(key("other"), json::Value::object({{"kind", "hooks"}}));

  auto d = p->take_work("engine-x-1", 777, k);
  ASSERT_EQ(d.kind, WorkKind::Job);
  auto e = p->engine("engine-x-1");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->adopted);
  EXPECT_EQ(e->pid, 777);
  EXPECT_EQ(e->slot, 1u);

  d = p->take_work("engine-x-1", 777, k);
  ASSERT_EQ(d.kind, WorkKind::Run);
  EXPECT_EQ(d.run_id, 1);
  EXPECT_TRUE(p->in_handoff(1));
  EXPECT_FALSE(p->queued(1));
  p->handoff_done(1);
  EXPECT_EQ(p->engine_for_run(1)->first, "engine-x-1");

  // A worker engine never takes jobs; one whose worker has no slot idles.
  EXPECT_EQ(p->take_work("w3-1", 5, key("other")).kind, WorkKind::Idle);
}

TEST(HandOff, MakeWayAndRoomMark) {
  // Queue [A (key K2), B (key K1)], asked by an idle K1 engine.
  Pool p(2);
  p->enqueue(queued(1, 5, 0, key("k2")));
  p->enqueue(queued(2, 0, 0, key("k1")));
  // Room mark: one local engine of two, so K2 is noted and B is handed off.
  auto d = p->take_work("engine-a", 11, key("k1"));
  EXPECT_EQ(d.kind, WorkKind::Run);
  EXPECT_EQ(d.run_id, 2);

  Pool q(1);
  q->enqueue(queued(1, 5, 0, key("k2")));
  q->enqueue(queued(2, 0, 0, key("k1")));
  EXPECT_EQ(q->take_work("engine-a", 11, key("k1")).kind, WorkKind::Exit);
  EXPECT_FALSE(q->engine("engine-a"));
  EXPECT_EQ(q->queue_len(), 2u);
}

TEST(HandOff, ResourcesHoldBackAndCountPassedOver) {
  Pool p(4, {{"gpu", 1}});
  p->enqueue(queued(1, 5, 0, key("m"), {{"gpu", 2}}));
  p->enqueue(queued(2, 0, 0, key("m"), {{"gpu", 1}}));
  auto d = p->take_work("engine-a", 11, key("m"));
  ASSERT_EQ(d.kind, WorkKind::Run);
  EXPECT_EQ(d.run_id, 2);
  EXPECT_EQ(p->passed_over(1), 1u);
  EXPECT_DOUBLE_EQ(p->free_units("gpu"), 0.0);
  p->handoff_done(2);
  p->run_finished(2);
  EXPECT_DOUBLE_EQ(p->free_units("gpu"), 1.0);
  EXPECT_EQ(p->engine("engine-a")->runs_done, 1u);
}

// A run's end with the capacity check after it: the run lets go of its engine and its grants as
// run_finished alone does, and the engines waiting for work are woken once for both.
TEST(HandOff, ARunsEndWithTheCapacityCheckWakesTheWaitingEnginesOnce) {
  Pool p(4, {{"x", 1}});
  p->enqueue(queued(1, 0, 0, key("m"), {{"x", 1}}));
  p->enqueue(queued(2, 0, 0, key("m"), {{"x", 1}}));
  ASSERT_EQ(p->take_work("engine-a", 11, key("m")).run_id, 1);
  p->handoff_done(1);
  EXPECT_EQ(p->take_work("engine-b", 12, key("m")).kind, WorkKind::Idle);  // run 2 waits for the unit
  int wakes = 0;
  p->add_waiter([&] { ++wakes; });
  p->run_finished_and_ensure_capacity(1);
  EXPECT_EQ(wakes, 1);
  EXPECT_DOUBLE_EQ(p->free_units("x"), 1.0);
  EXPECT_EQ(p->engine("engine-a")->runs_done, 1u);
  EXPECT_FALSE(p->engine_for_run(1));
  EXPECT_EQ(p->take_work("engine-b", 12, key("m")).run_id, 2);
}

TEST(HandOff, AskingAgainGivesBackTheRunAndItsGrants) {
  Pool p(4, {{"flow:p/f", 1}});
  p->enqueue(queued(1, 0, 0, key("m"), {{"flow:p/f", 1}}));
  ASSERT_EQ(p->take_work("engine-a", 11, key("m")).run_id, 1);
  // The answer never arrived (still in hand-off): the run goes back to the queue.
  auto d = p->take_work("engine-a", 11, key("m"));
  ASSERT_EQ(d.kind, WorkKind::Run);  // and is taken again, with one grant only
  EXPECT_EQ(d.run_id, 1);
  EXPECT_FALSE(d.abandoned_run);
  EXPECT_DOUBLE_EQ(p->free_units("flow:p/f"), 0.0);
  p->handoff_done(1);
  // Delivered, then asked again without ending it: reported as abandoned, grants released.
  d = p->take_work("engine-a", 11, key("m"));
  EXPECT_EQ(d.kind, WorkKind::Idle);
  EXPECT_EQ(d.abandoned_run, std::optional<std::int64_t>(1));
  EXPECT_DOUBLE_EQ(p->free_units("flow:p/f"), 1.0);
  EXPECT_FALSE(p->engine_for_run(1));
}

TEST(HandOff, UndoRestoresQueueAndGrants) {
  Pool p(4, {{"x", 1}});
  p->enqueue(queued(1, 0, 0, key("m"), {{"x", 1}}));
  ASSERT_EQ(p->take_work("engine-a", 11, key("m")).run_id, 1);
  p->undo_handoff(1);
  EXPECT_TRUE(p->queued(1));
  EXPECT_FALSE(p->engine_for_run(1));
  EXPECT_DOUBLE_EQ(p->free_units("x"), 1.0);
  p->undo_handoff(1);  // already undone: nothing changes
  EXPECT_EQ(p->queue_len(), 1u);
}

// The limit of a new engine against when the pool's other engines of its kind retire.
TEST(StaggeredRunLimit, SpreadsTheEndsOverTheLimit) {
  using pool_detail::staggered_run_limit;
  struct Case {
    std::uint32_t max_runs;
    std::uint64_t offset;
    std::vector<std::uint64_t> points;
    std::size_t places;
    std::uint32_t want;
  };
  const Case cases[] = {
      {100, 0, {}, 8, 100},                 // alone: the whole limit
      {100, 0, {100, 200}, 8, 88},          // one started with it: an eighth of the limit apart
      {100, 0, {100, 200}, 1, 100},         // one place: nothing to spread
      {100, 5, {17, 30, 42, 55, 67, 80, 92, 117, 130, 142}, 8, 100},  // evenly spread: the whole limit
      {100, 0, {95, 195}, 8, 83},           // just before a later end
      // Crowded, no end that far: the end farthest from the others, the latest of equals.
      {100, 0, {20, 30, 40, 50, 60, 70, 80, 90, 100, 120}, 8, 12},
      {100, 0, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, 8, 95},
      {1, 0, {1, 2}, 8, 1},
      {UINT32_MAX, 0, {UINT32_MAX, 2ull * UINT32_MAX}, 8, UINT32_MAX - UINT32_MAX / 8},
  };
  for (const auto& c : cases)
    EXPECT_EQ(staggered_run_limit(c.max_runs, c.offset, c.points, c.places), c.want)
        << c.max_runs << " +" << c.offset << " " << c.points.size() << " points, " << c.places << " places";
}

// Eight engines that start together and serve at one pace retire one at a time, spaced, not all at
// once when the limit comes; their successors keep the spacing with about the whole limit.
TEST(HandOff, EnginesStartedTogetherReachTheirLimitsOneAfterAnother) {
  Pool p(8);
  for (std::int64_t r = 1; r <= 1600; ++r) p->enqueue(queued(r, 0, r));
  std::vector<std::string> live;
  int made = 0;
  auto fresh = [&] { return "engine-x-" + std::to_string(++made); };
  for (int i = 0; i < 8; ++i) live.push_back(fresh());
  std::vector<int> retired_in_round;
  std::vector<std::uint32_t> successor_limits;
  for (int round = 0; round < 200; ++round) {
    for (auto& id : live) {
      auto d = p->take_work(id, 11, key("m"));
      if (d.kind == WorkKind::Exit) {
        retired_in_round.push_back(round);
        id = fresh();
        d = p->take_work(id, 11, key("m"));
        if (round > 100) successor_limits.push_back(p->engine(id)->max_runs);
      }
      ASSERT_EQ(d.kind, WorkKind::Run) << id << " in round " << round;
      p->handoff_done(d.run_id);
      p->run_finished(d.run_id);
    }
  }
  ASSERT_FALSE(retired_in_round.empty());
  for (std::size_t i = 1; i < retired_in_round.size(); ++i)
    EXPECT_GE(retired_in_round[i] - retired_in_round[i - 1], 10) << "retirements " << i - 1 << " and " << i;
  EXPECT_LE(retired_in_round.size(), 1600u / 100 + 8);
  for (auto l : successor_limits) EXPECT_GE(l, 100u - 100u / 8);
}

TEST(HandOff, ExitRulesAndIsolatedEngines) {
  Pool p;
  p->enqueue(queued(1, 0, 0, key("iso", true)));
  ASSERT_EQ(p->take_work("engine-a", 11, key("iso", true)).kind, WorkKind::Run);
  p->handoff_done(1);
  p->run_finished(1);
  EXPECT_TRUE(p->engine("engine-a")->exit_requested);
  EXPECT_EQ(p->take_work("engine-a", 11, key("iso", true)).kind, WorkKind::Exit);
  EXPECT_FALSE(p->engine("engine-a"));
}

// An engine the pool did not start (here a local one and one of worker 7) is tied to the
// fingerprint its run's module has at its first hand-off; a later run of a module whose
// fingerprint differs is not given to it: it is retired and the run waits in line again.
TEST(HandOff, AnEngineOfOlderCodeIsRetiredAndItsRunGoesBack) {
  Pool p(4, {{"x", 1}});
  p->sync_worker(7, "box", 2, "online", {1});
  for (const std::string id : {"engine-a", "w7-1"}) {
    SCOPED_TRACE(id);
    auto hand = [&](std::int64_t r, std::optional<std::string> code) {
      p->enqueue(queued(r, 0, 0, key("m"), {{"x", 1}}));
      auto d = p->take_work(id, 11, key("m"));
      EXPECT_EQ(d.kind, WorkKind::Run);
      EXPECT_EQ(d.run_id, r);
      return p->claim_holder(r, code);
    };
    auto finish = [&](std::int64_t r) {
      p->handoff_done(r);
      p->run_finished(r);
    };
    auto h = hand(1, std::nullopt);  // no module file: nothing to compare or tie
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->stale);
    EXPECT_FALSE(p->engine(id)->code);
    EXPECT_FALSE(p->claim_holder(1, "A")->stale);
    EXPECT_EQ(p->engine(id)->code, std::optional<std::string>("A"));
    EXPECT_EQ(h->worker_name, id == "w7-1" ? std::optional<std::string>("box") : std::nullopt);
    EXPECT_EQ(h->slot, 1u);
    finish(1);
    EXPECT_FALSE(hand(2, "A")->stale);
    finish(2);

    h = hand(3, "B");
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->stale);
    EXPECT_TRUE(p->engine(id)->exit_requested);
    EXPECT_EQ(p->engine(id)->code, std::optional<std::string>("A"));
    p->undo_handoff(3);
    EXPECT_TRUE(p->queued(3));
    EXPECT_DOUBLE_EQ(p->free_units("x"), 1.0);
    EXPECT_EQ(p->take_work(id, 11, key("m")).kind, WorkKind::Exit);
    EXPECT_FALSE(p->engine(id));
    EXPECT_TRUE(p->queued(3));
    p->dequeue_run(3);
  }
  EXPECT_FALSE(p->claim_holder(9, "A"));  // no engine holds run 9
}

// A job (a crashed run's hooks, a backfill's bulk completion) passes through no claim: it goes
// only to an engine of the code its module's folder holds now. An engine whose module file was
// written again (seen once its time is read again, a second later) or whose folder holds other
// code than it imported is retired, and the job waits for an engine of the new code; a helper
// written again with what it held changes nothing.
TEST(HandOff, AJobGoesOnlyToAnEngineOfTheCodeItsFolderHolds) {
  struct Case {
    const char* file;
    const char* text;
    bool retires;
  };
  for (const Case& c : {Case{"job.py", "import helper\nMODE = 'all'\n", true},
                        Case{"job.py", "import helper\n", true},
                        Case{"helper.py", "MODE = 'all'\n", true},
                        Case{"helper.py", "MODE = 'none'\n", false}}) {
    SCOPED_TRACE(std::string(c.file) + " <- " + c.text);
    testsrv::TempDir dir;
    std::ofstream(dir.path / "job.py") << "import helper\n";
    std::ofstream(dir.path / "helper.py") << "MODE = 'none'\n";
    for (const char* f : {"job.py", "helper.py"})
      fs::last_write_time(dir.path / f, fs::file_time_type::clock::now() - 10s);
    Pool p;
    const EngineKey k{dir.path.string(), "job", false, 0};
    const auto bulk = [](int backfill) {
      return json::Value::object({{"backfill_id", backfill}, {"flow_id", 3}, {"kind", "bulk_complete"}});
    };
    p->enqueue_job(k, bulk(1));
    ASSERT_EQ(p->take_work("engine-a", 11, k).kind, WorkKind::Job);
    EXPECT_EQ(p->engine("engine-a")->code, fingerprint::compute(dir.path, "job"));

    std::ofstream(dir.path / c.file) << c.text;
    p.mono += 1'000'000;
    p->enqueue_job(k, bulk(2));
    auto d = p->take_work("engine-a", 11, k);
    if (!c.retires) {
      EXPECT_EQ(d.kind, WorkKind::Job);
      continue;
    }
    EXPECT_EQ(d.kind, WorkKind::Exit);
    EXPECT_FALSE(p->engine("engine-a"));
    d = p->take_work("engine-b", 12, k);
    ASSERT_EQ(d.kind, WorkKind::Job);
    EXPECT_EQ(json::to_string(d.job), json::to_string(bulk(2)));
    EXPECT_EQ(p->engine("engine-b")->code, fingerprint::compute(dir.path, "job"));
  }
}

TEST(Workers, SlotsHeartbeatsAndSpill) {
  Pool p(1);
  p->sync_worker(7, "box", 0, "online", {1});
  EXPECT_EQ(p->workers_snapshot().at(0).processors, 1u);
  EXPECT_FALSE(p->worker_heartbeat(99, {}));
  p->command_worker(7, json::Value::object({{"cmd", "a"}}));
  p->command_worker(7, json::Value::object({{"cmd", "b"}}));
  p->command_worker(99, json::Value::object({{"cmd", "dropped"}}));
  auto cmds = p->worker_heartbeat(7, {});
  ASSERT_TRUE(cmds);
  ASSERT_EQ(cmds->size(), 2u);
  EXPECT_EQ(*(*cmds)[0].if_object()->at("cmd").if_string(), "a");
  EXPECT_TRUE(p->worker_heartbeat(7, {})->empty());

  // A worker engine takes a run of another source directory but the same module.
  QueuedRun r = queued(5, 0, 0, EngineKey{"/elsewhere", "m", false, 0});
  p->enqueue(r);
  auto d = p->take_work("w7-1", 4242, key("m"));
  ASSERT_EQ(d.kind, WorkKind::Run);
  EXPECT_EQ(d.run_id, 5);
  p->sync_worker(7, "box", 1, "draining", {1});
  p->handoff_done(5);
  p->run_finished(5);
  EXPECT_EQ(p->take_work("w7-1", 4242, key("m")).kind, WorkKind::Exit);
}

TEST(Capacity, LowerAndRaiseTheCeiling) {
  Pool p(4);
  p.mono = 10;
  p->take_work("engine-idle-old", 11, key("a"));
  p.mono = 20;
  p->take_work("engine-idle-new", 12, key("b"));
  p->enqueue(queued(1, 0, 0, key("c")));
  p->enqueue(queued(2, 0, 0, key("d")));
  p.mono = 30;
  ASSERT_EQ(p->take_work("engine-busy-old", 13, key("c")).kind, WorkKind::Run);
  p.mono = 40;
  ASSERT_EQ(p->take_work("engine-busy-new", 14, key("d")).kind, WorkKind::Run);

  p->set_max_engines(3);
  EXPECT_TRUE(p->engine("engine-idle-old")->exit_requested);
  EXPECT_FALSE(p->engine("engine-idle-new")->exit_requested);
  p->set_max_engines(1);
  EXPECT_TRUE(p->engine("engine-idle-new")->exit_requested);
  EXPECT_EQ(p->engine("engine-busy-old")->status(), "draining");
  EXPECT_EQ(p->engine("engine-busy-new")->status(), "running");
  p->set_max_engines(4);
  EXPECT_EQ(p->engine("engine-busy-old")->status(), "running");
  EXPECT_TRUE(p->engine("engine-idle-old")->exit_requested);
  p->set_max_engines(0);
  EXPECT_EQ(p->max_engines(), 1u);
  p->set_max_engines(64);
  EXPECT_EQ(p->max_engines(), 8u);
}

TEST(Capacity, FullPoolRetiresAnotherKeyAndSpillsToWorkers) {
  Pool p(1);
  p->take_work("engine-a", 11, key("a"));  // one idle engine of key A
  p->sync_worker(7, "box", 2, "online", {1});
  p->enqueue(queued(1, 0, 0, key("b")));
  p->ensure_capacity();  // the start fails (no interpreter); the A engine is retired
  EXPECT_TRUE(p->engine("engine-a")->exit_requested);
  // The demand spilled to worker 7 as a spawn command for w7-1 in slot 1.
  auto w = p->engine("w7-1");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->slot, 1u);
  auto cmds = p->worker_heartbeat(7, {"w7-1"});
  ASSERT_EQ(cmds->size(), 1u);
  EXPECT_EQ(json::to_string((*cmds)[0]),
            R"({"cmd":"spawn","engine_id":"w7-1","isolated":false,"module":"b","nice":0})");
}

// Capacity reads a tally of the queue kept as runs join and leave it: a run that left through any
// exit must no longer count as demand, and the first run in queue order decides which kind is
// served first.
TEST(Capacity, DemandFollowsEveryWayOutOfTheQueue) {
  struct Case {
    const char* exit;
    std::function<void(Pool&)> leave;
    bool still_queued;
    bool spills = still_queued;  // the undone hand-off's worker engine is idle again and serves it
  };
  auto to_worker = [](Pool& p) { ASSERT_EQ(p->take_work("w7-9", 12, key("b")).kind, WorkKind::Run); };
  const std::vector<Case> cases = {
      {"dequeue_run", [](Pool& p) { p->dequeue_run(1); }, false},
      {"dequeue_many", [](Pool& p) { p->dequeue_many({1, 1}); }, false},
      {"take_queued_for_key", [](Pool& p) { p->take_queued_for_key(key("b")); }, false},
      {"take_queued_and_forget", [](Pool& p) { p->take_queued_and_forget(key("b"), "nobody"); }, false},
      {"run_finished", [](Pool& p) { p->run_finished(1); }, false},
      {"hand-off", to_worker, false},
      {"hand-off undone", [&](Pool& p) { to_worker(p); p->undo_handoff(1); }, true, false},
      {"stays", [](Pool&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit);
    Pool p(1);
    p->take_work("engine-a", 11, key("a"));  // idle, of another kind; the pool is full
    p->sync_worker(7, "box", 2, "online", {1});
    p->enqueue(queued(1, 0, 0, key("b")));
    c.leave(p);
    // Demand left for B retires engine-a and spills to the worker.
    p->ensure_capacity();
    EXPECT_EQ(p->engine("engine-a")->exit_requested, c.still_queued);
    EXPECT_EQ(p->engine("w7-1").has_value(), c.spills);
  }
}

TEST(Capacity, TheKindOfTheFirstRunInLineIsServedFirst) {
  for (const char* first : {"b", "c"}) {
    SCOPED_TRACE(first);
    const char* second = std::string(first) == "b" ? "c" : "b";
    Pool p(1);
    p->take_work("engine-a", 11, key("a"));
    p->sync_worker(7, "box", 1, "online", {1});  // room for one engine
    p->enqueue(queued(1, 0, 100, key(second)));
    p->enqueue(queued(2, 0, 200, key(second)));
    p->enqueue(queued(3, 5, 300, key(first)));  // higher priority: first in line
    p->ensure_capacity();
    auto w = p->engine("w7-1");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->key.module, first);
    EXPECT_FALSE(p->engine("w7-2"));
  }
}

TEST(HandOff, AnEngineGivenUpTakesNothingMore) {
  Pool p;
  ASSERT_EQ(p->take_work("engine-x", 4242, key("m")).kind, WorkKind::Idle);
  p->give_up_engine("engine-x");
  p->enqueue(queued(1, 0, 0));
  EXPECT_EQ(p->take_work("engine-x", 4242, key("m")).kind, WorkKind::Exit);
  EXPECT_FALSE(p->engine("engine-x"));
  EXPECT_TRUE(p->queued(1));
  EXPECT_EQ(p->take_work("engine-y", 4343, key("m")).kind, WorkKind::Run);
}
