// The engine client's plain HTTP transport against a scripted server on 127.0.0.1 that answers with
// exact bytes: which URLs it takes, kept-alive connections and a kept connection the server closed,
// the three ways an answer's body is framed, interim answers, time limits and the abort flag.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/engine_client.hpp"
#include "client/plain_http.hpp"
#include "loopback.hpp"

namespace {

namespace ph = tolvane_client::plain_http;
using namespace std::chrono_literals;

TEST(PlainHttpUrl, TakesPlainHttpUrlsOnly) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    const char* authority;
    const char* path;
  } cases[] = {
      {"http://127.0.0.1:4200/api/engine/work", "127.0.0.1", "4200", "127.0.0.1:4200", "/api/engine/work"},
      {"HTTP://Localhost/base/api/runs?limit=5#frag", "Localhost", "80", "Localhost", "/base/api/runs?limit=5"},
      {"http://[::1]:8080", "::1", "8080", "[::1]:8080", "/"},
      {"http://10.1.2.3:80?x=1", "10.1.2.3", "80", "10.1.2.3", "/?x=1"},
      {"http://localhost:/p", "localhost", "80", "localhost", "/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = ph::parse_url(c.url);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->authority, c.authority);
    EXPECT_EQ(t->path, c.path);
  }
  // Everything else is left to libcurl, which sends it or says what is wrong with it; so is a host
  // name, which needs a name server.
  for (const char* url : {"https://127.0.0.1:4200/", "ftp://localhost/", "http://user:pw@localhost/",
                          "http://localhost:0/", "http://localhost:65536/", "http://:80/", "http:///x",
                          "http://localhost x/", "http://localhost/a b", "http://[::1/", "http://::1/",
                          "http://[fe80::1%25eth0]:80/", "http://localhost:8x/", "http://server.example:4200/",
                          "http://[localhost]/", "http://1.2.3/"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(ph::parse_url(url));
  }
}

// Accepts connections and answers each request read on them with the bytes the script gives for
// its number (0, 1, ...). After an answer marked `close` the connection is closed; no bytes with
// `close` drop the connection unanswered, no bytes without it hold it open unanswered.
class ScriptedServer {
 public:
  struct Step {
    std::string bytes;
    bool close = false;
  };
  using Script = std::function<Step(std::size_t index, const std::string& request)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    fd_ = loopback::listen_on_free_port(port_);
    thread_ = std::thread([this] { loop(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path = "/p") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::size_t connections() const { return connections_.load(); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void loop() {
    std::vector<int> open;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ++connections_;
          serve(c, open);
        }
      }
    }
    for (int c : open) ::close(c);
  }
  // Serves one connection until the script closes it or the peer does; a connection the script
  // leaves open after an answer is served again for its next request.
  void serve(int c, std::vector<int>& open) {
    std::string data;
    for (;;) {
      std::size_t end = data.find("\r\n\r\n");
      while (end == std::string::npos) {
        pollfd p{c, POLLIN, 0};
        if (stop_) return open.push_back(c);
        if (::poll(&p, 1, 20) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) return (void)::close(c);
        data.append(buf, static_cast<std::size_t>(n));
        end = data.find("\r\n\r\n");
      }
      std::size_t need = 0;
      if (auto at = data.find("Content-Length: "); at != std::string::npos && at < end)
        need = std::stoul(data.substr(at + 16));
      while (data.size() < end + 4 + need) {
        char buf[4096];
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) return (void)::close(c);
        data.append(buf, static_cast<std::size_t>(n));
      }
      std::string request = data.substr(0, end + 4 + need);
      data.erase(0, request.size());
      std::size_t index;
      {
        std::lock_guard lock(mu_);
        index = requests_.size();
        requests_.push_back(request);
      }
      Step step = script_(index, request);
      if (step.bytes.empty() && step.close) return (void)::close(c);  // dropped unanswered
      if (step.bytes.empty()) return open.push_back(c);  // never answered; closed at the end
      ::send(c, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
      if (step.close) return (void)::close(c);
    }
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(PlainHttp, KeepsConnectionsAndReplacesOneTheServerClosed) {
  // The second answer closes its connection (without saying so): the third request sees that the
  // kept connection was closed and opens a new one.
  ScriptedServer srv([](std::size_t i, const std::string&) {
    return ScriptedServer::Step{ok("answer " + std::to_string(i)), i == 1};
  });
  ph::Pool pool;
  auto target = ph::parse_url(srv.url());
  ASSERT_TRUE(target);
  const std::string body = R"({"a":1})";
  for (int i = 0; i < 3; ++i) {
    auto a = pool.send(*target, {"content-type: application/json"}, &body, 5000, nullptr);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "answer " + std::to_string(i));
  }
  EXPECT_EQ(srv.connections(), 2u);

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].substr(0, reqs[0].find("\r\n")), "POST /p HTTP/1.1");
  EXPECT_NE(reqs[0].find("\r\nHost: 127.0.0.1:" + target->port + "\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("\r\ncontent-type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}"),
            std::string::npos);
  auto get = pool.send(*target, {}, nullptr, 5000, nullptr);
  ASSERT_TRUE(get) << get.error();
  EXPECT_EQ(srv.requests().back().substr(0, 18), "GET /p HTTP/1.1\r\nH");
}

