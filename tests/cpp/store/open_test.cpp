#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "crashed_db.hpp"
#include "helpers.hpp"
#include "store/full_check.hpp"
#include "store/home.hpp"
#include "store/open.hpp"

namespace {

using namespace store_test;
using tolvane_store::Store;
using tolvane_store::error::Kind;
namespace home = tolvane_store::home;
namespace op = tolvane_store::open;

unsigned mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(Home, Resolution) {
  EnvVar h("HOME", "/home/tester");
  {
    EnvVar t("TOLVANE_HOME", nullptr);
    EXPECT_EQ(home::resolve_home(std::nullopt), "/home/tester/.tolvane");
  }
  {
    EnvVar t("TOLVANE_HOME", "");
    EXPECT_EQ(home::resolve_home(std::nullopt), "/home/tester/.tolvane");
  }
  {
    EnvVar t("TOLVANE_HOME", "~/x");
    EXPECT_EQ(home::resolve_home(std::nullopt), "/home/tester/x");
    EXPECT_EQ(home::resolve_home(fs::path("rel/dir")), "rel/dir");  // explicit wins
  }
  {
    EnvVar t("TOLVANE_HOME", "~other/x");
    EXPECT_EQ(home::resolve_home(std::nullopt), "~other/x");
  }
  EXPECT_EQ(home::expand_tilde("~"), "/home/tester");
  EXPECT_EQ(home::expand_tilde(""), "");
  EXPECT_EQ(home::expand_tilde("a/~"), "a/~");
}

TEST(Home, EnsureHomeCreatesPrivateAndNarrows) {
  TempDir t;
  fs::path fresh = t.path() / "a" / "b";
  ::umask(022);
  ASSERT_TRUE(op::ensure_home(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);

  fs::path wide = t.path() / "wide";
  ASSERT_EQ(::mkdir(wide.c_str(), 0755), 0);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(op::ensure_home(wide));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(mode_of(wide), 0700u);
  EXPECT_EQ(err, "tolvane: narrowed " + wide.string() +
                     " to 0700 (was 0755); it holds the store and the secret key\n");

  fs::path ro = t.path() / "ro";
  ASSERT_EQ(::mkdir(ro.c_str(), 0500), 0);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(op::ensure_home(ro));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(mode_of(ro), 0500u);
}

TEST(Lock, SecondOpenInSameProcessNamesOurPid) {
  TempDir t;
  auto s = open_ok(t.path());
  ASSERT_TRUE(s);
  auto again = Store::open(t.path());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::Locked);
  EXPECT_EQ(again.error().message(),
            "the tolvane database at " + t.path().string() +
                " is locked by another process (PID " + std::to_string(::getpid()) +
                "); a server owns the database");
  s.reset();
  EXPECT_TRUE(open_ok(t.path()));  // the lock goes with the store
}

TEST(Lock, HolderWithoutPidIsUnknownAndIsOverwrittenLater) {
  TempDir t;
  fs::path lock = t.path() / "db.lock";
  for (std::string content : {std::string(""), std::string("  \n"), std::string("\xff\xfe")}) {
    {
      std::ofstream(lock, std::ios::trunc) << content;
    }
    int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    auto s = Store::open(t.path());
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("(PID unknown)"), std::string::npos);
    ::close(fd);
  }
  auto s = open_ok(t.path());
  std::ifstream in(lock);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, std::to_string(::getpid()));
}

TEST(Open, EveryDescriptorIsCloseOnExecAndWriterIsNamed) {
  TempDir t;
  auto s = open_ok(t.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->flush());
  // Every descriptor the store opened (lock, database, log, index, readers) is close-on-exec.
  int checked = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (ec || target.string().find(t.path().string()) != 0) continue;
    int flags = ::fcntl(fd, F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC) << target;
    ++checked;
  }
  EXPECT_GE(checked, 3);
  // The writer thread carries its name.
  bool found = false;
  for (auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "tolvane-writer") found = true;
  }
  EXPECT_TRUE(found);
}

