// The remote-worker endpoints over HTTP against a real server with its real engine pool: every
// route's main path and each error answer byte for byte.
#include <gtest/gtest.h>

#include <fstream>

#include "../fixture.hpp"
#include "core/json/parse.hpp"
#include "core/time.hpp"
#include "server/engines/engine_host.hpp"
#include "server/engines/fingerprint.hpp"
#include "server/state.hpp"
#include "store/store.hpp"
#include "store/workers.hpp"
#include "store/writes.hpp"

namespace {

namespace json = tolvane_core::json;
using namespace tolvane_server;

// Starts a real server on a free port over a store in a temporary directory and talks to it over
// HTTP, checking answers, stored rows, recorded events and the live stream. A test calls serve()
// first, which writes two small Python packages, opens the store, starts the server and stores one
// flow per package. Registration then sends flow lists built from the real fingerprints, so that
// one module matches, one drifts and one flow is unknown. Where a state is hard to reach over
// HTTP, tests write to the store, index or engine pool directly.
class WorkersApi : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order: the server goes before the store, and both go before
  // the directories they work in.
  testsrv::TempDir code;
  testsrv::TempDir home;
  std::shared_ptr<tolvane_store::Store> store;
  std::unique_ptr<Server> server;
  std::int64_t flow_a = 0, flow_b = 0;
  std::string hash_a, hash_b;

  void write(const std::string& rel, const std::string& text) {
    auto p = code.path / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  // The packages must exist before their fingerprints are computed. A failed ASSERT in here ends
  // only this helper, not the test that called it.
  void serve(std::optional<std::string> token = "t") {
    write("alpha/__init__.py", "A = 1\n");
    write("beta/__init__.py", "B = 1\n");
    auto opened = tolvane_store::Store::open(home.path);
    ASSERT_TRUE(opened);
    store = *opened;
    // Kept so that restart() comes up with the same token setting.
    token_ = token;
    start();
    auto upsert = [&](const std::string& name, const std::string& module) {
      tolvane_store::writer::UpsertFlow f;
      f.project = "p";
      f.name = name;
      f.module = module;
      f.source_dir = code.path.string();
      f.options = "{}";
      auto id = tolvane_store::upsert_flow_full(*store, f);
      EXPECT_TRUE(id);
      return id.value_or(0);
    };
    flow_a = upsert("a", "alpha");
    flow_b = upsert("b", "beta");
    // These are the hashes the server is expected to find for the same directory, so a worker
    // sending them has matching code.
    hash_a = fingerprint::compute(code.path, "alpha").value_or("");
    hash_b = fingerprint::compute(code.path, "beta").value_or("");
    ASSERT_FALSE(hash_a.empty());
  }
  std::optional<std::string> token_;
  void start() {
    ServeConfig c;
    c.home = home.path.string();
    // Port 0 lets the system choose a free port; conn() reads the real one from the server.
    c.port = 0;
    c.token = token_;
    c.version = "3.3.1";
    c.heartbeat_secs = 1;
    // There is no interpreter at this path, so no real engine can start and interfere with the
    // engines the tests put in by hand.
    c.python = "/nonexistent/python";
    auto started = Server::start_with(std::move(c), store, nullptr, nullptr, nullptr);
    ASSERT_TRUE(started) << started.error().text();
    server = std::move(*started);
  }
  // The old server is stopped and destroyed before the new one starts on the same open store. What
  // was only in memory, such as worker slots and the engine pool, is lost, while the rows remain.
  // References obtained from state() before this call must not be used after it.
  void restart() {
    server->stop();
    server.reset();
    start();
  }
  void TearDown() override {
    // The server is null when serve() failed before starting it.
    if (server) server->stop();
  }

  AppState& state() { return *server->state(); }
  testhttp::Conn conn() { return testhttp::Conn::tcp(server->addr().port); }

  // Opens a new connection for each request and sends the token that serve() uses by default.
  // Extra headers are added after the standard ones.
  testhttp::Reply call(const std::string& method, const std::string& target, const std::string& body = "",
                       std::vector<std::string> extra = {}) {
    std::vector<std::string> h{"Host: 127.0.0.1", "Authorization: Bearer t"};
    if (!body.empty()) h.push_back("Content-Type: application/json");
    for (auto& e : extra) h.push_back(e);
    auto c = conn();
    return c.exchange(testhttp::request(method, target, h, body));
  }
  testhttp::Reply post(const std::string& target, const std::string& body = "", std::vector<std::string> extra = {}) {
    return call("POST", target, body, std::move(extra));
  }

  // Three flows with three outcomes: alpha carries the right hash, beta carries "0ff" and so
  // drifts unless the caller passes a hash, and x/y is not known to the server and is refused. An
  // empty argument means the drifting hash.
  std::string flows_json(const std::string& b_hash = "") {
    return R"([{"project":"p","flow":"a","module":"alpha","module_hash":")" + hash_a +
           R"("},{"project":"p","flow":"b","module":"beta","module_hash":")" + (b_hash.empty() ? "0ff" : b_hash) +
           R"("},{"project":"x","flow":"y","module":"m","module_hash":"h"}])";
  }
  // The worker has 4 CPUs and offers 2 processors. The extra text is pasted right after the flow
  // list, so it has to begin with a comma.
  testhttp::Reply register_box(const std::string& name = "box", const std::string& extra = "",
                               std::vector<std::string> headers = {}) {
    return post("/api/workers/register",
                R"({"name":")" + name + R"(","version":"3.9","cpus":4,"processors":2,"flows":)" + flows_json() + extra +
                    "}",
                std::move(headers));
  }
  static json::Value parse(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
  }
  // Answers the payloads of one kind, oldest first. The filter is applied here, not in the SQL.
  std::vector<std::string> events(const std::string& kind) {
    std::vector<std::string> out;
    auto r = state().store->with_reader(
        [&](tolvane_store::Connection& c) -> std::expected<void, tolvane_store::StoreError> {
          auto st = c.prepare("SELECT kind, payload FROM event ORDER BY id");
          if (!st) return std::unexpected(tolvane_store::StoreError(st.error()));
          for (;;) {
            auto row = st->step();
            if (!row || !*row) return {};
            if (std::string(st->column_text(0)) == kind) out.emplace_back(st->column_text(1));
          }
        });
    EXPECT_TRUE(r);
    return out;
  }
};

