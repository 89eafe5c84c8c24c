// Ports of the run lifecycle towards subsystems that are built on top of it: the rules runtime
// (handed every recorded event) and the timer-driven scheduler (loaded schedules, pauses and the
// next run of a continuous schedule). Both have no-op defaults so the lifecycle works alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "core/model/event.hpp"

namespace tolvane_server {

class AppState;

// The rules runtime's reaction to a recorded event. Called on the recording thread, after the
// event was published; it may call back into the state (transitions, waits).
class RulesSink {
 public:
  virtual ~RulesSink() = default;
  virtual void on_event(const std::shared_ptr<AppState>& state, const tolvane_core::Event& event) = 0;
};

class NullRules final : public RulesSink {
 public:
  void on_event(const std::shared_ptr<AppState>&, const tolvane_core::Event&) override {}
};

// A schedule as the scheduler holds it loaded.
struct LoadedSchedule {
  std::int64_t id = 0;
  std::int64_t flow_id = 0;
  bool active = false;
  std::string kind;                 // "cron", "interval", "rrule", "continuous"
  tolvane_core::json::Value json;   // the ScheduleRow JSON form
};

class SchedulerPort {
 public:
  virtual ~SchedulerPort() = default;
  virtual std::optional<LoadedSchedule> get(std::int64_t schedule_id) = 0;
  // The flow's loaded schedules in schedule id order.
  virtual std::vector<LoadedSchedule> for_flow(std::int64_t flow_id) = 0;
  virtual void pause(const std::shared_ptr<AppState>& state, std::int64_t schedule_id, const std::string& reason,
                     std::int64_t until) = 0;
  // Creates the next run of a continuous schedule.
  virtual void materialize(const std::shared_ptr<AppState>& state, std::int64_t schedule_id) = 0;
  // The global pause record {since, reason, until, suppress_rules} while the scheduler is
  // paused; none while it runs.
  virtual std::optional<tolvane_core::json::Value> global_pause() { return std::nullopt; }
};

class NullScheduler final : public SchedulerPort {
 public:
  std::optional<LoadedSchedule> get(std::int64_t) override { return std::nullopt; }
  std::vector<LoadedSchedule> for_flow(std::int64_t) override { return {}; }
  void pause(const std::shared_ptr<AppState>&, std::int64_t, const std::string&, std::int64_t) override {}
  void materialize(const std::shared_ptr<AppState>&, std::int64_t) override {}
};

}  // namespace tolvane_server
