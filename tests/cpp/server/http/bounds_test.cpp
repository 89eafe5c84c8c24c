// Requests the frame cannot read are answered before the connection closes, slow clients are
// bounded, and answers without content carry no length.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"

using testhttp::request;
using namespace std::chrono_literals;
namespace http = tolvane_server::http;

namespace {

const std::string kHost = "Host: 127.0.0.1\r\n";
const std::string kJson = "Content-Type: application/json\r\n";

// Echo routes, a 204, a long poll and a stream that each answer only after `late`.
tolvane_server::StartHooks routes(std::chrono::milliseconds late = 0ms) {
  tolvane_server::StartHooks hooks;
  hooks.routes = [late](tolvane_server::api::Handlers& h) {
    h.set("POST", "/api/runs", http::immediate([](http::Request& r) {
            return http::Response::text(200, "body " + r.body);
          }));
    h.set("DELETE", "/api/runs/{id}", http::immediate([](http::Request&) { return http::Response::empty(204); }));
    h.set("POST", "/api/engine/work", [late](http::RequestPtr, http::Responder res) {
      auto held = std::make_shared<http::Responder>(std::move(res));
      held->runtime().after(late, [held] { held->send(http::Response::text(200, "work")); });
    });
    h.set("GET", "/api/stream", [late](http::RequestPtr, http::Responder res) {
      auto ch = http::ChunkChannel::create(4);
      res.runtime().after(late, [ch] {
        ch->push("data: late\n\n");
        ch->close();
      });
      http::Response r;
      r.headers.set("content-type", "text/event-stream");
      r.stream = ch;
      res.send(std::move(r));
    });
  };
  return hooks;
}

std::string many_lines(int n, const std::function<std::string(int)>& line) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line(i) + "\r\n";
  return out;
}

}  // namespace

