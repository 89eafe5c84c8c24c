// Stopping a server with work of every kind in flight: deliveries queued for waiting runs, a rule
// firing whose webhook gets no answer, an engine's long poll and a stream client. Stop must end
// and join every thread the server and its store started, so that the process's thread count is
// back where it was, and a process that exits right after stop returns exits cleanly (under the
// sanitizers a thread still reading the store while the exit handlers run is reported).
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/json/write.hpp"
#include "fixture.hpp"
#include "server/rules/runtime.hpp"
#include "server/server.hpp"
#include "server/state.hpp"
#include "server/threads.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace {

namespace json = tolvane_core::json;
namespace w = tolvane_store::writer;
using tolvane_core::State;
using tolvane_core::StateType;
using namespace tolvane_server;

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// A loopback listener that takes connections into its backlog and never answers them.
struct SilentPeer {
  int fd = -1;
  int port = 0;
  SilentPeer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentPeer() {
    hang_up();
    if (fd >= 0) ::close(fd);
  }
  // Waits for the next connection and keeps it open without a word.
  bool take_connection(int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    held.push_back(c);
    return true;
  }
  void hang_up() {
    for (int c : held) ::close(c);
    held.clear();
  }
  std::vector<int> held;
};

// One server life: start, put work of every kind in flight, stop, release the server and its
// store.
void serve_and_stop_busy(const std::filesystem::path& home, SilentPeer& peer) {
  auto opened = tolvane_store::Store::open(home);
  ASSERT_TRUE(opened) << opened.error().message();
  auto store = *opened;
  ServeConfig cfg;
  cfg.home = home.string();
  cfg.port = 0;
  cfg.python = "/bin/false";  // engines the resumed runs ask for end at once
  auto started = Server::start_with(std::move(cfg), store, nullptr, nullptr, nullptr);
  ASSERT_TRUE(started) << started.error().text();
  auto server = std::move(*started);
  auto state = server->state();

  w::UpsertFlow f;
  f.project = "p";
  f.name = "waits";
  f.module = "flows";
  f.source_dir = "/src";
  auto flow_id = tolvane_store::upsert_flow_full(*store, f);
  ASSERT_TRUE(flow_id);

  // A rule whose webhook goes to a peer that never answers.
  w::RuleWrite rule;
  rule.name = "hook";
  rule.enabled = true;
  rule.spec = R"({"when":{"events":["job.done"]},"do":[{"kind":"webhook","url":"http://127.0.0.1:)" +
              std::to_string(peer.port) + R"(/x"}]})";
  ASSERT_TRUE(tolvane_store::upsert_rule(*store, rule));
  rules::load(state);
  ASSERT_TRUE(state->record_event("job.done", std::nullopt, std::nullopt, json::Value::object()));

  // Waiting runs whose messages are already there: each pause queues a delivery.
  for (int i = 0; i < 12; ++i) {
    w::CreateRun r;
    r.flow_id = *flow_id;
    r.name = "run";
    r.created_by = "test";
    r.state = State::make(StateType::Scheduled);
    auto id = tolvane_store::create_run_full(*store, r);
    ASSERT_TRUE(id) << id.error().message();
    const std::int64_t run_id = id->first;
    ASSERT_TRUE(state->transition_run(run_id, State::make(StateType::Running), false));
    ASSERT_TRUE(tolvane_store::send_run_message(*store, run_id, "go", R"({"input": 1})"));
    State paused = State::make(StateType::Paused);
    paused.details["topic"] = "go";
    ASSERT_TRUE(state->transition_run(run_id, std::move(paused), false));
  }

  // An engine's long poll and a stream client, both left waiting.
  const int port = server->addr().port;
  auto poll = testhttp::Conn::tcp(port);
  const std::string work =
      R"({"engine_id":"engine-gone","pid":1,"source_dir":"/src","module":"flows","wait_ms":30000})";
  ASSERT_TRUE(poll.send(testhttp::request("POST", "/api/engine/work",
                                          {"Host: 127.0.0.1", "Content-Type: application/json"}, work)));
  auto stream = testhttp::Conn::tcp(port);
  ASSERT_TRUE(stream.send(testhttp::request("GET", "/api/stream?since=1")));

  ASSERT_TRUE(peer.take_connection(30000)) << "waited 30 s for the rule's webhook to connect";

  server->stop();
  EXPECT_TRUE(server->wait(0));
  peer.hang_up();
  server.reset();
  state.reset();
}

TEST(Shutdown, StopWithWorkInFlightLeavesNoThreadBehind) {
  SilentPeer peer;
  ASSERT_GT(peer.port, 0);
  {
    testsrv::TempDir home;
    serve_and_stop_busy(home.path, peer);  // the first life starts what lives for the process
  }
  const std::size_t before = thread_count();
  for (int round = 0; round < 4; ++round) {
    testsrv::TempDir home;
    serve_and_stop_busy(home.path, peer);
    if (HasFatalFailure()) return;
    EXPECT_LE(thread_count(), before) << "threads left running after the stop of round " << round;
  }
}

// A thread may drop the last reference to what owns its set (a delivery holding the last
// reference to the server state): the set then closes on that thread, which it cannot join.
TEST(Shutdown, AThreadSetDroppedOnItsOwnThreadJoinsTheOthers) {
  auto set = std::make_shared<ThreadSet>();
  std::weak_ptr<ThreadSet> weak = set;
  std::atomic<bool> other_done{false};
  ASSERT_TRUE(set->start("t-other", [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    other_done = true;
  }));
  std::promise<void> dropped;
  auto go = dropped.get_future().share();
  ASSERT_TRUE(set->start("t-last", [keep = set, go]() mutable {
    go.wait();
    keep.reset();  // the last reference: the set closes here
  }));
  set.reset();
  dropped.set_value();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!weak.expired() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(weak.expired()) << "waited 30 s for the set to go";
  // Its close on "t-last" joins "t-other" and leaves "t-last" to end by itself.
  while (!other_done.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(other_done.load());
}

TEST(ShutdownDeathTest, ExitRightAfterStopIsClean) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SilentPeer peer;
        testsrv::TempDir home;
        serve_and_stop_busy(home.path, peer);
        std::exit(testing::Test::HasFailure() ? 3 : 0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
