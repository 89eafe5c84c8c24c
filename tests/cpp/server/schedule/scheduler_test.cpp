// The scheduler on a fixed clock: registry, materialisation, arming, catch-up, continuous
// schedules, skips, pauses, the timer-event handlers and start-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "scheduler_fixture.hpp"
#include "server/runs/dispatch.hpp"
#include "server/schedule/schedule_ops.hpp"

namespace sched_test {
namespace {

using tolvane_server::sched::Row;
namespace sd = tolvane_server::sched;

TEST(SchedulerRegistry, CopiesInAndOutSortedByIdPerFlow) {
  Scheduler s;
  for (std::int64_t id : {5, 2, 9}) {
    Row r;
    r.id = id;
    r.flow_id = id == 9 ? 2 : 1;
    s.put(r);
  }
  Row replaced;
  replaced.id = 5;
  replaced.flow_id = 1;
  replaced.jitter = 7;
  s.put(replaced);
  auto one = s.rows_for_flow(1);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].id, 2);
  EXPECT_EQ(one[1].id, 5);
  EXPECT_EQ(one[1].jitter, 7);
  auto copy = s.get_row(5);
  copy->jitter = 99;  // a changed copy that is not put back changes nothing
  EXPECT_EQ(s.get_row(5)->jitter, 7);
  auto many = s.for_flows({1, 3, 1});
  EXPECT_EQ(many.size(), 1u);  // flow 3 has no rows: no key
  EXPECT_EQ(many[1].size(), 2u);
  EXPECT_TRUE(s.for_flows({}).empty());
  s.remove(2);
  s.remove(42);
  EXPECT_FALSE(s.get_row(2));
  EXPECT_EQ(s.rows_for_flow(1).size(), 1u);
}

TEST(SchedulerPure, JitterIsDeterministicInRangeAndNeverOverflows) {
  std::set<std::int64_t> seen;
  for (std::int64_t t = kT0; t < kT0 + 50 * kMin; t += kMin) {
    std::int64_t off = sd::jitter_offset(7, t, 30);
    EXPECT_GE(off, 0);
    EXPECT_LT(off, 30 * kSec);
    EXPECT_EQ(off, sd::jitter_offset(7, t, 30));
    seen.insert(off);
  }
  EXPECT_GT(seen.size(), 40u);  // spread, not one value
  EXPECT_EQ(sd::jitter_offset(7, kT0, 0), 0);
  EXPECT_EQ(sd::jitter_offset(7, kT0, -5), 0);
  constexpr std::int64_t kBig = std::numeric_limits<std::int64_t>::max();
  EXPECT_GE(sd::jitter_offset(-1, std::numeric_limits<std::int64_t>::min(), kBig), 0);
  EXPECT_GE(sd::jitter_offset(1, kBig, kBig / 2), 0);
}

TEST(SchedulerPure, RerunNames) {
  struct Case {
    const char* name;
    std::int64_t attempt;
    const char* want;
  };
  for (Case c : {Case{"etl", 1, "etl-retry-2"}, Case{"etl-retry-2", 2, "etl-retry-3"},
                 Case{"etl-retry-retry-1", 3, "etl-retry-4"}, Case{"etl-20240101T120000", 1, "etl-20240101T-retry-2"},
                 Case{"job-42", 1, "job-retry-2"}, Case{"123", 0, "-retry-1"},
                 Case{"x", std::numeric_limits<std::int64_t>::max(), "x-retry-9223372036854775807"}})
    EXPECT_EQ(tolvane_server::run_timers::rerun_name(c.name, c.attempt), c.want) << c.name;
}

TEST(SchedulerPure, PauseJsonRoundTrips) {
  Pause p{12, std::nullopt, std::nullopt, false};
  EXPECT_EQ(p.to_json(), R"({"since":12,"reason":null,"until":null,"suppress_rules":false})");
  Pause q{5, "maint \"x\"", 99, true};
  EXPECT_EQ(Pause::parse(q.to_json()), q);
  EXPECT_FALSE(Pause::parse("{}"));
  EXPECT_FALSE(Pause::parse("not json"));
}

TEST_F(SchedTest, MinuteCronFillsTheHourAndMaterialisingAgainAddsNothing) {
  auto f = flow("nightly", "{}", R"({"properties":{"a":{"default":1},"b":{"type":"int"}}})");
  auto id = schedule(f, cron("* * * * *"), [](auto& w) { w.jitter = 30; });
  scheduler->materialize(state, id);
  auto runs = runs_of(id);
  ASSERT_EQ(runs.size(), 61u);  // 10:01 .. 11:01 with now at 10:00:30
  EXPECT_EQ(runs.front().time, kT0 + 30 * kSec);
  EXPECT_EQ(runs.back().time, kT0 + 30 * kSec + 60 * kMin);
  EXPECT_EQ(runs.front().name, "nightly-20300101T100100");
  EXPECT_EQ(runs.front().created_by, "schedule");
  EXPECT_EQ(load(runs.front().id).parameters, (json::Object{{"a", json::Value(1)}}));
  EXPECT_EQ(*scheduler->get_row(id)->next_fire, kT0 + 30 * kSec);

  auto first = drain();
  std::map<std::int64_t, std::int64_t> due;
  for (auto& [t, ev] : first)
    if (ev.kind == TimerKind::RunDue) due[*ev.id] = t;
  for (const auto& r : runs) {
    ASSERT_TRUE(due.contains(r.id));
    EXPECT_GE(due[r.id] - r.time, 0);
    EXPECT_LT(due[r.id] - r.time, 30 * kSec);
  }
  // The next fire comes 1 ms after the earliest run.
  bool fire = false;
  for (auto& [t, ev] : first)
    if (ev.kind == TimerKind::ScheduleFire) fire = (t == kT0 + 30 * kSec + 1000);
  EXPECT_TRUE(fire);

  scheduler->materialize(state, id);
  EXPECT_EQ(runs_of(id).size(), 61u);
  for (auto& [t, ev] : drain())
    if (ev.kind == TimerKind::RunDue) {
      EXPECT_EQ(due[*ev.id], t);  // re-arming never moves a run
    }
}

