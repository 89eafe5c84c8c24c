// The engine protocol over real HTTP: a small engine written here (and, end to end, a spawned
// shell engine speaking with curl) against a real server with the engine pool behind it. The
// store side of a hand-off (claim, lease, reports) is a small in-memory host.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <map>
#include <mutex>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/json/json.hpp"
#include "core/json/write.hpp"
#include "fixture.hpp"
#include "server/api/engine.hpp"
#include "server/api/look_gate.hpp"
#include "server/api/router.hpp"
#include "server/engines/supervisor.hpp"

using namespace tolvane_server;
namespace json = tolvane_core::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct MemHost : EngineHost {
  std::shared_ptr<Supervisor> sup;
  std::mutex mu;
  std::map<std::int64_t, std::int64_t> leases;  // the runs that exist, with their lease
  std::map<std::int64_t, bool> active;          // active-run index: cancel mark
  std::vector<std::string> reports;
  std::set<std::int64_t> ended;
  std::vector<std::int64_t> abandoned_runs;
  std::atomic<int> polls_looked_at{0};  // looks of a work poll that found the engine ready

  bool stopping() override { return false; }
  void engine_ready(const WorkRequest&) override { ++polls_looked_at; }
  std::expected<Claim, ApiError> claim(std::int64_t run, const WorkRequest&) override {
    std::lock_guard lk(mu);
    auto it = leases.find(run);
    if (it == leases.end() || ended.contains(run)) return Claim{};
    const auto lease = ++it->second;
    return Claim{Claim::Outcome::Item,
                 json::to_string(json::Value::object({{"kind", "run"}, {"run_id", run}, {"lease", lease}}))};
  }
  void undo_claim(std::int64_t) override {}
  std::expected<std::optional<std::string>, ApiError> job_item(const json::Value& job) override {
    return std::optional<std::string>(json::to_string(json::Value::object({{"kind", "hooks"}, {"payload", job}})));
  }
  void abandoned(std::int64_t run, const std::string&) override {
    std::lock_guard lk(mu);
    abandoned_runs.push_back(run);
  }
  std::expected<std::optional<std::int64_t>, ApiError> stored_lease(std::int64_t run) override {
    std::lock_guard lk(mu);
    auto it = leases.find(run);
    if (it == leases.end()) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(it->second);
  }
  std::optional<bool> heartbeat(std::int64_t run) override {
    std::lock_guard lk(mu);
    auto it = active.find(run);
    if (it == active.end()) return std::nullopt;
    return it->second;
  }
  std::expected<ReportAnswer, ApiError> report(std::int64_t run, std::int64_t,
                                               std::vector<tolvane_store::writer::ReportEvent> events) override {
    // Every report of the stand-in engine ends its run.
    {
      std::lock_guard lk(mu);
      reports.push_back(std::to_string(events.size()));
      ended.insert(run);
      active.erase(run);
    }
    sup->run_finished(run);
    return ReportAnswer{events.size(), 0, 0, false};
  }
  std::expected<std::optional<GrantRun>, ApiError> run_for_grant(std::int64_t run) override {
    std::lock_guard lk(mu);
    if (!leases.contains(run)) return std::optional<GrantRun>{};
    return std::optional<GrantRun>(GrantRun{json::Object{{"region", json::Value("eu")}}, std::nullopt});
  }
  std::string render_pool_name(const std::string& name, const json::Object& params) override {
    std::string out = name;
    if (auto p = out.find("{region}"); p != std::string::npos) out.replace(p, 8, params.at("region").as_string());
    return out;
  }
};

