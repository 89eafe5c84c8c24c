// The bytes of an answer: the frame writes the head itself, and it must be, byte for byte, what
// Beast's serializer writes for the message the frame built from the handler's answer (fields of
// one name kept together, values trimmed, the frame's own Content-Length and Connection, Beast's
// reason phrases, no content for 1xx, 204, 304 and HEAD).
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
