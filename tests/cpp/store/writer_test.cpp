#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "store/checkpointer.hpp"
#include "store/writer.hpp"

namespace {

using namespace store_test;
using tolvane_store::Connection;
using tolvane_store::StoreError;
using tolvane_store::error::Kind;
namespace writer = tolvane_store::writer;
namespace sq = tolvane_store::sqlite;

using Result = std::expected<int64_t, StoreError>;

// The one number `query` answers (a count), read through one of the store's readers.
Result read_count(tolvane_store::Store& s, sq::SqlText query) {
  return s.with_reader([query](Connection& c) -> Result {
    auto st = c.prepare(query);
    if (!st) return std::unexpected(StoreError(st.error()));
    auto v = st->one_int64();
    if (!v) return std::unexpected(StoreError(v.error()));
    return *v;
  });
}

// A writer thread on its own database, with commands queued before it starts, so that the
// batches the test builds are exactly the batches the writer takes.
class DirectWriter {
 public:
  explicit DirectWriter(int busy_timeout_ms = 5000) {
    db_ = dir_.path() / "w.sqlite";
    RawDb raw(db_);
    raw.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x INTEGER UNIQUE);");
    auto conn = Connection::open(db_, sq::OpenMode::ReadWriteCreate);
    EXPECT_TRUE(conn);
    conn_ = std::move(*conn);
    conn_->set_busy_timeout(busy_timeout_ms);
    auto [tx, rx] = tolvane_store::channel::make_channel<writer::WriteCommand>(writer::CHANNEL_CAPACITY);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  ~DirectWriter() { stop(); }

  template <class F>
  std::shared_ptr<writer::ReplySlot<int64_t>> queue(F job, writer::Placement p = writer::Placement::Savepoint) {
    auto [sender, slot] = writer::reply_channel<int64_t>();
    writer::WriteCommand cmd{p, [sender = std::move(sender), job = std::move(job)](Connection& c) mutable {
                               return writer::ack<int64_t>(std::move(sender), job(c));
                             }};
    EXPECT_TRUE(tx_.send(cmd));
    return slot;
  }
  std::shared_ptr<writer::ReplySlot<int64_t>> insert(int x) {
    return queue([x](Connection& c) { return exec_on(c, "INSERT INTO t VALUES (" + std::to_string(x) + ")"); });
  }
  void shutdown() {
    auto cmd = writer::WriteCommand::shutdown();
    EXPECT_TRUE(tx_.send(cmd));
  }
  void start() {
    thread_ = std::thread(writer::run, std::move(conn_), std::move(rx_), stats_);
  }
  void stop() {
    if (!thread_.joinable()) return;
    shutdown();
    thread_.join();
  }
  uint64_t commits() const { return stats_->commits.load(); }
  const fs::path& db() const { return db_; }
  writer::CommandSender& sender() { return tx_; }
  std::thread& thread() { return thread_; }

  std::string rows() {
    RawDb raw(db_);
    std::string out;
    for (auto& r : raw.rows("SELECT x FROM t ORDER BY x")) out += r[0] + ",";
    return out;
  }