TEST_F(SchedTest, WindowEdges) {
  auto f = flow("f");
  clock = kT0 - 30 * kSec;  // exactly 10:00:00
  auto minute = schedule(f, cron("* * * * *"));
  scheduler->materialize(state, minute);
  EXPECT_EQ(runs_of(minute).size(), 60u);
  auto daily = schedule(f, cron("0 2 * * *"));
  scheduler->materialize(state, daily);
  EXPECT_EQ(runs_of(daily).size(), 3u);
  // A fire that already passed leaves the window: the next call tops it up.
  clock = kT0 + 24 * 3600 * kSec;
  scheduler->materialize(state, daily);
  EXPECT_EQ(runs_of(daily).size(), 4u);
}

TEST_F(SchedTest, InactiveGloballyPausedOrFlowlessSchedulesGetNothing) {
  auto f = flow("f");
  auto off = schedule(f, cron("* * * * *"), [](auto& w) { w.active = false; });
  scheduler->materialize(state, off);
  EXPECT_TRUE(runs_of(off).empty());
  auto on = schedule(f, cron("* * * * *"));
  scheduler->set_pause(Pause{kT0, std::nullopt, std::nullopt, false});
  scheduler->materialize(state, on);
  EXPECT_TRUE(runs_of(on).empty());
  EXPECT_TRUE(drain().empty());
}

TEST_F(SchedTest, ConcurrentMaterialisationsNeverGiveOneFireTwoRuns) {
  auto f = flow("f");
  auto id = schedule(f, every(1, kT0));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { scheduler->materialize(state, id); });
  for (auto& t : threads) t.join();
  auto runs = runs_of(id);
  std::set<std::int64_t> times;
  for (const auto& r : runs) times.insert(r.time);
  EXPECT_EQ(times.size(), runs.size());
  EXPECT_EQ(runs.size(), 100u);  // the cap of future runs
}

TEST_F(SchedTest, OneFireOneRunEvenWhenCreatedAgain) {
  auto f = flow("f");
  auto id = schedule(f, cron("0 2 * * *"));
  auto row = *scheduler->get_row(id);
  auto fl = load_flow(f);
  std::int64_t t = kT0 + 3600 * kSec;
  EXPECT_TRUE(sd::create_scheduled_run(state, fl, row, t, "schedule", false, sd::fire_unique(id, t)));
  EXPECT_FALSE(sd::create_scheduled_run(state, fl, row, t, "catchup", false, sd::fire_unique(id, t)));
  EXPECT_EQ(runs_of(id).size(), 1u);
  // A second run for the fire keeps the name unique with the schedule id.
  auto other = schedule(f, cron("0 2 * * *"));
  auto made = sd::create_scheduled_run(state, fl, *scheduler->get_row(other), t, "schedule", false, std::nullopt);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->name, "f-20300101T110030-" + std::to_string(other));
}

TEST_F(SchedTest, StartDeadlineAndLateCheckArming) {
  auto f = flow("f", R"({"start_deadline":120.4})");
  auto none = schedule(f, cron("0 2 * * *"), [](auto& w) { w.start_deadline = 0; });
  auto flow_default = schedule(f, cron("0 3 * * *"));
  auto huge = schedule(f, cron("0 4 * * *"), [](auto& w) {
    w.start_deadline = std::numeric_limits<std::int64_t>::max();
    w.jitter = std::numeric_limits<std::int64_t>::max();
  });
  for (auto id : {none, flow_default, huge}) scheduler->materialize(state, id);
  auto all = drain();
  auto kinds = [&](std::int64_t sched) {
    auto ev = events_of_run(all, runs_of(sched).front().id);
    std::map<TimerKind, std::int64_t> out;
    for (auto [t, k] : ev) out[k] = t;
    return out;
  };
  auto a = kinds(none);
  EXPECT_FALSE(a.contains(TimerKind::StartDeadline));
  EXPECT_EQ(a[TimerKind::LateCheck] - a[TimerKind::RunDue], 15 * kSec);
  EXPECT_EQ(a[TimerKind::RunDue] - a[TimerKind::PreWarm], 5 * kSec);
  auto b = kinds(flow_default);
  EXPECT_EQ(b[TimerKind::StartDeadline] - b[TimerKind::RunDue], 120 * kSec);
  auto c = kinds(huge);  // saturates instead of overflowing
  EXPECT_EQ(c[TimerKind::StartDeadline], std::numeric_limits<std::int64_t>::max());
  EXPECT_GE(c[TimerKind::RunDue], runs_of(huge).front().time);
}

