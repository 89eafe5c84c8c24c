// The store: the handle to one home directory's database. Reads borrow a read-only connection
// from the pool (`with_reader`); writes are commands executed by the writer thread (`write`), which
// answers only after the commit of the batch that held the command. The store is shared by
// reference counting (std::shared_ptr); when the last reference goes, the writer finishes every
// command queued before, checkpoints the write-ahead log and the lock file is released.
//
// Adding a write operation: build it on `write`, e.g.
//
//   std::expected<int64_t, StoreError> Store::kv_set(std::string key, std::string value) {
//     return write([key = std::move(key), value = std::move(value)](Connection& c)
//                      -> std::expected<int64_t, StoreError> {
//       auto st = c.cached("INSERT INTO kv (key, value, updated_at) VALUES (?1, ?2, ?3) ...");
//       if (!st) return std::unexpected(st.error());
//       ...bind, run...
//       return c.changes();
//     });
//   }
//
// The job runs on the writer thread inside its own savepoint: when it returns an error, every
// change it made is rolled back and the caller gets that error; when it succeeds, the caller gets
// its value after the commit (or CommitFailed when the commit fails). Jobs must not open or end
// transactions themselves, and must not block on other store calls (the writer would wait on
// itself). Reads work the same way on `with_reader`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "store/error.hpp"
#include "store/manage.hpp"
#include "store/sqlite.hpp"
#include "store/writer.hpp"

namespace tolvane_store {

namespace detail {
template <class R>
struct ExpectedTraits;
template <class T>
struct ExpectedTraits<std::expected<T, StoreError>> {
  using value_type = T;
};
}  // namespace detail

// The open lock file (db.lock), holding the exclusive advisory lock while it lives.
class LockFile {
 public:
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

 private:
  int fd_;
};

class Store : public std::enable_shared_from_this<Store> {
 public:
  // Reader pool sizes: 12 idle connections; at most MAX_READERS open at once (idle and lent).
  static constexpr std::size_t IDLE_READERS = 12;
  static constexpr std::size_t MAX_READERS = 64;
  static constexpr std::chrono::milliseconds READER_WAIT{250};
  // How long a borrower waits in total once MAX_READERS are lent out, before it gives up.
  static constexpr std::chrono::milliseconds READER_GIVE_UP{5000};

  // Opens (creating when needed) the store in `home`, used unchanged (resolve it first with
  // home::resolve_home). Fails with Locked when another holder has db.lock (also a second open in
  // this process), Downgrade for a newer schema, Migration, Sqlite or Io otherwise.
  static std::expected<std::shared_ptr<Store>, StoreError> open(const std::filesystem::path& home);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Sends Shutdown, waits for the writer to commit everything queued before it and checkpoint,
  // then closes the connections and releases the lock. Blocks the releasing thread.
  ~Store();

  // The home directory exactly as passed to open.
  const std::filesystem::path& home() const { return home_; }

  // ---- Writes ----

  // Runs `job(Connection&) -> std::expected<R, StoreError>` on the writer thread inside its own
  // savepoint and returns its result after the batch's commit. WriterGone when the writer ended.
  template <class F>
  auto write(F&& job) -> std::invoke_result_t<F&, Connection&> {
    return request<F>(writer::Placement::Savepoint, std::forward<F>(job));
  }
  // Like `write`, but the job runs outside any transaction (whole-file maintenance only).
  template <class F>
  auto write_outside_transaction(F&& job) -> std::invoke_result_t<F&, Connection&> {
    return request<F>(writer::Placement::OutsideTransaction, std::forward<F>(job));
  }
  // Returns when every command queued before it has been committed (or has failed).
  std::expected<void, StoreError> flush();

  // ---- Reads ----

  // Borrows a read-only connection, calls `read(Connection&)` with it and gives it back. A failure
  // to get a connection is returned without calling `read`.
  template <class F>
  auto with_reader(F&& read) -> std::invoke_result_t<F&, Connection&> {
    auto guard = borrow_reader();
    if (!guard) return std::unexpected(std::move(guard.error()));
    return read(guard->conn());
  }

  // ---- Backups and upkeep (manage.cpp) ----

