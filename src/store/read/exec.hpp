// Internal helpers of the query implementations: stepping a bound statement through a row
// mapping, and preparing, binding and mapping a keyed read on a reader, with every SQLite failure
// reported as StoreError::Sqlite.
#pragma once

#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/expected.hpp"
#include "store/error.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace tolvane_store::read::detail {

// Every row, mapped; the first failure ends the read with nothing returned.
template <class Map>
auto collect(Statement& st, Map map)
    -> std::expected<std::vector<typename std::invoke_result_t<Map, const Statement&>::value_type>,
                     StoreError> {
  using T = typename std::invoke_result_t<Map, const Statement&>::value_type;
  std::vector<T> out;
  for (;;) {
    TV_LET(auto more, st.step());
    if (!more) break;
    TV_LET(auto v, map(std::as_const(st)));
    out.push_back(std::move(v));
  }
  return out;
}

// The first row, mapped, or none.
template <class Map>
auto first(Statement& st, Map map)
    -> std::expected<std::optional<typename std::invoke_result_t<Map, const Statement&>::value_type>,
                     StoreError> {
  using T = typename std::invoke_result_t<Map, const Statement&>::value_type;
  TV_LET(auto more, st.step());
  if (!more) return std::optional<T>();
  TV_LET(auto v, map(std::as_const(st)));
  return std::optional<T>(std::move(v));
}

// One read transaction on a pooled reader, so that several statements read one snapshot of the
// database: it begins with the first read after `begin` and ends when the Snapshot goes. The
// statements read in it must be gone first.
class Snapshot {
 public:
  explicit Snapshot(Connection& c) : c_(c) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot() {
    if (open_ && !c_.autocommit()) (void)c_.exec("COMMIT");
  }
  std::expected<void, StoreError> begin() {
    TV_TRY(c_.exec("BEGIN"));
    open_ = true;
    return {};
  }

 private:
  Connection& c_;
  bool open_ = false;
};

// The text of a keyed read: a constant (a literal or a SqlText) or one built from constant
// fragments. The helpers below prepare either from the connection's cache.
class StatementText {
 public:
  template <std::size_t N>
  consteval StatementText(const char (&text)[N]) : text_(SqlText(text)) {}  // NOLINT: implicit on purpose
  StatementText(SqlText text) : text_(text) {}                             // NOLINT
  StatementText(const sqlite::SqlBuilder& built) : text_(&built) {}         // NOLINT

  std::expected<Statement, error::SqliteError> prepare(Connection& c) const {
    if (const auto* built = std::get_if<const sqlite::SqlBuilder*>(&text_)) return c.cached(**built);
    return c.cached(std::get<SqlText>(text_));
  }

 private:
  std::variant<SqlText, const sqlite::SqlBuilder*> text_;
};

// Prepares `sql` from the connection's cache, binds the keys and maps the first row, or none.
template <class Map, class... K>
auto lookup_on(Connection& c, StatementText sql, Map map, const K&... keys)
    -> decltype(first(std::declval<Statement&>(), map)) {
  TV_LET(auto st, sql.prepare(c));
  if constexpr (sizeof...(K) > 0) TV_TRY(st.bind_all(keys...));
  return first(st, map);
}

// The same on a reader of the store's pool.
template <class Map, class... K>
auto lookup(Store& store, StatementText sql, Map map, const K&... keys) {
  return store.with_reader([&](Connection& c) { return lookup_on(c, sql, map, keys...); });
}

// Prepares `sql` from the reader's cache, binds the keys and maps every row.
template <class Map, class... K>
auto list_of(Store& store, StatementText sql, Map map, const K&... keys) {
  using Rows = decltype(collect(std::declval<Statement&>(), map));
  return store.with_reader([&](Connection& c) -> Rows {
    TV_LET(auto st, sql.prepare(c));
    if constexpr (sizeof...(K) > 0) TV_TRY(st.bind_all(keys...));
    return collect(st, map);
  });
}

}  // namespace tolvane_store::read::detail

