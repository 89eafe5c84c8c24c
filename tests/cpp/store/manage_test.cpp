/*
 * Exercises the upkeep of a store: backups, vacuuming, row counts and file sizes. Each test that
 * needs a store opens one in its own temporary home, changes it through the writer connection, and
 * often checks the result through a raw sqlite3 handle, so that the store's own reading code is
 * not its only witness. The backup tests steer timing with a hook that runs between taking the
 * snapshot and finishing the copy; the hook and the test body share flags, guarded by a mutex or
 * atomic.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "helpers.hpp"
#include "store/schema.hpp"

namespace {

using namespace store_test;
using tolvane_store::Store;
using tolvane_store::manage::ProjectCounts;
using tolvane_store::manage::ProjectRow;
using tolvane_store::manage::TableCounts;
using tolvane_store::manage::utc_stamp;

// Stamps are UTC, made from microseconds since 1970.
TEST(Manage, UtcStamp) {
  EXPECT_EQ(utc_stamp(0), "19700101-000000");
  EXPECT_EQ(utc_stamp(1700000000000000), "20231114-221320");
  // One microsecond before the epoch belongs to the second before it; a division that rounds
  // towards zero would give 19700101-000000.
  EXPECT_EQ(utc_stamp(-1), "19691231-235959");
  EXPECT_EQ(utc_stamp(1767605400000000), "20260105-093000");
  EXPECT_EQ(utc_stamp(951782400000000), "20000229-000000");  // leap day
}

TEST(Manage, BackupsAreNamedUniquelyAndListedOldestFirst) {
  TempDir t;
  auto s = open_ok(t.path());
  ASSERT_TRUE(s);
  // A home that has no backup yet gives an empty list, not an error.
  auto empty = Store::list_backups(t.path());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(write_sql(*s, "INSERT INTO kv (key, value, updated_at) VALUES ('before', 'x', 0)"));
  std::vector<fs::path> made;
  for (int i = 0; i < 3; ++i) {
    auto b = s->backup();
    ASSERT_TRUE(b) << b.error().message();
    made.push_back(*b);
  }
  ASSERT_TRUE(write_sql(*s, "INSERT INTO kv (key, value, updated_at) VALUES ('after', 'x', 0)"));
  // Within one second the names count up; the name is db-STAMP[-n].sqlite.
  std::string n0 = made[0].filename(), n1 = made[1].filename();
  // Three characters of prefix, fifteen of stamp and seven of suffix: the first backup of a second
  // has no counter.
  EXPECT_TRUE(n0.starts_with("db-") && n0.size() == std::string("db-YYYYMMDD-HHMMSS.sqlite").size()) << n0;
  // The clock may tick between two backups, so the counter is checked only when the stamps agree.
  // For example, db-20231114-221320.sqlite is followed by db-20231114-221320-1.sqlite; the first
  // 18 characters are the prefix and the stamp.
  if (made[0].filename().string().substr(3, 15) == made[1].filename().string().substr(3, 15)) {
    EXPECT_EQ(n1, n0.substr(0, 18) + "-1.sqlite");
  }
  EXPECT_EQ(made[0].parent_path(), t.path() / "backups");
  {
    // The last copy was made before 'after' was written and must not hold it. The block closes the
    // handle before the folder is listed.
    RawDb copy(made[2]);
    EXPECT_EQ(copy.one("SELECT group_concat(key) FROM kv"), "before");
    EXPECT_EQ(copy.one("PRAGMA user_version"), std::to_string(tolvane_store::schema::SCHEMA_VERSION));
  }
  // Only db-*.sqlite names are listed; equal times sort by path; older first.
  fs::path dir = t.path() / "backups";
  // Each name misses the pattern at one end: no "db-" at the start or no ".sqlite" at the end.
  for (const char* other : {"db.sqlite", "notes.txt", "db-1.sqlite-wal", "pre-migration-v5-x.sqlite"}) {
    std::ofstream(dir / other) << "x";
  }
  // The match goes by name alone: nothing needs to stand between prefix and suffix, and even a
  // directory is listed.
  std::ofstream(dir / "db-.sqlite") << "x";
  fs::create_directory(dir / "db-dir.sqlite");
  // Both get the same time, far older than the real backups, so they come first and their order
  // rests on the path: "." sorts before "d".
  struct utimbuf old {1000, 1000};
  for (auto* n : {"db-.sqlite", "db-dir.sqlite"}) ::utime((dir / n).c_str(), &old);
  auto list = Store::list_backups(t.path());
  ASSERT_TRUE(list);
  std::vector<fs::path> expected = {dir / "db-.sqlite", dir / "db-dir.sqlite"};
  std::vector<fs::path> rest = made;
  // Creation order cannot be assumed from names: "-" sorts before ".", so by path alone the "-1"
  // copy would precede the one without a counter. Time decides first, down to nanoseconds, and the
  // path only breaks ties.
  std::sort(rest.begin(), rest.end(), [](const fs::path& a, const fs::path& b) {
    struct stat sa, sb;
    ::lstat(a.c_str(), &sa);
    ::lstat(b.c_str(), &sb);
    if (sa.st_mtim.tv_sec != sb.st_mtim.tv_sec) return sa.st_mtim.tv_sec < sb.st_mtim.tv_sec;
    if (sa.st_mtim.tv_nsec != sb.st_mtim.tv_nsec) return sa.st_mtim.tv_nsec < sb.st_mtim.tv_nsec;
    return a < b;
  });
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(*list, expected);
}

// A backup reads a snapshot on a connection of its own: while its copy is being written (held
// here by the test hook, which runs once the snapshot is taken) writes are committed, and the copy
// holds what was queued before the backup and nothing written after.
TEST(Manage, WritesGoOnWhileABackupIsWritten) {
  TempDir t;
  auto s = open_ok(t.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(write_sql(*s, "INSERT INTO kv (key, value, updated_at) VALUES ('before', 'x', 0)"));
  // Guards copying and release, through which the hook and the test body hand control to each
  // other.
  std::mutex m;
  std::condition_variable cv;
  bool copying = false, release = false;
  s->set_backup_hook([&] {
    std::unique_lock lk(m);
    copying = true;
    cv.notify_all();
    // Waiting gives up the mutex, so the test can set release. The time limit keeps a failed test
    // from hanging for ever.
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return release; });
  });
  // Queued, not yet answered, when the backup is asked for: it belongs in the copy.
  std::promise<bool> queued_done;
  s->submit([](tolvane_store::Connection& c) { return exec_on(c, "INSERT INTO kv (key, value, updated_at) VALUES ('queued', 'x', 0)"); },
            [&](std::expected<int64_t, tolvane_store::StoreError> r) { queued_done.set_value(r.has_value()); });
  // Starts as an error so that a backup that never assigned its result cannot pass for a success.
  std::expected<fs::path, tolvane_store::StoreError> copy = std::unexpected(tolvane_store::StoreError(tolvane_store::error::WriterGone{}));
  // Needs a thread of its own, because backup() does not return while the hook holds it.
  std::thread backup([&] { copy = s->backup(); });
  {
    std::unique_lock lk(m);
    // The predicate also covers a hook that ran before this wait began and whose notification was
    // therefore missed.
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return copying; })) << "the backup's snapshot";
  }
  std::promise<bool> during_done;
  auto during = during_done.get_future();
  s->submit([](tolvane_store::Connection& c) { return exec_on(c, "INSERT INTO kv (key, value, updated_at) VALUES ('during', 'x', 0)"); },
            [&](std::expected<int64_t, tolvane_store::StoreError> r) { during_done.set_value(r.has_value()); });
  // If the backup blocked the writer, this would time out. The outcome is only noted here, since
  // the backup must still be released and its thread joined before the test can end.
  const bool committed = during.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(committed) << "a write committed while the copy is held";
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  // After the join, copy can be read without a lock.
  backup.join();
  // Asking after a timeout would block, so the answer is fetched only when it is there.
  if (committed) EXPECT_TRUE(during.get());
  EXPECT_TRUE(queued_done.get_future().get());
  ASSERT_TRUE(copy) << copy.error().message();
  RawDb raw(*copy);
  // The inner ORDER BY makes the joined text predictable, and keys starting with "ids." are left
  // out of the comparison.
  EXPECT_EQ(raw.one("SELECT group_concat(key) FROM (SELECT key FROM kv WHERE key NOT LIKE 'ids.%' ORDER BY key)"), "before,queued");
  EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
  // 2 is SQLite's incremental mode, so the copy keeps the ability to give pages back in steps.
  EXPECT_EQ(raw.one("PRAGMA auto_vacuum"), "2");
  // The copy does not use a write-ahead log, so it is complete as one file.
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "delete");
  RawDb live(t.path() / "db.sqlite");
  EXPECT_EQ(live.one("SELECT COUNT(*) FROM kv WHERE key = 'during'"), "1");
}

// A backup given up while its copy is written (the server stops) is interrupted: it answers an
// error, the partial copy is removed, the writer goes on, and the next backup is whole. One given
// up before it starts writes nothing.
TEST(Manage, ABackupGivenUpIsInterruptedAndLeavesNoFile) {
  TempDir t;
  auto s = open_ok(t.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(write_sql(*s, "INSERT INTO kv (key, value, updated_at) VALUES ('k', 'x', 0)"));
  std::atomic<bool> give_up{false};
  // The flag is raised from inside the hook, so the backup has passed its start and must notice
  // the request midway.
  s->set_backup_hook([&] { give_up = true; });
  auto copy = s->backup(&give_up);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().message(), "the backup was interrupted");
  auto list = Store::list_backups(t.path());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // The listing shows only matching names; looking at the folder itself also catches a partial
  // file under another name.
  EXPECT_TRUE(fs::is_empty(t.path() / "backups"));

  s->set_backup_hook({});
  // The flag is still set and the hook is gone, so this backup is refused at its start.
  EXPECT_FALSE(s->backup(&give_up));
  EXPECT_TRUE(fs::is_empty(t.path() / "backups"));
  ASSERT_TRUE(write_sql(*s, "INSERT INTO kv (key, value, updated_at) VALUES ('after', 'x', 0)"));
  // The caller owns the flag and has to clear it before using it again.
  give_up = false;
  auto whole = s->backup(&give_up);
  ASSERT_TRUE(whole) << whole.error().message();
  RawDb raw(*whole);
  EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM kv WHERE key IN ('k', 'after')"), "2");
}

// The incremental vacuum gives back at most 2000 free pages a call, as one write before it went in
// short steps, and stops when none is left.
TEST(Manage, IncrementalVacuumGivesBackAtMost2000PagesACall) {
  TempDir t;
  auto s = open_ok(t.path());
  ASSERT_TRUE(s);
  // Each value is 4000 characters long, so 3000 rows fill enough pages to pass the check below
  // once they are deleted.
  ASSERT_TRUE(write_sql(*s, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                            "INSERT INTO kv (key, value, updated_at) SELECT 'k' || i, hex(randomblob(2000)), 0 FROM n"));
  ASSERT_TRUE(write_sql(*s, "DELETE FROM kv"));
  // Opens a new handle for each reading and closes it at once, so no connection of the test stays
  // open during a vacuum.
  auto free_pages = [&] { return std::stoll(RawDb(t.path() / "db.sqlite").one("PRAGMA freelist_count")); };
  const auto before = free_pages();
  // There must be clearly more than 2000 free pages, or the first call would not reach its limit.
  // With 3000, the calls would leave 1000 and then 0.
  ASSERT_GT(before, 2500);
  ASSERT_TRUE(s->incremental_vacuum());
  EXPECT_EQ(free_pages(), before - 2000);
  ASSERT_TRUE(s->incremental_vacuum());
  EXPECT_EQ(free_pages(), 0);
  EXPECT_TRUE(s->incremental_vacuum());  // nothing left to give back
}

TEST(Manage, BackupIntoAnUnwritableFolderFails) {
  TempDir t;
  auto s = open_ok(t.path());
  // A plain file takes the folder's name, so the folder cannot be created; this fails even for
  // root, unlike a test by permissions.
  std::ofstream(t.path() / "backups") << "a file where the folder should be";
  auto b = s->backup();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), tolvane_store::error::Kind::Io);
}

TEST(Manage, CountsProjectsAndSizes) {
  TempDir t;
  auto s = open_ok(t.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->table_counts().value(), TableCounts{});
  EXPECT_TRUE(s->list_projects().value().empty());
  // An unknown project counts as zero everywhere and is not an error.
  EXPECT_EQ(s->project_counts("any").value(), ProjectCounts{});

  // Two projects differ only in case, and runs come with and without a start time in six states,
  // so that grouping and filtering both show in the counts.
  ASSERT_TRUE(write_sql(*s, R"(
    INSERT INTO flow (id, external_id, project, name, module, source_dir, created_at, last_seen_at) VALUES
      (1, x'01', 'beta', 'a', 'm', '/s', 0, 0), (2, x'02', 'beta', 'b', 'm', '/s', 0, 0),
      (3, x'03', 'Beta', 'c', 'm', '/s', 0, 0), (4, x'04', 'idle', 'd', 'm', '/s', 0, 0);
    INSERT INTO run (external_id, flow_id, name, created_at, start_time, state_type) VALUES
      (x'10', 2, 'r', 0, 5, 'Running'), (x'11', 1, 'r', 0, 9, 'Completed'),
      (x'12', 1, 'r', 0, NULL, 'Scheduled'), (x'13', 2, 'r', 0, NULL, 'Pending'),
      (x'14', 4, 'r', 0, NULL, 'Paused'), (x'15', 1, 'r', 0, NULL, 'Cancelling');
    INSERT INTO task_run (external_id, run_id, name, task_key, dynamic_key, created_at) VALUES (x'20', 1, 't', 'k', 'k-0', 0);
    INSERT INTO log (run_id, level, logger, timestamp, message) VALUES (1, 20, 'l', 0, 'm'), (1, 20, 'l', 0, 'm');
    INSERT INTO event (external_id, kind, timestamp, flow_id) VALUES (x'30', 'x', 0, 1), (x'31', 'x', 0, NULL);
    INSERT INTO variable (name, value, created_at, updated_at) VALUES ('v', 'x', 0, 0);
    INSERT INTO rule (external_id, name, source, spec, created_at, updated_at) VALUES
      (x'40', 'r', 'ui', '{}', 0, 0), (x'41', 'r', 'code', '{}', 0, 0), (x'42', 'r', 'mcp', '{}', 0, 0);
    INSERT INTO schedule (external_id, flow_id, spec, source, created_at, updated_at) VALUES
      (x'50', 1, '{}', 'code', 0, 0), (x'51', 2, '{}', 'ui', 0, 0);
    INSERT INTO backfill (external_id, flow_id, parameter, start_value, end_value, interval_secs, concurrency, total, created_at)
      VALUES (x'60', 2, 'p', 'a', 'b', 1.0, 1, 1, 0);
  )"));
  // The last two figures leave out what came from code: of the sources ui, code and mcp two rules
  // remain, and of two schedules one.
  EXPECT_EQ(s->table_counts().value(), (TableCounts{6, 1, 2, 2, 0, 1, 2, 1}));
  EXPECT_EQ(s->table_counts()->to_json(),
            "{\"runs\":6,\"task_runs\":1,\"logs\":2,\"events\":2,\"artifacts\":0,\"variables\":1,"
            "\"ui_rules\":2,\"ui_schedules\":1}");
  // Upper case sorts first, and "Beta" and "beta" stay apart. The last member is the latest start
  // among the project's runs: 9 out of 5 and 9 for beta, and none where no run has started.
  EXPECT_EQ(s->list_projects().value(),
            (std::vector<ProjectRow>{{"Beta", {3}, std::nullopt},
                                     {"beta", {1, 2}, 9},
                                     {"idle", {4}, std::nullopt}}));
  // Beta owns flows 1 and 2 and so five of the six runs. The single run of idle is Paused and
  // never started, yet its last figure is 1.
  EXPECT_EQ(s->project_counts("beta").value(), (ProjectCounts{2, 5, 2, 1, 1, 3}));
  EXPECT_EQ(s->project_counts("idle").value(), (ProjectCounts{1, 1, 0, 0, 0, 1}));

  ASSERT_TRUE(write_sql(*s, "DELETE FROM log"));
  EXPECT_TRUE(s->incremental_vacuum());
  EXPECT_TRUE(s->vacuum());
  // Vacuuming rebuilds the file but must not lose rows.
  EXPECT_EQ(s->table_counts()->runs, 6);
  auto sizes = s->file_sizes();
  EXPECT_EQ(sizes.database, fs::file_size(t.path() / "db.sqlite"));
  // fs::file_size throws when the file is missing, so this also requires the log file to exist
  // while the store is open.
  EXPECT_EQ(sizes.wal, fs::file_size(t.path() / "db.sqlite-wal"));
}

}  // namespace
