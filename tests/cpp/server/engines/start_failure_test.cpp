// An engine's report that it could not import its module, on a pool without processes: which
// queued runs it fails, which engine record goes, and a worker's engine on its own path.
#include <gtest/gtest.h>

#include "engines_fixture.hpp"
#include "server/engines/start_failure.hpp"

using namespace tolvane_server;
using engines_test::key;
using engines_test::queued;
using engines_test::Pool;

namespace {

// What the pool hands on for the failed runs and flows; nothing else is asked of it here.
struct FailedHost : EngineHost {
  struct Call {
    std::vector<std::int64_t> runs;
    std::string message, source_dir, module;
  };
  std::vector<Call> calls;

  void start_failed(const std::vector<std::int64_t>& runs, const std::string& message, const std::string&,
                    const std::string& source_dir, const std::string& module) override {
    calls.push_back({runs, message, source_dir, module});
  }
  bool stopping() override { return false; }
  std::expected<Claim, ApiError> claim(std::int64_t, const WorkRequest&) override { return Claim{}; }
  void undo_claim(std::int64_t) override {}
  std::expected<std::optional<std::string>, ApiError> job_item(const tolvane_core::json::Value&) override {
    return std::nullopt;
  }
  void abandoned(std::int64_t, const std::string&) override {}
  std::expected<std::optional<std::int64_t>, ApiError> stored_lease(std::int64_t) override { return std::nullopt; }
  std::optional<bool> heartbeat(std::int64_t) override { return std::nullopt; }
  std::expected<ReportAnswer, ApiError> report(std::int64_t, std::int64_t,
                                               std::vector<tolvane_store::writer::ReportEvent>) override {
    return ReportAnswer{};
  }
  std::expected<std::optional<GrantRun>, ApiError> run_for_grant(std::int64_t) override { return std::nullopt; }
  std::string render_pool_name(const std::string& name, const tolvane_core::json::Object&) override { return name; }
};

FailedRequest report_of(std::string engine_id, const EngineKey& k) {
  return FailedRequest{std::move(engine_id), k.source_dir, k.module, "Traceback\nImportError: no etl\n", k.isolated,
                       static_cast<std::uint8_t>(k.nice)};
}

}  // namespace

// Whoever the engine id names, a local report fails the queued runs of its own key, priority
// first: an engine the pool does not know (the removal finds nothing), one it knows under another
// key (its record goes), and the same report again (nothing left to fail; the flows still get
// the message).
TEST(StartFailure, ALocalReportFailsTheQueuedRunsOfItsKeyWhateverEngineItNames) {
  struct Case {
    const char* what;
    std::string engine_id;
    bool known;
  };
  for (const Case& c : {Case{"unknown engine", "engine-x-9", false}, Case{"engine of another key", "engine-1-0", true}}) {
    Pool p;
    FailedHost host;
    const EngineKey failed = key("etl"), other_nice = key("etl", false, 5), other = key("other");
    if (c.known) {
      // The engine asked for work as a kind the report does not name.
      ASSERT_EQ(p->take_work(c.engine_id, 4242, other).kind, WorkKind::Idle);
      ASSERT_TRUE(p->engine(c.engine_id));
    }
    p->enqueue(queued(1, 0, 1, failed));
    p->enqueue(queued(2, 0, 2, other_nice));
    p->enqueue(queued(3, 5, 3, failed));
    p->enqueue(queued(4, 0, 4, other));

    auto done = record_start_failure(*p.sup, host, report_of(c.engine_id, failed));
    EXPECT_FALSE(done.worker) << c.what;
    EXPECT_EQ(done.failed_runs, (std::vector<std::int64_t>{3, 1})) << c.what;
    EXPECT_EQ(p->queue_order(), (std::vector<std::int64_t>{2, 4})) << c.what;
    EXPECT_FALSE(p->engine(c.engine_id)) << c.what;
    ASSERT_EQ(host.calls.size(), 1u) << c.what;
    EXPECT_EQ(host.calls[0].runs, done.failed_runs) << c.what;
    EXPECT_EQ(host.calls[0].message, "ImportError: no etl") << c.what;
    EXPECT_EQ(host.calls[0].source_dir, failed.source_dir) << c.what;
    EXPECT_EQ(host.calls[0].module, "etl") << c.what;

    auto again = record_start_failure(*p.sup, host, report_of(c.engine_id, failed));
    EXPECT_TRUE(again.failed_runs.empty()) << c.what;
    ASSERT_EQ(host.calls.size(), 2u) << c.what;
    EXPECT_TRUE(host.calls[1].runs.empty()) << c.what;
  }
}

// A worker's engine, registered or not, keeps its own path: the module is broken on that worker
// only, nothing is failed and the flows are left alone.
TEST(StartFailure, AWorkersEngineMarksTheModuleBrokenOnItsWorkerOnly) {
  Pool p;
  FailedHost host;
  const EngineKey k = key("etl");
  p->sync_worker(7, "box", 1, "online", {1});
  p->enqueue(queued(1, 0, 1, k));
  for (const char* id : {"w7-2", "w+7-3"}) {
    auto done = record_start_failure(*p.sup, host, report_of(id, k));
    EXPECT_EQ(done.worker, 7) << id;
    EXPECT_TRUE(done.failed_runs.empty()) << id;
  }
  auto unregistered = record_start_failure(*p.sup, host, report_of("w9-1", k));
  EXPECT_EQ(unregistered.worker, 9);
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(p->queue_order(), (std::vector<std::int64_t>{1}));
  // Worker 7's engines take no run of the module now.
  EXPECT_EQ(p->take_work("w7-4", 99, k).kind, WorkKind::Idle);
  EXPECT_EQ(p->queue_order(), (std::vector<std::int64_t>{1}));
}
