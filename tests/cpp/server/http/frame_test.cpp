// The HTTP frame over real sockets: routing, HEAD, keep-alive, limits, extractor refusals,
// streaming and the drain.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "server/api/error.hpp"

using testhttp::request;
using namespace std::chrono_literals;
namespace http = tolvane_server::http;

namespace {

// Starts servers through testsrv::start and checks, over sockets, the replies that testhttp::Conn
// reads back. A test that needs handlers passes them in through the routes hook, and asserts
// s->server before going on, because s->error holds the reason for a failed start. The echo routes
// here answer with the parameters and body they were given, so a reply shows which handler ran and
// what reached it. Later tests install handlers that stream, block or keep their responder, and
// those share state with the test body, which has to outlive the server's use of it.
tolvane_server::StartHooks echo_routes() {
  tolvane_server::StartHooks hooks;
  hooks.routes = [](tolvane_server::api::Handlers& h) {
    h.set("GET", "/api/runs/{id}", http::immediate([](http::Request& r) {
            // The unchecked dereference relies on the router: an id that is no 64-bit integer gets
            // its 400 before a handler is called.
            return http::Response::text(200, "run " + std::to_string(*r.int_param("id")));
          }));
    h.set("DELETE", "/api/runs/{id}", http::immediate([](http::Request& r) {
            return http::Response::text(200, "deleted " + std::to_string(*r.int_param("id")));
          }));
    h.set("PUT", "/api/results/{key}", http::immediate([](http::Request& r) {
            // Answers with the size, not the bytes, so that the limit test can send 64 MiB and
            // compare a short reply.
            return http::Response::text(200, std::string(*r.param("key")) + " " +
                                                 std::to_string(r.body.size()));
          }));
    h.set("POST", "/api/runs", http::immediate([](http::Request& r) {
            return http::Response::text(200, "body " + r.body);
          }));
    h.set("POST", "/api/scheduler/pause", http::immediate([](http::Request& r) {
            // The brackets make an empty body visible: no body gives "pause []".
            return http::Response::text(200, "pause [" + r.body + "]");
          }));
    h.set("PATCH", "/api/runs/{id}/attributes", http::immediate([](http::Request& r) {
            return http::Response::text(200, "attrs " + r.body);
          }));
    h.set("POST", "/api/runs/{id}/attributes", http::immediate([](http::Request& r) {
            return http::Response::text(200, "attrs " + r.body);
          }));
  };
  return hooks;
}

}  // namespace

TEST(Frame, HealthWithKeepAliveAndHead) {
  auto s = testsrv::start();
  ASSERT_TRUE(s->server) << s->error;
  auto c = s->conn();
  for (int i = 0; i < 3; ++i) {
    auto r = c.exchange(request("GET", "/api/health"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("content-length"), "11");
  }
  // The flag makes the client stop after the head. Without it, read_reply would wait for the 11
  // announced bytes, which a HEAD answer does not carry.
  auto h = c.exchange(request("HEAD", "/api/health"), true);
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("content-length"), "11");
  EXPECT_EQ(h.header("content-type"), "application/json");
  // The connection is still usable: no body bytes followed the HEAD answer.
  auto again = c.exchange(request("GET", "/api/health"));
  EXPECT_EQ(again.body, "{\"ok\":true}");
}

