// Capacity's tally of the run queue: which runs in line ask for an engine, counted by kind, in
// the order of each kind's first run, with the jobs after them.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include "server/engines/demand.hpp"
#include "server/engines/resources.hpp"

using namespace tolvane_server;

namespace {

// Times are in microseconds. A fixed present keeps the cases independent of the clock.
constexpr std::int64_t kNow = 1'700'000'000'000'000;
constexpr std::int64_t kSec = 1'000'000;

// A run in line; its kind is the module name.
struct InLine {
  // The table below fills these fields by position, so a new field belongs at the end, with a
  // default.
  std::int64_t id;
  std::string kind;
  std::int64_t order = 0;
  std::int64_t priority = 0;
  Needs needs = {};
  std::optional<std::int64_t> not_before = {};
  std::optional<std::pair<std::int64_t, std::int64_t>> pinned_to = {};  // (worker, until)
  // A run with false here still counts for its kind, but its flow is left out of the tally.
  bool worker_ok = true;
  std::int64_t flow = 1;
};

// Keys differ only in their module, so the module name alone can stand for the kind in the
// expected results.
EngineKey kind(const std::string& module) { return EngineKey{"/srv/flows", module, false, 0}; }

// The map sorts keys upwards, so priority is negated to bring the highest first. Priority 5 with
// order time 9 gives (-5, 9, 2) and comes before (0, 1, 1). The run id settles ties and keeps the
// keys unique.
QueueKey place(const QueuedRun& r) { return {-r.priority, r.order_time, r.run_id}; }

QueuedRun queued(const InLine& r) {
  QueuedRun q;
  q.run_id = r.id;
  q.flow_id = r.flow;
  q.priority = r.priority;
  q.order_time = r.order;
  q.key = kind(r.kind);
  q.needs = r.needs;
  q.worker_ok = r.worker_ok;
  q.pinned_to = r.pinned_to;
  q.not_before = r.not_before;
  return q;
}

struct Expected {
  std::vector<std::string> order;            // kinds
  std::map<std::string, std::size_t> count;  // by kind
  // One entry for each run, not for each flow: two runs of flow 6 give {6, 6}. Kinds without flows
  // are left out.
  std::map<std::string, std::vector<std::int64_t>> flows;  // by kind, sorted
  // Kind and worker of the runs whose pin still holds; these are not part of the counts.
  std::vector<std::pair<std::string, std::int64_t>> pinned;
};

}  // namespace

