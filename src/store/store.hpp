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
//       TV_LET(auto st, c.cached("INSERT INTO kv (key, value, updated_at) VALUES (?1, ?2, ?3) ..."));
//       ...bind, run...
//       return c.changes();
//     });
//   }
//
// The job runs on the writer thread, all-or-nothing within the batch: when it returns an error, every
// change it made is rolled back and the caller gets that error; when it succeeds, the caller gets
// its value after the commit (or CommitFailed when the commit fails). Jobs must not open or end
// transactions themselves, and must not block on other store calls (the writer would wait on
// itself). Reads work the same way on `with_reader`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <span>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/expected.hpp"
#include "store/error.hpp"
#include "store/manage.hpp"
#include "store/sqlite.hpp"
#include "store/writer.hpp"

namespace tolvane_core {
struct Run;
struct TaskRun;
struct Flow;
struct Event;
struct Log;
struct ArtifactRow;
struct ArtifactListItem;
struct VariableRow;
struct RuleRow;
struct RuleFiring;
enum class StateType : uint8_t;
namespace schedule {
struct ScheduleRow;
struct Backfill;
}  // namespace schedule
}  // namespace tolvane_core

namespace tolvane_store::read {
struct ListRunsFilter;
struct ListTaskRunsFilter;
struct EventFilter;
struct LogFilter;
struct ArtifactFilter;
struct Checkpoint;
struct TaskStateRow;
struct ScheduleRunMark;
struct FlowLabel;
struct LatestRunMark;
struct RecentRunState;
struct RunCount;
struct CancellableRun;
struct Expectation;
struct SkipRow;
struct RecentRunType;
template <class T>
struct Page;
}  // namespace tolvane_store::read

namespace tolvane_store::row {
struct QueueRun;
}  // namespace tolvane_store::row

namespace tolvane_store {

class FullCheck;
enum class FullCheckState;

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
  // How long a borrower at the bound sleeps before it looks again (a return wakes it earlier).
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
  // A job that fails only before it writes may be placed NoSavepoint (see writer::Placement).
  template <class F>
  auto write(F&& job, writer::Placement placement = writer::Placement::Savepoint)
      -> std::invoke_result_t<F&, Connection&> {
    return request<F>(placement, std::forward<F>(job));
  }
  // Like `write`, but returns at once: `done(std::expected<R, StoreError>)` gets the result after
  // the batch's commit, on the writer thread (see writer::CallbackSlot: `done` only hands it on).
  // When the command cannot be queued, `done` is called with WriterGone before this returns.
  template <class F, class Done>
  void submit(F&& job, Done&& done, writer::Placement placement = writer::Placement::Savepoint) {
    using Result = std::invoke_result_t<F&, Connection&>;
    using T = typename detail::ExpectedTraits<Result>::value_type;
    auto slot = std::make_shared<writer::CallbackSlot<T>>(std::forward<Done>(done));
    writer::WriteCommand cmd{
        placement,
        [sender = writer::CallbackSender<T>(std::move(slot)), job = std::forward<F>(job)](
            Connection& c) mutable -> writer::Ack { return sender.ack(invoke_job<T>(job, c)); }};
    (void)writer_.send(cmd);  // refused: `cmd` goes here, and its slot answers WriterGone
  }
  // The answer of a write sent with `send_write`, taken later with `wait` (once).
  template <class T>
  class PendingWrite {
   public:
    PendingWrite() = default;
    std::expected<T, StoreError> wait() {
      if (!slot_) return std::unexpected(StoreError(error::WriterGone{}));
      auto slot = std::move(slot_);
      return slot->wait();
    }

   private:
    friend class Store;
    explicit PendingWrite(std::shared_ptr<writer::ReplySlot<T>> slot) : slot_(std::move(slot)) {}
    std::shared_ptr<writer::ReplySlot<T>> slot_;
  };
  // Like `write`, but returns as soon as the command is queued, so that the caller can work while
  // the writer runs it. Whatever the job refers to must outlive the wait for its answer.
  template <class F>
  auto send_write(F&& job, writer::Placement placement = writer::Placement::Savepoint)
      -> PendingWrite<typename detail::ExpectedTraits<std::invoke_result_t<F&, Connection&>>::value_type> {
    return send_request(placement, std::forward<F>(job));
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
    TV_LET(auto guard, borrow_reader());
    return read(guard.conn());
  }

