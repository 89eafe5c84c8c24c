// The engine client against a tiny scripted HTTP server on 127.0.0.1: URLs and headers, retries and
// warnings, the work long poll, heartbeats, report chunking and answers, the reporter thread and close,
// and the TLS trust files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json/parse.hpp"
#include "client/engine_client.hpp"
#include "loopback.hpp"

namespace {

namespace ec = tolvane_client;
namespace json = tolvane_core::json;
using namespace std::chrono_literals;

// json() falls back to a default-constructed value when the body does not parse, so a test that
// inspects a malformed request compares values instead of reading through an empty parse result.
struct Request {
  std::string method, path, body;
  std::map<std::string, std::string> headers;  // names lower-cased
  json::Value json() const {
    auto v = json::parse(body);
    return v ? *v : json::Value();
  }
};

struct Reply {
  int status = 200;  // 0: never answer (the connection is held open until the server stops)
  std::string body;
};

// Answers each connection with the handler's reply and closes it. Requests are recorded.
class TestServer {
 public:
  using Handler = std::function<Reply(const Request&)>;
  // The port is bound before the thread starts, so url() can be used as soon as the constructor
  // returns. The thread is started in the body rather than in the initializer list because mu_,
  // requests_ and held_ are declared after thread_ and must exist before loop() touches them.
  explicit TestServer(Handler h) : handler_(std::move(h)) {
    fd_ = loopback::listen_on_free_port(port_);
    thread_ = std::thread([this] { loop(); });
  }
  // The join comes first: held_ is filled by the server thread without a lock, so it may be walked
  // here only once that thread has ended. A request still being read can delay the join by up to
  // the 5 s read deadline in serve().
  ~TestServer() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, so a test can index it while the server thread goes on
  // recording. The order is the order in which requests were served.
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return requests_.size();
  }

 private:
  // The listening socket is polled for 20 ms at a time so that stop_ is noticed even when nobody
  // connects. A connection is served to its end before the next accept, so handler calls do not
  // overlap.
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
    }
  }
  // Reads until the head and the announced body are in, records the request, then lets the handler
  // choose the reply. The descriptor is closed here on each path except the held one, where the
  // destructor closes it.
  void serve(int c) {
    std::string data;
    char buf[65536];
    std::size_t head_end = std::string::npos, need = 0;
    // Bounds a client that connects and then stalls. Without it the server thread could stay in
    // this loop for good and the destructor's join would hang.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      // The head may arrive split over several reads, so the search is repeated on all the data so
      // far until the blank line turns up. The length is then worked out once, from a lower-cased
      // copy, as header names may come in any case.
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        std::string lower = data.substr(0, head_end);
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        auto at = lower.find("content-length:");
        // 15 is the length of "content-length:", and stoul skips the space after it. With no such
        // header the body is taken as empty, as for a GET.
        need = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 15));
      }
      // The 4 is the blank-line separator, which is not part of head_end. With a 60-byte head and
      // a body of 2 bytes, reading stops at 60 + 4 + 2 = 66 bytes.
      if (data.size() >= head_end + 4 + need) break;
    }
    // A connection that ends or times out before its head is complete is neither recorded nor
    // answered, so count() covers only requests whose headers arrived whole.
    if (head_end == std::string::npos) {
      ::close(c);
      return;
    }
    Request r;
    std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // Splits the request line at its spaces: "GET /api/health HTTP/1.1" leaves "GET" as the
    // method, and the path is cut again at the next space to drop the protocol version.
    r.method = first.substr(0, first.find(' '));
    r.path = first.substr(first.find(' ') + 1);
    r.path = r.path.substr(0, r.path.find(' '));
    // A head without header lines has no line break; starting at its end then skips the loop
    // below.
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string k = line.substr(0, colon);
        std::transform(k.begin(), k.end(), k.begin(), ::tolower);
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        // Assignment means that a repeated header keeps its last value. The lower-cased key is
        // what lets tests look headers up by one spelling.
        r.headers[k] = v;
      }
      // For the last line e is the size of the head, so this steps past the end and finishes the
      // loop.
      pos = e + 2;
    }
    r.body = data.substr(head_end + 4);
    {
      // Recorded before the handler runs and before anything is sent, so once a client call has
      // its answer, the request is already visible in requests(). The lock is released before the
      // handler is called.
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    Reply reply = handler_(r);
    if (reply.status == 0) {
      // The open descriptor keeps the client waiting for an answer; closing it now would look like
      // a failed connection instead of a silent server.
      held_.push_back(c);
      return;
    }
    // The explicit length and "Connection: close" match the close that follows, so the client does
    // not try to reuse the connection. MSG_NOSIGNAL keeps a client that has already hung up from
    // ending the test process with SIGPIPE.
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                      std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<int> held_;
};