TEST_F(SchedTest, SkippedFireIsMarkedEndedAtItsTimeAndConsumed) {
  auto f = flow("f");
  auto id = schedule(f, cron("0 2 * * *"));
  std::int64_t day1 = 1'893'549'600'000'000;  // 2030-01-02T02:00Z
  ASSERT_TRUE(tolvane_store::add_skips(*store, id, {day1}, "me"));
  scheduler->materialize(state, id);
  auto runs = runs_of(id);
  ASSERT_EQ(runs.size(), 4u);  // the skipped one does not count towards three
  EXPECT_EQ(runs[0].time, day1);
  auto skipped = load(runs[0].id);
  EXPECT_TRUE(sd::is_marked(&skipped.state.details));
  auto all = drain();
  auto ev = events_of_run(all, runs[0].id);
  ASSERT_EQ(ev.size(), 1u);  // only its RunDue
  EXPECT_EQ(ev[0].second, TimerKind::RunDue);
  EXPECT_EQ(scheduler->get_row(id)->skipped, 1);
  EXPECT_EQ(*scheduler->get_row(id)->next_fire, runs[1].time);

  clock = day1;
  sd::handle(state, TimerEvent{TimerKind::RunDue, runs[0].id});
  auto ended = load(runs[0].id);
  EXPECT_EQ(ended.state.type, StateType::Completed);
  EXPECT_EQ(ended.state.name, "Skipped");
  EXPECT_EQ(ended.state.message, "skipped by a person");
  EXPECT_TRUE(store->list_skips(id)->empty());
  EXPECT_TRUE(sup->queued_ids().empty());
}

TEST_F(SchedTest, IsMarkedOnlyForTheUserString) {
  struct Case {
    const char* details;
    bool marked;
  };
  for (Case c : {Case{R"({"skip":"user"})", true}, Case{R"({"skip":"system"})", false}, Case{R"({"skip":true})", false},
                 Case{R"({"skip":null})", false}, Case{"{}", false}}) {
    auto o = json::parse(c.details)->as_object();
    EXPECT_EQ(sd::is_marked(&o), c.marked) << c.details;
  }
  EXPECT_FALSE(sd::is_marked(nullptr));
}

TEST_F(SchedTest, RunDueAdmitsOnlyWaitingRunsAndNotDuringAPause) {
  auto f = flow("f");
  auto id = schedule(f, cron("0 2 * * *"));
  scheduler->materialize(state, id);
  auto runs = runs_of(id);
  scheduler->set_pause(Pause{kT0, std::nullopt, std::nullopt, false});
  sd::handle(state, TimerEvent{TimerKind::RunDue, runs[0].id});
  EXPECT_TRUE(sup->queued_ids().empty());
  scheduler->set_pause(std::nullopt);
  sd::handle(state, TimerEvent{TimerKind::RunDue, runs[0].id});
  EXPECT_EQ(sup->queued_ids(), std::vector<std::int64_t>{runs[0].id});
  move(runs[1].id, st(StateType::Running));
  sd::handle(state, TimerEvent{TimerKind::RunDue, runs[1].id});
  EXPECT_EQ(sup->queued_ids().size(), 1u);
}

TEST_F(SchedTest, LateCheckMarksOnceAndRecordsOneLateEvent) {
  auto f = flow("f");
  auto id = schedule(f, cron("0 2 * * *"));
  scheduler->materialize(state, id);
  auto r = runs_of(id)[0].id;
  sd::handle(state, TimerEvent{TimerKind::LateCheck, r});
  sd::handle(state, TimerEvent{TimerKind::LateCheck, r});
  auto run = load(r);
  EXPECT_EQ(run.state.type, StateType::Scheduled);
  EXPECT_EQ(run.state.name, "Late");
  EXPECT_EQ(count_events("run.late"), 1u);
  // The one event carries the run's standard keys and when and what was due.
  auto late = last_payload("run.late");
  ASSERT_TRUE(run.scheduled_time);
  EXPECT_EQ(late["scheduled_time"].dump(), std::to_string(*run.scheduled_time));
  EXPECT_EQ(late["name"].dump(), "\"" + run.name + "\"");
  EXPECT_EQ(late["state"].dump(), R"("Late")");
  // A continuous schedule's run is never late.
  auto loop = schedule(f, R"({"kind":"continuous","delay":0})");
  scheduler->materialize(state, loop);
  auto c = runs_of(loop).at(0).id;
  sd::handle(state, TimerEvent{TimerKind::LateCheck, c});
  EXPECT_EQ(load(c).state.name, "Scheduled");
}

TEST_F(SchedTest, MissedStartDeadlineDequeuesAndSkipsOnce) {
  auto f = flow("f");
  auto r = run(f);
  sd::handle(state, TimerEvent{TimerKind::RunDue, r.id});  // not scheduled: nothing
  tolvane_server::dispatch::enqueue_run(state, r, load_flow(f));
  move(r.id, st(StateType::Pending));
  sd::handle(state, TimerEvent{TimerKind::StartDeadline, r.id});
  sd::handle(state, TimerEvent{TimerKind::StartDeadline, r.id});
  auto got = load(r.id);
  EXPECT_EQ(got.state.type, StateType::Completed);
  EXPECT_EQ(got.state.name, "Skipped");
  EXPECT_EQ(got.state.details.at("reason"), json::Value("missed_start_deadline"));
  EXPECT_TRUE(sup->queued_ids().empty());
  EXPECT_EQ(count_events("run.skipped"), 1u);
  auto payload = last_payload("run.skipped");
  EXPECT_EQ(payload["reason"].dump(), R"("missed_start_deadline")");
  EXPECT_EQ(payload["scheduled_time"].dump(), "null");  // a run without a start time

  // A scheduled run's event says when it was due.
  auto id = schedule(f, cron("0 2 * * *"));
  scheduler->materialize(state, id);
  auto due = runs_of(id)[0];
  sd::handle(state, TimerEvent{TimerKind::StartDeadline, due.id});
  payload = last_payload("run.skipped");
  EXPECT_EQ(payload["reason"].dump(), R"("missed_start_deadline")");
  EXPECT_EQ(payload["scheduled_time"].dump(), std::to_string(due.time));
  EXPECT_EQ(count_events("run.skipped"), 2u);
}

