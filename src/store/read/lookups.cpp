// Single-record lookups by id and key: one fixed statement text (built once per process), one
// bound key, at most one row. The texts are never destroyed: a store thread still reading while
// the process exits finds them in place.
#include "store/read/exec.hpp"
#include "store/read/query.hpp"
#include "store/read/on_connection.hpp"
#include "store/read/read.hpp"
#include "store/read/records.hpp"
#include "store/row.hpp"
#include "core/json/write.hpp"

namespace tolvane_store {

using read::detail::collect;
using read::detail::first;
using read::detail::lookup;
using read::detail::lookup_on;
using sqlite::SqlBuilder;

namespace {

// Nothing is inserted between the two parts, so `rest` has to bring its own leading space, as in "
// FROM flow WHERE id = ?1". Both arguments are trusted as SQL text; key values enter later as
// bound parameters.
SqlBuilder select_from(SqlText columns, SqlText rest) {
  SqlBuilder b("SELECT ");
  b += columns;
  b += rest;
  return b;
}

// The text needs three parts, so a lambda assembles it inside the initializer of the local static.
// C++ runs such an initializer once even if several threads make the first call together, so
// callers need no lock. The condition uses the alias `r`, which row::RUN_FROM has to define.
const SqlBuilder& sql_get_run() {
  static const SqlBuilder& s = *new const SqlBuilder([] {
    SqlBuilder b = select_from(row::RUN_COLUMNS, " FROM ");
    b += row::RUN_FROM;
    b += " WHERE r.id = ?1";
    return b;
  }());
  return s;
}
const SqlBuilder& sql_get_flow() {
  static const SqlBuilder& s =
      *new const SqlBuilder(select_from(row::FLOW_COLUMNS, " FROM flow WHERE id = ?1"));
  return s;
}
// Two keys: project is ?1 and name is ?2. get_flow_by_key passes its arguments in that order, and
// since both are text, a swap would go unnoticed and simply find the wrong flow or none.
const SqlBuilder& sql_get_flow_by_key() {
  static const SqlBuilder& s =
      *new const SqlBuilder(select_from(row::FLOW_COLUMNS, " FROM flow WHERE project = ?1 AND name = ?2"));
  return s;
}
// Has neither LIMIT nor ORDER BY, since a name alone may match flows of several projects. The
// order of the rows is whatever SQLite yields, so callers must not depend on it.
const SqlBuilder& sql_flows_by_name() {
  static const SqlBuilder& s =
      *new const SqlBuilder(select_from(row::FLOW_COLUMNS, " FROM flow WHERE name = ?1"));
  return s;
}
const SqlBuilder& sql_get_rule() {
  static const SqlBuilder& s =
      *new const SqlBuilder(select_from(row::RULE_COLUMNS, " FROM rule WHERE id = ?1"));
  return s;
}
const SqlBuilder& sql_get_event() {
  static const SqlBuilder& s =
      *new const SqlBuilder(select_from(row::EVENT_COLUMNS, " FROM event WHERE id = ?1"));
  return s;
}
// As in sql_get_run, the condition depends on an alias: row::TASK_RUN_FROM has to name the task
// run table `t`.
const SqlBuilder& sql_get_task_run() {
  static const SqlBuilder& s = *new const SqlBuilder([] {
    SqlBuilder b = select_from(row::TASK_RUN_COLUMNS, " FROM ");
    b += row::TASK_RUN_FROM;
    b += " WHERE t.id = ?1";
    return b;
  }());
  return s;
}
const SqlBuilder& sql_get_artifact() {
  static const SqlBuilder& s =
      *new const SqlBuilder(select_from(row::ARTIFACT_COLUMNS, " FROM artifact WHERE id = ?1"));
  return s;
}
const SqlBuilder& sql_get_variable() {
  static const SqlBuilder& s =
      *new const SqlBuilder(select_from(row::VARIABLE_COLUMNS, " FROM variable WHERE name = ?1"));
  return s;
}
const SqlBuilder& sql_get_schedule() {
  static const SqlBuilder& s =
      *new const SqlBuilder(select_from(row::SCHEDULE_COLUMNS, " FROM schedule WHERE id = ?1"));
  return s;
}
const SqlBuilder& sql_get_backfill() {
  static const SqlBuilder& s =
      *new const SqlBuilder(select_from(row::BACKFILL_COLUMNS, " FROM backfill WHERE id = ?1"));
  return s;
}
// The selected 1 carries no information; whether a row comes back is the answer, and LIMIT 1 ends
// the search at the first match.
constexpr char SQL_RUN_NAME_EXISTS[] = "SELECT 1 FROM run WHERE name = ?1 LIMIT 1";
// json_each walks the array in order, so the scan stops at the first name no run carries: one
// indexed lookup per name up to it.
constexpr char SQL_FIRST_FREE_RUN_NAME[] =
    "SELECT j.key FROM json_each(?1) AS j WHERE NOT EXISTS (SELECT 1 FROM run WHERE name = j.value) LIMIT 1";

}  // namespace

std::expected<std::optional<tolvane_core::Run>, StoreError> read::run_on(Connection& c, int64_t id) {
  return lookup_on(c, sql_get_run(), row::run_from_row, id);
}

std::expected<std::optional<tolvane_core::Flow>, StoreError> read::flow_on(Connection& c, int64_t id) {
  return lookup_on(c, sql_get_flow(), row::flow_from_row, id);
}

// The highest id counts as the latest state. With rows 4 Failed, 7 Scheduled "AwaitingRetry" and 9
// Completed, the answer is row 7. The outer parentheses around the OR matter: AND binds tighter,
// so without them retry states of other runs would match too.
std::expected<std::optional<tolvane_core::State>, StoreError> read::last_failure_on(Connection& c, int64_t run_id) {
  static const SqlBuilder& sql = *new const SqlBuilder(select_from(
      row::RUN_STATE_COLUMNS,
      " FROM run_state WHERE run_id = ?1 AND (type = 'Failed' OR (type = 'Scheduled' AND name = 'AwaitingRetry')) "
      "ORDER BY id DESC LIMIT 1"));
  return lookup_on(c, sql, row::recorded_state_from_row, run_id);
}

std::expected<std::optional<std::size_t>, StoreError> read::first_free_run_name_on(
    Connection& c, const std::vector<std::string>& names) {
  // With no candidates there is nothing to look up, so the answer is none without preparing a
  // statement.
  if (names.empty()) return std::nullopt;
  const std::string list = read::string_array_json(names);
  TV_LET(auto st, c.cached(SQL_FIRST_FREE_RUN_NAME));
  TV_TRY(st.bind(1, list));
  // For a JSON array, json_each gives the zero-based index as `key`, which is the position in
  // `names`. With names a, b, c and only a taken, the row holds 1.
  TV_LET(auto key, first(st, [](const Statement& s) { return row::get_i64(s, 0); }));
  // No row means every name is taken. The range check guarantees that a returned value can index
  // `names`, and the sign is tested before the cast to an unsigned type.
  if (!key || *key < 0 || static_cast<std::size_t>(*key) >= names.size()) return std::nullopt;
  return static_cast<std::size_t>(*key);
}

Store::Found<tolvane_core::Run> Store::get_run(int64_t id) {
  return with_reader([&](Connection& c) { return read::run_on(c, id); });
}

Store::Found<tolvane_core::Flow> Store::get_flow(int64_t id) {
  return with_reader([&](Connection& c) { return read::flow_on(c, id); });
}

Store::Found<tolvane_core::Flow> Store::get_flow_by_key(std::string_view project,
                                                        std::string_view name) {
  return lookup(*this, sql_get_flow_by_key(), row::flow_from_row, project, name);
}

// Can match several flows, so it collects every row instead of going through the single-row lookup
// helper. No match is an empty list, not an error.
Store::Listed<tolvane_core::Flow> Store::flows_by_name(std::string_view name) {
  return with_reader([&](Connection& c) -> Listed<tolvane_core::Flow> {
    TV_LET(auto st, c.cached(sql_flows_by_name()));
    TV_TRY(st.bind(1, name));
    return collect(st, row::flow_from_row);
  });
}

namespace {

// Reads columns by position, 0 to 7, so the order in row::EXPECTATION_COLUMNS and the indexes here
// must change together. All expectation reads in this file share this mapping. Only the run and
// flow ids may be null; they are read as optionals. A column that fails to read ends the mapping
// with its error.
row::RowResult<read::Expectation> expectation_from_row(const Statement& st) {
  read::Expectation e;
  TV_ASSIGN(e.id, row::get_i64(st, 0));
  TV_ASSIGN(e.rule_id, row::get_i64(st, 1));
  TV_ASSIGN(e.key, row::get_text(st, 2));
  TV_ASSIGN(e.run_id, row::get_opt_i64(st, 3));
  TV_ASSIGN(e.flow_id, row::get_opt_i64(st, 4));
  TV_ASSIGN(e.armed_at, row::get_i64(st, 5));
  TV_ASSIGN(e.deadline, row::get_i64(st, 6));
  TV_ASSIGN(e.status, row::get_text(st, 7));
  return e;
}

const SqlBuilder& sql_get_expectation() {
  static const SqlBuilder& s =
      *new const SqlBuilder(select_from(row::EXPECTATION_COLUMNS, " FROM expectation WHERE id = ?1"));
  return s;
}
// Takes the same two parameters in the same order as sql_all_expectations, which lets
// rule_expectations choose either text and bind once for both. Keep the numbering equal in the
// two.
const SqlBuilder& sql_open_expectations() {
  static const SqlBuilder& s = *new const SqlBuilder(select_from(
      row::EXPECTATION_COLUMNS, " FROM expectation WHERE rule_id = ?1 AND status = 'open' ORDER BY id DESC LIMIT ?2"));
  return s;
}
const SqlBuilder& sql_all_expectations() {
  static const SqlBuilder& s =
      *new const SqlBuilder(select_from(row::EXPECTATION_COLUMNS,
                                        " FROM expectation WHERE rule_id = ?1 ORDER BY id DESC LIMIT ?2"));
  return s;
}

}  // namespace

Store::Found<read::Expectation> Store::get_expectation(int64_t id) {
  return lookup(*this, sql_get_expectation(), expectation_from_row, id);
}

// Newest first by id. `limit` reaches SQLite unchanged, where 0 gives no rows and a negative
// number means no limit, so a caller wanting a bounded list must pass a positive one.
Store::Listed<read::Expectation> Store::rule_expectations(int64_t rule_id, bool open_only, int64_t limit) {
  return with_reader([&](Connection& c) -> Listed<read::Expectation> {
    TV_LET(auto st, c.cached(open_only ? sql_open_expectations() : sql_all_expectations()));
    TV_TRY(st.bind_all(rule_id, limit));
    return collect(st, expectation_from_row);
  });
}

// Covers the open expectations of all rules, earliest deadline first and without a limit, unlike
// rule_expectations, which is bound to one rule and sorted by id.
Store::Listed<read::Expectation> Store::open_expectations() {
  static const SqlBuilder& sql = *new const SqlBuilder(
      select_from(row::EXPECTATION_COLUMNS, " FROM expectation WHERE status = 'open' ORDER BY deadline"));
  // Read once at start: prepared for this call, not kept in the connection's cache.
  return with_reader([&](Connection& c) -> Listed<read::Expectation> {
    TV_LET(auto st, c.prepare(sql));
    return collect(st, expectation_from_row);
  });
}

Store::Found<tolvane_core::RuleRow> Store::get_rule(int64_t id) {
  return lookup(*this, sql_get_rule(), row::rule_from_row, id);
}

Store::Found<tolvane_core::Event> Store::get_event(int64_t id) {
  return lookup(*this, sql_get_event(), row::event_from_row, id);
}

Store::Found<tolvane_core::TaskRun> Store::get_task_run(int64_t id) {
  return lookup(*this, sql_get_task_run(), row::task_run_from_row, id);
}

Store::Found<tolvane_core::ArtifactRow> Store::get_artifact(int64_t id) {
  return lookup(*this, sql_get_artifact(), row::artifact_from_row, id);
}

Store::Found<tolvane_core::schedule::ScheduleRow> Store::get_schedule(int64_t id) {
  return lookup(*this, sql_get_schedule(), row::schedule_from_row, id);
}

Store::Found<tolvane_core::schedule::Backfill> Store::get_backfill(int64_t id) {
  return lookup(*this, sql_get_backfill(), row::backfill_from_row, id);
}

Store::Found<std::pair<tolvane_core::VariableRow, std::string>> Store::get_variable(
    std::string_view name) {
  return lookup(*this, sql_get_variable(), row::variable_from_row, name);
}

// A key that is not stored gives an empty optional inside a successful result, so callers can tell
// it apart from a failed read.
Store::Found<std::string> Store::kv_get(std::string_view key) {
  return with_reader([&](Connection& c) -> Found<std::string> {
    TV_LET(auto st, c.prepare("SELECT value FROM kv WHERE key = ?1"));
    TV_TRY(st.bind(1, key));
    return first(st, [](const Statement& s) { return row::get_text(s, 0); });
  });
}

// The bound is inclusive: with `since` 100, an entry updated at 100 is returned and one updated at
// 99 is not. An entry that is too old looks the same as a missing key.
Store::Found<std::string> Store::kv_get_since(std::string_view key, int64_t since) {
  return with_reader([&](Connection& c) -> Found<std::string> {
    TV_LET(auto st, c.prepare("SELECT value FROM kv WHERE key = ?1 AND updated_at >= ?2"));
    TV_TRY(st.bind_all(key, since));
    return first(st, [](const Statement& s) { return row::get_text(s, 0); });
  });
}

std::expected<bool, StoreError> read::run_name_exists_on(Connection& c, std::string_view name) {
  TV_LET(auto st, c.cached(SQL_RUN_NAME_EXISTS));
  TV_TRY(st.bind(1, name));
  TV_LET(auto r, first(st, [](const Statement& s) { return row::get_i64(s, 0); }));
  // The value read from the row is ignored; a row at all means the name is in use.
  return r.has_value();
}

std::expected<bool, StoreError> Store::run_name_exists(std::string_view name) {
  return with_reader([&](Connection& c) { return read::run_name_exists_on(c, name); });
}

// True on either of two signs: the run's own rerun_made_at is set, or another row names it as
// parent. The first can hold even when no child row is found. ?1 appears in both halves but is one
// parameter, bound once. LIMIT applies to the whole UNION ALL, so a single step settles the
// answer.
std::expected<bool, StoreError> Store::has_child_run(int64_t run_id) {
  return with_reader([&](Connection& c) -> std::expected<bool, StoreError> {
    TV_LET(auto st, c.prepare("SELECT 1 FROM run WHERE id = ?1 AND rerun_made_at IS NOT NULL "
                              "UNION ALL SELECT 1 FROM run WHERE parent_run_id = ?1 LIMIT 1"));
    TV_TRY(st.bind(1, run_id));
    TV_LET(auto more, st.step());
    return more;
  });
}

// A run can have children of other origins, so the parent id alone is not enough: for run 42,
// created_by must also be "crash:42". If several rows match, the lowest id wins.
Store::Found<std::pair<int64_t, std::string>> Store::crash_rerun_of(int64_t run_id) {
  using Out = std::optional<std::pair<int64_t, std::string>>;
  return with_reader([&](Connection& c) -> std::expected<Out, StoreError> {
    TV_LET(auto st, c.prepare("SELECT id, name FROM run WHERE parent_run_id = ?1 AND created_by = ?2 "
                              "ORDER BY id LIMIT 1"));
    TV_TRY(st.bind_all(run_id, "crash:" + std::to_string(run_id)));
    TV_LET(auto row, st.step());
    // No such rerun is a successful empty answer, distinct from the error a failed step returns.
    if (!row) return Out{};
    // The name is copied into an owned string because SQLite keeps column text valid only until
    // the statement is stepped, reset or finalized, and `st` ends with this lambda.
    return Out(std::pair{st.column_int64(0), std::string(st.column_text(1))});
  });
}

}  // namespace tolvane_store