using loopback::dead_url;

// Delays of milliseconds and retry limits of 1 s let tests against a dead address give up quickly.
// The warning interval stays at 10 s, longer than those limits, so a run of failed attempts is
// expected to print a single line.
ec::Timing fast_timing() {
  ec::Timing t;
  t.first_delay = 10ms;
  t.max_delay = 40ms;
  t.tick = 10ms;
  t.heartbeat_every = 5000ms;
  t.warn_every = 10000ms;
  t.work_retry_secs = 1;
  t.flush_retry_secs = 1;
  t.failed_retry_secs = 1;
  t.close_wait = 3000ms;
  return t;
}

// Collects warning lines under a lock, as they may come from another thread. The sink holds a
// pointer to this object, so a Warnings must outlive the clients that use it; the tests declare it
// before them.
struct Warnings {
  std::mutex mu;
  std::vector<std::string> lines;
  ec::Inner::WarnSink sink() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    };
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return lines.size();
  }
};

// The engine id is fixed at "eng-1", which the expected request bodies below repeat. Without a
// Warnings the client gets an empty sink.
std::shared_ptr<ec::Inner> make_inner(const std::string& url, std::optional<std::string> token = std::nullopt,
                                      Warnings* w = nullptr, ec::Timing t = fast_timing()) {
  return std::make_shared<ec::Inner>(url, "eng-1", std::move(token), t, w ? w->sink() : ec::Inner::WarnSink{});
}

// For literals known to be valid JSON only: the parse result is dereferenced unchecked.
json::Value obj(std::string_view text) { return *json::parse(text); }

// ---------------------------------------------------------------- URLs, headers, leases

TEST(EngineClient, UrlTokenAndLeaseHeaders) {
  TestServer srv([](const Request&) { return Reply{200, "{}"}; });
  // The two trailing slashes must not show up in the request paths, while base_url() still returns
  // the address exactly as given.
  auto with_token = make_inner(srv.url() + "//", "s3cret");
  auto no_token = make_inner(srv.url());
  // The lease belongs to run 7 and is sent only with requests that name that run, either by an
  // integer run_id in the body or by the run id in the path.
  with_token->set_lease(7, 42);
  ASSERT_TRUE(with_token->post_once("/api/engine/heartbeat", obj(R"({"run_id":7})")));
  ASSERT_TRUE(with_token->post_once("/api/runs/7/transition", obj(R"({"type":"Running"})")));
  // The body's run_id is not an integer, so the run comes from the path, where "+7" counts as 7.
  // The next two requests have no such way out: 1.5 names no run, and run 8 has no lease.
  ASSERT_TRUE(with_token->post_once("/api/runs/+7", obj(R"({"run_id":"x"})")));
  ASSERT_TRUE(with_token->post_once("/api/engine/report", obj(R"({"run_id":1.5})")));
  ASSERT_TRUE(with_token->post_once("/api/engine/report", obj(R"({"run_id":8})")));
  ASSERT_TRUE(no_token->get("/api/health"));

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].path, "/api/engine/heartbeat");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer s3cret");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json; charset=utf-8");
  // The body is indented JSON.
  EXPECT_EQ(reqs[0].body, "{\n  \"run_id\": 7\n}");
  // Expected lease header per request, by position: the first three resolve to run 7, the next two
  // do not, and the last comes from the client that holds no lease at all.
  struct Case {
    std::size_t i;
    bool lease;
  } cases[] = {{0, true}, {1, true}, {2, true}, {3, false}, {4, false}, {5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.i);
    EXPECT_EQ(reqs[c.i].headers.count("x-tolvane-lease"), c.lease ? 1u : 0u);
    if (c.lease) {
      EXPECT_EQ(reqs[c.i].headers["x-tolvane-lease"], "42");
    }
  }
  EXPECT_EQ(reqs[5].method, "GET");
  EXPECT_EQ(reqs[5].path, "/api/health");
  EXPECT_EQ(reqs[5].headers.count("authorization"), 0u);
  EXPECT_EQ(reqs[5].headers.count("content-type"), 0u);
  EXPECT_EQ(with_token->base_url(), srv.url() + "//");
}

TEST(EngineClient, AnswersAreLenientJson) {
  // A body that is not JSON, or is empty, does not fail the call: the status is kept and the body
  // becomes null. Only the unreachable address at the end yields no answer.
  TestServer srv([](const Request& r) {
    if (r.path == "/html") return Reply{404, "<html>no</html>"};
    return Reply{200, ""};
  });
  auto c = make_inner(srv.url());
  auto a = c->get("/html");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 404);
  EXPECT_TRUE(a->body.is_null());
  auto b = c->post_once("/empty", json::Value::object());
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->body.is_null());
  EXPECT_FALSE(make_inner(dead_url())->get("/x"));
}

