// Races at the edges of a run's life, against the real engine pool and the engine protocol over
// HTTP: a cancel, a deletion or a bulk action that decided from the run as it read it before an
// engine claimed and started it, and an acquire of resource units for a run that has ended or
// ends meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>

#include "../lifecycle_fixture.hpp"
#include "fixture.hpp"
#include "server/api/families.hpp"
#include "server/api/engine.hpp"
#include "server/api/router.hpp"
#include "server/engines/engine_host.hpp"
#include "server/engines/supervisor.hpp"
#include "server/runs/run_commands.hpp"

namespace {

using namespace lifecycle_test;

// Runs `act` once, at the first event recorded for the run `of`: what an engine does at the
// moment a bulk action reaches an earlier run of its list.
class AtRunEvent final : public RulesSink {
 public:
  void arm(std::int64_t of, std::function<void()> act) {
    std::lock_guard lk(mu_);
    of_ = of;
    act_ = std::move(act);
  }
  bool armed() {
    std::lock_guard lk(mu_);
    return static_cast<bool>(act_);
  }
  void on_event(const std::shared_ptr<AppState>&, const tolvane_core::Event& e) override {
    std::function<void()> act;
    {
      std::lock_guard lk(mu_);
      if (!e.run_id || *e.run_id != of_) return;
      act = std::exchange(act_, nullptr);
    }
    if (act) act();
  }

 private:
  std::mutex mu_;
  std::int64_t of_ = 0;
  std::function<void()> act_;
};

// The state's engine host, with something done to a run right after the acquire endpoint has read
// it: the moment at which the run's end can fall between that read and the grant.
class WatchedHost final : public EngineHost {
 public:
  WatchedHost(std::shared_ptr<AppState> state, std::shared_ptr<Supervisor> pool)
      : real_(std::move(state), std::move(pool)) {}
  std::function<void(std::int64_t)> after_grant_read;

  bool stopping() override { return real_.stopping(); }
  std::expected<Claim, ApiError> claim(std::int64_t run_id, const WorkRequest& req) override {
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
    auto read = real_.run_for_grant(run_id);
    if (auto act = std::exchange(after_grant_read, nullptr)) act(run_id);
    return read;
  }
  std::string render_pool_name(const std::string& name, const json::Object& params) override {
    return real_.render_pool_name(name, params);
  }

 private:
  StateEngineHost real_;
};

class RunEndRaces : public LifecycleTest {
 protected:
  void configure(ServeConfig&, AppParts& parts) override {
    SupervisorConfig c;
    c.python = "/nonexistent/python";  // the engines here are the test's own requests
    c.max_engines = 4;
    c.cpu_cap = 8;
    pool = std::make_shared<Supervisor>(std::move(c));
    parts.supervisor = pool;
    parts.rules = at_event;
  }
  void SetUp() override {
    LifecycleTest::SetUp();
    host = std::make_shared<WatchedHost>(state, pool);
    StartHooks hooks;
    hooks.routes = [this](api::Handlers& h) {
      api::register_engine_routes(h, pool, host);
      api::register_run_routes(h, state);
    };
    srv = testsrv::start({}, std::move(hooks));
    ASSERT_TRUE(srv->server) << srv->error;
  }
  void TearDown() override {
    srv->server->stop();
    srv.reset();
    host.reset();
    LifecycleTest::TearDown();
  }

  testhttp::Reply post(const std::string& path, const std::string& body, std::vector<std::string> headers = {}) {
    headers.insert(headers.begin(), {"Host: 127.0.0.1", "Content-Type: application/json"});
    auto c = srv->conn();
    c.send(testhttp::request("POST", path, headers, body));
    return c.read_reply(false, 35000);
  }

  // A new run of flow `f` tagged `tag`, queued in the pool.
  std::int64_t queued(std::int64_t f, const std::string& tag) {
    const auto r = tagged(f, tag);
    QueuedRun q;
    q.run_id = r;
    q.flow_id = f;
    q.order_time = r;
    q.key = EngineKey::from_flow(load_flow(f));
    pool->enqueue(std::move(q));
    return r;
  }
  std::int64_t tagged(std::int64_t f, const std::string& tag) {
    const auto r = run(f).id;
    sql("UPDATE run SET tags = '[\"" + tag + "\"]' WHERE id = " + std::to_string(r));
    return r;
  }