  // ---- Queries (store/read/: the records and filters are declared in store/read/read.hpp) ----
  // Each borrows one reader; an absent row is none (or false, or an empty list), never an error.

  template <class T>
  using Found = std::expected<std::optional<T>, StoreError>;
  template <class T>
  using Listed = std::expected<std::vector<T>, StoreError>;

  // Lookups by id and key.
  Found<tolvane_core::Run> get_run(int64_t id);
  Found<tolvane_core::Flow> get_flow(int64_t id);
  Found<tolvane_core::Flow> get_flow_by_key(std::string_view project, std::string_view name);
  Listed<tolvane_core::Flow> flows_by_name(std::string_view name);
  Found<tolvane_core::RuleRow> get_rule(int64_t id);
  Found<tolvane_core::Event> get_event(int64_t id);
  Found<tolvane_core::TaskRun> get_task_run(int64_t id);
  Found<tolvane_core::ArtifactRow> get_artifact(int64_t id);
  Found<tolvane_core::schedule::ScheduleRow> get_schedule(int64_t id);
  Found<tolvane_core::schedule::Backfill> get_backfill(int64_t id);
  // The record (a secret's value masked) and the value text as stored.
  Found<std::pair<tolvane_core::VariableRow, std::string>> get_variable(std::string_view name);
  Found<std::string> kv_get(std::string_view key);
  // The entry's value when it was last written at or after `since` (microseconds).
  Found<std::string> kv_get_since(std::string_view key, int64_t since);
  std::expected<bool, StoreError> run_name_exists(std::string_view name);
  // Whether a run was rerun from this one: a run names it as parent, or it keeps the mark of a
  // rerun made of it (deleted since).
  std::expected<bool, StoreError> has_child_run(int64_t run_id);
  // The crash rerun made of a crashed run (`created_by` "crash:" and its id): its id and name.
  Found<std::pair<int64_t, std::string>> crash_rerun_of(int64_t run_id);

  // Paged lists.
  std::expected<read::Page<tolvane_core::Run>, StoreError> list_runs(const read::ListRunsFilter& f);
  std::expected<read::Page<tolvane_core::TaskRun>, StoreError> list_task_runs(
      const read::ListTaskRunsFilter& f);
  std::expected<read::Page<tolvane_core::Event>, StoreError> query_events(const read::EventFilter& f);
  std::expected<read::Page<tolvane_core::Log>, StoreError> logs(const read::LogFilter& f);
  std::expected<read::Page<tolvane_core::ArtifactListItem>, StoreError> list_artifacts(
      const read::ArtifactFilter& f);
  Listed<tolvane_core::ArtifactRow> artifacts_by_run(int64_t run_id);
  Listed<tolvane_core::ArtifactRow> artifacts_by_task_run(int64_t task_run_id);

  // Run history.
  Found<tolvane_core::Run> latest_run_with_param(int64_t flow_id, std::string_view key,
                                                 std::string_view value);
  std::expected<std::unordered_map<int64_t, std::optional<read::LatestRunMark>>, StoreError>
  latest_run_with_param_many(std::span<const int64_t> flow_ids, std::string_view key,
                             std::string_view value);
  std::expected<std::unordered_set<std::string>, StoreError> latest_completed_param_values(
      int64_t flow_id, std::string_view key, std::span<const std::string> candidates);
  // The newest runs of a flow with their states, newest first, at most `limit`.
  Listed<read::RecentRunState> recent_run_states(int64_t flow_id, int64_t limit);
  std::expected<std::unordered_map<int64_t, std::vector<read::RecentRunState>>, StoreError>
  recent_run_states_many(std::span<const int64_t> flow_ids);
  std::expected<std::unordered_map<int64_t, std::optional<int64_t>>, StoreError> run_start_times(
      std::span<const int64_t> run_ids);