// ---------------------------------------------------------------- the server's absence

// A held client sends nothing (the old address may be anyone's by now) and says nothing about it;
// retargeted, it sends what it buffered to the new address with the new token and the run's lease,
// and a retry asleep in its back-off goes at once.
TEST(EngineClient, AHeldClientSendsNothingUntilRetargeted) {
  Warnings w;
  TestServer old_srv([](const Request&) { return Reply{200, R"({"last_seq":100})"}; });
  TestServer new_srv([](const Request&) { return Reply{200, R"({"last_seq":100,"cancel":false})"}; });
  ec::Timing t = fast_timing();
  t.first_delay = 3000ms;  // a retry that sleeps its whole delay is past the flush's limit
  t.max_delay = 3000ms;
  t.flush_retry_secs = 1;
  auto c = make_inner(old_srv.url(), "old-token", &w, t);
  c->begin_run(5, 0);
  c->set_lease(5, 3);
  c->queue_event(5, "custom", json::Object{{"name", json::Value("e")}});
  c->hold();
  auto away = c->flush_chunk(5, false);
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error(), "the server is away");
  EXPECT_FALSE(c->get("/api/server"));
  // Logged while held, this failure must leave the sink empty, which the next check confirms.
  c->log_failure("the server is away");
  EXPECT_EQ(w.size(), 0u);
  EXPECT_TRUE(old_srv.requests().empty());

  // Starts as an error so that the check after the join fails with "not run" if the thread never
  // stored a result.
  std::expected<bool, std::string> flushed = std::unexpected(std::string("not run"));
  std::thread flusher([&] { flushed = c->flush(5); });
  // Gives the flusher time to fail against the held client and go to sleep for its 3 s delay. If
  // retarget did not wake it, the 1 s flush limit would pass first and the flush would report an
  // error.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c->retarget(new_srv.url() + "/", "new-token"));
  flusher.join();
  ASSERT_TRUE(flushed) << flushed.error();
  EXPECT_FALSE(c->held());
  EXPECT_TRUE(old_srv.requests().empty());
  auto reqs = new_srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/engine/report");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer new-token");
  EXPECT_EQ(reqs[0].headers["x-tolvane-lease"], "3");
  // The server's last_seq of 100 covers the one queued event, numbered 1, so the buffer is
  // emptied.
  EXPECT_TRUE(c->buffer_copy(5)->events.empty());

  // Another scheme (its TLS trust was never read) or a token that would add headers: refused.
  EXPECT_FALSE(c->retarget("https://127.0.0.1:1", std::nullopt));
  // The line break would end the authorization header and begin another one. Both refusals leave
  // the earlier address in place, as the last check shows.
  EXPECT_FALSE(c->retarget(old_srv.url(), "a\r\nx-evil: 1"));
  EXPECT_EQ(c->base_url(), new_srv.url() + "/");
}

// ---------------------------------------------------------------- retries and warnings

TEST(EngineClient, PostRetryReturnsStatusesAndStopsAtTheLimit) {
  Warnings w;
  // A 500 is an answer, not an absence: post_retry hands it back after one request even though its
  // limit is 600 s. Only failures to reach the server are retried.
  TestServer srv([](const Request&) { return Reply{500, R"({"error":"x"})"}; });
  auto c = make_inner(srv.url(), std::nullopt, &w);
  auto a = c->post_retry("/p", json::Value::object(), 600);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 500);
  EXPECT_EQ(srv.count(), 1u);

  // A limit of 0 makes one attempt: the call returns rather than retrying without end.
  auto dead = make_inner(dead_url(), std::nullopt, &w);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(dead->post_retry("/p", json::Value::object(), 0));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << "a retry limit of 0 kept retrying";
  EXPECT_EQ(w.size(), 0u);  // giving up prints nothing

  // With a 1 s limit: several attempts, one warning line within the 10 s window.
  EXPECT_FALSE(dead->post_retry("/p", json::Value::object(), 1));
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(w.lines[0].starts_with("tolvane engine: server unreachable ("));
  EXPECT_TRUE(w.lines[0].ends_with("); retrying"));
}

// ---------------------------------------------------------------- work long poll