  // Writes a consistent copy to <home>/backups/db-STAMP[-n].sqlite and returns its path.
  std::expected<std::filesystem::path, StoreError> backup();
  // The backups in <home>/backups, oldest first (by modification time, ties by path).
  static std::expected<std::vector<std::filesystem::path>, StoreError> list_backups(
      const std::filesystem::path& home);
  manage::FileSizes file_sizes() const;
  // Rebuilds the whole file ("VACUUM", outside any transaction; every write waits meanwhile).
  std::expected<void, StoreError> vacuum();
  // Gives at most 2000 free pages back to the file system.
  std::expected<void, StoreError> incremental_vacuum();
  std::expected<manage::TableCounts, StoreError> table_counts();
  std::expected<std::vector<manage::ProjectRow>, StoreError> list_projects();
  std::expected<manage::ProjectCounts, StoreError> project_counts(std::string_view project);

  // ---- Metrics ----

  uint64_t commits() const { return stats_->commits.load(std::memory_order_relaxed); }
  const writer::LatencyHistogram& commit_latency() const { return stats_->commit_latency; }
  // Commands waiting in the command channel (tolvane_store_write_queue).
  std::size_t write_queue() const { return writer_.len(); }

  // ---- Reader pool ----

  // The loan of one read-only connection; giving it back happens when the guard goes.
  class ConnGuard {
   public:
    ConnGuard(std::shared_ptr<Store> store, std::unique_ptr<Connection> conn)
        : store_(std::move(store)), conn_(std::move(conn)) {}
    ConnGuard(ConnGuard&&) noexcept = default;
    ConnGuard& operator=(ConnGuard&&) = delete;
    ~ConnGuard() {
      if (conn_) store_->give_back(std::move(conn_));
    }
    Connection& conn() { return *conn_; }

   private:
    std::shared_ptr<Store> store_;
    std::unique_ptr<Connection> conn_;
  };
  std::expected<ConnGuard, StoreError> borrow_reader();

  // Read-only connections currently open (idle and lent) and idle.
  std::size_t open_readers() const;
  std::size_t idle_readers() const;
  // Changes the pool's bound and its give-up time (for tests and tuning).
  void set_reader_limits(std::size_t max_open, std::chrono::milliseconds give_up);

 private:
  friend std::expected<std::shared_ptr<Store>, StoreError> open_store(const std::filesystem::path&);
  Store() = default;

  template <class F>
  auto request(writer::Placement placement, F&& job) -> std::invoke_result_t<F&, Connection&> {
    using Result = std::invoke_result_t<F&, Connection&>;
    using T = typename detail::ExpectedTraits<Result>::value_type;
    auto [sender, slot] = writer::reply_channel<T>();
    writer::WriteCommand cmd{
        placement, [sender = std::move(sender), job = std::forward<F>(job)](
                       Connection& c) mutable -> writer::Ack {
          return writer::ack<T>(std::move(sender), invoke_job<T>(job, c));
        }};
    if (!writer_.send(cmd)) return std::unexpected(StoreError(error::WriterGone{}));
    return slot->wait();
  }
  // A job that throws (it should not) fails its command instead of ending the writer thread.
  template <class T, class F>
  static std::expected<T, StoreError> invoke_job(F& job, Connection& c) {
    try {
      return job(c);
    } catch (const std::exception& e) {
      return std::unexpected(StoreError(error::IoError::other(std::string("write failed: ") + e.what())));
    } catch (...) {
      return std::unexpected(StoreError(error::IoError::other("write failed")));
    }
  }
  void give_back(std::unique_ptr<Connection> conn);

  // Fields in release order (see ~Store).
  std::filesystem::path home_;
  writer::CommandSender writer_;
  mutable std::mutex readers_mutex_;
  std::vector<std::unique_ptr<Connection>> readers_;
  std::condition_variable reader_ready_;
  std::size_t readers_open_ = 0;  // idle + lent + being opened
  std::size_t max_readers_ = MAX_READERS;
  std::chrono::milliseconds reader_give_up_ = READER_GIVE_UP;
  std::unique_ptr<LockFile> lock_;
  std::mutex writer_thread_mutex_;
  std::optional<std::thread> writer_thread_;
  std::shared_ptr<writer::WriterStats> stats_;
};

}  // namespace tolvane_store
