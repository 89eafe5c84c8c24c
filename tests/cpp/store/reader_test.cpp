/*
 * Checks how a store lends out its read connections and how a single SQLite connection reuses
 * cached statements. Most pool tests follow one order: Borrowers starts threads that each hold a
 * connection inside with_reader, wait_holding blocks until enough of them hold one, the test reads
 * the pool's counts or borrows once more, and finish releases and joins the threads. The counts
 * are steady only while the threads hold or after they are joined, so checks belong at those
 * points.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "helpers.hpp"

namespace {

using namespace store_test;
using tolvane_store::Connection;
using tolvane_store::Store;
using tolvane_store::StoreError;
using tolvane_store::error::Kind;
using Clock = std::chrono::steady_clock;

// Holds `n` connections lent at once until released.
struct Borrowers {
  // Must be joined through finish before the object goes away, since destroying a joinable
  // std::thread ends the process.
  std::vector<std::thread> threads;
  // Raised inside the callback, so it counts connections actually lent. It never goes down, and
  // release is never cleared, so each round needs a new Borrowers.
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  std::atomic<int> failures{0};
  void start(Store& s, int n) {
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&] {
        auto r = s.with_reader([&](Connection&) -> std::expected<int, StoreError> {
          ++holding;
          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return 0;
        });
        if (!r) ++failures;
      });
    }
  }
  void wait_holding(int n) {
    // Passing the deadline is not reported here; the wait just ends, and the checks after it have
    // to notice the missing borrowers.
    auto until = Clock::now() + std::chrono::seconds(10);
    while (holding < n && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void finish() {
    // Has to precede the joins, because the threads leave their callbacks only once it is set.
    release = true;
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

TEST(ReaderPool, GrowsUnderLoadAndShrinksBackToTwelve) {
  TempDir t;
  auto s = open_ok(t.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->open_readers(), 12u);
  {
    Borrowers b;
    b.start(*s, 12);
    b.wait_holding(12);
    EXPECT_EQ(s->open_readers(), 12u);  // twelve reads need no new connection
    EXPECT_EQ(s->idle_readers(), 0u);
    b.finish();
  }
  {
    Borrowers b;
    b.start(*s, 20);
    b.wait_holding(20);  // the eight beyond twelve each opened one
    EXPECT_EQ(b.holding.load(), 20);
    EXPECT_EQ(s->open_readers(), 20u);
    b.finish();
    EXPECT_EQ(b.failures.load(), 0);
  }
  // All threads are joined, so each connection has been given back; the eight beyond twelve were
  // closed instead of kept idle.
  EXPECT_EQ(s->idle_readers(), 12u);
  EXPECT_EQ(s->open_readers(), 12u);
}

// Below the bound a borrower that finds every connection lent out opens one more at once: the
// read runs while the twelve are still held.
TEST(ReaderPool, BorrowBeyondTheIdleOnesOpensAConnectionAtOnce) {
  TempDir t;
  auto s = open_ok(t.path());
  Borrowers b;
  b.start(*s, 12);
  b.wait_holding(12);
  // The count is taken inside the callback, while the thirteenth connection is certainly lent.
  auto r = s->with_reader([&](Connection&) -> std::expected<std::size_t, StoreError> { return s->open_readers(); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 13u);
  EXPECT_EQ(b.holding.load(), 12);
  b.finish();
  EXPECT_EQ(s->open_readers(), 12u);
  EXPECT_EQ(s->idle_readers(), 12u);
}

// At the bound a waiting borrower takes the next connection given back.
TEST(ReaderPool, WaitingReaderAtTheBoundTakesAReturnedConnection) {
  TempDir t;
  auto s = open_ok(t.path());
  // A bound of twelve equals the connections already open, so the pool cannot grow and the late
  // reader has to wait; five seconds leaves ample room for the 50 ms pause below.
  s->set_reader_limits(12, std::chrono::milliseconds(5000));
  Borrowers b;
  b.start(*s, 12);
  b.wait_holding(12);
  std::thread late([&] {
    auto r = s->with_reader([](Connection&) -> std::expected<int, StoreError> { return 1; });
    EXPECT_TRUE(r);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  b.finish();
  late.join();
  EXPECT_EQ(s->open_readers(), 12u);
}

TEST(ReaderPool, BoundedWaitersGetAClearError) {
  TempDir t;
  auto s = open_ok(t.path());
  // Two above the twelve opened at the start: the pool grows by two, and the fifteenth borrower
  // times out.
  s->set_reader_limits(14, std::chrono::milliseconds(600));
  Borrowers b;
  b.start(*s, 14);
  b.wait_holding(14);
  EXPECT_EQ(s->open_readers(), 14u);
  auto started = Clock::now();
  auto r = s->with_reader([](Connection&) -> std::expected<int, StoreError> { return 1; });
  auto waited = Clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Sqlite);
  EXPECT_EQ(r.error().message(),
            "all 14 read connections of the store are in use; the read gave up after 600 ms");
  EXPECT_GE(waited, std::chrono::milliseconds(600));
  EXPECT_EQ(s->open_readers(), 14u);  // no connection beyond the bound
  b.finish();
  EXPECT_EQ(b.failures.load(), 0);
}

TEST(ReaderPool, ReadsAreReadOnlyAndFailuresGiveTheConnectionBack) {
  TempDir t;
  auto s = open_ok(t.path());
  auto w = s->with_reader([](Connection& c) -> std::expected<void, StoreError> {
    if (auto r = c.exec("INSERT INTO kv (key, value, updated_at) VALUES ('a', 'b', 0)"); !r) {
      return std::unexpected(StoreError(r.error()));
    }
    return {};
  });
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), Kind::Sqlite);
  EXPECT_NE(w.error().message().find("readonly"), std::string::npos) << w.error().message();
  // The callback returned an error, and its connection must be idle again all the same.
  EXPECT_EQ(s->idle_readers(), 12u);
  // Reads see what the writer committed.
  ASSERT_TRUE(write_sql(*s, "INSERT INTO kv (key, value, updated_at) VALUES ('k', 'v', 1)"));
  auto v = s->with_reader([](Connection& c) -> std::expected<std::optional<std::string>, StoreError> {
    auto st = c.cached("SELECT value FROM kv WHERE key = ?1");
    if (!st) return std::unexpected(StoreError(st.error()));
    (void)st->bind(1, "k");
    auto r = st->one_opt_text();
    if (!r) return std::unexpected(StoreError(r.error()));
    return *r;
  });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value_or(""), "v");
}

TEST(Sqlite, StatementsBindByIndexAndNameAndCacheReuses) {
  TempDir t;
  auto conn = Connection::open(t.path() / "x.sqlite", tolvane_store::sqlite::OpenMode::ReadWriteCreate, 2);
  ASSERT_TRUE(conn);
  auto& c = **conn;
  ASSERT_TRUE(c.exec("CREATE TABLE v(i INTEGER, f REAL, s TEXT, b BLOB, n)"));
  {
    // SQLite numbers a named parameter one above the highest so far, so :s takes index 3 and ?4
    // and ?5 follow on.
    auto st = c.cached("INSERT INTO v VALUES (?1, ?2, :s, ?4, ?5)");
    ASSERT_TRUE(st);
    // The leading zero byte would end a C string at once; the size of 2 read back shows the length
    // is kept.
    const std::byte raw[] = {std::byte{0}, std::byte{255}};
    ASSERT_TRUE(st->bind(1, int64_t{-7}));
    ASSERT_TRUE(st->bind(2, 1.5));
    ASSERT_TRUE(st->bind(":s", std::string("it's; DROP TABLE v")));
    ASSERT_TRUE(st->bind(4, tolvane_store::sqlite::Blob{raw}));
    ASSERT_TRUE(st->bind(5, std::optional<int64_t>{}));
    ASSERT_TRUE(st->run());
    EXPECT_FALSE(st->bind(":missing", 1));
  }
  auto st = c.cached("SELECT i, f, s, b, n FROM v");
  ASSERT_TRUE(st);
  auto first = st.value().handle();
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_int64(0), -7);
  EXPECT_EQ(st->column_double(1), 1.5);
  EXPECT_EQ(st->column_text(2), "it's; DROP TABLE v");
  EXPECT_EQ(st->column_blob(3).size(), 2u);
  EXPECT_TRUE(st->column_is_null(4));
  {
    // The first statement is still on its row, so sharing its handle would disturb that read.
    auto nested = c.cached("SELECT i, f, s, b, n FROM v");  // lent out: a fresh statement
    ASSERT_TRUE(nested);
    EXPECT_NE(nested->handle(), first);
  }
  // Overwriting st destroys the lent statement, which gives it back to the cache.
  st = std::expected<tolvane_store::Statement, tolvane_store::sqlite::SqliteError>();
  auto again = c.cached("SELECT i, f, s, b, n FROM v");
  EXPECT_EQ(again->handle(), first);  // given back, reset, and reused
  // The table has one row and this handle had already stepped to it, so getting a row again proves
  // the reset.
  ASSERT_TRUE(*again->step());
}

}  // namespace