TEST(FrameBounds, MalformedRequestsAreAnsweredAndClosed) {
  auto s = testsrv::start({}, routes());
  ASSERT_TRUE(s->server) << s->error;
  struct Case {
    const char* what;
    std::string raw;
    int status;
  };
  const std::string get = "GET /api/health HTTP/1.1\r\n" + kHost;
  const std::string post = "POST /api/runs HTTP/1.1\r\n" + kHost + kJson;
  const std::vector<Case> cases = {
      {"space in the target", "GET /api/he alth HTTP/1.1\r\n" + kHost + "\r\n", 400},
      {"space before the colon", "GET /api/health HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n", 400},
      {"Content-Length not a number", post + "Content-Length: abc\r\n\r\n{}", 400},
      {"two Content-Length values", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{} ", 400},
      {"chunk size not hex", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400},
      {"NUL in a value", get + "X-A: a" + std::string(1, '\0') + "b\r\n\r\n", 400},
      {"control byte in a value", get + "X-A: a\x01" "b\r\n\r\n", 400},
      {"DEL in a value", get + "X-A: a\x7f" "b\r\n\r\n", 400},
      {"200 KB head", get + "X-Big: " + std::string(200 * 1024, 'a') + "\r\n\r\n", 431},
      {"12,000 header lines",
       get + many_lines(12000, [](int i) { return "X-Line-" + std::to_string(i) + ": v"; }) + "\r\n", 431},
      {"10,000 short header lines within the size limit", get + many_lines(10000, [](int) { return "a: b"; }) + "\r\n",
       431},
  };
  for (const auto& k : cases) {
    auto c = s->conn();
    auto r = c.exchange(k.raw);
    if (!r.ok) {
      ADD_FAILURE() << k.what << ": no answer";
      continue;
    }
    EXPECT_EQ(r.status, k.status) << k.what << ": " << r.body;
    EXPECT_EQ(r.header("connection"), "close") << k.what;
    EXPECT_TRUE(c.closed_by_peer(20000)) << k.what << ": waited 20 s for the close";
    // The server serves on.
    EXPECT_EQ(s->get("/api/health").status, 200) << "after " << k.what;
  }
}

TEST(FrameBounds, NoContentAnswersCarryNoLength) {
  auto s = testsrv::start({}, routes());
  ASSERT_TRUE(s->server) << s->error;
  auto c = s->conn();
  auto r = c.exchange(request("DELETE", "/api/runs/3"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 204);
  EXPECT_FALSE(r.header("content-length"));
  EXPECT_FALSE(r.header("transfer-encoding"));
  // The connection stays usable: the answer ended with its head.
  EXPECT_EQ(c.exchange(request("GET", "/api/health")).status, 200);
}

TEST(FrameBounds, SlowClientsAreCutButLongWaitsAreNot) {
  // Head and keep-alive bounds of 2 s, a body bound of 3 s; the handlers below answer after 6 s.
  auto s = testsrv::start(
      [](tolvane_server::ServeConfig& c) {
        c.head_timeout_secs = 2;
        c.keepalive_timeout_secs = 2;
        c.body_timeout_secs = 3;
      },
      routes(6s));
  ASSERT_TRUE(s->server) << s->error;
  constexpr int kWait = 20000;  // how long a client waits before it fails
  std::vector<std::thread> clients;

  // Cut without an answer: a connection that never sends, and an idle keep-alive connection.
  clients.emplace_back([&] {
    auto c = s->conn();
    EXPECT_TRUE(c.closed_by_peer(kWait)) << "silent connection";
    EXPECT_FALSE(c.read_reply(false, 1000).ok) << "silent connection";
  });
  clients.emplace_back([&] {
    auto c = s->conn();
    EXPECT_EQ(c.exchange(request("GET", "/api/health")).status, 200);
    EXPECT_TRUE(c.closed_by_peer(kWait)) << "idle keep-alive connection";
    EXPECT_FALSE(c.read_reply(false, 1000).ok) << "idle keep-alive connection";
  });

  // Answered 408 and closed: a half-sent head, a head sent a line at a time, a half-sent body.
  auto timed_out = [&](testhttp::Conn& c, const char* what) {
    auto r = c.read_reply(false, kWait);
    ASSERT_TRUE(r.ok) << what << ": no answer";
    EXPECT_EQ(r.status, 408) << what;
    EXPECT_EQ(r.header("connection"), "close") << what;
    EXPECT_TRUE(c.closed_by_peer(kWait)) << what;
  };
  clients.emplace_back([&] {
    auto c = s->conn();
    ASSERT_TRUE(c.send("GET /api/health HTTP/1.1\r\n" + kHost));
    timed_out(c, "half-sent head");
  });
  clients.emplace_back([&] {
    auto c = s->conn();
    ASSERT_TRUE(c.send("GET /api/health HTTP/1.1\r\n" + kHost));
    // The head bound is for the whole head: steady progress does not extend it.
    for (int i = 0; i < 100 && !c.closed_by_peer(200); ++i) c.send("X-Line: " + std::to_string(i) + "\r\n");
    timed_out(c, "head sent a line at a time");
  });
  clients.emplace_back([&] {
    auto c = s->conn();
    ASSERT_TRUE(c.send("POST /api/runs HTTP/1.1\r\n" + kHost + kJson + "Content-Length: 10\r\n\r\n{\"a\""));
    timed_out(c, "half-sent body");
  });

  // Not cut: a body that keeps coming, a long poll and a stream that wait longer than any bound.
  clients.emplace_back([&] {
    auto c = s->conn();
    const std::string body = "{\"k\":\"abcdefghijklmn\"}";
    ASSERT_TRUE(c.send("POST /api/runs HTTP/1.1\r\n" + kHost + kJson + "Content-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n"));
    for (char ch : body) {
      std::this_thread::sleep_for(300ms);
      ASSERT_TRUE(c.send(std::string(1, ch)));
    }
    auto r = c.read_reply(false, kWait);
    EXPECT_EQ(r.status, 200) << "slow body";
    EXPECT_EQ(r.body, "body " + body);
  });
  clients.emplace_back([&] {
    auto c = s->conn();
    auto r = c.exchange(request("POST", "/api/engine/work", {"Host: 127.0.0.1", "Content-Type: application/json"}, "{}"));
    EXPECT_EQ(r.status, 200) << "long poll";
    EXPECT_EQ(r.body, "work");
    EXPECT_EQ(c.exchange(request("GET", "/api/health")).status, 200) << "after the long poll";
  });
  clients.emplace_back([&] {
    auto c = s->conn();
    ASSERT_TRUE(c.send(request("GET", "/api/stream")));
    auto head = c.read_reply(true, kWait);
    EXPECT_EQ(head.status, 200) << "stream";
    EXPECT_EQ(c.read_chunk(kWait), "data: late\n\n") << "stream";
  });
  for (auto& t : clients) t.join();
}
