// Plain HTTP/1.1 for the engine client (see plain_http.hpp).
#include "client/plain_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "core/expected.hpp"
#include "core/text.hpp"

namespace tolvane_client::plain_http {

namespace text = tolvane_core::text;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHead = 64 * 1024;  // an answer's status line and header fields
constexpr std::size_t kMaxIdle = 8;
constexpr int kAbortSliceMs = 50;  // how often a wait looks at the abort flag
constexpr std::string_view kOws = " \t";  // the optional white space around header values


// Whether a comma-separated header value names `token` (letter case aside).
bool lists_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    if (text::iequals(text::trim_chars(value.substr(0, comma), kOws), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// What a wait for a socket ended with.
enum class Wait { Ready, TimedOut, Aborted, Failed };

Wait wait_for(int fd, short events, Clock::time_point deadline, const std::atomic<bool>* abort) {
  for (;;) {
    if (abort && abort->load()) return Wait::Aborted;
    auto now = Clock::now();
    if (now >= deadline) return Wait::TimedOut;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    int ms = static_cast<int>(std::min<long long>(left, abort ? kAbortSliceMs : 3'600'000));
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return Wait::Ready;
    if (r < 0 && errno != EINTR) return Wait::Failed;
  }
}

// The failure of one request, and whether it is one that a fresh connection may mend: the kept
// connection was found closed before any of the answer arrived.
struct Failure {
  std::string text;
  bool stale = false;
};

struct Request {
  Clock::time_point start;
  Clock::time_point deadline;
  const std::atomic<bool>* abort = nullptr;

  Failure waited(Wait w, std::string_view what) const {
    switch (w) {
      case Wait::TimedOut:
        return {"Operation timed out after " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()) +
                " milliseconds (" + std::string(what) + ")"};
      case Wait::Aborted:
        return {"request aborted"};
      default:
        return {std::string(what) + " failed: " + std::strerror(errno)};
    }
  }
};

std::expected<int, Failure> connect_to(const Target& t, const Request& rq) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &found); rc != 0 || !found) {
    return std::unexpected(Failure{"Could not resolve host: " + t.host});
  }
  std::string last = "no address";
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    int s = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
      last = std::strerror(errno);
      continue;
    }
    int rc = ::connect(s, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      Wait w = wait_for(s, POLLOUT, rq.deadline, rq.abort);
      if (w != Wait::Ready) {
        Failure f = rq.waited(w, "connect");  // before close can change errno
        ::close(s);
        ::freeaddrinfo(found);
        return std::unexpected(std::move(f));
      }
      int err = 0;
      socklen_t len = sizeof err;
      rc = ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
      if (rc != 0) errno = err ? err : errno;
    }
    if (rc != 0) {
      last = std::strerror(errno);
      ::close(s);
      continue;
    }
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd = s;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return std::unexpected(Failure{"Failed to connect to " + t.host + " port " + t.port + ": " + last});
  return fd;
}

std::expected<void, Failure> send_all(int fd, std::string_view data, const Request& rq, bool reused) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Wait w = wait_for(fd, POLLOUT, rq.deadline, rq.abort);
      if (w != Wait::Ready) return std::unexpected(rq.waited(w, "send"));
      continue;
    }
    // A kept connection the server has closed fails its first write: a fresh one may be tried.
    Failure f{std::string("send failed: ") + std::strerror(errno), reused && off == 0};
    return std::unexpected(std::move(f));
  }
  return {};
}

// Reads an answer from one connection into `buf`, from `pos` on.
class Reader {
 public:
  Reader(int fd, const Request& rq) : fd_(fd), rq_(rq) {}

  // Appends what the socket has; false at the end of the stream.
  std::expected<bool, Failure> fill() {
    for (;;) {
      Wait w = wait_for(fd_, POLLIN, rq_.deadline, rq_.abort);
      if (w != Wait::Ready) return std::unexpected(rq_.waited(w, "receive"));
      char chunk[16384];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf.append(chunk, static_cast<std::size_t>(n));
        received_any = true;
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      // A reset before any of the answer is, like the end of the stream then, a kept connection
      // that the server had already closed.
      return std::unexpected(Failure{std::string("receive failed: ") + std::strerror(errno), !received_any});
    }
  }

  // Makes at least `n` bytes available from `pos`.
  std::expected<void, Failure> need(std::size_t n) {
    while (buf.size() - pos < n) {
      TV_LET(auto more, fill());
      if (!more) return std::unexpected(Failure{"connection closed before the answer was complete"});
    }
    return {};
  }