const char* kCurlEngine = R"SH(#!/bin/sh
id="$4"; src="$6"; mod="$8"
echo "$$" > "$ENGINE_TEST_DIR/$id.pid"
while :; do
  ans=$(curl -s -H 'Content-Type: application/json' -d "{\"engine_id\":\"$id\",\"pid\":$$,\"source_dir\":\"$src\",\"module\":\"$mod\",\"wait_ms\":500}" "$ENGINE_TEST_URL/api/engine/work")
  case "$ans" in *'"exit":true'*) exit 0;; esac
  run=$(echo "$ans" | sed -n 's/.*"run_id":\([0-9]*\).*/\1/p')
  lease=$(echo "$ans" | sed -n 's/.*"lease":\([0-9]*\).*/\1/p')
  [ -z "$run" ] && continue
  curl -s -H 'Content-Type: application/json' -H "x-tolvane-lease: $lease" -d "{\"engine_id\":\"$id\",\"run_id\":$run,\"events\":[],\"done\":true}" "$ENGINE_TEST_URL/api/engine/report" > /dev/null
done
)SH";

struct EngineApi : ::testing::Test {
  testsrv::TempDir dir;
  std::shared_ptr<Supervisor> sup;
  std::shared_ptr<MemHost> host = std::make_shared<MemHost>();
  std::unique_ptr<testsrv::Running> srv;

  void SetUp() override {
    const fs::path script = dir.path / "python";
    std::ofstream(script) << kCurlEngine;
    fs::permissions(script, fs::perms::owner_all);
    SupervisorConfig c;
    c.python = script.string();
    c.home = dir.path.string();
    c.max_engines = 2;
    c.cpu_cap = 8;
    sup = std::make_shared<Supervisor>(std::move(c));
    host->sup = sup;
    StartHooks hooks;
    hooks.routes = [this](api::Handlers& h) { api::register_engine_routes(h, sup, host); };
    srv = testsrv::start({}, std::move(hooks));
    ASSERT_TRUE(srv->server) << srv->error;
    ::setenv("ENGINE_TEST_DIR", dir.path.c_str(), 1);
    ::setenv("ENGINE_TEST_URL", ("http://127.0.0.1:" + std::to_string(srv->port())).c_str(), 1);
  }
  void TearDown() override {
    for (auto& e : sup->engines_snapshot())
      if (e.child) (void)e.child->signal(SIGKILL);
    srv->server->stop();
    for (int i = 0; i < 200 && sup->unreaped_children() > 0; ++i) std::this_thread::sleep_for(10ms);
  }

  testhttp::Reply post(const std::string& path, const std::string& body, std::vector<std::string> headers = {}) {
    headers.insert(headers.begin(), {"Host: 127.0.0.1", "Content-Type: application/json"});
    auto c = srv->conn();
    c.send(testhttp::request("POST", path, headers, body));
    return c.read_reply(false, 35000);
  }
  void add_run(std::int64_t id, const EngineKey& k, Needs needs = {}) {
    {
      std::lock_guard lk(host->mu);
      host->leases[id] = 0;
      host->active[id] = false;
    }
    QueuedRun r;
    r.run_id = id;
    r.flow_id = 1;
    r.key = k;
    r.needs = std::move(needs);
    sup->enqueue(std::move(r));
  }
};

const EngineKey kKey{"/srv/flows", "etl.daily", false, 0};
const std::string kWork = R"({"engine_id":"engine-t-1","pid":4242,"source_dir":"/srv/flows","module":"etl.daily")";

}  // namespace