  struct Taken {
    std::int64_t run_id = 0;
    std::int64_t lease = 0;
  };
  // One look for work by engine `engine`: the run it was handed (run 0 for none).
  Taken poll(const std::string& engine, const tolvane_core::Flow& f) {
    auto reply = post("/api/engine/work", R"({"engine_id":")" + engine + R"(","pid":4242,"source_dir":")" +
                                              f.source_dir + R"(","module":")" + f.module + R"("})");
    EXPECT_EQ(reply.status, 200) << engine << ": " << reply.body;
    auto v = json::parse(reply.body);
    if (!v || !v->is_object() || v->if_object()->at("run").is_null()) return {};
    const auto& item = *v->if_object()->at("run").if_object();
    return {item.at("run_id").as_int(), item.at("lease").as_int()};
  }
  // The engine's transition of its run, with the lease it was handed.
  testhttp::Reply engine_moves(const Taken& t, const std::string& type) {
    return post("/api/runs/" + std::to_string(t.run_id) + "/transition", R"({"type":")" + type + R"("})",
                {"x-tolvane-lease: " + std::to_string(t.lease)});
  }
  std::string heartbeat(const std::string& engine, const Taken& t) {
    return post("/api/engine/heartbeat", R"({"engine_id":")" + engine + R"(","run_id":)" + std::to_string(t.run_id) + "}",
                {"x-tolvane-lease: " + std::to_string(t.lease)})
        .body;
  }
  // The engine the pool counts as executing the run: its slot is taken until the run ends there.
  std::string holder(std::int64_t run_id) {
    auto held = pool->engine_for_run(run_id);
    return held ? held->first : "";
  }

  std::shared_ptr<Supervisor> pool;
  std::shared_ptr<WatchedHost> host;
  std::shared_ptr<AtRunEvent> at_event = std::make_shared<AtRunEvent>();
  std::unique_ptr<testsrv::Running> srv;
};