  // Marks, catalogue and counts.
  std::expected<std::unordered_map<int64_t, read::ScheduleRunMark>, StoreError> run_marks(
      std::span<const int64_t> run_ids);
  Listed<read::Checkpoint> checkpoints(int64_t run_id);
  Listed<tolvane_core::Flow> list_flows_filtered(std::optional<std::string_view> project,
                                                 std::optional<std::string_view> group);
  std::expected<std::unordered_map<int64_t, std::string>, StoreError> flow_names(
      std::span<const int64_t> run_ids);
  Listed<read::FlowLabel> flow_labels();
  Listed<tolvane_core::RuleRow> list_rules();
  Listed<int64_t> list_skips(int64_t schedule_id);
  Listed<read::RunCount> run_counts();

  // Schedules, backfills and variables.
  // Backfills newest first (at most 200), schedules by id; no flow means every flow.
  Listed<tolvane_core::schedule::Backfill> list_backfills(std::optional<int64_t> flow_id);
  Listed<tolvane_core::schedule::ScheduleRow> list_schedules(std::optional<int64_t> flow_id);
  // Secret values masked as "********".
  Listed<tolvane_core::VariableRow> list_variables();
  Listed<std::pair<std::string, int64_t>> backfill_counts(int64_t backfill_id);
  // (backfill id, state name, run count) of several backfills in one grouped query.
  Listed<std::tuple<int64_t, std::string, int64_t>> backfill_counts_many(std::span<const int64_t> backfill_ids);
  Listed<read::ScheduleRunMark> future_run_marks(int64_t schedule_id, int64_t after);
  Listed<tolvane_core::Run> active_runs_of_schedule(int64_t schedule_id);
  // Runs waiting for their retry (Scheduled "AwaitingRetry") whose retry falls due within
  // [from, until] (the integer "retry_at" of their state details), of one flow or of all, by that
  // time and then id, at most `limit`.
  Listed<tolvane_core::Run> retry_waiting_runs(std::optional<int64_t> flow_id, int64_t from, int64_t until,
                                               int64_t limit);

  // Task runs and task state.
  Listed<tolvane_core::TaskRun> task_runs_by_run(int64_t run_id, std::optional<int64_t> pass);
  std::expected<int64_t, StoreError> next_pass(int64_t run_id);
  Found<std::string> task_state_get(int64_t run_id, std::string_view scope, std::string_view key);
  Listed<read::TaskStateRow> task_state_list(int64_t run_id);

  // Rule targets and firings.
  Listed<read::CancellableRun> cancellable_runs(std::optional<int64_t> flow_id,
                                                std::span<const tolvane_core::StateType> states);
  Listed<tolvane_core::RuleFiring> rule_firings(int64_t rule_id, int64_t limit);
  // One expectation by row id; a rule's expectations newest first (only the open ones when
  // `open_only`), at most `limit`.
  Found<read::Expectation> get_expectation(int64_t id);
  Listed<read::Expectation> rule_expectations(int64_t rule_id, bool open_only, int64_t limit);

  // The settings page's and the rules runtime's reads.
  // The number of variables that hold a secret.
  std::expected<int64_t, StoreError> secret_variable_count();
  // Per flow, the total run times of its newest `limit` runs that have one, newest first; a flow
  // without such runs is missing from the map. One reader for every flow.
  std::expected<std::unordered_map<int64_t, std::vector<int64_t>>, StoreError> recent_run_times_many(
      std::span<const int64_t> flow_ids, int64_t limit);
  // Every open expectation, soonest deadline first.
  Listed<read::Expectation> open_expectations();

