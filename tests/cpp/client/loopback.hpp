// Sockets on 127.0.0.1 for the client tests: a listening socket on a free port, and the URL of a
// port with nothing listening.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace loopback {

// A socket listening on 127.0.0.1 at a port the system picked, which `port` receives.
inline int listen_on_free_port(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 64);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// The URL of a port on 127.0.0.1 with nothing listening (any more).
inline std::string dead_url() {
  int port = 0;
  ::close(listen_on_free_port(port));
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace loopback