TEST(Integrity, NonDatabaseIsMovedAsideWithItsLog) {
  TempDir t;
  fs::path db = t.path() / "db.sqlite";
  std::ofstream(db) << std::string(8192, 'x');
  std::ofstream(t.path() / "db.sqlite-wal") << "committed-but-unreadable";
  testing::internal::CaptureStderr();
  auto s = open_ok(t.path());
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s);
  EXPECT_NE(err.find("warning: tolvane database failed its integrity check; moving it to "),
            std::string::npos);
  int corrupt = 0, corrupt_wal = 0;
  for (auto& e : fs::directory_iterator(t.path())) {
    std::string n = e.path().filename();
    if (n.starts_with("db.sqlite.corrupt-")) {
      if (n.ends_with("-wal")) {
        ++corrupt_wal;
        std::ifstream in(e.path());
        std::string c((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(c, "committed-but-unreadable");
      } else {
        ++corrupt;
        EXPECT_EQ(fs::file_size(e.path()), 8192u);
      }
    }
  }
  EXPECT_EQ(corrupt, 1);
  EXPECT_EQ(corrupt_wal, 1);
  auto counts = s->table_counts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->runs, 0);
}

TEST(Integrity, FailureThatIsNotDamageKeepsTheDatabase) {
  TempDir t;
  // A database path that cannot be opened as a file: an error, not damage.
  ASSERT_TRUE(fs::create_directory(t.path() / "db.sqlite"));
  auto s = Store::open(t.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), Kind::Sqlite);
  EXPECT_TRUE(fs::is_directory(t.path() / "db.sqlite"));
  for (auto& e : fs::directory_iterator(t.path())) {
    EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos);
  }
}

TEST(Integrity, BusyDatabaseIsAnErrorNotDamage) {
  TempDir t;
  fs::path db = t.path() / "db.sqlite";
  RawDb raw(db);
  raw.exec("PRAGMA journal_mode=DELETE; CREATE TABLE x(a); INSERT INTO x VALUES (1);");
  raw.exec("BEGIN EXCLUSIVE; INSERT INTO x VALUES (2);");
  auto v = op::integrity_test(db, std::chrono::milliseconds(50));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), Kind::Sqlite);
  EXPECT_EQ(v.error().get<tolvane_store::error::SqliteError>()->code & 0xff, SQLITE_BUSY);
  raw.exec("ROLLBACK");
  auto ok = op::integrity_test(db, std::chrono::milliseconds(50));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, op::Verdict::Sound);
}

TEST(Integrity, LargeDatabaseWithoutLogGetsTheSizeTest) {
  TempDir t;
  fs::path good = t.path() / "good.sqlite", bad = t.path() / "bad.sqlite";
  {
    RawDb raw(good);
    raw.exec("CREATE TABLE x(a); INSERT INTO x VALUES (1);");
  }
  fs::resize_file(good, 70u << 20);  // sparse: beyond 64 MiB without writing it
  auto v = op::integrity_test(good);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, op::Verdict::Sound);
  std::ofstream(bad) << std::string(4096, 'z');
  fs::resize_file(bad, 70u << 20);
  v = op::integrity_test(bad);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, op::Verdict::Damaged);
}

