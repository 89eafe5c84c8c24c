// The full integrity check of a database opened after a crash, run after the opening. A database
// with a write-ahead log left behind gets SQLite's "PRAGMA quick_check" over the whole file; on a
// large file that reads every page (minutes for a large history on a cold disk), so the opening
// runs only the bounded checks that a clean large file gets (its size against its pages, its
// schema) and this thread "tolvane-check" runs the full check while the store serves, on a
// read-only connection of its own.
//
// A database found damaged then is reported on standard error and stays in use: it is open and
// serving, and a database is moved aside only when it is opened. The report says how to go on.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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
  // Starts the thread on `db`. Io when the thread cannot be started.
  static std::expected<std::unique_ptr<FullCheck>, StoreError> start(const std::filesystem::path& db);

  FullCheck(const FullCheck&) = delete;
  FullCheck& operator=(const FullCheck&) = delete;
  ~FullCheck();

  // Interrupts a check in progress and waits for the thread; the state is then final.
  void stop();
  FullCheckState state() const;

  // For tests: called on the check's thread before it reads the database; an empty function
  // removes it.
  static void set_test_hook(std::function<void()> hook);

 private:
  explicit FullCheck(std::filesystem::path db) : db_(std::move(db)) {}
  void run();
  FullCheckState check();
  void finish(FullCheckState s);

  const std::filesystem::path db_;
  mutable std::mutex m_;
  FullCheckState state_ = FullCheckState::Running;
  bool stopping_ = false;
  Connection* conn_ = nullptr;  // while the check reads: what `stop` interrupts
  std::thread thread_;
};

}  // namespace tolvane_store
