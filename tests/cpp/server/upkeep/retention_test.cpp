// Retention on a fixture of old and new rows and files: exactly what is past its age goes, in
// batches, the active index follows the deleted runs, checkpoint files still in use by unfinished
// runs stay whatever their age; scheduled and on-demand backups with their pruning; a pass run
// while the server keeps answering.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "core/time.hpp"
#include "lifecycle_fixture.hpp"
#include "server/upkeep/retention.hpp"
#include "upkeep_fixture.hpp"

namespace {

namespace retention = tolvane_server::retention;
namespace fs = std::filesystem;
using namespace tolvane_server;
constexpr std::int64_t kDay = 86'400'000'000;

void touch(const fs::path& p, std::int64_t mtime_us) {
  std::ofstream(p) << "x";
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = mtime_us / 1'000'000;
  tv[0].tv_usec = tv[1].tv_usec = 0;
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

class Retention : public lifecycle_test::LifecycleTest {
 protected:
  std::int64_t now = tolvane_core::now_micros();

  std::int64_t insert_run(std::int64_t flow_id, const std::string& type, std::int64_t at) {
    const std::string t = std::to_string(at);
    const bool done = type == "Completed" || type == "Failed" || type == "Cancelled" || type == "Crashed";
    sql("INSERT INTO run (external_id, flow_id, name, state_type, state_name, state_timestamp, created_at, "
        "end_time) VALUES (randomblob(16), " + std::to_string(flow_id) + ", 'r', '" + type + "', '" + type + "', " +
        t + ", " + t + ", " + (done ? t : std::string("NULL")) + ")");
    return std::stoll(rows("SELECT MAX(id) FROM run")[0][0]);
  }
  void task_run(std::int64_t run_id, const std::string& ref) {
    sql("INSERT INTO task_run (external_id, run_id, name, task_key, dynamic_key, state_type, created_at, "
        "result_ref) VALUES (randomblob(16), " + std::to_string(run_id) + ", 't', 't', 't-" + ref + "', "
        "'Completed', 0, '" + ref + "')");
  }
  // `n` log lines (or events) at time `at`, through one recursive insert.
  void logs(std::int64_t run_id, int n, std::int64_t at) {
    sql("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " + std::to_string(n) +
        ") INSERT INTO log (run_id, level, logger, timestamp, message) SELECT " + std::to_string(run_id) +
        ", 20, 'l', " + std::to_string(at) + ", 'm' FROM c");
  }
  void events(int n, std::int64_t at) {
    sql("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " + std::to_string(n) +
        ") INSERT INTO event (external_id, kind, timestamp) SELECT randomblob(16), 'custom.x', " +
        std::to_string(at) + " FROM c");
  }
  std::int64_t n(const std::string& query) { return std::stoll(rows(query)[0][0]); }
};

TEST_F(Retention, PassDeletesExactlyWhatIsPastItsAgeInBatches) {
  state->retain_days = 30;
  state->retain_runs_days = 30;
  state->retain_failed_runs_days = 7;
  state->keep_last_runs_per_flow = 0;
  state->retain_checkpoints_days = 7;
  state->backup_every = 0;
  const auto f = flow("etl");
  std::vector<std::int64_t> old_done;
  for (int i = 0; i < 12; ++i) old_done.push_back(insert_run(f, "Completed", now - 40 * kDay));
  const auto failed = insert_run(f, "Failed", now - 10 * kDay);    // past the failed age
  const auto mid = insert_run(f, "Completed", now - 10 * kDay);    // within the run age
  const auto fresh = insert_run(f, "Completed", now - kDay);
  const auto active = insert_run(f, "Pending", now - 40 * kDay);  // unfinished: never deleted
  task_run(old_done[0], "ckpt-gone");
  task_run(mid, "ckpt-mid");
  task_run(active, "ckpt-active");
  logs(fresh, 6001, now - 40 * kDay);
  logs(fresh, 3, now - kDay);
  events(5000, now - 31 * kDay);
  events(2, now);
  ASSERT_TRUE(AppState::reconcile(state));
  EXPECT_EQ(state->index.counts(std::nullopt).runs["Completed"], 14);

  const fs::path storage = home.path() / "storage";
  fs::create_directories(storage);
  const std::int64_t old = now - 10 * kDay;
  for (const char* name : {"ckpt-old", "ckpt-", "ckpt", "xckpt-a", "ckpt-active", "ckpt-mid", "other"})
    touch(storage / name, old);
  touch(storage / "ckpt-new", now);

  const auto counts = retention::pass_once(*state);
  EXPECT_EQ(counts.logs, 6001u);
  EXPECT_EQ(counts.events, 5000u);
  EXPECT_EQ(counts.runs, 13u);
  EXPECT_EQ(counts.batches, 4u);  // logs 5000 + 1001, events 5000 (then an empty one), runs 13
  EXPECT_FALSE(counts.backup);

  EXPECT_EQ(n("SELECT COUNT(*) FROM log"), 3);
  EXPECT_EQ(n("SELECT COUNT(*) FROM event"), 2);
  std::set<std::int64_t> left;
  for (auto& r : rows("SELECT id FROM run")) left.insert(std::stoll(r[0]));
  EXPECT_EQ(left, (std::set<std::int64_t>{mid, fresh, active}));
  EXPECT_FALSE(left.contains(failed));
  EXPECT_EQ(rows("SELECT result_ref FROM task_run WHERE run_id = " + std::to_string(mid))[0][0], "NULL");
  EXPECT_EQ(rows("SELECT result_ref FROM task_run WHERE run_id = " + std::to_string(active))[0][0], "ckpt-active");
  const auto c = state->index.counts(std::nullopt);
  EXPECT_EQ(c.runs.at("Completed"), 2);
  EXPECT_EQ(c.runs.count("Failed") ? c.runs.at("Failed") : 0, 0);

  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(storage)) files.insert(e.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"ckpt", "xckpt-a", "ckpt-active", "other", "ckpt-new"}));
}

