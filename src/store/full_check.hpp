// The full integrity check of a database opened after a crash, run after the opening. A database
// with a write-ahead log left behind gets SQLite's "PRAGMA quick_check" over the whole file; on a
// large file that reads every page (minutes for a large history on a cold disk), so the opening
// runs only the bounded checks that a clean large file gets (its size against its pages, its
// schema) and this thread "tolvane-check" runs the full check while the store serves, on a
// read-only connection of its own.
//
// The check does not read the whole file in one snapshot: while a reader holds a snapshot the
// write-ahead log can be copied only up to it and never restarts, so under steady writes it would
// grow for as long as the check reads. It checks one table at a time (sqlite_schema first, then
// every table with its indexes, in name order), each in a snapshot of its own; between two tables
// it leaves the log a moment to restart. Once the log has grown by the table's bound during its
// check, the check gives that snapshot up, waits a little (a second, doubling after each try, at
// most a minute) and goes on at that same table, with the tables found sound kept. The bound
// doubles after each try given up (at most LOG_LIMIT_MAX_PAGES), so that a table whose check
// outlasts the first bound under a heavy writer still ends. Giving up reports nothing.
//
// What a check of the tables one by one does not see, beside what quick_check does not: a page
// that no table, index or free list holds, or that two of them hold (a whole-file check counts
// every page). A damaged page of any table or index is found as before.
//
// A database found damaged then is reported on standard error and stays in use: it is open and
// serving, and a database is moved aside only when it is opened. The report says how to go on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace tolvane_store {

enum class FullCheckState {
  Running,
  Sound,
  Damaged,
  Unfinished,  // an error that is not damage, or the store closed first
};

class FullCheck {
 public:
  // How far the log may grow, in pages, while the check of one table holds its snapshot (256 MiB
  // of 4 KiB pages) at its first try, and at most after its bound has doubled (2 GiB); the pauses
  // before the check goes on.
  static constexpr int LOG_LIMIT_PAGES = 65536;
  static constexpr int LOG_LIMIT_MAX_PAGES = 8 * LOG_LIMIT_PAGES;
  static constexpr std::chrono::milliseconds FIRST_RETRY{std::chrono::seconds(1)};
  static constexpr std::chrono::milliseconds LAST_RETRY{std::chrono::minutes(1)};
  // Between two tables: how long the check waits at most for the log to restart once it has
  // reached the size from which the checkpointer restarts it, and after how long without a commit
  // it stops waiting (an idle writer restarts nothing).
  static constexpr std::chrono::milliseconds SETTLE_WAIT{std::chrono::seconds(2)};
  static constexpr std::chrono::milliseconds SETTLE_IDLE{200};

  // Starts the thread on `db`; `log_pages` tells the size of the log at the last commit (0 once
  // it has restarted). Io when the thread cannot be started.
  static std::expected<std::unique_ptr<FullCheck>, StoreError> start(const std::filesystem::path& db,
                                                                     std::function<int()> log_pages);

  FullCheck(const FullCheck&) = delete;
  FullCheck& operator=(const FullCheck&) = delete;
  ~FullCheck();

  // Interrupts a check in progress and waits for the thread; the state is then final.
  void stop();
  FullCheckState state() const;

  // For tests: called on the check's thread with the table's name once the snapshot of its check
  // is taken, before it reads the table; an empty function removes it.
  static void set_test_hook(std::function<void(const std::string& table)> hook);
  // For tests: how far the log may grow during a table's first try and the pause before the
  // first new try (none: LOG_LIMIT_PAGES and FIRST_RETRY).
  static void set_test_bounds(std::optional<int> log_limit_pages, std::optional<std::chrono::milliseconds> first_retry);

 private:
  enum class Try { Sound, Damaged, Failed, Stopped, GaveUp };

  FullCheck(std::filesystem::path db, std::function<int()> log_pages)
      : db_(std::move(db)), log_pages_(std::move(log_pages)) {}
  void run();
  FullCheckState check();
  // The tables not yet found sound, each checked in turn; GaveUp when the log grew by `limit`
  // pages during one table's check (the next try begins at that table).
  Try try_once(int limit);
  // The names of the tables to check: sqlite_schema first, then the rest in name order.
  std::expected<std::vector<std::string>, error::SqliteError> tables(Connection& conn);
  // Checks one table on a thread of its own while this one watches the log and the stop.
  Try check_table(Connection& conn, const std::string& table, int limit, std::string& finding, std::string& failure);
  // Between two tables: waits, at most SETTLE_WAIT, while the log is large enough to be restarted
  // and still written.
  void settle();
  // False when the store closes first.
  bool pause(std::chrono::milliseconds how_long);
  void finish(FullCheckState s);

  const std::filesystem::path db_;
  const std::function<int()> log_pages_;
  mutable std::mutex m_;
  std::condition_variable cv_;  // the stop, and the end of a reading
  FullCheckState state_ = FullCheckState::Running;
  bool stopping_ = false;
  std::set<std::string> sound_;  // the tables found sound (the check's thread alone)
  std::thread thread_;
};

}  // namespace tolvane_store