  // The next line from `pos` (without its CRLF); `pos` moves past it.
  std::expected<std::string_view, Failure> line(std::size_t limit) {
    for (;;) {
      std::size_t at = buf.find("\r\n", pos);
      if (at != std::string::npos) {
        std::string_view out(buf.data() + pos, at - pos);
        pos = at + 2;
        return out;
      }
      if (buf.size() - pos > limit) return std::unexpected(Failure{"answer line too long"});
      TV_LET(auto more, fill());
      if (!more) return std::unexpected(Failure{"connection closed before the answer was complete"});
    }
  }

  std::string buf;
  std::size_t pos = 0;
  bool received_any = false;

 private:
  int fd_;
  const Request& rq_;
};

struct Head {
  std::uint16_t status = 0;
  bool keep_alive = true;
  bool chunked = false;
  std::optional<std::size_t> length;
};

// Reads the status line and header fields, passing over interim (1xx) answers.
std::expected<Head, Failure> read_head(Reader& r) {
  for (;;) {
    std::size_t head_start = r.pos;
    // The server closing a kept connection shows as the end of the stream before any answer.
    if (r.buf.size() == r.pos) {
      TV_LET(auto more, r.fill());
      if (!more) return std::unexpected(Failure{"connection closed before the answer", !r.received_any});
    }
    TV_LET(auto status_line, r.line(kMaxHead));
    std::string_view s = status_line;
    Head h;
    if (s.size() < 12 || !s.starts_with("HTTP/1.") || s[8] != ' ')
      return std::unexpected(Failure{"not an HTTP/1.1 answer"});
    const bool http11 = s[7] != '0';
    unsigned code = 0;
    auto [end, ec] = std::from_chars(s.data() + 9, s.data() + 12, code);
    if (ec != std::errc() || end != s.data() + 12 || code < 100)
      return std::unexpected(Failure{"malformed status line"});
    h.status = static_cast<std::uint16_t>(code);
    bool connection_close = false;
    bool keep_alive_named = false;
    for (;;) {
      if (r.pos - head_start > kMaxHead) return std::unexpected(Failure{"answer head too large"});
      TV_LET(auto field, r.line(kMaxHead));
      std::string_view f = field;
      if (f.empty()) break;
      std::size_t colon = f.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = f.substr(0, colon), value = text::trim_chars(f.substr(colon + 1), kOws);
      if (text::iequals(name, "content-length")) {
        std::size_t n = 0;
        auto [e, err] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (err != std::errc() || e != value.data() + value.size())
          return std::unexpected(Failure{"malformed Content-Length"});
        h.length = n;
      } else if (text::iequals(name, "transfer-encoding")) {
        h.chunked = lists_token(value, "chunked");
      } else if (text::iequals(name, "connection")) {
        if (lists_token(value, "close")) connection_close = true;
        if (lists_token(value, "keep-alive")) keep_alive_named = true;
      }
    }
    if (h.status >= 100 && h.status < 200 && h.status != 101) continue;  // an interim answer
    h.keep_alive = !connection_close && (http11 || keep_alive_named);
    return h;
  }
}

std::expected<std::string, Failure> read_chunked(Reader& r) {
  std::string body;
  for (;;) {
    TV_LET(auto size_line, r.line(kMaxHead));
    std::string_view s = size_line;
    s = text::trim_chars(s.substr(0, s.find(';')), kOws);
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 16);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size())
      return std::unexpected(Failure{"malformed chunk size"});
    if (n == 0) {
      for (;;) {  // trailer fields, up to the empty line
        TV_LET(auto trailer, r.line(kMaxHead));
        if (trailer.empty()) return body;
      }
    }
    TV_TRY(r.need(n + 2));
    body.append(r.buf, r.pos, n);
    if (r.buf.compare(r.pos + n, 2, "\r\n") != 0) return std::unexpected(Failure{"malformed chunk"});
    r.pos += n + 2;
  }
}

// One exchange on one connection; the answer and whether the connection may be kept.
std::expected<std::pair<Answer, bool>, Failure> exchange(int fd, bool reused, const std::string& request,
                                                         const Request& rq) {
  TV_TRY(send_all(fd, request, rq, reused));
  Reader r(fd, rq);
  auto head = read_head(r);
  if (!head) {
    head.error().stale = head.error().stale && reused;
    return std::unexpected(std::move(head.error()));
  }
  Answer out{head->status, {}};
  bool keep = head->keep_alive;
  if (head->status == 204 || head->status == 304) {
    // no body
  } else if (head->chunked) {
    TV_LET(auto body, read_chunked(r));
    out.body = std::move(body);
  } else if (head->length) {
    TV_TRY(r.need(*head->length));
    out.body.assign(r.buf, r.pos, *head->length);
    r.pos += *head->length;
  } else {
    // No framing: the answer ends with the connection.
    for (;;) {
      TV_LET(auto more, r.fill());
      if (!more) break;
    }
    out.body.assign(r.buf, r.pos, std::string::npos);
    r.pos = r.buf.size();
    keep = false;
  }
  // Bytes beyond the answer were never asked for: such a connection is not kept.
  if (r.pos != r.buf.size()) keep = false;
  return std::pair<Answer, bool>{std::move(out), keep};
}

