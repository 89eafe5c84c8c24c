// The MCP endpoint on a real server: `tools/list` and a read-only `tools/call` (`list_runs`, 20
// runs per answer over a store of 1,000) over one keep-alive connection, beside GET /api/health on
// the same connection as the baseline; then the same two calls under wrk with 16 keep-alive
// connections when wrk is installed. Target: at least 5,000 calls a second. The in-process cost of
// one list_runs answer and of its store read alone tell the endpoint's share from the store's, and
// ping against a tool call that fails before reading anything gives the cost of the hop to the
// blocking pool and back. `bench_mcp_bench <seconds> profile` runs only the in-process answer.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "../tests/cpp/server/http_client.hpp"
#include "load_average.hpp"
#include "server/server.hpp"
#include "store/commands/commands.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"
#include "core/json/parse.hpp"
#include "server/mcp/frame.hpp"
#include "server/state.hpp"
#include "store/read/filter.hpp"
#include "store/read/query.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kToolsList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
const std::string kListRuns =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_runs","arguments":{"limit":20}}})";

// The two ends of the blocking-pool hop: ping answers on the I/O thread, get_run without arguments
// goes to the pool and fails before any store read.
const std::string kPing = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
const std::string kHop = R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"get_run"}})";

// Calls a second over `seconds` of back-to-back requests; -1 when an answer is not 200.
double per_second(double seconds, const std::function<bool()>& call) {
  for (int i = 0; i < 50; ++i)
    if (!call()) return -1;
  const auto t0 = std::chrono::steady_clock::now();
  const auto end = t0 + std::chrono::duration<double>(seconds);
  long n = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (!call()) return -1;
    ++n;
  }
  return n / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Microseconds a call of `a` and of `b`, taken in alternating batches of 100 over `seconds` so that
// a changing load weighs on both alike; negative when an answer is not 200.
std::pair<double, double> micros_alternating(double seconds, const std::function<bool()>& a,
                                             const std::function<bool()>& b) {
  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + std::chrono::duration<double>(seconds);
  clock::duration ta{}, tb{};
  long n = 0;
  while (clock::now() < end) {
    for (auto [fn, total] : {std::pair{&a, &ta}, std::pair{&b, &tb}}) {
      const auto t0 = clock::now();
      for (int i = 0; i < 100; ++i)
        if (!(*fn)()) return {-1, -1};
      *total += clock::now() - t0;
    }
    n += 100;
  }
  auto us = [&](clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / n; };
  return {us(ta), us(tb)};
}

double micros_each(int n, const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) fn();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
}

double run_wrk(int port, const fs::path& script, int seconds) {
  std::string cmd = "wrk -t2 -c16 -d" + std::to_string(seconds) + "s -s '" + script.string() + "' http://127.0.0.1:" +
                    std::to_string(port) + "/mcp 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[512];
  double rps = -1;
  bool errors = false;
  while (std::fgets(line, sizeof line, p)) {
    std::sscanf(line, "Requests/sec: %lf", &rps);
    if (std::string_view(line).find("Non-2xx") != std::string_view::npos) errors = true;
  }
  ::pclose(p);
  return errors ? -1 : rps;
}