TEST(PlainHttp, RequestOnAKeptConnectionTheServerDroppedGoesOnceMore) {
  // The server drops the connection on the second request without answering, as a server does that
  // closes an idle connection just as a request arrives: the request goes again, once, on a fresh
  // connection. A fresh connection dropped so is a failure.
  ScriptedServer srv([](std::size_t i, const std::string&) {
    if (i == 1 || i == 3) return ScriptedServer::Step{"", true};
    return ScriptedServer::Step{ok("answer " + std::to_string(i))};
  });
  ph::Pool pool;
  auto target = *ph::parse_url(srv.url());
  auto first = pool.send(target, {}, nullptr, 5000, nullptr);
  ASSERT_TRUE(first) << first.error();
  auto second = pool.send(target, {}, nullptr, 5000, nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->body, "answer 2");
  EXPECT_EQ(srv.requests().size(), 3u);
  EXPECT_EQ(srv.connections(), 2u);

  ScriptedServer dropper([](std::size_t, const std::string&) { return ScriptedServer::Step{"", true}; });
  auto lost = pool.send(*ph::parse_url(dropper.url()), {}, nullptr, 5000, nullptr);
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().find("closed before the answer"), std::string::npos) << lost.error();
  EXPECT_EQ(dropper.requests().size(), 1u);
}

TEST(PlainHttp, AnswerFraming) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint16_t status;
    std::string body;
    bool kept;
  } cases[] = {
      {"content length", ok("{\"x\":1}"), 200, "{\"x\":1}", true},
      {"chunked with an extension and a trailer",
       "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\nabcd\r\n3\r\nefg\r\n0\r\nX-T: 1\r\n\r\n",
       201, "abcdefg", true},
      {"ended by closing", "HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\nall of it", 500, "all of it", false},
      {"an interim answer first", "HTTP/1.1 100 Continue\r\n\r\n" + ok("late"), 200, "late", true},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", true},
      {"HTTP/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", 200, "hi", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer srv([&](std::size_t, const std::string&) { return ScriptedServer::Step{c.bytes, !c.kept}; });
    ph::Pool pool;
    auto target = *ph::parse_url(srv.url());
    for (int i = 0; i < 2; ++i) {
      auto a = pool.send(target, {}, nullptr, 5000, nullptr);
      ASSERT_TRUE(a) << a.error();
      EXPECT_EQ(a->status, c.status);
      EXPECT_EQ(a->body, c.body);
    }
    EXPECT_EQ(srv.connections(), c.kept ? 1u : 2u);
  }
}

TEST(PlainHttp, FailuresAreTexts) {
  ph::Pool pool;
  auto dead = pool.send(*ph::parse_url(loopback::dead_url() + "/"), {}, nullptr, 2000, nullptr);
  ASSERT_FALSE(dead);
  EXPECT_NE(dead.error().find("Failed to connect to 127.0.0.1 port"), std::string::npos) << dead.error();

  // A server that never answers: the time limit, or the abort flag well before it.
  ScriptedServer silent([](std::size_t, const std::string&) { return ScriptedServer::Step{}; });
  auto target = *ph::parse_url(silent.url());
  auto t0 = std::chrono::steady_clock::now();
  auto late = pool.send(target, {}, nullptr, 300, nullptr);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().find("timed out"), std::string::npos) << late.error();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 290ms);

  std::atomic<bool> abort{false};
  std::thread flip([&] {
    std::this_thread::sleep_for(100ms);
    abort = true;
  });
  t0 = std::chrono::steady_clock::now();
  auto aborted = pool.send(target, {}, nullptr, 60000, &abort);
  flip.join();
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error(), "request aborted");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);

  // A malformed answer, and one cut short.
  for (const char* bytes : {"SMTP ready\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"}) {
    SCOPED_TRACE(bytes);
    ScriptedServer bad([&](std::size_t, const std::string&) { return ScriptedServer::Step{bytes, true}; });
    auto answer = pool.send(*ph::parse_url(bad.url()), {}, nullptr, 2000, nullptr);
    EXPECT_FALSE(answer);
  }
}

TEST(PlainHttp, AgentSendsPlainHttpItself) {
  // Plain requests of an agent go over the client's own kept connection.
  ScriptedServer srv([](std::size_t i, const std::string&) { return ScriptedServer::Step{ok(std::to_string(i))}; });
  tolvane_client::Agent agent(5000ms, std::nullopt);
  for (int i = 0; i < 3; ++i) {
    auto a = agent.send(srv.url("/x"), {"authorization: Bearer t"}, nullptr);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->body, std::to_string(i));
  }
  EXPECT_EQ(srv.connections(), 1u);
  EXPECT_NE(srv.requests()[0].find("\r\nauthorization: Bearer t\r\n"), std::string::npos);
}

}  // namespace
