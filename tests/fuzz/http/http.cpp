// Raw HTTP requests to a whole server in this process (a store in a temporary home, every route
// and the frame's parsing, guard and body checks), sent over a loopback connection that is then
// half-closed: whatever the bytes, the server answers or closes the connection, and it never
// answers 500. Under libFuzzer, outbound HTTP (webhooks) goes to a proxy address where nothing
// listens, and engines cannot start, so that no input reaches past this machine or runs code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <memory>

#include "fuzz.hpp"
#include "server/config.hpp"
#include "server/server.hpp"
#include "store/store.hpp"

namespace tolvane_fuzz {

namespace http_fuzz {

namespace fs = std::filesystem;

struct Served {
  fs::path home;
  std::unique_ptr<tolvane_server::Server> server;
  int port = 0;
};

std::unique_ptr<Served>& served_slot() {
  static std::unique_ptr<Served> served;
  return served;
}

std::unique_ptr<Served> start() {
  if (under_fuzzer) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::setenv(name, "http://127.0.0.1:9", 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
  }
  auto s = std::make_unique<Served>();
  s->home = make_work_dir("http");
  auto store = tolvane_store::Store::open(s->home);
  if (!store) {
    std::fprintf(stderr, "tolvane-fuzz: the store does not open: %s\n", store.error().message().c_str());
    std::abort();
  }
  tolvane_server::ServeConfig cfg;
  cfg.home = s->home.string();
  cfg.port = 0;
  cfg.version = "3.3.1";
  cfg.python = (s->home / "no-python").string();
  auto server = tolvane_server::Server::start_with(std::move(cfg), *store, nullptr, nullptr, nullptr);
  if (!server) {
    std::fprintf(stderr, "tolvane-fuzz: the server does not start: %s\n", server.error().text().c_str());
    std::abort();
  }
  s->server = std::move(*server);
  s->port = s->server->addr().port;
  return s;
}

Served& served() {
  auto& slot = served_slot();
  if (!slot) {
    slot = start();
    if (under_fuzzer) std::atexit(http_target_stop);
  }
  return *slot;
}

// The answers read from the connection: its bytes until the server closes it, or until it has
// been quiet for a while (a stream or a long poll keeps it open).
std::string exchange(int port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    for (std::size_t off = 0; off < request.size();) {
      const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[65536];
    while (std::chrono::steady_clock::now() < end && answer.size() < (std::size_t{16} << 20)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1500) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
      if (answer.find("text/event-stream") != std::string::npos) break;
    }
  }
  ::close(fd);
  return answer;
}

// The status codes of the answers, in order, as far as their framing can be followed.
std::vector<int> statuses(std::string_view bytes) {
  std::vector<int> out;
  while (bytes.starts_with("HTTP/1.")) {
    int status = 0;
    std::from_chars(bytes.data() + std::min<std::size_t>(9, bytes.size()), bytes.data() + bytes.size(), status);
    out.push_back(status);
    const std::size_t head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string_view::npos) break;
    const std::string_view head = bytes.substr(0, head_end);
    std::size_t length = 0;
    for (std::string_view h = head; !h.empty();) {
      const std::size_t eol = h.find("\r\n");
      std::string_view line = h.substr(0, eol);
      h = eol == std::string_view::npos ? std::string_view() : h.substr(eol + 2);
      if (line.size() > 15 && (line.starts_with("content-length:") || line.starts_with("Content-Length:"))) {
        std::string_view v = line.substr(15);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        std::from_chars(v.data(), v.data() + v.size(), length);
      }
      if (line.find("chunked") != std::string_view::npos) return out;  // a streamed answer: the last one
    }
    const std::size_t next = head_end + 4 + length;
    if (next > bytes.size()) break;
    bytes.remove_prefix(next);
  }
  return out;
}

}  // namespace http_fuzz

void http_target_stop() {
  auto& slot = http_fuzz::served_slot();
  if (!slot) return;
  slot->server->stop();
  std::error_code ec;
  std::filesystem::remove_all(slot->home, ec);
  slot.reset();
}

int http_target(const std::uint8_t* data, std::size_t size) {
  auto& s = http_fuzz::served();
  const std::string answer = http_fuzz::exchange(s.port, std::string_view(reinterpret_cast<const char*>(data), size));
  for (const int status : http_fuzz::statuses(answer))
    if (status == 500) {
      fail("the server answered 500: " + answer.substr(0, 400));
      break;
    }
  if (s.server->stopping()) fail("the server stopped");
  return 0;
}

}  // namespace tolvane_fuzz
