// The live stream on a real server: clients reading while runs change state through the run
// transition, replay after `since`, collapsing inside the batch window, "resync" for a reader that
// fell behind, refusals of the query and the end of the stream at shutdown.
#include <atomic>
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "reads_fixture.hpp"
#include "sse_client.hpp"

namespace {

using reads_test::ReadsServer;
namespace json = tolvane_core::json;
using tolvane_core::State;
using tolvane_core::StateType;

class Stream : public ReadsServer {
 protected:
  std::vector<int64_t> make_runs(int n) {
    int64_t f = flow("etl");
    std::vector<int64_t> ids;
    for (int i = 0; i < n; ++i)
      ids.push_back(run(f, "r" + std::to_string(i), ", state_type, state_name, state_timestamp",
                        ", 'Scheduled', 'Scheduled', 1"));
    return ids;
  }
  void finish(int64_t id) {
    for (auto type : {StateType::Running, StateType::Completed}) {
      auto r = state().transition_run(id, State::make(type), true);
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_TRUE(std::holds_alternative<tolvane_server::Applied>(*r));
    }
  }
  std::unique_ptr<ssetest::Client> connect(const std::string& query = "", int rcvbuf = 0) {
    auto c = std::make_unique<ssetest::Client>();
    EXPECT_TRUE(c->open(port(), "/api/stream" + query, rcvbuf));
    EXPECT_TRUE(c->read_head());
    EXPECT_EQ(c->status, 200);
    return c;
  }
  // Reads until every run of `runs` showed Completed in a "run.updated"; returns the run.updated
  // events in arrival order.
  static std::vector<ssetest::Event> until_completed(ssetest::Client& c, const std::vector<int64_t>& runs,
                                                     uint64_t* last_id = nullptr) {
    std::set<int64_t> open(runs.begin(), runs.end());
    std::vector<ssetest::Event> out;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!open.empty() && std::chrono::steady_clock::now() < until) {
      auto e = c.next(1000);
      if (!e) continue;
      if (e->id && last_id) *last_id = std::max(*last_id, *e->id);
      if (e->kind != "run.updated") continue;
      out.push_back(*e);
      auto v = json::parse(e->data);
      if (v && v->find("state")->find("type")->as_string() == "Completed") open.erase(v->find("id")->as_int());
    }
    EXPECT_TRUE(open.empty()) << open.size() << " runs never showed Completed";
    return out;
  }
};

TEST_F(Stream, EveryRunUpdateArrivesInSequenceOrderWhileRunsChange) {
  auto runs = make_runs(40);
  auto c = connect();
  auto hello = c->next();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->kind, "hello");
  EXPECT_FALSE(hello->id.has_value());
  const uint64_t latest = state().stream.latest();
  EXPECT_EQ(hello->data, "{\"latest\":" + std::to_string(latest) + ",\"since\":" + std::to_string(latest) + "}");

  std::thread writer([&] {
    for (auto id : runs) finish(id);
  });
  auto updates = until_completed(*c, runs);
  writer.join();
  ASSERT_FALSE(updates.empty());
  for (std::size_t i = 1; i < updates.size(); ++i)
    EXPECT_LT(*updates[i - 1].id, *updates[i].id) << "run.updated out of sequence at " << i;
  // The frame's data is the run's JSON with sorted keys, one line.
  auto v = json::parse(updates.back().data);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("id")->as_int(), runs.back());
}

TEST_F(Stream, ReconnectingWithSinceGetsTheMissedEvents) {
  auto runs = make_runs(10);
  std::vector<int64_t> first(runs.begin(), runs.begin() + 5), second(runs.begin() + 5, runs.end());
  uint64_t last = 0;
  {
    auto a = connect();
    ASSERT_TRUE(a->next());  // hello
    for (auto id : first) finish(id);
    until_completed(*a, first, &last);
  }
  ASSERT_GT(last, 0u);
  for (auto id : second) finish(id);  // while nobody listens

  auto b = connect("?since=" + std::to_string(last));
  auto hello = b->next();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->kind, "hello");
  EXPECT_NE(hello->data.find("\"since\":" + std::to_string(last) + "}"), std::string::npos);
  std::vector<ssetest::Event> replayed;
  uint64_t seen_max = 0;
  auto updates = until_completed(*b, second, &seen_max);
  for (const auto& e : updates) {
    EXPECT_GT(*e.id, last);
    auto v = json::parse(e.data);
    EXPECT_TRUE(std::find(second.begin(), second.end(), v->find("id")->as_int()) != second.end());
  }
  // Replay is not collapsed: both updates of every missed run come back.
  EXPECT_EQ(updates.size(), 2 * second.size());

  // A resume point beyond the newest event (a restarted server): no replay, live events follow.
  auto c = connect("?since=100000000");
  auto h = c->next();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->data, "{\"latest\":" + std::to_string(state().stream.latest()) + ",\"since\":100000000}");
  state().stream.publish("run.updated", "x", json::Value::object({{"id", 1}}));
  auto live = c->next();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->kind, "run.updated");
}