TEST(QueueDemand, CountsRunsThatAskForAnEngineByKindInLineOrder) {
  struct Case {
    const char* name;
    std::vector<InLine> runs;
    std::vector<std::int64_t> left = {};   // runs that left the line again
    std::vector<std::string> jobs = {};
    // Set by each case so that one can sit a second before INT64_MAX. Adding the 5 s allowance to
    // that time would overflow, yet the run due in one second must still count.
    std::int64_t now = kNow;
    Expected want;
  } cases[] = {
      {"kinds in the order of their first run", {{1, "a", 3}, {2, "b", 1}, {3, "a", 2}},
       {}, {}, kNow, {{"b", "a"}, {{"a", 2}, {"b", 1}}, {{"a", {1}}, {"b", {1}}}, {}}},
      {"priority before order time", {{1, "a", 1, 0}, {2, "b", 9, 5}},
       {}, {}, kNow, {{"b", "a"}, {{"a", 1}, {"b", 1}}, {{"a", {1}}, {"b", {1}}}, {}}},
      {"needs that do not fit are not counted", {{1, "a", 1, 0, {{"gpu", 2}}}, {2, "b", 2, 0, {{"gpu", 1}}}},
       {}, {}, kNow, {{"b"}, {{"b", 1}}, {{"b", {1}}}, {}}},
      {"one kind over two groups of needs: its first run of both",
       {{1, "a", 5}, {2, "b", 3}, {3, "a", 2, 0, {{"gpu", 1}}}},
       {}, {}, kNow, {{"a", "b"}, {{"a", 2}, {"b", 1}}, {{"a", {1, 1}}, {"b", {1}}}, {}}},
      {"a start time within 5 s counts, a later one not",
       {{1, "a", 1, 0, {}, kNow + 4 * kSec}, {2, "b", 2, 0, {}, kNow + 6 * kSec}, {3, "c", 3, 0, {}, kNow - kSec}},
       {}, {}, kNow, {{"a", "c"}, {{"a", 1}, {"c", 1}}, {{"a", {1}}, {"c", {1}}}, {}}},
      {"a start time at the end of time counts near it", {{1, "a", 1, 0, {}, INT64_MAX}},
       {}, {}, INT64_MAX - kSec, {{"a"}, {{"a", 1}}, {{"a", {1}}}, {}}},
      {"a pin that holds is left to its worker, an expired one counts",
       {{1, "a", 1, 0, {}, {}, std::pair<std::int64_t, std::int64_t>{7, kNow + 10 * kSec}},
        {2, "b", 2, 0, {}, {}, std::pair<std::int64_t, std::int64_t>{7, kNow - kSec}}},
       {}, {}, kNow, {{"b"}, {{"b", 1}}, {{"b", {1}}}, {{"a", 7}}}},
      {"flows only of runs a worker may take",
       {{1, "a", 1, 0, {}, {}, {}, true, 4}, {2, "a", 2, 0, {}, {}, {}, false, 5}, {3, "a", 3, 0, {}, {}, {}, true, 4},
        {4, "b", 4, 0, {}, kNow, {}, true, 6}, {5, "b", 5, 0, {}, kNow, {}, true, 6}},
       {}, {}, kNow, {{"a", "b"}, {{"a", 3}, {"b", 2}}, {{"a", {4}}, {"b", {6, 6}}}, {}}},
      {"jobs count after the line; a kind only jobs ask for comes last", {{1, "b", 1}},
       {}, {"c", "b", "a"}, kNow, {{"b", "c", "a"}, {{"a", 1}, {"b", 2}, {"c", 1}}, {{"b", {1}}}, {}}},
      {"runs that left are not counted", {{1, "a", 1}, {2, "b", 2}, {3, "a", 3, 0, {}, kNow}, {4, "b", 4}},
       {1, 3, 4}, {}, kNow, {{"b"}, {{"b", 1}}, {{"b", {1}}}, {}}},
  };
  Resources res;
  // With one gpu in total, a run that needs two never fits and a run that needs one does.
  res.insert_total("gpu", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<QueueKey, QueuedRun> line;
    QueueDemand demand;
    for (const auto& r : c.runs) {
      QueuedRun q = queued(r);
      // The demand is told of each run that joins or leaves the line, so it has to be kept in step
      // with the map that count() is given later.
      demand.join(place(q), q);
      // std::move is only a cast, so place(q) reads q intact whichever argument is evaluated
      // first.
      line.emplace(place(q), std::move(q));
    }
    for (auto id : c.left) {
      // The line is keyed by place, so finding a run by its id takes a scan.
      auto it = std::find_if(line.begin(), line.end(), [&](const auto& e) { return e.second.run_id == id; });
      ASSERT_NE(it, line.end());
      // Has to come before the erase, because both arguments refer into the entry that is about to
      // go.
      demand.leave(it->first, it->second);
      line.erase(it);
    }
    DemandTally t = demand.count(line, res, c.now);
    t.line_up();
    // Jobs are added after the runs are lined up. With b in line and jobs c, b, a the order is b,
    // c, a, and b counts twice.
    for (const auto& j : c.jobs) t.count_job(kind(j));

    std::vector<std::string> order;
    for (const auto& k : t.order) order.push_back(k.module);
    EXPECT_EQ(order, c.want.order);
    std::map<std::string, std::size_t> count;
    std::map<std::string, std::vector<std::int64_t>> flows;
    for (const auto& [k, d] : t.kinds) {
      count[k.module] = d.count;
      EXPECT_EQ(t.wanted(k), d.count);
      if (d.flows.empty()) continue;
      // Sorted in a copy, since the order of flows within a kind is not part of what is tested.
      auto f = d.flows;
      std::sort(f.begin(), f.end());
      flows[k.module] = f;
    }
    EXPECT_EQ(count, c.want.count);
    EXPECT_EQ(flows, c.want.flows);
    std::vector<std::pair<std::string, std::int64_t>> pinned;
    for (const auto& [k, w] : t.pinned) pinned.emplace_back(k.module, w);
    EXPECT_EQ(pinned, c.want.pinned);
    // Asking for a kind that is not in the tally gives zero.
    EXPECT_EQ(t.wanted(kind("never")), 0u);
  }
}