TEST(Frame, RoutingAnswers) {
  auto s = testsrv::start({}, echo_routes());
  ASSERT_TRUE(s->server) << s->error;
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    // An empty optional demands that the reply has no Allow field. A string must match exactly,
    // the order of the methods included.
    std::optional<std::string> allow;
  };
  // A literal segment wins over a parameter: DELETE /api/runs/bulk gives 405, although DELETE
  // /api/runs/{id} is registered and would have refused "bulk" with 400. The 20-digit id is past
  // the 64-bit maximum of 9223372036854775807, which has 19 digits. /api/server is a known route
  // for which echo_routes sets no handler, hence 501 and not 404.
  const std::vector<Case> cases = {
      {"GET", "/api/runs/42", 200, "run 42", {}},
      {"DELETE", "/api/runs/-7", 200, "deleted -7", {}},
      {"GET", "/api/runs/abc", 400, "Invalid URL: cannot parse `id` (\"abc\") as a 64-bit integer", {}},
      {"GET", "/api/runs/99999999999999999999", 400,
       "Invalid URL: cannot parse `id` (\"99999999999999999999\") as a 64-bit integer", {}},
      {"DELETE", "/api/runs/bulk", 405, "", "POST"},
      {"PATCH", "/api/schedules/preview", 405, "", "POST"},
      {"POST", "/api/health", 405, "", "GET,HEAD"},
      {"PUT", "/api/runs/5", 405, "", "GET,HEAD,DELETE"},
      {"GET", "/api/health/", 404, "not found", {}},
      {"GET", "/api/nothing", 404, "not found", {}},
      {"DELETE", "/whatever/page", 404, "not found", {}},
      {"GET", "/api/server", 501, "not implemented", {}},
  };
  // One connection serves the whole table, so a refusal must leave it open and in step for the
  // next request.
  auto c = s->conn();
  for (const auto& k : cases) {
    auto r = c.exchange(request(k.method, k.target));
    ASSERT_TRUE(r.ok) << k.method << " " << k.target;
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.target;
    EXPECT_EQ(r.body, k.body) << k.method << " " << k.target;
    EXPECT_EQ(r.header("allow"), k.allow) << k.method << " " << k.target;
    if (k.status == 400 || k.status == 404) {
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
  }
  // The same handler answers PATCH and POST on the attributes path.
  for (std::string m : {"PATCH", "POST"}) {
    // A header list given here replaces the default one, so Host has to be repeated.
    auto r = c.exchange(
        request(m, "/api/runs/3/attributes", {"Host: 127.0.0.1", "Content-Type: application/json"}, "{\"a\":1}"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "attrs {\"a\":1}");
  }
}

TEST(Frame, BodyExtractorRefusals) {
  auto s = testsrv::start({}, echo_routes());
  ASSERT_TRUE(s->server) << s->error;
  // The connection is shared on purpose: the body of a refused POST must not be taken for the
  // start of the next request.
  auto c = s->conn();
  const std::string expected415 = "Expected request with `Content-Type: application/json`";
  auto r = c.exchange(request("POST", "/api/runs", {"Host: 127.0.0.1"}, "{}"));
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.body, expected415);
  r = c.exchange(request("POST", "/api/runs", {"Host: 127.0.0.1", "Content-Type: text/plain"}, "{}"));
  EXPECT_EQ(r.status, 415);
  r = c.exchange(request("POST", "/api/runs", {"Host: 127.0.0.1", "Content-Type: application/json; charset=utf-8"}, "{}"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "body {}");
  // The optional body: no Content-Type at all reaches the handler without a body.
  r = c.exchange(request("POST", "/api/scheduler/pause", {"Host: 127.0.0.1"}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "pause []");
  // Optional means that the field may be missing. A Content-Type that is present but not JSON is
  // still refused.
  r = c.exchange(request("POST", "/api/scheduler/pause", {"Host: 127.0.0.1", "Content-Type: text/plain"}, "x"));
  EXPECT_EQ(r.status, 415);
}

TEST(Frame, BodyLimits) {
  // The token is set for the last block, which shows that the credential is checked before the
  // size.
  auto s = testsrv::start([](tolvane_server::ServeConfig& c) { c.token = "secret"; }, echo_routes());
  ASSERT_TRUE(s->server) << s->error;
  // 64 * 1024 * 1024 bytes, the largest body accepted; the second block sends one byte more.
  const std::size_t limit = 67'108'864;
  {
    auto c = s->conn();
    auto r = c.exchange(request("PUT", "/api/results/k", {"Host: 127.0.0.1", "Authorization: Bearer secret"},
                                std::string(limit, 'x')));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "k 67108864");
  }
  {
    auto c = s->conn();
    // exchange sends the whole body before it reads, and a failed send yields status 0. The 413 is
    // therefore seen only if the server lets the client finish sending.
    auto r = c.exchange(request("PUT", "/api/results/k", {"Host: 127.0.0.1", "Authorization: Bearer secret"},
                                std::string(limit + 1, 'x')));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
  }
  {
    // A chunked body over the limit is found while reading.
    auto c = s->conn();
    std::string head = "PUT /api/results/k HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer secret\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n";
    ASSERT_TRUE(c.send(head));
    // Chunks of 1,048,576 bytes, written as 100000 in the hexadecimal size line. The 65 sent below
    // make 65 MiB, one more than the limit.
    std::string chunk(1 << 20, 'y');
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    // No closing zero-size chunk follows, so the refusal must come from the bytes counted so far.
    // A failed send only ends the loop, as the server may already have answered; the reply is read
    // either way.
    for (int i = 0; i < 65; ++i)
      if (!c.send(size_line + chunk + "\r\n")) break;
    auto r = c.read_reply();
    EXPECT_EQ(r.status, 413);
  }
  {
    // Without a credential the oversized request is refused by the token check, not the limit.
    auto c = s->conn();
    // Only the head is sent. The 401 has to be decided from it, since a server waiting for the
    // announced body would never get it.
    std::string head = "PUT /api/results/k HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                       std::to_string(limit + 1) + "\r\n\r\n";
    auto r = c.exchange(head);
    EXPECT_EQ(r.status, 401);
  }
}

TEST(Frame, ExpectContinue) {
  auto s = testsrv::start({}, echo_routes());
  ASSERT_TRUE(s->server) << s->error;
  auto c = s->conn();
  // The three body bytes are held back until the interim answer arrives. read_reply returns a 100
  // as a complete reply without a body, so the final answer needs a second call.
  ASSERT_TRUE(c.send("PUT /api/results/a HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                     "Content-Length: 3\r\n\r\n"));
  auto cont = c.read_reply();
  EXPECT_EQ(cont.status, 100);
  ASSERT_TRUE(c.send("abc"));
  auto r = c.read_reply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "a 3");
}

namespace {

// Joins the stream's handler with the test body. The flag is atomic because the cancel callback
// may run on a server thread while the test runs on its own.
struct StreamHooks {
  std::shared_ptr<http::ChunkChannel> channel;
  std::atomic<bool> cancelled{false};
};

}  // namespace

TEST(Frame, StreamWithBackPressureAndStopEndsStreamsAndIdleConnections) {
  auto shared = std::make_shared<StreamHooks>();
  tolvane_server::StartHooks hooks;
  hooks.routes = [shared](tolvane_server::api::Handlers& h) {
    h.set("GET", "/api/stream", [shared](http::RequestPtr, http::Responder res) {
      auto ch = http::ChunkChannel::create(4);
      ch->on_cancel([shared] { shared->cancelled = true; });
      // Stored before the response is sent: once the client has read the head, the test can use
      // the channel without further waiting.
      shared->channel = ch;
      http::Response r;
      r.headers.set("content-type", "text/event-stream");
      r.stream = ch;
      res.send(std::move(r));
    });
  };
  auto s = testsrv::start({}, std::move(hooks));
  ASSERT_TRUE(s->server) << s->error;

  auto stream = s->conn();
  ASSERT_TRUE(stream.send(request("GET", "/api/stream")));
  // Reads the head only. This stream has no last chunk yet, so reading the whole body would block
  // until the timeout.
  auto head = stream.read_reply(true);
  ASSERT_TRUE(head.ok);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("transfer-encoding"), "chunked");
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  ASSERT_TRUE(shared->channel);
  EXPECT_EQ(shared->channel->push("data: 1\n\n"), http::ChunkChannel::Push::Ok);
  EXPECT_EQ(stream.read_chunk(), "data: 1\n\n");

  // Back-pressure: a client that reads nothing fills the socket buffers and then the queue.
  std::string big(64 * 1024, 'z');
  bool full = false;
  // The bound is 10,000 pushes of 64 KiB, about 655 MB, so that a channel that never reports Full
  // cannot loop forever. Closed also ends the loop, but leaves `full` false and fails the check.
  for (int i = 0; i < 10000 && !full; ++i) {
    auto p = shared->channel->push(big);
    if (p == http::ChunkChannel::Push::Full) {
      full = true;
    } else if (p == http::ChunkChannel::Push::Closed) {
      break;
    }
  }
  EXPECT_TRUE(full);

  // Idle keep-alive connections next to the stream.
  std::vector<testhttp::Conn> idle;
  // Each connection completes one exchange first, so it has been accepted and is idle when the
  // stop comes. The answers also show that a stalled stream does not hold up other clients.
  for (int i = 0; i < 3; ++i) {
    idle.push_back(s->conn());
    auto r = idle.back().exchange(request("GET", "/api/health"));
    ASSERT_EQ(r.status, 200);
  }

  // The stop ends the stream and closes the idle connections rather than waiting for them.
  EXPECT_TRUE(testsrv::stop_returns(*s->server));
  EXPECT_TRUE(s->server->wait(0));
  // The stop has to reach the producer: the callback ran although the client never closed its
  // side.
  EXPECT_TRUE(shared->cancelled.load());
  for (auto& c : idle) EXPECT_TRUE(c.closed_by_peer(5000)) << "waited 5 s for an idle connection to be closed";
  // No new connection is accepted after the stop.
  auto late = s->conn();
  // A refused connect and an accepted one that gets no answer both pass. The short circuit keeps
  // exchange away from a connection without a descriptor.
  EXPECT_FALSE(late.connected() && late.exchange(request("GET", "/api/health")).ok);
}

TEST(Frame, RequestInProgressFinishesAndStuckHandlerIsCut) {
  // The stop signal, seen by the handler threads below (set by the before_stop hook).
  struct Signals {
    std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
    bool released = false;
    // Takes a pointer to member, so both flags share one mutex and one condition variable. The
    // predicate is tested before sleeping, so a flag set earlier is not missed. After 60 s it
    // returns anyway, which keeps a failed test from hanging.
    void wait_for(bool Signals::*flag) {
      std::unique_lock lk(mu);
      cv.wait_for(lk, 60s, [&] { return this->*flag; });
    }
    void set(bool Signals::*flag) {
      {
        std::lock_guard lk(mu);
        this->*flag = true;
      }
      // Wakes all waiters because the two threads wait for different flags on the same variable;
      // waking just one could pick the wrong thread.
      cv.notify_all();
    }
  };
  auto sig = std::make_shared<Signals>();
  std::atomic<int> phase{0};
  std::mutex threads_mu;
  std::vector<std::thread> threads;
  // Sets both flags before joining, otherwise a parked thread would hold the join for up to 60 s.
  // The destructor covers an early return from an ASSERT, since destroying a joinable std::thread
  // terminates the process. It is declared after the vector and mutex it refers to, and so is
  // destroyed before them.
  struct Joiner {
    std::shared_ptr<Signals> sig;
    std::mutex& mu;
    std::vector<std::thread>& threads;
    void join() {
      sig->set(&Signals::stopping);
      sig->set(&Signals::released);
      std::lock_guard lk(mu);
      for (auto& t : threads) t.join();
      // Leaves nothing to join, so the destructor's second call does no harm after the explicit
      // one.
      threads.clear();
    }
    ~Joiner() { join(); }
  } joiner{sig, threads_mu, threads};

  tolvane_server::StartHooks hooks;
  hooks.before_stop = [sig] { sig->set(&Signals::stopping); };
  // The handlers capture locals by reference. That holds because those locals are declared before
  // `s` and so outlive it.
  hooks.routes = [&](tolvane_server::api::Handlers& h) {
    // In progress when the stop comes: answers from another thread once the stop has begun.
    h.set("GET", "/api/queue", [&](http::RequestPtr, http::Responder res) {
      std::lock_guard lk(threads_mu);
      // The handler returns at once and the responder moves into the thread, so the request stays
      // open without occupying the thread that called the handler.
      threads.emplace_back([sig, res = std::move(res)]() mutable {
        sig->wait_for(&Signals::stopping);
        res.send(http::Response::text(200, "late"));
      });
      // Counted after the thread is stored, so a phase of 2 means that both threads are in the
      // vector.
      ++phase;
    });
    // Never answers by itself: the responder stays parked until the test releases it, after the
    // stop has returned.
    h.set("GET", "/api/workers", [&](http::RequestPtr, http::Responder res) {
      std::lock_guard lk(threads_mu);
      threads.emplace_back([sig, res = std::move(res)]() mutable {
        sig->wait_for(&Signals::released);
        res.send(http::Response::text(200, "too late"));
      });
      ++phase;
    });
  };
  auto s = testsrv::start({}, std::move(hooks));
  ASSERT_TRUE(s->server) << s->error;
  auto slow = s->conn();
  ASSERT_TRUE(slow.send(request("GET", "/api/queue")));
  auto stuck = s->conn();
  ASSERT_TRUE(stuck.send(request("GET", "/api/workers")));
  // 4000 sleeps of 5 ms make the 20 s named in the message.
  for (int i = 0; i < 4000 && phase.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(phase.load(), 2) << "waited 20 s for both handlers to be called";
  // The stop needs its own thread because it waits for the slow request, whose answer is read here
  // meanwhile. Only EXPECT is used until the join: an ASSERT would return with the thread still
  // joinable.
  std::thread stopper([&] { EXPECT_TRUE(testsrv::stop_returns(*s->server)); });
  auto r = slow.read_reply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "late");
  stopper.join();
  // The stop returned while the stuck handler still held its responder: the drain grace cut it.
  EXPECT_TRUE(stuck.closed_by_peer(5000)) << "waited 5 s for the stuck connection to be closed";
  joiner.join();  // answering a cut connection does no harm
}

TEST(Frame, BlockingHandlersRunOnThePoolAndApiErrorsAnswer) {
  struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
  };
  auto latch = std::make_shared<Latch>();
  tolvane_server::StartHooks hooks;
  hooks.routes = [latch](tolvane_server::api::Handlers& h) {
    // Each call waits until six run at once: impossible on the four I/O threads.
    h.set("GET", "/api/runs/{id}", tolvane_server::api::blocking([latch](http::Request& r) -> tolvane_server::ApiResult {
            std::unique_lock lock(latch->mu);
            ++latch->inside;
            latch->cv.notify_all();
            // Waiting releases the mutex, which lets the next call in. `inside` is never lowered,
            // so once the sixth arrives all of them pass, however late they wake. With fewer
            // running at once, the wait ends after 3 s and the reply is "unavailable" instead of
            // the expected 404.
            bool together = latch->cv.wait_for(lock, 3s, [&] { return latch->inside >= 6; });
            if (!together) return std::unexpected(tolvane_server::ApiError::unavailable("alone"));
            return std::unexpected(tolvane_server::ApiError::not_found(
                "run " + std::to_string(*r.int_param("id")) + " not found"));
          }));
  };
  auto s = testsrv::start({}, std::move(hooks));
  ASSERT_TRUE(s->server) << s->error;
  std::vector<std::thread> clients;
  // Sized before the threads start: each client writes its own element, so no lock is needed and
  // nothing reallocates.
  std::vector<testhttp::Reply> replies(6);
  for (int i = 0; i < 6; ++i)
    clients.emplace_back([&, i] { replies[i] = s->get("/api/runs/" + std::to_string(i)); });
  for (auto& t : clients) t.join();
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(replies[i].status, 404);
    EXPECT_EQ(replies[i].body, "{\"error\":\"run " + std::to_string(i) + " not found\"}");
    EXPECT_EQ(replies[i].header("content-type"), "application/json");
  }
}

