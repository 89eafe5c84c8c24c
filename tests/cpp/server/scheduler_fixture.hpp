// Fixture of the scheduler tests: the lifecycle fixture's store and fake engine pool, with the
// scheduler installed and its clock fixed (tests move it by hand; nothing sleeps).
#pragma once

#include <limits>

#include "lifecycle_fixture.hpp"
#include "server/schedule/scheduler.hpp"
#include "store/read/records.hpp"

namespace sched_test {

using namespace lifecycle_test;
namespace sc = tolvane_core::schedule;

// 2030-01-01T10:00:30Z
inline constexpr std::int64_t kT0 = 1'893'492'030'000'000;
inline constexpr std::int64_t kSec = 1'000'000;
inline constexpr std::int64_t kMin = 60 * kSec;

class SchedTest : public LifecycleTest {
 protected:
  void SetUp() override { open_sched(); }

  // The lifecycle state with the scheduler on the fixed clock and the live flows.
  void configure(ServeConfig& cfg, AppParts& parts) override {
    scheduler = std::make_shared<Scheduler>();
    scheduler->set_clock([this] { return clock.load(); });
    cfg.live_flows = live;
    parts.scheduler = scheduler;
  }
  void open_sched() { open_state(); }

  void restart_sched() {
    state.reset();
    scheduler.reset();
    store.reset();
    open_sched();
  }

  // A stored schedule, loaded into the registry. `spec` is the schedule's JSON.
  std::int64_t schedule(std::int64_t flow_id, const std::string& spec,
                        const std::function<void(tolvane_store::writer::ScheduleWrite&)>& tweak = {}) {
    tolvane_store::writer::ScheduleWrite w;
    w.flow_id = flow_id;
    w.spec = spec;
    if (tweak) tweak(w);
    auto id = tolvane_store::upsert_schedule(*store, w);
    EXPECT_TRUE(id) << id.error().message();
    auto row = store->get_schedule(*id);
    EXPECT_TRUE(row && *row);
    scheduler->put(**row);
    return *id;
  }

  // The runs of a schedule: (scheduled_time, name, created_by, state_type, state_name), by time.
  struct RunRow {
    std::int64_t id, time;
    std::string name, created_by, type, state_name;
  };
  std::vector<RunRow> runs_of(std::int64_t schedule_id) {
    std::vector<RunRow> out;
    for (auto& r : rows("SELECT id, scheduled_time, name, created_by, state_type, state_name FROM run WHERE schedule_id = " +
                        std::to_string(schedule_id) + " ORDER BY scheduled_time, id"))
      out.push_back({std::stoll(r[0]), r[1] == "NULL" ? 0 : std::stoll(r[1]), r[2], r[3], r[4], r[5]});
    return out;
  }

  // Every pending timer event, earliest first (the queue is emptied).
  std::vector<Timer::Due> drain() { return state->timer.pop_due(std::numeric_limits<std::int64_t>::max()); }

  std::vector<std::pair<std::int64_t, TimerKind>> events_of_run(const std::vector<Timer::Due>& all,
                                                                std::int64_t run_id) {
    std::vector<std::pair<std::int64_t, TimerKind>> out;
    for (const auto& [due, ev] : all)
      if (ev.id && *ev.id == run_id && ev.kind != TimerKind::ScheduleFire) out.emplace_back(due, ev.kind);
    return out;
  }

  // The payload of the newest event of a name.
  json::Value last_payload(const std::string& name) {
    auto r = rows("SELECT payload FROM event WHERE kind = '" + name + "' ORDER BY id DESC LIMIT 1");
    if (r.empty()) return {};
    return *json::parse(r[0][0]);
  }
  std::size_t count_events(const std::string& name) {
    return std::stoul(rows("SELECT COUNT(*) FROM event WHERE kind = '" + name + "'")[0][0]);
  }

  std::atomic<std::int64_t> clock{kT0};
  std::vector<std::int64_t> live;
  std::shared_ptr<Scheduler> scheduler;
};

inline std::string cron(const std::string& expr) {
  return R"({"kind":"cron","cron":")" + expr + R"(","timezone":"UTC"})";
}
inline std::string every(double secs, std::int64_t anchor) {
  return R"({"kind":"interval","interval":)" + std::to_string(secs) + R"(,"anchor":)" + std::to_string(anchor) +
         R"(,"timezone":"UTC"})";
}

}  // namespace sched_test
