// Webhook delivery against a local HTTP server (signatures checked with the test's own HMAC,
// retries, methods, headers, refusals) and the e-mail message, mailbox and mode rules.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json/parse.hpp"
#include "server/config.hpp"
#include "server/rules/delivery.hpp"

namespace {

namespace rr = tolvane_server::rules;
namespace json = tolvane_core::json;
using Clock = std::chrono::steady_clock;

// A one-connection-at-a-time HTTP server on 127.0.0.1 that answers each request with the next
// status of its script (the last one repeats) and keeps what it received.
class HookServer {
 public:
  // One received request. `head` is the request line and headers without the blank line that ends
  // them, and `at` is taken once the whole request has been read, so the difference of two gives
  // the wait between attempts.
  struct Request {
    std::string method, target, head, body;
    Clock::time_point at;
    // Finds a header in any letter case by searching a lowered copy of the head, so `name` must be
    // given in lower case. The value is cut from the original head and keeps its case. A header
    // that is absent gives an empty string, the same as one without a value.
    std::string header(const std::string& name) const {
      std::string lower_head;
      for (char c : head) lower_head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto p = lower_head.find("\r\n" + name + ":");
      if (p == std::string::npos) return {};
      // Skips the line break (two characters), the name and the colon (one).
      auto start = p + 3 + name.size();
      auto end = head.find("\r\n", start);
      // The last header has no line break after it, so `end` is npos; the count is then huge and
      // `substr` stops at the end of the head.
      std::string v = head.substr(start, end - start);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
  };

  // With `hold_body` the answer is a head announcing a body of ten bytes that never comes while
  // the server lives.
  explicit HookServer(std::vector<int> statuses, bool hold_body = false)
      : statuses_(std::move(statuses)), hold_body_(hold_body) {
    // The zeroed address asks for port 0, so the kernel picks a free one and `getsockname` reads
    // it back. Servers in different tests therefore never compete for a fixed port.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    // Started last, when the socket already listens and each member is built, including `mu_` and
    // `requests_`, which are declared after `thread_`.
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the socket down wakes a thread waiting in `accept4`, which then fails and ends
  // `serve`, so that the join returns.
  ~HookServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    // `held_` has no lock: the server thread alone fills it, so it may be read here only after the
    // join.
    for (int c : held_) ::close(c);
  }
  std::string url(const std::string& path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy made under the lock, because the server thread may still be adding to the list.
  std::vector<Request> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  // Reads one request per connection, records it and answers from the script, one connection after
  // another. A failing accept, as after the shutdown, ends the loop.
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string data;
      char buf[4096];
      // The full request size in bytes, npos until the head has arrived and its Content-Length is
      // known.
      std::size_t need = std::string::npos;
      while (true) {
        auto n = ::recv(c, buf, sizeof buf, 0);
        // When the client closes or an error occurs, whatever came so far is still recorded as a
        // request.
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        auto end = data.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
          Request probe;
          probe.head = data.substr(0, end);
          auto cl = probe.header("content-length");
          // Head, four bytes of blank line, then the body. A head of 100 bytes with Content-Length
          // 24 gives 128; without that header the request ends at the blank line.
          need = end + 4 + (cl.empty() ? 0 : std::stoul(cl));
        }
        if (need != std::string::npos && data.size() >= need) break;
      }
      Request r;
      r.at = Clock::now();
      auto end = data.find("\r\n\r\n");
      r.head = data.substr(0, end);
      r.body = end == std::string::npos ? "" : data.substr(end + 4);
      r.method = r.head.substr(0, r.head.find(' '));
      // The target lies between the first two spaces: in "POST /hook HTTP/1.1" it starts at 5 and
      // the next space is at 10, giving "/hook".
      auto t0 = r.head.find(' ') + 1;
      r.target = r.head.substr(t0, r.head.find(' ', t0) - t0);
      int status;
      {
        // Recorded before the answer is sent, so once a delivery has returned with a status,
        // `requests()` already holds its request.
        std::lock_guard lk(mu_);
        requests_.push_back(r);
        // For the script 500, 500, 200 the first three requests take entries 0, 1 and 2, and a
        // fourth takes entry 2 again. The script needs at least one status.
        status = statuses_[std::min(requests_.size(), statuses_.size()) - 1];
      }
      if (hold_body_) {
        std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 10\r\n\r\n";
        (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        // The connection must stay open: closing it would end the wait for the body, which is what
        // the client is tested on.
        held_.push_back(c);
        continue;
      }
      // `Connection: close` makes each further attempt open a new connection, which `serve` needs
      // because it reads a single request from each.
      std::string answer = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::vector<int> statuses_;
  bool hold_body_ = false;
  std::vector<int> held_;  // connections whose body is held back, closed at the end
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it in the test's thread while `serve` reads it in its own.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards `requests_`, which both threads use.
  std::mutex mu_;
  std::vector<Request> requests_;
};

// The receiver's own check: HMAC-SHA256 over "id.timestamp.body", standard base64.
std::string expected_signature(const std::string& secret, const std::string& signed_text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac, &len);
  // A SHA-256 code has 32 bytes, which become 44 base64 characters and a closing zero byte, well
  // within the buffer.
  unsigned char b64[128];
  int n = EVP_EncodeBlock(b64, mac, static_cast<int>(len));
  // `n` leaves out the zero byte. Three characters of "v1," and 44 of base64 make the 47 that the
  // tests expect.
  return "v1," + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

// The smallest webhook action; a test sets method, body, headers or secret on top where it needs
// them.
tolvane_core::RuleAction hook(const std::string& url) {
  tolvane_core::RuleAction a;
  a.kind = "webhook";
  a.url = url;
  return a;
}

TEST(Webhook, SignedDeliveryRetriedAfter500Twice) {
  HookServer srv({500, 500, 200});
  auto a = hook(srv.url());
  a.secret = "k";
  a.body = R"({"text":"run failed"})";
  // Uses the default timing, so the waits between attempts are real and this test takes more than
  // a second.
  auto r = rr::deliver_webhook(a);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::to_string(*r), R"({"attempts":3,"status":200})");
  auto got = srv.requests();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& q : got) {
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.body, *a.body);
    EXPECT_EQ(q.header("content-type"), "application/json");
    // Id and timestamp stay the same over all attempts, so a receiver can tell a retry from a new
    // message.
    EXPECT_EQ(q.header("webhook-id"), got[0].header("webhook-id"));
    EXPECT_EQ(q.header("webhook-timestamp"), got[0].header("webhook-timestamp"));
    const std::string sig = q.header("webhook-signature");
    EXPECT_EQ(sig.size(), 47u);
    // Computed from the headers and body that arrived, so it also shows that what was signed is
    // what was sent.
    EXPECT_EQ(sig, expected_signature("k", q.header("webhook-id") + "." + q.header("webhook-timestamp") + "." + q.body));
  }
  // The second wait has a higher floor than the first. Only lower bounds are checked, so a slow
  // machine cannot fail the test.
  EXPECT_GE(got[1].at - got[0].at, std::chrono::milliseconds(400));
  EXPECT_GE(got[2].at - got[1].at, std::chrono::milliseconds(800));
}