  // Schedules' runs and skips, flows by id, replayable result keys and a rule clock's window.
  // The skips of several schedules, by schedule then fire time; no ids read nothing.
  Listed<read::SkipRow> skip_rows(std::span<const int64_t> schedule_ids);
  // The runs of several schedules that active_runs_of_schedule gives, by id, in one query.
  Listed<tolvane_core::Run> active_runs_of_schedules(std::span<const int64_t> schedule_ids);
  // The fire times of a schedule's runs due from `from` to `to`, both included.
  Listed<int64_t> schedule_fire_times(int64_t schedule_id, int64_t from, int64_t to);
  // The latest end time of a schedule's runs; none while none has ended.
  Found<int64_t> schedule_last_end_time(int64_t schedule_id);
  // The flows with these row ids, in one query; ids without a row are missing from the map.
  std::expected<std::unordered_map<int64_t, tolvane_core::Flow>, StoreError> flows_by_ids(
      std::span<const int64_t> ids);
  // The result keys that unfinished runs may still replay: their task runs' checkpoints and the
  // checkpoint lists handed to them by a retry.
  std::expected<std::set<std::string>, StoreError> active_result_refs();
  // At most `limit` events stamped from `from` to `to` (both included), oldest first, whose kind is
  // one of `kinds` or LIKE one of `kind_patterns`; with neither, events of every kind.
  Listed<tolvane_core::Event> events_between(int64_t from, int64_t to, std::span<const std::string> kinds,
                                             std::span<const std::string> kind_patterns, int64_t limit);

  // The queue page's runs, each with its flow's name and project (row::QueueRun).
  // These runs, in no set order; ids without a row are missing, no ids read nothing.
  Listed<row::QueueRun> queue_runs(std::span<const int64_t> run_ids);
  // The Scheduled runs due after `after` up to `until` (included), by due time and then id, at
  // most `limit`.
  Listed<row::QueueRun> scheduled_runs_due(int64_t after, int64_t until, int64_t limit);

  // Run lifecycle (read/lifecycle.cpp): start-up reconciliation, backfill figures, the failure
  // streak and downstream triggering.
  // (state type, task runs) over every task run, "Pending" for none.
  Listed<std::pair<std::string, int64_t>> task_run_counts();
  // Crashed runs whose state is from `since` on and that no run was ever rerun from (none names
  // them as parent, and none that did was deleted since), by id.
  Listed<int64_t> crashed_runs_without_rerun(int64_t since);
  // Runs that have no stored state, by id.
  Listed<int64_t> stateless_runs();
  // Runs without a state or in Scheduled, Pending, Running, Paused or Cancelling, by id.
  Listed<tolvane_core::Run> unfinished_runs();
  // The backfill's concurrency.
  Found<int64_t> backfill_concurrency(int64_t backfill_id);
  // The state name of the backfill's newest run ("Scheduled" for none).
  Found<std::string> newest_backfill_state(int64_t backfill_id);
  // The newest run of the flow whose parameter `key` has the text form `text` (read::param_text).
  // Unlike latest_run_with_param, any key is taken: it is bound and matched through json_each,
  // never written into a JSON path.
  Found<tolvane_core::Run> latest_run_with_param_text(int64_t flow_id, std::string_view key,
                                                      std::string_view text);

  // ---- Backups and upkeep (manage.cpp) ----

