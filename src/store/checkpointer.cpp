#include "store/checkpointer.hpp"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "core/expected.hpp"

namespace tolvane_store {

namespace {

int wal_hook(void* ctx, sqlite3*, const char*, int pages) {
  static_cast<WalCheckpointer*>(ctx)->committed(pages);
  return SQLITE_OK;
}

}  // namespace

std::expected<std::shared_ptr<WalCheckpointer>, StoreError> WalCheckpointer::start(
    const std::filesystem::path& db) {
  TV_LET(auto conn, Connection::open(db, sqlite::OpenMode::ReadWrite, 0));
  // Same view of the file as the writer; this connection never writes rows and never checkpoints
  // on close (the writer's final checkpoint does that).
  // The first read opens the file in WAL mode on this connection (a connection that has not read
  // yet has no log to checkpoint).
  TV_TRY(conn->exec(
      "PRAGMA mmap_size = 0; PRAGMA wal_autocheckpoint = 0; SELECT count(*) FROM sqlite_master;"));
  sqlite3_db_config(conn->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  std::shared_ptr<WalCheckpointer> self(new WalCheckpointer());
  self->conn_ = std::move(conn);
  try {
    self->thread_ = std::thread([raw = self.get()] { raw->loop(); });
  } catch (const std::system_error& e) {
    return std::unexpected(StoreError(error::IoError::from_errno(e.code().value())));
  }
  return self;
}

WalCheckpointer::~WalCheckpointer() { stop(); }

void WalCheckpointer::attach(Connection& writer_conn) {
  // Replaces SQLite's own automatic checkpoint, which is also a commit hook.
  sqlite3_wal_hook(writer_conn.handle(), wal_hook, this);
  // The log file is cut back by this thread (trim_log), not by the writer's first commit after
  // a restart: cutting hundreds of megabytes off a file takes a quarter of a second or more.
  (void)writer_conn.exec("PRAGMA journal_size_limit = -1");
}

void WalCheckpointer::committed(int wal_pages) {
  // A command that runs its own transactions stops here, between two of them, when held.
  if (own_transactions_ && holding()) park();
  log_pages_.store(wal_pages, std::memory_order_relaxed);
  if (wal_pages < next_at_.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard lk(m_);
    if (asked_ || stopping_) return;
    asked_ = true;
  }
  cv_.notify_one();
}

void WalCheckpointer::writer_begins() {
  std::unique_lock g(gate_m_);
  if (held_) gate_cv_.wait(g, [&] { return !held_; });
  writing_ = true;
}

void WalCheckpointer::writer_ends() {
  std::unique_lock g(gate_m_);
  writing_ = false;
  if (held_) {
    g.unlock();
    gate_cv_.notify_all();
  }
}

void WalCheckpointer::park() {
  std::unique_lock g(gate_m_);
  if (!held_) return;
  parked_ = true;
  gate_cv_.notify_all();
  gate_cv_.wait(g, [&] { return !held_; });
  parked_ = false;
}

void WalCheckpointer::stop() {
  {
    std::lock_guard lk(m_);
    stopping_ = true;
  }
  cv_.notify_one();
  ran_cv_.notify_all();
  // A stop from the writer thread (a write job releasing the store) must not wait for a hold
  // that waits for that same batch to end.
  {
    std::lock_guard g(gate_m_);
    gate_stopping_ = true;
  }
  gate_cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void WalCheckpointer::wait_for_restart(std::chrono::milliseconds limit) {
  std::unique_lock lk(m_);
  ran_cv_.wait_for(lk, limit, [&] {
    return stopping_ || !asked_ || log_pages_.load(std::memory_order_relaxed) < RESTART_PAGES;
  });
}

uint64_t WalCheckpointer::runs() const {
  std::lock_guard lk(m_);
  return runs_;
}

void WalCheckpointer::loop() {
  pthread_setname_np(pthread_self(), "tolvane-ckpt");
  std::unique_lock lk(m_);
  for (;;) {
    cv_.wait(lk, [&] { return asked_ || stopping_; });
    if (stopping_) break;
    lk.unlock();
    int log = 0, copied = 0;
    int rc = sqlite3_wal_checkpoint_v2(conn_->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &log,
                                       &copied);
    bool restarted = false;
    if (rc == SQLITE_OK && log >= RESTART_PAGES) {
      // What the writer added meanwhile is copied by further passes, each shorter than the last,
      // so that the writer is held only for a small rest (which is also synced to disk then).
      // A writer that outruns them (a burst of new pages) is held only once the log reaches
      // HOLD_ANYWAY_PAGES.
      int grew = log;  // what the log grew by during the pass before (here: all of it)
      for (int pass = 0, before = log; pass < 3 && grew > SMALL_REST_PAGES; ++pass, before = log) {
        rc = sqlite3_wal_checkpoint_v2(conn_->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &log,
                                       &copied);
        if (rc != SQLITE_OK) break;
        grew = log - before;
      }
      // What the last pass left behind a reader on an older snapshot (a backup, an export): the
      // hold would copy that too should the reader end within its wait, all of it with the writer
      // held, so there is no hold while it is more than a threshold. Passive passes copy it once
      // the reader has ended.
      const bool behind_reader = log - copied > THRESHOLD_PAGES;
      if (rc == SQLITE_OK && !behind_reader && (grew <= SMALL_REST_PAGES || log >= HOLD_ANYWAY_PAGES)) {
        sync_database();
        restarted = restart_with_writer_held();
      }
    }
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      std::fprintf(stderr, "tolvane checkpoint: %s\n", sqlite3_errmsg(conn_->handle()));
    }
    // After a restart the log counts from its beginning again; otherwise the next checkpoint
    // waits for the log to grow by another threshold. A log file left long by a reader that kept
    // the log from restarting is cut back once the writer has restarted the log, in the pass its
    // next commit asks for (until that commit the log still ends where it did).
    int next = std::max(log, 0) + THRESHOLD_PAGES;
    if (restarted) {
      log_pages_.store(0, std::memory_order_relaxed);
      next = log_file_size() > LOG_SIZE_LIMIT ? 1 : THRESHOLD_PAGES;
    } else if (trim_log()) {
      next = 1;  // the writer wrote a threshold of log during the cut: a pass, then the rest
    }
    next_at_.store(next, std::memory_order_relaxed);
    lk.lock();
    asked_ = false;
    ++runs_;
    ran_cv_.notify_all();
  }
  lk.unlock();
  conn_.reset();
}

void WalCheckpointer::sync_database() {
  // The checkpoint syncs the database file only when it has copied the whole log, which under
  // steady writes happens only in the restart; without this sync the writer would be held for the
  // sync of every page the passive copies wrote (tens of milliseconds for a few thousand pages).
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(conn_->handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK) return;
  if (file && file->pMethods) (void)file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
}

bool WalCheckpointer::hold_writer() {
  std::unique_lock g(gate_m_);
  if (gate_stopping_) return false;
  held_ = true;
  // A batch ends within milliseconds as a rule, and a command that runs its own transactions
  // stops after its next commit; one long transaction (a vacuum) is not waited for.
  gate_cv_.wait_for(g, GATE_WAIT, [&] { return !writing_ || parked_ || gate_stopping_; });
  if (writing_ && !parked_) {
    held_ = false;
    g.unlock();
    gate_cv_.notify_all();
    return false;
  }
  holds_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void WalCheckpointer::release_writer() {
  {
    std::lock_guard g(gate_m_);
    held_ = false;
  }
  gate_cv_.notify_all();
}

sqlite3_file* WalCheckpointer::log_file() {
  sqlite3_file* wal = nullptr;
  if (sqlite3_file_control(conn_->handle(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) != SQLITE_OK ||
      !wal || !wal->pMethods) {
    return nullptr;
  }
  return wal;
}

namespace {

sqlite3_int64 file_size(sqlite3_file* file) {
  sqlite3_int64 size = 0;
  if (!file || file->pMethods->xFileSize(file, &size) != SQLITE_OK) return -1;
  return size;
}

}  // namespace

int64_t WalCheckpointer::log_file_size() { return file_size(log_file()); }

bool WalCheckpointer::trim_log() {
  sqlite3_file* wal = log_file();
  sqlite3_int64 size = file_size(wal);
  if (size <= LOG_SIZE_LIMIT) return false;
  int64_t page_size = 0;
  if (auto st = conn_->prepare("PRAGMA page_size")) {
    if (auto v = st->one_int64()) page_size = *v;
  }
  if (page_size <= 0) return false;
  // A frame is a 24-byte header and a page, after the log's 32-byte header.
  const sqlite3_int64 frame = page_size + 24;
  const int pages_at_start = log_pages_.load(std::memory_order_relaxed);
  while (size > LOG_SIZE_LIMIT) {
    {
      std::lock_guard lk(m_);
      if (stopping_) return false;
    }
    // The log as of the writer's last commit: while it reaches that far, the writer is not held.
    const int pages = log_pages_.load(std::memory_order_relaxed);
    if (pages - pages_at_start >= THRESHOLD_PAGES) return true;
    const sqlite3_int64 to = std::max<sqlite3_int64>(LOG_SIZE_LIMIT, size - TRIM_STEP);
    if (32 + pages * frame > to) return false;
    if (!hold_writer()) return false;
    // With the writer between two transactions the log ends at its last committed frame (a
    // passive checkpoint reports it and has nothing to copy): only the file beyond it is cut.
    int log = 0, copied = 0;
    bool cut = sqlite3_wal_checkpoint_v2(conn_->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &log,
                                         &copied) == SQLITE_OK &&
               32 + static_cast<sqlite3_int64>(log) * frame <= to &&
               wal->pMethods->xTruncate(wal, to) == SQLITE_OK;
    release_writer();
    if (!cut) return false;
    size = to;
    // The writer's turn before the next step.
    std::this_thread::sleep_for(TRIM_PAUSE);
  }
  return false;
}

bool WalCheckpointer::restart_with_writer_held() {
  // One long transaction (a vacuum) is not waited for: the next try comes after another
  // threshold of log.
  if (!hold_writer()) return false;
  // Readers on older snapshots end within microseconds as a rule: yield to them, then sleep in
  // short steps, for at most RESTART_WAIT of waiting in all. What is bounded is the time spent
  // waiting, not the call's: the copy of the rest and its sync to disk come between the waits,
  // and on a busy disk they alone can outlast the bound, which would leave the readers no wait
  // and the log no restart.
  std::chrono::steady_clock::duration waited{};
  sqlite3_busy_handler(
      conn_->handle(),
      [](void* p, int tries) -> int {
        auto& waited = *static_cast<std::chrono::steady_clock::duration*>(p);
        if (waited >= RESTART_WAIT) return 0;
        const auto t0 = std::chrono::steady_clock::now();
        if (tries < 20) {
          std::this_thread::yield();
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        waited += std::chrono::steady_clock::now() - t0;
        return 1;
      },
      &waited);
  int log = 0, copied = 0;
  int rc = sqlite3_wal_checkpoint_v2(conn_->handle(), "main", SQLITE_CHECKPOINT_RESTART, &log,
                                     &copied);
  sqlite3_busy_handler(conn_->handle(), nullptr, nullptr);
  release_writer();
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
    std::fprintf(stderr, "tolvane checkpoint: %s\n", sqlite3_errmsg(conn_->handle()));
  }
  return rc == SQLITE_OK;
}

}  // namespace tolvane_store
