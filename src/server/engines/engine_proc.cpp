#include "server/engines/engine_proc.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string_view>

extern char** environ;

namespace tolvane_server {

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

std::vector<std::string> engine_environment(const EngineLaunch& launch, const std::string& engine_id) {
  std::vector<std::pair<std::string, std::string>> extra;
  if (launch.token) extra.emplace_back("TOLVANE_TOKEN", *launch.token);
  extra.emplace_back("TOLVANE_HOME", launch.home);
  extra.emplace_back("TOLVANE_ENGINE_ID", engine_id);
  extra.emplace_back("PYTHONUNBUFFERED", "1");

  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const auto name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, _] : extra)
      if (name == k) replaced = true;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

std::expected<pid_t, std::string> spawn_engine(const EngineLaunch& launch, const std::string& engine_id,
                                               const EngineKey& key) {
  std::vector<std::string> args = engine_arguments(engine_id, key);
  args.insert(args.begin(), launch.python);
  std::vector<std::string> env = engine_environment(launch, engine_id);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Listeners, the database and the lock file must never leak into engines, whatever flags
  // they were opened with.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_setpgroup(&attr, 0);
  // The child starts with default signal handling and an empty mask whatever the host set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, launch.python.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  return pid;
}

bool pid_is_signallable(std::int64_t pid) {
  if (pid <= 1 || pid > INT_MAX) return false;
  if (pid == static_cast<std::int64_t>(getpid())) return false;
  if (pid == static_cast<std::int64_t>(getpgrp())) return false;
  return true;
}

bool signal_child_group(pid_t pid, int sig) {
  if (!pid_is_signallable(pid)) return false;
  if (::kill(-pid, sig) == 0) return true;
  // The group may be gone while the leader is still a zombie or changed its group itself.
  return ::kill(pid, sig) == 0;
}

bool signal_pid(std::int64_t pid, int sig) {
  if (!pid_is_signallable(pid)) return false;
  return ::kill(static_cast<pid_t>(pid), sig) == 0;
}

bool pid_alive(std::int64_t pid) {
  if (!pid_is_signallable(pid)) return false;
  // EPERM means the pid now belongs to another user: not one of our engines.
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

bool child_exited(pid_t pid) {
  if (pid <= 0) return true;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno == EINTR) continue;
    return errno == ECHILD;
  }
}

bool reap_child(pid_t pid) {
  if (pid <= 0) return true;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno == EINTR) continue;
    return errno == ECHILD;
  }
}

}  // namespace tolvane_server