// Requests that follow one another on keep-alive connections reach pool threads that are busy,
// others wake sleeping threads: every one is answered, with its own answer.
TEST(Frame, BackToBackBlockingRequestsAreAllAnswered) {
  tolvane_server::StartHooks hooks;
  hooks.routes = [](tolvane_server::api::Handlers& h) {
    h.set("GET", "/api/runs/{id}", http::blocking([](http::Request& r) {
            return http::Response::text(200, "run " + std::to_string(*r.int_param("id")));
          }));
  };
  auto s = testsrv::start({}, std::move(hooks));
  ASSERT_TRUE(s->server) << s->error;
  constexpr int kClients = 8, kEach = 100;
  std::vector<int> right(kClients, 0);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      auto conn = s->conn();
      for (int i = 0; i < kEach; ++i) {
        // Now and then a pause long enough for the pool's threads to go to sleep.
        if (i % 25 == 0) std::this_thread::sleep_for(2ms);
        // Unique across clients because i stays below 1000: client 3 asks for 3025 at i = 25. An
        // answer delivered to the wrong connection therefore does not match.
        const int id = c * 1000 + i;
        auto r = conn.exchange(request("GET", "/api/runs/" + std::to_string(id)));
        if (r.ok && r.status == 200 && r.body == "run " + std::to_string(id)) ++right[c];
      }
    });
  for (auto& t : clients) t.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(right[c], kEach) << "client " << c;
}