TEST(EngineClient, GetWorkRecordsLeasesAndRaisesOnErrorStatus) {
  // Atomic because the test thread changes it while the server thread reads it in the handler.
  std::atomic<int> mode{0};
  TestServer srv([&](const Request&) {
    switch (mode.load()) {
      case 0: return Reply{200, R"({"run":{"kind":"hooks","run_id":7,"lease":3},"exit":false})"};
      case 1: return Reply{200, R"({"run":{"run_id":7,"lease":3}})"};
      case 2: return Reply{200, R"({"run":null,"exit":true})"};
      default: return Reply{503, R"({"error":"busy"})"};
    }
  });
  auto c = make_inner(srv.url());
  // Looks the lease up through the body's run_id, as the path names no run. It therefore shows
  // whether get_work stored one.
  auto probe = [&] { return c->lease_for("/x", obj(R"({"run_id":7})")); };

  // An answer of kind "hooks" carries a run id and a lease, yet the lease must not be recorded.
  // The next answer has the same numbers without that kind, and its lease 3 is.
  ASSERT_TRUE(c->get_work(12, "/src", "flows", false, 30000, 0));
  EXPECT_FALSE(probe());
  mode = 1;
  ASSERT_TRUE(c->get_work(12, "/src", "flows", false, 30000, 0));
  EXPECT_EQ(probe(), 3);
  mode = 2;
  auto exit = c->get_work(12, "/src", "flows", false, 30000, 0);
  ASSERT_TRUE(exit);
  // The answer is passed on as re-serialised JSON with sorted keys, so "exit" comes before "run"
  // although the server sent them the other way round.
  EXPECT_EQ(*exit, R"({"exit":true,"run":null})");
  mode = 3;
  auto err = c->get_work(12, "/src", "flows", false, 30000, 0);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), R"(work request failed with 503: {"error":"busy"})");

  auto body = srv.requests()[0].json();
  EXPECT_EQ(body.dump(),
            R"({"engine_id":"eng-1","isolated":false,"module":"flows","nice":0,"pid":12,"source_dir":"/src","wait_ms":30000})");
  EXPECT_EQ(srv.requests()[0].headers.count("x-tolvane-lease"), 0u);
}

TEST(EngineClient, GetWorkGivesUpWithTheExitAnswer) {
  // Running out of retry time is reported as a successful result that says exit, not as an error,
  // so a caller needs no separate path for a server that stays away.
  Warnings w;
  auto c = make_inner(dead_url(), std::nullopt, &w);
  auto t0 = std::chrono::steady_clock::now();
  auto out = c->get_work(1, "/s", "m", false, 100, 0);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"exit":true})");
  EXPECT_GT(took, 1s);  // it retried for its 1 s
  EXPECT_LT(took, 30s) << "get_work kept retrying past its 1 s limit";
  EXPECT_EQ(w.size(), 1u);

  // A closed client gives up after its first failed attempt, long before its 120 s limit.
  ec::Timing long_retry = fast_timing();
  long_retry.work_retry_secs = 120;
  auto closed = make_inner(dead_url(), std::nullopt, &w, long_retry);
  closed->close();
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(*closed->get_work(1, "/s", "m", false, 100, 0), R"({"exit":true})");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "a closed client kept retrying get_work";
}

// ---------------------------------------------------------------- heartbeats

TEST(EngineClient, HeartbeatAnswers) {
  // The returned flag says whether the run should stop. A 409 marked stale_lease counts as true,
  // any other 409 is an error, and an empty 200 counts as false but still records the heartbeat
  // time.
  std::atomic<int> mode{0};
  TestServer srv([&](const Request&) {
    switch (mode.load()) {
      case 0: return Reply{200, R"({"cancel":true,"active":true})"};
      case 1: return Reply{200, R"({"cancel":false})"};
      case 2: return Reply{409, R"({"error":"stale","stale_lease":true})"};
      case 3: return Reply{409, R"({"error":"other"})"};
      default: return Reply{200, ""};
    }
  });
  auto c = make_inner(srv.url());
  c->begin_run(1, 0);
  EXPECT_EQ(c->heartbeat(1), true);
  EXPECT_TRUE(c->cancel_requested(1));
  EXPECT_TRUE(c->buffer_copy(1)->last_heartbeat.has_value());
  mode = 1;
  EXPECT_EQ(c->heartbeat(1), false);
  EXPECT_TRUE(c->cancel_requested(1));  // sticky
  mode = 2;
  EXPECT_EQ(c->heartbeat(99), true);  // no buffer needed
  mode = 3;
  auto bad = c->heartbeat(1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "heartbeat status 409");
  mode = 4;
  c->begin_run(2, 0);
  EXPECT_EQ(c->heartbeat(2), false);
  EXPECT_TRUE(c->buffer_copy(2)->last_heartbeat.has_value());
  EXPECT_FALSE(c->cancel_requested(2));
  // Asking about a run that was never begun gives the neutral answers, false and 0.
  EXPECT_FALSE(c->cancel_requested(12345));
  EXPECT_EQ(c->dropped_logs(12345), 0u);
}

// ---------------------------------------------------------------- buffers and chunks

