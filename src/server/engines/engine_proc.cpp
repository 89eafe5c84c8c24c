#include "server/engines/engine_proc.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

extern char** environ;

namespace tolvane_server {

namespace {

// The read end of a pipe whose write end only this process holds, never written and closed only
// by the process's end, however it ends (a SIGKILL included): an engine handed the read end sees
// it readable, at end of file, the moment its server is gone. Both ends are close-on-exec; the
// read end never has the number it is handed down as (posix_spawn's dup2 onto the same number
// would keep close-on-exec set). -1 when no pipe could be made.
int lifeline_read_end() {
  static const int fd = [] {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    int read_end = ends[0];
    if (read_end == ENGINE_LIFELINE_FD) {
      read_end = ::fcntl(ends[0], F_DUPFD_CLOEXEC, ENGINE_LIFELINE_FD + 1);
      ::close(ends[0]);
      if (read_end < 0) {
        ::close(ends[1]);
        return -1;
      }
    }
    return read_end;  // the write end stays open for the life of the process
  }();
  return fd;
}

}  // namespace

std::vector<std::string> engine_arguments(const std::string& engine_id, const EngineKey& key) {
  std::vector<std::string> args{"-m",           "tolvane.engine", "--engine-id", engine_id,
                                "--source-dir", key.source_dir,   "--module",    key.module};
  if (key.isolated) args.emplace_back("--once");
  if (key.nice != 0) {
    args.emplace_back("--nice");
    args.push_back(std::to_string(key.nice));
  }
  return args;
}

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, _] : overrides)
      if (name == k) replaced = true;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : overrides) env.push_back(k + "=" + v);
  return env;
}

std::vector<std::string> engine_environment(const EngineLaunch& launch, const std::string& engine_id) {
  std::vector<std::pair<std::string, std::string>> extra;
  if (launch.token) extra.emplace_back("TOLVANE_TOKEN", *launch.token);
  extra.emplace_back("TOLVANE_HOME", launch.home);
  extra.emplace_back("TOLVANE_ENGINE_ID", engine_id);
  // The engine ends when this process does: it watches its parent against this pid and, where it
  // was handed one, the lifeline descriptor for its end of file.
  extra.emplace_back("TOLVANE_SERVER_PID", std::to_string(::getpid()));
  if (lifeline_read_end() >= 0) extra.emplace_back("TOLVANE_SERVER_FD", std::to_string(ENGINE_LIFELINE_FD));
  // A run in progress when this server goes keeps running that long while its engine looks for
  // the next server of this home, which adopts it.
  extra.emplace_back("TOLVANE_RESTART_WAIT_SECS",
                     std::to_string(std::min(launch.restart_wait_secs, kMaxRestartWaitSecs)));
  extra.emplace_back("PYTHONUNBUFFERED", "1");
  return environment_with(extra);
}

std::expected<ChildProcess, int> spawn_child(const std::string& program, const std::vector<std::string>& args,
                                      const std::vector<std::string>& env, int stdout_fd, int stderr_fd,
                                      int lifeline_fd) {
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = env;
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  // Listeners, the database and the lock file must never leak into children, whatever flags
  // they were opened with.
  if (lifeline_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, lifeline_fd, ENGINE_LIFELINE_FD);
    posix_spawn_file_actions_addclosefrom_np(&actions, ENGINE_LIFELINE_FD + 1);
  } else {
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
  posix_spawnattr_setpgroup(&attr, 0);
  // The child starts with default signal handling and an empty mask whatever the host set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return ChildProcess(pid);
}

std::expected<ChildProcess, std::string> spawn_engine(const EngineLaunch& launch, const std::string& engine_id,
                                               const EngineKey& key) {
  auto pid = spawn_child(launch.python, engine_arguments(engine_id, key), engine_environment(launch, engine_id), -1, -1,
                         lifeline_read_end());
  if (!pid) return std::unexpected(std::string(std::strerror(pid.error())));
  return *pid;
}

bool pid_is_signallable(std::int64_t pid) {
  if (pid <= 1 || pid > INT_MAX) return false;
  if (pid == static_cast<std::int64_t>(getpid())) return false;
  if (pid == static_cast<std::int64_t>(getpgrp())) return false;
  return true;
}

namespace {

// Whether /proc shows the process as ended and not reaped (state "Z"). An engine that outlived
// its server is no child of this one; where its new parent does not reap, it stays a zombie.
bool zombie(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace

bool pid_alive(std::int64_t pid) {
  if (!pid_is_signallable(pid)) return false;
  // EPERM means the pid now belongs to another user: not one of our engines.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 && !zombie(pid);
}

bool engine_process_alive(std::int64_t pid, const std::optional<std::string>& engine_id) {
  if (!pid_alive(pid)) return false;
  if (!engine_id) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return !std::filesystem::exists("/proc/self");  // no /proc: existence is all we know
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(std::move(arg));
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--engine-id=" + *engine_id) return true;
    if (args[i] == "--engine-id" && i + 1 < args.size() && args[i + 1] == *engine_id) return true;
  }
  return false;
}

}  // namespace tolvane_server