 private:
  TempDir dir_;
  fs::path db_;
  std::unique_ptr<Connection> conn_;
  writer::CommandSender tx_;
  writer::CommandReceiver rx_;
  std::shared_ptr<writer::WriterStats> stats_ = std::make_shared<writer::WriterStats>();
  std::thread thread_;
};

TEST(Writer, AFailedCommandIsUndoneAloneWhereverItStandsInTheBatch) {
  // The first command of a transaction runs without a savepoint of its own (a failure rolls the
  // transaction back and begins anew); the later ones each have one. Either way a command that
  // writes and then fails leaves nothing, and the rest of its batch is kept in one commit.
  for (int at : {0, 1, 2}) {
    SCOPED_TRACE(at);
    DirectWriter w;
    std::vector<std::shared_ptr<writer::ReplySlot<int64_t>>> slots;
    for (int i = 0; i < 3; ++i) {
      const int x = 10 + i;
      if (i == at) {
        // Inserts a row, then fails on a row of its own making.
        slots.push_back(w.queue([x](Connection& c) -> Result {
          if (auto r = exec_on(c, "INSERT INTO t VALUES (" + std::to_string(x) + ")"); !r) return r;
          return exec_on(c, "INSERT INTO t VALUES (" + std::to_string(x) + ")");
        }));
      } else {
        slots.push_back(w.insert(x));
      }
    }
    auto last = w.insert(20);
    w.start();
    for (int i = 0; i < 3; ++i) {
      auto r = slots[static_cast<std::size_t>(i)]->wait();
      if (i != at) {
        EXPECT_TRUE(r) << i;
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), Kind::Sqlite);
      EXPECT_NE(r.error().message().find("UNIQUE"), std::string::npos);
    }
    EXPECT_TRUE(last->wait());
    EXPECT_EQ(w.commits(), 1u);
    std::string want;
    for (int i = 0; i < 3; ++i)
      if (i != at) want += std::to_string(10 + i) + ",";
    EXPECT_EQ(w.rows(), want + "20,");
  }
}

TEST(Writer, ACommandWithoutASavepointKeepsItsBatchUnlessItFailsAfterWriting) {
  // Four commands, 10 to 13; the one at `at` is placed NoSavepoint and does `what`. Without a
  // savepoint a command that fails before it writes costs its batch nothing; one that fails after
  // it has written cannot be undone alone, so the commands before it in the transaction answer
  // CommitFailed and those after it go on in a new one. As a transaction's first command it is
  // undone alone.
  enum class What { Succeeds, FailsBeforeWriting, FailsAfterWriting };
  struct Case {
    int at;
    What what;
    std::string rows;  // what is committed
    std::vector<std::string> answers;  // per command: "ok", or its error's message
    uint64_t commits;
  };
  const std::string rolled = "commit failed: transaction rolled back with a command that failed part-way";
  const std::string unique = "UNIQUE constraint failed: t.x";
  const std::vector<Case> cases = {
      {2, What::Succeeds, "10,11,12,13,", {"ok", "ok", "ok", "ok"}, 1},
      {2, What::FailsBeforeWriting, "10,11,13,", {"ok", "ok", "no such table: nope", "ok"}, 1},
      {2, What::FailsAfterWriting, "13,", {rolled, rolled, unique, "ok"}, 1},
      {0, What::FailsAfterWriting, "11,12,13,", {unique, "ok", "ok", "ok"}, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.at << " " << static_cast<int>(k.what));
    DirectWriter w;
    std::vector<std::shared_ptr<writer::ReplySlot<int64_t>>> slots;
    for (int i = 0; i < 4; ++i) {
      const std::string row = "INSERT INTO t VALUES (" + std::to_string(10 + i) + ")";
      if (i != k.at) {
        slots.push_back(w.insert(10 + i));
        continue;
      }
      const What what = k.what;
      slots.push_back(w.queue(
          [row, what](Connection& c) -> Result {
            if (what == What::FailsBeforeWriting) return exec_on(c, "INSERT INTO nope VALUES (1)");
            auto r = exec_on(c, row);
            if (!r || what == What::Succeeds) return r;
            return exec_on(c, row);  // the row it has just written: UNIQUE
          },
          writer::Placement::NoSavepoint));
    }
    testing::internal::CaptureStderr();
    w.start();
    for (std::size_t i = 0; i < slots.size(); ++i) {
      auto r = slots[i]->wait();
      EXPECT_EQ(r ? std::string("ok") : r.error().message(), k.answers[i]) << i;
    }
    EXPECT_EQ(w.commits(), k.commits);
    w.stop();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.rows(), k.rows);
    const bool told = err.find("a command failed after it had written") != std::string::npos;
    EXPECT_EQ(told, k.what == What::FailsAfterWriting && k.at != 0) << err;
  }
}

