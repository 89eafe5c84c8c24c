// Child processes of the server (engines, and the flow checks of the MCP endpoint): the start
// contract (environment, standard input, process group, no inherited descriptors), the engines'
// command line, signalling with safety checks, and reaping.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "server/engines/supervisor_port.hpp"

namespace tolvane_server {

struct EngineLaunch {
  std::string python = "python3";  // a path, or a name looked up on the search path
  std::string home;
  std::optional<std::string> token;
};

// The server's own environment with `overrides` set, replacing values already present.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides);

// Starts `program` (a path, or a name looked up on the search path) with `args` (without argv[0])
// and exactly `env`, in a new process group of its own, with default signal handling and an
// empty signal mask, standard input from the null device, standard output and error on
// `stdout_fd` / `stderr_fd` when given (else the server's own) and every descriptor above 2
// closed. Answers the child's pid or the spawn's errno.
std::expected<pid_t, int> spawn_child(const std::string& program, const std::vector<std::string>& args,
                                      const std::vector<std::string>& env, int stdout_fd = -1, int stderr_fd = -1);

// The argument vector of an engine (without argv[0]).
std::vector<std::string> engine_arguments(const std::string& engine_id, const EngineKey& key);

// The engine's environment: the server's own plus TOLVANE_TOKEN (when there is a token),
// TOLVANE_HOME, TOLVANE_ENGINE_ID and PYTHONUNBUFFERED=1, replacing values already present.
std::vector<std::string> engine_environment(const EngineLaunch& launch, const std::string& engine_id);

// Starts one engine in a new process group of its own, standard input from the null device and
// every descriptor above 2 closed. Answers the child's pid or the system's error text.
std::expected<pid_t, std::string> spawn_engine(const EngineLaunch& launch, const std::string& engine_id,
                                               const EngineKey& key);

// Whether a pid that did not come from our own spawn may be signalled at all: never 0, 1,
// negative values, values that do not fit a pid, nor this process or its group.
bool pid_is_signallable(std::int64_t pid);

// Signals the whole process group of an engine this server started (its pgid is its pid).
bool signal_child_group(pid_t pid, int sig);
// Signals one process that passed `pid_is_signallable`.
bool signal_pid(std::int64_t pid, int sig);
// Signal 0: whether a (signallable) process exists.
bool pid_alive(std::int64_t pid);

// Non-blocking reap of our own child. True when it has exited (and is reaped now), also when
// another waiter in this process reaped it first (ECHILD).
bool reap_child(pid_t pid);
// Whether our own child has exited, without reaping it (a zombie counts as exited). Also true
// when it is no child of ours any more (ECHILD).
bool child_exited(pid_t pid);

}  // namespace tolvane_server
