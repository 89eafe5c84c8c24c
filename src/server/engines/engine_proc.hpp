// Child processes of the server (engines, and the flow checks of the MCP endpoint): the start
// contract (environment, standard input, process group, no inherited descriptors), the engines'
// command line, and the existence test of processes it did not start. Signals and reaping go
// through the spawn handle (child_process.hpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/engines/child_process.hpp"
#include "server/engines/supervisor_port.hpp"

namespace tolvane_server {

struct EngineLaunch {
  std::string python = "python3";  // a path, or a name looked up on the search path
  std::string home;
  std::optional<std::string> token;
  // How long an engine busy with a run waits for the next server of its home once this one is
  // gone (TOLVANE_RESTART_WAIT_SECS; at most kMaxRestartWaitSecs).
  std::uint64_t restart_wait_secs = 0;
};

inline constexpr std::uint64_t kMaxRestartWaitSecs = 120;

// The server's own environment with `overrides` set, replacing values already present.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides);

// The descriptor number on which an engine finds its server's lifeline: the read end of a pipe
// whose write end only the server process holds, so that it reads end of file once the server
// is gone, whatever ended it (announced to the engine as TOLVANE_SERVER_FD).
inline constexpr int ENGINE_LIFELINE_FD = 3;

// Starts `program` (a path, or a name looked up on the search path) with `args` (without argv[0])
// and exactly `env`, in a new process group of its own, with default signal handling and an
// empty signal mask, standard input from the null device, standard output and error on
// `stdout_fd` / `stderr_fd` when given (else the server's own), `lifeline_fd` when given as
// descriptor ENGINE_LIFELINE_FD, and every other descriptor above 2 closed. Answers the child's
// handle or the spawn's errno.
std::expected<ChildProcess, int> spawn_child(const std::string& program, const std::vector<std::string>& args,
                                      const std::vector<std::string>& env, int stdout_fd = -1, int stderr_fd = -1,
                                      int lifeline_fd = -1);

// The argument vector of an engine (without argv[0]).
std::vector<std::string> engine_arguments(const std::string& engine_id, const EngineKey& key);

// The engine's environment: the server's own plus TOLVANE_TOKEN (when there is a token),
// TOLVANE_HOME, TOLVANE_ENGINE_ID, TOLVANE_SERVER_PID, TOLVANE_SERVER_FD (when the lifeline
// exists), TOLVANE_RESTART_WAIT_SECS and PYTHONUNBUFFERED=1, replacing values already present.
std::vector<std::string> engine_environment(const EngineLaunch& launch, const std::string& engine_id);

// Starts one engine in a new process group of its own, standard input from the null device, the
// server's lifeline as descriptor ENGINE_LIFELINE_FD and every other descriptor above 2 closed.
// Answers the child's handle or the system's error text.
std::expected<ChildProcess, std::string> spawn_engine(const EngineLaunch& launch, const std::string& engine_id,
                                               const EngineKey& key);

// Whether a pid that did not come from our own spawn names one other process at all: never 0,
// 1, negative values, values that do not fit a pid, nor this process or its group.
bool pid_is_signallable(std::int64_t pid);

// The existence test (signal 0, which sends nothing) of a process this server did not start:
// whether a process with this pid exists that this user may signal and that has not ended (a
// zombie, an ended process its parent has not reaped, does not count). Only ever a hint: the
// pid may have been reused by an unrelated process.
bool pid_alive(std::int64_t pid);

// Whether `pid` still looks like the engine `engine_id`: it exists (`pid_alive`) and, where the
// system shows command lines (/proc), its command line names that engine id ("--engine-id ID"
// or "--engine-id=ID"). Without an id, or without /proc, only existence is tested.
bool engine_process_alive(std::int64_t pid, const std::optional<std::string>& engine_id);

}  // namespace tolvane_server