TEST_F(EngineApi, WorkHandOffHeartbeatReportAndStaleLease) {
  auto idle = post("/api/engine/work", kWork + "}");
  EXPECT_EQ(idle.status, 200);
  EXPECT_EQ(idle.body, R"({"run":null,"exit":false})");

  add_run(17, kKey);
  auto got = post("/api/engine/work", kWork + "}");
  ASSERT_EQ(got.status, 200);
  auto item = json::parse(got.body);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->if_object()->at("run").if_object()->at("lease").as_int(), 1);

  auto hb = post("/api/engine/heartbeat", R"({"engine_id":"engine-t-1","run_id":17})", {"x-tolvane-lease: +1"});
  EXPECT_EQ(hb.body, R"({"active":true,"cancel":false})");

  // The run is handed on (lease 2): the old engine is refused, with or without a header.
  { std::lock_guard lk(host->mu); host->leases[17] = 2; }
  struct Case {
    std::vector<std::string> headers;
    const char* body;
  } cases[] = {
      {{"x-tolvane-lease: 1"},
       R"J({"error":"stale lease 1: run 17 was handed to another engine (lease 2)","stale_lease":true})J"},
      {{}, R"J({"error":"stale lease 0: run 17 was handed to another engine (lease 2)","stale_lease":true})J"},
      {{"x-tolvane-lease: abc"},
       R"J({"error":"stale lease 0: run 17 was handed to another engine (lease 2)","stale_lease":true})J"},
  };
  for (const auto& c : cases) {
    auto r = post("/api/engine/report", R"({"engine_id":"e","run_id":17,"events":[]})", c.headers);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(post("/api/engine/heartbeat", R"({"engine_id":"e","run_id":17})", {"x-tolvane-lease: 1"}).status, 409);
  EXPECT_TRUE(host->reports.empty());
  auto ok = post("/api/engine/report", R"({"engine_id":"e","run_id":17,"events":[]})", {"x-tolvane-lease: 2"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"applied":0,"skipped":0,"last_seq":0,"cancel":false})");  // the host's answer, in key order
  EXPECT_EQ(host->reports.size(), 1u);

  // A finished or unknown run: heartbeat answers inactive, not 404, and tells the engine to stop it.
  EXPECT_EQ(post("/api/engine/heartbeat", R"({"engine_id":"e","run_id":999})").body,
            R"({"active":false,"cancel":true})");
  auto bad = post("/api/engine/heartbeat", R"({"run_id":5})");
  EXPECT_EQ(bad.status, 422);
  EXPECT_NE(bad.body.find("engine_id"), std::string::npos);
  EXPECT_EQ(post("/api/engine/work", R"({"engine_id":"e","pid":1,"source_dir":"/s"})").status, 422);
  // A key of the request given twice refuses the body; a key the request ignores may repeat.
  auto twice = post("/api/engine/work", R"({"engine_id":"e","pid":1,"pid":2,"source_dir":"/s","module":"m"})");
  EXPECT_EQ(twice.status, 422);
  EXPECT_EQ(twice.body, "duplicate field `pid`");
  EXPECT_EQ(post("/api/resources/release", R"({"run_id":3,"lease":1,"lease":2})").body, "duplicate field `lease`");
  EXPECT_EQ(post("/api/resources/release", R"({"run_id":3,"lease":7,"x":1,"x":2})").body, R"({"ok":true})");
}

// One waiting work request never runs two looks at once (the second would hand the first one's
// run out again under a new lease); a wake-up during a look is not lost but makes it go again.
TEST(LookGate, OneLookAtATimeAndNoWakeUpLost) {
  api::LookGate g;
  EXPECT_TRUE(g.wake());
  EXPECT_FALSE(g.wake());  // scheduled already
  g.begin();
  EXPECT_FALSE(g.wake());  // a wake-up while the look runs (the look that claims a run)
  EXPECT_FALSE(g.wake());
  EXPECT_TRUE(g.end());    // ... is kept: the look goes again when it found nothing
  EXPECT_TRUE(g.wake());
  g.begin();
  EXPECT_FALSE(g.end());   // nothing came meanwhile
  EXPECT_TRUE(g.wake());
}

