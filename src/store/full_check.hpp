// The full integrity check of a database opened after a crash, run after the opening. A database
// with a write-ahead log left behind gets SQLite's "PRAGMA quick_check" over the whole file; on a
// large file that reads every page (minutes for a large history on a cold disk), so the opening
// runs only the bounded checks that a clean large file gets (its size against its pages, its
// schema) and this thread "tolvane-check" runs the full check while the store serves, on a
// read-only connection of its own.
//
// The check reads one snapshot, and while it does the write-ahead log can be copied only up to
// that snapshot and never restarts: under steady writes it would grow for as long as the check
// reads. So once the log has grown by LOG_LIMIT_PAGES during a try, the check gives its snapshot
// up, waits (a minute, doubling after each try, at most an hour; the log is copied and restarted
// meanwhile) and begins again from the start. Giving up reports nothing.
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
#include <string>
#include <thread>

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
  // How far the log may grow, in pages, while a try holds its snapshot (256 MiB of 4 KiB
  // pages), and the pauses before the check begins again.
  static constexpr int LOG_LIMIT_PAGES = 65536;
  static constexpr std::chrono::milliseconds FIRST_RETRY{std::chrono::minutes(1)};
  static constexpr std::chrono::milliseconds LAST_RETRY{std::chrono::hours(1)};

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

  // For tests: called on the check's thread once its snapshot is taken, before it reads the
  // database, at each try; an empty function removes it.
  static void set_test_hook(std::function<void()> hook);
  // For tests: how far the log may grow during a try and the pause before the first new try
  // (none: LOG_LIMIT_PAGES and FIRST_RETRY).
  static void set_test_bounds(std::optional<int> log_limit_pages, std::optional<std::chrono::milliseconds> first_retry);

 private:
  enum class Try { Sound, Damaged, Failed, Stopped, GaveUp };

  FullCheck(std::filesystem::path db, std::function<int()> log_pages)
      : db_(std::move(db)), log_pages_(std::move(log_pages)) {}
  void run();
  FullCheckState check();
  // One reading of the whole file; GaveUp when the log grew by `limit` pages meanwhile.
  Try try_once(int limit);
  // Reads on a thread of its own while this one watches the log and the stop.
  Try read(Connection& conn, int limit, std::string& finding, std::string& failure);
  // False when the store closes first.
  bool pause(std::chrono::milliseconds how_long);
  void finish(FullCheckState s);

  const std::filesystem::path db_;
  const std::function<int()> log_pages_;
  mutable std::mutex m_;
  std::condition_variable cv_;  // the stop, and the end of a reading
  FullCheckState state_ = FullCheckState::Running;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tolvane_store
