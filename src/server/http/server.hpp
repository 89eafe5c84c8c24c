// The HTTP/1.1 server: the asynchronous runtime (four I/O threads "tolvane-server" and a blocking
// pool), the TCP and Unix-socket listeners, keep-alive connections, streamed bodies, and a
// graceful drain with an end.
//
// The network library stays inside server.cpp; this header only names plain types.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "server/http/pipeline.hpp"
#include "server/http/types.hpp"

namespace tolvane_server::http {

struct BoundAddress {
  std::string ip;
  std::uint16_t port = 0;
  bool v6 = false;
  // "127.0.0.1:4200" or "[::1]:4200".
  std::string text() const;
  // IPv4 127.0.0.0/8 or IPv6 ::1 exactly.
  bool loopback() const;
};

struct ServerOptions {
  int io_threads = 4;
  std::size_t max_blocking_threads = 128;
  // After the stop signal, requests still in progress get this long to finish before their
  // connections are closed: the drain always ends.
  std::chrono::milliseconds drain_grace{600};
  // Bounds on slow clients (zero turns one off). The head of a request must arrive whole within
  // `head_timeout` of the connection's start or of the next request's first byte; a keep-alive
  // connection may wait `keepalive_timeout` for that byte; a body may pause `body_timeout`
  // between bytes. A half-sent request is answered 408, an idle connection closed. Handlers
  // and streamed answers are not bounded here.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds keepalive_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
};

class HttpServer {
 public:
  explicit HttpServer(ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Resolves "host:port", binds the first address that binds (address reuse, backlog 128).
  // The error is the text of the last failure.
  std::expected<BoundAddress, std::string> bind_tcp(const std::string& host, std::uint16_t port);
  // Binds the Unix socket with mode 0600 from its creation. A live server at the path refuses
  // the bind; a stale socket is replaced; anything that is not a socket is refused, not removed.
  std::expected<void, std::string> bind_unix(const std::string& path);
  // Removes the socket file bound by bind_unix, if it is still the one this server made.
  void remove_unix_file();

  // Serves the listeners until stop() and the drain are done. Called from the serving thread.
  // The Unix listener serves `unix_stack` (no base path, every request trusted).
  void serve(std::shared_ptr<const Stack> tcp_stack, std::string base_path,
             std::shared_ptr<const Stack> unix_stack);
  // Asks the listeners to stop: no new connections, idle connections close at once, streams and
  // stop callbacks are told, requests in progress have the drain grace to finish. Any thread.
  void stop();
  // Stops the I/O threads, lets the blocking tasks queued and running finish and joins the
  // blocking pool's threads (`limit` bounds nothing: no task is left running).
  void shutdown(std::chrono::milliseconds limit);

  Runtime& runtime();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Names the calling thread (at most 15 bytes are kept).
void set_thread_name(const char* name);

}  // namespace tolvane_server::http
