#include "store/writer.hpp"

#include <pthread.h>
#include <sched.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif
#include <sqlite3.h>

#include <cstdio>
#include <algorithm>
#include <array>
#include <thread>
#include <utility>
#include <vector>

#include "store/checkpointer.hpp"
#include "store/sqlite_wal_writes.hpp"

namespace tolvane_store::writer {

namespace {

using Clock = std::chrono::steady_clock;
using channel::RecvStatus;

const std::string ROLLED_BACK = "transaction rolled back by the database";
// The batch-mates' answer when a command without a savepoint failed after it had written: what it
// wrote cannot be undone alone, so their transaction goes with it.
const std::string ROLLED_BACK_WITH = "transaction rolled back with a command that failed part-way";

// A statement of the loop run rarely (kept on the connection's statement cache); a failure to
// prepare falls back to "failed", which the callers handle.
bool run_statement(Connection& conn, SqlText sql, std::string* error_text = nullptr) {
  auto st = conn.cached(sql);
  if (!st) {
    if (error_text) *error_text = st.error().message;
    return false;
  }
  auto r = st->run();
  if (!r) {
    if (error_text) *error_text = r.error().message;
    return false;
  }
  return true;
}

// The statements the loop runs for every batch and command, prepared once and held by the loop
// outside the connection's cache (never looked up, moved or evicted there). A failure to prepare
// is retried at the next use and answers "failed", which the loop handles.
class LoopStatements {
 public:
  enum Which : std::size_t { Begin, Savepoint, Release, RollbackTo, Commit, Rollback, Count };

  explicit LoopStatements(Connection& conn) : conn_(conn) {}

  bool run(Which w, std::string* error_text = nullptr) {
    auto& st = held_[w];
    if (!st) {
      auto made = conn_.prepare(TEXT[w]);
      if (!made) {
        if (error_text) *error_text = made.error().message;
        return false;
      }
      st.emplace(std::move(*made));
    }
    auto r = st->run();
    st->reset();
    if (!r) {
      if (error_text) *error_text = r.error().message;
      return false;
    }
    return true;
  }

 private:
  static constexpr std::array<SqlText, Count> TEXT{"BEGIN IMMEDIATE", "SAVEPOINT cmd", "RELEASE cmd",
                                                   "ROLLBACK TO cmd", "COMMIT",        "ROLLBACK"};
  Connection& conn_;
  std::array<std::optional<Statement>, Count> held_;
};

bool begin(LoopStatements& loop) {
  std::string err;
  if (loop.run(LoopStatements::Begin, &err)) return true;
  std::fprintf(stderr, "tolvane writer: begin failed: %s\n", err.c_str());
  return false;
}

std::optional<std::string> commit(LoopStatements& loop, WriterStats& stats) {
  auto start = Clock::now();
  std::string err;
  if (loop.run(LoopStatements::Commit, &err)) {
    stats.commits.fetch_add(1, std::memory_order_relaxed);
    stats.commit_latency.record(Clock::now() - start);
    return std::nullopt;
  }
  std::fprintf(stderr, "tolvane writer: commit failed: %s\n", err.c_str());
  loop.run(LoopStatements::Rollback);
  return err;
}

void settle_waiting(std::vector<Ack>& waiting,
                    std::vector<std::pair<Ack, std::optional<std::string>>>& replies,
                    const std::optional<std::string>& failure) {
  for (auto& a : waiting) replies.emplace_back(std::move(a), failure);
  waiting.clear();
}

}  // namespace

namespace {
inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// How many callers may wait for their replies awake at once (SPIN_WAIT).
int max_spinning_callers() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) / 4;
#endif
  return static_cast<int>(std::thread::hardware_concurrency() / 4);
}
}  // namespace

void WakeFanOut::await_sealed() const {
  for (int i = 0; !sealed_.load(std::memory_order_acquire); ++i) {
    if (i < 1000) {
      cpu_pause();
    } else {
      std::this_thread::yield();
    }
  }
}

void WakeFanOut::wake_next(std::size_t n) {
  std::size_t size = size_.load(std::memory_order_relaxed);
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t i = cursor_.fetch_add(1, std::memory_order_relaxed);
    if (i >= size) return;
    auto slot = std::move(sleepers_[i]);  // each index is taken by exactly one thread
    slot->wake();
  }
}

namespace {
// Makes the wake-up calls of an offer withdrawn from the relay (none: nothing was on offer).
void make_wakeups(std::shared_ptr<WakeFanOut>* offer) {
  if (!offer) return;
  (*offer)->wake_next(2);
  delete offer;
}
}  // namespace