TEST(Webhook, MethodsHeadersAndFailures) {
  HookServer srv({201});
  auto a = hook(srv.url());
  // Methods may be given in lower case. GET goes out as GET, body included, while `head` further
  // down is sent as POST.
  a.method = "get";
  a.body = "{}";
  a.headers["Content-Type"] = json::Value("text/plain");
  // Header values need not be strings: a number or an object is written as its JSON text.
  a.headers["X-Count"] = json::Value(5);
  a.headers["X-Obj"] = *json::parse(R"({"a":1})");
  a.secret = "";
  ASSERT_TRUE(rr::deliver_webhook(a));
  a.method = "head";
  ASSERT_TRUE(rr::deliver_webhook(a));
  auto got = srv.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].body, "{}");
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[0].header("content-type"), "text/plain");
  // The action's own Content-Type replaces the default; sending both would leave the receiver to
  // choose.
  EXPECT_EQ(got[0].head.find("application/json"), std::string::npos);
  EXPECT_EQ(got[0].header("x-count"), "5");
  EXPECT_EQ(got[0].header("x-obj"), R"({"a":1})");
  EXPECT_EQ(got[0].header("webhook-signature"), "");

  // Short timing for the cases that use up all their attempts, which would otherwise wait as long
  // as the default does.
  rr::WebhookTiming quick{std::chrono::milliseconds(2000), std::chrono::milliseconds(1)};
  HookServer missing({404});
  auto r = rr::deliver_webhook(hook(missing.url()), quick);
  // A 404 is retried like a 500: client errors are not treated as final.
  EXPECT_EQ(r.error(), "webhook failed after 3 attempts: status 404");
  EXPECT_EQ(missing.requests().size(), 3u);

  // An empty `header` means that no header is added; `starts` is the beginning of the expected
  // error.
  struct Refusal {
    std::string url, header, value, starts;
  };
  // Two kinds of failure. Line breaks or a zero byte in a header, or a blank url, stop the request
  // from being built, with no attempt made. Schemes other than HTTP fail only when tried, so they
  // count three attempts. The zero byte needs the explicit length 3, or the string would end after
  // "a".
  const std::vector<Refusal> refusals = {
      {srv.url(), "X-Evil", "a\r\nX-Injected: 1", "request cannot be built: header \"X-Evil\" holds"},
      {srv.url(), "X-Evil", std::string("a\0b", 3), "request cannot be built: header \"X-Evil\" holds"},
      {srv.url(), "Bad\nName", "v", "request cannot be built: header name"},
      {"   ", "", "", "request cannot be built: the webhook has no url"},
      {"file:///etc/passwd", "", "", "webhook failed after 3 attempts: "},
      {"gopher://127.0.0.1:1/", "", "", "webhook failed after 3 attempts: "},
  };
  for (const auto& c : refusals) {
    auto b = hook(c.url);
    if (!c.header.empty()) b.headers[c.header] = json::Value(c.value);
    auto res = rr::deliver_webhook(b, quick);
    ASSERT_FALSE(res) << c.url;
    EXPECT_EQ(res.error().rfind(c.starts, 0), 0u) << res.error();
  }
  // The two requests are the GET and the POST from the start of the test. The header cases point
  // at the same server, so one that got through would raise the count.
  EXPECT_EQ(srv.requests().size(), 2u) << "refused requests must not reach the server";
}

