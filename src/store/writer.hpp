// The writer thread "tolvane-writer": the only user of the store's read-write connection. Callers
// send `WriteCommand`s over a bounded channel; the writer takes them in batches, runs each batch in
// one BEGIN IMMEDIATE transaction with a savepoint around every command but the transaction's first
// (which the transaction itself undoes, should it fail) and those placed NoSavepoint, commits once,
// and only then answers the callers in command order (a successful reply means the change is
// committed).
//
// A write command is a unit of work executed on the writer's connection. The store's typed helper
// `Store::write(job)` (store.hpp) wraps any callable `std::expected<R, StoreError>(Connection&)`
// into a command, sends it and waits for its reply; the individual write operations of the store
// are built on that helper. The loop itself only distinguishes where a command runs (`Placement`).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/channel.hpp"
#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace tolvane_store::writer {

inline constexpr std::size_t CHANNEL_CAPACITY = 16384;
inline constexpr std::size_t MAX_BATCH = 8192;
// How long the writer leaves a batch's first wake-up calls on offer to the callers (WakeRelay)
// while it executes the next batch, before it makes them itself.
inline constexpr std::chrono::microseconds RELAY_WAIT{10};
// How long a caller waits for its reply awake before it goes to sleep, and how many callers may
// wait so at once (a quarter of the processors this process may run on; none below four). A reply
// comes either within a few microseconds (the writer was free and the command small) or only
// after a batch or a commit, far later; a watch that fails costs all of its length, so it lasts
// about what a sleep and its wake-up cost, not longer.
inline constexpr std::chrono::microseconds SPIN_WAIT{20};

// Commit latency: eight cumulative buckets (upper bounds in seconds), the sum in whole
// microseconds and the count (which is also the +Inf bucket). Written only by the writer thread.
struct LatencyHistogram {
  static constexpr std::array<double, 8> BOUNDS{0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.5, 1.0};
  std::array<std::atomic<uint64_t>, 8> buckets{};
  std::atomic<uint64_t> sum_micros{0};
  std::atomic<uint64_t> count{0};
  void record(std::chrono::nanoseconds d);

  // A consistent reading for the metrics page: the buckets, the count and the sum of the same
  // observations (a sequence counter, odd while `record` runs, lets a reader retry).
  struct Snapshot {
    std::array<uint64_t, 8> buckets{};
    uint64_t count = 0;
    uint64_t sum_micros = 0;
  };
  Snapshot snapshot() const;

 private:
  std::atomic<uint64_t> seq_{0};
};

}  // namespace tolvane_store::writer

namespace tolvane_store {
class WalCheckpointer;
}

namespace tolvane_store::writer {

class WakeFanOut;

// A batch's first wake-up calls, offered to the callers. A caller about to go to sleep has
// nothing to do until its own command's reply, at least one batch later, so it can make them
// instead of the writer: a wake-up is a system call that can cost the waker several
// microseconds, and the writer's time is what every caller waits for. The writer does not wait
// for a taker: it goes on with the next batch, and makes the calls itself when the offer is
// still open after RELAY_WAIT, as it offers the next batch's or when it finds nothing queued.
class WakeRelay {
 public:
  WakeRelay() = default;
  WakeRelay(const WakeRelay&) = delete;
  WakeRelay& operator=(const WakeRelay&) = delete;
  ~WakeRelay() { delete offered_.load(std::memory_order_acquire); }
  // On the writer: offers the sealed `fan`; makes the wake-ups of the earlier offer when no
  // caller took it.
  void post(const std::shared_ptr<WakeFanOut>& fan);
  // Withdraws the offer still open, if any, and makes its wake-ups: on a caller about to sleep,
  // and on the writer when the offer is not to stay open.
  void make_open_wakeups();
  // On the writer: whether an offer has been open for longer than `limit`.
  bool open_longer_than(std::chrono::nanoseconds limit) const;