TEST_F(Stream, BurstsCollapseByKindAndKeyInOneWindow) {
  auto c = connect();
  ASSERT_TRUE(c->next());
  auto& s = state().stream;
  const uint64_t base = s.latest();
  s.publish("run.updated", "7", json::Value::object({{"n", 1}}));
  s.publish("run.updated", "8", json::Value::object({{"n", 2}}));
  s.publish("log.appended", "7", json::Value::object({{"n", 3}}));
  s.publish("run.updated", "7", json::Value::object({{"n", 4}}));
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto e = c->next();
    ASSERT_TRUE(e);
    got.push_back(std::to_string(*e->id - base) + " " + e->kind + " " + e->data);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"4 run.updated {\"n\":4}", "2 run.updated {\"n\":2}",
                                           "3 log.appended {\"n\":3}"}));
}

TEST_F(Stream, ASlowReaderGetsResyncAndTheServerKeepsServing) {
  auto slow = connect("", 4096);
  // Distinct keys, so nothing collapses: enough to fill the socket buffers, the 256 frames and
  // then the broadcast channel of this subscriber.
  auto& s = state().stream;
  const std::string pad(64, 'p');
  const int flood = 320'000;
  for (int i = 0; i < flood; ++i) s.publish("log.appended", std::to_string(i), json::Value::object({{"p", pad}}));

  // Meanwhile other requests and new clients are served.
  EXPECT_EQ(get("/api/runs").status, 200);
  auto fresh = connect();
  ASSERT_TRUE(fresh->next());
  s.publish("run.updated", "marker", json::Value::object({{"marker", true}}));
  auto m = fresh->next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "{\"marker\":true}");

  // The slow reader now reads: after what was already on its way it is told to resync, then gets
  // what the broadcast channel still holds (up to its 131,072 slots of the flood) and live events
  // again. Reading that much takes minutes on a loaded machine under the sanitizers.
  bool resync = false, marker_after = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (std::chrono::steady_clock::now() < until && !marker_after) {
    auto e = slow->next(2000);
    if (!e) {
      if (resync) s.publish("run.updated", "marker", json::Value::object({{"marker", true}}));
      continue;
    }
    if (e->kind == "resync") {
      resync = true;
      auto v = json::parse(e->data);
      ASSERT_TRUE(v);
      EXPECT_EQ(v->find("latest")->as_int(), static_cast<int64_t>(*e->id));
    }
    if (resync && e->data == "{\"marker\":true}") marker_after = true;
  }
  EXPECT_TRUE(resync);
  EXPECT_TRUE(marker_after);

  // A resume point that left the backlog gives one "resync" instead of a replay.
  auto old = connect("?since=1");
  ASSERT_TRUE(old->next());
  auto r = old->next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "resync");
  EXPECT_EQ(*r->id, s.latest());
}

TEST_F(Stream, QueryRefusalsAndTheEndAtShutdown) {
  for (const char* q : {"?since=abc", "?since=-1", "?since=", "?since=1&since=2", "?since=18446744073709551616"}) {
    auto r = get(std::string("/api/stream") + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << q;
  }
  auto c = connect("?other=1");
  EXPECT_NE(c->head.find("text/event-stream"), std::string::npos);
  EXPECT_NE(c->head.find("cache-control: no-cache"), std::string::npos);
  EXPECT_NE(c->head.find("x-accel-buffering: no"), std::string::npos);
  ASSERT_TRUE(c->next());
  std::thread stopper([&] { server->stop(); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!c->ended && std::chrono::steady_clock::now() < until) c->next(500);
  stopper.join();
  EXPECT_TRUE(c->ended);
}

}  // namespace