// A stop (SIGTERM, Server.stop) sets the stopping flag: the pass checks it before every batch and
// step, so a backlog of expired rows does not keep a stopping server deleting.
TEST_F(Retention, AStoppingServerRunsNoFurtherBatch) {
  state->retain_days = 30;
  state->retain_runs_days = 30;
  state->keep_last_runs_per_flow = 0;
  state->retain_checkpoints_days = 7;
  state->backup_every = 1;
  const auto f = flow("etl");
  const auto r = insert_run(f, "Completed", now - 40 * kDay);
  for (int i = 0; i < 3; ++i) insert_run(f, "Failed", now - 40 * kDay);
  task_run(r, "ckpt-a");
  logs(r, 10, now - 40 * kDay);
  events(10, now - 40 * kDay);
  state->stopping = true;
  const auto counts = retention::pass_once(*state);
  EXPECT_EQ(counts.batches, 0u);
  EXPECT_FALSE(counts.backup);
  EXPECT_EQ(n("SELECT COUNT(*) FROM run"), 4);
  EXPECT_EQ(n("SELECT COUNT(*) FROM log") + n("SELECT COUNT(*) FROM event"), 20);
  EXPECT_EQ(n("SELECT COUNT(*) FROM task_run WHERE result_ref IS NOT NULL"), 1);
  EXPECT_FALSE(fs::exists(home.path() / "backups"));

  state->stopping = false;
  EXPECT_EQ(retention::pass_once(*state).runs, 4u);
}

// The writer's connection calls queue_write(kind) from a trigger of each kind of deletion: the
// first call of a kind queues a write that records "write <kind>", while that piece is still
// running. The trace then shows where, among the rows of that kind, the queued write was served.
struct QueuedWrites {
  tolvane_store::Store* store = nullptr;
  std::set<std::string> queued;
  std::atomic<int> served{0};

  static void call(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* self = static_cast<QueuedWrites*>(sqlite3_user_data(ctx));
    const std::string kind = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    if (!self->queued.insert(kind).second) return;
    self->store->submit(
        [kind](tolvane_store::Connection& c) { return testsql::exec(c, "INSERT INTO trace (what) VALUES ('write " + kind + "')"); },
        [self](std::expected<std::int64_t, tolvane_store::StoreError> r) {
          if (r) ++self->served;
        });
  }
};

