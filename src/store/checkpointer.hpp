// The store's checkpoint thread "tolvane-ckpt". The writer's connection runs with SQLite's
// automatic checkpoint off, so that no caller's COMMIT ever copies the write-ahead log back into
// the database file (with its fsync). Instead the writer tells this thread, after a commit, how
// many pages the log holds; once that reaches the threshold the thread runs a passive checkpoint
// on its own connection, which never waits for the writer or for readers: it copies what it can,
// and again after each further threshold of log.
//
// The log restarts from its beginning only at a write that finds it copied whole with no reader
// left on an older snapshot. Under writes that never pause that moment never comes: each commit
// adds to the log while the checkpoint copies it, the readers always hold some snapshot, and the
// log would grow for as long as the load lasts (every page written to new file space, every
// reader searching a longer index). So once the log reaches RESTART_PAGES, after its passive
// copies (and a sync of what they wrote into the database file, which a copy that does not reach
// the end of the log leaves unsynced) the thread holds the writer between two of its batches (`writer_begins` /
// `writer_ends`; a command that runs transactions of its own stops after one of its commits),
// copies the rest and waits a moment for the readers on older snapshots (RESTART_WAIT), after
// which the next write restarts the log. When readers keep it from that, the thread tries again
// only once the log has grown by another threshold, so a long read never keeps the writer
// waiting more than that moment. While a reader's snapshot keeps more than a threshold of the
// log from being copied (a backup of a large database), the writer is not held at all: were the
// reader to end during the wait, the rest to copy would be all the log written since it began.
//
// A log that grew long meanwhile leaves its file as long after the restart. This thread cuts the
// file back to LOG_SIZE_LIMIT, in steps of TRIM_STEP with the writer held for each (the writer's
// own connection does not: it would cut it all in its first commit after the restart, hundreds of
// megabytes in one system call taking a quarter of a second and more).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "store/error.hpp"
#include "store/sqlite.hpp"

struct sqlite3_file;

namespace tolvane_store {

class WalCheckpointer {
 public:
  // Log size, in pages, from which a checkpoint is run (SQLite's own default threshold), and
  // again each time the log has grown by as much.
  static constexpr int THRESHOLD_PAGES = 1000;
  // Log size from which a checkpoint also holds the writer to restart the log. Each hold costs
  // the writer a few milliseconds (the rest of the copy and two syncs to disk), so the log is
  // left to grow to a few thresholds first.
  static constexpr int RESTART_PAGES = 4 * THRESHOLD_PAGES;
  // How long a restarting checkpoint, with the writer held, waits for readers on older snapshots.
  static constexpr std::chrono::milliseconds RESTART_WAIT{5};
  // The log added during a passive pass that is left to copy with the writer held.
  static constexpr int SMALL_REST_PAGES = 64;
  // Log size from which the writer is held even when its rest is larger (a burst of new pages
  // outruns the passive passes; each such hold costs the writer that rest's copy and sync).
  static constexpr int HOLD_ANYWAY_PAGES = 16 * THRESHOLD_PAGES;
  // How long the thread waits for the writer to finish its batch before it holds it.
  static constexpr std::chrono::milliseconds GATE_WAIT{20};
  // The log file's size, in bytes, to which it is cut back after a restart. It grows beyond
  // that only while a reader keeps the log from restarting (a backup of a large database).
  static constexpr int64_t LOG_SIZE_LIMIT = int64_t{64} << 20;
  // How much of the file one hold of the writer cuts off (a few milliseconds of the file
  // system's work), and the pause between two such holds.
  static constexpr int64_t TRIM_STEP = int64_t{8} << 20;
  static constexpr std::chrono::milliseconds TRIM_PAUSE{5};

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
  // Checkpoints run so far, and times this thread has held the writer (for tests).
  uint64_t runs() const;
  uint64_t holds() const { return holds_.load(std::memory_order_relaxed); }
  // The log's size, in pages, at the writer's last commit (0 once a checkpoint has restarted it).
  int log_pages() const { return log_pages_.load(std::memory_order_relaxed); }
  // For a writer of many pages (retention), between two of its commands: waits, at most `limit`,
  // while the log has reached RESTART_PAGES and a checkpoint is asked for or running. The
  // checkpoint then copies the log while that writer pauses and holds the writer with little left
  // to copy, instead of the log growing under it until it is held with much (HOLD_ANYWAY_PAGES).
  void wait_for_restart(std::chrono::milliseconds limit);

  // Called on the writer thread before a batch's transaction begins (waits while this thread
  // holds the writer) and after the batch has committed or rolled back.
  void writer_begins();
  void writer_ends();
  // Whether this thread is holding the writer or about to (a hint for the writer thread).
  bool holding() const { return held_.load(std::memory_order_acquire); }
  // Set by the writer thread around a command that runs its own transactions: while set, a hold
  // stops the writer after the command's next commit.
  void own_transactions(bool on) { own_transactions_ = on; }

  // Installs the commit hook on the writer's connection that calls `committed`; the checkpointer
  // must outlive the connection's use (the writer keeps a reference while it runs).
  void attach(Connection& writer_conn);

 private:
  WalCheckpointer() = default;
  void loop();
  // Writes what the checkpoints copied into the database file through to the disk, before the
  // writer is held: the restart's own sync then has only the rest to write.
  void sync_database();
  // Copies the rest of the log with the writer held between batches and waits up to
  // RESTART_WAIT for readers, so that the next write restarts the log; false when readers kept
  // it from that.
  bool restart_with_writer_held();
  // Holds the writer between two of its batches (false when its batch did not end within
  // GATE_WAIT, or when stopping), and lets it go again.
  bool hold_writer();
  void release_writer();
  // After a restart, cuts the log file back to LOG_SIZE_LIMIT, a step at a time with the writer
  // held, never below the log's last committed frame. True when it stopped with more to cut
  // because the writer wrote a threshold of log meanwhile (a passive pass is due first).
  bool trim_log();
  // The log file of this thread's connection (nullptr before its first read), and its size in
  // bytes (-1 when it cannot be read).
  ::sqlite3_file* log_file();
  int64_t log_file_size();
  // Waits on the writer thread, between two transactions, while the writer is held.
  void park();

  std::unique_ptr<Connection> conn_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool asked_ = false;
  bool stopping_ = false;
  uint64_t runs_ = 0;
  // The log size, in pages, from which the writer's next commit asks for a checkpoint.
  std::atomic<int> next_at_{THRESHOLD_PAGES};
  // The log's size at the writer's last commit (0 once a checkpoint has restarted it).
  std::atomic<int> log_pages_{0};
  std::condition_variable ran_cv_;  // a checkpoint has run (under m_)
  // The writer's gate: `writing_` while a batch is open, `parked_` while the writer waits in its
  // commit hook, `held_` while this thread holds it.
  std::mutex gate_m_;
  std::condition_variable gate_cv_;
  bool writing_ = false;
  bool parked_ = false;
  std::atomic<bool> held_{false};  // written under gate_m_; read without it as a hint
  bool gate_stopping_ = false;
  bool own_transactions_ = false;        // the writer thread's alone
  std::atomic<uint64_t> holds_{0};
  std::thread thread_;
};

}  // namespace tolvane_store