TEST_F(SchedTest, HeartbeatWritesTheWakeupAndChains) {
  sd::handle(state, TimerEvent{TimerKind::Heartbeat, std::nullopt});
  EXPECT_EQ(**store->kv_get("scheduler.last_wakeup"), std::to_string(kT0));
  auto all = drain();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, kT0 + 60 * kSec);
  EXPECT_EQ(all[0].second.kind, TimerKind::Heartbeat);
}

// ---- Catch-up ----

struct CatchCase {
  const char* name;
  sc::CatchupPolicy policy;
  std::int64_t max;
  std::optional<std::int64_t> window;
  std::int64_t hours_down;
  std::vector<int> created_hours;  // hours before `to` of the created runs
  std::int64_t missed, dropped, expired;
};

TEST_F(SchedTest, CatchUpPolicies) {
  auto f = flow("f");
  const std::int64_t to = kT0 - 30 * kSec + 30 * kMin;  // 10:30
  const std::int64_t hour = 3600 * kSec;
  for (const CatchCase& c : {
           CatchCase{"skip", sc::CatchupPolicy::Skip, 100, std::nullopt, 3, {}, 3, 3, 0},
           CatchCase{"latest", sc::CatchupPolicy::Latest, 100, std::nullopt, 3, {0}, 3, 2, 0},
           CatchCase{"all capped", sc::CatchupPolicy::All, 2, std::nullopt, 5, {1, 0}, 5, 3, 0},
           CatchCase{"all none", sc::CatchupPolicy::All, 0, std::nullopt, 2, {}, 2, 2, 0},
           CatchCase{"window", sc::CatchupPolicy::All, 10, 2 * 3600 - 60, 5, {1, 0}, 5, 0, 3},
           CatchCase{"all expired", sc::CatchupPolicy::Latest, 10, 60, 3, {}, 3, 0, 3},
       }) {
    // Hourly at :20, so fires at 10:20, 09:20, ... lie (to - k h - 10 min).
    auto id = schedule(f, cron("20 * * * *"), [&](auto& w) {
      w.catchup = std::string(sc::to_string(c.policy));
      w.catchup_max = c.max;
      w.catchup_window = c.window;
    });
    auto row = *scheduler->get_row(id);
    sd::catch_up(state, row, to - c.hours_down * hour, to);
    std::vector<std::int64_t> want;
    for (int h : c.created_hours) want.push_back(to - 10 * kMin - h * hour);
    std::vector<std::int64_t> got;
    for (const auto& r : runs_of(id)) {
      got.push_back(r.time);
      EXPECT_EQ(r.created_by, "catchup");
    }
    EXPECT_EQ(got, want) << c.name;
    auto p = last_payload("schedule.catchup");
    EXPECT_EQ(p["schedule_id"], json::Value(id)) << c.name;
    EXPECT_EQ(p["missed"], json::Value(c.missed)) << c.name;
    EXPECT_EQ(p["created"], json::Value(static_cast<std::int64_t>(want.size()))) << c.name;
    EXPECT_EQ(p["dropped"], json::Value(c.dropped)) << c.name;
    EXPECT_EQ(p["expired"], json::Value(c.expired)) << c.name;
  }
}

TEST_F(SchedTest, CatchUpIgnoresFiresWithRunsOrSkipsAndRecordsNothingWhenNoneMissed) {
  auto f = flow("f");
  auto id = schedule(f, cron("20 * * * *"), [](auto& w) { w.catchup = "all"; });
  auto row = *scheduler->get_row(id);
  const std::int64_t to = kT0 + 20 * kMin;
  sd::catch_up(state, row, to - 2 * 3600 * kSec, to);
  ASSERT_EQ(runs_of(id).size(), 2u);
  for (auto q : sup->queued_ids()) EXPECT_NE(q, 0);
  EXPECT_EQ(sup->queued_ids().size(), 2u);  // enqueued at once
  EXPECT_TRUE(drain().empty());             // no RunDue, LateCheck or PreWarm
  auto before = count_events("schedule.catchup");
  sd::catch_up(state, row, to - 2 * 3600 * kSec, to);  // same interval again
  EXPECT_EQ(runs_of(id).size(), 2u);
  EXPECT_EQ(count_events("schedule.catchup"), before);
}