ec::LogLine line(std::int64_t run, int i) {
  // The index goes into both the timestamp and the message, so a test can tell which lines
  // survived: index 3 reads "m3".
  ec::LogLine l;
  l.run_id = run;
  l.level = 20;
  l.logger = "x";
  l.timestamp = i;
  l.message = "m" + std::to_string(i);
  return l;
}

TEST(EngineClient, SealingNumbersLogsBeforeEvents) {
  auto c = make_inner(dead_url());
  c->begin_run(5, 10);
  // A lower starting number must not move the numbering back: the first sealed batch still gets
  // 11, not 5.
  c->begin_run(5, 4);
  for (int i = 0; i < 12000; ++i) c->log(line(5, i));
  // Queueing an event first seals the pending lines so that they keep their place before it. The
  // 12000 lines become batches of 5000, 5000 and 2000 with numbers 11, 12 and 13, which leaves 14
  // for the event.
  EXPECT_EQ(c->queue_event(5, "custom", json::Object{{"name", "e"}}), 14);
  auto b = *c->buffer_copy(5);
  ASSERT_EQ(b.events.size(), 4u);
  std::size_t sizes[] = {5000, 5000, 2000, 1};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(b.events[i].seq, static_cast<std::int64_t>(11 + i));
    // A log batch weighs as many units as it has lines; a plain event weighs 1.
    EXPECT_EQ(b.events[i].weight(), sizes[i]);
  }
  EXPECT_EQ(b.events[0].event.find("logs")->as_array()[0].dump(),
            R"({"level":20,"logger":"x","message":"m0","run_id":5,"task_run_external_id":null,"task_run_id":null,"timestamp":0})");
  EXPECT_EQ(b.events[3].event.dump(), R"({"kind":"custom","name":"e","seq":14})");
  // A fresh run numbers from 1.
  EXPECT_EQ(c->queue_event(6, "custom", {}), 1);
}

// A report server that acknowledges everything it receives, recording each chunk's events.
struct AckServer {
  std::mutex mu;
  std::vector<std::vector<std::int64_t>> chunks;
  std::vector<std::size_t> weights;
  // Declared last on purpose: its thread uses the members above, so they must be constructed
  // before it starts and destroyed only after its destructor has joined it.
  TestServer srv{[this](const Request& r) {
    // Heartbeats and other requests get a plausible answer but leave no trace in chunks, which
    // therefore lists reports only.
    if (r.path != "/api/engine/report") return Reply{200, R"({"cancel":false,"active":true})"};
    auto body = r.json();
    std::int64_t last = 0;
    std::vector<std::int64_t> seqs;
    std::size_t weight = 0;
    for (const auto& e : body.find("events")->as_array()) {
      last = std::max(last, e.find("seq")->as_int());
      seqs.push_back(e.find("seq")->as_int());
      const json::Value* logs = e.find("logs");
      // Mirrors the client's own weighing: one unit per log line with a minimum of 1, and 1 for an
      // event without logs.
      weight += logs ? std::max<std::size_t>(1, logs->size()) : 1;
    }
    std::lock_guard lock(mu);
    chunks.push_back(seqs);
    weights.push_back(weight);
    return Reply{200, "{\"last_seq\":" + std::to_string(last) + ",\"applied\":1}"};
  }};
};

TEST(EngineClient, FlushSendsChunksOfAtMostFiveThousand) {
  AckServer ack;
  auto c = make_inner(ack.srv.url());
  // The 12001 pending lines are sealed by the flush itself into batches of 5000, 5000 and 2001.
  // Two batches together would exceed the limit, so each travels alone.
  for (int i = 0; i < 12001; ++i) c->log(line(1, i));
  auto r = c->flush(1);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(ack.chunks, (std::vector<std::vector<std::int64_t>>{{1}, {2}, {3}}));
  EXPECT_EQ(ack.weights, (std::vector<std::size_t>{5000, 5000, 2001}));
  EXPECT_TRUE(c->buffer_copy(1)->events.empty());

  // Weights 1, 4999, 1: the first two travel together.
  ack.chunks.clear();
  // The first event and the batch of 4999 lines add up to exactly 5000, which still fits. The last
  // event would make 5001 and has to wait for the second chunk.
  c->queue_event(2, "custom", {});
  for (int i = 0; i < 4999; ++i) c->log(line(2, i));
  c->queue_event(2, "custom", {});
  ASSERT_TRUE(c->flush(2));
  EXPECT_EQ(ack.chunks, (std::vector<std::vector<std::int64_t>>{{1, 2}, {3}}));

  // A run without a buffer sends nothing.
  ack.chunks.clear();
  EXPECT_EQ(c->flush(77), false);
  EXPECT_TRUE(ack.chunks.empty());
}

