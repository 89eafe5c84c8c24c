// The engine client's transport for plain "http://" servers: HTTP/1.1 over a TCP socket with
// kept-alive connections, one request at a time per connection.
//
// An engine speaks to its own server over the loopback almost always, and libcurl (with the
// libraries it maps) is a large share of an engine process's start; so plain requests are sent
// here and libcurl serves only https servers and proxied set-ups (see Agent in engine_client.cpp).
// What it speaks is what the engine client needs of the server: GET and POST with a body of known
// length, answers framed by Content-Length, chunked or ended by closing the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane_client::plain_http {

// Where a plain "http://" URL points: the host to connect to (without brackets), the port, the
// Host header's value and the request target (path and query, "/" when the URL has none).
struct Target {
  std::string host;
  std::string port;
  std::string authority;
  std::string path;
};

// The target of `url` when it is an "http://" URL this transport sends (letter case of the scheme
// aside) to "localhost" or an address literal; none for any other scheme or host name, a URL with
// user information, or a malformed one.
std::optional<Target> parse_url(std::string_view url);

struct Answer {
  std::uint16_t status = 0;
  std::string body;
};

// Idle kept-alive connections, by authority. Thread-safe: each request takes a connection of its
// own, or opens one.
class Pool {
 public:
  Pool() = default;
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // One request: a GET when `body` is null, else a POST with that body. `limit_ms` bounds the whole
  // request; `abort`, when given, ends it early once it reads true. The error is a text for the
  // log. A kept connection that the server closed meanwhile is replaced once, before any of the
  // answer was read.
  std::expected<Answer, std::string> send(const Target& target, const std::vector<std::string>& headers,
                                          const std::string* body, long limit_ms,
                                          const std::atomic<bool>* abort);

 private:
  int take_idle(const std::string& authority);
  void give_back(const std::string& authority, int fd);

  std::mutex mu_;
  std::vector<std::pair<std::string, int>> idle_;
};

}  // namespace tolvane_client::plain_http