TEST(Frame, SocketsAreCloseOnExecAndThreadsNamed) {
  testsrv::TempDir dir;
  auto s = testsrv::start([&](tolvane_server::ServeConfig& c) { c.socket = (dir.path / "s.sock").string(); });
  ASSERT_TRUE(s->server) << s->error;
  auto c = s->conn();
  // The exchanges here and below ensure that the server has accepted both connections, so their
  // descriptors exist when /proc is read.
  ASSERT_EQ(c.exchange(request("GET", "/api/health")).status, 200);
  auto u = testhttp::Conn::unix_socket(*s->server->config().socket);
  ASSERT_EQ(u.exchange(request("GET", "/api/health")).status, 200);
  int sockets = 0;
  // Server and clients live in this one process, so the listing holds both ends of each
  // connection.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || !target.string().starts_with("socket:")) continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    std::string key, value;
    while (info >> key >> value) {
      if (key != "flags:") continue;
      ++sockets;
      // The kernel prints the flags in octal, hence base 8. The mask picks the close-on-exec bit,
      // without which a program started by exec would inherit the socket.
      EXPECT_NE(std::stoul(value, nullptr, 8) & 02000000, 0u) << "fd " << e.path().filename();
    }
  }
  EXPECT_GE(sockets, 6);  // two listeners, two accepted connections, two clients

  // The runtime's threads: four I/O threads and the serving thread, named for their role. Each
  // thread names itself as it starts, so the last of them may not have done so yet.
  int io = 0, serving = 0;
  const auto count = [&] {
    // wait_for may call this repeatedly, so the counts start from zero each time.
    io = serving = 0;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(t.path() / "comm");
      std::string name;
      std::getline(comm, name);
      // Linux keeps at most 15 characters of a thread name. "tolvane-runtime" is exactly 15, so a
      // longer name would not compare equal.
      io += name == "tolvane-server";
      serving += name == "tolvane-runtime";
    }
    return io >= 4 && serving == 1;
  };
  EXPECT_TRUE(testsrv::wait_for(count)) << io << " I/O threads, " << serving << " serving";
}
