// Materialisation of many schedules as one pass: what each schedule ends with, the order of the
// run events, a fire that cannot be written, overlapping passes and the timer loop's batching.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include "scheduler_fixture.hpp"

namespace sched_test {
namespace {

namespace sd = tolvane_server::sched;

class SchedPassTest : public SchedTest {
 protected:
  // The schedules of one flow, in the same mix for every flow: a minute cron with a start
  // deadline, a daily cron with a skipped fire, an interval, a continuous loop and a paused one.
  std::vector<std::int64_t> mix(std::int64_t flow_id) {
    std::vector<std::int64_t> ids;
    ids.push_back(schedule(flow_id, cron("* * * * *"), [](auto& w) { w.start_deadline = 60; }));
    ids.push_back(schedule(flow_id, cron("0 2 * * *")));
    EXPECT_TRUE(tolvane_store::add_skips(*store, ids.back(), {kDay1}, "me"));
    ids.push_back(schedule(flow_id, every(900, kT0)));
    ids.push_back(schedule(flow_id, R"({"kind":"continuous","delay":30})"));
    ids.push_back(schedule(flow_id, cron("*/5 * * * *"), [](auto& w) { w.active = false; }));
    return ids;
  }

  // What a schedule ended with: its runs (time, maker, state, name without the flow), the timer
  // events of each run relative to its time, its next fire and skip count, and its next-fire event.
  struct Outcome {
    std::vector<std::tuple<std::int64_t, std::string, std::string, std::string>> runs;
    std::vector<std::vector<std::pair<std::int64_t, TimerKind>>> run_events;
    std::optional<std::int64_t> next_fire, fire_event;
    std::int64_t skipped = 0;
    bool operator==(const Outcome&) const = default;
  };
  Outcome outcome(std::int64_t id, const std::vector<Timer::Due>& timers) {
    Outcome o;
    for (const auto& r : runs_of(id)) {
      o.runs.emplace_back(r.time, r.created_by, r.state_name, r.name.substr(r.name.find('-')));
      auto ev = events_of_run(timers, r.id);
      for (auto& [due, kind] : ev) due -= r.time;
      std::sort(ev.begin(), ev.end());
      o.run_events.push_back(std::move(ev));
    }
    auto row = scheduler->get_row(id);
    o.next_fire = row->next_fire;
    o.skipped = row->skipped;
    for (const auto& [due, ev] : timers)
      if (ev.kind == TimerKind::ScheduleFire && ev.id == id) o.fire_event = due;
    return o;
  }

  // The stored run events of some schedules in event order: (position of the schedule, fire, kind).
  std::vector<std::tuple<std::size_t, std::int64_t, std::string>> run_events_of(const std::vector<std::int64_t>& ids) {
    std::vector<std::tuple<std::size_t, std::int64_t, std::string>> out;
    for (auto& r : rows("SELECT r.schedule_id, r.scheduled_time, e.kind FROM event e JOIN run r ON r.id = e.run_id "
                        "ORDER BY e.id")) {
      auto at = std::find(ids.begin(), ids.end(), std::stoll(r[0]));
      if (at != ids.end()) out.emplace_back(at - ids.begin(), std::stoll(r[1]), r[2]);
    }
    return out;
  }

