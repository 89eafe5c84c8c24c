// Signals reach only processes this server started and has not reaped, by their spawn handle:
// the reset's kill of an engine that ignores a cancel never reaches an engine adopted from a
// previous server (its pid read from a run row) nor a run no engine record holds, and a handle
// whose child was reaped (by the handle or by another waiter) signals nothing any more.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/engines/engine_proc.hpp"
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

TEST(SpawnHandle, SignalsItsChildUntilItIsReaped) {
  for (const bool reaped_elsewhere : {false, true}) {
    SCOPED_TRACE(reaped_elsewhere ? "reaped by another waiter" : "reaped by the handle");
    auto child = spawn_child("sleep", {"30"}, environment_with({}));
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->exited());
    ASSERT_TRUE(child->signal(SIGKILL));
    if (reaped_elsewhere) {
      int status = 0;
      ASSERT_EQ(::waitpid(child->pid(), &status, 0), child->pid());
      EXPECT_TRUE(child->try_reap());
    } else {
      bool reaped = false;
      for (int i = 0; i < 3000 && !reaped; ++i) {
        reaped = child->try_reap();
        if (!reaped) ::usleep(10'000);
      }
      ASSERT_TRUE(reaped);
    }
    EXPECT_TRUE(child->exited());
    const auto copy = *child;  // copies share the handle's state
    EXPECT_FALSE(copy.signal(SIGTERM));
    EXPECT_FALSE(child->signal(0));
  }
}

TEST(SpawnHandle, WaitGivesTheExitCode) {
  auto child = spawn_child("sh", {"-c", "exit 3"}, environment_with({}));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait(), 3);
  EXPECT_FALSE(child->signal(SIGKILL));
  auto killed = spawn_child("sleep", {"30"}, environment_with({}));
  ASSERT_TRUE(killed && killed->signal(SIGKILL));
  EXPECT_EQ(killed->wait(), -1);
}

}  // namespace
