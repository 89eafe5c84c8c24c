/*
 * Checks that a connection opened with a batched log still keeps SQLite's promise: when COMMIT
 * returns, the transaction is in the log file. The fixture pairs such a writer with a plain SQLite
 * reader on the same database. Results are checked twice, through that reader and through a copy
 * of the files on disk, which can show only what has left the writer's memory. Later tests cover
 * rolled-back frames and connections that have no log to hold.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "helpers.hpp"
#include "store/sqlite.hpp"
#include "store/sqlite_wal_writes.hpp"

namespace {

namespace fs = std::filesystem;
using store_test::TempDir;
using tolvane_store::sqlite::Connection;
using tolvane_store::sqlite::OpenMode;

// A failed ASSERT returns from this helper only; the failure is recorded and the calling test runs
// on.
void exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << (msg ? msg : "");
  sqlite3_free(msg);
}

// Gives the first column of the first row, or -1 when there is no row, which no count can equal.
std::int64_t one(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  std::int64_t v = -1;
  if (st && sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return v;
}

// Without the CREATE flag a missing file is an error rather than a new empty database. The caller
// closes the handle.
sqlite3* open_plain(const fs::path& p) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  return db;
}

// What a process killed now would leave: the database and its log as they are on disk, opened
// elsewhere (SQLite recovers the log's committed frames).
std::int64_t rows_after_copy(const fs::path& dir, const fs::path& db, const std::string& sql) {
  // The counter gives each call a fresh directory, since copy_file refuses to overwrite an
  // existing file.
  static int copies = 0;
  const fs::path copy = dir / ("copy-" + std::to_string(++copies));
  fs::create_directories(copy);
  fs::copy_file(db, copy / "db.sqlite");
  // The log must keep the database's name plus -wal to be found. The -shm index is not copied, so
  // SQLite has to rebuild it from the log alone.
  fs::copy_file(fs::path(db.string() + "-wal"), copy / "db.sqlite-wal");
  sqlite3* c = open_plain(copy / "db.sqlite");
  const std::int64_t v = one(c, sql);
  sqlite3_close(c);
  return v;
}

struct Fixture {
  TempDir t;
  fs::path path = t.path() / "db.sqlite";
  std::unique_ptr<Connection> writer;
  sqlite3* w = nullptr;
  sqlite3* reader = nullptr;

  Fixture() {
    auto c = Connection::open(path, OpenMode::ReadWriteCreate, 16, /*batched_log=*/true);
    EXPECT_TRUE(c);
    writer = std::move(*c);
    w = writer->handle();
    // With automatic checkpoints off, commits stay in the log instead of moving into the database
    // file, so the checks depend on the log's content.
    exec(w, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 0;");
    exec(w, "CREATE TABLE t (id INTEGER PRIMARY KEY, k TEXT, v BLOB); CREATE INDEX t_k ON t (k);");
    reader = open_plain(path);
  }
  // This body runs before the members are destroyed, so both connections are closed while the
  // temporary directory still exists.
  ~Fixture() {
    sqlite3_close(reader);
    writer.reset();
  }
};