// After a crash (a write-ahead log left behind) a large database gets the bounded checks at the
// opening and the full check afterwards, on a thread of its own: the opening returns while the
// check is held, and the store serves meanwhile. Damage that only the full check finds is reported
// on standard error; the database stays in place and in use.
TEST(Integrity, LargeDatabaseAfterACrashIsCheckedWholeAfterTheOpening) {
  using tolvane_store::FullCheck;
  using tolvane_store::FullCheckState;
  auto settled = [](Store& s) {
    for (int i = 0; i < 3000 && s.full_check() == FullCheckState::Running; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return s.full_check();
  };
  {
    TempDir t;
    crashed_db::make(t.path(), false);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    FullCheck::set_test_hook([&](const std::string&) {
      std::unique_lock lk(m);
      cv.wait_for(lk, std::chrono::seconds(60), [&] { return release; });
    });
    auto s = open_ok(t.path());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->full_check(), FullCheckState::Running);
    EXPECT_TRUE(write_sql(*s, "INSERT INTO kv (key, value, updated_at) VALUES ('meanwhile', 'x', 0)"));
    EXPECT_EQ(s->kv_get("crashed").value_or(std::nullopt), "x");
    {
      std::lock_guard lk(m);
      release = true;
    }
    cv.notify_all();
    EXPECT_EQ(settled(*s), FullCheckState::Sound) << "the full check, within 30 s";
    FullCheck::set_test_hook({});
  }
  {
    TempDir t;
    crashed_db::make(t.path(), true);
    testing::internal::CaptureStderr();
    auto s = open_ok(t.path());
    ASSERT_TRUE(s);
    const auto state = settled(*s);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(state, FullCheckState::Damaged);
    EXPECT_NE(err.find("warning: tolvane database " + (t.path() / "db.sqlite").string() +
                       " failed its integrity check after start-up ("),
              std::string::npos)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    for (auto& e : fs::directory_iterator(t.path()))
      EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos);
    EXPECT_TRUE(write_sql(*s, "INSERT INTO kv (key, value, updated_at) VALUES ('after', 'x', 0)"));
  }
  {
    // A clean large database owes no full check; a small one gets it at the opening.
    TempDir t;
    crashed_db::make(t.path(), false);
    { auto s = open_ok(t.path()); }
    auto s = open_ok(t.path());
    EXPECT_EQ(s->full_check(), std::nullopt);
  }
}

// The full check holds a snapshot per table, so the log cannot restart while one table is read:
// once the log has grown past its bound during a table's check, the check gives that snapshot up
// and goes on (here at once) at that same table, not at the first, with the tables before it kept
// as found sound; the bound doubles for the next try. It says nothing about it, and its verdict
// is the same.
TEST(Integrity, AFullCheckWhileTheLogGrowsPastItsBoundGoesOnAtThatTable) {
  using tolvane_store::FullCheck;
  using tolvane_store::FullCheckState;
  TempDir t;
  crashed_db::make(t.path(), false);
  FullCheck::set_test_bounds(2000, std::chrono::milliseconds(0));
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> checked;
  int at_log = 0, released = 0;
  FullCheck::set_test_hook([&](const std::string& table) {
    std::unique_lock lk(m);
    checked.push_back(table);
    if (table != "log") return;
    ++at_log;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return released >= at_log; });
  });
  testing::internal::CaptureStderr();
  {
    auto s = open_ok(t.path());
    ASSERT_TRUE(s);
    ASSERT_TRUE(write_sql(*s, "CREATE TABLE blob(x BLOB)"));
    // With the snapshot of the table "log" held, twice: some 3000 pages of log each time, past
    // the first bound (2000 pages) and within the doubled one.
    for (int visit = 1; visit <= 2; ++visit) {
      {
        std::unique_lock lk(m);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return at_log == visit; })) << "visit " << visit;
      }
      EXPECT_TRUE(write_sql(*s, "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 3000) "
                                "INSERT INTO blob SELECT zeroblob(3500) FROM c"));
      {
        std::lock_guard lk(m);
        released = visit;
      }
      cv.notify_all();
    }
    for (int i = 0; i < 3000 && s->full_check() == FullCheckState::Running; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(s->full_check(), FullCheckState::Sound) << "the full check, within 30 s";
  }
  const std::string err = testing::internal::GetCapturedStderr();
  FullCheck::set_test_hook({});
  FullCheck::set_test_bounds(std::nullopt, std::nullopt);
  std::lock_guard lk(m);
  ASSERT_FALSE(checked.empty());
  EXPECT_EQ(checked.front(), "sqlite_schema");
  const auto first_log = std::find(checked.begin(), checked.end(), "log");
  ASSERT_NE(first_log, checked.end());
  ASSERT_NE(first_log, checked.begin() + 1) << "a table checked before \"log\"";
  // Each table once, "log" twice, the second try beginning at it: only "blob", made while the
  // check ran, may come first if the first try listed the tables before it was made (they are
  // listed by name at each try).
  EXPECT_EQ(std::count(checked.begin(), checked.end(), "log"), 2);
  auto next = first_log + 1;
  if (next != checked.end() && *next == "blob") ++next;
  ASSERT_NE(next, checked.end());
  EXPECT_EQ(*next, "log");
  std::vector<std::string> once = checked;
  once.erase(first_log - checked.begin() + once.begin());
  std::sort(once.begin(), once.end());
  EXPECT_EQ(std::adjacent_find(once.begin(), once.end()), once.end()) << "a table checked twice";
  EXPECT_NE(std::find(checked.begin(), checked.end(), "run"), checked.end());
  EXPECT_EQ(err, "");
}