 private:
  std::atomic<std::shared_ptr<WakeFanOut>*> offered_{nullptr};
  std::chrono::steady_clock::time_point posted_at_;  // the writer's alone
};

struct WriterStats {
  std::atomic<uint64_t> commits{0};
  // Odd while counted rows may have been deleted and not yet committed or rolled back; raised to
  // the next even value after (Connection::watch_deletions).
  std::atomic<uint64_t> deletions{0};
  WakeRelay relay;
  LatencyHistogram commit_latency;
  // The store's checkpoint thread, told after each commit how large the log is (none: SQLite's
  // own setting on the connection decides). Held here so that it outlives the writer's use.
  std::shared_ptr<WalCheckpointer> checkpointer;
};

// ---- Reply fan-out ----

class ReplyBase;

// The callers of one batch that went to sleep waiting for their replies. The writer wakes only
// the first two; every caller woken wakes two more before it goes on, so the writer's cost of
// answering a batch does not grow with the number of sleeping callers.
class WakeFanOut {
 public:
  void add(std::shared_ptr<ReplyBase> sleeper) { sleepers_.push_back(std::move(sleeper)); }
  bool empty() const { return sleepers_.empty(); }
  // Makes the list visible to the callers (after the last add, before any wake).
  void seal() {
    size_.store(sleepers_.size(), std::memory_order_relaxed);
    sealed_.store(true, std::memory_order_release);
  }
  // Spins until the writer has sealed the list (a caller can wake before that).
  void await_sealed() const;
  // Wakes up to `n` callers not yet woken.
  void wake_next(std::size_t n);

 private:
  std::vector<std::shared_ptr<ReplyBase>> sleepers_;
  std::atomic<std::size_t> size_{0};
  std::atomic<bool> sealed_{false};
  std::atomic<std::size_t> cursor_{0};
};

// ---- Reply slots ----

// The shared one-result slot between a caller and the writer. The writer stages the command's
// result right after executing it and publishes it only after the commit (`settle`).
class ReplyBase {
 public:
  virtual ~ReplyBase() = default;
  // Publishes the staged result; a success becomes CommitFailed(failure) when a failure is given.
  virtual void settle(const std::optional<std::string>& failure) = 0;
  // Settles like `settle`, but a caller found asleep is not woken here: it is added to `fan`
  // (whose wake-ups the caller then helps to spread).
  void settle_into(const std::optional<std::string>& failure, const std::shared_ptr<WakeFanOut>& fan,
                   const std::shared_ptr<ReplyBase>& self) {
    fan_ = fan;
    finish(failure);
    if (state_.exchange(READY, std::memory_order_acq_rel) & SLEEPING) fan->add(self);
  }
  // The writer's relay, which the caller helps while it waits (set before the command is sent;
  // it must outlive the wait).
  void help_through(WakeRelay* relay) { relay_ = relay; }
  // No value will come (the command was dropped unexecuted).
  void close() {
    uint32_t old = state_.load(std::memory_order_relaxed);
    while ((old & ~SLEEPING) == PENDING) {
      if (state_.compare_exchange_weak(old, CLOSED, std::memory_order_acq_rel)) {
        if (old & SLEEPING) wake();
        return;
      }
    }
  }

 protected:
  static constexpr uint32_t PENDING = 0, READY = 1, CLOSED = 2, SLEEPING = 4;
  // Makes the staged result final (without publishing it).
  virtual void finish(const std::optional<std::string>& failure) = 0;
  void publish() {
    // Only a caller that went to sleep needs a wake-up call (a system call on the writer thread).
    if (state_.exchange(READY, std::memory_order_acq_rel) & SLEEPING) wake();
  }
  // Waits until the state leaves PENDING, asleep in the kernel.
  uint32_t wait_settled();
  void wake();
  friend class WakeFanOut;
  std::atomic<uint32_t> state_{PENDING};
  WakeRelay* relay_ = nullptr;
  std::shared_ptr<WakeFanOut> fan_;  // set before READY is published; read by the caller after
};

template <class T>
class ReplySlot final : public ReplyBase {
 public:
  using Result = std::expected<T, StoreError>;

  void stage(Result r) { staged_.emplace(std::move(r)); }
  bool staged_failed() const { return staged_ && !staged_->has_value(); }

  void settle(const std::optional<std::string>& failure) override {
    finish(failure);
    publish();
  }

