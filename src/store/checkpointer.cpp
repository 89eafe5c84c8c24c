#include "store/checkpointer.hpp"

#include <pthread.h>
#include <sqlite3.h>

#include <cstdio>
#include <system_error>

namespace tolvane_store {

namespace {

int wal_hook(void* ctx, sqlite3*, const char*, int pages) {
  static_cast<WalCheckpointer*>(ctx)->committed(pages);
  return SQLITE_OK;
}

}  // namespace

std::expected<std::shared_ptr<WalCheckpointer>, StoreError> WalCheckpointer::start(
    const std::filesystem::path& db) {
  auto conn = Connection::open(db, sqlite::OpenMode::ReadWrite, 0);
  if (!conn) return std::unexpected(StoreError(conn.error()));
  // Same view of the file as the writer; this connection never writes rows and never checkpoints
  // on close (the writer's final checkpoint does that).
  // The first read opens the file in WAL mode on this connection (a connection that has not read
  // yet has no log to checkpoint).
  auto r = (*conn)->exec(
      "PRAGMA mmap_size = 0; PRAGMA wal_autocheckpoint = 0; SELECT count(*) FROM sqlite_master;");
  if (!r) return std::unexpected(StoreError(r.error()));
  sqlite3_db_config((*conn)->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  std::shared_ptr<WalCheckpointer> self(new WalCheckpointer());
  self->conn_ = std::move(*conn);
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
}

void WalCheckpointer::committed(int wal_pages) {
  if (wal_pages < THRESHOLD_PAGES) return;
  {
    std::lock_guard lk(m_);
    if (asked_ || stopping_) return;
    asked_ = true;
  }
  cv_.notify_one();
}

void WalCheckpointer::stop() {
  {
    std::lock_guard lk(m_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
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
    // The writer went on meanwhile: a log this large restarts only after a full checkpoint.
    if (rc == SQLITE_OK && log >= HARD_LIMIT_PAGES) {
      rc = sqlite3_wal_checkpoint_v2(conn_->handle(), "main", SQLITE_CHECKPOINT_FULL, &log,
                                     &copied);
    }
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      std::fprintf(stderr, "tolvane checkpoint: %s\n", sqlite3_errmsg(conn_->handle()));
    }
    lk.lock();
    asked_ = false;
    ++runs_;
  }
  lk.unlock();
  conn_.reset();
}

}  // namespace tolvane_store