TEST(Writer, CommitFailureAnswersSuccessesWithCommitFailed) {
  DirectWriter w2;
  {
    RawDb raw(w2.db());
    raw.exec("CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE ch(p REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);");
  }
  auto fk = w2.queue([](Connection& c) { return exec_on(c, "PRAGMA foreign_keys = ON"); },
                     writer::Placement::OutsideTransaction);
  auto ok = w2.insert(5);
  auto dangling = w2.queue([](Connection& c) { return exec_on(c, "INSERT INTO ch VALUES (99)"); });
  auto own_error = w2.queue([](Connection& c) { return exec_on(c, "INSERT INTO nope VALUES (1)"); });
  testing::internal::CaptureStderr();
  w2.start();
  ASSERT_TRUE(fk->wait());
  auto r_ok = ok->wait();
  auto r_dangling = dangling->wait();
  auto r_own = own_error->wait();
  w2.stop();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r_ok);
  EXPECT_EQ(r_ok.error().kind(), Kind::CommitFailed);
  EXPECT_EQ(r_ok.error().message(), "commit failed: FOREIGN KEY constraint failed");
  ASSERT_FALSE(r_dangling);
  EXPECT_EQ(r_dangling.error().kind(), Kind::CommitFailed);
  ASSERT_FALSE(r_own);
  EXPECT_EQ(r_own.error().message(), "no such table: nope");
  EXPECT_NE(err.find("tolvane writer: commit failed: FOREIGN KEY constraint failed"), std::string::npos);
  EXPECT_EQ(w2.rows(), "");
}

TEST(Writer, DatabaseRollbackFailsTheTransactionSoFarAndStartsAnew) {
  DirectWriter w;
  auto before = w.insert(1);
  auto rolls = w.queue([](Connection& c) -> Result {
    auto r = exec_on(c, "INSERT INTO t VALUES (2); ROLLBACK;");
    return r;
  });
  auto after = w.insert(3);
  w.start();
  auto rb = before->wait();
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error().message(), "commit failed: transaction rolled back by the database");
  auto rr = rolls->wait();
  ASSERT_FALSE(rr);
  EXPECT_EQ(rr.error().kind(), Kind::CommitFailed);
  EXPECT_TRUE(after->wait());
  w.stop();
  EXPECT_EQ(w.rows(), "3,");
}

TEST(Writer, WithoutTransactionEachCommandIsStillAllOrNothing) {
  DirectWriter w(0);  // no busy wait: BEGIN IMMEDIATE fails at once while another holds the lock
  RawDb other(w.db());
  other.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (100);");
  // The first command lets the other connection go, so the later ones can write.
  auto release = w.queue([&](Connection&) -> Result {
    other.exec("ROLLBACK");
    return 0;
  });
  auto partial = w.queue([](Connection& c) -> Result {
    if (auto r = exec_on(c, "INSERT INTO t VALUES (1)"); !r) return r;
    return exec_on(c, "INSERT INTO t VALUES (1)");  // fails: row 1 exists
  });
  auto whole = w.queue([](Connection& c) { return exec_on(c, "INSERT INTO t VALUES (2); INSERT INTO t VALUES (3)"); });
  testing::internal::CaptureStderr();
  w.start();
  EXPECT_TRUE(release->wait());
  EXPECT_FALSE(partial->wait());
  EXPECT_TRUE(whole->wait());
  EXPECT_EQ(w.commits(), 0u);  // no batch transaction was committed
  w.stop();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tolvane writer: begin failed: database is locked"), std::string::npos) << err;
  EXPECT_EQ(w.rows(), "2,3,");  // the failed command left nothing behind
}

TEST(Writer, OutsideTransactionCommandSplitsTheBatch) {
  DirectWriter w;
  fs::path copy = w.db().parent_path() / "copy.sqlite";
  auto a = w.insert(1);
  auto backup = w.queue([copy](Connection& c) -> Result {
    auto st = c.prepare("VACUUM INTO ?1");
    if (!st) return std::unexpected(StoreError(st.error()));
    (void)st->bind(1, copy.string());
    if (auto r = st->run(); !r) return std::unexpected(StoreError(r.error()));
    return 0;
  }, writer::Placement::OutsideTransaction);
  auto b = w.insert(2);
  w.start();
  EXPECT_TRUE(a->wait());
  EXPECT_TRUE(backup->wait());
  EXPECT_TRUE(b->wait());
  EXPECT_EQ(w.commits(), 2u);
  w.stop();
  RawDb raw(copy);
  EXPECT_EQ(raw.one("SELECT group_concat(x) FROM t"), "1");
  EXPECT_EQ(w.rows(), "1,2,");
}

