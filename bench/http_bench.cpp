// GET /api/health with keep-alive under wrk (64 connections): the server's figure next to a minimal
// Beast server that answers the same bytes, measured in the same run. Prints requests per second
// and the ratio. Needs wrk on the PATH.
#include <stdlib.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/server.hpp"
#include "fixture.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The baseline: four threads, one coroutine per connection, the same answer.
asio::awaitable<void> baseline_session(tcp::socket sock) {
  beast::flat_buffer buf;
  auto tok = asio::as_tuple(asio::use_awaitable);
  while (true) {
    bhttp::request<bhttp::empty_body> req;
    auto [ec, n] = co_await bhttp::async_read(sock, buf, req, tok);
    if (ec) break;
    bhttp::response<bhttp::string_body> res(bhttp::status::ok, req.version());
    res.set(bhttp::field::content_type, "application/json");
    res.body() = "{\"ok\":true}";
    res.prepare_payload();
    res.keep_alive(req.keep_alive());
    auto [wec, wn] = co_await bhttp::async_write(sock, res, tok);
    if (wec || !req.keep_alive()) break;
  }
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> baseline_accept(tcp::acceptor& acc) {
  while (true) {
    auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    sock.set_option(tcp::no_delay(true));
    asio::co_spawn(acc.get_executor(), baseline_session(std::move(sock)), asio::detached);
  }
}

double run_wrk(int port, int seconds) { return bench::run_wrk(port, "/api/health", seconds); }

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::printf("http_bench: wrk is not installed; skipped\n");
    return 0;
  }
  char tmpl[] = "/tmp/tolvane-bench-XXXXXX";
  std::filesystem::path home = ::mkdtemp(tmpl);

  tolvane_server::ServeConfig cfg;
  cfg.home = home.string();
  cfg.port = 0;
  auto server = tolvane_server::Server::start_with(cfg, nullptr, nullptr);
  if (!server) {
    std::fprintf(stderr, "http_bench: %s\n", server.error().text().c_str());
    return 1;
  }

  asio::io_context ioc(4);
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acc.set_option(asio::socket_base::reuse_address(true));
  int base_port = acc.local_endpoint().port();
  asio::co_spawn(ioc, baseline_accept(acc), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });

  // Warm both up briefly, then measure them in turn, three rounds each; the best round of each
  // counts, which keeps the comparison fair on a machine that other work shares.
  run_wrk(base_port, 1);
  run_wrk((*server)->addr().port, 1);
  double base = 0, ours = 0;
  for (int round = 0; round < 3; ++round) {
    base = std::max(base, run_wrk(base_port, seconds));
    ours = std::max(ours, run_wrk((*server)->addr().port, seconds));
  }

  ioc.stop();
  for (auto& t : threads) t.join();
  (*server)->stop();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);

  std::printf("GET /api/health keep-alive, wrk 64 connections, best of 3 rounds of %d s\n", seconds);
  std::printf("  minimal Beast server: %12.0f requests/s\n", base);
  std::printf("  tolvane server:       %12.0f requests/s\n", ours);
  if (base > 0) std::printf("  ratio:                %12.2f (target >= 0.70, and >= 100000 requests/s)\n", ours / base);
  return 0;
}