void WakeRelay::post(const std::shared_ptr<WakeFanOut>& fan) {
  posted_at_ = Clock::now();
  make_wakeups(offered_.exchange(new std::shared_ptr<WakeFanOut>(fan), std::memory_order_acq_rel));
}

void WakeRelay::make_open_wakeups() {
  if (offered_.load(std::memory_order_relaxed) == nullptr) return;
  make_wakeups(offered_.exchange(nullptr, std::memory_order_acq_rel));
}

bool WakeRelay::open_longer_than(std::chrono::nanoseconds limit) const {
  return offered_.load(std::memory_order_relaxed) != nullptr && Clock::now() - posted_at_ > limit;
}

uint32_t ReplyBase::wait_settled() {
  // Before it sleeps, the caller makes the wake-up calls the writer offers.
  if (relay_) relay_->make_open_wakeups();
  // A wake-up call can cost the waker more than a small command and delays the one woken, so a
  // few callers wait awake for a while first: a reply that comes meanwhile needs no call. Only a
  // few: a caller that spins takes processor time from the writer and from the callers being
  // woken, which costs more than the sleep saves once the processors are taken.
  {
    static std::atomic<int> spinning{0};
    static const int max_spinning = max_spinning_callers();
    if (spinning.fetch_add(1, std::memory_order_relaxed) < max_spinning) {
      const auto until = Clock::now() + SPIN_WAIT;
      for (unsigned i = 1; (state_.load(std::memory_order_acquire) & ~SLEEPING) == PENDING; ++i) {
        cpu_pause();
        if (i % 64 == 0 && Clock::now() > until) break;
      }
    }
    spinning.fetch_sub(1, std::memory_order_relaxed);
  }
  bool slept = false;
  constexpr std::chrono::nanoseconds MAX_NAP = std::chrono::milliseconds(64);
  std::chrono::nanoseconds nap = std::chrono::milliseconds(1);
  for (;;) {
    uint32_t v = state_.load(std::memory_order_acquire);
    if ((v & ~SLEEPING) != PENDING) {
      if (auto fan = std::move(fan_)) {
        // A caller that announced its sleep is on the batch's list: it takes its share of
        // waking the others, once the writer has finished the list.
        if (slept) {
          fan->await_sealed();
          fan->wake_next(2);
        }
      }
      return v & ~SLEEPING;
    }
    if (v == PENDING &&
        !state_.compare_exchange_weak(v, PENDING | SLEEPING, std::memory_order_acq_rel)) {
      continue;
    }
    slept = true;
#if defined(__linux__)
    // The wake-up call can be left on offer to other callers while the writer runs one long
    // command; the caller then wakes by itself after a while and finds its reply published. The
    // wait doubles each time, so a caller whose own batch takes long wakes only now and then.
    struct timespec limit{0, static_cast<long>(nap.count())};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAIT_PRIVATE,
            PENDING | SLEEPING, &limit, nullptr, 0);
    nap = std::min(nap * 2, MAX_NAP);
#else
    state_.wait(PENDING | SLEEPING, std::memory_order_acquire);
#endif
  }
}

void ReplyBase::wake() {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr,
          nullptr, 0);
#else
  state_.notify_all();
#endif
}

void LatencyHistogram::record(std::chrono::nanoseconds d) {
  if (d.count() < 0) d = std::chrono::nanoseconds{0};
  // Only the writer thread records, so the sequence counter needs no read-modify-write.
  const uint64_t s = seq_.load(std::memory_order_relaxed);
  seq_.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  struct Done {
    std::atomic<uint64_t>& seq;
    uint64_t next;
    ~Done() { seq.store(next, std::memory_order_release); }
  } done{seq_, s + 2};
  double x = static_cast<double>(d.count()) / 1e9;
  for (std::size_t i = 0; i < BOUNDS.size(); ++i) {
    if (x <= BOUNDS[i]) buckets[i].fetch_add(1, std::memory_order_relaxed);
  }
  sum_micros.fetch_add(static_cast<uint64_t>(d.count() / 1000), std::memory_order_relaxed);
  count.fetch_add(1, std::memory_order_relaxed);
}

LatencyHistogram::Snapshot LatencyHistogram::snapshot() const {
  Snapshot out;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const uint64_t before = seq_.load(std::memory_order_acquire);
    if (before & 1) {
      std::this_thread::yield();
      continue;
    }
    for (std::size_t i = 0; i < buckets.size(); ++i) out.buckets[i] = buckets[i].load(std::memory_order_relaxed);
    out.count = count.load(std::memory_order_relaxed);
    out.sum_micros = sum_micros.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq_.load(std::memory_order_relaxed) == before) return out;
  }
  // The writer never let go: clamp the last reading into a well-formed one.
  uint64_t cap = out.count;
  for (std::size_t i = buckets.size(); i-- > 0;) {
    out.buckets[i] = std::min(out.buckets[i], cap);
    cap = out.buckets[i];
  }
  return out;
}