  // Waits without a time limit for the one reply; a slot closed without a value gives WriterGone.
  Result wait() {
    if (wait_settled() != READY) {
      return std::unexpected(StoreError(error::WriterGone{}));
    }
    return std::move(*staged_);
  }

 protected:
  void finish(const std::optional<std::string>& failure) override {
    if (!staged_) staged_.emplace(std::unexpected(StoreError(error::WriterGone{})));
    if (failure && staged_->has_value()) {
      staged_.emplace(std::unexpected(StoreError(error::CommitFailed{*failure})));
    }
  }

 private:
  std::optional<Result> staged_;
};

// The writer's end of a reply slot: settling it sends the reply; dropping it unsettled closes the
// slot, so that the waiting caller sees WriterGone.
class ReplyHandle {
 public:
  ReplyHandle() = default;
  explicit ReplyHandle(std::shared_ptr<ReplyBase> slot) : slot_(std::move(slot)) {}
  ReplyHandle(ReplyHandle&&) noexcept = default;
  ReplyHandle& operator=(ReplyHandle&& o) noexcept {
    if (this != &o) {
      if (slot_) slot_->close();
      slot_ = std::move(o.slot_);
    }
    return *this;
  }
  ~ReplyHandle() {
    if (slot_) slot_->close();
  }
  void settle(const std::optional<std::string>& failure) {
    if (!slot_) return;
    slot_->settle(failure);
    slot_.reset();
  }
  void settle_into(const std::optional<std::string>& failure, const std::shared_ptr<WakeFanOut>& fan) {
    if (!slot_) return;
    auto slot = std::move(slot_);
    slot->settle_into(failure, fan, slot);
  }

 private:
  std::shared_ptr<ReplyBase> slot_;
};

// The deferred reply of one executed command. `reply` is called once, after the batch's commit,
// with the commit's failure text (none when it committed).
struct Ack {
  ReplyHandle handle;
  bool failed = false;  // the command's own result is an error
  void reply(const std::optional<std::string>& failure) { handle.settle(failure); }
  void reply_into(const std::optional<std::string>& failure, const std::shared_ptr<WakeFanOut>& fan) {
    handle.settle_into(failure, fan);
  }
};

// The sending end that a command carries from the moment it is made: a command dropped
// unexecuted (the writer ended with it still queued) closes its slot, so its caller sees
// WriterGone instead of waiting for ever.
template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot<T>> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) = delete;
  ReplySender(const ReplySender&) = delete;
  ~ReplySender() {
    if (slot_) slot_->close();
  }

 private:
  template <class U>
  friend Ack ack(ReplySender<U> sender, std::expected<U, StoreError> result);
  std::shared_ptr<ReplySlot<T>> slot_;
};

// Makes a reply channel: the sender goes into the command, the slot stays with the caller. With
// the writer's relay, the caller helps the writer wake other callers while it waits.
template <class T>
std::pair<ReplySender<T>, std::shared_ptr<ReplySlot<T>>> reply_channel(WakeRelay* relay = nullptr) {
  auto slot = std::make_shared<ReplySlot<T>>();
  slot->help_through(relay);
  return {ReplySender<T>(slot), slot};
}

// Wraps a reply sender and the command's result into an Ack.
template <class T>
Ack ack(ReplySender<T> sender, std::expected<T, StoreError> result) {
  auto slot = std::move(sender.slot_);
  slot->stage(std::move(result));
  bool failed = slot->staged_failed();
  return Ack{ReplyHandle(std::move(slot)), failed};
}

// ---- Replies handed to a function ----

// A reply slot that nobody waits on: the command's result goes to `done`, called once on the
// writer thread when the batch's commit has settled it (CommitFailed when the commit failed), or
// with WriterGone when the command is dropped unexecuted. `done` runs between the batch's replies,
// so it must only hand the result on (post it to another thread), never work on it there.
template <class T>
class CallbackSlot final : public ReplyBase {
 public:
  using Result = std::expected<T, StoreError>;
  using Done = std::move_only_function<void(Result)>;