TEST(Writer, BatchesHoldAtMost8192AndShutdownDrainsItsBatch) {
  DirectWriter w;
  std::vector<std::shared_ptr<writer::ReplySlot<int64_t>>> slots;
  for (int i = 0; i < 16000; ++i) slots.push_back(w.insert(i));
  w.start();
  for (auto& s : slots) ASSERT_TRUE(s->wait());
  EXPECT_EQ(w.commits(), 2u);

  // Commands behind Shutdown in its batch still run; commands left in the channel when the
  // writer ends are answered WriterGone.
  DirectWriter w2;
  auto first = w2.insert(1);
  w2.shutdown();
  std::vector<std::shared_ptr<writer::ReplySlot<int64_t>>> rest;
  for (int i = 2; i < 8200; ++i) rest.push_back(w2.insert(i));
  w2.start();
  w2.thread().join();
  EXPECT_TRUE(first->wait());
  EXPECT_TRUE(rest[0]->wait());
  EXPECT_TRUE(rest[8189]->wait());  // command number 8192 of the batch
  auto dropped = rest.back()->wait();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind(), Kind::WriterGone);
  auto cmd = writer::WriteCommand::shutdown();
  EXPECT_FALSE(w2.sender().send(cmd));  // the writer is gone
}

TEST(Writer, HistogramBucketsAreCumulative) {
  writer::LatencyHistogram h;
  h.record(std::chrono::microseconds(3000));
  h.record(std::chrono::milliseconds(2000));
  std::vector<uint64_t> b;
  for (auto& x : h.buckets) b.push_back(x.load());
  EXPECT_EQ(b, (std::vector<uint64_t>{0, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(h.count.load(), 2u);
  EXPECT_EQ(h.sum_micros.load(), 2003000u);
}

TEST(StoreWrites, RepliesAfterCommitAndFlushOrdersBehindQueue) {
  TempDir t;
  auto s = open_ok(t.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(write_sql(*s, "CREATE TABLE t(x)"));
  std::atomic<int> acked{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) {
        if (write_sql(*s, "INSERT INTO t VALUES (" + std::to_string(i * 1000 + k) + ")")) ++acked;
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(s->flush());
  EXPECT_EQ(acked.load(), 400);
  auto n = read_count(*s, "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 400);
  EXPECT_GE(s->commits(), 1u);
  EXPECT_EQ(s->commit_latency().count.load(), s->commits());
  EXPECT_EQ(s->write_queue(), 0u);
  // A job that throws fails its own command and leaves the writer running.
  auto thrown = s->write([](Connection&) -> std::expected<int, StoreError> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message(), "write failed: boom");
  EXPECT_TRUE(s->flush());
}

// Many callers at once: every one gets its own reply after the commit, also when most of them
// sleep and are woken by one another rather than by the writer.
TEST(StoreWrites, EveryConcurrentCallerIsAnsweredOnce) {
  TempDir t;
  auto s = open_ok(t.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(write_sql(*s, "CREATE TABLE t(x INTEGER UNIQUE)"));
  constexpr int THREADS = 48, EACH = 150;
  std::atomic<int> acked{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < EACH; ++k) {
        // Every tenth insert repeats a value: its own savepoint fails, the batch goes on.
        int x = (k % 10 == 9) ? i * 1000 + k - 1 : i * 1000 + k;
        if (write_sql(*s, "INSERT INTO t VALUES (" + std::to_string(x) + ")")) {
          ++acked;
        } else {
          ++refused;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(acked.load(), THREADS * EACH * 9 / 10);
  EXPECT_EQ(refused.load(), THREADS * EACH / 10);
  auto n = read_count(*s, "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, acked.load());
}

// A caller answered by one batch is woken while the next batch runs a long command: the
// command here waits until that caller has its reply (bounded, so that a missed wake-up fails
// the test rather than hanging it).
TEST(StoreWrites, ACallerIsWokenWhileTheNextBatchRunsALongCommand) {
  TempDir t;
  auto s = open_ok(t.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(write_sql(*s, "CREATE TABLE t(x)"));
  for (bool outside : {false, true}) {
    std::atomic<bool> queued{false}, answered{false}, waited_out{false};
    std::thread first([&] {
      // Slow enough for the long command to be queued behind it, so that it opens the next batch.
      auto r = s->write([&](Connection& c) -> Result {
        for (int i = 0; i < 500 && !queued.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (auto e = c.exec("INSERT INTO t VALUES (1)"); !e) return std::unexpected(StoreError(e.error()));
        return 1;
      });
      EXPECT_TRUE(r);
      answered.store(true);
    });
    auto wait_for_first = [&](Connection&) -> Result {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!answered.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      waited_out.store(!answered.load());
      return 0;
    };
    std::thread second([&] {
      // Sent while the first command runs (it polls `queued`), so it lands in the next batch.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::thread flag([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        queued.store(true);
      });
      auto r = outside ? s->write_outside_transaction(wait_for_first) : s->write(wait_for_first);
      EXPECT_TRUE(r);
      flag.join();
    });
    first.join();
    second.join();
    EXPECT_FALSE(waited_out.load()) << (outside ? "outside a transaction: " : "in a savepoint: ")
                                    << "the first caller slept through the long command";
  }
}

// Many callers whose batches sometimes fail to commit (a deferred foreign key that one command
// leaves dangling): every caller is answered once, a success only once its row is committed (a
// reader sees it right away) and a commit failure for every command of a failed batch (its row is
// not there), also for callers woken by other callers rather than by the writer.
TEST(StoreWrites, EveryCallerLearnsItsBatchsCommitOutcome) {
  TempDir t;
  auto s = open_ok(t.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(write_sql(*s, "CREATE TABLE p(id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(write_sql(*s, "CREATE TABLE ch(x INTEGER UNIQUE, p REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));
  constexpr int THREADS = 16, EACH = 200;
  std::atomic<int> acked{0}, failed{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < EACH; ++k) {
        const int x = i * 1000 + k;
        const bool dangling = k % 40 == 39;
        auto r = write_sql(*s, "INSERT INTO ch VALUES (" + std::to_string(x) + ", " + (dangling ? "999999" : "NULL") + ")");
        auto stored = s->with_reader([x](Connection& c) -> std::expected<int64_t, StoreError> {
          auto st = c.prepare("SELECT COUNT(*) FROM ch WHERE x = ?1");
          if (!st) return std::unexpected(StoreError(st.error()));
          (void)st->bind(1, int64_t{x});
          auto v = st->one_int64();
          if (!v) return std::unexpected(StoreError(v.error()));
          return *v;
        });
        if (!stored) {
          ++wrong;
          continue;
        }
        if (r) {
          ++acked;
          if (dangling || *stored != 1) ++wrong;
        } else {
          ++failed;
          if (r.error().kind() != Kind::CommitFailed || *stored != 0) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(acked.load() + failed.load(), THREADS * EACH);
  EXPECT_GE(failed.load(), THREADS * (EACH / 40));
  auto n = read_count(*s, "SELECT COUNT(*) FROM ch");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, acked.load());
}

// The log header's checkpoint sequence number: it goes up each time the log restarts from its
// beginning, which happens only after a checkpoint has copied the whole log.
uint32_t wal_restarts(const fs::path& wal) {
  std::ifstream in(wal, std::ios::binary);
  unsigned char h[16] = {};
  in.read(reinterpret_cast<char*>(h), sizeof h);
  return (uint32_t{h[12]} << 24) | (uint32_t{h[13]} << 16) | (uint32_t{h[14]} << 8) | h[15];
}

// Commits never checkpoint the log themselves (the setting is off on the writer's connection);
// the background thread does once the log passes its threshold, and the log then restarts.
TEST(StoreWrites, CheckpointRunsInBackgroundAndTheLogRestarts) {
  TempDir t;
  auto s = open_ok(t.path());
  ASSERT_TRUE(s);
  auto setting = s->write([](Connection& c) -> std::expected<int64_t, StoreError> {
    auto st = c.prepare("PRAGMA wal_autocheckpoint");
    if (!st) return std::unexpected(StoreError(st.error()));
    auto v = st->one_int64();
    if (!v) return std::unexpected(StoreError(v.error()));
    return *v;
  });
  ASSERT_TRUE(setting);
  EXPECT_EQ(*setting, 0);
  ASSERT_TRUE(write_sql(*s, "CREATE TABLE blob(x BLOB)"));
  const fs::path wal = t.path() / "db.sqlite-wal";
  uint32_t before = wal_restarts(wal);
  // About 5000 pages, well past the threshold of 1000.
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(write_sql(*s, "INSERT INTO blob VALUES (zeroblob(40000))"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((s->background_checkpoints() == 0 || wal_restarts(wal) == before) &&
         std::chrono::steady_clock::now() < deadline) {
    // Small writes: each one after a complete checkpoint restarts the log.
    ASSERT_TRUE(write_sql(*s, "INSERT INTO blob VALUES (1)"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(s->background_checkpoints(), 1u) << "waited 10 s for a background checkpoint";
  EXPECT_NE(wal_restarts(wal), before) << "waited 10 s for the log to restart";
}

// A store with a table `blob`, the path of its log and the log's restart count once made.
struct BlobStore {
  TempDir t;
  std::shared_ptr<tolvane_store::Store> s = open_ok(t.path());
  fs::path wal = t.path() / "db.sqlite-wal";
  uint32_t before = 0;
  bool ok = false;
  BlobStore() {
    ok = s && write_sql(*s, "CREATE TABLE blob(x BLOB)") && write_sql(*s, "INSERT INTO blob VALUES (1)");
    before = wal_restarts(wal);
  }
};

// Writes back to back while readers always hold some snapshot: the log still restarts from its
// beginning, again and again, instead of taking in all that is written. The writers go on until
// it has restarted twice, for at most six times the log size at which the writer is held in any
// case.
TEST(StoreWrites, TheLogRestartsUnderWritesAndReadsThatNeverPause) {
  constexpr int HOLD = tolvane_store::WalCheckpointer::HOLD_ANYWAY_PAGES;
  BlobStore b;
  ASSERT_TRUE(b.ok);
  std::atomic<bool> done{false};
  std::atomic<int64_t> reads{0}, rows{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      while (!done.load()) {
        auto r = b.s->with_reader([](Connection& c) -> Result {
          auto st = c.prepare("SELECT length(x) FROM blob ORDER BY rowid DESC LIMIT 1");
          if (!st) return std::unexpected(StoreError(st.error()));
          auto v = st->one_int64();
          if (!v) return std::unexpected(StoreError(v.error()));
          return *v;
        });
        if (r) reads.fetch_add(1);
      }
    });
  }
  // Four writers, so that each batch finds the next command queued; a row takes two pages.
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      while (!done.load() && rows.fetch_add(1) < 3 * HOLD) {
        if (!write_sql(*b.s, "INSERT INTO blob VALUES (zeroblob(6000))")) failed.fetch_add(1);
        if (wal_restarts(b.wal) - b.before >= 2) done.store(true);
      }
    });
  }
  for (auto& th : writers) th.join();
  done.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_GE(wal_restarts(b.wal) - b.before, 2u)
      << "the log did not restart twice in " << rows.load() << " rows (" << b.s->background_checkpoints()
      << " checkpoints)";
}

// The same for one command that commits many transactions of its own: the log restarts between
// two of them (a log that waits for the writer's next batch cannot restart before it ends).
TEST(StoreWrites, TheLogRestartsWithinACommandOfManyTransactions) {
  constexpr int HOLD = tolvane_store::WalCheckpointer::HOLD_ANYWAY_PAGES;
  BlobStore b;
  ASSERT_TRUE(b.ok);
  auto rows = b.s->write_outside_transaction([&](Connection& c) -> Result {
    int64_t i = 0;
    for (; i < 3 * HOLD && wal_restarts(b.wal) == b.before; ++i) {
      if (auto e = c.exec("INSERT INTO blob VALUES (zeroblob(6000))"); !e) return std::unexpected(StoreError(e.error()));
    }
    return i;
  });
  ASSERT_TRUE(rows);
  EXPECT_NE(wal_restarts(b.wal), b.before) << "the log did not restart within " << *rows << " rows";
}

// A backup's snapshot keeps the log written after it began from being copied. Meanwhile the
// writer is not held (should the backup end during a hold, the hold would copy all of that log),
// and once the backup is over and the log has restarted, its file is cut back to the size limit.
TEST(StoreWrites, ALogKeptByABackupIsCopiedAfterItWithoutHoldingTheWriterAndItsFileCutBack) {
  constexpr int64_t LIMIT = tolvane_store::WalCheckpointer::LOG_SIZE_LIMIT;
  BlobStore b;
  ASSERT_TRUE(b.ok);
  uint64_t holds_during = 0;
  uintmax_t wal_during = 0;
  int failed = 0;
  b.s->set_backup_hook([&] {
    const uint64_t before = b.s->log_writer_holds();
    // Commits of about 25 pages each, so that the checkpoint runs many times meanwhile.
    for (int i = 0; i < 2000 && fs::file_size(b.wal) < static_cast<uintmax_t>(LIMIT) * 3 / 2; ++i) {
      if (!write_sql(*b.s, "INSERT INTO blob VALUES (zeroblob(100000))")) ++failed;
    }
    holds_during = b.s->log_writer_holds() - before;
    wal_during = fs::file_size(b.wal);
  });
  ASSERT_TRUE(b.s->backup());
  b.s->set_backup_hook({});
  EXPECT_EQ(failed, 0);
  EXPECT_GT(wal_during, static_cast<uintmax_t>(LIMIT));
  EXPECT_EQ(holds_during, 0u) << "the writer was held while the backup kept the log";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((fs::file_size(b.wal) > static_cast<uintmax_t>(LIMIT) || wal_restarts(b.wal) == b.before) &&
         std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(write_sql(*b.s, "INSERT INTO blob VALUES (zeroblob(6000))"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_NE(wal_restarts(b.wal), b.before) << "waited 30 s for the log to restart";
  EXPECT_LE(fs::file_size(b.wal), static_cast<uintmax_t>(LIMIT)) << "waited 30 s for the log file to be cut back";
  auto rows = read_count(*b.s, "SELECT COUNT(*) FROM blob");
  ASSERT_TRUE(rows);
  EXPECT_GT(*rows, 600);
}

}  // namespace

namespace {

// A writer of many pages that waits between its commands while the log is due to be restarted
// (retention does) finds it restarted: the checkpoint has copied the log while it waited, so the
// next write starts the log from its beginning instead of adding to it.
TEST(StoreWrites, AWriterWaitingForTheLogRestartFindsItRestarted) {
  constexpr int RESTART = tolvane_store::WalCheckpointer::RESTART_PAGES;
  BlobStore b;
  ASSERT_TRUE(b.ok);
  ASSERT_TRUE(write_sql(*b.s, "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
                                  std::to_string(RESTART + 500) + ") INSERT INTO blob SELECT zeroblob(3000) FROM c"));
  b.s->wait_for_log_restart(std::chrono::seconds(30));
  ASSERT_TRUE(write_sql(*b.s, "INSERT INTO blob VALUES (1)"));
  EXPECT_NE(wal_restarts(b.wal), b.before) << "the log was not restarted during the wait";
}

}  // namespace
