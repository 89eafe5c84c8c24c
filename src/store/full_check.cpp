/*
 * Checks a database's tables one after another on a background thread, each in its own read
 * transaction, and stores one final verdict. check() repeats try_once(), which hands each table
 * not yet found sound to check_table(); that one reads on a second thread so that the first can
 * interrupt it. The mutex m_ guards the stop flag, the state and what the two threads pass each
 * other, and cv_ wakes the waits.
 */
#include "store/full_check.hpp"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include "store/checkpointer.hpp"
#include "store/open.hpp"

namespace tolvane_store {

namespace {

std::mutex hook_mutex;
std::function<void(const std::string&)> test_hook;
std::optional<int> test_limit;
std::optional<std::chrono::milliseconds> test_first_retry;

// How often the watching thread looks at the log (and the stop) while the check reads.
constexpr std::chrono::milliseconds WATCH_EVERY{100};

// quick_check's first finding as one line (its texts may hold line breaks).
std::string one_line(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (ch == '\n' || ch == '\r' || ch == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += ch;
    }
  }
  return out;
}

void report_damage(const std::filesystem::path& db, const std::string& finding) {
  std::fprintf(stderr,
               "warning: tolvane database %s failed its integrity check after start-up (%s); it stays in "
               "use: stop tolvane, then restore a backup or move the database aside to start empty\n",
               db.c_str(), finding.c_str());
}

}  // namespace