TEST(EngineClient, FlushChunkAnswerTable) {
  std::atomic<int> mode{0};
  TestServer srv([&](const Request&) {
    switch (mode.load()) {
      case 0: return Reply{200, R"({"last_seq":2})"};            // below everything queued
      case 1: return Reply{200, R"({"last_seq":7,"cancel":true})"};
      case 2: return Reply{413, ""};
      case 3: return Reply{409, R"({"error":"stale","stale_lease":true})"};
      case 4: return Reply{500, "oops"};
      default: return Reply{404, R"({"error":"run not found"})"};
    }
  });
  auto c = make_inner(srv.url());
  // Raising the start number between events leaves gaps, giving the numbers 3, 7 and 9. That
  // allows an acknowledgement to fall below all of them or between two.
  c->begin_run(1, 2);
  c->queue_event(1, "custom", {});  // 3
  c->begin_run(1, 6);
  c->queue_event(1, "custom", {});  // 7
  c->begin_run(1, 8);
  c->queue_event(1, "custom", {});  // 9

  auto r = c->flush_chunk(1, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->more);
  // A last_seq of 2 is below the first queued number, so nothing is removed and more stays true.
  // The answer still counts as a sign of life and sets last_heartbeat.
  EXPECT_EQ(r->removed, 0u);
  EXPECT_TRUE(c->buffer_copy(1)->last_heartbeat.has_value());

  mode = 1;
  r = c->flush_chunk(1, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cancel);
  auto b = *c->buffer_copy(1);
  // A last_seq of 7 is inclusive: 3 and 7 are removed and 9 stays.
  ASSERT_EQ(b.events.size(), 1u);
  EXPECT_EQ(b.events[0].seq, 9);
  EXPECT_TRUE(b.cancel);

  // 413 with a logs batch of 5 lines first: the oldest 3 go, counted as dropped.
  for (int i = 0; i < 5; ++i) c->log(line(2, i));
  mode = 2;
  r = c->flush_chunk(2, false);
  // The call fails even though it has changed the buffer: the batch now holds m3 and m4, so the
  // next attempt sends a smaller report.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "report rejected as too large; dropped oldest log lines");
  b = *c->buffer_copy(2);
  ASSERT_EQ(b.events.size(), 1u);
  const auto& lines = b.events[0].event.find("logs")->as_array();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].find("message")->as_string(), "m3");
  EXPECT_EQ(c->dropped_logs(2), 3u);

  // 413 with an artifact first changes nothing.
  c->queue_event(3, "artifact", {});
  EXPECT_FALSE(c->flush_chunk(3, false));
  EXPECT_EQ(c->buffer_copy(3)->events.size(), 1u);

  // Another status: the buffer stays as it was.
  mode = 4;
  r = c->flush_chunk(3, false);
  ASSERT_FALSE(r);
  // The body "oops" is not JSON, so the error text shows it as null.
  EXPECT_EQ(r.error(), "report rejected with 500: null");
  EXPECT_EQ(c->buffer_copy(3)->events.size(), 1u);

  // A stale lease empties the events but keeps pending lines; a 404 empties both.
  mode = 3;
  c->log(line(2, 9));
  r = c->flush_chunk(2, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cancel);
  EXPECT_TRUE(c->buffer_copy(2)->events.empty());
  mode = 5;
  // Run 3 now has events as well as a pending line, so both kinds are there to be emptied. Lines
  // discarded because the run is gone are not added to the dropped count, which stays 0 below.
  c->queue_event(3, "custom", {});
  c->log(line(3, 1));
  r = c->flush_chunk(3, false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->more);
  EXPECT_TRUE(r->cancel);
  b = *c->buffer_copy(3);
  EXPECT_TRUE(b.events.empty());
  EXPECT_TRUE(b.logs.empty());
  EXPECT_TRUE(c->cancel_requested(3));
  EXPECT_EQ(c->dropped_logs(3), 0u);
}

