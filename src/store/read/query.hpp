// The query builder of the filtered list reads, the page records they answer, and small helpers
// shared by the reads (id lists for json_each, the batch-key rule, page sizes).
//
// SQL text is assembled only from constant fragments, numbered placeholders, computed numbers and
// member names checked against [A-Za-z0-9_]; every value a caller supplies is bound.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/model/artifact.hpp"
#include "core/model/event.hpp"
#include "core/model/run.hpp"
#include "core/model/task_run.hpp"
#include "core/openapi.hpp"
#include "store/sqlite.hpp"

namespace tolvane_store::read {

// One bound value: null, integer, real or text.
using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string>;

// A WHERE clause under construction: conditions whose placeholders are numbered in push order,
// and the values they name (value k is ?k).
class Query {
 public:
  // Adds one condition with one bound value; every "?" of the condition becomes "?n", n being the
  // number of values held after this one was added.
  void push(SqlText condition, SqlValue value);
  // Adds one condition that holds when the text of every member `key` of r.<column> equals its
  // `value` (CAST(json_extract(r.<column>, '$.<key>') AS TEXT) = value, for all pairs at once).
  // The pairs are bound as one JSON array, so the statement neither grows nor nests deeper with
  // their number. Only keys of ASCII letters, digits and "_" are taken; a pair with any other key
  // is left out. Adds nothing when no pair is taken; answers how many were.
  int push_json_members(SqlText column, std::span<const std::pair<std::string, std::string>> pairs);
  // Adds one condition that holds when `column` is LIKE every one of the patterns, bound as one
  // JSON array. Adds nothing for an empty list.
  void push_like_all(SqlText column, std::span<const std::string> patterns);
  // Adds a bound value that no condition of the WHERE clause names, for a condition the caller
  // places itself; answers its number.
  int value(SqlValue v);

  const std::vector<sqlite::SqlBuilder>& conditions() const { return conditions_; }
  const std::vector<SqlValue>& params() const { return params_; }
  // "" when empty, else "WHERE " and the conditions joined by " AND ".
  sqlite::SqlBuilder where() const;
  // Binds the values to parameters 1..N in order.
  std::expected<void, error::SqliteError> bind(Statement& st) const;

 private:
  std::vector<sqlite::SqlBuilder> conditions_;
  std::vector<SqlValue> params_;
};

// Row ids as JSON array text for json_each: "[3,17,-2]". The list must not be empty.
std::string chain_json(std::span<const int64_t> ids);
// Texts as a JSON array of strings for json_each: "[\"a\",\"b\"]" ("[]" for none).
std::string string_array_json(std::span<const std::string> texts);

// A key that may be written into a JSON path of a batch read: 1 to 64 bytes of ASCII letters,
// digits and "_", not starting with a digit.
bool valid_param_key(std::string_view key);

// The text form of a parameter value: a string as itself, anything else as compact JSON.
std::string param_text(const tolvane_core::json::Value& v);

// The page size of a read: absent gives `dflt`, 0 gives 1, above `max` gives `max`.
int64_t page_size(std::optional<uint64_t> limit, int64_t dflt, int64_t max);

// ---- Pages ----

template <class T>
struct Page {
  std::vector<T> items;
  std::optional<int64_t> next_cursor;
  friend bool operator==(const Page&, const Page&) = default;
};
using RunsPage = Page<tolvane_core::Run>;
using TaskRunsPage = Page<tolvane_core::TaskRun>;
using LogsPage = Page<tolvane_core::Log>;
using EventsPage = Page<tolvane_core::Event>;
using ArtifactsPage = Page<tolvane_core::ArtifactListItem>;

// {"items": [...], "next_cursor": id or null}, both keys always present.
template <class S, class T>
void write_json(S& s, const Page<T>& page) {
  s.begin_object();
  s.field("items", page.items);
  s.field("next_cursor", page.next_cursor);
  s.end_object();
}

// The component schema of a page: {"type":"object","required":["items"],"properties":{"items":
// array of a reference to `item`, "next_cursor": ["integer","null"] int64}}.
tolvane_core::openapi::Schema page_schema(std::string_view item);

// Cuts a list read with limit + 1 rows: keeps `limit` and returns the cursor (the last kept
// item's id) when more came back.
template <class T, class IdOf>
Page<T> cut_page(std::vector<T> rows, int64_t limit, IdOf id_of, bool with_cursor = true) {
  Page<T> page;
  if (static_cast<int64_t>(rows.size()) > limit) {
    rows.resize(static_cast<size_t>(limit));
    if (with_cursor && !rows.empty()) page.next_cursor = id_of(rows.back());
  }
  page.items = std::move(rows);
  return page;
}

}  // namespace tolvane_store::read
