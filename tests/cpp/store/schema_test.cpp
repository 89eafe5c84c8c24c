/*
 * Checks the database that opening a store leaves behind, whether the home was new or held an
 * older schema. Most upgrade cases build a file at a chosen version with make_db_at, let the store
 * open it and run the remaining scripts, and then read the file through RawDb, outside the store.
 * A fresh home's schema is the measure that upgraded files are compared with. The other cases
 * cover the copy made before a migration, the progress lines on stderr, openings that must fail
 * and leave the old version in place, and the keys and cascades of the finished schema.
 * TOLVANE_NO_MIGRATION_BACKUP decides whether a migration writes that copy, so upgrade tests set
 * it for themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <set>

#include "helpers.hpp"
#include "store/open.hpp"
#include "store/schema.hpp"

namespace {

using namespace store_test;
using tolvane_store::Store;
using tolvane_store::error::Kind;
namespace schema = tolvane_store::schema;

// A database file at schema version n, made by running the first n scripts.
void make_db_at(const fs::path& home, int n) {
  fs::create_directories(home);
  RawDb raw(home / "db.sqlite");
  // The journal mode is kept in the database file, so the store finds it in WAL mode after this
  // connection has closed.
  raw.exec("PRAGMA journal_mode=WAL");
  // The script at index i takes the schema from version i to i + 1, so n = 5 runs indexes 0 to 4.
  // n must not be greater than the number of scripts.
  for (int i = 0; i < n; ++i) raw.exec(std::string(schema::MIGRATIONS[i].view()));
  // An opening goes by this number to tell how old the file is, so it has to match the scripts
  // that ran.
  raw.exec("PRAGMA user_version = " + std::to_string(n));
}

// Takes the CREATE text SQLite stores for each object, so an upgrade has to end with the same text
// as a fresh database, not just with equivalent tables. Sorting by type and name keeps the order
// of creation out of the comparison.
std::vector<std::vector<std::string>> schema_of(const fs::path& db) {
  RawDb raw(db);
  return raw.rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
}

TEST(Schema, FreshHomeHasExactlyTheSchema) {
  TempDir t;
  auto s = open_ok(t.path());
  ASSERT_TRUE(s);
  // SQLite keeps foreign_keys per connection and not in the file, so it has to be asked on the
  // store's own connection; RawDb would report its own setting.
  auto fk = s->write([](tolvane_store::Connection& c) -> std::expected<int64_t, tolvane_store::StoreError> {
    auto st = c.prepare("PRAGMA foreign_keys");
    auto v = st->one_int64();
    if (!v) return std::unexpected(tolvane_store::StoreError(v.error()));
    return *v;
  });
  ASSERT_TRUE(fk);
  EXPECT_EQ(*fk, 1);
  // Closes the store before the file is read from outside.
  s.reset();

  RawDb raw(t.path() / "db.sqlite");
  std::vector<std::string> tables;
  for (auto& r : raw.rows("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")) {
    tables.push_back(r[0]);
  }
  // sqlite_sequence is SQLite's own table, present because some table uses AUTOINCREMENT. A table
  // added to the schema has to be added here, in name order.
  EXPECT_EQ(tables, (std::vector<std::string>{
                        "artifact", "backfill", "event", "expectation", "flow", "kv", "log",
                        "rule", "rule_firing", "run", "run_message", "run_param", "run_param_key", "run_state", "schedule",
                        "schedule_skip", "sqlite_sequence", "task_run", "task_run_state",
                        "task_state", "variable", "worker", "worker_flow"}));
  std::set<std::string> indexes;
  // Indexes that SQLite makes by itself for PRIMARY KEY and UNIQUE have no SQL text, so this
  // condition leaves them out.
  for (auto& r : raw.rows("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL")) {
    indexes.insert(r[0]);
  }
  EXPECT_EQ(indexes, (std::set<std::string>{
                         "run_flow_id", "run_state_id",
                         "run_name", "run_state_run", "task_run_state_task", "log_run",
                         "task_run_state_id", "log_task_run", "schedule_flow", "run_schedule",
                         "run_backfill", "event_time", "event_kind", "event_resource",
                         "rule_firing_rule", "artifact_run", "artifact_task", "artifact_key",
                         "run_flow_state", "expectation_open", "expectation_rule_key",
                         "artifact_by_key", "event_flow", "run_unique_key", "run_host_start",
                         "task_run_run_state", "event_run_id", "run_parent_run_id",
                         "run_schedule_id", "run_scheduled_time", "run_message_run_topic",
                         "run_retention", "log_time", "task_run_result_ref",
                         "run_flow_total_time", "run_start_or_created",
                         "run_flow_start_or_created", "run_state_name", "run_flow_state_name",
                         "task_run_flow_id", "run_host_end", "run_schedule_open", "run_schedule_end",
                         "run_param_run", "run_untimed_end", "run_flow_untimed_end"}));
  // No index of the run table names a list of constants (IN, NOT IN): every insert and move of a
  // run evaluates the conditions of its partial indexes, and such a list is built into a
  // temporary table at each run of the statement.
  EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'run' AND "
                     "upper(sql) LIKE '% IN (%'"),
            std::vector<std::vector<std::string>>{});
  EXPECT_EQ(raw.rows("SELECT type, name, tbl_name FROM sqlite_master WHERE type IN ('view','trigger') ORDER BY name"),
            (std::vector<std::vector<std::string>>{{"trigger", "run_param_of_changed_run", "run"}}));
  EXPECT_EQ(raw.one("PRAGMA user_version"), std::to_string(schema::SCHEMA_VERSION));
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
  // 2 is incremental. SQLite takes this setting on only before the first table is made or through
  // a VACUUM, so it cannot simply be turned on later.
  EXPECT_EQ(raw.one("PRAGMA auto_vacuum"), "2");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM pragma_table_info('run')"), "35");
  std::vector<std::string> task_run_cols;
  for (auto& r : raw.rows("SELECT name FROM pragma_table_info('task_run')")) task_run_cols.push_back(r[0]);
  // The columns come in the order of the table, so this pins their order as well as their names.
  EXPECT_EQ(task_run_cols,
            (std::vector<std::string>{"id", "external_id", "run_id", "name", "task_key",
                                      "dynamic_key", "pass", "state_type", "state_name",
                                      "state_message", "state_details", "state_timestamp",
                                      "failure_count", "crash_count", "created_at", "start_time",
                                      "end_time", "total_run_time", "parents", "result_ref",
                                      "input_hash", "flow_id", "replays", "replayed_pass"}));
  // Both flags matter: unique lets a schedule's time have one run, and partial means that the
  // index covers only the rows that meet its condition.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM pragma_index_list('run') WHERE name='run_schedule' AND "
                    "\"unique\"=1 AND partial=1"),
            "1");
}

TEST(Schema, ReopenIsIdempotentAndEveryOlderVersionUpgrades) {
  TempDir fresh;
  { auto s = open_ok(fresh.path()); }
  auto expected = schema_of(fresh.path() / "db.sqlite");
  {
    auto s = open_ok(fresh.path());  // a second opening changes nothing
  }
  EXPECT_EQ(schema_of(fresh.path() / "db.sqlite"), expected);
  // Neither making a new database nor opening a current one is a migration, so no copy is written.
  EXPECT_FALSE(fs::exists(fresh.path() / "backups"));

  EnvVar skip("TOLVANE_NO_MIGRATION_BACKUP", "1");
  // Each version from 1 to the one before the current is upgraded in a home of its own, so a
  // script that works only after a certain start is named by the version in the message.
  for (int n = 1; n < schema::SCHEMA_VERSION; ++n) {
    TempDir t;
    make_db_at(t.path(), n);
    { auto s = open_ok(t.path()); ASSERT_TRUE(s) << "from version " << n; }
    EXPECT_EQ(schema_of(t.path() / "db.sqlite"), expected) << "from version " << n;
    RawDb raw(t.path() / "db.sqlite");
    EXPECT_EQ(raw.one("PRAGMA user_version"), std::to_string(schema::SCHEMA_VERSION));
  }
}

TEST(Schema, DataStepsOfScriptsNineToEleven) {
  TempDir t;
  make_db_at(t.path(), 8);
  {
    RawDb raw(t.path() / "db.sqlite");
    // Rows for each step to work on: runs 10 and 11 share schedule 5 and time 100, run 12 has the
    // time but no schedule, task run 8 has no state, and the second event names run 99, which does
    // not exist.
    raw.exec(R"(
      INSERT INTO flow (id, external_id, project, name, module, source_dir, created_at, last_seen_at)
        VALUES (1, x'01', 'p', 'f', 'm', '/s', 0, 0);
      INSERT INTO run (id, external_id, flow_id, name, created_at, schedule_id, scheduled_time)
        VALUES (10, x'10', 1, 'a', 0, 5, 100), (11, x'11', 1, 'b', 0, 5, 100), (12, x'12', 1, 'c', 0, NULL, 100);
      INSERT INTO task_run (id, external_id, run_id, name, task_key, dynamic_key, state_type, created_at)
        VALUES (7, x'07', 10, 't', 'k', 'k-0', 'Completed', 0), (8, x'08', 10, 't', 'k', 'k-1', NULL, 0);
      INSERT INTO task_run_state (task_run_id, type, name, timestamp) VALUES (7, 'Completed', 'Completed', 1);
      INSERT INTO log (run_id, task_run_id, level, logger, timestamp, message) VALUES (10, 7, 20, 'l', 1, 'm');
      INSERT INTO event (external_id, kind, timestamp, run_id) VALUES (x'e1', 'run.completed', 1, 10);
      INSERT INTO event (external_id, kind, timestamp, run_id) VALUES (x'e2', 'run.completed', 1, 99);
    )");
  }
  EnvVar skip("TOLVANE_NO_MIGRATION_BACKUP", "1");
  { auto s = open_ok(t.path()); ASSERT_TRUE(s); }
  RawDb raw(t.path() / "db.sqlite");
  // 9: an event gets its run's flow; one whose run is gone keeps NULL.
  EXPECT_EQ(raw.rows("SELECT external_id = x'e1', flow_id FROM event ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"1", "1"}, {"0", "NULL"}}));
  // 10: task runs keep ids and states, pass 0; their history still points at them.
  EXPECT_EQ(raw.rows("SELECT id, pass, state_type FROM task_run ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"7", "0", "Completed"}, {"8", "0", "NULL"}}));
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM task_run_state WHERE task_run_id = 7"), "1");
  // The names the rebuild of task_run works under must not stay in the finished schema.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('task_run_new', 'task_run_rebuild_guard')"), "0");
  // The same run and keys as task run 7, which has pass 0, are accepted with pass 1; a second row
  // with pass 1 is refused. So pass is part of the unique key.
  raw.exec("INSERT INTO task_run (external_id, run_id, name, task_key, dynamic_key, pass, created_at) VALUES (x'09', 10, 't', 'k', 'k-0', 1, 0)");
  char* err = nullptr;
  EXPECT_NE(sqlite3_exec(raw.db, "INSERT INTO task_run (external_id, run_id, name, task_key, dynamic_key, pass, created_at) VALUES (x'0a', 10, 't', 'k', 'k-0', 1, 0)", nullptr, nullptr, &err), SQLITE_OK);
  // SQLite allocates the message and the caller frees it. This has to happen before err is used
  // for the next call, which overwrites the pointer.
  sqlite3_free(err);
  // 11: the earlier run keeps the fire, the later one is unlinked; both remain.
  EXPECT_EQ(raw.rows("SELECT id, schedule_id FROM run ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"10", "5"}, {"11", "NULL"}, {"12", "NULL"}}));
  // Run 10 still holds schedule 5 at time 100, so the new unique index refuses another run for
  // that fire.
  EXPECT_NE(sqlite3_exec(raw.db, "INSERT INTO run (external_id, flow_id, name, created_at, schedule_id, scheduled_time) VALUES (x'13', 1, 'd', 0, 5, 100)", nullptr, nullptr, &err), SQLITE_OK);
  sqlite3_free(err);
}

TEST(Schema, PreMigrationCopyAndItsSwitch) {
  struct Case {
    const char* env;
    bool copy;
  };
  // Only the value "1" turns the copy off: with the variable unset, or set to "true" or "yes", the
  // copy is still written.
  for (auto [env, copy] : {Case{nullptr, true}, Case{"1", false}, Case{"true", true}, Case{"yes", true}}) {
    TempDir t;
    make_db_at(t.path(), 5);
    EnvVar e("TOLVANE_NO_MIGRATION_BACKUP", env);
    testing::internal::CaptureStderr();
    { auto s = open_ok(t.path()); ASSERT_TRUE(s); }
    std::string err = testing::internal::GetCapturedStderr();
    std::vector<fs::path> copies;
    // Iterating over a folder that does not exist would throw, and without a copy there need not
    // be one.
    if (fs::exists(t.path() / "backups")) {
      for (auto& d : fs::directory_iterator(t.path() / "backups")) copies.push_back(d.path());
    }
    ASSERT_EQ(copies.size(), copy ? 1u : 0u) << (env ? env : "unset");
    if (copy) {
      std::string name = copies[0].filename();
      EXPECT_TRUE(name.starts_with("pre-migration-v5-") && name.ends_with(".sqlite")) << name;
      // The time in the name changes with each run, so only the length of the whole name is
      // compared with the pattern.
      EXPECT_EQ(name.size(), std::string("pre-migration-v5-YYYYMMDD-HHMMSS.sqlite").size());
      EXPECT_NE(err.find("tolvane: the store is at schema 5 and this version needs " +
                                 std::to_string(schema::SCHEMA_VERSION) + "; wrote a copy to " + copies[0].string()), std::string::npos);
      RawDb raw(copies[0]);
      // The copy still has the old version, which shows that it was taken before the first script
      // ran.
      EXPECT_EQ(raw.one("PRAGMA user_version"), "5");
    }
  }
}

// The connection that migrated is closed before the store serves, and what it wrote is copied into
// the database as it closes: the writer begins on an empty log, as after a plain start, instead of
// keeping the migration's caches and a log of every page it rewrote.
TEST(Schema, TheMigrationsConnectionIsClosedBeforeTheStoreServes) {
  TempDir t;
  make_db_at(t.path(), 5);
  // Two thousand rows give the migration pages to rewrite, so a log left behind would have
  // something in it.
  RawDb(t.path() / "db.sqlite")
      .exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
            "INSERT INTO flow (external_id, project, name, module, source_dir, created_at, last_seen_at) "
            "SELECT randomblob(16), 'p', 'f' || i, 'm', '/src', 1, 1 FROM n");
  EnvVar e("TOLVANE_NO_MIGRATION_BACKUP", "1");
  testing::internal::CaptureStderr();
  auto s = open_ok(t.path());
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s);
  std::error_code ec;
  // Measured while the store is still open, since SQLite normally removes the log when the last
  // connection closes and the check would then prove nothing. An error code stands for a log that
  // is not there, which is as good as an empty one.
  const auto wal = fs::file_size(t.path() / "db.sqlite-wal", ec);
  EXPECT_TRUE(ec || wal == 0) << wal << " bytes of log after the migration";
  RawDb raw(t.path() / "db.sqlite");
  EXPECT_EQ(raw.one("PRAGMA user_version"), std::to_string(schema::SCHEMA_VERSION));
  EXPECT_EQ(raw.one("SELECT count(*) FROM flow"), "2000");
}

// The start-up of an older store says that it migrates, from which schema to which, how far each
// long step is (the copy, the migration's number of all of them) and when it is done, in single
// lines with the store's prefix; a new store's start-up says nothing of it.
TEST(Schema, AMigratingStartUpSaysHowFarItIs) {
  namespace op = tolvane_store::open;
  const std::string n = std::to_string(schema::SCHEMA_VERSION);
  // The number of scripts still to run: one for each version after 5.
  const std::string of = std::to_string(schema::SCHEMA_VERSION - 5);
  // With no wait between reports even a short step prints its progress, so the lines below do not
  // depend on how slow the machine is.
  op::set_test_progress_every(std::chrono::milliseconds(0));
  std::string err, fresh_err;
  {
    TempDir t;
    make_db_at(t.path(), 5);
    EnvVar e("TOLVANE_NO_MIGRATION_BACKUP", nullptr);
    testing::internal::CaptureStderr();
    { auto s = open_ok(t.path()); ASSERT_TRUE(s); }
    err = testing::internal::GetCapturedStderr();
  }
  {
    TempDir t;
    testing::internal::CaptureStderr();
    { auto s = open_ok(t.path()); ASSERT_TRUE(s); }
    fresh_err = testing::internal::GetCapturedStderr();
  }
  // The setting lies outside any one store, so it is put back for the tests that follow.
  op::set_test_progress_every(std::nullopt);
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  // getline drops the line ends, so the last one is checked on the text itself. The check before
  // it makes sure that the text is not empty, as back() requires.
  ASSERT_EQ(err.back(), '\n');
  bool copying = false, started = false, stepped = false;
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("tolvane: ")) << line;
    // The times in these lines vary, so the start and the end of a line are matched and the number
    // between them is left open.
    if (line.starts_with("tolvane: writing the pre-migration copy ") && line.ends_with(" s so far")) copying = true;
    if (line == "tolvane: migrating the store from schema 5 to " + n + " (" + of + " migrations)") started = true;
    if (line.starts_with("tolvane: migration ") && line.find(" of " + of + " (to schema ") != std::string::npos &&
        line.ends_with(" s so far"))
      stepped = true;
  }
  EXPECT_TRUE(copying) << err;
  EXPECT_TRUE(started) << err;
  EXPECT_TRUE(stepped) << err;
  EXPECT_TRUE(lines.back().starts_with("tolvane: migrated the store to schema " + n + " in ")) << err;
  // The stem covers "migrating", "migrated" and "migration" alike.
  EXPECT_EQ(fresh_err.find("migrat"), std::string::npos) << fresh_err;
}

TEST(Schema, FailedPreMigrationCopyStopsTheMigration) {
  TempDir t;
  make_db_at(t.path(), 5);
  // A plain file takes the name of the backup folder, so the copy cannot be written there.
  std::ofstream(t.path() / "backups") << "not a folder";
  EnvVar e("TOLVANE_NO_MIGRATION_BACKUP", nullptr);
  auto s = Store::open(t.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), Kind::Migration);
  std::string m = s.error().message();
  // The message is checked up to the time in the file name and again from the advice at its end;
  // the cause reported between them is left open.
  EXPECT_TRUE(m.starts_with("migration failed: could not write the pre-migration copy " +
                            (t.path() / "backups" / "pre-migration-v5-").string()))
      << m;
  EXPECT_TRUE(m.ends_with("; free disk space, or set TOLVANE_NO_MIGRATION_BACKUP=1 to migrate without it")) << m;
  RawDb raw(t.path() / "db.sqlite");
  // The version is unchanged because a copy that fails stops the opening before any script has
  // run.
  EXPECT_EQ(raw.one("PRAGMA user_version"), "5");
}

TEST(Schema, NewerSchemaIsRefusedAndFailedMigrationRollsBack) {
  {
    TempDir t;
    make_db_at(t.path(), schema::SCHEMA_VERSION);
    const std::string newer = std::to_string(schema::SCHEMA_VERSION + 1);
    { RawDb raw(t.path() / "db.sqlite"); raw.exec("PRAGMA user_version = " + newer); }
    auto s = Store::open(t.path());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), Kind::Downgrade);
    EXPECT_EQ(s.error().message(), "database schema version " + newer + " is newer than this library supports (" +
                                       std::to_string(schema::SCHEMA_VERSION) + "); upgrade tolvane");
    // The version is refused before anything is written, so there is no copy either.
    EXPECT_FALSE(fs::exists(t.path() / "backups"));
  }
  {
    TempDir t;
    make_db_at(t.path(), 8);
    { RawDb raw(t.path() / "db.sqlite");
      // Run 404 does not exist, so this row breaks the foreign key that the migration checks.
      raw.exec("INSERT INTO run_state (run_id, type, name, timestamp) VALUES (404, 'Running', 'Running', 0)"); }
    EnvVar skip("TOLVANE_NO_MIGRATION_BACKUP", "1");
    auto s = Store::open(t.path());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "migration failed: run_state references a missing row in run");
    RawDb raw(t.path() / "db.sqlite");
    // The version and the tables go back together: the file is at 8 again and task_run has no pass
    // column, though the scripts after 8 add one.
    EXPECT_EQ(raw.one("PRAGMA user_version"), "8");
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM pragma_table_info('task_run') WHERE name = 'pass'"), "0");
  }
}

TEST(Schema, KeysCascadesAndOrdinals) {
  TempDir t;
  auto s = open_ok(t.path());
  ASSERT_TRUE(s);
  // Artifacts a2 and a3 both have a NULL key and are both accepted, because NULLs do not collide
  // in a unique index. The two messages get ordinals 1 and 2.
  ASSERT_TRUE(write_sql(*s, R"(
    INSERT INTO flow (id, external_id, project, name, module, source_dir, created_at, last_seen_at)
      VALUES (1, x'01', 'p', 'f', 'm', '/s', 0, 0);
    INSERT INTO run (id, external_id, flow_id, name, created_at) VALUES (10, x'10', 1, 'a', 0);
    INSERT INTO artifact (external_id, run_id, kind, key, data, created_at, updated_at)
      VALUES (x'a1', 10, 'k', 'same', 'd', 0, 0), (x'a2', 10, 'k', NULL, 'd', 0, 0), (x'a3', 10, 'k', NULL, 'd', 0, 0);
    INSERT INTO run_message (run_id, topic, payload, created_at) VALUES (10, 't', 'p', 0), (10, 't', 'p', 0);
    INSERT INTO event (external_id, kind, timestamp, run_id, flow_id) VALUES (x'e1', 'x', 0, 10, 1);
  )"));
  // Two keyed artifacts of the flow body collide.
  EXPECT_FALSE(write_sql(*s, "INSERT INTO artifact (external_id, run_id, kind, key, data, created_at, updated_at) VALUES (x'a4', 10, 'k', 'same', 'd', 0, 0)"));
  // An ordinal is never handed out again.
  ASSERT_TRUE(write_sql(*s, "DELETE FROM run_message WHERE ordinal = 2; INSERT INTO run_message (run_id, topic, payload, created_at) VALUES (10, 't', 'p', 0)"));
  // Deleting the flow cascades to runs and their rows; events stay.
  ASSERT_TRUE(write_sql(*s, "DELETE FROM flow WHERE id = 1"));
  s.reset();
  RawDb raw(t.path() / "db.sqlite");
  // Ordinal 2 was the highest when it was deleted, and the next message still got 3. SQLite keeps
  // the highest number in sqlite_sequence, where it outlives the rows that the cascade removed.
  EXPECT_EQ(raw.one("SELECT seq FROM sqlite_sequence WHERE name = 'run_message'"), "3");
  // Counts cannot be negative, so a sum of 0 shows that each of the three tables is empty.
  EXPECT_EQ(raw.one("SELECT (SELECT COUNT(*) FROM run) + (SELECT COUNT(*) FROM artifact) + (SELECT COUNT(*) FROM run_message)"), "0");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM event"), "1");
}

}  // namespace
