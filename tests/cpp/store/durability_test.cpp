// Writes whose reply has arrived survive a kill -9 of the process at any moment: a child process
// writes in a loop from several threads and reports each acknowledged write through a pipe; the
// parent kills it, reopens the store and looks for every acknowledged row.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "helpers.hpp"

namespace {

using namespace store_test;
using tolvane_store::Store;

[[noreturn]] void child_main(const fs::path& home, int out, int round) {
  auto s = Store::open(home);
  if (!s) _exit(3);
  if (!write_sql(**s, "CREATE TABLE IF NOT EXISTS acked(id INTEGER PRIMARY KEY)")) _exit(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int64_t i = 0;; ++i) {
        int64_t id = (int64_t{round} << 40) | (int64_t{t} << 32) | i;
        if (!write_sql(**s, "INSERT INTO acked VALUES (" + std::to_string(id) + ")")) _exit(5);
        if (::write(out, &id, sizeof id) != sizeof id) _exit(6);
      }
    });
  }
  for (auto& th : threads) th.join();
  _exit(0);
}

TEST(Durability, AcknowledgedWritesSurviveKill9) {
  TempDir t;
  std::set<int64_t> acked;
  const int kill_after[] = {1, 50, 400, 1500};
  for (int round = 0; round < 4; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child_main(t.path(), fds[1], round);
    }
    ::close(fds[1]);
    int got = 0;
    auto read_one = [&](int64_t& id) {
      std::size_t off = 0;
      while (off < sizeof id) {
        ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&id) + off, sizeof id - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
      }
      return true;
    };
    int64_t id;
    while (got < kill_after[round] && read_one(id)) {
      acked.insert(id);
      ++got;
    }
    ASSERT_EQ(got, kill_after[round]) << "the child stopped early";
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Acks already in the pipe were sent before the kill: they count too.
    while (read_one(id)) acked.insert(id);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    auto s = open_ok(t.path());  // the lock of the killed process is gone with it
    ASSERT_TRUE(s);
    auto missing = s->with_reader([&](tolvane_store::Connection& c)
                                      -> std::expected<int64_t, tolvane_store::StoreError> {
      auto st = c.prepare("SELECT 1 FROM acked WHERE id = ?1");
      if (!st) return std::unexpected(tolvane_store::StoreError(st.error()));
      int64_t missing = 0;
      for (int64_t a : acked) {
        (void)st->bind(1, a);
        auto row = st->step();
        if (!row) return std::unexpected(tolvane_store::StoreError(row.error()));
        if (!*row) ++missing;
        st->reset();
      }
      return missing;
    });
    ASSERT_TRUE(missing) << missing.error().message();
    EXPECT_EQ(*missing, 0) << "round " << round << ": acknowledged writes were lost";
  }
  EXPECT_GE(acked.size(), 1951u);
}

}  // namespace
