// The store's checkpoint thread "tolvane-ckpt". The writer's connection runs with SQLite's
// automatic checkpoint off, so that no caller's COMMIT ever copies the write-ahead log back into
// the database file (with its fsync). Instead the writer tells this thread, after a commit, how
// many pages the log holds; once that reaches the threshold the thread runs a passive checkpoint
// on its own connection. A passive checkpoint never waits for the writer or for readers: it
// copies what it can, and the log restarts from its beginning once a checkpoint has copied it all
// (see HARD_LIMIT_PAGES for a log that grows faster than it is copied).
#pragma once

#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace tolvane_store {

class WalCheckpointer {
 public:
  // Log size, in pages, from which a checkpoint is run (SQLite's own default threshold).
  static constexpr int THRESHOLD_PAGES = 1000;
  // Under writes that never pause, a passive checkpoint never catches up with the log, and the
  // log would not restart. From this size on, the passive checkpoint is followed by a full one, which holds the next write back until it has copied the rest (a
  // short wait: most of the log is copied already).
  static constexpr int HARD_LIMIT_PAGES = 4000;

  // Opens the checkpoint connection on `db` and starts the thread.
  static std::expected<std::shared_ptr<WalCheckpointer>, StoreError> start(
      const std::filesystem::path& db);

  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;
  ~WalCheckpointer();

  // Called on the writer thread after each commit with the log's size in pages; cheap when the
  // log is below the threshold or a checkpoint is already asked for.
  void committed(int wal_pages);
  // Ends the thread (a checkpoint in progress finishes first); later calls do nothing.
  void stop();
  // Checkpoints run so far (for tests).
  uint64_t runs() const;

  // Installs the commit hook on the writer's connection that calls `committed`; the checkpointer
  // must outlive the connection's use (the writer keeps a reference while it runs).
  void attach(Connection& writer_conn);

 private:
  WalCheckpointer() = default;
  void loop();

  std::unique_ptr<Connection> conn_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool asked_ = false;
  bool stopping_ = false;
  uint64_t runs_ = 0;
  std::thread thread_;
};

}  // namespace tolvane_store
