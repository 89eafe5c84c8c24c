// GET /api/openapi.json: (1) building and writing the document, which the server does once at
// start-up (target: under 20 ms); (2) serving it from memory under wrk, keep-alive, 64 connections
// (target: at least 10,000 requests a second). Needs wrk on the PATH for (2).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "server/api/families.hpp"
#include "server/api/openapi_doc.hpp"
#include "server/api/router.hpp"
#include "server/server.hpp"
#include "fixture.hpp"

namespace {

double run_wrk(int port, int seconds) { return bench::run_wrk(port, "/api/openapi.json", seconds); }

}  // namespace

int main(int argc, char** argv) {
  namespace od = tolvane_server::api::openapi_doc;
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;

  // Building: best and mean of 30 full builds and writes.
  double best = 1e9, total = 0;
  std::size_t bytes = 0;
  constexpr int kBuilds = 30;
  for (int i = 0; i < kBuilds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    std::string text = od::write(od::build());
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    bytes = text.size();
    best = std::min(best, ms);
    total += ms;
  }
  std::printf("openapi document: %zu bytes\n", bytes);
  std::printf("  build + write:  best %8.3f ms, mean %8.3f ms over %d builds (target < 20 ms)\n", best,
              total / kBuilds, kBuilds);

  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::printf("  serving: wrk is not installed; skipped\n");
    return 0;
  }
  char tmpl[] = "/tmp/tolvane-bench-XXXXXX";
  std::filesystem::path home = ::mkdtemp(tmpl);
  tolvane_server::ServeConfig cfg;
  cfg.home = home.string();
  cfg.port = 0;
  tolvane_server::StartHooks hooks;
  hooks.routes = [](tolvane_server::api::Handlers& h) { tolvane_server::api::register_openapi_routes(h, nullptr); };
  auto server = tolvane_server::Server::start_with(cfg, nullptr, nullptr, std::move(hooks));
  if (!server) {
    std::fprintf(stderr, "openapi_bench: %s\n", server.error().text().c_str());
    return 1;
  }
  run_wrk((*server)->addr().port, 1);
  double rps = 0;
  for (int round = 0; round < 3; ++round) rps = std::max(rps, run_wrk((*server)->addr().port, seconds));
  (*server)->stop();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  std::printf("  GET /api/openapi.json keep-alive, wrk 64 connections, best of 3 rounds of %d s: %10.0f requests/s "
              "(target >= 10000)\n",
              seconds, rps);
  return 0;
}