// Many engines long-polling while runs arrive in bursts: every run is handed out exactly once,
// under lease 1 (a run handed to two engines would be claimed twice).
TEST_F(EngineApi, BurstsOfRunsAreEachHandedOutOnce) {
  constexpr int kEngines = 6, kRuns = 120;
  std::atomic<int> taken{0};
  std::mutex got_mu;
  std::map<std::int64_t, int> got;  // run -> times handed out
  std::vector<std::thread> engines;
  for (int e = 0; e < kEngines; ++e) {
    engines.emplace_back([&, e] {
      const std::string ask = R"({"engine_id":"engine-b-)" + std::to_string(e) +
                              R"(","pid":4242,"source_dir":"/srv/flows","module":"etl.daily","wait_ms":300})";
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (taken.load() < kRuns && std::chrono::steady_clock::now() < until) {
        auto r = post("/api/engine/work", ask);
        auto v = json::parse(r.body);
        if (!v || !v->if_object()) continue;
        const json::Value& run = v->if_object()->at("run");
        if (!run.if_object()) continue;
        const std::int64_t id = run.if_object()->at("run_id").as_int();
        {
          std::lock_guard lk(got_mu);
          ++got[id];
        }
        ++taken;
        sup->run_finished(id);  // done at once: the engine asks again
      }
    });
  }
  for (int i = 1; i <= kRuns; ++i) {
    add_run(i, kKey);
    if (i % 10 == 0) std::this_thread::sleep_for(5ms);
  }
  for (auto& t : engines) t.join();
  EXPECT_EQ(taken.load(), kRuns) << "waited 20 s for every run to be handed out";
  std::lock_guard lk(host->mu);
  for (int i = 1; i <= kRuns; ++i) {
    EXPECT_EQ(got[i], 1) << "run " << i;
    EXPECT_EQ(host->leases[i], 1) << "run " << i << " claimed more than once";
  }
}

TEST_F(EngineApi, LongPollIsWokenByAQueuedRun) {
  // The poll would wait 30 s; it is answered before that only if the run wakes it.
  auto waiting = std::async(std::launch::async, [&] { return post("/api/engine/work", kWork + R"(,"wait_ms":30000})"); });
  std::this_thread::sleep_for(300ms);
  add_run(5, kKey);
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready) << "waited 20 s for the queued run to wake the long poll";
  auto r = waiting.get();
  EXPECT_NE(r.body.find(R"("run_id":5)"), std::string::npos) << r.body;

  // Asking again without ending the run gives it up.
  post("/api/engine/work", kWork + "}");
  EXPECT_EQ(host->abandoned_runs, (std::vector<std::int64_t>{5}));
}

TEST_F(EngineApi, APollStillWaitingWhenTheServerStopsIsToldToExit) {
  // The stop answers the waiting poll itself (this host never says it is stopping): an engine
  // that was told nothing would poll again and find the listener closed.
  auto waiting = std::async(std::launch::async, [&] { return post("/api/engine/work", kWork + R"(,"wait_ms":30000})"); });
  ASSERT_TRUE(testsrv::wait_for([&] { return host->polls_looked_at.load() > 0; })) << "the poll never reached the server";
  srv->server->stop();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready) << "waited 20 s for the stop to answer the long poll";
  auto r = waiting.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"run":null,"exit":true})");
}

