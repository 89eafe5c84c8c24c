#include "store/store.hpp"

#include <sqlite3.h>

#include "store/checkpointer.hpp"
#include "store/full_check.hpp"
#include "store/open.hpp"

namespace tolvane_store {

Store::~Store() {
  // 0. A full check still reading is interrupted: it reports nothing then.
  if (full_check_) full_check_->stop();
  // 1. Ask the writer to stop after everything queued so far; a writer already gone is fine.
  // The checkpoint thread ends first: the writer's final checkpoint then has the log to itself.
  if (stats_ && stats_->checkpointer) stats_->checkpointer->stop();
  auto cmd = writer::WriteCommand::shutdown();
  (void)writer_.send(cmd);
  // 2. Wait for it: it commits the queue, checkpoints the log and closes its connection.
  {
    std::lock_guard lk(writer_thread_mutex_);
    if (writer_thread_ && writer_thread_->joinable()) {
      if (writer_thread_->get_id() == std::this_thread::get_id()) {
        writer_thread_->detach();  // released from a write job: cannot wait for itself
      } else {
        writer_thread_->join();
      }
    }
    writer_thread_.reset();
  }
  // 3. Release in order: the channel, the idle readers, then the lock file (last, so no other
  // process opens the database while this one still has connections on it).
  writer_ = writer::CommandSender();
  {
    std::lock_guard lk(readers_mutex_);
    readers_.clear();
  }
  lock_.reset();
}

std::expected<void, StoreError> Store::flush() {
  return write([](Connection&) -> std::expected<void, StoreError> { return {}; });
}

std::expected<Store::ConnGuard, StoreError> Store::borrow_reader() {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  std::unique_ptr<Connection> conn;
  std::unique_lock lk(readers_mutex_);
  while (!conn) {
    if (!readers_.empty()) {
      conn = std::move(readers_.back());
      readers_.pop_back();
      break;
    }
    if (readers_open_ < max_readers_) {
      // Every connection is lent out but the pool may grow: open one more at once rather than
      // wait for a return. Reserve the slot, then open outside the lock so that returns are not
      // held up.
      ++readers_open_;
      lk.unlock();
      auto opened = open::open_reader(home_ / "db.sqlite");
      lk.lock();
      if (!opened) {
        --readers_open_;
        return std::unexpected(std::move(opened.error()));
      }
      conn = std::move(*opened);
      break;
    }
    if (Clock::now() - started >= reader_give_up_) {
      return std::unexpected(StoreError(error::SqliteError{
          SQLITE_BUSY, "all " + std::to_string(max_readers_) +
                           " read connections of the store are in use; the read gave up after " +
                           std::to_string(reader_give_up_.count()) + " ms"}));
    }
    // At the bound: wait for a connection to come back.
    (void)reader_ready_.wait_for(lk, READER_WAIT);
  }
  lk.unlock();
  return ConnGuard(shared_from_this(), std::move(conn));
}

void Store::give_back(std::unique_ptr<Connection> conn) {
  std::unique_ptr<Connection> surplus;
  {
    std::lock_guard lk(readers_mutex_);
    if (readers_.size() < IDLE_READERS) {
      readers_.push_back(std::move(conn));
    } else {
      surplus = std::move(conn);
      --readers_open_;
    }
    reader_ready_.notify_one();
  }
  surplus.reset();  // closed outside the lock
}

std::optional<FullCheckState> Store::full_check() const {
  if (!full_check_) return std::nullopt;
  return full_check_->state();
}

uint64_t Store::background_checkpoints() const {
  return stats_ && stats_->checkpointer ? stats_->checkpointer->runs() : 0;
}

uint64_t Store::log_writer_holds() const {
  return stats_ && stats_->checkpointer ? stats_->checkpointer->holds() : 0;
}

void Store::wait_for_log_restart(std::chrono::milliseconds limit) const {
  if (stats_ && stats_->checkpointer) stats_->checkpointer->wait_for_restart(limit);
}

std::size_t Store::open_readers() const {
  std::lock_guard lk(readers_mutex_);
  return readers_open_;
}

std::size_t Store::idle_readers() const {
  std::lock_guard lk(readers_mutex_);
  return readers_.size();
}

void Store::set_reader_limits(std::size_t max_open, std::chrono::milliseconds give_up) {
  std::lock_guard lk(readers_mutex_);
  max_readers_ = std::max(max_open, IDLE_READERS);
  reader_give_up_ = give_up;
}

}  // namespace tolvane_store
