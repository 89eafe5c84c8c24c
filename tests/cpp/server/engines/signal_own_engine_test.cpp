// The reset's kill of an engine that ignores a cancel reaches only engine processes this server
// started: an engine adopted from a previous server (its pid read from a run row) is never
// signalled, nor is a run no engine record holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "server/engines/supervisor.hpp"

extern char** environ;

namespace {

using namespace tolvane_server;

TEST(SupervisorOwnEngines, AdoptedEnginesAndUnheldRunsAreNeverSignalled) {
  pid_t pid = 0;
  char sleep_cmd[] = "sleep", secs[] = "30";
  char* argv[] = {sleep_cmd, secs, nullptr};
  ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);

  SupervisorConfig cfg;
  cfg.home = "/nonexistent";
  Supervisor pool(cfg);
  AdoptedEngine adopted;
  adopted.id = "adopted-1";
  adopted.pid = pid;
  adopted.run_id = 7;
  pool.adopt_engine(adopted);

  EXPECT_FALSE(pool.signal_own_engine(7, SIGKILL));  // adopted: not started by this server
  EXPECT_FALSE(pool.signal_own_engine(8, SIGKILL));  // no engine holds the run
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the adopted process is still running";

  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

}  // namespace
