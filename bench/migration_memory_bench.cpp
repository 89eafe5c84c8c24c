// The memory a server holds at rest right after a start that migrated its home, against a plain
// start of the same home (already migrated) and of an empty one, in the same run. A history of
// TOLVANE_BENCH_MIGRATION_RUNS runs (default 10,000) is written at schema 23; each start runs in a
// process of its own (this program, started again with "start HOME"), which opens the store
// (migrating it, with the copy written before), starts a server on it, rests two seconds and prints
// its resident memory. Two rounds, alternately.
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "history_fixture.hpp"
#include "load_average.hpp"
#include "server/server.hpp"
#include "store/schema.hpp"
#include "store/store.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "migration_memory_bench: %s\n", what.c_str());
  std::exit(1);
}

// Resident memory of this process, MB.
double rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

// The child: one start of a server on `home`, then its memory at rest.
int start_and_rest(const fs::path& home) {
  auto store = tolvane_store::Store::open(home);
  if (!store) fail("open: " + store.error().message());
  tolvane_server::ServeConfig cfg;
  cfg.home = home.string();
  cfg.port = 0;
  cfg.python = "/nonexistent/python";  // no engine process starts: the history's flows have no code
  cfg.crash_retries_default = 0;
  auto server = tolvane_server::Server::start_with(cfg, *store, nullptr, nullptr, nullptr);
  if (!server) fail("start: " + server.error().text());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("%.1f\n", rss_mb());
  std::fflush(stdout);
  (*server)->stop();
  return 0;
}

// This program started again on `home`: the memory the child printed.
double start_in_child(const char* self, const fs::path& home) {
  int out[2];
  if (::pipe(out) != 0) fail("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const std::string h = home.string();
  char* argv[] = {const_cast<char*>(self), const_cast<char*>("start"), const_cast<char*>(h.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, environ) != 0) fail("spawn");
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) fail("the start on " + h + " failed");
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "start") return start_and_rest(argv[2]);
  const std::int64_t runs = bench::env_size("TOLVANE_BENCH_MIGRATION_RUNS", 10'000);
  std::printf("migration_memory_bench: a history of %lld runs at schema 23 (TOLVANE_BENCH_MIGRATION_RUNS); %s\n",
              static_cast<long long>(runs), bench::load_average().c_str());
  std::fflush(stdout);
  const fs::path old_home = bench::history::at_schema_23(runs);
  for (int round = 1; round <= 2; ++round) {
    const fs::path home = bench::make_dir(), empty = bench::make_dir();
    fs::copy(old_home, home, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const double migrating = start_in_child(argv[0], home);
    const double plain = start_in_child(argv[0], home);  // the same home, migrated now
    const double fresh = start_in_child(argv[0], empty);
    std::printf("round %d: resident memory at rest after a migrating start %.1f MB, after a plain start of the "
                "same home %.1f MB (%.2f of it), of an empty home %.1f MB [%s]\n",
                round, migrating, plain, plain > 0 ? migrating / plain : 0.0, fresh, bench::load_average().c_str());
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(home, ec);
    fs::remove_all(empty, ec);
  }
  std::error_code ec;
  fs::remove_all(old_home, ec);
  return 0;
}
