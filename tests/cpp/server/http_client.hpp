// A small blocking HTTP/1.1 client for the server tests: raw requests over TCP or a Unix socket,
// with the answer parsed just enough to compare status, headers and body byte for byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testhttp {

// Builds raw requests, sends them over a blocking socket and cuts the answers out of a receive
// buffer. Received bytes are appended to that one buffer, and each parser removes only what it
// used, so bytes that arrive early wait for the next call. Keep-alive sequences and reading a
// stream chunk by chunk after its head depend on this. A timeout or a closed peer does not throw:
// the Reply comes back with `ok` false and whatever was parsed so far.
struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  bool ok = false;  // a complete answer was read

  // Compares exactly, so the name must be given in lower case. The first of several equal fields
  // wins.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return std::nullopt;
  }
};

// Owns its descriptor, with -1 for none. The move operations rule out copies, so a descriptor is
// not closed twice. A failed connect gives an object whose connected() is false.
class Conn {
 public:
  static Conn tcp(int port) {
    Conn c;
    // Close-on-exec matters here too: the descriptor check in the frame test also sees the
    // client's sockets.
    c.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) c.close();
    return c;
  }
  static Conn unix_socket(const std::string& path) {
    Conn c;
    c.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) c.close();
    return c;
  }
  Conn() = default;
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
  Conn& operator=(Conn&& o) noexcept {
    close();
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    return *this;
  }
  ~Conn() { close(); }

  bool connected() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads one answer. `head_only` for answers to HEAD requests. The default wait for each read is
  // generous, for a loaded machine under the sanitizers; it ends only a test that already failed.
  Reply read_reply(bool head_only = false, int timeout_ms = 30000) {
    Reply r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(timeout_ms)) return r;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // "HTTP/1.1 200" is 12 characters: the code starts at offset 9 and takes three.
    if (status_line.size() < 12) return r;
    r.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
      r.headers.emplace_back(name, value);
      pos = e + 2;
    }
    if (head_only || r.status == 100) {
      r.ok = true;
      return r;
    }
    if (auto te = r.header("transfer-encoding"); te && *te == "chunked") {
      while (true) {
        std::size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos)
          if (!fill(timeout_ms)) return r;
        std::size_t size = std::stoul(buf_.substr(0, le), nullptr, 16);
        // The size line, its line break, the data and the break after it. The closing "0\r\n\r\n"
        // needs 1 + 2 + 0 + 2 = 5 bytes, and removing them leaves the buffer at the next answer.
        while (buf_.size() < le + 2 + size + 2)
          if (!fill(timeout_ms)) return r;
        r.body += buf_.substr(le + 2, size);
        buf_.erase(0, le + 2 + size + 2);
        if (size == 0) break;
      }
    } else if (auto cl = r.header("content-length")) {
      std::size_t n = std::stoul(*cl);
      while (buf_.size() < n)
        if (!fill(timeout_ms)) return r;
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    }
    r.ok = true;
    return r;
  }

  // Reads one chunk of a chunked body after its head was read with read_head_only.
  std::optional<std::string> read_chunk(int timeout_ms = 30000) {
    std::size_t le;
    while ((le = buf_.find("\r\n")) == std::string::npos)
      if (!fill(timeout_ms)) return std::nullopt;
    std::size_t size = std::stoul(buf_.substr(0, le), nullptr, 16);
    while (buf_.size() < le + 2 + size + 2)
      if (!fill(timeout_ms)) return std::nullopt;
    std::string chunk = buf_.substr(le + 2, size);
    buf_.erase(0, le + 2 + size + 2);
    return chunk;
  }

  // True when the peer closed the connection within the timeout.
  bool closed_by_peer(int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      until - std::chrono::steady_clock::now())
                                      .count());
      // Clamped because a negative timeout would make poll wait without limit.
      if (::poll(&p, 1, left < 0 ? 0 : left) <= 0) return false;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      // Both an orderly close (0) and an error such as a reset count as closed.
      if (n <= 0) return true;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
    return false;
  }

  Reply exchange(const std::string& request, bool head_only = false) {
    // A failed send returns without looking for an early answer; a caller that wants one uses send
    // and read_reply separately.
    if (!send(request)) return {};
    return read_reply(head_only);
  }

 private:
  // Does one poll and one read. The timeout covers this step alone, so an answer that trickles in
  // may take longer in total.
  bool fill(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

// "GET path HTTP/1.1" with a Host header and any further header lines.
inline std::string request(const std::string& method, const std::string& target,
                           const std::vector<std::string>& headers = {"Host: 127.0.0.1"},
                           const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  // These methods state a length even for an empty body, as "Content-Length: 0".
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

}  // namespace testhttp
