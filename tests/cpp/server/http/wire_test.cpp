// What the frame reads and writes on the wire, against Beast's own message types: the frame
// writes an answer's head itself, and it must be, byte for byte, what Beast's serializer writes
// for the message the frame built from the handler's answer (fields of one name kept together,
// values trimmed, the frame's own Content-Length and Connection, Beast's reason phrases, no
// content for 1xx, 204, 304 and HEAD); it reads a request straight into the handlers' Request,
// which must hold what a Beast message of the request holds (method, target, fields in the
// message's order, keep-alive, body).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <sstream>

#include "core/text.hpp"
#include "fixture.hpp"

namespace http = tolvane_server::http;
namespace bhttp = boost::beast::http;

namespace {

struct Answer {
  int status;
  std::vector<http::Header> headers;
  std::string body;
};

const std::vector<Answer>& answers() {
  static const std::vector<Answer> a = {
      {200, {{"content-type", "application/json"}}, "{\"ok\":true}"},
      {201,
       {{"set-cookie", "a=1"},
        {"x-one", "  padded \t"},
        {"Set-Cookie", "b=2"},
        {"content-length", "999"},
        {"connection", "keep-alive"},
        {"transfer-encoding", "chunked"},
        {"x-two", ""},
        {"SET-COOKIE", "c=3"}},
       "made"},
      {204, {{"x-why", "none"}}, "dropped"},
      {304, {{"etag", "\"v1\""}}, ""},
      {299, {}, "odd"},
      {404, {{"content-type", "text/plain; charset=utf-8"}}, ""},
      {500, {{"content-type", "text/plain; charset=utf-8"}}, "handler failed"},
  };
  return a;
}

// What Beast wrote for the answer: the message as the frame built it before it wrote heads itself.
std::string beast_bytes(const Answer& a, unsigned version, bool head, bool keep_alive) {
  namespace text = tolvane_core::text;
  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(a.status));
  for (const auto& h : a.headers)
    if (!text::iequals(h.name, "content-length") && !text::iequals(h.name, "transfer-encoding") &&
        !text::iequals(h.name, "connection"))
      res.insert(h.name, h.value);
  const bool without = a.status < 200 || a.status == 204 || a.status == 304;
  if (!without) {
    if (!head) res.body() = a.body;
    res.content_length(a.body.size());
  }
  res.keep_alive(keep_alive);
  std::ostringstream os;
  if (head) {
    bhttp::response<bhttp::empty_body> h{std::move(res.base())};
    os << h.base();
  } else {
    os << res;
  }
  return os.str();
}

// Sends one request, half-closes and reads the whole answer.
std::string raw_exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

}  // namespace

TEST(AnswerBytes, HeadsAreWhatBeastWrote) {
  tolvane_server::StartHooks hooks;
  hooks.routes = [](tolvane_server::api::Handlers& h) {
    h.set("GET", "/api/runs/{id}", http::immediate([](http::Request& r) {
            const auto& a = answers().at(static_cast<std::size_t>(*r.int_param("id")));
            http::Response res;
            res.status = a.status;
            for (const auto& x : a.headers) res.headers.add(x.name, x.value);
            res.body = a.body;
            return res;
          }));
  };
  auto s = testsrv::start({}, hooks);
  ASSERT_TRUE(s->server) << s->error;
  struct Form {
    std::string method, version, extra;
    unsigned v;
    bool keep_alive;
  };
  const std::vector<Form> forms = {
      {"GET", "HTTP/1.1", "", 11, true},
      {"GET", "HTTP/1.1", "Connection: close\r\n", 11, false},
      {"HEAD", "HTTP/1.1", "", 11, true},
      {"GET", "HTTP/1.0", "", 10, false},
      {"GET", "HTTP/1.0", "Connection: keep-alive\r\n", 10, true},
      {"HEAD", "HTTP/1.0", "Connection: keep-alive\r\n", 10, true},
  };
  for (std::size_t i = 0; i < answers().size(); ++i) {
    for (const auto& f : forms) {
      const std::string req = f.method + " /api/runs/" + std::to_string(i) + " " + f.version +
                              "\r\nHost: 127.0.0.1\r\n" + f.extra + "\r\n";
      EXPECT_EQ(raw_exchange(s->port(), req), beast_bytes(answers()[i], f.v, f.method == "HEAD", f.keep_alive))
          << req;
    }
  }
}

TEST(RequestFields, HandlersSeeWhatABeastMessageHolds) {
  // The handler writes back what it got: method, target, each field, the body.
  tolvane_server::StartHooks hooks;
  hooks.routes = [](tolvane_server::api::Handlers& h) {
    auto echo = http::immediate([](http::Request& r) {
      std::string out = r.method + " " + r.target + "\n";
      for (const auto& f : r.headers.all()) out += f.name + "=[" + f.value + "]\n";
      return http::Response::text(200, out + "body=[" + r.body + "]");
    });
    h.set("GET", "/api/runs/{id}", echo);
    h.set("POST", "/api/runs", echo);
  };
  auto s = testsrv::start({}, hooks);
  ASSERT_TRUE(s->server) << s->error;
  const std::vector<std::string> requests = {
      "GET /api/runs/1?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: 1\r\nAccept: */*\r\nx-a:  2 \t\r\nX-B:\r\n"
      "X-A: 3\r\n\r\n",
      "GET /api/runs/2 HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: Keep-Alive\r\n\r\n",
      "GET /api/runs/3 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\nconnection: close\r\n\r\n",
      "GET /api/runs/4 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: foo, close\r\n\r\n",
      "POST /api/runs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n"
      "{\"a\":1}",
      "POST /api/runs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked"
      "\r\n\r\n3\r\n{\"a\r\n4\r\n\":2}\r\n0\r\n\r\n",
  };
  for (const auto& raw : requests) {
    // Beast's message of the same request, parsed whole.
    boost::system::error_code ec;
    bhttp::request_parser<bhttp::string_body> q;
    q.eager(true);
    std::size_t used = q.put(boost::asio::buffer(raw), ec);
    ASSERT_FALSE(ec) << raw;
    ASSERT_EQ(used, raw.size()) << raw;
    const auto& m = q.get();
    std::string want = std::string(m.method_string()) + " " + std::string(m.target()) + "\n";
    for (const auto& f : m) want += std::string(f.name_string()) + "=[" + std::string(f.value()) + "]\n";
    want += "body=[" + m.body() + "]";

    const std::string got = raw_exchange(s->port(), raw);
    const auto split = got.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << got;
    EXPECT_EQ(got.substr(split + 4), want) << raw;
    // The answer's Connection field follows the request's keep-alive as Beast's message reads it.
    const bool close_named = got.substr(0, split).find("\r\nConnection: close") != std::string::npos;
    const bool keep_named = got.substr(0, split).find("\r\nConnection: keep-alive") != std::string::npos;
    if (m.version() >= 11) EXPECT_EQ(close_named, !m.keep_alive()) << raw;
    else EXPECT_EQ(keep_named, m.keep_alive()) << raw;
  }
}