// A write queued while a batch is being deleted is served between two of the batch's pieces,
// before its last one: for runs, log lines, events and the clearing of result references. What
// the pass deletes, its batches and the active index are as they were with one command a batch.
TEST_F(Retention, WritesQueuedDuringABatchAreServedBetweenItsPieces) {
  state->retain_days = 30;
  state->retain_runs_days = 30;
  state->keep_last_runs_per_flow = 0;
  state->retain_checkpoints_days = 7;
  const auto f = flow("etl");
  auto many = [&](const std::string& insert_select, int n) {
    sql("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " + std::to_string(n) + ") " +
        insert_select + " FROM c");
  };
  const std::string old = std::to_string(now - 40 * kDay), ended = std::to_string(now - 10 * kDay);
  many("INSERT INTO run (external_id, flow_id, name, state_type, state_name, state_timestamp, created_at, end_time) "
       "SELECT randomblob(16), " + std::to_string(f) + ", 'old', 'Completed', 'Completed', " + old + ", " + old + ", " + old, 520);
  // Runs that stay, whose task runs' result references go.
  many("INSERT INTO run (external_id, flow_id, name, state_type, state_name, state_timestamp, created_at, end_time) "
       "SELECT randomblob(16), " + std::to_string(f) + ", 'ref', 'Completed', 'Completed', " + ended + ", " + ended + ", " + ended, 450);
  sql("INSERT INTO task_run (external_id, run_id, name, task_key, dynamic_key, state_type, created_at, result_ref) "
      "SELECT randomblob(16), id, 't', 't', 't-0', 'Completed', 0, 'ref-' || id FROM run WHERE name = 'ref'");
  const auto owner = insert_run(f, "Running", now);
  logs(owner, 5200, now - 40 * kDay);
  events(5200, now - 40 * kDay);
  ASSERT_TRUE(AppState::reconcile(state));
  ASSERT_EQ(state->index.counts(std::nullopt).runs["Completed"], 970);

  QueuedWrites queue;
  queue.store = store.get();
  sql("CREATE TABLE trace (id INTEGER PRIMARY KEY, what TEXT NOT NULL)");
  const char* kinds[][2] = {{"run", "DELETE ON run"}, {"log", "DELETE ON log"}, {"event", "DELETE ON event"},
                            {"ref", "UPDATE OF result_ref ON task_run WHEN NEW.result_ref IS NULL"}};
  auto on_writer = [&](auto job) {
    auto r = store->write([&](tolvane_store::Connection& c) -> std::expected<void, tolvane_store::StoreError> {
      job(c.handle());
      return {};
    });
    ASSERT_TRUE(r);
  };
  on_writer([&](sqlite3* db) {
    ASSERT_EQ(sqlite3_create_function(db, "queue_write", 1, SQLITE_UTF8, &queue, &QueuedWrites::call, nullptr, nullptr),
              SQLITE_OK);
    for (auto& [kind, on] : kinds) {
      const std::string trigger = std::string("CREATE TEMP TRIGGER trace_") + kind + " AFTER " + on +
                                  " BEGIN INSERT INTO trace (what) VALUES ('" + kind + "'); SELECT queue_write('" +
                                  kind + "'); END";
      ASSERT_EQ(sqlite3_exec(db, trigger.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    }
  });

  const auto counts = retention::pass_once(*state);

  on_writer([&](sqlite3* db) {
    for (auto& [kind, on] : kinds)
      sqlite3_exec(db, (std::string("DROP TRIGGER temp.trace_") + kind).c_str(), nullptr, nullptr, nullptr);
    sqlite3_create_function(db, "queue_write", 1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr);
  });
  EXPECT_EQ(queue.served.load(), 4);
  const auto trace = rows("SELECT what FROM trace ORDER BY id");
  struct Case {
    std::string kind;
    std::size_t rows, first_batch;
  };
  for (const Case& c : {Case{"run", 520, 500}, Case{"log", 5200, 5000}, Case{"event", 5200, 5000}, Case{"ref", 450, 450}}) {
    SCOPED_TRACE(c.kind);
    std::size_t before = 0, total = 0;
    bool served = false;
    for (const auto& r : trace) {
      if (r[0] == "write " + c.kind) served = true;
      if (r[0] != c.kind) continue;
      ++total;
      if (!served) ++before;
    }
    EXPECT_TRUE(served);
    EXPECT_EQ(total, c.rows);
    EXPECT_GT(before, 0u) << "the write was queued during the first piece";
    EXPECT_LT(before, c.first_batch) << "the write waited for the whole batch";
  }

  EXPECT_EQ(counts.runs, 520u);
  EXPECT_EQ(counts.logs, 5200u);
  EXPECT_EQ(counts.events, 5200u);
  EXPECT_EQ(counts.batches, 6u);  // 500 + 20 runs, 5000 + 200 log lines, 5000 + 200 events
  EXPECT_EQ(n("SELECT COUNT(*) FROM run WHERE name = 'old'"), 0);
  EXPECT_EQ(n("SELECT COUNT(*) FROM run"), 451);
  EXPECT_EQ(n("SELECT COUNT(*) FROM task_run WHERE result_ref IS NOT NULL"), 0);
  EXPECT_EQ(n("SELECT (SELECT COUNT(*) FROM log) + (SELECT COUNT(*) FROM event WHERE timestamp < " + ended + ")"), 0);
  EXPECT_EQ(state->index.counts(std::nullopt).runs["Completed"], 450);
}

TEST_F(Retention, ZeroSettingsKeepEverythingAndTheIntervalHasAFloor) {
  state->retain_days = 0;
  state->retain_runs_days = 0;
  state->retain_checkpoints_days = 0;
  const auto f = flow("etl");
  const auto r = insert_run(f, "Completed", 1);
  logs(r, 10, 1);
  events(10, 1);
  const auto counts = retention::pass_once(*state);
  EXPECT_EQ(counts.batches, 0u);
  EXPECT_EQ(n("SELECT COUNT(*) FROM log") + n("SELECT COUNT(*) FROM event") + n("SELECT COUNT(*) FROM run"), 21);

  EXPECT_EQ(retention::pass_interval(*state), std::chrono::milliseconds(3'600'000));
  for (auto [secs, ms] : std::vector<std::pair<std::uint64_t, std::int64_t>>{{0, 1000}, {1, 1000}, {90, 90000}}) {
    ServeConfig cfg;
    cfg.home = home.path().string();
    cfg.retention_interval_secs = secs;
    AppState st(cfg, store, BoundAddr{"127.0.0.1", 0});
    EXPECT_EQ(retention::pass_interval(st).count(), ms) << secs;
  }
}

TEST_F(Retention, BackupsArePrunedButNeverTheNewCopy) {
  const fs::path dir = home.path() / "backups";
  fs::create_directories(dir);
  for (int i = 0; i < 4; ++i) touch(dir / ("db-2020010" + std::to_string(i) + "-000000.sqlite"), (1'600'000'000 + i) * 1'000'000LL);
  touch(dir / "keep-me.sqlite", 1'600'000'000'000'000);  // not a backup name: never touched

  state->backup_keep = 2;
  auto first = retention::run_backup(*state);
  ASSERT_TRUE(first) << first.error().message();
  auto list = tolvane_store::Store::list_backups(home.path());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].filename(), "db-20200103-000000.sqlite");
  EXPECT_EQ((*list)[1], *first);
  EXPECT_EQ(*store->kv_get("backup.last_path"), retention::path_text(*first));
  EXPECT_TRUE(fs::exists(dir / "keep-me.sqlite"));

  // A keep of 0 (or less) still leaves the copy just written.
  for (std::int64_t keep : {0, -3}) {
    state->backup_keep = keep;
    auto p = retention::run_backup(*state);
    ASSERT_TRUE(p);
    EXPECT_TRUE(fs::exists(*p));
    list = tolvane_store::Store::list_backups(home.path());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front(), *p);
  }
}

TEST_F(Retention, ConcurrentBackupsGetTwoNames) {
  for (int round = 0; round < 3; ++round) {
    std::expected<fs::path, tolvane_store::StoreError> a = std::unexpected(tolvane_store::StoreError(tolvane_store::error::WriterGone{}));
    auto b = a;
    std::thread ta([&] { a = store->backup(); });
    std::thread tb([&] { b = store->backup(); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(fs::exists(*a) && fs::exists(*b));
  }
}

TEST_F(Retention, ScheduledBackupRunsWhenDue) {
  state->retain_days = 0;
  state->retain_checkpoints_days = 0;
  state->backup_every = 1;
  state->backup_keep = 7;
  struct Case {
    std::optional<std::string> last_at;
    bool due;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true}, {"abc", true}, {"0", true}, {"-5", true},
      {std::to_string(now - 30 * 60'000'000LL), false}, {std::to_string(now - 61 * 60'000'000LL), true},
  };
  for (const auto& c : cases) {
    if (c.last_at) ASSERT_TRUE(tolvane_store::kv_set(*store, "backup.last_at", *c.last_at));
    else sql("DELETE FROM kv WHERE key = 'backup.last_at'");
    EXPECT_EQ(retention::pass_once(*state).backup, c.due) << c.last_at.value_or("<none>");
  }
}

using RetentionServed = upkeep_test::UpkeepServer;

TEST_F(RetentionServed, PassRunsWhileTheServerAnswers) {
  const auto f = flow("etl");
  const auto r = run(f, "Completed", tolvane_core::now_micros());
  sql("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 30000) INSERT INTO log (run_id, "
      "level, logger, timestamp, message) SELECT " + std::to_string(r) + ", 20, 'l', 1, 'm' FROM c");
  serve();
  std::atomic<bool> done{false};
  retention::PassCounts counts;
  std::thread pass([&] {
    counts = retention::pass_once(state());
    done = true;
  });
  int answered = 0, failed = 0;
  while (!done.load()) {
    auto reply = get("/api/database");
    (reply.status == 200 ? answered : failed) += 1;
  }
  pass.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GE(answered, 1);
  EXPECT_EQ(counts.logs, 30000u);
  EXPECT_EQ(count("log"), 0);
}

// A backup being written when the server stops (here the on-demand one; the scheduled one and
// the copy before a reset take the same road) is interrupted: the stop goes on, the request is
// not answered with a copy, and no file or record of it stays.
TEST_F(RetentionServed, ABackupBeingWrittenWhenTheServerStopsIsInterrupted) {
  serve();
  std::atomic<bool> copying{false};
  store->set_backup_hook([&] {
    copying = true;
    // Holds the copy until the stop has begun (at most a minute).
    for (int i = 0; i < 6000 && !state().stopping.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  testhttp::Reply reply;
  std::thread request([&] { reply = call("POST", "/api/database/backup"); });
  ASSERT_TRUE(upkeep_test::wait_for([&] { return copying.load(); })) << "the copy's start";
  server->stop();
  request.join();
  store->set_backup_hook({});
  EXPECT_NE(reply.status, 200) << reply.body;
  if (reply.ok) EXPECT_NE(reply.body.find("the backup was interrupted"), std::string::npos) << reply.body;
  const fs::path dir = home.path / "backups";
  EXPECT_TRUE(!fs::exists(dir) || fs::is_empty(dir));
  EXPECT_FALSE(*store->kv_get("backup.last_at"));
}

}  // namespace

namespace {

// The loops on a running server: retention with an interval of 0 prunes at once but passes stay
// at least a second apart (no busy loop of writer transactions), and the sampler keeps adding
// points.
TEST_F(RetentionServed, LoopsRunOnTheServerWithoutBusyLooping) {
  const auto f = flow("etl");
  const auto r = run(f, "Completed", tolvane_core::now_micros());
  sql("INSERT INTO log (run_id, level, logger, timestamp, message) VALUES (" + std::to_string(r) + ", 20, 'l', 1, 'm')");
  serve([](ServeConfig& c) { c.retention_interval_secs = 0; });
  ASSERT_TRUE(upkeep_test::wait_for([&] { return count("log") == 0; })) << "the first retention pass";
  const auto before = store->commits();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // A pass commits a handful of transactions; three seconds hold at most four passes.
  EXPECT_LT(store->commits() - before, 60u);
  ASSERT_TRUE(upkeep_test::wait_for([&] { return state().samples.copy().size() >= 2; })) << "a second history point";
}

}  // namespace
