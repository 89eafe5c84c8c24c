// The work poll's hand-off on the real server state and store: a run that an engine's poll has
// taken from the queue, but that is deleted, cancelled or ended before its claim, is dropped, and
// the poll hands the next run in line; nothing puts the dropped run back.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "../lifecycle_fixture.hpp"
#include "fixture.hpp"
#include "server/api/engine.hpp"
#include "server/api/router.hpp"
#include "server/engines/engine_host.hpp"
#include "server/engines/supervisor.hpp"

namespace {

using namespace lifecycle_test;

// The state's engine host, with something done to a run between the pool's decision to hand it
// over and its claim: the moment a concurrent deletion or cancel can fall into.
class MeddledHost final : public EngineHost {
 public:
  MeddledHost(std::shared_ptr<AppState> state, std::shared_ptr<Supervisor> pool) : real_(std::move(state), std::move(pool)) {}
  std::function<void(std::int64_t)> before_claim;

  bool stopping() override { return real_.stopping(); }
  std::expected<Claim, ApiError> claim(std::int64_t run_id, const WorkRequest& req) override {
    if (auto meddle = std::exchange(before_claim, nullptr)) meddle(run_id);
    return real_.claim(run_id, req);
  }
  void undo_claim(std::int64_t run_id) override { real_.undo_claim(run_id); }
  std::expected<std::optional<std::string>, ApiError> job_item(const json::Value& job) override {
    return real_.job_item(job);
  }
  void abandoned(std::int64_t run_id, const std::string& engine_id) override { real_.abandoned(run_id, engine_id); }
  std::expected<std::optional<std::int64_t>, ApiError> stored_lease(std::int64_t run_id) override {
    return real_.stored_lease(run_id);
  }
  std::optional<bool> heartbeat(std::int64_t run_id) override { return real_.heartbeat(run_id); }
  std::expected<ReportAnswer, ApiError> report(std::int64_t run_id, std::int64_t lease,
                                               std::vector<w::ReportEvent> events) override {
    return real_.report(run_id, lease, std::move(events));
  }
  std::expected<std::optional<GrantRun>, ApiError> run_for_grant(std::int64_t run_id) override {
    return real_.run_for_grant(run_id);
  }
  std::string render_pool_name(const std::string& name, const json::Object& params) override {
    return real_.render_pool_name(name, params);
  }

 private:
  StateEngineHost real_;
};

class WorkHandOff : public LifecycleTest {
 protected:
  void configure(ServeConfig&, AppParts& parts) override {
    SupervisorConfig c;
    c.python = "/nonexistent/python";  // no engine process is started here
    c.max_engines = 4;
    c.cpu_cap = 8;
    pool = std::make_shared<Supervisor>(std::move(c));
    parts.supervisor = pool;
  }
  void SetUp() override {
    LifecycleTest::SetUp();
    host = std::make_shared<MeddledHost>(state, pool);
    StartHooks hooks;
    hooks.routes = [this](api::Handlers& h) { api::register_engine_routes(h, pool, host); };
    srv = testsrv::start({}, std::move(hooks));
    ASSERT_TRUE(srv->server) << srv->error;
  }
  void TearDown() override {
    srv->server->stop();
    srv.reset();
    host.reset();
    LifecycleTest::TearDown();
  }

  // A new run of flow `f`, queued in the pool with `priority`.
  std::int64_t queued(std::int64_t f, std::int64_t priority) {
    const auto r = run(f, "{}", priority);
    QueuedRun q;
    q.run_id = r.id;
    q.flow_id = f;
    q.priority = priority;
    q.order_time = r.id;
    q.key = EngineKey::from_flow(load_flow(f));
    pool->enqueue(std::move(q));
    return r.id;
  }
  // One look for work by the engine `id`; the run id it was handed, 0 for none; -1 and a failed
  // expectation for any other answer.
  std::int64_t poll(const std::string& id, const tolvane_core::Flow& f) {
    auto c = srv->conn();
    c.send(testhttp::request("POST", "/api/engine/work", {"Host: 127.0.0.1", "Content-Type: application/json"},
                             R"({"engine_id":")" + id + R"(","pid":4242,"source_dir":")" + f.source_dir +
                                 R"(","module":")" + f.module + R"("})"));
    auto reply = c.read_reply(false, 35000);
    EXPECT_EQ(reply.status, 200) << id << ": " << reply.body;
    auto v = json::parse(reply.body);
    if (reply.status != 200 || !v) return -1;
    const json::Value& run = v->if_object()->at("run");
    return run.is_null() ? 0 : run.if_object()->at("run_id").as_int();
  }

  std::shared_ptr<Supervisor> pool;
  std::shared_ptr<MeddledHost> host;
  std::unique_ptr<testsrv::Running> srv;
};

}  // namespace

TEST_F(WorkHandOff, ARunGoneBeforeItsClaimIsDroppedAndTheNextRunIsHanded) {
  const auto f = flow("f");
  const tolvane_core::Flow fl = load_flow(f);
  pool->sync_worker(7, "box", 2, "online", {f});
  struct Meddle {
    const char* what;
    std::function<void(std::int64_t)> act;
  };
  const Meddle meddles[] = {
      // As a schedule's change drops its unstarted runs: the row goes, and the pool is told.
      {"deleted",
       [&](std::int64_t r) {
         ASSERT_TRUE(tolvane_store::delete_run(*store, r).value_or(false));
         auto entry = state->index.get(r);
         state->index.remove_run(r, entry ? std::optional<State>(entry->state) : std::nullopt, f);
         state->supervisor->dequeue(r);
       }},
      {"cancelled", [&](std::int64_t r) { move(r, st(StateType::Cancelled), false); }},
      {"completed", [&](std::int64_t r) { move(r, st(StateType::Completed)); }},
  };
  int n = 0;
  for (const char* prefix : {"engine-hand-", "w7-"}) {
    for (const Meddle& m : meddles) {
      const std::string what = std::string(prefix) + " " + m.what;
      const auto first = queued(f, 5), next = queued(f, 0);
      host->before_claim = [&, first](std::int64_t r) {
        EXPECT_EQ(r, first) << what;
        m.act(r);
      };
      const std::string engine = prefix + std::to_string(++n), other = prefix + std::to_string(++n);
      EXPECT_EQ(poll(engine, fl), next) << what;
      EXPECT_FALSE(host->before_claim) << what;
      EXPECT_TRUE(pool->queue_order().empty()) << what;
      EXPECT_FALSE(pool->in_handoff(first)) << what;
      EXPECT_EQ(load(next).engine_id, engine) << what;
      EXPECT_EQ(load(next).host, std::string(prefix) == "w7-" ? "box" : "server") << what;
      // Nothing of the dropped run is left for any later poll.
      EXPECT_EQ(poll(other, fl), 0) << what;
      EXPECT_TRUE(pool->queue_order().empty()) << what;
      pool->run_finished(next);
      pool->forget_engine(engine);
      pool->forget_engine(other);
    }
  }
}
