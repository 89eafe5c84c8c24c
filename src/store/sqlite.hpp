// RAII wrappers over SQLite connections and prepared statements, used by every read and write of
// the store. SQL text is always a compile-time constant (`SqlText`) or assembled only from such
// constants (`SqlBuilder`); every value reaches SQLite through a bound parameter.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "store/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tolvane_store::sqlite {

using error::SqliteError;

// A piece of SQL text that is known at compile time. The consteval constructor refuses anything
// that is not a constant expression, so text from outside can never become SQL.
class SqlText {
 public:
  template <std::size_t N>
  consteval SqlText(const char (&text)[N]) : text_(text, N - 1) {}  // NOLINT: implicit on purpose
  constexpr std::string_view view() const { return text_; }

 private:
  std::string_view text_;
};

// SQL assembled from constant fragments only (optional filters, IN lists of placeholders).
class SqlBuilder {
 public:
  SqlBuilder() = default;
  explicit SqlBuilder(SqlText first) { text_.append(first.view()); }
  SqlBuilder& operator+=(SqlText fragment) {
    text_.append(fragment.view());
    return *this;
  }
  // Appends "?n" for a parameter number: numbers are not outside text.
  SqlBuilder& param(int n) {
    text_ += '?';
    text_ += std::to_string(n);
    return *this;
  }
  // Appends a decimal number computed by the caller (a row limit).
  SqlBuilder& number(int64_t n) {
    text_ += std::to_string(n);
    return *this;
  }
  SqlBuilder& operator+=(const SqlBuilder& more) {
    text_.append(more.text_);
    return *this;
  }
  // Appends a name made only of ASCII letters, digits and "_" (such as a JSON member name in a
  // path); any other text, or the empty one, is refused: nothing is appended and false returned.
  bool name(std::string_view word) {
    if (word.empty()) return false;
    for (char c : word) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!ok) return false;
    }
    text_.append(word);
    return true;
  }
  bool empty() const { return text_.empty(); }
  // A copy in which every "?" is followed by the parameter number n.
  SqlBuilder numbered(int64_t n) const {
    SqlBuilder out;
    const std::string num = std::to_string(n);
    for (char c : text_) {
      out.text_.push_back(c);
      if (c == '?') out.text_ += num;
    }
    return out;
  }
  std::string_view view() const { return text_; }

 private:
  std::string text_;
};

// A BLOB value to bind (not copied; it must outlive the step).
struct Blob {
  std::span<const std::byte> bytes;
};

// A text bound without a copy: SQLite reads it where it lies until the statement is reset, so it
// must stay as it is until then (a cached statement is reset when its Statement goes).
struct Unowned {
  std::string_view text;
};