// After a crash the log may hold pages past the end of the database file (the database grew
// since the last checkpoint): the size test of a large file counts the log's room, so a sound
// database is not taken for a truncated one (and moved aside); it owes the full check.
TEST(Integrity, LargeDatabaseWhoseLogHoldsPagesPastItsEndOwesTheFullCheck) {
  TempDir t;
  fs::path db = t.path() / "db.sqlite";
  {
    RawDb raw(db);
    raw.exec("PRAGMA page_size = 65536; CREATE TABLE x(a); INSERT INTO x VALUES (zeroblob(66 * 1024 * 1024));");
    raw.exec("PRAGMA journal_mode = WAL");
    sqlite3_db_config(raw.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    int persist = 1;
    sqlite3_file_control(raw.db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    raw.exec("INSERT INTO x VALUES (zeroblob(2 * 1024 * 1024))");
    EXPECT_GT(std::stoll(raw.one("PRAGMA page_count")) * 65536, static_cast<long long>(fs::file_size(db)));
  }
  ASSERT_GT(fs::file_size(db), 64u << 20);
  auto v = op::integrity_test(db);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, op::Verdict::CheckLater);
}

TEST(Integrity, OnlyCorruptionCodesMeanDamage) {
  struct Case {
    int code;
    bool damage;
  };
  for (auto [code, damage] : {Case{SQLITE_CORRUPT, true}, Case{SQLITE_NOTADB, true},
                              Case{SQLITE_CORRUPT_INDEX, true}, Case{SQLITE_BUSY, false},
                              Case{SQLITE_NOMEM, false}, Case{SQLITE_PERM, false},
                              Case{SQLITE_CANTOPEN, false}, Case{SQLITE_IOERR_READ, false},
                              Case{SQLITE_LOCKED, false}, Case{SQLITE_READONLY, false}}) {
    EXPECT_EQ(op::means_damage(code), damage) << code;
  }
}

TEST(Integrity, UnreadableDatabaseIsNotMoved) {
  if (::geteuid() == 0) GTEST_SKIP() << "file modes do not bind root";
  TempDir t;
  { auto s = open_ok(t.path()); }
  fs::path db = t.path() / "db.sqlite";
  ASSERT_EQ(::chmod(db.c_str(), 0), 0);
  auto s = Store::open(t.path());
  EXPECT_FALSE(s);
  EXPECT_TRUE(fs::exists(db));
}

TEST(Release, WaitsForQueuedWrites) {
  TempDir t;
  {
    auto s = open_ok(t.path());
    ASSERT_TRUE(write_sql(*s, "CREATE TABLE t(x)"));
    std::vector<std::thread> threads;
    auto* raw = s.get();
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([raw, i] {
        for (int k = 0; k < 25; ++k) ASSERT_TRUE(write_sql(*raw, "INSERT INTO t VALUES (" + std::to_string(i * 100 + k) + ")"));
      });
    }
    for (auto& th : threads) th.join();
  }
  RawDb raw(t.path() / "db.sqlite");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM t"), "100");
  // The final checkpoint truncated the log.
  std::error_code ec;
  auto wal = fs::file_size(t.path() / "db.sqlite-wal", ec);
  EXPECT_TRUE(ec || wal == 0);
}

}  // namespace