  explicit CallbackSlot(Done done) : done_(std::move(done)) {}
  ~CallbackSlot() override {
    if (done_) call(std::unexpected(StoreError(error::WriterGone{})));
  }

  void stage(Result r) { staged_.emplace(std::move(r)); }
  bool staged_failed() const { return staged_ && !staged_->has_value(); }

  void settle(const std::optional<std::string>& failure) override {
    finish(failure);
    publish();
  }

 protected:
  void finish(const std::optional<std::string>& failure) override {
    if (!done_) return;
    Result r = staged_ ? std::move(*staged_) : Result(std::unexpected(StoreError(error::WriterGone{})));
    staged_.reset();
    if (failure && r.has_value()) r = std::unexpected(StoreError(error::CommitFailed{*failure}));
    call(std::move(r));
  }

 private:
  void call(Result r) {
    auto done = std::move(done_);
    done_ = nullptr;
    done(std::move(r));
  }
  std::optional<Result> staged_;
  Done done_;
};

// The sending end of a CallbackSlot, carried by its command: dropped unexecuted, it lets the slot
// go, which then calls `done` with WriterGone.
template <class T>
class CallbackSender {
 public:
  explicit CallbackSender(std::shared_ptr<CallbackSlot<T>> slot) : slot_(std::move(slot)) {}
  CallbackSender(CallbackSender&&) noexcept = default;
  CallbackSender& operator=(CallbackSender&&) = delete;
  CallbackSender(const CallbackSender&) = delete;
  ~CallbackSender() {
    if (slot_) slot_->close();
  }

  // Stages the command's result and wraps the slot into the command's Ack.
  Ack ack(std::expected<T, StoreError> result) {
    auto slot = std::move(slot_);
    slot->stage(std::move(result));
    bool failed = slot->staged_failed();
    return Ack{ReplyHandle(std::move(slot)), failed};
  }

 private:
  std::shared_ptr<CallbackSlot<T>> slot_;
};

// ---- Commands ----

enum class Placement : uint8_t {
  // Runs all-or-nothing inside the batch's transaction: in its own savepoint "cmd", or, as the
  // transaction's first command, alone in it until it has succeeded.
  Savepoint,
  // Runs inside the batch's transaction without a savepoint of its own, for a command that refuses
  // and fails before it writes anything, so that only a statement failing part-way (the disk full,
  // an I/O error) can leave it half done. A savepoint copies every page the command changes into
  // SQLite's sub-journal first, a large share of a small command's work. Should it fail after it
  // has changed rows all the same, the writer rolls back the transaction: its batch-mates before it
  // answer CommitFailed, and the batch goes on in a new transaction.
  NoSavepoint,
  // Runs outside any transaction: the writer commits what is open first and begins anew after
  // (whole-file work: VACUUM INTO, VACUUM).
  OutsideTransaction,
  // Stops the writer after the batch that holds it; has no job and no reply.
  Shutdown,
};

struct WriteCommand {
  Placement placement = Placement::Savepoint;
  // Called exactly once, on the writer thread, with the writer's connection; returns the Ack made
  // by `ack` from the command's reply slot and result. Its storage is released right after.
  std::move_only_function<Ack(Connection&)> job;

  static WriteCommand shutdown() { return WriteCommand{Placement::Shutdown, {}}; }
};

using CommandSender = channel::Sender<WriteCommand>;
using CommandReceiver = channel::Receiver<WriteCommand>;

// Runs one command on the connection as the loop finds it (inside its savepoint, or outside any
// transaction) and returns its Ack; never sends the reply itself.
Ack execute(Connection& conn, WriteCommand& cmd);

// Commits the open transaction, counting and timing it. Returns SQLite's error text on failure
// (after a ROLLBACK), nothing when committed.
std::optional<std::string> commit(Connection& conn, WriterStats& stats);

// The body of the writer thread. Returns when the writer stops (a Shutdown command, or every
// sender gone), after a final "PRAGMA wal_checkpoint(TRUNCATE)"; the connection closes with it.
void run(std::unique_ptr<Connection> conn, CommandReceiver rx, std::shared_ptr<WriterStats> stats);

}  // namespace tolvane_store::writer