std::string build_request(const Target& t, const std::vector<std::string>& headers, const std::string* body) {
  std::string out;
  out.reserve(256 + t.path.size() + (body ? body->size() : 0));
  out.append(body ? "POST " : "GET ").append(t.path).append(" HTTP/1.1\r\nHost: ").append(t.authority);
  out.append("\r\nAccept: */*\r\n");
  bool typed = false;
  for (const std::string& h : headers) {
    std::string_view name = std::string_view(h).substr(0, h.find(':'));
    if (text::iequals(name, "content-type")) typed = true;
    out.append(h).append("\r\n");
  }
  if (body) {
    if (!typed) out.append("Content-Type: application/x-www-form-urlencoded\r\n");
    out.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n\r\n").append(*body);
  } else {
    out.append("\r\n");
  }
  return out;
}

// The hosts this transport connects to itself: "localhost" and address literals (IPv6 between
// brackets; a zone such as "%25eth0" needs decoding and is not one), so that it never waits on a
// name server. Names are left to libcurl, whose resolver keeps to the request's time limit.
bool own_host(const std::string& host, bool bracketed) {
  unsigned char addr[sizeof(in6_addr)];
  if (bracketed) return ::inet_pton(AF_INET6, host.c_str(), addr) == 1;
  return text::iequals(host, "localhost") || ::inet_pton(AF_INET, host.c_str(), addr) == 1;
}

}  // namespace

std::optional<Target> parse_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size() || !text::iequals(url.substr(0, scheme.size()), scheme)) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  for (char c : rest)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
  std::size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view path = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  path = path.substr(0, path.find('#'));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  Target t;
  std::string_view host, port;
  bool bracketed = false;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    bracketed = true;
  } else {
    std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (!own_host(std::string(host), bracketed)) return std::nullopt;
  unsigned number = 80;
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) return std::nullopt;
  }
  t.host = std::string(host);
  t.port = std::to_string(number);
  t.authority = bracketed ? "[" + t.host + "]" : t.host;
  if (number != 80) t.authority += ":" + t.port;
  t.path = path.empty() ? "/" : (path.front() == '?' ? "/" + std::string(path) : std::string(path));
  return t;
}

Pool::~Pool() {
  for (auto& [authority, fd] : idle_) ::close(fd);
}

int Pool::take_idle(const std::string& authority) {
  std::lock_guard lock(mu_);
  while (true) {
    auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const auto& e) { return e.first == authority; });
    if (it == idle_.rend()) return -1;
    int fd = it->second;
    idle_.erase(std::next(it).base());
    // An idle connection with something to read has been closed (or spoken on) by the server.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) return fd;
    ::close(fd);
  }
}

void Pool::give_back(const std::string& authority, int fd) {
  std::lock_guard lock(mu_);
  if (idle_.size() >= kMaxIdle) {
    ::close(idle_.front().second);
    idle_.erase(idle_.begin());
  }
  idle_.emplace_back(authority, fd);
}

std::expected<Answer, std::string> Pool::send(const Target& target, const std::vector<std::string>& headers,
                                              const std::string* body, long limit_ms,
                                              const std::atomic<bool>* abort) {
  Request rq;
  rq.start = Clock::now();
  rq.deadline = rq.start + std::chrono::milliseconds(std::max(1L, limit_ms));
  rq.abort = abort;
  const std::string request = build_request(target, headers, body);
  for (int attempt = 0;; ++attempt) {
    int fd = attempt == 0 ? take_idle(target.authority) : -1;
    const bool reused = fd >= 0;
    if (!reused) {
      auto opened = connect_to(target, rq);
      if (!opened) return std::unexpected(std::move(opened.error().text));
      fd = *opened;
    }
    auto result = exchange(fd, reused, request, rq);
    if (!result) {
      ::close(fd);
      if (result.error().stale && attempt == 0) continue;
      return std::unexpected(std::move(result.error().text));
    }
    if (result->second) {
      give_back(target.authority, fd);
    } else {
      ::close(fd);
    }
    return std::move(result->first);
  }
}

}  // namespace tolvane_client::plain_http