TEST(EngineClient, TransitionAndFailureReports) {
  std::atomic<int> mode{0};
  // Reports are acknowledged in full, failure notices get a 500, and the remaining requests, the
  // transitions, are answered by mode.
  TestServer srv([&](const Request& r) {
    if (r.path == "/api/engine/report") return Reply{200, R"({"last_seq":100})"};
    if (r.path == "/api/engine/failed") return Reply{500, ""};
    switch (mode.load()) {
      case 0: return Reply{200, R"({"id":4,"state":{"type":"Running"}})"};
      case 1: return Reply{409, R"({"reason":"terminal","current":{"type":"Completed"}})"};
      default: return Reply{422, R"({"error":"bad"})"};
    }
  });
  auto c = make_inner(srv.url());
  c->set_lease(4, 9);
  c->queue_event(4, "custom", {});
  // No name is given, so the body sent further down carries the type's own name, "Failed".
  auto st = tolvane_core::State::from_parts(tolvane_core::StateType::Failed, std::nullopt, "boom", {});
  auto a = c->transition_run(4, st, true);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->accepted);
  EXPECT_EQ(a->json, R"({"id":4,"state":{"type":"Running"}})");
  // The queued event goes out before the transition, so the server has the run's events when its
  // state changes.
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/engine/report");  // flushed first
  EXPECT_EQ(reqs[1].path, "/api/runs/4/transition");
  EXPECT_EQ(reqs[1].headers["x-tolvane-lease"], "9");
  EXPECT_EQ(reqs[1].json().dump(), R"({"details":{},"force":true,"message":"boom","name":"Failed","type":"Failed"})");
  mode = 1;
  a = c->transition_run(4, st, false);
  ASSERT_TRUE(a);
  // A 409 is a normal outcome with accepted set to false, while the 422 below becomes an error.
  // Callers must check both levels.
  EXPECT_FALSE(a->accepted);
  mode = 2;
  a = c->transition_run(4, st, false);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), R"(transition failed with 422: {"error":"bad"})");

  // The server answers this path with a 500 and the call still returns true: reaching the server
  // is enough.
  EXPECT_TRUE(c->report_failed("/s", "m", true, "Traceback", 3));
  EXPECT_EQ(srv.requests().back().json().dump(),
            R"({"engine_id":"eng-1","isolated":true,"module":"m","nice":3,"source_dir":"/s","traceback":"Traceback"})");

  // end_run with the server gone drops the buffer after the flush gives up.
  auto dead = make_inner(dead_url());
  dead->queue_event(1, "custom", {});
  dead->end_run(1);
  // An empty result means that the buffer itself is gone, not merely that it holds no events.
  EXPECT_FALSE(dead->buffer_copy(1));
}

// ---------------------------------------------------------------- reporter thread and close

