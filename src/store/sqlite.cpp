#include "store/sqlite.hpp"

#include "core/expected.hpp"
#include "store/sqlite_memory.hpp"
#include "store/sqlite_wal_writes.hpp"

#include <sqlite3.h>

#include <algorithm>

namespace tolvane_store::sqlite {

namespace {

// How many of the most recently used cache entries are found again without being moved.
constexpr std::ptrdiff_t RECENT_IN_PLACE = 8;

SqliteError make_error(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // sqlite3_errmsg can lag behind a code returned by a step on an older interface; prefer the
  // connection's text, which names the constraint or the file.
  return SqliteError{rc, msg ? msg : sqlite3_errstr(rc)};
}

}  // namespace

// ---- Statement ----

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    this->~Statement();
    conn_ = o.conn_;
    stmt_ = o.stmt_;
    cached_ = o.cached_;
    deletes_ = o.deletes_;
    o.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (!stmt_) return;
  if (cached_ && conn_) {
    conn_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

SqliteError Statement::last_error(int rc) const { return make_error(sqlite3_db_handle(stmt_), rc); }

int Statement::bind_code(int index, int64_t value) { return sqlite3_bind_int64(stmt_, index, value); }

int Statement::bind_code(int index, double value) { return sqlite3_bind_double(stmt_, index, value); }

int Statement::bind_code(int index, std::string_view text) {
  return sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int Statement::bind_code(int index, Unowned text) {
  return sqlite3_bind_text64(stmt_, index, text.text.data(), text.text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

int Statement::bind_code(int index, Blob blob) {
  return sqlite3_bind_blob64(stmt_, index, blob.bytes.data(), blob.bytes.size(), SQLITE_TRANSIENT);
}

int Statement::bind_code(int index, std::nullptr_t) { return sqlite3_bind_null(stmt_, index); }

std::expected<void, SqliteError> Statement::checked(int rc) const {
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

std::expected<int, SqliteError> Statement::index_of(std::string_view name) const {
  std::string n(name);
  int idx = sqlite3_bind_parameter_index(stmt_, n.c_str());
  if (idx == 0) {
    return std::unexpected(SqliteError{SQLITE_RANGE, "no SQL parameter named " + n});
  }
  return idx;
}

std::expected<bool, SqliteError> Statement::step() {
  if (deletes_ && conn_) conn_->deleting();
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  auto err = last_error(rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(err));
}

std::expected<void, SqliteError> Statement::run() {
  for (;;) {
    TV_LET(auto r, step());
    if (!r) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int col) const {
  return static_cast<ColumnType>(sqlite3_column_type(stmt_, col));
}

int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string_view Statement::column_text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::span<const std::byte> Statement::column_blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p) return {};
  return {static_cast<const std::byte*>(p), static_cast<std::size_t>(n)};
}

std::expected<int64_t, SqliteError> Statement::one_int64() {
  TV_LET(auto r, step());
  if (!r) return std::unexpected(SqliteError{SQLITE_DONE, "query returned no rows"});
  int64_t v = column_int64(0);
  sqlite3_reset(stmt_);
  return v;
}

std::expected<std::optional<std::string>, SqliteError> Statement::one_opt_text() {
  TV_LET(auto r, step());
  if (!r) return std::optional<std::string>();
  auto v = column_opt_text(0);
  sqlite3_reset(stmt_);
  return v;
}

// ---- Connection ----

std::expected<std::unique_ptr<Connection>, SqliteError> Connection::open(
    const std::filesystem::path& path, OpenMode mode, std::size_t cache_capacity, bool batched_log) {
  set_up_memory();
  // Each connection is used by one thread at a time: no per-connection mutex.
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case OpenMode::ReadWriteCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;
      break;
    case OpenMode::ReadWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case OpenMode::ReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
  }
  sqlite3* db = nullptr;
  // Without the VFS (it could not be registered) the connection writes as SQLite does by itself.
  const char* vfs = batched_log ? batched_wal_vfs() : nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs);
  if (rc != SQLITE_OK) {
    SqliteError err = db ? make_error(db, rc) : SqliteError{rc, sqlite3_errstr(rc)};
    sqlite3_close(db);
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  return std::unique_ptr<Connection>(new Connection(db, cache_capacity));
}

Connection::~Connection() {
  for (auto& e : cache_) sqlite3_finalize(e.stmt);
  cache_.clear();
  // Statements still lent out would keep the connection open; close_v2 defers until they go.
  sqlite3_close_v2(db_);
}

// SQLite asks before it compiles each part of a statement (also of sqlite3_exec's, and of the
// foreign keys' and triggers' own deletions): a deletion from a watched table marks the span.
int Connection::authorize(void* self, int action, const char* table, const char*, const char*, const char*) {
  auto* c = static_cast<Connection*>(self);
  if (action == SQLITE_DELETE && table)
    for (const auto& w : c->watched_)
      if (w == table) {
        c->prepared_delete_ = true;
        c->deleting();
      }
  return SQLITE_OK;
}

void Connection::watch_deletions(std::atomic<uint64_t>* epoch, std::vector<std::string> tables) {
  deletion_epoch_ = epoch;
  watched_ = std::move(tables);
  sqlite3_set_authorizer(db_, deletion_epoch_ ? &Connection::authorize : nullptr, this);
}

void Connection::deleting() {
  if (!deletion_epoch_) return;
  const uint64_t e = deletion_epoch_->load();
  if (e % 2 == 0) deletion_epoch_->store(e + 1);
}

void Connection::settle_deletions() {
  if (!deletion_epoch_) return;
  const uint64_t e = deletion_epoch_->load();
  if (e % 2 == 1) deletion_epoch_->store(e + 1);
}

std::expected<void, SqliteError> Connection::exec_text(std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    SqliteError err{rc, msg ? msg : sqlite3_errstr(rc)};
    sqlite3_free(msg);
    return std::unexpected(std::move(err));
  }
  return {};
}

std::expected<void, SqliteError> Connection::exec(SqlText sql) { return exec_text(sql.view()); }
std::expected<void, SqliteError> Connection::exec(const SqlBuilder& sql) {
  return exec_text(sql.view());
}

std::expected<Statement, SqliteError> Connection::prepare_text(std::string_view sql,
                                                               bool persistent) {
  sqlite3_stmt* stmt = nullptr;
  prepared_delete_ = false;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              persistent ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(make_error(db_, rc));
  if (!stmt) return std::unexpected(SqliteError{SQLITE_MISUSE, "empty SQL statement"});
  return Statement(this, stmt, false, prepared_delete_);
}

std::expected<Statement, SqliteError> Connection::prepare(SqlText sql) {
  return prepare_text(sql.view(), false);
}
std::expected<Statement, SqliteError> Connection::prepare(const SqlBuilder& sql) {
  return prepare_text(sql.view(), false);
}

std::expected<Statement, SqliteError> Connection::cached_text(std::string_view sql, bool constant) {
  // Most recently used entries sit at the back; search from there.
  for (auto it = cache_.rbegin(); it != cache_.rend(); ++it) {
    if (it->sql.size() == sql.size() && ((constant && it->constant == sql.data()) || it->sql == sql)) {
      if (it->lent) return prepare_text(sql, false);
      it->lent = true;
      sqlite3_stmt* stmt = it->stmt;
      const bool deletes = it->deletes;
      // An entry among the last few stays where it is: a write command cycles through a handful
      // of statements, and moving each to the back at every use cost more than the search from
      // the back that it shortens. Eviction takes from the front, far from those.
      auto fwd = std::prev(it.base());
      if (cache_.end() - fwd > RECENT_IN_PLACE) std::rotate(fwd, fwd + 1, cache_.end());
      return Statement(this, stmt, true, deletes);
    }
  }
  if (capacity_ == 0) return prepare_text(sql, false);
  if (cache_.size() >= capacity_) {
    // Evict the least recently used entry that is not lent out.
    auto victim = std::find_if(cache_.begin(), cache_.end(), [](auto& e) { return !e.lent; });
    if (victim == cache_.end()) return prepare_text(sql, false);
    sqlite3_finalize(victim->stmt);
    cache_.erase(victim);
  }
  auto st = prepare_text(sql, true);
  if (!st) return st;
  sqlite3_stmt* stmt = st->stmt_;
  const bool deletes = st->deletes_;
  st->stmt_ = nullptr;
  cache_.push_back(CacheEntry{std::string(sql), constant ? sql.data() : nullptr, stmt, true, deletes});
  return Statement(this, stmt, true, deletes);
}

std::expected<Statement, SqliteError> Connection::cached(SqlText sql) {
  return cached_text(sql.view(), true);
}
std::expected<Statement, SqliteError> Connection::cached(const SqlBuilder& sql) {
  return cached_text(sql.view(), false);
}

void Connection::give_back(sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  // The statement given back is most often the one lent last: search from the recent end.
  for (auto it = cache_.rbegin(); it != cache_.rend(); ++it) {
    if (it->stmt == stmt) {
      it->lent = false;
      return;
    }
  }
  sqlite3_finalize(stmt);  // not found: it was evicted meanwhile (cannot happen) - do not leak
}

bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }
int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::changes() const { return sqlite3_changes64(db_); }
void Connection::set_busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }
SqliteError Connection::error(int rc) const { return make_error(db_, rc); }

}  // namespace tolvane_store::sqlite
