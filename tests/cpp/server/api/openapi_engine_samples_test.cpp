// Real answers of the queue and the engine protocol, from a server with its real engine pool, for
// the npm validators (openapi_samples.hpp). The pool starts a stand-in engine that never asks for
// work; the test asks in its place, so the queue shows a run in line and an engine, and the work
// poll hands out a real work item.
#include "openapi_samples.hpp"
#include "schedules_fixture.hpp"

namespace {

using namespace schedules_test;

using OpenApiSamplesEngine = SchedulesApi;

TEST_F(OpenApiSamplesEngine, QueueAndEngineProtocolAnswerJson) {
  start();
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

  auto c = testhttp::Conn::tcp(srv->addr().port);
  auto report = c.exchange(testhttp::request(
      "POST", "/api/engine/report",
      {"Host: 127.0.0.1", "Content-Type: application/json", "x-tolvane-lease: " + lease},
      R"({"engine_id":")" + engine.id + R"(","run_id":)" + std::to_string(run_id) + R"(,"events":[]})"));
  openapi_samples::add("POST", "/api/engine/report", "/api/engine/report", 200, report.status, report.body);

  auto counts = call("GET", "/api/counts");
  openapi_samples::add("GET", "/api/counts", "/api/counts (a run in the index)", 200, counts.status, counts.body);

  // The pause takes no body: it then holds until resumed.
  auto c2 = testhttp::Conn::tcp(srv->addr().port);
  auto paused = c2.exchange(testhttp::request("POST", "/api/scheduler/pause", {"Host: 127.0.0.1"}, ""));
  openapi_samples::add("POST", "/api/scheduler/pause", "/api/scheduler/pause (no body)", 200, paused.status,
                       paused.body);
  EXPECT_TRUE(parse(paused.body).find("paused")->as_bool()) << paused.body;
  auto info = call("GET", "/api/server");
  openapi_samples::add("GET", "/api/server", "/api/server (paused, one engine)", 200, info.status, info.body);

  if (!openapi_samples::write()) GTEST_SKIP() << "TOLVANE_OPENAPI_OUT is not set: answers checked for status only";
}

}  // namespace
