// Capacity's tally of the run queue: the queued runs counted as they join and leave the line, so
// that a capacity check looks at groups instead of runs, and the count it makes of them: how many
// engines of each kind the runs that may start now or soon, and the prepared jobs, ask for. A run
// with neither a start time nor a worker pin counts in the group of its engine kind and resource
// needs; the others (few) are looked at one by one. Plain data without a lock: the engine pool
// keeps it under its inner lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/engines/resources.hpp"
#include "server/engines/supervisor_port.hpp"

namespace tolvane_server {

// A queued run's place in line: (negated priority, order time, run id); the smallest goes first.
using QueueKey = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

// What the queue asks of one engine kind.
struct KindDemand {
  EngineKey key;
  std::size_t count = 0;            // runs and jobs that want an engine of the kind
  std::vector<std::int64_t> flows;  // of the runs a worker may take (repeats allowed)
  std::optional<QueueKey> first;    // the kind's first counted run in line
};

struct DemandTally {
  std::unordered_map<EngineKey, KindDemand, EngineKeyHash> kinds;
  // The kinds in the order of their first counted run in line (once `line_up` has run), then the
  // kinds that only jobs ask for, in the jobs' order.
  std::vector<EngineKey> order;
  // Runs pinned to a worker whose pin still holds, as (kind, worker id): not counted in `kinds`.
  std::vector<std::pair<EngineKey, std::int64_t>> pinned;

  // The engines the kind asks for; 0 for a kind not asked for.
  std::size_t wanted(const EngineKey& key) const;
  // Orders the kinds counted so far by their first run in line.
  void line_up();
  // A prepared job that waits for an engine of `key`.
  void count_job(const EngineKey& key);
  // The kind's entry, made (and put last in `order`) when it is new.
  KindDemand& of(const EngineKey& key);
};

class QueueDemand {
 public:
  // A run joins the line at `at`; it leaves it with the same place and run.
  void join(const QueueKey& at, const QueuedRun& run);
  void leave(const QueueKey& at, const QueuedRun& run);

  // The runs in line that ask for an engine: those whose needs fit the free units of `res` and
  // that may start within 5 seconds of `now` (wall-clock microseconds). A run pinned to a worker
  // whose pin still holds goes to `pinned` instead. `queue` is the line itself (every run that
  // joined and has not left). The kinds come in no particular order until `line_up`.
  DemandTally count(const std::map<QueueKey, QueuedRun>& queue, const Resources& res, std::int64_t now) const;

 private:
  struct Group {
    EngineKey key;
    Needs needs;
    std::set<QueueKey> members;
    std::unordered_map<std::int64_t, std::size_t> worker_flows;  // flow id -> runs a worker may take
  };
  std::unordered_map<std::string, Group> groups_;
  std::set<QueueKey> timed_;
};

}  // namespace tolvane_server
