// A blocking server-sent events client for the stream tests and the stream benchmark: one GET
// over TCP on 127.0.0.1, the chunked body cut into events.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace ssetest {

struct Event {
  std::optional<uint64_t> id;
  std::string kind;  // empty for the keep-alive comment
  std::string data;
  bool comment = false;
};

class Client {
 public:
  // Connects and sends the request; `rcvbuf` > 0 shrinks the receive buffer first (a slow
  // reader that the kernel cannot hide).
  bool open(int port, const std::string& target, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    return ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The status line and headers; false when they do not arrive in time. The default waits are
  // generous, for a loaded machine under the sanitizers.
  bool read_head(int timeout_ms = 30000) {
    std::size_t end;
    while ((end = raw_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(timeout_ms)) return false;
    head = raw_.substr(0, end);
    raw_.erase(0, end + 4);
    status = head.size() >= 12 ? std::stoi(head.substr(9, 3)) : 0;
    return true;
  }

  // The next event, or none on time-out or at the end of the body (then `ended` is set).
  std::optional<Event> next(int timeout_ms = 30000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      if (auto e = cut()) return e;
      if (ended) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fill(static_cast<int>(left.count()))) return std::nullopt;
      unchunk();
    }
  }

  int fd() const { return fd_; }
  int status = 0;
  std::string head;
  bool ended = false;
  uint64_t bytes = 0;

 private:
  bool fill(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      ended = true;
      return false;
    }
    raw_.append(tmp, static_cast<std::size_t>(n));
    bytes += static_cast<uint64_t>(n);
    return true;
  }

  // Moves complete chunks of the chunked body into the event text.
  void unchunk() {
    while (true) {
      std::size_t le = raw_.find("\r\n");
      if (le == std::string::npos) return;
      std::size_t size = std::stoul(raw_.substr(0, le), nullptr, 16);
      if (raw_.size() < le + 2 + size + 2) return;
      if (size == 0) ended = true;
      text_.append(raw_, le + 2, size);
      raw_.erase(0, le + 2 + size + 2);
    }
  }

  std::optional<Event> cut() {
    unchunk();
    std::size_t end = text_.find("\n\n");
    if (end == std::string::npos) return std::nullopt;
    std::string block = text_.substr(0, end);
    text_.erase(0, end + 2);
    Event e;
    std::size_t pos = 0;
    while (pos <= block.size()) {
      std::size_t nl = block.find('\n', pos);
      std::string line = block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (line.rfind("id: ", 0) == 0) e.id = std::stoull(line.substr(4));
      else if (line.rfind("event: ", 0) == 0) e.kind = line.substr(7);
      else if (line.rfind("data: ", 0) == 0) e.data = line.substr(6);
      else if (line == ":") e.comment = true;
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return e;
  }

  int fd_ = -1;
  std::string raw_, text_;
};

}  // namespace ssetest