TEST(SqliteWalWrites, EveryCommitIsInTheLogWhenItsCommitReturns) {
  Fixture f;
  std::int64_t rows = 0, bytes = 0;
  // One small row; a blob larger than one write piece; a transaction larger than the buffer.
  struct Step {
    int rows;
    int blob;
  };
  for (Step s : {Step{1, 10}, Step{1, 300 * 1024}, Step{40, 200 * 1024}, Step{500, 100}}) {
    SCOPED_TRACE(s.rows);
    exec(f.w, "BEGIN IMMEDIATE");
    for (int i = 0; i < s.rows; ++i)
      exec(f.w, "INSERT INTO t (k, v) VALUES (hex(randomblob(8)), zeroblob(" + std::to_string(s.blob) + "))");
    exec(f.w, "COMMIT");
    rows += s.rows;
    // The cast widens before multiplying. The third step alone adds 40 * 204800 = 8192000 bytes.
    bytes += static_cast<std::int64_t>(s.rows) * s.blob;
    // Expected counts run 1, 2, 42, 542. No flush is called before these checks, so COMMIT itself
    // must have written everything out.
    EXPECT_EQ(one(f.reader, "SELECT count(*) FROM t"), rows);
    EXPECT_EQ(one(f.reader, "SELECT sum(length(v)) FROM t"), bytes);
    EXPECT_EQ(rows_after_copy(f.t.path(), f.path, "SELECT count(*) FROM t"), rows);
  }
  EXPECT_EQ(tolvane_store::sqlite::flush_wal_writes(f.w), SQLITE_OK);
  // TRUNCATE copies the log into the database file and cuts the log to zero length, so the next
  // count no longer relies on the log.
  exec(f.w, "PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(one(f.reader, "SELECT count(*) FROM t"), rows);
}

TEST(SqliteWalWrites, FramesOfARolledBackTransactionLeaveLaterCommitsWhole) {
  Fixture f;
  // A page cache of a few pages makes the large transaction write frames before it ends.
  exec(f.w, "PRAGMA cache_size = 8");
  exec(f.w, "INSERT INTO t (k, v) VALUES ('kept', zeroblob(100))");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    exec(f.w, "BEGIN IMMEDIATE");
    // About 900000 bytes of blobs exceed eight pages even at SQLite's largest page size of 65536,
    // so pages spill into the log before the rollback.
    for (int i = 0; i < 300; ++i) exec(f.w, "INSERT INTO t (k, v) VALUES (hex(randomblob(16)), randomblob(3000))");
    exec(f.w, "ROLLBACK");
    // Only the middle round flushes between the rollback and the next commit, so that commit is
    // tested both with and without a flush before it.
    if (round == 1) {
      EXPECT_EQ(tolvane_store::sqlite::flush_wal_writes(f.w), SQLITE_OK);
    }
    exec(f.w, "INSERT INTO t (k, v) VALUES ('after-" + std::to_string(round) + "', zeroblob(10))");
    // One kept row plus one per finished round: 2 after round 0, 4 after round 2. A larger count
    // would mean that rolled-back rows had come back.
    EXPECT_EQ(one(f.reader, "SELECT count(*) FROM t"), round + 2);
    EXPECT_EQ(rows_after_copy(f.t.path(), f.path, "SELECT count(*) FROM t"), round + 2);
  }
  exec(f.w, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_stmt* st = nullptr;
  // The integrity check also compares index t_k with its table, which a row count would not do. It
  // yields the single row ok when it finds nothing wrong.
  ASSERT_EQ(sqlite3_prepare_v2(f.reader, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
  sqlite3_finalize(st);
  EXPECT_EQ(one(f.reader, "SELECT count(*) FROM t WHERE k LIKE 'after-%'"), 3);
}

TEST(SqliteWalWrites, OnlyTheLogOfABatchedConnectionIsHeld) {
  Fixture f;
  // A connection on the system VFS, and the batched one before its log exists, hold nothing.
  EXPECT_EQ(tolvane_store::sqlite::flush_wal_writes(f.reader), SQLITE_OK);
  TempDir other;
  auto c = Connection::open(other.path() / "x.sqlite", OpenMode::ReadWriteCreate, 4, true);
  ASSERT_TRUE(c);
  // Having nothing to flush counts as success, so callers need not know whether a log exists yet.
  EXPECT_EQ(tolvane_store::sqlite::flush_wal_writes((*c)->handle()), SQLITE_OK);
  // In rollback-journal mode the batched connection writes as SQLite does.
  exec((*c)->handle(), "CREATE TABLE a (x); INSERT INTO a VALUES (1), (2);");
  sqlite3* plain = open_plain(other.path() / "x.sqlite");
  // The sum 1 + 2 = 3 is read through a separate connection, with no flush after the insert.
  EXPECT_EQ(one(plain, "SELECT sum(x) FROM a"), 3);
  sqlite3_close(plain);
}

}  // namespace
