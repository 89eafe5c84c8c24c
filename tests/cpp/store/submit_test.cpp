// Writes handed back through a function (Store::submit) instead of a waiting caller.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "store/store.hpp"

namespace {

using namespace store_test;
using tolvane_store::Connection;
using tolvane_store::StoreError;
using tolvane_store::error::Kind;

using Result = std::expected<int64_t, StoreError>;

int64_t count_rows(const fs::path& db, const std::string& table) {
  RawDb raw(db);
  return std::stoll(raw.rows("SELECT COUNT(*) FROM " + table)[0][0]);
}

// What the callbacks saw, in the order they were called.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;

  auto record(std::string name, std::function<std::string()> look = {}) {
    return [this, name = std::move(name), look = std::move(look)](Result r) {
      std::string text = name + ":" + (r ? std::to_string(*r) : r.error().message());
      if (look) text += ":" + look();
      std::lock_guard lk(mu);
      calls.push_back(std::move(text));
      cv.notify_all();
    };
  }
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return calls.size() >= n; }))
        << "waited for " << n << " callbacks, got " << calls.size();
    return calls;
  }
};

// Each callback comes once, after the commit (another connection already sees the row), in
// command order; a failing job comes as its own error and leaves the others committed.
TEST(StoreSubmit, CallbacksComeAfterTheCommitWithEachCommandsResult) {
  TempDir t;
  auto s = open_ok(t.path());
  ASSERT_TRUE(s);
  const fs::path db = t.path() / "db.sqlite";
  ASSERT_TRUE(write_sql(*s, "CREATE TABLE t(x INTEGER UNIQUE)"));
  Seen seen;
  auto rows_now = [&] { return std::to_string(count_rows(db, "t")); };
  s->submit([](Connection& c) { return exec_on(c, "INSERT INTO t VALUES (1)"); }, seen.record("a", rows_now));
  s->submit([](Connection& c) { return exec_on(c, "INSERT INTO t VALUES (1)"); }, seen.record("dup"));
  s->submit([](Connection& c) { return exec_on(c, "INSERT INTO t VALUES (2)"); }, seen.record("b", rows_now));
  s->submit([](Connection&) -> Result { throw std::runtime_error("boom"); }, seen.record("thrown"));
  auto calls = seen.wait_for(4);
  ASSERT_EQ(calls.size(), 4u);
  // "a" may be committed alone or with "b": either way its row is visible when it is answered.
  EXPECT_TRUE(calls[0] == "a:1:1" || calls[0] == "a:1:2") << calls[0];
  EXPECT_EQ(calls[1], "dup:UNIQUE constraint failed: t.x");
  EXPECT_EQ(calls[2], "b:1:2");
  EXPECT_EQ(calls[3], "thrown:write failed: boom");
  EXPECT_EQ(count_rows(db, "t"), 2);
}

// A commit that fails answers every success of its batch with CommitFailed, and nothing stays.
TEST(StoreSubmit, AFailedCommitIsAnsweredAsAnError) {
  TempDir t;
  auto s = open_ok(t.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(write_sql(*s, "CREATE TABLE p(id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(write_sql(*s, "CREATE TABLE ch(p REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));
  auto fk = s->write_outside_transaction([](Connection& c) { return exec_on(c, "PRAGMA foreign_keys = ON"); });
  ASSERT_TRUE(fk);
  Seen seen;
  testing::internal::CaptureStderr();
  // One command that leaves a dangling row: the commit of its batch fails on the deferred check.
  s->submit([](Connection& c) { return exec_on(c, "INSERT INTO ch VALUES (99)"); }, seen.record("dangling"));
  auto calls = seen.wait_for(1);
  (void)testing::internal::GetCapturedStderr();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "dangling:commit failed: FOREIGN KEY constraint failed");
  EXPECT_EQ(count_rows(t.path() / "db.sqlite", "ch"), 0);
}

// A command the writer never runs is still answered, once, with WriterGone: one left queued when
// the writer's end drops its channel, and one refused because the writer has already gone.
TEST(StoreSubmit, ACommandThatNeverRunsIsAnsweredWriterGone) {
  namespace writer = tolvane_store::writer;
  TempDir t;
  const fs::path db = t.path() / "w.sqlite";
  RawDb(db).exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x);");
  auto conn = Connection::open(db, tolvane_store::sqlite::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(conn);
  Seen seen;
  auto command = [&](std::string name) {
    auto slot = std::make_shared<writer::CallbackSlot<int64_t>>(seen.record(std::move(name)));
    return writer::WriteCommand{writer::Placement::Savepoint,
                                [sender = writer::CallbackSender<int64_t>(slot)](Connection& c) mutable {
                                  return sender.ack(exec_on(c, "INSERT INTO t VALUES (1)"));
                                }};
  };
  auto [tx, rx] = tolvane_store::channel::make_channel<writer::WriteCommand>(writer::CHANNEL_CAPACITY);
  auto ran = command("ran");
  ASSERT_TRUE(tx.send(ran));
  auto stop = writer::WriteCommand::shutdown();
  ASSERT_TRUE(tx.send(stop));
  std::thread(writer::run, std::move(*conn), std::move(rx), std::make_shared<writer::WriterStats>()).join();
  auto refused = command("refused");
  EXPECT_FALSE(tx.send(refused));
  { auto dropped = std::move(refused); }

  auto [tx2, rx2] = tolvane_store::channel::make_channel<writer::WriteCommand>(writer::CHANNEL_CAPACITY);
  auto queued = command("dropped");
  ASSERT_TRUE(tx2.send(queued));
  rx2.reset();

  auto calls = seen.wait_for(3);
  EXPECT_EQ(calls, (std::vector<std::string>{"ran:1", "refused:writer thread is gone", "dropped:writer thread is gone"}));
  EXPECT_EQ(count_rows(db, "t"), 1);
}

}  // namespace
