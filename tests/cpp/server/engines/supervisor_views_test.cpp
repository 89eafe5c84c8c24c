// The pool's views for the queue page, without processes: the reason of each run in line, the
// line limit with its count, runs waiting for a later time, and the engine views.
#include <gtest/gtest.h>

#include "engines_fixture.hpp"
#include "server/engines/queue_view.hpp"
#include "server/engines/supervisor.hpp"

using namespace tolvane_server;
using engines_test::key;
using engines_test::Pool;

namespace {

QueuedRun run(std::int64_t id, std::int64_t t, EngineKey k, Needs needs = {}, std::int64_t flow = 1) {
  QueuedRun r;
  r.run_id = id;
  r.flow_id = flow;
  r.order_time = t;
  r.key = std::move(k);
  r.needs = std::move(needs);
  return r;
}

std::map<std::int64_t, std::optional<std::string>> reasons(const QueueSnapshot& s) {
  std::map<std::int64_t, std::optional<std::string>> out;
  for (const auto& e : s.line) out[e.run_id] = e.reason;
  return out;
}

}  // namespace

TEST(SupervisorViews, EachRunInLineNamesWhyItCannotStart) {
  Pool p(1, {{"db", 1}, {"flow:7", 1}, {"backfill:3", 1}});
  // A busy engine of module a holds the only processor and one unit of each pool.
  p->enqueue(run(1, 10, key("a"), {{"db", 1}, {"flow:7", 1}, {"backfill:3", 1}}));
  auto w = p->take_work("e-busy", 4242, key("a"));
  ASSERT_EQ(w.kind, WorkKind::Run);
  p.mono += 3'000'000;

  p->enqueue(run(2, 20, key("a"), {{"flow:7", 1}}));
  p->enqueue(run(3, 30, key("a"), {{"backfill:3", 1}}));
  p->enqueue(run(4, 40, key("a"), {{"db", 1}}));
  p->enqueue(run(5, 50, key("b")));
  auto s = p->queue_snapshot(500);
  EXPECT_EQ(reasons(s), (std::map<std::int64_t, std::optional<std::string>>{{2, "max_concurrent"},
                                                                             {3, "backfill concurrency"},
                                                                             {4, "resource:db"},
                                                                             {5, "no processor"}}));
  for (const auto& e : s.line) EXPECT_FALSE(e.can_start);
  EXPECT_EQ(s.in_line, 4u);
  ASSERT_EQ(s.engines.size(), 1u);
  EXPECT_EQ(s.engines[0].id, "e-busy");
  EXPECT_EQ(s.engines[0].host, "server");
  EXPECT_EQ(s.engines[0].status, "running");
  EXPECT_EQ(s.engines[0].run_id, 1);
  EXPECT_EQ(s.engines[0].since_secs, 3);

  // With a worker slot that does not offer flow 1, a run that may go to a worker waits for
  // matching code; one pinned to the server waits for a processor.
  p->sync_worker(9, "w9", 2, "online", {42});
  QueuedRun pinned = run(6, 60, key("b"));
  pinned.worker_ok = false;
  p->enqueue(pinned);
  auto r = reasons(p->queue_snapshot(500));
  EXPECT_EQ(r[5], "no processor with matching code");
  EXPECT_EQ(r[6], "no processor");

  // Once the engine is idle, runs of its module may start; resource shortfalls stay.
  p->run_finished(1);
  auto after = reasons(p->queue_snapshot(500));
  EXPECT_EQ(after.at(2), std::nullopt);
  EXPECT_EQ(after.at(4), std::nullopt);
  EXPECT_EQ(after.at(5), "no processor with matching code");
}

// An engine told to exit shows while it still holds a run, and not once it is idle.
TEST(SupervisorViews, EnginesOnTheirWayOutLeaveTheQueuePage) {
  Pool p(2);
  p->enqueue(run(1, 10, key("a")));
  EngineKey isolated = key("iso");
  isolated.isolated = true;
  p->enqueue(run(2, 20, isolated));
  ASSERT_EQ(p->take_work("e-plain", 11, key("a")).kind, WorkKind::Run);
  ASSERT_EQ(p->take_work("e-iso", 12, isolated).kind, WorkKind::Run);
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& e : p->queue_snapshot(500).engines) out.push_back(e.id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"e-iso", "e-plain"}));
  // An isolated engine exits after its run; the plain one stays idle.
  p->run_finished(1);
  p->run_finished(2);
  ASSERT_TRUE(p->engine("e-iso")->exit_requested);
  EXPECT_EQ(ids(), std::vector<std::string>{"e-plain"});
}

TEST(SupervisorViews, LineLimitCountsEveryRunAndLaterRunsJoinInTimeOrder) {
  Pool p(1, {{"db", 0}});
  for (int i = 1; i <= 600; ++i) p->enqueue(run(i, i, key("a"), {{"db", 1}}));
  QueuedRun later = run(1000, 1, key("a"));
  later.not_before = p.wall + 60'000'000;
  QueuedRun same_time = run(999, 1, key("a"));
  same_time.not_before = p.wall + 60'000'000;
  QueuedRun beyond = run(1001, 1, key("a"));
  beyond.not_before = p.wall + 3'600'000'001;
  p->enqueue(later);
  p->enqueue(same_time);
  p->enqueue(beyond);

  auto s = p->queue_snapshot(500);
  ASSERT_EQ(s.line.size(), 500u);
  EXPECT_EQ(s.in_line, 600u);
  for (std::size_t i = 0; i < s.line.size(); ++i) EXPECT_EQ(s.line[i].position, i + 1);
  EXPECT_EQ(s.line.front().run_id, 1);
  auto joining = p->joining(p.wall, p.wall + queue_view::kHorizon, queue_view::kJoiningLimit);
  EXPECT_EQ(joining, (std::vector<std::pair<std::int64_t, std::int64_t>>{{999, p.wall + 60'000'000},
                                                                         {1000, p.wall + 60'000'000}}));
}

TEST(SupervisorViews, TriggersAndLoadPerCpu) {
  struct Case {
    std::string created_by;
    bool backfill, schedule;
    std::string trigger;
  };
  for (const auto& c : std::vector<Case>{{"user", true, true, "backfill"},
                                         {"user", false, true, "schedule"},
                                         {"rule:4", false, false, "rule"},
                                         {"run:9", false, false, "dependency"},
                                         {"run:", false, false, "dependency"},
                                         {"crash:12", false, false, "crash rerun"},
                                         {"crash", false, false, "crash"},
                                         {"", false, false, ""},
                                         {"user", false, false, "user"}})
    EXPECT_EQ(queue_view::trigger_of(c.created_by, c.backfill, c.schedule), c.trigger) << c.created_by;
  EXPECT_EQ(queue_view::load_per_cpu(3.0, 0), 3.0);  // a CPU count of 0 counts as 1
  EXPECT_EQ(queue_view::load_per_cpu(3.0, 4), 0.75);
  EXPECT_EQ(queue_view::load_per_cpu(std::nullopt, 4), std::nullopt);
}