Ack execute(Connection& conn, WriteCommand& cmd) {
  auto job = std::move(cmd.job);
  Ack a = job(conn);
  return a;  // `job` (and what it captured) is released here
}

std::optional<std::string> commit(Connection& conn, WriterStats& stats) {
  auto start = Clock::now();
  std::string err;
  if (run_statement(conn, "COMMIT", &err)) {
    stats.commits.fetch_add(1, std::memory_order_relaxed);
    stats.commit_latency.record(Clock::now() - start);
    return std::nullopt;
  }
  std::fprintf(stderr, "tolvane writer: commit failed: %s\n", err.c_str());
  run_statement(conn, "ROLLBACK");
  return err;
}

namespace {

using Replies = std::vector<std::pair<Ack, std::optional<std::string>>>;

// Fills `batch` with what is queued now: no window is held open. Under load the callers answered
// by one commit queue up again while the next batch runs, so batches grow by themselves. With
// nothing queued, the wake-ups still on offer are made before the writer sleeps for the next
// command. False once the channel is closed and empty.
bool next_batch(const CommandReceiver& rx, WriterStats& stats, std::vector<WriteCommand>& batch) {
  batch.clear();
  rx->drain(batch, MAX_BATCH);
  if (!batch.empty()) return true;
  stats.relay.make_open_wakeups();
  std::optional<WriteCommand> next;
  if (rx->recv(next) != RecvStatus::Value) return false;
  batch.push_back(std::move(*next));
  rx->drain(batch, MAX_BATCH - batch.size());
  return true;
}

// One batch's transaction: BEGIN, every Savepoint command under a savepoint of its own but the
// first, every NoSavepoint command without one, then COMMIT. A command that must run outside a
// transaction commits what came before it and begins the next transaction after it.
class BatchTransaction {
 public:
  BatchTransaction(Connection& conn, LoopStatements& loop, WriterStats& stats, std::vector<Ack>& waiting,
                   Replies& replies)
      : conn_(conn), loop_(loop), stats_(stats), waiting_(waiting), replies_(replies) {
    begin_anew();
  }

  // Commits what the transaction holds and answers its commands with the outcome.
  void end() {
    if (in_tx_) settle_waiting(waiting_, replies_, commit(loop_, stats_));
    in_tx_ = false;
  }

  // Such a command can run for long (a vacuum, a backup): nothing stays on offer.
  void run_outside(WriteCommand& cmd, WalCheckpointer* ckpt) {
    stats_.relay.make_open_wakeups();
    end();
    if (ckpt) ckpt->own_transactions(true);
    Ack a = execute(conn_, cmd);
    if (ckpt) ckpt->own_transactions(false);
    replies_.emplace_back(std::move(a), std::nullopt);
    begin_anew();
  }

  // A Savepoint or NoSavepoint command inside the batch's transaction.
  void run_in_transaction(WriteCommand& cmd) {
    const bool first = in_tx_ && fresh_;
    fresh_ = false;
    // Without a transaction the savepoint is what makes any command all-or-nothing.
    const bool guarded = !in_tx_ || cmd.placement == Placement::Savepoint;
    const bool sp = !first && guarded && loop_.run(LoopStatements::Savepoint);
    if (!in_tx_) return run_alone(cmd, sp);
    const int64_t changes_before = first || guarded ? 0 : sqlite3_total_changes64(conn_.handle());
    Ack a = execute(conn_, cmd);
    if (conn_.autocommit()) {
      // SQLite rolled the whole transaction back while the command ran.
      settle_waiting(waiting_, replies_, ROLLED_BACK);
      replies_.emplace_back(std::move(a), ROLLED_BACK);
      begin_anew();
    } else if (first && a.failed) {
      // The transaction held this command alone.
      loop_.run(LoopStatements::Rollback);
      replies_.emplace_back(std::move(a), std::nullopt);
      begin_anew();
    } else if (a.failed && !first && !guarded && sqlite3_total_changes64(conn_.handle()) != changes_before) {
      // It failed after it had changed rows, with no savepoint to undo them alone. (A statement
      // that fails takes back its own changes; a command that fails before it writes needs
      // nothing undone.)
      std::fprintf(stderr, "tolvane writer: a command failed after it had written; its batch is rolled back\n");
      loop_.run(LoopStatements::Rollback);
      settle_waiting(waiting_, replies_, ROLLED_BACK_WITH);
      replies_.emplace_back(std::move(a), std::nullopt);
      begin_anew();
    } else {
      if (sp) {
        if (a.failed) loop_.run(LoopStatements::RollbackTo);
        loop_.run(LoopStatements::Release);
      }
      waiting_.push_back(std::move(a));
    }
  }