TEST(Webhook, AnAttemptEndsWithTheResponseHead) {
  // The body never comes: waiting for it would time every attempt out and retry.
  HookServer srv({200}, true);
  rr::WebhookTiming limit{std::chrono::milliseconds(2000), std::chrono::milliseconds(1)};
  auto r = rr::deliver_webhook(hook(srv.url()), limit);
  ASSERT_TRUE(r) << r.error();
  // A single attempt proves the point: the status in the head was enough, and nothing was retried.
  EXPECT_EQ(json::to_string(*r), R"({"attempts":1,"status":200})");
  EXPECT_EQ(srv.requests().size(), 1u);
  // A failing status read from the head alone is still retried.
  HookServer failing({503}, true);
  auto f = rr::deliver_webhook(hook(failing.url()), limit);
  EXPECT_EQ(f.error(), "webhook failed after 3 attempts: status 503");
  EXPECT_EQ(failing.requests().size(), 3u);
}

TEST(Webhook, SignatureShape) {
  auto s = rr::sign_body("x", "{}");
  // The length of a UUID in its hyphenated form.
  EXPECT_EQ(s.id.size(), 36u);
  EXPECT_EQ(s.signature.rfind("v1,", 0), 0u);
  EXPECT_EQ(s.signature.size(), 47u);
  EXPECT_EQ(s.signature, expected_signature("x", s.id + "." + s.timestamp + ".{}"));
  const std::string long_key(100, 'k');  // longer than a block: reduced by SHA-256 first
  // `signature_of` takes id and timestamp from the caller, so fixed values can be compared with
  // OpenSSL's result. The key of 100 bytes exceeds the 64-byte block of SHA-256.
  EXPECT_EQ(rr::signature_of(long_key, "i", "1", "b"), expected_signature(long_key, "i.1.b"));
}

TEST(Email, MailboxesModesAndLoopback) {
  struct Case {
    std::string text, name, address, error;
  };
  // Quotes allow a comma in a display name. A line break in an address is refused, as it could
  // otherwise start a header of its own, such as the Bcc here.
  const std::vector<Case> cases = {
      {"ops@example.test", "", "ops@example.test", ""},
      {"Ops Team <ops@example.test>", "Ops Team", "ops@example.test", ""},
      {"\"Ops, Team\" <ops@example.test>", "Ops, Team", "ops@example.test", ""},
      {"nobody", "", "", "Missing domain or user"},
      {"a@b\r\nBcc: x@y", "", "", "Invalid character in address"},
      {"Name <a@b", "", "", "Missing closing angle bracket"},
      {"a b@c.d", "", "", "Invalid character in address"},
  };
  for (const auto& c : cases) {
    auto m = rr::parse_mailbox(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << c.text << ": " << m.error();
      EXPECT_EQ(m->name, c.name);
      EXPECT_EQ(m->address, c.address);
    } else {
      ASSERT_FALSE(m) << c.text;
      EXPECT_EQ(m.error(), c.error);
    }
  }
  EXPECT_EQ(rr::smtp_mode("STARTTLS"), rr::SmtpMode::StartTls);
  EXPECT_EQ(rr::smtp_mode("Tls"), rr::SmtpMode::Tls);
  EXPECT_EQ(rr::smtp_mode("plain"), rr::SmtpMode::Plain);
  EXPECT_EQ(rr::smtp_mode("ssl").error(),
            "email tls must be \"starttls\", \"tls\" or \"plain\" (in any letter case), not \"ssl\"");
  EXPECT_TRUE(tolvane_server::check_email_tls(""));
  for (const char* h : {"localhost", "127.0.0.1", "127.1.2.3", "::1", "[::1]"}) EXPECT_TRUE(rr::is_loopback_host(h)) << h;
  // Names that merely begin like a loopback host must not match; a prefix test would let the
  // second and last through.
  for (const char* h : {"example.test", "127.0.0.1.example.test", "10.0.0.1", "localhost.example"})
    EXPECT_FALSE(rr::is_loopback_host(h)) << h;

  // A login, plain mode and a host that is not loopback: together they would send the password
  // over the network unencrypted, so sending is refused.
  tolvane_server::EmailConfig cfg;
  cfg.host = "smtp.example.test";
  cfg.tls = "plain";
  cfg.from = "ops@example.test";
  cfg.username = "ops";
  cfg.password = "pw";
  // Refused before any connection is made.
  auto r = rr::send_email(cfg, {"a@example.test"}, "s", "b");
  EXPECT_EQ(r.error().rfind("refusing to send the SMTP login to smtp.example.test", 0), 0u) << r.error();
  // The configuration is still the refused one, yet the error is about recipients. The addresses,
  // including the sender's further down, are thus checked before the login rule.
  EXPECT_EQ(rr::send_email(cfg, {}, "s", "b").error(), "missing destination address, invalid envelope");
  EXPECT_EQ(rr::send_email(cfg, {"a@example.test", "bad"}, "s", "b").error(), "bad recipient bad: Missing domain or user");
  cfg.from = "nobody";
  EXPECT_EQ(rr::send_email(cfg, {"a@example.test"}, "s", "b").error(), "bad from address: Missing domain or user");
}

