// The spawn handle of a child process: signalling, exit tests and reaping by the handle only.
//
// Every signal the server sends goes through `ChildProcess::signal`; this file holds the only
// calls that send one.
#include "server/engines/child_process.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

namespace tolvane_server {

namespace {

#ifndef P_PIDFD
constexpr idtype_t P_PIDFD = static_cast<idtype_t>(3);
#endif

// The pidfd, or -errno.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -errno : static_cast<int>(fd);
#else
  (void)pid;
  return -ENOSYS;
#endif
}

// 0, or the errno of the pidfd signal.
int pidfd_signal(int fd, int sig) {
#ifdef SYS_pidfd_send_signal
  if (::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0) return 0;
  return errno;
#else
  (void)fd;
  (void)sig;
  return ENOSYS;
#endif
}

}  // namespace

struct ChildProcess::State {
  explicit State(pid_t p) : State(p, open_pidfd(p)) {}
  State(pid_t p, int fd) : pid(p), pidfd(fd < 0 ? -1 : fd) {
    // Without a pidfd the reaped flag alone guards the pid; ESRCH means the child is already
    // gone (reaped by someone else before we looked), so it is never signalled.
    if (fd == -ESRCH) reaped = true;
  }
  ~State() {
    if (pidfd >= 0) ::close(pidfd);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // One waitid on the child, by pidfd where there is one. 0, or the errno.
  int wait_on(siginfo_t& info, int options) const {
    for (;;) {
      info = siginfo_t{};
      const int rc = pidfd >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, options)
                                : ::waitid(P_PID, static_cast<id_t>(pid), &info, options);
      if (rc == 0) return 0;
      if (errno != EINTR) return errno;
    }
  }

  // Whether the process still exists, also as a zombie: a pid that may still be signalled.
  // Called with `mu` held.
  bool present_locked() const {
    if (reaped) return false;
    if (pidfd < 0) return true;
    const int err = pidfd_signal(pidfd, 0);
    return err == 0 || err == EPERM || err == ENOSYS;
  }

  const pid_t pid;
  const int pidfd;
  std::mutex mu;  // signals and reaps are serialised, so no signal follows a reap
  bool reaped = false;
};

ChildProcess::ChildProcess(pid_t pid) : state_(std::make_shared<State>(pid)) {}

pid_t ChildProcess::pid() const { return state_->pid; }

bool ChildProcess::signal(int sig) const {
  State& s = *state_;
  std::lock_guard lk(s.mu);
  // Unreaped, the pid cannot belong to another process, nor its group to another group.
  if (!s.present_locked() || s.pid <= 1) return false;
  bool sent = ::kill(-s.pid, sig) == 0;
  // The group may be gone while the child is a zombie, or the child left it for a group of its
  // own: then it is signalled by itself.
  if (!sent || ::getpgid(s.pid) != s.pid) {
    const bool leader = s.pidfd >= 0 ? pidfd_signal(s.pidfd, sig) == 0 : ::kill(s.pid, sig) == 0;
    sent = sent || leader;
  }
  return sent;
}

bool ChildProcess::exited() const {
  State& s = *state_;
  std::lock_guard lk(s.mu);
  if (s.reaped) return true;
  siginfo_t info;
  const int err = s.wait_on(info, WEXITED | WNOHANG | WNOWAIT);
  if (err == ECHILD) return true;
  return err == 0 && info.si_pid != 0;
}

bool ChildProcess::try_reap() const {
  State& s = *state_;
  std::lock_guard lk(s.mu);
  if (s.reaped) return true;
  siginfo_t info;
  const int err = s.wait_on(info, WEXITED | WNOHANG);
  if (err == ECHILD || (err == 0 && info.si_pid != 0)) s.reaped = true;
  return s.reaped;
}

int ChildProcess::wait() const {
  State& s = *state_;
  {
    // Wait for the exit without reaping and without the lock, so that a signal can still be
    // sent meanwhile; the reap itself happens under the lock.
    std::lock_guard lk(s.mu);
    if (s.reaped) return -1;
  }
  siginfo_t info;
  if (s.wait_on(info, WEXITED | WNOWAIT) != 0) {
    std::lock_guard lk(s.mu);
    s.reaped = true;  // not ours to wait for any more
    return -1;
  }
  std::lock_guard lk(s.mu);
  if (s.reaped) return -1;
  const int err = s.wait_on(info, WEXITED | WNOHANG);
  s.reaped = err == ECHILD || (err == 0 && info.si_pid != 0);
  if (err != 0 || info.si_pid == 0) return -1;
  return info.si_code == CLD_EXITED ? info.si_status : -1;
}

}  // namespace tolvane_server