fs::path wrk_script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::path path = dir / (name + ".lua");
  std::string quoted;
  for (char c : body) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  std::ofstream(path) << "wrk.method = \"POST\"\nwrk.headers[\"Content-Type\"] = \"application/json\"\nwrk.body = \""
                      << quoted << "\"\n";
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  // [seconds] [profile]: "profile" runs only the in-process answer for that long.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const bool profile_only = argc > 2 && std::string_view(argv[2]) == "profile";
  char tmpl[] = "/tmp/tolvane-mcp-bench-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  auto store = tolvane_store::Store::open(home);
  if (!store) return 1;
  {
    tolvane_store::writer::UpsertFlow f;
    f.project = "bench";
    f.name = "daily";
    f.module = "flows";
    f.source_dir = "/src";
    auto flow = tolvane_store::upsert_flow_full(**store, f);
    if (!flow) return 1;
    for (int i = 0; i < 1000; ++i) {
      tolvane_store::writer::CreateRun r;
      r.flow_id = *flow;
      r.name = "run-" + std::to_string(i);
      r.state = tolvane_core::State::make(tolvane_core::StateType::Completed);
      if (!tolvane_store::create_run_full(**store, r)) return 1;
    }
  }
  tolvane_server::ServeConfig cfg;
  cfg.home = home.string();
  cfg.port = 0;
  auto server = tolvane_server::Server::start_with(cfg, *store, nullptr, nullptr, nullptr);
  if (!server) {
    std::fprintf(stderr, "mcp_bench: %s\n", server.error().text().c_str());
    return 1;
  }
  const int port = (*server)->addr().port;
  std::printf("mcp_bench (%s)\n", bench::load_average().c_str());

  {
    auto state = std::make_shared<tolvane_server::AppState>(cfg, *store, tolvane_server::BoundAddr{});
    tolvane_server::mcp::Endpoint endpoint;
    tolvane_server::mcp::Call call;
    call.id = 2;
    call.method = "tools/call";
    call.params = *tolvane_core::json::parse(kListRuns)->find("params");
    call.client = "bench";
    auto answer = [&] { (void)endpoint.answer(state, call, std::nullopt); };
    if (profile_only) {
      // Only the in-process answer, for a profiler.
      const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      long n = 0;
      while (std::chrono::steady_clock::now() < end) answer(), ++n;
      std::printf("in-process: %ld answers of tools/call list_runs in %.1f s\n", n, seconds);
    } else {
      const double call_us = micros_each(500, answer);
      const double read_us = micros_each(500, [&] {
        tolvane_store::read::ListRunsFilter f;
        f.limit = 20;
        (void)(*store)->list_runs(f);
      });
      std::printf("in-process: tools/call list_runs %.0f us an answer (body included), of which the store read %.0f us\n",
                  call_us, read_us);
    }
  }
  if (profile_only) {
    (*server)->stop();
    server->reset();
    store->reset();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
  }
  auto conn = testhttp::Conn::tcp(port);
  auto post = [&](const std::string& body) {
    return [&conn, body] {
      auto r = conn.exchange(
          testhttp::request("POST", "/mcp", {"Host: 127.0.0.1", "Content-Type: application/json"}, body));
      return r.ok && r.status == 200 && r.body.find("\"error\"") == std::string::npos;
    };
  };
  const auto [ping_us, hop_us] = micros_alternating(seconds, post(kPing), post(kHop));
  const double health = per_second(seconds, [&] {
    auto r = conn.exchange(testhttp::request("GET", "/api/health"));
    return r.ok && r.status == 200;
  });
  const double rest_runs = per_second(seconds, [&] {
    auto r = conn.exchange(testhttp::request("GET", "/api/runs?limit=20"));
    return r.ok && r.status == 200;
  });
  const double list = per_second(seconds, post(kToolsList));
  const double call = per_second(seconds, post(kListRuns));
  std::printf("one keep-alive connection, %.1f s each:\n", seconds);
  std::printf("  GET /api/health (baseline)        %10.0f requests/s\n", health);
  std::printf("  GET /api/runs?limit=20 (the same read over REST) %10.0f requests/s\n", rest_runs);
  std::printf("  ping (answered on the I/O thread) %.0f us a call; tools/call get_run without arguments (on the\n"
              "  blocking pool, no store read) %.0f us a call: the hop to the pool and back %.0f us\n",
              ping_us, hop_us, hop_us - ping_us);
  std::printf("  tools/list                        %10.0f calls/s (%.2f of the baseline; target >= 5000) %s\n", list,
              list / health, list >= 5000 ? "ok" : "MISSED");
  std::printf("  tools/call list_runs (20 of 1000) %10.0f calls/s (%.2f of the baseline; target >= 5000) %s\n", call,
              call / health, call >= 5000 ? "ok" : "MISSED");

  if (std::system("command -v wrk >/dev/null 2>&1") == 0) {
    const int secs = seconds < 1 ? 1 : static_cast<int>(seconds);
    const double wl = run_wrk(port, wrk_script(home, "tools_list", kToolsList), secs);
    const double wc = run_wrk(port, wrk_script(home, "list_runs", kListRuns), secs);
    std::printf("wrk, 16 keep-alive connections, %d s each:\n", secs);
    std::printf("  tools/list                        %10.0f calls/s %s\n", wl, wl >= 5000 ? "ok" : "MISSED");
    std::printf("  tools/call list_runs              %10.0f calls/s %s\n", wc, wc >= 5000 ? "ok" : "MISSED");
  } else {
    std::printf("wrk is not installed: the many-connection figures are skipped\n");
  }
  std::printf("(%s)\n", bench::load_average().c_str());

  (*server)->stop();
  server->reset();
  store->reset();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