  static constexpr std::int64_t kDay1 = 1'893'549'600'000'000;  // 2030-01-02T02:00Z
};

TEST_F(SchedPassTest, OnePassGivesEachScheduleWhatMaterialisingItAloneGives) {
  auto alone = mix(flow("a"));
  auto together = mix(flow("b"));
  for (auto id : alone) scheduler->materialize(state, id);
  const auto commits = store->commits();
  sd::materialize_many(state, together);
  // The cron and interval schedules share one write command; the continuous loop seeds its own.
  EXPECT_LE(store->commits() - commits, 3u);

  auto timers = drain();
  for (std::size_t i = 0; i < alone.size(); ++i)
    EXPECT_EQ(outcome(alone[i], timers), outcome(together[i], timers)) << "schedule " << i << " of the mix";
  EXPECT_EQ(runs_of(together[0]).size(), 61u);
  EXPECT_TRUE(runs_of(together[4]).empty());
  // The run events come in the same order: schedule by schedule, fire by fire.
  auto events = run_events_of(together);
  EXPECT_EQ(events, run_events_of(alone));
  EXPECT_TRUE(std::is_sorted(events.begin(), events.end()));
  EXPECT_EQ(events.size(), 61u + 4u + 4u + 1u);  // one event per run made

  // A second pass adds nothing and arms the same runs again.
  sd::materialize_many(state, together);
  EXPECT_EQ(run_events_of(together).size(), events.size());
  auto again = drain();
  for (std::size_t i = 0; i < together.size(); ++i)
    EXPECT_EQ(outcome(together[i], again), outcome(together[i], timers)) << "schedule " << i << " of the mix";
}

TEST_F(SchedPassTest, AFireThatCannotBeWrittenEndsOnlyItsScheduleWindow) {
  auto f = flow("f");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(schedule(f, cron("0 2 * * *")));
  // The second run of the middle schedule fails after its row is in: its state cannot be
  // recorded. That fire must leave nothing, and the schedule keeps only its first run.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON run_state WHEN (SELECT schedule_id FROM run WHERE id = NEW.run_id) = " +
      std::to_string(ids[1]) + " AND (SELECT COUNT(*) FROM run WHERE schedule_id = " + std::to_string(ids[1]) +
      ") > 1 BEGIN SELECT RAISE(ABORT, 'refused'); END");
  sd::materialize_many(state, ids);
  EXPECT_EQ(runs_of(ids[0]).size(), 3u);
  ASSERT_EQ(runs_of(ids[1]).size(), 1u);
  EXPECT_EQ(runs_of(ids[2]).size(), 3u);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM run WHERE state_type IS NULL")[0][0], "0");
  EXPECT_EQ(run_events_of(ids).size(), 7u);
  EXPECT_EQ(*scheduler->get_row(ids[1])->next_fire, runs_of(ids[1])[0].time);

  sql("DROP TRIGGER refuse");
  sd::materialize_many(state, ids);
  EXPECT_EQ(runs_of(ids[1]).size(), 3u);
}

TEST_F(SchedPassTest, OverlappingPassesAndSingleCallsGiveEachFireOneRun) {
  auto f = flow("f");
  std::vector<std::int64_t> ids;
  // Enough schedules for several commands a pass, so that the passes' groups overlap in flight.
  for (int i = 0; i < 300; ++i) ids.push_back(schedule(f, i % 2 ? cron("0 2 * * *") : every(900, kT0)));
  std::vector<std::thread> threads;
  for (unsigned seed = 0; seed < 4; ++seed)
    threads.emplace_back([&, seed] {
      auto order = ids;
      std::shuffle(order.begin(), order.end(), std::mt19937(seed));
      sd::materialize_many(state, order);
    });
  threads.emplace_back([&] {
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) scheduler->materialize(state, *it);
  });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto runs = runs_of(ids[i]);
    std::set<std::int64_t> times;
    for (const auto& r : runs) times.insert(r.time);
    EXPECT_EQ(times.size(), runs.size()) << "schedule " << i;
    EXPECT_EQ(runs.size(), i % 2 ? 3u : 4u) << "schedule " << i;
  }
  EXPECT_EQ(run_events_of(ids).size(), 150u * 3u + 150u * 4u);
}

TEST_F(SchedPassTest, NextFiresDueTogetherAreMaterialisedByTheLoopInOnePass) {
  auto f = flow("f");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(schedule(f, every(900, kT0)));
  sd::materialize_many(state, ids);
  for (auto id : ids) ASSERT_EQ(runs_of(id).size(), 4u);
  // An hour and 2 ms on, every schedule's next-fire event is due with its runs' events.
  clock = kT0 + 3600 * kSec + 2000;
  EXPECT_GT(scheduler->run_due(state), ids.size());
  for (auto id : ids) {
    std::size_t future = 0;
    for (const auto& r : runs_of(id)) future += r.time > clock.load();
    EXPECT_EQ(future, 5u) << "schedule " << id;  // 11:15:30 .. 12:15:30: 12:00:30 lies 2 ms inside the hour
    EXPECT_TRUE(scheduler->get_row(id)->next_fire);
  }
}

}  // namespace
}  // namespace sched_test