enum class ColumnType { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

class Connection;

// One prepared statement. Bind indexes are 1-based as in SQLite; column indexes are 0-based.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_), cached_(o.cached_), deletes_(o.deletes_) {
    o.stmt_ = nullptr;
  }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  explicit operator bool() const { return stmt_ != nullptr; }
  sqlite3_stmt* handle() const { return stmt_; }

  std::expected<void, SqliteError> bind(int index, int64_t value) { return checked(bind_code(index, value)); }
  std::expected<void, SqliteError> bind(int index, int value) {
    return bind(index, static_cast<int64_t>(value));
  }
  std::expected<void, SqliteError> bind(int index, double value) { return checked(bind_code(index, value)); }
  std::expected<void, SqliteError> bind(int index, std::string_view text) {  // copied by SQLite
    return checked(bind_code(index, text));
  }
  std::expected<void, SqliteError> bind(int index, const char* text) {
    return bind(index, std::string_view(text));
  }
  std::expected<void, SqliteError> bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  std::expected<void, SqliteError> bind(int index, Unowned text) { return checked(bind_code(index, text)); }
  std::expected<void, SqliteError> bind(int index, Blob blob) {  // copied by SQLite
    return checked(bind_code(index, blob));
  }
  std::expected<void, SqliteError> bind(int index, std::nullptr_t) { return checked(bind_code(index, nullptr)); }
  std::expected<void, SqliteError> bind(int index, bool value) {
    return bind(index, static_cast<int64_t>(value ? 1 : 0));
  }
  template <class T>
  std::expected<void, SqliteError> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }
  // Binds by parameter name (":name", "@name", "$name" or "?NNN" as written in the SQL).
  template <class T>
  std::expected<void, SqliteError> bind(std::string_view name, const T& value) {
    TV_LET(auto idx, index_of(name));
    return bind(idx, value);
  }
  std::expected<int, SqliteError> index_of(std::string_view name) const;

  // Binds every argument to parameters 1, 2, ... in order, up to the first that fails.
  template <class... A>
  std::expected<void, SqliteError> bind_all(const A&... args) {
    return bind_all_from(1, args...);
  }
  // The same from parameter `first` on (one row of a multi-row statement).
  template <class... A>
  std::expected<void, SqliteError> bind_all_from(int first, const A&... args) {
    int i = first - 1;
    int rc = 0;
    (void)(((rc = bind_code(++i, args)) == 0) && ...);
    return checked(rc);
  }

  // One step: true when a row is ready, false when the statement is done.
  std::expected<bool, SqliteError> step();
  // Steps to the end, ignoring rows (for statements that change the database).
  std::expected<void, SqliteError> run();
  // Resets the statement and clears its bindings, so it can run again.
  void reset();

  int column_count() const;
  ColumnType column_type(int col) const;
  bool column_is_null(int col) const { return column_type(col) == ColumnType::Null; }
  int64_t column_int64(int col) const;
  double column_double(int col) const;
  // The text stays valid until the next step, reset or column conversion of this column.
  std::string_view column_text(int col) const;
  std::span<const std::byte> column_blob(int col) const;
  std::optional<int64_t> column_opt_int64(int col) const {
    if (column_is_null(col)) return std::nullopt;
    return column_int64(col);
  }
  std::optional<std::string> column_opt_text(int col) const {
    if (column_is_null(col)) return std::nullopt;
    return std::string(column_text(col));
  }

  // Convenience for single-value queries: steps once and reads column 0 as an integer.
  std::expected<int64_t, SqliteError> one_int64();
  // Convenience: steps once and reads column 0 as text; no row gives nullopt.
  std::expected<std::optional<std::string>, SqliteError> one_opt_text();

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt, bool cached, bool deletes)
      : conn_(conn), stmt_(stmt), cached_(cached), deletes_(deletes) {}
  SqliteError last_error(int rc) const;
  // The binds themselves: SQLite's result code (0 when bound). A statement's many binds are
  // checked once, at the end (bind_all).
  int bind_code(int index, int64_t value);
  int bind_code(int index, int value) { return bind_code(index, static_cast<int64_t>(value)); }
  int bind_code(int index, double value);
  int bind_code(int index, std::string_view text);
  int bind_code(int index, const char* text) { return bind_code(index, std::string_view(text)); }
  int bind_code(int index, const std::string& text) { return bind_code(index, std::string_view(text)); }
  int bind_code(int index, Unowned text);
  int bind_code(int index, Blob blob);
  int bind_code(int index, std::nullptr_t);
  int bind_code(int index, bool value) { return bind_code(index, static_cast<int64_t>(value ? 1 : 0)); }
  template <class T>
  int bind_code(int index, const std::optional<T>& value) {
    if (!value) return bind_code(index, nullptr);
    return bind_code(index, *value);
  }
  std::expected<void, SqliteError> checked(int rc) const;

  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;   // borrowed from the connection's cache: given back, not finalized
  bool deletes_ = false;  // deletes rows of a watched table (see Connection::watch_deletions)
};

// Open flags (a small subset of SQLite's).
enum class OpenMode {
  ReadWriteCreate,  // read-write, create when missing, URI names allowed, no internal mutex
  ReadWrite,        // read-write, never create, no internal mutex
  ReadOnly,         // read-only, no internal mutex
};

