// A child process this server started, as its spawn gave it: the only thing the server ever sends
// a signal to. A pid named by a request, read from a run row or reported by an engine is only a
// number that may belong to any process by now; it is never signalled.
//
// Only `spawn_child` makes a handle. Copies share one state: the pid, a pidfd where the system
// has them, and whether the child was reaped. Reaping goes through the handle too, so that once a
// child is reaped (its pid free for reuse) no copy signals that pid again; the pidfd also catches
// a reap behind the server's back (a host process that waits for any child, say).
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace tolvane_server {

class ChildProcess;

// Defined in engine_proc.cpp (described there).
std::expected<ChildProcess, int> spawn_child(const std::string& program, const std::vector<std::string>& args,
                                             const std::vector<std::string>& env, int stdout_fd, int stderr_fd,
                                             int lifeline_fd);

class ChildProcess {
 public:
  pid_t pid() const;
  // Sends `sig` to the child's process group (its pgid is its pid), and to the child itself
  // when it has left that group, while the child is not reaped. False when it is reaped or gone,
  // or when no signal could be delivered.
  bool signal(int sig) const;
  // Whether the child has exited (a zombie counts), without reaping it. Also true once reaped.
  bool exited() const;
  // Reaps the child without blocking. True when it has exited and is reaped now or before,
  // also when another waiter of this process reaped it first.
  bool try_reap() const;
  // Waits for the child to exit and reaps it: its exit code, or -1 when it did not exit
  // normally (killed by a signal) or was reaped elsewhere.
  int wait() const;

  friend bool operator==(const ChildProcess& a, const ChildProcess& b) { return a.state_ == b.state_; }

 private:
  struct State;
  explicit ChildProcess(pid_t pid);
  std::shared_ptr<State> state_;

  friend std::expected<ChildProcess, int> spawn_child(const std::string&, const std::vector<std::string>&,
                                                      const std::vector<std::string>&, int, int, int);
};

}  // namespace tolvane_server