  // Writes a consistent copy to <home>/backups/db-STAMP[-n].sqlite and returns its path. The copy
  // holds every write queued before the call and none queued after it; it is read from a snapshot
  // on a connection of its own, so writes go on while it is written (the writer waits only until
  // the snapshot is taken). Backups of one store are taken one at a time. Once `*give_up` is
  // true (a server that stops), a copy being written is interrupted: the answer is an error
  // ("the backup was interrupted") and no file stays behind, as for any copy that fails.
  std::expected<std::filesystem::path, StoreError> backup(const std::atomic<bool>* give_up = nullptr);
  // For tests: called on the backing-up thread once a backup's snapshot is taken, before the rest
  // of the copy is written; an empty function removes it.
  void set_backup_hook(std::function<void()> hook);
  // The backups in <home>/backups, oldest first (by modification time, ties by path).
  static std::expected<std::vector<std::filesystem::path>, StoreError> list_backups(
      const std::filesystem::path& home);
  // The copies written before migrations in <home>/backups ("pre-migration-v<N>-<stamp>.sqlite"),
  // oldest first as the backups.
  static std::expected<std::vector<std::filesystem::path>, StoreError> list_migration_copies(
      const std::filesystem::path& home);
  manage::FileSizes file_sizes() const;
  // Rebuilds the whole file ("VACUUM", outside any transaction; every write waits meanwhile).
  std::expected<void, StoreError> vacuum();
  // Gives at most 2000 free pages back to the file system, in steps of incremental_vacuum_step.
  std::expected<void, StoreError> incremental_vacuum();
  // One short step of it: gives at most VACUUM_STEP_PAGES free pages back and answers how many
  // free pages are left.
  static constexpr int64_t VACUUM_STEP_PAGES = 50;
  std::expected<int64_t, StoreError> incremental_vacuum_step();
  // Row counts of the main tables. Each is the exact count of one snapshot; a count is kept with
  // the largest row id it covered, and the next read counts only the rows above it, while no
  // counted row has been deleted meanwhile (after a deletion the tables are counted whole again).
  std::expected<manage::TableCounts, StoreError> table_counts();
  std::expected<std::vector<manage::ProjectRow>, StoreError> list_projects();
  // The rows of a project's flows, counted as table_counts counts (runs and events kept per
  // project).
  std::expected<manage::ProjectCounts, StoreError> project_counts(std::string_view project);

  // ---- Metrics ----

  uint64_t commits() const { return stats_->commits.load(std::memory_order_relaxed); }
  const writer::LatencyHistogram& commit_latency() const { return stats_->commit_latency; }
  // Commands waiting in the command channel (tolvane_store_write_queue).
  std::size_t write_queue() const { return writer_.len(); }
  // Checkpoints of the write-ahead log run by the background checkpoint thread so far.
  uint64_t background_checkpoints() const;
  // Times that thread has held the writer between two batches (to restart the log, or to cut
  // back its file).
  uint64_t log_writer_holds() const;
  // For a writer of many pages, between two of its commands (retention): waits, at most `limit`,
  // while the write-ahead log is due to be restarted by the checkpoint thread, so that the restart
  // finds little to copy while it holds the writer (WalCheckpointer::wait_for_restart); returns
  // at once when no restart is due.
  void wait_for_log_restart(std::chrono::milliseconds limit) const;
  // The full integrity check owed by an opening after a crash (full_check.hpp): none when the
  // opening's own checks were complete.
  std::optional<FullCheckState> full_check() const;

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
  auto send_request(writer::Placement placement, F&& job)
      -> PendingWrite<typename detail::ExpectedTraits<std::invoke_result_t<F&, Connection&>>::value_type> {
    using T = typename detail::ExpectedTraits<std::invoke_result_t<F&, Connection&>>::value_type;
    auto [sender, slot] = writer::reply_channel<T>();
    writer::WriteCommand cmd{placement, [sender = std::move(sender), job = std::forward<F>(job)](
                                            Connection& c) mutable -> writer::Ack {
                               return writer::ack<T>(std::move(sender), invoke_job<T>(job, c));
                             }};
    if (!writer_.send(cmd)) return PendingWrite<T>();
    return PendingWrite<T>(std::move(slot));
  }
  template <class F>
  auto request(writer::Placement placement, F&& job) -> std::invoke_result_t<F&, Connection&> {
    using Result = std::invoke_result_t<F&, Connection&>;
    using T = typename detail::ExpectedTraits<Result>::value_type;
    auto [sender, slot] = writer::reply_channel<T>(&stats_->relay);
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
  std::unique_ptr<FullCheck> full_check_;  // stopped first when the store is released
  std::mutex backup_mutex_;  // one backup at a time: the name it takes is free until it is written
  std::mutex backup_hook_mutex_;
  std::function<void()> backup_hook_;
  std::shared_ptr<manage::CountCache> counts_;
};

}  // namespace tolvane_store
