/*
 * Brings a store up from its home directory. The lock comes first, so that one process at a time
 * tests, moves or migrates the database; an existing file is then tested, and a damaged one is
 * renamed out of the way before the writer connection creates a new one. Migration runs on that
 * connection while nothing else uses it, and the readers, the checkpointer and the writer thread
 * start only once the schema is current. A failing step returns its error, and the locals and the
 * half-built store release what was taken.
 */
#include "store/open.hpp"
#include "core/expected.hpp"
#include "core/text.hpp"
#include "store/utf8.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "core/time.hpp"
#include "store/checkpointer.hpp"
#include "store/commands/commands.hpp"
#include "store/full_check.hpp"
#include "store/manage.hpp"
#include "store/schema.hpp"
#include "store/sqlite_memory.hpp"
#include "store/store.hpp"

namespace tolvane_store {

namespace fs = std::filesystem;
using error::IoError;
using error::SqliteError;

namespace open {

namespace {

constexpr uint64_t FULL_CHECK_LIMIT = 67108864;  // 64 MiB: larger files get the size test only

std::string path_text(const fs::path& p) { return p.native(); }

// Takes db.lock: the exclusive advisory lock stays with the open file for the store's life.
std::expected<std::unique_ptr<LockFile>, StoreError> take_lock(const fs::path& home) {
  fs::path path = home / "db.lock";
  // Opened without O_TRUNC: the file may hold the process id of a running holder, which a failed
  // attempt must still be able to read.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(StoreError(IoError::from_errno(errno)));
  // The descriptor has an owner from here on, so each return below closes it, and with it goes a
  // lock already taken.
  auto lock = std::make_unique<LockFile>(fd);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err != EWOULDBLOCK) return std::unexpected(StoreError(IoError::from_errno(err)));
    std::string content;
    char buf[256];
    // Reads at explicit offsets until the end of the file; an error other than EINTR also ends the
    // loop and keeps what was read. With full reads of 256 bytes it stops after the seventeenth,
    // at 4352 bytes.
    for (;;) {
      ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(content.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      content.append(buf, static_cast<std::size_t>(n));
      if (content.size() > 4096) break;  // a process id is short; do not read a huge file
    }
    if (!valid_utf8(content)) content.clear();
    std::string holder(tolvane_core::text::trim_ascii_space(content));
    // The text only serves the error message. It is blank, for example, when the holder has the
    // lock but has not written its id yet.
    if (holder.empty()) holder = "unknown";
    return std::unexpected(StoreError(error::Locked{path_text(home), holder}));
  }
  // Emptied before the write, as a shorter id would leave old digits behind: 678 written over
  // 12345 would read 67845.
  int rc;
  do {
    rc = ::ftruncate(fd, 0);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(StoreError(IoError::from_errno(errno)));
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(StoreError(IoError::from_errno(errno)));
  std::string pid = std::to_string(::getpid());
  std::size_t off = 0;
  // A write may take only part of the text, so it goes on from the offset reached. A write of zero
  // bytes sets no errno and is reported as EIO.
  while (off < pid.size()) {
    ssize_t n = ::write(fd, pid.data() + off, pid.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(StoreError(IoError::from_errno(n < 0 ? errno : EIO)));
    off += static_cast<std::size_t>(n);
  }
  return lock;
}

std::expected<std::unique_ptr<Connection>, StoreError> open_writer_connection(const fs::path& db) {
  // A larger statement cache than the readers': the write commands reuse their statements.
  TV_LET(auto conn, Connection::open(db, sqlite::OpenMode::ReadWriteCreate, 128, /*batched_log=*/true));
  // Comes before the switch to WAL, which writes the first page of a new file and so settles the
  // vacuum mode. A refusal does not stop the opening.
  best_effort("turning on incremental vacuum", conn->exec("PRAGMA auto_vacuum = INCREMENTAL"));
  // Automatic checkpoints are off here because the WalCheckpointer started in open_store has that
  // work. A negative cache_size counts KiB, so the page cache may grow to 64 MiB.
  TV_TRY(conn->exec(
      "PRAGMA journal_mode = WAL;"
      "PRAGMA synchronous = NORMAL;"
      "PRAGMA busy_timeout = 5000;"
      "PRAGMA foreign_keys = ON;"
      "PRAGMA temp_store = MEMORY;"
      "PRAGMA cache_size = -65536;"
      "PRAGMA mmap_size = 0;"
      "PRAGMA journal_size_limit = 67108864;"
      "PRAGMA wal_autocheckpoint = 0;"));
  return conn;
}

// A database that was just created answers 0, which migrate and open_store take to mean new.
std::expected<int64_t, StoreError> user_version(Connection& conn) {
  TV_LET(auto st, conn.prepare("PRAGMA user_version"));
  TV_LET(auto v, st.one_int64());
  return v;
}

// SQLite refuses a target that already has content, and refuses to vacuum inside a transaction, so
// call this with none open on the connection.
std::expected<void, StoreError> vacuum_into(Connection& conn, const fs::path& target) {
  TV_LET(auto st, conn.prepare("VACUUM INTO ?1"));
  TV_TRY(st.bind(1, path_text(target)));
  TV_TRY(st.run());
  return {};
}

// A long step of the opening (the pre-migration copy, a migration) says how far it is: while a
// ProgressLines lives, the statements on its connection write one line every PROGRESS_EVERY,
// "tolvane: <what>: <seconds> s so far", from SQLite's progress handler.
constexpr std::chrono::milliseconds PROGRESS_EVERY{std::chrono::seconds(5)};
constexpr int PROGRESS_STEPS = 100'000;  // virtual machine steps between two looks at the clock
// Guards test_progress_every, which may be set on one thread while another opens a store.
std::mutex progress_mutex;
std::optional<std::chrono::milliseconds> test_progress_every;

// SQLite holds the address of this object as the handler's context, hence no copies. A connection
// has one progress handler at a time, so two of these must not overlap on the same connection, and
// the connection must outlive the object.
class ProgressLines {
 public:
  ProgressLines(Connection& conn, std::string what) : conn_(conn), what_(std::move(what)) {
    int steps = PROGRESS_STEPS;
    {
      std::lock_guard lk(progress_mutex);
      if (test_progress_every) every_ = *test_progress_every, steps = 100;
    }
    next_ = start_ + every_;
    sqlite3_progress_handler(conn_.handle(), steps, &ProgressLines::on_progress, this);
  }
  ProgressLines(const ProgressLines&) = delete;
  ProgressLines& operator=(const ProgressLines&) = delete;
  ~ProgressLines() { sqlite3_progress_handler(conn_.handle(), 0, nullptr, nullptr); }

 private:
  using Clock = std::chrono::steady_clock;
  // Returning 0 lets the statement go on; any other value would interrupt it. The next line is
  // timed from now and not from the missed moment: due at 5 s but first called at 12 s, it writes
  // one line and is next due at 17 s.
  static int on_progress(void* self) {
    auto& p = *static_cast<ProgressLines*>(self);
    const auto now = Clock::now();
    if (now < p.next_) return 0;
    p.next_ = now + p.every_;
    const double secs = std::chrono::duration<double>(now - p.start_).count();
    std::fprintf(stderr, "tolvane: %s: %.0f s so far\n", p.what_.c_str(), secs);
    return 0;
  }

  Connection& conn_;
  const std::string what_;
  std::chrono::milliseconds every_ = PROGRESS_EVERY;
  const Clock::time_point start_ = Clock::now();
  Clock::time_point next_;
};

std::expected<void, StoreError> pre_migration_copy(Connection& conn, const fs::path& home,
                                                   int64_t version) {
  fs::path dir = home / "backups";
  // The prefix is what Store::list_migration_copies looks for, and the version is the one the copy
  // still has, not the one being migrated to.
  fs::path copy = dir / ("pre-migration-v" + std::to_string(version) + "-" +
                         manage::utc_stamp(tolvane_core::now_micros()) + ".sqlite");
  // Each failure becomes a Migration error that names the file and the cause. The caller then
  // returns before migrate, so the database keeps its old schema.
  auto fail = [&](const StoreError& e) {
    return std::unexpected(StoreError(error::Migration{
        "could not write the pre-migration copy " + path_text(copy) + ": " + e.message() +
        "; free disk space, or set TOLVANE_NO_MIGRATION_BACKUP=1 to migrate without it"}));
  };
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(StoreError(IoError::from_error_code(ec)));
  {
    ProgressLines progress(conn, "writing the pre-migration copy " + path_text(copy));
    if (auto r = vacuum_into(conn, copy); !r) return fail(r.error());
  }
  std::fprintf(stderr,
               "tolvane: the store is at schema %lld and this version needs %lld; wrote a copy to "
               "%s before migrating (TOLVANE_NO_MIGRATION_BACKUP=1 skips this)\n",
               static_cast<long long>(version), static_cast<long long>(schema::SCHEMA_VERSION),
               path_text(copy).c_str());
  return {};
}

std::expected<void, StoreError> run_migrations(Connection& conn, int64_t current, bool say_progress) {
  TV_TRY(conn.exec("BEGIN DEFERRED"));
  auto body = [&]() -> std::expected<void, StoreError> {
    // Entry n - 1 leads to schema n. From schema 41 to 43 the loop runs entries 41 and 42,
    // announced as "migration 1 of 2 (to schema 42)" and "migration 2 of 2 (to schema 43)".
    for (int64_t n = current + 1; n <= schema::SCHEMA_VERSION; ++n) {
      // Lives for one round, so each migration's time starts at zero and its handler is removed
      // before the next one is set.
      std::optional<ProgressLines> progress;
      if (say_progress) {
        progress.emplace(conn, "migration " + std::to_string(n - current) + " of " +
                                   std::to_string(schema::SCHEMA_VERSION - current) + " (to schema " +
                                   std::to_string(n) + ")");
      }
      TV_TRY(conn.exec(schema::MIGRATIONS[static_cast<std::size_t>(n - 1)]));
    }
    // Enforcement is off during the migrations, so broken references are looked for here, before
    // the commit. Each row is one violation, with the referring table in column 0 and the table
    // referred to in column 2; the first is enough to fail.
    TV_LET(auto check, conn.prepare("PRAGMA foreign_key_check"));
    TV_LET(auto row, check.step());
    if (row) {
      return std::unexpected(StoreError(error::Migration{
          std::string(check.column_text(0)) + " references a missing row in " +
          std::string(check.column_text(2))}));
    }
    static_assert(schema::SCHEMA_VERSION == 43, "update the user_version statement");
    TV_TRY(conn.exec("PRAGMA user_version = 43"));
    TV_TRY(conn.exec("COMMIT"));
    return {};
  };
  auto result = body();
  // Some errors make SQLite roll back by itself. The connection is then in autocommit mode again,
  // and a ROLLBACK would only fail.
  if (!result && !conn.autocommit()) best_effort("rolling back a failed migration", conn.exec("ROLLBACK"));
  return result;
}

std::expected<void, StoreError> migrate(Connection& conn) {
  TV_LET(auto current, user_version(conn));
  // A schema newer than this program knows is refused before anything is changed.
  if (current > schema::SCHEMA_VERSION) {
    return std::unexpected(StoreError(error::Downgrade{current, schema::SCHEMA_VERSION}));
  }
  if (current == schema::SCHEMA_VERSION) return {};
  // A new database gets its schema silently; an older one's start-up says that it migrates.
  const bool older = current > 0;
  const auto began = std::chrono::steady_clock::now();
  if (older) {
    std::fprintf(stderr, "tolvane: migrating the store from schema %lld to %lld (%lld migrations)\n",
                 static_cast<long long>(current), static_cast<long long>(schema::SCHEMA_VERSION),
                 static_cast<long long>(schema::SCHEMA_VERSION - current));
  }
  TV_TRY(conn.exec("PRAGMA foreign_keys = OFF"));
  auto result = run_migrations(conn, current, older);
  // Switched back on whether or not the migrations succeeded. If both fail, the migration's error
  // is the one returned.
  auto on = conn.exec("PRAGMA foreign_keys = ON");
  if (!result) return result;
  if (!on) return std::unexpected(StoreError(std::move(on.error())));
  if (older) {
    std::fprintf(stderr, "tolvane: migrated the store to schema %lld in %.1f s\n",
                 static_cast<long long>(schema::SCHEMA_VERSION),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  }
  return {};
}

}  // namespace

// Applies to ProgressLines made afterwards; one already running keeps the interval it read in its
// constructor.
void set_test_progress_every(std::optional<std::chrono::milliseconds> every) {
  std::lock_guard lk(progress_mutex);
  test_progress_every = every;
}

std::expected<void, IoError> ensure_home(const fs::path& home) {
  std::error_code ec;
  fs::path parent = home.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(IoError::from_error_code(ec));
  }
  // The directory gets its final mode when it is made: no moment in which others can read it.
  if (::mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(IoError::from_errno(errno));
  }
  struct stat st;
  // An existing path is accepted above whatever it is, so its kind is checked here. stat follows
  // links, so a link to a directory will do.
  if (::stat(home.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
  unsigned old = st.st_mode & 07777;
  // Only bits for group and others matter: 0755 & 077 is 055, so the mode becomes 0700, while 0700
  // gives 0 and stays. A chmod that fails is passed over silently and the opening goes on.
  if (old & 077) {
    if (::chmod(home.c_str(), 0700) == 0) {
      std::fprintf(stderr,
                   "tolvane: narrowed %s to 0700 (was %04o); it holds the store and the secret key\n",
                   home.c_str(), old & 0777);
    }
  }
  return {};
}

// A read-only connection does not create the database, so the file must exist already; open_store
// makes its readers after the writer connection.
std::expected<std::unique_ptr<Connection>, StoreError> open_reader(const fs::path& db) {
  TV_LET(auto conn, Connection::open(db, sqlite::OpenMode::ReadOnly, 16));
  TV_TRY(conn->exec(
      "PRAGMA busy_timeout = 5000;"
      "PRAGMA temp_store = MEMORY;"
      "PRAGMA cache_size = -16384;"
      "PRAGMA mmap_size = 0;"));
  return conn;
}

// Extended result codes keep the primary code in their low byte: 267 (SQLITE_CORRUPT_VTAB) & 0xff
// is 11, SQLITE_CORRUPT.
bool means_damage(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::expected<Verdict, StoreError> integrity_test(const fs::path& db,
                                                  std::chrono::milliseconds busy_timeout) {
  // Only codes that mean damage become a verdict. Others, such as a busy database, stay errors,
  // because open_store moves a Damaged file aside and must not do so to one that merely could not
  // be read now.
  auto classify = [](const SqliteError& e) -> std::expected<Verdict, StoreError> {
    if (means_damage(e.code)) return Verdict::Damaged;
    return std::unexpected(StoreError(e));
  };
  auto conn = Connection::open(db, sqlite::OpenMode::ReadWrite, 0);
  if (!conn) return classify(conn.error());
  (*conn)->set_busy_timeout(static_cast<int>(busy_timeout.count()));
  // Closing this connection must leave the write-ahead log as it is: no checkpoint into a file
  // that may be damaged, and no deletion of the log, which goes along if the file is moved aside.
  sqlite3_db_config((*conn)->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  int persist = 1;
  sqlite3_file_control((*conn)->handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);

  std::error_code ec;
  uint64_t size = fs::file_size(db, ec);
  // A size that cannot be read counts as 0, which leads to the full quick_check below.
  if (ec) size = 0;
  fs::path wal = db;
  wal += "-wal";
  uint64_t wal_size = fs::file_size(wal, ec);
  // The error must be tested too: for a missing log file_size returns the largest possible value,
  // which would pass as a size.
  bool pending = !ec && wal_size > 0;

  if (size <= FULL_CHECK_LIMIT) {
    auto st = (*conn)->prepare("PRAGMA quick_check");
    if (!st) return classify(st.error());
    auto row = st->step();
    if (!row) return classify(row.error());
    // quick_check answers with the single row "ok" or with the problems found, so no row at all
    // counts as damage.
    if (!*row) return Verdict::Damaged;
    return st->column_text(0) == "ok" ? Verdict::Sound : Verdict::Damaged;
  }
  int64_t pages = 0, page_size = 0;
  struct Query {
    SqlText sql;
    int64_t* out;
  };
  const Query queries[] = {{"PRAGMA page_count", &pages}, {"PRAGMA page_size", &page_size}};
  for (const auto& [sql, out] : queries) {
    auto st = (*conn)->prepare(sql);
    if (!st) return classify(st.error());
    auto v = st->one_int64();
    if (!v) return classify(v.error());
    *out = *v;
  }
  // Pages past the end of the file are in the log until a checkpoint copies them.
  const uint64_t room = size + (pending ? wal_size : 0);
  // The product of two 64-bit values can overflow and wrap to a small number, hence 128 bits. For
  // example, 20000 pages of 4096 bytes need 81920000; a file of 77824000 without a log is Damaged,
  // while a log of 8000000 bytes makes enough room.
  if (pages < 0 || page_size < 0 ||
      static_cast<unsigned __int128>(pages) * static_cast<unsigned __int128>(page_size) > room) {
    return Verdict::Damaged;
  }
  // The number itself is not used: the query makes SQLite read the schema, so damage there shows
  // as an error.
  auto st = (*conn)->prepare("SELECT count(*) FROM sqlite_master");
  if (!st) return classify(st.error());
  if (auto v = st->one_int64(); !v) return classify(v.error());
  // With a log waiting, the size test alone does not settle it, so open_store starts a FullCheck
  // once the store runs.
  return pending ? Verdict::CheckLater : Verdict::Sound;
}

std::expected<fs::path, StoreError> move_aside(const fs::path& db, int64_t seconds) {
  fs::path target = db;
  target += ".corrupt-" + std::to_string(seconds);
  std::fprintf(stderr,
               "warning: tolvane database failed its integrity check; moving it to %s and starting "
               "empty\n",
               target.c_str());
  // SQLite finds a log by the database's name plus "-wal", so the moved log must carry the new
  // name with that ending to stay with its database.
  fs::path wal = db, wal_target = target, shm = db;
  wal += "-wal";
  wal_target += "-wal";
  shm += "-shm";
  // The log goes with the database (it may hold committed transactions, and left behind it would
  // be replayed into the new empty database).
  bool moved_wal = false;
  // The log moves first: if that fails, nothing has moved yet, and if the database's own rename
  // fails, the log is put back. A missing log is no error.
  if (::rename(wal.c_str(), wal_target.c_str()) == 0) {
    moved_wal = true;
  } else if (errno != ENOENT) {
    return std::unexpected(StoreError(IoError::from_errno(errno)));
  }
  if (::rename(db.c_str(), target.c_str()) != 0) {
    // Saved before the log is renamed back, since that call may overwrite errno.
    int err = errno;
    if (moved_wal) (void)::rename(wal_target.c_str(), wal.c_str());
    return std::unexpected(StoreError(IoError::from_errno(err)));
  }
  (void)::unlink(shm.c_str());  // an index of the log, rebuilt from it when the copy is opened
  return target;
}

}  // namespace open

// ---- Store::open ----

std::expected<std::shared_ptr<Store>, StoreError> open_store(const fs::path& home) {
  using namespace open;
  TV_TRY(ensure_home(home));
  TV_LET(auto lock, take_lock(home));

  fs::path db = home / "db.sqlite";
  std::error_code ec;
  bool check_later = false;
  // A missing file skips the test, and open_writer_connection creates it. The link itself is
  // looked at, so a dangling link still counts as present.
  if (fs::symlink_status(db, ec).type() != fs::file_type::not_found && !ec) {
    TV_LET(auto verdict, integrity_test(db));
    if (verdict == Verdict::Damaged) {
      TV_TRY(move_aside(db, tolvane_core::now_micros() / 1000000));
    }
    check_later = verdict == Verdict::CheckLater;
  }

  TV_LET(auto conn, open_writer_connection(db));
  TV_LET(auto version, user_version(*conn));

  // Version 0 is a new database with nothing to save. Only the exact value "1" skips the copy; "0"
  // or "true" does not.
  if (version > 0 && version < schema::SCHEMA_VERSION) {
    const char* skip = std::getenv("TOLVANE_NO_MIGRATION_BACKUP");
    if (!(skip && std::string_view(skip) == "1")) {
      TV_TRY(pre_migration_copy(*conn, home, version));
    }
  }
  TV_TRY(migrate(*conn));
  // This is still the version read before migrate, so the condition means that an older store was
  // just migrated.
  if (version > 0 && version < schema::SCHEMA_VERSION) {
    // The migration's connection goes, with what its caches and sorts (and the copy's) took, and
    // the freed memory goes back to the system before the store serves: the writer gets a
    // connection of its own, as after a plain start.
    conn.reset();
    sqlite::give_back_freed_memory();
    TV_ASSIGN(conn, open_writer_connection(db));
  }
  TV_TRY(writer::load_run_ids(*conn));

  std::shared_ptr<Store> store(new Store());
  store->home_ = home;
  store->lock_ = std::move(lock);
  store->readers_.reserve(Store::IDLE_READERS);
  // Opened after the migration, so these connections start on the final schema.
  for (std::size_t i = 0; i < Store::IDLE_READERS; ++i) {
    TV_LET(auto reader, open_reader(db));
    store->readers_.push_back(std::move(reader));
  }
  store->readers_open_ = store->readers_.size();

  // The store keeps the sending end and the writer thread gets the receiving end, so writes reach
  // the one writer connection as queued commands.
  auto [tx, rx] = channel::make_channel<writer::WriteCommand>(writer::CHANNEL_CAPACITY);
  store->writer_ = std::move(tx);
  store->stats_ = std::make_shared<writer::WriterStats>();
  TV_LET(auto checkpointer, WalCheckpointer::start(db));
  // Must be in place before the thread starts, because the thread shares these stats.
  store->stats_->checkpointer = std::move(checkpointer);
  // Deleted rows of these tables (and of those that go with them) end the row counts kept.
  conn->watch_deletions(&store->stats_->deletions, {"flow", "run", "task_run", "log", "event", "artifact"});
  // Store::table_counts and Store::project_counts add to kept counts only while the deletion
  // counter watched above is unchanged.
  store->counts_ = manage::make_count_cache();
  try {
    // The connection now belongs to the writer thread, so everything that needs it directly has to
    // come earlier. Starting a thread can throw, which is turned into an ordinary error result.
    store->writer_thread_.emplace(writer::run, std::move(conn), std::move(rx), store->stats_);
  } catch (const std::system_error& e) {
    return std::unexpected(StoreError(IoError::from_errno(e.code().value())));
  }
  if (check_later) {
    // The callback holds the checkpointer and not the store, so the check does not keep the store
    // alive.
    TV_LET(auto check, FullCheck::start(db, [ckpt = store->stats_->checkpointer] { return ckpt->log_pages(); }));
    store->full_check_ = std::move(check);
  }
  return store;
}

std::expected<std::shared_ptr<Store>, StoreError> Store::open(const fs::path& home) {
  return open_store(home);
}

// Closing the descriptor releases the lock. The file and its old process id stay behind, and the
// next holder overwrites them.
LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tolvane_store