TEST(Email, MessageHeadersAndBodies) {
  // The Ø makes the sender's name need encoding; the address after it must stay readable.
  rr::Mailbox from{"Tolvane Øps", "ops@example.test"};
  std::vector<rr::Mailbox> to{{"", "a@example.test"}, {"B. Person", "b@example.test"}};
  // 2026-12-15T15:27:39Z
  auto m = rr::build_message(from, to, "Lauf fehlgeschlagen: ÄÖÜ\r\nBcc: x@y", "line one\nzwei: ü\n", 1'797'348'459'000'000);
  ASSERT_TRUE(m);
  const std::string& t = *m;
  // From has to be the first header, and its name is sent as a base64 encoded word.
  EXPECT_EQ(t.rfind("From: =?utf-8?B?", 0), 0u) << t;
  EXPECT_NE(t.find(" <ops@example.test>\r\n"), std::string::npos);
  EXPECT_NE(t.find("\r\nSubject: =?utf-8?B?"), std::string::npos);
  EXPECT_EQ(t.find("\r\nBcc:"), std::string::npos) << "a subject never carries a raw line break";
  EXPECT_NE(t.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  // Each further recipient goes on a continuation line that begins with a space. "B. Person" is
  // quoted because of its dot, and a recipient without a name is written as the bare address.
  EXPECT_NE(t.find("\r\nTo: a@example.test,\r\n \"B. Person\" <b@example.test>\r\n"), std::string::npos) << t;
  EXPECT_NE(t.find("\r\nContent-Transfer-Encoding: quoted-printable\r\n"), std::string::npos);
  EXPECT_NE(t.find("\r\nDate: Tue, 15 Dec 2026 15:27:39 +0000\r\n"), std::string::npos) << t;
  // The two UTF-8 bytes of ü become =C3=BC, and each line feed of the text is sent as CR LF.
  EXPECT_NE(t.find("\r\n\r\nline one\r\nzwei: =C3=BC\r\n"), std::string::npos) << t;

  auto plain = rr::build_message({"", "ops@example.test"}, to, "", "a\nb", 0);
  EXPECT_NE(plain->find("\r\nSubject: \r\n"), std::string::npos);
  // An ASCII body with short lines needs no encoding. It also gains a closing line break, as
  // "a\nb" has none.
  EXPECT_NE(plain->find("Content-Transfer-Encoding: 7bit"), std::string::npos);
  EXPECT_NE(plain->find("\r\n\r\na\r\nb\r\n"), std::string::npos);

  // A long line is soft-broken at 76 characters.
  auto long_body = rr::build_message({"", "ops@example.test"}, to, "s", std::string(200, 'x') + "é", 0);
  // Skips the four characters of the blank line between head and body. The é after the 200 letters
  // is not ASCII, which brings in quoted-printable and its soft breaks.
  auto body = long_body->substr(long_body->find("\r\n\r\n") + 4);
  std::size_t start = 0;
  while (start < body.size()) {
    auto end = body.find("\r\n", start);
    // The limit includes the "=" of a soft break but not the CR LF after it.
    EXPECT_LE(end - start, 76u);
    start = end + 2;
  }
}

}  // namespace