// The action reads the run while it is still queued; an engine takes it, claims it and starts it
// before the action writes. However the action got there, the engine is told to stop: a run it
// still holds is Cancelling (told at the next heartbeat, its slot kept until the engine ends it),
// a deleted one is gone (the heartbeat says stop, a worker is sent a cancel command, the slot is
// free at once). A run claimed but not started yet simply ends: its engine's start is refused.
TEST_F(RunEndRaces, AnActionDecidedBeforeAnEnginesClaimStopsThatEngine) {
  const auto f = flow("f");
  const tolvane_core::Flow fl = load_flow(f);
  pool->sync_worker(7, "box", 2, "online", {f});
  enum class Act { Cancel, Delete, BulkCancel, BulkDelete };
  struct Case {
    const char* what;
    Act act;
    bool started;
  };
  const Case cases[] = {
      {"cancel", Act::Cancel, true},          {"DELETE", Act::Delete, true},
      {"bulk cancel", Act::BulkCancel, true}, {"bulk delete", Act::BulkDelete, true},
      {"cancel before the start", Act::Cancel, false},
  };
  int n = 0;
  for (const char* prefix : {"engine-", "w7-"}) {
    for (const Case& c : cases) {
      const std::string what = std::string(prefix) + " " + c.what;
      const std::string engine = prefix + std::to_string(++n), tag = "batch-" + std::to_string(n);
      EXPECT_EQ(poll(engine, fl).run_id, 0) << what;  // the engine is up, with nothing to do yet
      const bool bulk = c.act == Act::BulkCancel || c.act == Act::BulkDelete;
      const std::int64_t before = bulk ? tagged(f, tag) : 0;  // reached first by the bulk action
      const std::int64_t r = queued(f, tag);
      const tolvane_core::Run seen = load(r);
      Taken taken;
      auto engine_takes_it = [&] {
        taken = poll(engine, fl);
        EXPECT_EQ(taken.run_id, r) << what;
        if (c.started) EXPECT_EQ(engine_moves(taken, "Running").status, 200) << what;
      };
      switch (c.act) {
        case Act::Cancel:
          engine_takes_it();
          EXPECT_TRUE(runs::cancel_inner(state, seen)) << what;
          break;
        case Act::Delete:
          engine_takes_it();
          EXPECT_TRUE(runs::delete_inner(state, seen)) << what;
          break;
        case Act::BulkCancel:
        case Act::BulkDelete: {
          at_event->arm(before, engine_takes_it);
          const char* action = c.act == Act::BulkCancel ? "cancel" : "delete";
          auto reply = post("/api/runs/bulk", std::string(R"({"action":")") + action +
                                                  R"(","dry_run":false,"filter":{"tags":")" + tag + R"("}})");
          EXPECT_EQ(reply.body, std::string(R"({"action":")") + action +
                                    R"(","dry_run":false,"matched":2,"affected":2})")
              << what;
          EXPECT_FALSE(at_event->armed()) << what;
          break;
        }
      }
      ASSERT_EQ(taken.run_id, r) << what;
      const bool deleted = c.act == Act::Delete || c.act == Act::BulkDelete;
      if (!c.started) {
        EXPECT_EQ(load(r).state.type, StateType::Cancelled) << what;
        auto start = engine_moves(taken, "Running");
        EXPECT_EQ(start.status, 409) << what;
        EXPECT_NE(start.body.find(R"("reason":"terminal")"), std::string::npos) << what << ": " << start.body;
        EXPECT_EQ(holder(r), "") << what;
      } else if (!deleted) {
        EXPECT_EQ(load(r).state.type, StateType::Cancelling) << what;
        EXPECT_EQ(heartbeat(engine, taken), R"({"active":true,"cancel":true})") << what;
        EXPECT_EQ(holder(r), engine) << what;
        // The engine stops the body and ends the run: only now is its slot free.
        EXPECT_EQ(engine_moves(taken, "Cancelled").status, 200) << what;
        EXPECT_EQ(holder(r), "") << what;
      } else {
        EXPECT_FALSE(*store->get_run(r)) << what;
        EXPECT_EQ(heartbeat(engine, taken), R"({"active":false,"cancel":true})") << what;
        EXPECT_EQ(holder(r), "") << what;
        if (std::string(prefix) == "w7-") {
          const json::Value stop =
              json::Value::object({{"cmd", "cancel"}, {"run_id", r}, {"engine_id", engine}});
          auto commands = pool->worker_heartbeat(7, {engine});
          ASSERT_TRUE(commands) << what;
          EXPECT_NE(std::find(commands->begin(), commands->end(), stop), commands->end()) << what;
        }
      }
      pool->forget_engine(engine);
    }
  }
  EXPECT_TRUE(pool->queue_order().empty());
}

// Units are granted only to a run whose end will release them: not to one that has ended (409,
// naming its state) or does not exist (404), nor to one that ends between the acquire's look at it
// and the grant, after its end released what it held.
TEST_F(RunEndRaces, AnAcquireGrantsNoUnitsToARunThatHasEnded) {
  const auto f = flow("f");
  auto acquire = [&](std::int64_t r) {
    return post("/api/resources/acquire", R"({"run_id":)" + std::to_string(r) + R"(,"resources":{"gpu":1}})");
  };
  auto used = [&] {
    for (const auto& row : pool->resource_rows())
      if (row.name == "gpu") return row.used;
    return 0.0;
  };
  auto ended = [](std::int64_t r, const char* state) {
    return R"({"error":"run )" + std::to_string(r) + " is " + state +
           R"(: grants for a run that has ended would never be released"})";
  };

  const std::int64_t live = run(f).id;
  move(live, st(StateType::Running));
  auto granted = acquire(live);
  EXPECT_EQ(granted.status, 200);
  EXPECT_EQ(granted.body.rfind(R"({"lease":)", 0), 0u) << granted.body;
  EXPECT_EQ(used(), 1.0);
  move(live, st(StateType::Completed), false);  // its end gives the unit back
  EXPECT_EQ(used(), 0.0);

  auto refused = acquire(live);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, ended(live, "Completed"));
  refused = acquire(424242);
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, R"({"error":"run 424242 not found"})");
  EXPECT_EQ(used(), 0.0);

  const std::int64_t racing = run(f).id;
  move(racing, st(StateType::Running));
  host->after_grant_read = [&](std::int64_t r) { move(r, st(StateType::Failed), false); };
  refused = acquire(racing);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, ended(racing, "Failed"));
  EXPECT_FALSE(host->after_grant_read);
  EXPECT_EQ(used(), 0.0);
}

}  // namespace