// One SQLite connection. Not thread-safe: one thread uses it at a time (the writer thread, or the
// borrower of a pooled reader). Opened with extended result codes and a 5000 ms busy timeout.
class Connection {
 public:
  // `batched_log`: the connection's log writes go out one commit at a time
  // (sqlite_wal_writes.hpp); for the writer, the one connection that appends to the log.
  static std::expected<std::unique_ptr<Connection>, SqliteError> open(
      const std::filesystem::path& path, OpenMode mode, std::size_t cache_capacity = 16,
      bool batched_log = false);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const { return db_; }

  // Runs a batch of statements (separated by semicolons) with no parameters.
  std::expected<void, SqliteError> exec(SqlText sql);
  std::expected<void, SqliteError> exec(const SqlBuilder& sql);
  // A fresh statement, finalized when the Statement goes.
  std::expected<Statement, SqliteError> prepare(SqlText sql);
  std::expected<Statement, SqliteError> prepare(const SqlBuilder& sql);
  // A statement from the connection's cache (prepared on first use, kept for later calls). It is
  // reset and given back when the Statement goes. When the same text is already lent out, a
  // fresh statement is prepared instead.
  std::expected<Statement, SqliteError> cached(SqlText sql);
  std::expected<Statement, SqliteError> cached(const SqlBuilder& sql);

  // True when no transaction is open (SQLite's autocommit mode).
  bool autocommit() const;
  int64_t last_insert_rowid() const;
  int64_t changes() const;
  void set_busy_timeout(int ms);
  // The connection's last error with the given result code.
  SqliteError error(int rc) const;

  // The largest run and task-run ids that may have been given on this database, as far as the
  // write commands on this connection know them; a new row takes an id above. 0: SQLite's own
  // choice is safe. Kept by store/commands/run_ids.cpp; nothing here reads them.
  struct IdFloors {
    int64_t run = 0;
    int64_t task_run = 0;
  };
  IdFloors& id_floors() { return id_floors_; }

  // Deletions from the tables named: when a statement that deletes from one of them (itself, or
  // by a foreign key's cascade) is compiled or runs, the connection raises `epoch` to an odd value
  // (once per span), and `settle_deletions` raises it to the next even value after what was
  // deleted has been committed or rolled back. A reader that reads the same even value before and
  // after its snapshot begins knows that the snapshot holds every deletion of that span and none
  // after (see Store::table_counts).
  void watch_deletions(std::atomic<uint64_t>* epoch, std::vector<std::string> tables);
  void settle_deletions();

 private:
  friend class Statement;
  explicit Connection(sqlite3* db, std::size_t cache_capacity) : db_(db), capacity_(cache_capacity) {}
  std::expected<void, SqliteError> exec_text(std::string_view sql);
  std::expected<Statement, SqliteError> prepare_text(std::string_view sql, bool persistent);
  // `constant`: the text is a SqlText, whose characters stay at one address for the process's
  // life, so an entry made from it is found again by that address without comparing the text.
  std::expected<Statement, SqliteError> cached_text(std::string_view sql, bool constant);
  void give_back(sqlite3_stmt* stmt);

  struct CacheEntry {
    std::string sql;
    const char* constant = nullptr;  // where the SqlText it was made from lies, if it was
    sqlite3_stmt* stmt = nullptr;
    bool lent = false;
    bool deletes = false;
  };
  static int authorize(void* self, int action, const char* table, const char*, const char*, const char*);
  void deleting();
  sqlite3* db_ = nullptr;
  std::size_t capacity_ = 16;
  std::vector<CacheEntry> cache_;  // most recently used last
  IdFloors id_floors_;
  std::atomic<uint64_t>* deletion_epoch_ = nullptr;
  std::vector<std::string> watched_;
  bool prepared_delete_ = false;  // the statement compiled last deletes from a watched table
};

}  // namespace tolvane_store::sqlite

namespace tolvane_store {
using sqlite::Connection;
using sqlite::SqlText;
using sqlite::Statement;
}  // namespace tolvane_store