 private:
  void begin_anew() {
    in_tx_ = begin(loop_);
    fresh_ = in_tx_;
  }

  // No batch transaction (BEGIN failed): the savepoint alone makes the command all-or-nothing;
  // releasing it commits the command's changes.
  void run_alone(WriteCommand& cmd, bool sp) {
    Ack a = execute(conn_, cmd);
    std::optional<std::string> failure;
    if (sp && !conn_.autocommit()) {
      if (a.failed) {
        loop_.run(LoopStatements::RollbackTo);
        loop_.run(LoopStatements::Release);
      } else {
        std::string err;
        if (!loop_.run(LoopStatements::Release, &err)) {
          loop_.run(LoopStatements::Rollback);
          failure = std::move(err);
        }
      }
    } else if (sp && !a.failed) {
      failure = ROLLED_BACK;
    }
    replies_.emplace_back(std::move(a), std::move(failure));
  }

  Connection& conn_;
  LoopStatements& loop_;
  WriterStats& stats_;
  std::vector<Ack>& waiting_;
  Replies& replies_;
  bool in_tx_ = false;
  // No command has run in the transaction yet. Its first command needs no savepoint of its own:
  // should it fail, rolling the transaction back undoes it and nothing else. (A savepoint copies
  // each page that the command changes into the statement journal first.)
  bool fresh_ = false;
};

// Publishes every reply first, then wakes the sleeping callers in a fan-out. Its first two
// wake-ups are offered to the callers; those of the previous batch, when no caller took them,
// the writer makes now.
void publish(Replies& replies, WriterStats& stats) {
  auto fan = std::make_shared<WakeFanOut>();
  for (auto& [a, failure] : replies) a.reply_into(failure, fan);
  replies.clear();
  fan->seal();
  if (!fan->empty()) stats.relay.post(fan);
}

}  // namespace

void run(std::unique_ptr<Connection> conn, CommandReceiver rx, std::shared_ptr<WriterStats> stats) {
  pthread_setname_np(pthread_self(), "tolvane-writer");
  if (stats->checkpointer) stats->checkpointer->attach(*conn);

  // Destroyed before the connection (reset at the end).
  auto loop = std::make_unique<LoopStatements>(*conn);
  std::vector<WriteCommand> batch;
  std::vector<Ack> waiting;
  Replies replies;
  batch.reserve(256);

  bool stop = false;
  while (!stop && next_batch(rx, *stats, batch)) {
    replies.reserve(batch.size());
    // The checkpoint thread may hold the writer here, between two batches, for the moment that
    // lets the log restart.
    WalCheckpointer* ckpt = stats->checkpointer.get();
    if (ckpt) {
      // The previous batch's callers are not left asleep for the length of a hold.
      if (ckpt->holding()) stats->relay.make_open_wakeups();
      ckpt->writer_begins();
    }
    BatchTransaction tx(*conn, *loop, *stats, waiting, replies);
    for (auto& cmd : batch) {
      // Wake-ups left on offer longer than RELAY_WAIT (no caller came to wait meanwhile) are made
      // before the next command: only a single long command holds them up for longer.
      if (stats->relay.open_longer_than(RELAY_WAIT)) stats->relay.make_open_wakeups();
      switch (cmd.placement) {
        case Placement::Shutdown:
          stop = true;
          break;
        case Placement::OutsideTransaction:
          tx.run_outside(cmd, ckpt);
          break;
        case Placement::Savepoint:
        case Placement::NoSavepoint:
          tx.run_in_transaction(cmd);
          break;
      }
    }
    tx.end();
    // What the batch deleted is committed or rolled back now.
    conn->settle_deletions();
    // A commit writes its frames out itself; those of a transaction rolled back may still be
    // held, and go to the log now, as SQLite would have written them.
    (void)sqlite::flush_wal_writes(conn->handle());
    if (ckpt) ckpt->writer_ends();
    publish(replies, *stats);
  }

  stats->relay.make_open_wakeups();
  loop.reset();
  run_statement(*conn, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_wal_hook(conn->handle(), nullptr, nullptr);
  // Drops the statistics reference, then the receiver (dropping any commands still queued, whose
  // callers see WriterGone) and the connection.
  stats.reset();
  rx.reset();
  conn.reset();
}

}  // namespace tolvane_store::writer
