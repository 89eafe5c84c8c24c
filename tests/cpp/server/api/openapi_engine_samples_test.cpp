// Real answers of a server with its real engine pool, scheduler and worker registry, for the npm
// validators (openapi_samples.hpp): the queue, the engine protocol, the scheduler pause, schedules
// and a remote worker. The pool starts a stand-in engine that never asks for work; the test asks in
// its place, so the queue shows a run in line and an engine, and the work poll hands out a real
// work item.
#include <set>

#include "openapi_samples.hpp"
#include "schedules_fixture.hpp"

namespace {

using namespace schedules_test;

// Remote workers need a server token, so this server has one and every request carries it.
class OpenApiSamplesEngine : public SchedulesApi {
 protected:
  void start_with_token() {
    ServeConfig cfg;
    cfg.home = home.path.string();
    cfg.port = 0;
    cfg.python = (dir.path / "python").string();
    cfg.token = "t0ken";
    cfg.version = "3.3.1";
    auto s = Server::start_with(std::move(cfg), store, nullptr, nullptr, nullptr);
    ASSERT_TRUE(s) << s.error().text();
    srv = std::move(*s);
  }
  testhttp::Reply call(const std::string& method, const std::string& target, const std::string& body = "",
                       std::vector<std::string> extra = {}) {
    std::vector<std::string> headers{"Host: 127.0.0.1", "Authorization: Bearer t0ken"};
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    for (auto& e : extra) headers.push_back(std::move(e));
    auto c = testhttp::Conn::tcp(srv->addr().port);
    return c.exchange(testhttp::request(method, target, headers, body));
  }
};

TEST_F(OpenApiSamplesEngine, PoolSchedulerAndWorkerAnswersJson) {
  start_with_token();
  const auto f = flow("daily");
  auto created = call("POST", "/api/flows/" + std::to_string(f) + "/runs", R"({"name":"nightly"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const auto run_id = parse(created.body).find("id")->as_int();

  auto pool = pool_of(*state());
  ASSERT_TRUE(wait_for([&] { return !pool->engines_snapshot().empty(); }))
      << "waited for the pool to start an engine for the queued run";
  const auto engine = pool->engines_snapshot().front();

  auto queue = call("GET", "/api/queue");
  openapi_samples::add("GET", "/api/queue", "/api/queue (a run in line)", 200, queue.status, queue.body);
  const auto q = parse(queue.body);
  EXPECT_EQ(q.find("in_line")->as_array().size(), 1u) << queue.body;
  EXPECT_EQ(q.find("processors")->find("items")->as_array().size(), 1u) << queue.body;

  const std::string work = R"({"engine_id":")" + engine.id + R"(","pid":)" + std::to_string(engine.pid.value_or(1)) +
                           R"(,"source_dir":")" + engine.key.source_dir + R"(","module":")" + engine.key.module +
                           R"(","wait_ms":5000})";
  auto item = call("POST", "/api/engine/work", work);
  openapi_samples::add("POST", "/api/engine/work", "/api/engine/work", 200, item.status, item.body);
  const auto handed = parse(item.body);
  const auto* run = handed.find("run");
  ASSERT_TRUE(run && run->is_object()) << "the queued run is handed out: " << item.body;
  EXPECT_EQ(run->find("run_id")->as_int(), run_id);
  const std::string lease = std::to_string(run->find("lease")->as_int());

  auto report = call("POST", "/api/engine/report",
                     R"({"engine_id":")" + engine.id + R"(","run_id":)" + std::to_string(run_id) + R"(,"events":[]})",
                     {"x-tolvane-lease: " + lease});
  openapi_samples::add("POST", "/api/engine/report", "/api/engine/report", 200, report.status, report.body);

  auto counts = call("GET", "/api/counts");
  openapi_samples::add("GET", "/api/counts", "/api/counts (a run in the index)", 200, counts.status, counts.body);

  // The pause takes no body: it then holds until resumed.
  auto paused = call("POST", "/api/scheduler/pause");
  openapi_samples::add("POST", "/api/scheduler/pause", "/api/scheduler/pause (no body)", 200, paused.status,
                       paused.body);
  EXPECT_TRUE(parse(paused.body).find("paused")->as_bool()) << paused.body;
  auto info = call("GET", "/api/server");
  openapi_samples::add("GET", "/api/server", "/api/server (paused, one engine)", 200, info.status, info.body);

  // A schedule of the real scheduler, and what it will fire.
  const std::string fs = std::to_string(f);
  auto sched = call("POST", "/api/flows/" + fs + "/schedules", R"({"kind":"interval","interval":3600})");
  openapi_samples::add("POST", "/api/flows/{id}/schedules", "/api/flows/" + fs + "/schedules", 201, sched.status,
                       sched.body);
  // A run of that schedule waiting for its time, listed before the fires projected past it: the
  // upcoming list holds both kinds of entry.
  const auto sid = parse(sched.body).find("id")->as_int();
  auto later = call("POST", "/api/flows/" + fs + "/runs", R"({"name":"later","delay":600})");
  ASSERT_EQ(later.status, 201) << later.body;
  sql("UPDATE run SET schedule_id = " + std::to_string(sid) +
      " WHERE id = " + std::to_string(parse(later.body).find("id")->as_int()));
  for (const auto& [path, target] : std::vector<std::pair<std::string, std::string>>{
           {"/api/flows/{id}/schedules", "/api/flows/" + fs + "/schedules"},
           {"/api/flows/{id}/upcoming", "/api/flows/" + fs + "/upcoming?projected=2"}}) {
    auto r = call("GET", target);
    openapi_samples::add("GET", path, target, 200, r.status, r.body);
  }
  {
    auto upcoming = parse(call("GET", "/api/flows/" + fs + "/upcoming?projected=2").body);
    std::set<bool> kinds;
    for (const auto& item : upcoming.as_array()) kinds.insert(item.find("projected")->as_bool());
    EXPECT_EQ(kinds, (std::set<bool>{false, true})) << upcoming.dump();
  }

  // A remote worker: its registration, a heartbeat, and the worker list.
  auto reg = call("POST", "/api/workers/register",
                  R"({"name":"box","version":"3.9","cpus":4,"processors":2,"flows":[{"project":"p","flow":"daily",)"
                  R"("module":"etl.daily","module_hash":"0ff"}]})");
  openapi_samples::add("POST", "/api/workers/register", "/api/workers/register", 200, reg.status, reg.body);
  const std::string wid = std::to_string(parse(reg.body).find("worker_id")->as_int());
  auto beat = call("POST", "/api/workers/" + wid + "/heartbeat", R"({"meta":{"free":3}})");
  openapi_samples::add("POST", "/api/workers/{id}/heartbeat", "/api/workers/" + wid + "/heartbeat", 200, beat.status,
                       beat.body);
  for (const auto& [path, target] : std::vector<std::pair<std::string, std::string>>{
           {"/api/workers", "/api/workers"}, {"/api/workers/{id}/timeline", "/api/workers/" + wid + "/timeline"}}) {
    auto r = call("GET", target);
    openapi_samples::add("GET", path, target, 200, r.status, r.body);
  }

  if (!openapi_samples::write()) GTEST_SKIP() << "TOLVANE_OPENAPI_OUT is not set: answers checked for status only";
}

// An acquire for a run that does not exist, or that has ended, is refused with a documented status.
TEST_F(OpenApiSamplesEngine, AcquireRefusalsAreDocumentedStatuses) {
  start_with_token();
  const auto f = flow("daily");
  auto created = call("POST", "/api/flows/" + std::to_string(f) + "/runs", R"({"name":"nightly"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const auto run_id = std::to_string(parse(created.body).find("id")->as_int());
  auto cancelled = call("POST", "/api/runs/" + run_id + "/cancel");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  ASSERT_EQ(parse(cancelled.body).find("state")->find("type")->as_string(), "Cancelled") << cancelled.body;
  for (const auto& [id, status] : {std::pair{std::string("999999"), 404}, std::pair{run_id, 409}}) {
    auto r = call("POST", "/api/resources/acquire", R"({"run_id":)" + id + R"(,"resources":{"gpu":1}})");
    EXPECT_EQ(r.status, status) << r.body;
    openapi_samples::expect_documented("POST", "/api/resources/acquire", r.status);
  }
}

}  // namespace
