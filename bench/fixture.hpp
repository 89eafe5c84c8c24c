// What the benchmarks share to set themselves up: a scratch folder, sizes from the environment,
// plain SQLite for filling a home fast, and wrk against a server on 127.0.0.1.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

// A new empty folder under the temporary directory (the benchmark's home or sources).
inline std::filesystem::path make_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tolvane-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// A positive whole number from the environment variable `name`; `dflt` when unset or not one.
// The /proc task folders of this process's threads named `name`.
inline std::vector<std::filesystem::path> task_dirs(const std::string& name) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n == name) out.push_back(task.path());
  }
  return out;
}

// CPU seconds used so far by this process's threads named `name` (0 when there is none).
inline double thread_cpu_seconds(const std::string& name) {
  double ns = 0;
  for (const auto& dir : task_dirs(name)) {
    std::ifstream stat(dir / "schedstat");
    double n = 0;
    stat >> n;
    ns += n;
  }
  return ns / 1e9;
}

inline std::int64_t env_size(const char* name, std::int64_t dflt) {
  const char* v = std::getenv(name);
  if (!v || !*v) return dflt;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  return (end && *end == 0 && n > 0) ? n : dflt;
}

// Ends the benchmark with SQLite's message when `rc` is a failure.
inline void must(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

inline void exec(sqlite3* db, const std::string& sql) {
  must(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, sql.c_str());
}

// Requests a second that wrk measures for `seconds` against `target` (a path and query) on the
// server at 127.0.0.1:`port`; -1 when wrk cannot be run or reports none (its output then goes to
// stderr).
inline double run_wrk(int port, const std::string& target, int seconds) {
  std::string cmd = "wrk -t4 -c64 -d" + std::to_string(seconds) + "s 'http://127.0.0.1:" + std::to_string(port) +
                    target + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[512];
  double rps = -1;
  std::string all;
  while (std::fgets(line, sizeof line, p)) {
    all += line;
    std::sscanf(line, "Requests/sec: %lf", &rps);
  }
  ::pclose(p);
  if (rps < 0) std::fprintf(stderr, "wrk output:\n%s", all.c_str());
  return rps;
}

}  // namespace bench