TEST(EngineClient, ReporterShipsEventsAndHeartbeatsIdleRuns) {
  AckServer ack;
  ec::ClientHandle h(make_inner(ack.srv.url()));
  // Nothing in this test flushes or sends a heartbeat itself, so the requests it waits for can
  // only come from the handle's background reporter.
  h.inner().begin_run(1, 0);  // idle: heartbeat
  h.inner().log(line(2, 0));  // pending line: a report
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto reqs = ack.srv.requests();
    bool hb = std::any_of(reqs.begin(), reqs.end(), [](auto& r) { return r.path == "/api/engine/heartbeat"; });
    if (hb && h.inner().buffer_copy(2)->events.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  auto reqs = ack.srv.requests();
  EXPECT_TRUE(std::any_of(reqs.begin(), reqs.end(), [](auto& r) { return r.path == "/api/engine/heartbeat"; }));
  EXPECT_TRUE(h.inner().buffer_copy(2)->events.empty());
  h.close();
  h.close();  // a second close returns at once
}

TEST(EngineClient, ReporterDoesNotSpinOnAnswersThatAcknowledgeNothing) {
  // The answer has no last_seq, so it acknowledges nothing and the event stays queued.
  TestServer srv([](const Request&) { return Reply{200, "{}"}; });
  ec::Timing t = fast_timing();
  t.tick = 100ms;
  t.close_wait = 120000ms;
  ec::ClientHandle h(make_inner(srv.url(), std::nullopt, nullptr, t));
  h.inner().queue_event(1, "custom", {});
  // The event is reported again and again, as it is never acknowledged...
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (srv.count() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_GE(srv.count(), 2u) << "waited 20 s for the unacknowledged event to be reported twice";
  // ...but about once per 100 ms cycle, not in a hot loop (a slow machine only makes fewer).
  const auto before = srv.count();
  std::this_thread::sleep_for(1s);
  // One second at a 100 ms tick allows about 10 reports; 15 leaves some slack, while a loop
  // without pauses would go far beyond it.
  EXPECT_LE(srv.count() - before, 15u);
  // Close ends the reporter rather than waiting out its 120 s close_wait.
  auto t0 = std::chrono::steady_clock::now();
  h.close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "close waited for its close_wait";
}

TEST(EngineClient, CloseReturnsWhenTheServerNeverAnswers) {
  TestServer srv([](const Request&) { return Reply{0, ""}; });
  ec::Timing t = fast_timing();
  // Both limits are far above the 30 s checked below, so a close that waited for either one would
  // fail the test.
  t.agent_limit = 120000ms;
  t.close_wait = 120000ms;
  // Kept apart from the handle so that the buffer can still be examined after the close.
  auto inner = make_inner(srv.url(), std::nullopt, nullptr, t);
  ec::ClientHandle h(inner);
  inner->queue_event(1, "custom", {});
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (srv.count() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(srv.count(), 1u) << "waited 20 s for the report request";
  // Close cuts the request in flight: it waits neither for the 120 s request limit nor for its
  // 120 s close_wait.
  auto t0 = std::chrono::steady_clock::now();
  h.close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "close waited for the request that never ends";
  // A wait of 0 ms succeeds only if the reporter has already finished by the time close returns.
  EXPECT_TRUE(inner->wait_reporter_done(0ms));
  EXPECT_EQ(inner->buffer_copy(1)->events.size(), 1u);  // nothing lost
}

TEST(EngineClient, DroppedHandleLeavesTheReporterToCloseAllClients) {
  auto inner = make_inner(dead_url());
  { ec::ClientHandle h(inner); }
  // The handle went out of scope without close(), and its destructor neither stopped nor waited
  // for the reporter.
  EXPECT_FALSE(inner->wait_reporter_done(50ms));  // still running, detached
  ec::close_all_clients(20000ms);  // returns once the reporter ended; generous for a loaded machine
  EXPECT_TRUE(inner->closed());
  EXPECT_TRUE(inner->wait_reporter_done(0ms));
}

// ---------------------------------------------------------------- TLS trust

std::string make_cert_pem(const char* cn, std::string* key_pem = nullptr) {
  // Builds a self-signed certificate valid for one hour from now, with cn as its only name entry.
  // When key_pem is given it receives the private key, unencrypted.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Issuer and subject are the same name, which goes with signing by the certificate's own key.
  X509_set_issuer_name(x, name);
  // The digest is null because Ed25519 does its own hashing; OpenSSL refuses a separate one for
  // this key type.
  X509_sign(x, key, nullptr);
  BIO* mem = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(mem, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(mem, &data);
  // The data pointer refers to memory owned by the BIO, so the bytes are copied out before it is
  // freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(mem);
  if (key_pem) {
    BIO* k = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    n = BIO_get_mem_data(k, &data);
    key_pem->assign(data, static_cast<std::size_t>(n));
    BIO_free(k);
  }
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Sets an environment variable for the length of a scope. The destructor tells a variable that was
// unset from one that was empty, and removes it only in the first case.
struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  EnvGuard(const char* n, const std::string& v) : name(n) {
    // Copied into a string at once, because the setenv that follows may invalidate the pointer
    // from getenv.
    if (const char* o = std::getenv(n)) old = o;
    ::setenv(n, v.c_str(), 1);
  }
  ~EnvGuard() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

TEST(EngineClientTls, PemSectionsAndTrustFiles) {
  std::string key;
  std::string a = make_cert_pem("a", &key), b = make_cert_pem("b");
  // Mixes two good certificates with sections that must be passed over: a private key, a block
  // whose content is not base64, and a TRUSTED CERTIFICATE. As b comes after the broken block,
  // reading has to go on past it.
  std::string mixed = key + a + "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n" + b +
                      "-----BEGIN TRUSTED CERTIFICATE-----\nxx\n-----END TRUSTED CERTIFICATE-----\n";
  auto certs = ec::pem_certificates(mixed);
  ASSERT_EQ(certs.size(), 2u);
  // The sections come back byte for byte, with marker lines and final line break, in the order of
  // the input.
  EXPECT_EQ(certs[0], a);
  EXPECT_EQ(certs[1], b);

  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/tolvane-tls-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  std::ofstream(dir / "bundle.pem") << mixed;
  std::filesystem::create_directory(dir / "d");
  std::ofstream(dir / "d" / "one.pem") << a;
  // A FIFO in a certificate directory is skipped, not waited on.
  ASSERT_EQ(::mkfifo((dir / "d" / "pipe").c_str(), 0600), 0);

  {
    EnvGuard f("SSL_CERT_FILE", (dir / "missing.pem").string());
    // With the file missing and no directory named there is nothing to load, and the result is
    // empty rather than an error.
    EnvGuard d("SSL_CERT_DIR", "");
    EXPECT_FALSE(ec::tls_config());  // built-in roots
  }
  {
    EnvGuard f("SSL_CERT_FILE", (dir / "bundle.pem").string());
    // The list is separated by colons, and its empty entries, here two in front and one at the
    // end, must be ignored.
    EnvGuard d("SSL_CERT_DIR", "::" + (dir / "d").string() + ":");
    auto pem = ec::tls_config();
    ASSERT_TRUE(pem);
    // The file's certificates come first, then the directory's. Certificate a is in both and
    // appears twice, so duplicates are kept.
    EXPECT_EQ(*pem, a + b + a);
  }
  {
    // A FIFO named as the certificate file is skipped too.
    EnvGuard f("SSL_CERT_FILE", (dir / "d" / "pipe").string());
    EnvGuard d("SSL_CERT_DIR", (dir / "nowhere").string());
    EXPECT_FALSE(ec::tls_config());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