std::expected<std::unique_ptr<FullCheck>, StoreError> FullCheck::start(const std::filesystem::path& db,
                                                                       std::function<int()> log_pages) {
  std::unique_ptr<FullCheck> self(new FullCheck(db, std::move(log_pages)));
  try {
    // The raw pointer stays valid because the object lives on the heap and its destructor joins
    // the thread.
    self->thread_ = std::thread([raw = self.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(StoreError(error::IoError::from_errno(e.code().value())));
  }
  return self;
}

FullCheck::~FullCheck() { stop(); }

// Must not be called from the test hook or from log_pages_: both run on threads it waits for.
void FullCheck::stop() {
  {
    std::lock_guard lk(m_);
    // Set under the mutex so that pause() cannot miss it between testing the flag and going to
    // sleep.
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

FullCheckState FullCheck::state() const {
  std::lock_guard lk(m_);
  return state_;
}

void FullCheck::set_test_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard lk(hook_mutex);
  test_hook = std::move(hook);
}

void FullCheck::set_test_bounds(std::optional<int> log_limit_pages,
                                std::optional<std::chrono::milliseconds> first_retry) {
  std::lock_guard lk(hook_mutex);
  test_limit = log_limit_pages;
  test_first_retry = first_retry;
}

void FullCheck::run() {
  pthread_setname_np(pthread_self(), "tolvane-check");
  finish(check());
}

void FullCheck::finish(FullCheckState s) {
  std::lock_guard lk(m_);
  state_ = s;
}

FullCheckState FullCheck::check() {
  int limit = LOG_LIMIT_PAGES;
  std::chrono::milliseconds wait = FIRST_RETRY;
  {
    std::lock_guard lk(hook_mutex);
    limit = test_limit.value_or(limit);
    wait = test_first_retry.value_or(wait);
  }
  // Keeps the ratio of 8 for a test's limit too: 65536 may grow to 524288, a limit of 10 to 80.
  const int most = std::max(limit, LOG_LIMIT_MAX_PAGES / LOG_LIMIT_PAGES * limit);
  for (;;) {
    switch (try_once(limit)) {
      case Try::Sound: return FullCheckState::Sound;
      case Try::Damaged: return FullCheckState::Damaged;
      case Try::Failed:
      case Try::Stopped: return FullCheckState::Unfinished;
      case Try::GaveUp: break;
    }
    if (!pause(wait)) return FullCheckState::Unfinished;
    // With the defaults the pauses run 1, 2, 4 and so on to 32, then 60 seconds, and the limits
    // 65536, 131072, 262144, then 524288 pages.
    wait = std::min(wait * 2, LAST_RETRY);
    limit = std::min(limit * 2, most);
  }
}

bool FullCheck::pause(std::chrono::milliseconds how_long) {
  std::unique_lock lk(m_);
  // wait_for returns the predicate's value, true once a stop was asked for, even if that came
  // before the wait; hence the negation.
  return !cv_.wait_for(lk, how_long, [&] { return stopping_; });
}

void FullCheck::settle() {
  if (!log_pages_) return;
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + SETTLE_WAIT;
  int seen = log_pages_();
  auto changed = Clock::now();
  std::unique_lock lk(m_);
  // A log below the restart size ends the wait at once. Otherwise a change of size, growth or
  // restart, renews the idle period but not the overall deadline.
  while (!stopping_ && seen >= WalCheckpointer::RESTART_PAGES) {
    const auto now = Clock::now();
    if (now >= until || now - changed >= SETTLE_IDLE) return;
    cv_.wait_for(lk, std::chrono::milliseconds(20));
    // Called with m_ held, here and in check_table(), so log_pages_ must not call stop() or
    // state().
    const int pages = log_pages_();
    if (pages != seen) changed = Clock::now();
    seen = pages;
  }
}

std::expected<std::vector<std::string>, error::SqliteError> FullCheck::tables(Connection& conn) {
  // SQLite's schema table holds no row for itself, so the query below would miss it.
  std::vector<std::string> out{"sqlite_schema"};
  TV_LET(auto st, conn.prepare("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name"));
  for (;;) {
    TV_LET(auto row, st.step());
    if (!row) break;
    out.emplace_back(st.column_text(0));
  }
  return out;
}

// The same verdict as the opening's check, table by table: damaged exactly when SQLite says so.
FullCheck::Try FullCheck::try_once(int limit) {
  {
    std::lock_guard lk(m_);
    if (stopping_) return Try::Stopped;
  }
  auto conn = open::open_reader(db_);
  if (!conn) {
    std::fprintf(stderr, "warning: tolvane database integrity check after start-up could not run: %s\n",
                 conn.error().message().c_str());
    return Try::Failed;
  }
  std::string finding, failure;
  Try t = Try::Sound;
  if (auto names = tables(**conn); !names) {
    failure = names.error().message;
    t = Try::Failed;
  } else {
    bool first = true;
    for (const auto& table : *names) {
      if (sound_.contains(table)) continue;
      // No wait before the first table checked in this try; after a try given up, pause() has
      // already waited.
      if (!first) settle();
      first = false;
      t = check_table(**conn, table, limit, finding, failure);
      if (t != Try::Sound) break;
      sound_.insert(table);
    }
  }
  conn->reset();
  if (t == Try::Damaged) report_damage(db_, finding);
  if (t == Try::Failed) {
    std::fprintf(stderr, "warning: tolvane database integrity check after start-up could not finish: %s\n",
                 failure.c_str());
  }
  return t;
}

FullCheck::Try FullCheck::check_table(Connection& conn, const std::string& table, int limit, std::string& finding,
                                      std::string& failure) {
  sqlite::SqlBuilder pragma("PRAGMA quick_check(");
  if (!pragma.name(table)) {
    failure = "a table named " + table + " cannot be checked alone";
    return Try::Failed;
  }
  pragma += ")";
  // The log's size once the snapshot is taken; the log grows from there while it is held.
  std::optional<int> at_start;
  // Both callers hold m_, because the reading thread sets at_start. From 1000 pages with a limit
  // of 65536 it turns true at 66536; after a restart the difference is negative, so it stays
  // false.
  auto log_grew = [&] { return log_pages_ && at_start && log_pages_() - *at_start >= limit; };
  // On the reading thread: one snapshot for the table's check, taken before the test hook.
  auto whole = [&]() -> std::expected<Try, error::SqliteError> {
    // BEGIN takes no snapshot by itself; the count below is the first read and fixes it. The log's
    // size is therefore taken after that query.
    TV_TRY(conn.exec("BEGIN"));
    bool exists = false;
    {
      TV_LET(auto st, conn.prepare("SELECT COUNT(*) FROM sqlite_schema WHERE name = ?1"));
      TV_TRY(st.bind(1, table));
      TV_LET(auto n, st.one_int64());
      exists = n > 0 || table == "sqlite_schema";
    }
    {
      std::lock_guard lk(m_);
      at_start = log_pages_ ? log_pages_() : 0;
    }
    if (!exists) {  // dropped since the tables were listed
      (void)conn.exec("COMMIT");
      return Try::Sound;
    }
    {
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard lk(hook_mutex);
        hook = test_hook;
      }
      if (hook) hook(table);
    }
    {
      std::lock_guard lk(m_);
      if (log_grew()) {
        (void)conn.exec("ROLLBACK");
        return Try::GaveUp;
      }
    }
    // Only an answer of exactly "ok" changes this; no row and other text both count as damage.
    Try verdict = Try::Damaged;
    {
      // The block ends the statement before COMMIT: a read still open would keep the snapshot and
      // so hold back the log.
      TV_LET(auto st, conn.prepare(pragma));
      TV_LET(auto row, st.step());
      if (!row) {
        finding = "it gave no answer";
      } else if (st.column_text(0) == "ok") {
        verdict = Try::Sound;
      } else {
        finding = one_line(st.column_text(0));
      }
    }
    (void)conn.exec("COMMIT");
    return verdict;
  };
  std::optional<std::expected<Try, error::SqliteError>> outcome;
  auto read_whole = [&] {
    auto r = whole();
    if (!r) (void)conn.exec("ROLLBACK");
    {
      std::lock_guard lk(m_);
      outcome = std::move(r);
    }
    cv_.notify_all();
  };
  {
    std::lock_guard lk(m_);
    if (stopping_) return Try::Stopped;
  }
  std::thread reader;
  try {
    reader = std::thread(read_whole);
  } catch (const std::system_error& e) {
    failure = e.what();
    return Try::Failed;
  }
  // Watches while the reading goes on: a stop, or a log grown by `limit` since the snapshot was
  // taken, interrupts it (again at each look: an interrupt given between two statements is
  // forgotten; the reading also looks at the log itself before the check proper).
  bool gave_up = false, stopped = false;
  {
    std::unique_lock lk(m_);
    // Tests that a result has arrived, be it a verdict or an error. The wait releases m_, which
    // the reading thread needs to store it.
    while (!outcome) {
      if (stopping_) {
        stopped = true;
        sqlite3_interrupt(conn.handle());
      } else if (log_grew()) {
        gave_up = true;
        sqlite3_interrupt(conn.handle());
      }
      cv_.wait_for(lk, WATCH_EVERY);
    }
  }
  // The reading thread uses this function's locals by reference, so it must end before they do.
  reader.join();
  if (*outcome) return **outcome;
  const error::SqliteError& e = outcome->error();
  if (open::means_damage(e.code)) {
    finding = e.message;
    return Try::Damaged;
  }
  // The low byte of an extended code is its primary code. A stop wins over a log that grew: with
  // both flags set the result is Stopped and no further try follows.
  if ((e.code & 0xff) == SQLITE_INTERRUPT) return stopped || !gave_up ? Try::Stopped : Try::GaveUp;
  failure = e.message;
  return Try::Failed;
}

}  // namespace tolvane_store