TEST_F(SchedTest, CatchUpLatestAfterALongOutagePicksTheLatestFire) {
  auto f = flow("f");
  // Every second, a day down, at most 10: the fires at the end of the outage win.
  auto id = schedule(f, every(1, 0), [](auto& w) {
    w.catchup = "latest";
    w.catchup_max = 10;
  });
  const std::int64_t to = kT0;
  sd::catch_up(state, *scheduler->get_row(id), to - 86'400 * kSec, to);
  auto runs = runs_of(id);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].time, to);
  auto p = last_payload("schedule.catchup");
  EXPECT_EQ(p["missed"], json::Value(std::int64_t{86'400}));
  EXPECT_EQ(p["dropped"], json::Value(std::int64_t{86'399}));

  auto all = schedule(f, every(1, 0), [](auto& w) {
    w.catchup = "all";
    w.catchup_max = 3;
  });
  sd::catch_up(state, *scheduler->get_row(all), to - 86'400 * kSec, to);
  std::vector<std::int64_t> times;
  for (const auto& r : runs_of(all)) times.push_back(r.time);
  EXPECT_EQ(times, (std::vector<std::int64_t>{to - 2 * kSec, to - kSec, to}));
}

// ---- Continuous ----

TEST_F(SchedTest, ContinuousSchedulesRunOneAtATimeAfterTheDelay) {
  auto f = flow("f");
  auto id = schedule(f, R"({"kind":"continuous","delay":30})");
  sql("INSERT INTO run (external_id, flow_id, name, created_at, created_by, schedule_id, end_time, state_type) "
      "VALUES (randomblob(16), " + std::to_string(f) + ", 'old', 0, 'x', " + std::to_string(id) + ", " +
      std::to_string(kT0 - 10 * kSec) + ", 'Completed')");
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { scheduler->materialize(state, id); });
  for (auto& t : threads) t.join();
  auto runs = runs_of(id);
  ASSERT_EQ(runs.size(), 2u);
  const auto& made = runs[1];
  EXPECT_EQ(made.created_by, "continuous");
  EXPECT_EQ(made.time, kT0 + 20 * kSec);
  EXPECT_EQ(*scheduler->get_row(id)->next_fire, kT0 + 20 * kSec);

  move(made.id, st(StateType::Running));
  scheduler->materialize(state, id);
  EXPECT_EQ(runs_of(id).size(), 2u);
  EXPECT_FALSE(scheduler->get_row(id)->next_fire);

  auto join = sd::join_now(state, id);
  EXPECT_EQ(join.error(), "no run is waiting: it is already in line or running");
  auto cron_id = schedule(f, cron("0 2 * * *"));
  EXPECT_EQ(sd::join_now(state, cron_id).error(), "only a continuous schedule has a run waiting to join the line");
}

// The runs of a deleted schedule keep its id: a schedule made after it does not take that id, so
// it does not go on from the old runs.
TEST_F(SchedTest, AScheduleMadeAfterADeleteStartsFromNow) {
  auto f = flow("f");
  const std::string spec = R"({"kind":"continuous","delay":3600})";
  auto old = schedule(f, spec);
  sql("INSERT INTO run (external_id, flow_id, name, created_at, created_by, schedule_id, end_time, state_type) "
      "VALUES (randomblob(16), " + std::to_string(f) + ", 'old', 0, 'x', " + std::to_string(old) + ", " +
      std::to_string(kT0 - 10 * kSec) + ", 'Completed')");
  ASSERT_TRUE(tolvane_server::schedules::delete_schedule_inner(state, old));
  auto again = schedule(f, spec);
  EXPECT_NE(again, old);
  scheduler->materialize(state, again);
  auto runs = runs_of(again);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].time, kT0);
}

// ---- Pauses ----

TEST_F(SchedTest, PausingDropsUnstartedRunsAndResumingRebuildsThem) {
  auto f = flow("f");
  auto id = schedule(f, cron("0 2 * * *"));
  scheduler->materialize(state, id);
  auto before = runs_of(id);
  move(before[0].id, st(StateType::Running));
  // One that has run for an earlier fire and waits for its retry has no engine either.
  sql("UPDATE run SET scheduled_time = " + std::to_string(kT0 - kMin) + ", unique_key = NULL WHERE id = " +
      std::to_string(before[1].id));
  move(before[1].id, st(StateType::Running));
  move(before[1].id, st(StateType::Scheduled, "AwaitingRetry"));
  sd::pause(state, id, std::string("maint"), std::nullopt);
  auto paused = runs_of(id);
  ASSERT_EQ(paused.size(), 2u);  // the running one and the retrying one stay
  EXPECT_FALSE(scheduler->get_row(id)->active);
  EXPECT_EQ(last_payload("schedule.paused")["reason"], json::Value("maint"));
  scheduler->materialize(state, id);  // a stale ScheduleFire does nothing
  EXPECT_EQ(runs_of(id).size(), 2u);
  sd::resume(state, id);
  EXPECT_TRUE(scheduler->get_row(id)->active);
  EXPECT_EQ(runs_of(id).size(), 5u);  // three future runs again
  EXPECT_EQ(count_events("schedule.resumed"), 1u);
  auto unknown = count_events("schedule.paused");
  sd::pause(state, 9999, std::nullopt, std::nullopt);
  EXPECT_EQ(count_events("schedule.paused"), unknown);
  // Deleting the schedule deletes its waiting runs, not those that have run.
  ASSERT_TRUE(tolvane_server::schedules::delete_schedule_inner(state, id));
  std::vector<std::int64_t> left;
  for (const auto& r : runs_of(id)) left.push_back(r.id);
  EXPECT_EQ(left, (std::vector<std::int64_t>{before[1].id, before[0].id}));  // by scheduled time
}

// A pause that comes while a materialisation of the schedule is under way waits for it: the
// pass's runs go with the other unstarted ones, and its copy of the schedule, read while active,
// does not make the schedule active again. Nothing is made after the pause.
TEST_F(SchedTest, APauseDuringAMaterialisationStopsTheSchedule) {
  auto f = flow("f");
  for (const std::string& spec : {every(60, kT0), std::string(R"({"kind":"continuous","delay":0})")}) {
    SCOPED_TRACE(spec);
    auto id = schedule(f, spec);
    std::thread pausing;
    std::atomic<bool> first{true}, paused{false};
    // The pass reads the clock once it has found the schedule active: the pause comes then.
    scheduler->set_clock([&] {
      if (first.exchange(false)) {
        pausing = std::thread([&] {
          (void)sd::pause(state, id, std::string("paused"), std::nullopt);
          paused = true;
        });
        // Waits (at most 0.5 s) for the pause to be done, unless it waits for this pass.
        for (int i = 0; i < 50 && !paused; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return clock.load();
    });
    scheduler->materialize(state, id);
    pausing.join();
    scheduler->set_clock([this] { return clock.load(); });
    EXPECT_FALSE(scheduler->get_row(id)->active);
    EXPECT_FALSE(store->get_schedule(id).value()->active);
    EXPECT_TRUE(runs_of(id).empty());
    scheduler->materialize(state, id);  // a fire or a run's end after the pause
    EXPECT_TRUE(runs_of(id).empty());
  }
}

// Runs whose time has come and that wait to start count towards the runs a schedule may make
// ahead: a schedule that fires faster than its runs start holds at most 100 unstarted runs, and
// each run that starts leaves room for one more.
TEST_F(SchedTest, RunsWaitingToStartCountTowardsTheRunsMadeAhead) {
  auto f = flow("f");
  auto id = schedule(f, every(1, kT0));
  auto unstarted = [&] {
    std::size_t n = 0;
    for (const auto& r : runs_of(id)) n += r.type == "Scheduled" && r.state_name != "AwaitingRetry";
    return n;
  };
  scheduler->materialize(state, id);
  ASSERT_EQ(unstarted(), 100u);
  clock = kT0 + 3600 * kSec;  // an hour on, none of them has started
  (void)drain();
  scheduler->materialize(state, id);
  EXPECT_EQ(unstarted(), 100u);
  EXPECT_FALSE(scheduler->get_row(id)->next_fire);  // all of them are due
  // No fire of its own wakes it: it looks again a second later.
  std::vector<std::int64_t> looks;
  for (const auto& [t, ev] : drain())
    if (ev.kind == TimerKind::ScheduleFire && ev.id == id) looks.push_back(t);
  EXPECT_EQ(looks, std::vector<std::int64_t>{clock + kSec});
  auto runs = runs_of(id);
  move(runs[0].id, st(StateType::Running));
  move(runs[1].id, st(StateType::Running));
  move(runs[1].id, st(StateType::Scheduled, "AwaitingRetry"));  // it has run: it does not count
  scheduler->materialize(state, id);
  EXPECT_EQ(unstarted(), 100u);
  EXPECT_EQ(runs_of(id).size(), 102u);
  EXPECT_EQ(runs_of(id).back().time, kT0 + 3602 * kSec);
}

TEST_F(SchedTest, GlobalPauseKeepsSinceAndResumeReleasesDueRuns) {
  auto f = flow("f");
  auto id = schedule(f, cron("0 2 * * *"));
  scheduler->materialize(state, id);
  auto runs = runs_of(id);
  EXPECT_FALSE(sd::resume_all(state));
  auto first = sd::pause_all(state, std::string("a"), std::nullopt, false);
  clock = kT0 + kMin;
  auto second = sd::pause_all(state, std::string("b"), kT0 - kMin, true);
  EXPECT_EQ(second.since, first.since);
  EXPECT_EQ(**store->kv_get("scheduler.paused"), second.to_json());
  // A stale end (armed by another pause) leaves this one alone.
  sd::handle(state, TimerEvent{TimerKind::PauseEnd, first.since - 1});
  EXPECT_TRUE(scheduler->is_paused());
  drain();

  clock = runs[0].time + kSec;  // the first run's time passes during the pause
  sd::handle(state, TimerEvent{TimerKind::RunDue, runs[0].id});
  EXPECT_TRUE(sup->queued_ids().empty());
  sd::handle(state, TimerEvent{TimerKind::PauseEnd, first.since});
  EXPECT_FALSE(scheduler->is_paused());
  EXPECT_FALSE(store->kv_get("scheduler.paused")->has_value());
  auto p = last_payload("scheduler.resumed");
  EXPECT_EQ(p["held"], json::Value(1));
  EXPECT_EQ(p["schedules"], json::Value(1));
  bool released = false;
  for (auto& [t, ev] : drain())
    if (ev.kind == TimerKind::RunDue && *ev.id == runs[0].id && t == clock.load()) released = true;
  EXPECT_TRUE(released);
}

TEST_F(SchedTest, FlowEnableResumesOnlyDisabledSchedules) {
  auto f = flow("f");
  auto disabled = schedule(f, cron("0 2 * * *"));
  auto other = schedule(f, cron("0 3 * * *"));
  scheduler->pause(state, disabled, "disabled", kT0 + kMin);
  sd::pause(state, other, std::string("person"), std::nullopt);
  sd::handle(state, TimerEvent{TimerKind::FlowEnable, f});
  EXPECT_TRUE(scheduler->get_row(disabled)->active);
  EXPECT_FALSE(scheduler->get_row(other)->active);
  EXPECT_EQ(count_events("flow.enabled"), 1u);
  auto empty = flow("g");
  sd::handle(state, TimerEvent{TimerKind::FlowEnable, empty});
  EXPECT_EQ(count_events("flow.enabled"), 2u);
}

// ---- Crash reruns and wait wakes ----

TEST_F(SchedTest, CrashRerunOncePerCrashedRun) {
  auto f = flow("f");
  auto r = run(f, R"({"x":1})", 4);
  sd::handle(state, TimerEvent{TimerKind::CrashRerun, r.id});  // not crashed: nothing
  move(r.id, st(StateType::Crashed));
  sd::handle(state, TimerEvent{TimerKind::CrashRerun, r.id});
  sd::handle(state, TimerEvent{TimerKind::CrashRerun, r.id});
  auto kids = rows("SELECT id, name, created_by, attempt, priority FROM run WHERE parent_run_id = " + std::to_string(r.id));
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0][1], "run-retry-1");
  EXPECT_EQ(kids[0][2], "crash:" + std::to_string(r.id));
  EXPECT_EQ(kids[0][3], "1");
  EXPECT_EQ(kids[0][4], "4");
  EXPECT_EQ(load(std::stoll(kids[0][0])).parameters, (json::Object{{"x", json::Value(1)}}));
  EXPECT_EQ(sup->queued_ids().size(), 1u);
}

// A due retry puts the run, still AwaitingRetry, back in the queue: no new run, no start deadline
// (the run met it once). A run that moved on meanwhile stays out.
TEST_F(SchedTest, RetryDueQueuesTheSameRunAgain) {
  auto f = flow("f", R"({"retries": 1, "start_deadline": 1})");
  auto r = run(f);
  sql("UPDATE run SET created_at = 1 WHERE id = " + std::to_string(r.id));
  move(r.id, st(StateType::Running), false);
  move(r.id, st(StateType::Failed), false);
  ASSERT_EQ(load(r.id).state.name, "AwaitingRetry");
  (void)drain();
  sd::handle(state, TimerEvent{TimerKind::CrashRerun, r.id});
  EXPECT_EQ(sup->queued_ids(), std::vector<std::int64_t>{r.id});
  EXPECT_TRUE(rows("SELECT id FROM run WHERE parent_run_id = " + std::to_string(r.id)).empty());
  EXPECT_TRUE(events_of_run(drain(), r.id).empty());

  auto gone = run(f);
  move(gone.id, st(StateType::Running), false);
  move(gone.id, st(StateType::Failed), false);
  move(gone.id, st(StateType::Cancelled), false);
  sd::handle(state, TimerEvent{TimerKind::CrashRerun, gone.id});
  EXPECT_EQ(sup->queued_ids(), std::vector<std::int64_t>{r.id});
}

TEST_F(SchedTest, WaitWakeAnswersDueWaitsOnly) {
  auto f = flow("f");
  struct Case {
    const char* name;
    std::string details;
    bool wakes;
  };
  for (const Case& c : {Case{"AwaitingEvent", R"({"wake_at":)" + std::to_string(kT0 + 2000) + "}", false},
                        Case{"AwaitingEvent", R"({"wake_at":)" + std::to_string(kT0 + 1000) + "}", true},
                        Case{"Sleeping", R"({"default":false})", true}}) {
    auto r = run(f);
    move(r.id, st(StateType::Running));
    State p = State::make(StateType::Paused);
    p.name = c.name;
    p.details = json::parse(c.details)->as_object();
    move(r.id, p);
    sd::handle(state, TimerEvent{TimerKind::WaitWake, r.id});
    EXPECT_EQ(load(r.id).state.type != StateType::Paused, c.wakes) << c.details;
  }
}

// ---- Start-up ----

TEST_F(SchedTest, FirstStartMaterialisesAndArmsTheHeartbeat) {
  auto f = flow("f");
  auto id = schedule(f, cron("0 2 * * *"));
  scheduler->clear();
  sd::start_inner(state, true);
  EXPECT_EQ(runs_of(id).size(), 3u);
  EXPECT_TRUE(scheduler->get_row(id));
  EXPECT_EQ(**store->kv_get("scheduler.last_wakeup"), std::to_string(kT0));
  int heartbeats = 0;
  for (auto& [t, ev] : drain())
    if (ev.kind == TimerKind::Heartbeat) heartbeats += t == kT0 + 60 * kSec;
  EXPECT_EQ(heartbeats, 1);
  EXPECT_EQ(count_events("schedule.catchup"), 0u);
}

TEST_F(SchedTest, RestartCatchesUpFromTheLastWakeupUnlessPaused) {
  auto f = flow("f");
  auto id = schedule(f, cron("0 * * * *"), [](auto& w) { w.catchup = "all"; });
  ASSERT_TRUE(tolvane_store::kv_set(*store, "scheduler.last_wakeup", std::to_string(kT0 - 2 * 3600 * kSec)));
  restart_sched();
  sd::start_inner(state, true);
  std::int64_t caught = 0;
  for (const auto& r : runs_of(id)) caught += r.created_by == "catchup";
  EXPECT_EQ(caught, 2);  // 09:00 and 10:00

  ASSERT_TRUE(tolvane_store::kv_set(*store, "scheduler.last_wakeup", std::to_string(kT0 - 5 * 3600 * kSec)));
  ASSERT_TRUE(tolvane_store::kv_set(*store, "scheduler.paused", Pause{kT0, "x", kT0 - 1, false}.to_json()));
  restart_sched();
  sd::start_inner(state, true);
  caught = 0;
  for (const auto& r : runs_of(id)) caught += r.created_by == "catchup";
  EXPECT_EQ(caught, 2);
  EXPECT_TRUE(scheduler->is_paused());
  bool pause_end = false;
  for (auto& [t, ev] : drain())
    if (ev.kind == TimerKind::PauseEnd && *ev.id == kT0 && t == kT0) pause_end = true;
  EXPECT_TRUE(pause_end);
}

// A run that waits for its retry after running for its fire is back in line at its retry's time,
// whatever made it (a schedule of each kind, a backfill, a person), also across a restart and the
// end of a global pause: its fire's time, past or still ahead (a run made ahead that was started
// early), neither queues it nor makes it Late, and no re-arming of its schedule moves it. With the
// scheduler paused at the restart, its retry still falls due. Start-up starts such a run once: one
// whose retry is due by then is handed to the queue once, the retry of a later one is armed once.
TEST_F(SchedTest, RunWaitingForItsRetryKeepsItsRetryTimeAcrossARestart) {
  auto f = flow("f", R"({"retries": 1})");
  const std::int64_t now = tolvane_core::now_micros();
  clock = now;  // the scheduler's clock and reconciliation's read the same time
  const std::int64_t later = now + 3600 * kSec;
  struct Maker {
    const char* name;
    std::optional<std::string> schedule;  // else a backfill's run, or a person's
    bool backfill = false;
    bool one_at_a_time = false;  // a continuous schedule holds one unfinished run
  };
  const std::vector<Maker> makers = {
      {"cron", cron("0 2 * * *")},
      {"interval", every(3600, now)},
      {"rrule", R"({"kind":"rrule","rrule":"DTSTART:20200101T020000Z\nRRULE:FREQ=DAILY","timezone":"UTC"})"},
      {"continuous", R"({"kind":"continuous","delay":0})", false, true},
      {"backfill", std::nullopt, true},
      {"person", std::nullopt},
  };
  for (const Maker& m : makers) {
    for (const std::int64_t fire : {now - kMin, now + 30 * kMin}) {
      SCOPED_TRACE(std::string(m.name) + (fire > now ? ", fire ahead" : ", fire past"));
      sql("UPDATE run SET state_type = 'Cancelled' WHERE state_type = 'Scheduled'");  // the last case's runs
      sql("DELETE FROM kv WHERE key = 'scheduler.paused'");
      sql("DELETE FROM schedule");
      restart_sched();
      std::optional<std::int64_t> sched;
      if (m.schedule) sched = schedule(f, *m.schedule);
      auto waiting_run = [&](std::int64_t fired, std::int64_t retry_at) {
        auto r = run(f);
        std::string set = "scheduled_time = " + std::to_string(fired);
        if (sched) set += ", schedule_id = " + std::to_string(*sched) + ", created_by = 'schedule'";
        if (m.backfill) set += ", backfill_id = 7, created_by = 'backfill'";
        sql("UPDATE run SET " + set + " WHERE id = " + std::to_string(r.id));
        move(r.id, st(StateType::Running), false);
        State waiting = State::named(tolvane_core::StateName::AwaitingRetry);
        waiting.details["retry_at"] = retry_at;
        move(r.id, std::move(waiting));
        return r.id;
      };
      const std::int64_t waits = waiting_run(fire, later);
      const std::optional<std::int64_t> due =
          m.one_at_a_time ? std::nullopt : std::optional(waiting_run(fire - kSec, now - kMin));
      const std::vector<std::pair<std::int64_t, TimerKind>> retry_only{{later, TimerKind::CrashRerun}};

      for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused at the restart" : "not paused");
        if (paused) {
          ASSERT_TRUE(tolvane_store::kv_set(*store, "scheduler.paused", Pause{now, "x", std::nullopt, false}.to_json()));
        }
        restart_sched();
        sup->enqueued.clear();
        ASSERT_TRUE(AppState::reconcile(state));
        sd::start_inner(state, true);
        if (paused) {
          ASSERT_TRUE(sd::resume_all(state));
        }
        const auto armed = drain();
        // The timer thread delivers what is due by now.
        const std::int64_t handled_at = tolvane_core::now_micros();
        for (const auto& [t, ev] : armed)
          if (t <= handled_at && ev.kind != TimerKind::Heartbeat) sd::handle(state, ev);
        EXPECT_EQ(std::count(sup->enqueued.begin(), sup->enqueued.end(), waits), 0);
        if (due) {
          EXPECT_EQ(std::count(sup->enqueued.begin(), sup->enqueued.end(), *due), 1);
        }
        EXPECT_EQ(events_of_run(armed, waits), retry_only);
        EXPECT_EQ(load(waits).state.name, "AwaitingRetry");
      }
    }
  }
}

TEST_F(SchedTest, CodeSchedulesFollowTheDeclarations) {
  auto f = flow("f", R"({"schedules":[{"kind":"cron","cron":"0 2 * * *","timezone":"UTC"},
                                       {"kind":"interval","interval":60,"timezone":"UTC"}]})");
  auto bad = flow("bad", R"({"schedules":[{"kind":"cron","cron":"nope"}]})");
  auto dead = flow("dead", R"({"schedules":[{"kind":"cron","cron":"0 2 * * *"}]})");
  live = {f, bad};
  restart_sched();
  sd::sync_code_schedules(state);
  auto stored = *store->list_schedules(f);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(*stored[0].code_key, "code-0");
  EXPECT_EQ(*stored[1].code_key, "code-1");
  auto anchor = std::get<sc::Interval>(stored[1].schedule.kind).anchor;
  ASSERT_TRUE(anchor);
  EXPECT_TRUE(store->list_schedules(dead)->empty());  // not live
  EXPECT_TRUE(load_flow(bad).error->starts_with("schedule: "));

  // Again: the interval keeps its anchor.
  sd::sync_code_schedules(state);
  stored = *store->list_schedules(f);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(std::get<sc::Interval>(stored[1].schedule.kind).anchor, anchor);

  // A persistent code schedule survives losing its declaration; the other goes.
  tolvane_store::writer::SchedulePatch keep;
  keep.persist = true;
  ASSERT_TRUE(tolvane_store::patch_schedule(*store, stored[1].id, keep));
  sql("UPDATE flow SET options = '{\"schedules\":[]}' WHERE id = " + std::to_string(f));
  sd::sync_code_schedules(state);
  stored = *store->list_schedules(f);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(*stored[0].code_key, "code-1");
}

}  // namespace
}  // namespace sched_test
