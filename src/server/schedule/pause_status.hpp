// The global scheduler pause as the pause endpoints (and the MCP tool) answer it: whether it is
// set, its fields, and how many scheduled runs it holds. Setting and ending the pause are
// sched::pause_all and sched::resume_all (scheduler.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::sched {

struct SchedulerStatus {
  bool paused = false;
  std::optional<std::int64_t> since;
  std::optional<std::string> reason;
  std::optional<std::int64_t> until;
  bool suppress_rules = false;
  std::uint64_t held = 0;

  // {"paused","since","reason","until","suppress_rules","held"} in that order, compact.
  std::string to_json() const;
};

// The status; with a pause set, `held` counts the Scheduled runs without an engine whose
// scheduled time has passed and that no person skipped. Reads the store: call it off the I/O
// threads. Never fails (an unreadable store counts as no held runs).
SchedulerStatus status(const std::shared_ptr<AppState>& state);

}  // namespace tolvane_server::sched