TEST_F(WorkersApi, RegistrationWithoutAServerTokenIsRefused) {
  serve(std::nullopt);
  auto c = conn();
  // Sent by hand because post() would add an Authorization header. The name and the version would
  // be refused as well, so the 403 shows that the missing token is judged first.
  auto r = c.exchange(testhttp::request("POST", "/api/workers/register", {"Host: 127.0.0.1", "Content-Type: application/json"},
                                        R"({"name":"server","version":"9","cpus":1})"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":"remote workers need a server token: set [server] token or start serve with --token"})");
}

TEST_F(WorkersApi, RegistrationChecksAndBodyRefusals) {
  serve();
  struct Case {
    std::string body;
    int status;
    std::string answer;  // whole body, or a part of a plain-text refusal
    bool whole = true;
  };
  // "03.1" is refused against 3.3.1, so the major version is not compared as a number. " SERVER "
  // is refused like "server", so the reserved name is matched after trimming and without regard to
  // case.
  const Case cases[] = {
      {R"({"name":"box","version":"4.0.0","cpus":1})", 409,
       R"({"error":"worker version 4.0.0 and server version 3.3.1 differ in their major version"})"},
      {R"({"name":"box","version":"03.1","cpus":1})", 409,
       R"({"error":"worker version 03.1 and server version 3.3.1 differ in their major version"})"},
      {R"({"name":"  ","version":"3","cpus":1})", 422, R"({"error":"a worker needs a name"})"},
      {R"({"name":" SERVER ","version":"3","cpus":1})", 422,
       R"({"error":"\"server\" names the server's own processors; start the worker with another --name"})"},
      {R"({"version":"3"})", 422, "missing field `name`", false},
      {R"({"name":"b","version":"3","cpus":1,"processors":null})", 422, "invalid type: null", false},
      {R"({"name":"b","version":"3","cpus":1,"flows":[{"project":"p","flow":"a","module":"alpha"}]})", 422,
       "flows[0]: missing field `module_hash`", false},
      {R"("box")", 422, "struct RegisterBody", false},
  };
  for (const auto& c : cases) {
    auto r = post("/api/workers/register", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (c.whole)
      EXPECT_EQ(r.body, c.answer) << c.body;
    else
      EXPECT_NE(r.body.find(c.answer), std::string::npos) << c.body << " -> " << r.body;
  }
  // A refused registration must not leave a worker row behind.
  auto none = tolvane_store::workers::list_workers(*state().store);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(WorkersApi, RegisterJudgesFlowsClampsAndKeepsTheIdOnReRegistration) {
  serve();
  // The name is trimmed, 0 CPUs are raised to 1, and the 16 processors are then cut to that one
  // CPU. The first X-Forwarded-For entry wins over both X-Real-IP and the address the worker sent.
  auto r = post("/api/workers/register",
                R"({"name":" box ","version":"3","cpus":0,"processors":16,"meta":{"address":"mine","k":1},"flows":)" +
                    flows_json() + "}",
                {"X-Forwarded-For: 10.0.0.1 , 10.0.0.2", "X-Real-IP: 10.9.9.9"});
  ASSERT_EQ(r.status, 200) << r.body;
  // The interval is 5 although the server is configured with 1. Refused entries are named as
  // project/flow, drift by module.
  EXPECT_EQ(r.body, R"({"worker_id":1,"heartbeat_secs":5,"state":"online","refused":["x/y"],"drift":["beta"]})");
  auto w = tolvane_store::workers::get_worker(*state().store, 1);
  ASSERT_TRUE(w && *w);
  EXPECT_EQ((*w)->name, "box");
  EXPECT_EQ((*w)->cpus, 1);
  EXPECT_EQ((*w)->processors, 1);
  EXPECT_EQ(json::Value((*w)->meta).dump(), R"({"address":"10.0.0.1","k":1})");

  // The forwarded address is display only; an unusable header leaves meta as sent.
  auto again = post("/api/workers/register", R"({"name":"box","version":"3.0","cpus":4,"meta":{"address":"mine"}})",
                    {"X-Forwarded-For: 10.0.0.1\xc3\xa9", "X-Real-IP: 10.9.9.9"});
  // The name decides the identity, so the id stays 1. This body has no flows, hence nothing
  // refused or drifting.
  EXPECT_EQ(again.body, R"({"worker_id":1,"heartbeat_secs":5,"state":"online","refused":[],"drift":[]})");
  w = tolvane_store::workers::get_worker(*state().store, 1);
  // The non-ASCII byte makes the first header unusable, and X-Real-IP is not tried instead. The
  // new meta replaces the old one, so k is gone.
  EXPECT_EQ(json::Value((*w)->meta).dump(), R"({"address":"mine"})");
  EXPECT_EQ(events("worker.registered").size(), 2u);
  EXPECT_EQ(events("worker.registered")[0],
            R"({"drift":["beta"],"name":"box","refused":["x/y"],"version":"3","worker_id":1})");
}

TEST_F(WorkersApi, HeartbeatDeliversCommandsOnceMergesMetaAndReportsDrift) {
  serve();
  // The register flag tells a worker the server does not know to register again instead of
  // repeating its heartbeat.
  EXPECT_EQ(post("/api/workers/5/heartbeat", "{}").body, R"({"error":"unknown worker","register":true})");
  EXPECT_EQ(post("/api/workers/5/heartbeat", "{}").status, 409);
  ASSERT_EQ(register_box().status, 200);

  // The worker sends its own "drift" key in meta to show further down that the server's value
  // overrides it.
  auto hb = post("/api/workers/1/heartbeat", R"({"meta":{"free":3,"drift":"mine"}})");
  ASSERT_EQ(hb.status, 200) << hb.body;
  auto v = parse(hb.body);
  EXPECT_EQ(v.find("commands")->dump(), "[]");
  EXPECT_EQ(v.find("state")->as_string(), "online");
  EXPECT_EQ(v.find("drift")->dump(), R"(["beta"])");
  EXPECT_EQ(v.find("stats")->find("by_flow")->dump(), "[]");
  EXPECT_EQ(v.find("stats")->find("engines")->dump(), "[]");

  // A drain command is taken by exactly one heartbeat.
  ASSERT_EQ(post("/api/workers/1/drain").status, 200);
  v = parse(post("/api/workers/1/heartbeat", "{}").body);
  EXPECT_EQ(v.find("commands")->dump(), R"([{"cmd":"drain"}])");
  EXPECT_EQ(v.find("state")->as_string(), "draining");
  v = parse(post("/api/workers/1/heartbeat", R"({"flows":null})").body);
  // Already delivered with the previous heartbeat, so it must not be sent twice.
  EXPECT_EQ(v.find("commands")->dump(), "[]");

  auto w = tolvane_store::workers::get_worker(*state().store, 1);
  // "free" came with the first heartbeat and survived two that had no meta, so meta is merged
  // here, not replaced. The drift list is intact too: null flows leave the stored list alone.
  EXPECT_EQ(json::Value((*w)->meta).dump(), R"({"drift":["beta"],"free":3})");
  EXPECT_EQ((*w)->state, "draining");

  // A new flow list whose beta hash matches ends the drift; an empty list leaves nothing runnable.
  v = parse(post("/api/workers/1/heartbeat", R"({"flows":)" + flows_json(hash_b) + "}").body);
  EXPECT_EQ(v.find("drift")->dump(), "[]");
  v = parse(post("/api/workers/1/heartbeat", R"({"flows":[]})").body);
  EXPECT_EQ(v.find("drift")->dump(), "[]");
  // A worker with nothing runnable has no entry at all, rather than an entry with zero.
  auto counts = tolvane_store::workers::worker_flow_counts(*state().store);
  ASSERT_TRUE(counts);
  EXPECT_TRUE(counts->empty());

  const std::pair<std::string, std::string> refusals[] = {
      {R"({"engines":null})", "invalid type: null"},
      {R"({"meta":{},"meta":{}})", "duplicate field `meta`"},
      {R"(3)", "struct HeartbeatBody"},
  };
  for (const auto& [body, text] : refusals) {
    auto r = post("/api/workers/1/heartbeat", body);
    EXPECT_EQ(r.status, 422) << body;
    EXPECT_NE(r.body.find(text), std::string::npos) << r.body;
  }
}

TEST_F(WorkersApi, OfflineWorkerComesBackWithItsNextHeartbeat) {
  serve();
  ASSERT_EQ(register_box().status, 200);
  // Taken after registration, so that its stream messages are not counted below.
  const auto before = state().stream.latest();
  ASSERT_EQ(post("/api/workers/1/leave").status, 204);
  EXPECT_EQ(post("/api/workers/1/drain").body, R"({"error":"the worker is offline"})");
  EXPECT_EQ(post("/api/workers/1/resume").status, 409);
  ASSERT_EQ(events("worker.offline").size(), 1u);
  // "left" records that the worker signed off by itself.
  EXPECT_EQ(events("worker.offline")[0], R"({"left":true,"name":"box","worker_id":1})");

  // A plain heartbeat is enough to come back; no new registration is needed.
  auto v = parse(post("/api/workers/1/heartbeat", "{}").body);
  EXPECT_EQ(v.find("state")->as_string(), "online");
  (void)post("/api/workers/1/heartbeat", "{}");
  auto w = tolvane_store::workers::get_worker(*state().store, 1);
  EXPECT_EQ((*w)->state, "online");
  // leave, then one "worker.updated" for the way back online, none for the next heartbeat.
  int updated = 0;
  for (const auto& e : state().stream.backlog())
    if (e->seq > before && e->kind == "worker.updated") ++updated;
  EXPECT_EQ(updated, 2);
  EXPECT_EQ(post("/api/workers/9/leave").body, R"({"error":"worker not found"})");
}

TEST_F(WorkersApi, ListDrainResumeAndPatch) {
  serve();
  EXPECT_EQ(call("GET", "/api/workers").body, "[]");
  // Registered in reverse alphabetical order: "zed" gets id 1 and "abe" id 2, but the list is
  // sorted by name, so "abe" stands at index 0.
  ASSERT_EQ(register_box("zed").status, 200);
  ASSERT_EQ(register_box("abe").status, 200);
  (void)post("/api/workers/2/heartbeat", "{}");
  auto list = parse(call("GET", "/api/workers").body);
  ASSERT_EQ(list.as_array().size(), 2u);
  const auto& abe = list.as_array()[0];
  EXPECT_EQ(abe.find("name")->as_string(), "abe");
  EXPECT_EQ(abe.find("flows")->as_int(), 1);  // two stored flows, one drifting module
  EXPECT_EQ(abe.find("drift")->dump(), R"(["beta"])");
  EXPECT_EQ(list.as_array()[1].find("drift")->dump(), "[]");  // no heartbeat yet: no drift stored
  // Flow x/y was refused at registration and is not stored, which leaves two of the three sent.
  EXPECT_EQ(list.as_array()[1].find("flows")->as_int(), 2);

  auto drained = post("/api/workers/1/drain");
  ASSERT_EQ(drained.status, 200);
  // Drain, resume and patch answer with the whole worker list; index 1 is "zed", the worker with
  // id 1.
  EXPECT_EQ(parse(drained.body).as_array()[1].find("state")->as_string(), "draining");
  auto resumed = parse(post("/api/workers/1/resume").body);
  EXPECT_EQ(resumed.as_array()[1].find("state")->as_string(), "online");
  EXPECT_EQ(post("/api/workers/9/drain").body, R"({"error":"worker not found"})");

  struct Case {
    std::string target, body;
    int status;
    std::string answer;
  };
  // The upper bound is the 4 CPUs, not the 2 processors offered at registration. -1 gets the same
  // range answer, so it passes the body reader and is refused by the range check.
  const Case cases[] = {
      {"/api/workers/1", R"({"processors":0})", 422, R"({"error":"processors must be between 1 and 4, the worker's CPU count"})"},
      {"/api/workers/1", R"({"processors":5})", 422, R"({"error":"processors must be between 1 and 4, the worker's CPU count"})"},
      {"/api/workers/1", R"({"processors":-1})", 422, R"({"error":"processors must be between 1 and 4, the worker's CPU count"})"},
      {"/api/workers/9", R"({"processors":1})", 404, R"({"error":"worker not found"})"},
  };
  for (const auto& c : cases) {
    auto r = call("PATCH", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // Worker 9 does not exist, yet the answer is 422 and not 404: the body is judged before the
  // worker is looked up.
  auto missing = call("PATCH", "/api/workers/9", "{}");
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.body.find("missing field `processors`"), std::string::npos) << missing.body;
  auto ok = call("PATCH", "/api/workers/1", R"({"processors":4})");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(parse(ok.body).as_array()[1].find("processors")->as_int(), 4);
  EXPECT_EQ(call("POST", "/api/workers/x/drain").status, 400);
}

TEST_F(WorkersApi, ForgetRefusesALiveWorkerAndEndsTheRunsItsEnginesHeld) {
  serve();
  ASSERT_EQ(register_box().status, 200);
  EXPECT_EQ(call("DELETE", "/api/workers/1").body,
            R"({"error":"only an offline worker can be forgotten; drain it and stop its process first"})");
  EXPECT_EQ(call("DELETE", "/api/workers/9").body, R"({"error":"worker not found"})");

  tolvane_store::writer::CreateRun cr;
  cr.flow_id = flow_a;
  cr.name = "held";
  auto run = tolvane_store::create_run_full(*state().store, cr);
  ASSERT_TRUE(run) << run.error().message();
  const std::int64_t run_id = run->first;
  // The run goes straight to Running in the store, without any engine having started it.
  ASSERT_TRUE(tolvane_store::transition_run(*state().store, run_id,
                                            tolvane_core::State::make(tolvane_core::StateType::Running), true));
  auto r = state().store->get_run(run_id);
  ASSERT_TRUE(r && *r);
  // Writing to the store bypasses the server's memory, so the run is also put into the active
  // index and an engine holding it into the pool. Forgetting the worker finds the run through that
  // engine.
  state().index.insert_run(**r, EngineKey{});
  state().supervisor->adopt_engine(AdoptedEngine{"w1-1", EngineKey{code.path.string(), "alpha", false, 0},
                                                 std::nullopt, run_id, 1, {}});

  ASSERT_EQ(post("/api/workers/1/leave").status, 204);
  auto gone = call("DELETE", "/api/workers/1");
  EXPECT_EQ(gone.status, 204);
  auto after = state().store->get_run(run_id);
  ASSERT_TRUE(after && *after);
  // Nobody is left to finish the run, so forgetting the worker has to end it.
  EXPECT_EQ((*after)->state.type, tolvane_core::StateType::Crashed);
  EXPECT_EQ(call("GET", "/api/workers").body, "[]");
  EXPECT_EQ(post("/api/workers/1/heartbeat", "{}").body, R"({"error":"unknown worker","register":true})");
  EXPECT_TRUE(pool_of(state())->engines_snapshot().empty());
}

// A forgotten worker's id is not given to the next worker: the forgotten worker's heartbeats are
// told to register again, and the engines it left asking for work under that id go from the pool
// once a worker registers.
TEST_F(WorkersApi, AForgottenWorkersIdIsNotGivenAgainAndItsEnginesGo) {
  serve();
  ASSERT_EQ(register_box("old").status, 200);
  ASSERT_EQ(post("/api/workers/1/leave").status, 204);
  ASSERT_EQ(call("DELETE", "/api/workers/1").status, 204);
  auto pool = pool_of(state());
  ASSERT_TRUE(pool);
  (void)pool->take_work("w1-1", 4242, EngineKey{code.path.string(), "alpha", false, 0});
  // The pool accepts the engine although its worker is gone; this is the leftover that the next
  // registration must clear.
  ASSERT_EQ(pool->engines_snapshot().size(), 1u);

  auto other = register_box("new");
  ASSERT_EQ(other.status, 200);
  // With id 1 given again, the old worker's heartbeats would be taken for those of the new one.
  EXPECT_EQ(parse(other.body)["worker_id"].as_int(), 2);
  EXPECT_EQ(post("/api/workers/1/heartbeat", R"({"meta":{"from":"old"}})").body,
            R"({"error":"unknown worker","register":true})");
  EXPECT_TRUE(pool->engines_snapshot().empty());
  auto listed = parse(call("GET", "/api/workers").body);
  ASSERT_EQ(listed.as_array().size(), 1u);
  // The old worker's refused heartbeat must not have touched the new worker's meta.
  EXPECT_FALSE(listed.as_array()[0]["meta"].as_object().contains("from"));
}

TEST_F(WorkersApi, TimelineOfTheServerAndOfAWorker) {
  serve();
  ASSERT_EQ(register_box().status, 200);
  const std::int64_t now = tolvane_core::now_micros();
  // Creates a Scheduled run due the given number of seconds from now; a negative number lies in
  // the past.
  auto due = [&](std::int64_t flow, std::int64_t in_secs) {
    tolvane_store::writer::CreateRun cr;
    cr.flow_id = flow;
    cr.name = "r";
    cr.scheduled_time = now + in_secs * 1'000'000;
    cr.state = tolvane_core::State::make(tolvane_core::StateType::Scheduled);
    return tolvane_store::create_run_full(*state().store, cr)->first;
  };
  const auto later_a = due(flow_a, 1200);
  const auto soon_b = due(flow_b, 600);
  (void)due(flow_a, 7200);  // beyond the hour
  // Due ten hours ago, then claimed for processor 2 of "box" and set Running, so it belongs to
  // that worker's timeline and not to the server's.
  auto started = due(flow_a, -36000);
  ASSERT_TRUE(tolvane_store::claim_run(*state().store, started, "box", 2, std::nullopt));
  ASSERT_TRUE(tolvane_store::transition_run(*state().store, started,
                                            tolvane_core::State::make(tolvane_core::StateType::Running), true));

  // Id 0 stands for the server itself. The local name hides the fixture's server pointer in this
  // test, but call() still uses the member.
  auto server = parse(call("GET", "/api/workers/0/timeline").body);
  EXPECT_EQ(server.find("host")->as_string(), "server");
  EXPECT_EQ(server.find("runs")->dump(), "[]");
  ASSERT_EQ(server.find("next")->as_array().size(), 2u);
  // Ordered by due time, not by creation: soon_b is due in 600 s, later_a in 1200 s.
  EXPECT_EQ(server.find("next")->as_array()[0].find("run_id")->as_int(), soon_b);

  // The unknown parameter is ignored. A larger "hours" does not widen the upcoming part: the run
  // due in 7200 s stays out of "next".
  auto box = call("GET", "/api/workers/1/timeline?hours=100&other=1");
  ASSERT_EQ(box.status, 200) << box.body;
  auto v = parse(box.body);
  EXPECT_EQ(v.find("host")->as_string(), "box");
  ASSERT_EQ(v.find("runs")->as_array().size(), 1u);  // started ten hours ago, still running
  EXPECT_EQ(v.find("runs")->as_array()[0].find("processor")->as_int(), 2);
  EXPECT_TRUE(v.find("runs")->as_array()[0].find("end")->is_null());
  ASSERT_EQ(v.find("next")->as_array().size(), 1u);  // beta drifts on the worker
  // A planned run has no processor, state or end yet. Its start is the due time in µs, so 1200 s
  // adds 1,200,000,000.
  EXPECT_NE(box.body.find(R"("next":[{"run_id":)" + std::to_string(later_a) + R"(,"flow":"a","processor":null,"state":null,"start":)" +
                             std::to_string(now + 1'200'000'000) + R"(,"end":null}]})"),
            std::string::npos)
      << box.body;

  EXPECT_EQ(call("GET", "/api/workers/7/timeline").body, R"({"error":"worker not found"})");
  auto bad = call("GET", "/api/workers/1/timeline?hours=-1");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.rfind("Failed to deserialize query string: ", 0), 0u) << bad.body;
  // A repeated parameter is refused, not settled by taking the first or last value.
  EXPECT_EQ(call("GET", "/api/workers/1/timeline?hours=1&hours=2").status, 400);
}

TEST_F(WorkersApi, CommandsOfAHeartbeatThatCannotAnswerWaitForTheNextOne) {
  serve();
  ASSERT_EQ(register_box().status, 200);
  // Installs or drops a trigger that aborts updates of last_seen_at on the worker table. The
  // heartbeat then fails in the store while a command is waiting for delivery.
  auto sql = [&](bool create) {
    auto r = state().store->write([create](tolvane_store::Connection& c) -> std::expected<void, tolvane_store::StoreError> {
      auto st = create ? c.prepare("CREATE TRIGGER refuse_touch BEFORE UPDATE OF last_seen_at ON worker "
                                   "BEGIN SELECT RAISE(ABORT, 'touch refused'); END")
                       : c.prepare("DROP TRIGGER refuse_touch");
      if (!st) return std::unexpected(tolvane_store::StoreError(st.error()));
      if (auto x = st->run(); !x) return std::unexpected(tolvane_store::StoreError(x.error()));
      return {};
    });
    ASSERT_TRUE(r);
  };
  // Queued in the pool directly, so the worker's state is not changed along with it.
  state().supervisor->command_worker(1, json::Value::object({{"cmd", "resume"}}));
  sql(true);
  auto failed = post("/api/workers/1/heartbeat", "{}");
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("touch refused"), std::string::npos) << failed.body;
  sql(false);
  // The failed heartbeat put the command back, so this one delivers it, and the one after it finds
  // the queue empty.
  auto v = parse(post("/api/workers/1/heartbeat", "{}").body);
  EXPECT_EQ(v.find("commands")->dump(), R"([{"cmd":"resume"}])");
  EXPECT_EQ(parse(post("/api/workers/1/heartbeat", "{}").body).find("commands")->dump(), "[]");
}

TEST_F(WorkersApi, AfterAServerRestartOnlineWorkersAreOfflineAndDrainedOnesStayDrained) {
  serve();
  ASSERT_EQ(register_box("box").status, 200);
  ASSERT_EQ(register_box("kept").status, 200);
  ASSERT_EQ(post("/api/workers/2/drain").status, 200);
  restart();
  // Fetches the state and the row anew on each call, so it reads through the restarted server.
  auto stored = [&](std::int64_t id) { return tolvane_store::workers::get_worker(*state().store, id).value()->state; };
  EXPECT_EQ(stored(1), "offline");
  EXPECT_EQ(stored(2), "draining");
  EXPECT_EQ(call("GET", "/api/workers/1/timeline").status, 200);
  // Taken after the restart, so only changes caused by the two heartbeats are counted.
  const auto before = state().stream.latest();
  EXPECT_EQ(parse(post("/api/workers/1/heartbeat", "{}").body).find("state")->as_string(), "online");
  EXPECT_EQ(parse(post("/api/workers/2/heartbeat", "{}").body).find("state")->as_string(), "draining");
  EXPECT_EQ(stored(1), "online");
  EXPECT_EQ(stored(2), "draining");
  std::vector<std::string> keys;
  for (const auto& e : state().stream.backlog())
    if (e->seq > before && e->kind == "worker.updated") keys.push_back(e->key);
  // Only worker 1 changed state, from offline to online. Worker 2 was draining before and after,
  // so its heartbeat announces nothing.
  EXPECT_EQ(keys, std::vector<std::string>{"1"});
  auto list = parse(call("GET", "/api/workers").body);
  EXPECT_EQ(list.as_array()[0].find("state")->as_string(), "online");  // "box"
  EXPECT_EQ(list.as_array()[1].find("state")->as_string(), "draining");  // "kept"
}

}  // namespace