TEST_F(EngineApi, AcquireAndRelease) {
  sup->set_total("slot-eu", 1);
  add_run(3, EngineKey{"/x", "other", false, 0});
  auto g = post("/api/resources/acquire", R"({"run_id":3,"resources":{"slot-{region}":1}})");
  EXPECT_EQ(g.body, R"({"lease":1})");
  auto w = post("/api/resources/acquire", R"({"run_id":3,"resources":{"slot-{region}":1}})");
  EXPECT_EQ(w.body, R"({"waiting":"slot-eu"})");
  // A waiting acquire is granted when the grant is released.
  auto later = std::async(std::launch::async, [&] {
    return post("/api/resources/acquire", R"({"run_id":3,"resources":{"slot-eu":1},"wait_ms":10000})");
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(post("/api/resources/release", R"({"run_id":3,"lease":1})").body, R"({"ok":true})");
  EXPECT_EQ(later.get().body, R"({"lease":2})");

  EXPECT_EQ(post("/api/resources/acquire", R"({"run_id":404,"resources":{"a":1}})").status, 404);
  EXPECT_EQ(post("/api/resources/acquire", R"({"run_id":3,"resources":{"a":-1}})").status, 400);
  EXPECT_EQ(post("/api/resources/release", R"({"run_id":3,"lease":-1})").status, 422);
}

TEST_F(EngineApi, SpawnedEngineTakesRunsAndACrashedRunIsRerun) {
  add_run(1, kKey);
  sup->ensure_capacity();
  auto ended = [&](std::int64_t id) {
    for (int i = 0; i < 3000; ++i) {  // up to 30 s
      {
        std::lock_guard lk(host->mu);
        if (host->ended.contains(id)) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(ended(1));
  // The stand-in host notes the end before it tells the pool: wait for the pool too.
  auto engines = sup->engines_snapshot();
  for (int i = 0; i < 3000 && !(engines.size() == 1 && engines[0].runs_done == 1); ++i) {  // up to 30 s
    std::this_thread::sleep_for(10ms);
    engines = sup->engines_snapshot();
  }
  ASSERT_EQ(engines.size(), 1u);
  EXPECT_EQ(engines[0].runs_done, 1u);

  // The engine dies: the pass reaps it, and the next run goes to a freshly spawned engine.
  const pid_t first = engines[0].child->pid();
  ASSERT_TRUE(engines[0].child->signal(SIGKILL));
  struct NoRuns : SupervisionHost {
    std::optional<ActiveRunView> active_run(std::int64_t) override { return std::nullopt; }
    std::vector<ActiveRunView> active_runs() override { return {}; }
    void cancel_run(std::int64_t, std::optional<std::string>) override {}
    void crash_run(std::int64_t, const std::string&) override {}
    void requeue_run(std::int64_t) override {}
    std::vector<bool> await_resources(const std::vector<ResourceWait>& waits) override {
      return std::vector<bool>(waits.size(), false);
    }
    void resource_exhausted(std::int64_t, std::int64_t, const std::string&) override {}
    void mark_stop_sent(std::int64_t, MonoTime) override {}
    void worker_offline(std::int64_t, std::optional<std::string>) override {}
  } none;
  for (int i = 0; i < 2000 && !sup->engines_snapshot().empty(); ++i) {  // up to 20 s
    sup->supervise_once(none);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(sup->engines_snapshot().empty());
  add_run(2, kKey);
  sup->ensure_capacity();
  ASSERT_TRUE(ended(2));
  EXPECT_NE(sup->engines_snapshot().at(0).child->pid(), first);
}

TEST_F(EngineApi, BodiesInArrayFormAndTheReportBodyReadBeforeItsLease) {
  add_run(17, kKey);
  { std::lock_guard lk(host->mu); host->leases[17] = 1; }
  // The array of the values in field order stands for the object.
  auto hb = post("/api/engine/heartbeat", R"(["engine-1", 17])", {"x-tolvane-lease: 1"});
  EXPECT_EQ(hb.status, 200) << hb.body;
  EXPECT_EQ(hb.body, R"({"active":true,"cancel":false})");
  auto rep = post("/api/engine/report", R"(["engine-1", 17, []])", {"x-tolvane-lease: 1"});
  EXPECT_EQ(rep.status, 200) << rep.body;
  ASSERT_EQ(host->reports.size(), 1u);

  struct Case {
    const char* path;
    const char* body;
    std::vector<std::string> headers;
    const char* names;  // what the 422 message names
  } cases[] = {
      {"/api/engine/heartbeat", R"(["engine-1"])", {}, "struct HeartbeatRequest with 2 elements"},
      {"/api/engine/report", R"(["engine-1", 17])", {}, "struct ReportRequest with 3 elements"},
      // A malformed event with a stale lease: the body is refused first.
      {"/api/engine/report", R"({"engine_id":"e","run_id":17,"events":[{"kind":"logs"}]})",
       {"x-tolvane-lease: 0"}, "events[0]"},
      {"/api/engine/report", R"(["e", 17, [{"kind":"nope","seq":1}]])", {"x-tolvane-lease: 0"}, "unknown variant"},
  };
  for (const auto& c : cases) {
    auto r = post(c.path, c.body, c.headers);
    EXPECT_EQ(r.status, 422) << c.body << " -> " << r.body;
    EXPECT_NE(r.body.find(c.names), std::string::npos) << r.body;
  }
  // With a sound body the stale lease is what refuses it.
  EXPECT_EQ(post("/api/engine/report", R"(["e", 17, []])", {"x-tolvane-lease: 0"}).status, 409);
  EXPECT_EQ(host->reports.size(), 1u);
}
