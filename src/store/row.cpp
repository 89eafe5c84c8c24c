/*
 * Turns the current row of a SQLite statement into records by column position. The mappings go
 * through a small set of typed getters that check the index and the stored kind before reading, so
 * a mapping stops at its first bad column and returns that error instead of a half-filled record.
 * JSON kept in text columns passes through helpers that fall back to an empty or null value when
 * the text does not read. The functions hold no shared state and never step the statement, so the
 * caller must already stand on a row selected with the matching column list.
 */
#include "store/row.hpp"
#include "store/utf8.hpp"

#include <sqlite3.h>

#include <cstring>

#include "core/expected.hpp"
#include "core/json/json.hpp"

namespace tolvane_store::row {

namespace json = tolvane_core::json;
using tolvane_core::Id;
using tolvane_core::State;
using tolvane_core::StateType;

namespace {

// The text after the switch is reached only for a value outside the listed kinds, which keeps the
// function defined for them.
std::string_view kind_text(sqlite::ColumnType t) {
  switch (t) {
    case sqlite::ColumnType::Integer: return "integer";
    case sqlite::ColumnType::Float: return "real";
    case sqlite::ColumnType::Text: return "text";
    case sqlite::ColumnType::Blob: return "blob";
    case sqlite::ColumnType::Null: return "null";
  }
  return "?";
}

// Names the column in error texts, for example "column 3 (level)" for the fourth log column.
// SQLite may return a null name, for instance when it runs out of memory, and the index then
// stands alone.
std::string column_label(const Statement& st, int col) {
  const char* name = sqlite3_column_name(st.handle(), col);
  std::string out = "column ";
  out += std::to_string(col);
  if (name) {
    out += " (";
    out += name;
    out += ')';
  }
  return out;
}

// Builds a text such as "column 0 (id): expected integer, found text". The getters call it before
// they read the value, because SQLite's reported kind is no longer dependable once a read has
// converted the value.
SqliteError mismatch(const Statement& st, int col, std::string_view expected) {
  return SqliteError{SQLITE_MISMATCH, column_label(st, col) + ": expected " + std::string(expected) +
                                          ", found " + std::string(kind_text(st.column_type(col)))};
}

// Must run before any other access to the column, since SQLite leaves reads with a bad index
// undefined. With 5 columns, indexes 0 to 4 pass and 5 gives SQLITE_RANGE.
std::expected<void, SqliteError> in_range(const Statement& st, int col) {
  if (col < 0 || col >= st.column_count())
    return std::unexpected(SqliteError{SQLITE_RANGE, "column index " + std::to_string(col) +
                                                         " out of range"});
  return {};
}

// The view borrows from `s`, so it is valid only while that string lives unchanged. Callers parse
// it at once, before they reuse the same variable for the next column.
std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Reads the five state columns starting at `first`.
RowResult<State> state_at(const Statement& st, int first, StateType fallback) {
  // The columns must lie side by side as type, name, message, details, timestamp. A value of the
  // wrong kind is still an error here; the fallback covers only a type that is NULL or unknown.
  std::optional<std::string> type, name, message, details;
  std::optional<int64_t> stamp;
  TV_ASSIGN(type, get_opt_text(st, first));
  TV_ASSIGN(name, get_opt_text(st, first + 1));
  TV_ASSIGN(message, get_opt_text(st, first + 2));
  TV_ASSIGN(details, get_opt_text(st, first + 3));
  TV_ASSIGN(stamp, get_opt_i64(st, first + 4));
  auto state = state_from_columns(std::move(type), std::move(name), std::move(message),
                                  std::move(details), stamp);
  if (state) return std::move(*state);
  // The fallback state is built afresh: a stored name, message, details or timestamp is dropped
  // with the unreadable type, so the name always agrees with the type.
  State s;
  s.type = fallback;
  s.name = std::string(tolvane_core::as_str(fallback));
  s.timestamp = 0;
  return s;
}

// Keeps the low 32 bits and discards the rest without an error: 4294967296 becomes 0 and -1
// becomes 4294967295. Going through an unsigned type keeps the masking well defined for negative
// input.
uint32_t low32(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v) & 0xFFFFFFFFu); }

// All or nothing: one entry that is not a string or not a valid id empties the whole list, so a
// caller never sees only some of the parents.
std::vector<Id> parents_list(std::optional<std::string_view> text) {
  if (!text) return {};
  auto v = json::parse(*text);
  if (!v || !v->is_array()) return {};
  std::vector<Id> out;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return {};
    auto id = tolvane_core::parse_id(e.as_string());
    if (!id) return {};
    out.push_back(*id);
  }
  return out;
}

// Here the typed JSON reader checks the elements itself, and any failure it reports gives an empty
// list.
std::vector<tolvane_core::Resource> related_list(std::optional<std::string_view> text) {
  if (!text) return {};
  auto r = json::read_text<std::vector<tolvane_core::Resource>>(*text);
  if (!r) return {};
  return std::move(*r);
}

}  // namespace

// ---- Typed column reads ----

RowResult<int64_t> get_i64(const Statement& st, int col) {
  TV_TRY(in_range(st, col));
  // The kind is checked first because SQLite converts on read: without this, the text "abc" would
  // quietly come back as 0.
  if (st.column_type(col) != sqlite::ColumnType::Integer) return std::unexpected(mismatch(st, col, "integer"));
  return st.column_int64(col);
}

RowResult<std::optional<int64_t>> get_opt_i64(const Statement& st, int col) {
  TV_TRY(in_range(st, col));
  // Only NULL means absent. Text or a real number in an optional column still falls through to the
  // kind check and fails.
  if (st.column_is_null(col)) return std::optional<int64_t>();
  if (st.column_type(col) != sqlite::ColumnType::Integer) return std::unexpected(mismatch(st, col, "integer"));
  return std::optional<int64_t>(st.column_int64(col));
}

RowResult<std::string> get_text(const Statement& st, int col) {
  TV_TRY(in_range(st, col));
  if (st.column_type(col) != sqlite::ColumnType::Text) return std::unexpected(mismatch(st, col, "text"));
  auto t = st.column_text(col);
  // SQLite does not verify that stored TEXT is well formed, so the check happens here, before the
  // text reaches any record.
  if (!valid_utf8(t))
    return std::unexpected(SqliteError{SQLITE_MISMATCH, column_label(st, col) + ": invalid UTF-8 text"});
  // The copy is needed because SQLite's buffer lasts only until the statement is stepped, reset or
  // finalized, or the value is converted.
  return std::string(t);
}

RowResult<std::optional<std::string>> get_opt_text(const Statement& st, int col) {
  TV_TRY(in_range(st, col));
  // An empty string is not NULL and comes back as a present, empty value.
  if (st.column_is_null(col)) return std::optional<std::string>();
  TV_LET(auto t, get_text(st, col));
  return std::optional<std::string>(std::move(t));
}

// Any nonzero integer counts as true, negative ones included; NULL is an error, not false.
RowResult<bool> get_flag(const Statement& st, int col) {
  TV_LET(auto v, get_i64(st, col));
  return v != 0;
}

RowResult<Id> get_id(const Statement& st, int col) {
  TV_TRY(in_range(st, col));
  if (st.column_type(col) != sqlite::ColumnType::Blob) return std::unexpected(mismatch(st, col, "blob"));
  auto b = st.column_blob(col);
  // This test also guards the copy below, which reads exactly 16 bytes. NULL or text has already
  // failed above, and a generated id is not written back to the row.
  if (b.size() != 16) return tolvane_core::new_id();
  Id id;
  std::memcpy(id.bytes.data(), b.data(), 16);
  return id;
}

// ---- JSON column rules ----

std::vector<std::string> json_list(std::optional<std::string_view> text) {
  if (!text) return {};
  auto v = json::parse(*text);
  if (!v || !v->is_array()) return {};
  std::vector<std::string> out;
  out.reserve(v->as_array().size());
  for (auto& e : v->as_array()) {
    // Returning here discards the strings collected so far: ["a", 5] gives an empty list, not
    // ["a"].
    if (!e.is_string()) return {};
    out.push_back(std::move(e.as_string()));
  }
  return out;
}

json::Object json_map(std::optional<std::string_view> text) {
  if (!text) return {};
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return {};
  return std::move(v->as_object());
}

// A single value that is not an integer voids the result: {"Completed": 3, "Failed": "x"} gives an
// empty map, so a total is never summed from part of the counts.
std::map<std::string, int64_t, std::less<>> json_counts(std::optional<std::string_view> text) {
  if (!text) return {};
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return {};
  std::map<std::string, int64_t, std::less<>> out;
  for (const auto& [k, val] : v->as_object()) {
    if (!val.is_int()) return {};
    out.emplace(k, val.as_int());
  }
  return out;
}

// A stored JSON null and damaged text give the same result, so callers cannot tell them apart from
// the value alone.
json::Value json_value(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return json::Value();
  return std::move(*v);
}

std::optional<State> state_from_columns(std::optional<std::string> state_type,
                                        std::optional<std::string> state_name,
                                        std::optional<std::string> state_message,
                                        std::optional<std::string> state_details,
                                        std::optional<int64_t> state_timestamp) {
  // Without a usable type there is no state at all, even if a name or message is stored. The
  // callers choose what to put in its place.
  if (!state_type) return std::nullopt;
  auto type = tolvane_core::parse_state_type(*state_type);
  if (!type) return std::nullopt;
  State s;
  s.type = *type;
  // Only a NULL name is replaced by the type's text; an empty stored name is kept.
  s.name = state_name ? std::move(*state_name) : std::string(tolvane_core::as_str(*type));
  s.message = std::move(state_message);
  s.details = json_map(opt_view(state_details));
  s.timestamp = state_timestamp.value_or(0);
  return s;
}

// ---- Mappings ----

RowResult<State> recorded_state_from_row(const Statement& st) { return state_at(st, 0, StateType::Failed); }

// Follows RUN_COLUMNS, positions 0 to 36. Inserting a column in that list shifts every later index
// here, and a shift between columns of the same kind would pass the kind checks unnoticed.
RowResult<tolvane_core::Run> run_from_row(const Statement& st) {
  tolvane_core::Run r;
  std::optional<std::string> js;
  int64_t n = 0;
  TV_ASSIGN(r.id, get_i64(st, 0));
  TV_ASSIGN(r.external_id, get_id(st, 1));
  TV_ASSIGN(r.flow_id, get_i64(st, 2));
  TV_ASSIGN(r.flow_name, get_text(st, 3));
  TV_ASSIGN(r.project, get_text(st, 4));
  TV_ASSIGN(r.name, get_text(st, 5));
  TV_ASSIGN(js, get_opt_text(st, 6));
  r.parameters = json_map(opt_view(js));
  TV_ASSIGN(js, get_opt_text(st, 7));
  r.tags = json_list(opt_view(js));
  // Takes positions 8 to 12, which is why the next read is at 13.
  TV_ASSIGN(r.state, state_at(st, 8, StateType::Scheduled));
  TV_ASSIGN(n, get_i64(st, 13));
  r.failure_count = low32(n);
  TV_ASSIGN(n, get_i64(st, 14));
  r.crash_count = low32(n);
  TV_ASSIGN(r.created_at, get_i64(st, 15));
  TV_ASSIGN(r.start_time, get_opt_i64(st, 16));
  TV_ASSIGN(r.end_time, get_opt_i64(st, 17));
  TV_ASSIGN(r.total_run_time, get_opt_i64(st, 18));
  TV_ASSIGN(r.engine_pid, get_opt_i64(st, 19));
  TV_ASSIGN(r.engine_id, get_opt_text(st, 20));
  TV_ASSIGN(r.created_by, get_text(st, 21));
  TV_ASSIGN(r.report_seq, get_i64(st, 22));
  TV_ASSIGN(r.schedule_id, get_opt_i64(st, 23));
  TV_ASSIGN(r.scheduled_time, get_opt_i64(st, 24));
  TV_ASSIGN(r.priority, get_i64(st, 25));
  TV_ASSIGN(r.parent_run_id, get_opt_i64(st, 26));
  TV_ASSIGN(r.attempt, get_i64(st, 27));
  TV_ASSIGN(r.backfill_id, get_opt_i64(st, 28));
  TV_ASSIGN(js, get_opt_text(st, 29));
  r.attributes = json_map(opt_view(js));
  // This text is built by a subquery that groups the run's task runs by state type, for example
  // {"Completed":3,"Pending":1}, with a NULL type counted as Pending.
  TV_ASSIGN(js, get_opt_text(st, 30));
  r.task_counts = json_counts(opt_view(js));
  // The query already substitutes the flow's project when it has no group, so the value is
  // required here, whereas a flow record keeps the raw optional column.
  TV_ASSIGN(r.group, get_text(st, 31));
  TV_ASSIGN(r.unique_key, get_opt_text(st, 32));
  TV_ASSIGN(r.host, get_opt_text(st, 33));
  TV_ASSIGN(r.processor, get_opt_i64(st, 34));
  TV_ASSIGN(r.lease, get_i64(st, 35));
  TV_ASSIGN(r.source_hash, get_opt_text(st, 36));
  return r;
}

RowResult<tolvane_core::TaskRun> task_run_from_row(const Statement& st) {
  tolvane_core::TaskRun t;
  std::optional<std::string> js;
  int64_t n = 0;
  TV_ASSIGN(t.id, get_i64(st, 0));
  TV_ASSIGN(t.external_id, get_id(st, 1));
  TV_ASSIGN(t.run_id, get_i64(st, 2));
  TV_ASSIGN(t.name, get_text(st, 3));
  TV_ASSIGN(t.task_key, get_text(st, 4));
  TV_ASSIGN(t.dynamic_key, get_text(st, 5));
  // Pending as the fallback agrees with how the run query counts task runs whose type is NULL. The
  // state fills positions 6 to 10.
  TV_ASSIGN(t.state, state_at(st, 6, StateType::Pending));
  TV_ASSIGN(n, get_i64(st, 11));
  t.failure_count = low32(n);
  TV_ASSIGN(n, get_i64(st, 12));
  t.crash_count = low32(n);
  TV_ASSIGN(t.created_at, get_i64(st, 13));
  TV_ASSIGN(t.start_time, get_opt_i64(st, 14));
  TV_ASSIGN(t.end_time, get_opt_i64(st, 15));
  TV_ASSIGN(t.total_run_time, get_opt_i64(st, 16));
  // Positions 17 to 20 come from the joined run and flow, not from the task run's own table.
  TV_ASSIGN(t.run_name, get_text(st, 17));
  TV_ASSIGN(t.flow_id, get_i64(st, 18));
  TV_ASSIGN(t.flow_name, get_text(st, 19));
  TV_ASSIGN(t.project, get_text(st, 20));
  TV_ASSIGN(js, get_opt_text(st, 21));
  t.parents = parents_list(opt_view(js));
  TV_ASSIGN(t.pass, get_i64(st, 22));
  TV_ASSIGN(t.result_ref, get_opt_text(st, 23));
  TV_ASSIGN(t.input_hash, get_opt_text(st, 24));
  TV_ASSIGN(t.replays, get_i64(st, 25));
  return t;
}

RowResult<tolvane_core::Flow> flow_from_row(const Statement& st) {
  tolvane_core::Flow f;
  std::optional<std::string> js;
  std::string text;
  TV_ASSIGN(f.id, get_i64(st, 0));
  TV_ASSIGN(f.external_id, get_id(st, 1));
  TV_ASSIGN(f.project, get_text(st, 2));
  TV_ASSIGN(f.name, get_text(st, 3));
  TV_ASSIGN(f.module, get_text(st, 4));
  TV_ASSIGN(f.source_dir, get_text(st, 5));
  TV_ASSIGN(f.description, get_opt_text(st, 6));
  TV_ASSIGN(js, get_opt_text(st, 7));
  f.tags = json_list(opt_view(js));
  // The schema column must hold text, so NULL fails the row, while text that is not JSON gives a
  // null schema.
  TV_ASSIGN(text, get_text(st, 8));
  f.parameter_schema = json_value(text);
  TV_ASSIGN(f.created_at, get_i64(st, 9));
  TV_ASSIGN(f.last_seen_at, get_i64(st, 10));
  TV_ASSIGN(f.error, get_opt_text(st, 11));
  TV_ASSIGN(js, get_opt_text(st, 12));
  f.options = json_map(opt_view(js));
  TV_ASSIGN(f.group, get_opt_text(st, 13));
  // No selected column tells whether the flow is live, so a stored flow starts as not live.
  f.live = false;
  return f;
}

RowResult<tolvane_core::RuleRow> rule_from_row(const Statement& st) {
  tolvane_core::RuleRow r;
  std::string spec;
  TV_ASSIGN(r.id, get_i64(st, 0));
  TV_ASSIGN(r.external_id, get_id(st, 1));
  TV_ASSIGN(r.name, get_text(st, 2));
  TV_ASSIGN(r.enabled, get_flag(st, 3));
  TV_ASSIGN(r.source, get_text(st, 4));
  TV_ASSIGN(r.module, get_opt_text(st, 5));
  // A NULL specification fails the whole row here; only text that is present reaches the tolerant
  // parsing below.
  TV_ASSIGN(spec, get_text(st, 6));
  TV_ASSIGN(r.fire_count, get_i64(st, 7));
  TV_ASSIGN(r.last_fired, get_opt_i64(st, 8));
  TV_ASSIGN(r.created_at, get_i64(st, 9));
  TV_ASSIGN(r.updated_at, get_i64(st, 10));
  // A damaged specification reads as the default one (the rule records mark such a row).
  tolvane_core::apply_stored_spec(r, spec);
  return r;
}

RowResult<tolvane_core::Event> event_from_row(const Statement& st) {
  tolvane_core::Event e;
  std::optional<std::string> js;
  TV_ASSIGN(e.id, get_i64(st, 0));
  // The row id doubles as the sequence number, so the two are equal on every event read from the
  // store.
  e.seq = e.id;
  TV_ASSIGN(e.external_id, get_id(st, 1));
  // The column is called `kind` in the list but fills the name, and `timestamp` fills `occurred`;
  // the resource has its own kind at position 7.
  TV_ASSIGN(e.name, get_text(st, 2));
  TV_ASSIGN(e.occurred, get_i64(st, 3));
  TV_ASSIGN(e.run_id, get_opt_i64(st, 4));
  TV_ASSIGN(e.flow_id, get_opt_i64(st, 5));
  TV_ASSIGN(js, get_opt_text(st, 6));
  e.payload = json_map(opt_view(js));
  TV_ASSIGN(e.resource.kind, get_text(st, 7));
  TV_ASSIGN(e.resource.id, get_text(st, 8));
  TV_ASSIGN(e.resource.name, get_text(st, 9));
  TV_ASSIGN(js, get_opt_text(st, 10));
  e.related = related_list(opt_view(js));
  return e;
}

RowResult<tolvane_core::ArtifactRow> artifact_from_row(const Statement& st) {
  tolvane_core::ArtifactRow a;
  std::string data;
  TV_ASSIGN(a.id, get_i64(st, 0));
  TV_ASSIGN(a.external_id, get_id(st, 1));
  TV_ASSIGN(a.run_id, get_i64(st, 2));
  TV_ASSIGN(a.task_run_id, get_opt_i64(st, 3));
  TV_ASSIGN(a.kind, get_text(st, 4));
  TV_ASSIGN(a.key, get_opt_text(st, 5));
  TV_ASSIGN(data, get_text(st, 6));
  a.data = json_value(data);
  TV_ASSIGN(a.created_at, get_i64(st, 7));
  TV_ASSIGN(a.updated_at, get_i64(st, 8));
  return a;
}

RowResult<tolvane_core::ArtifactListItem> artifact_list_from_row(const Statement& st) {
  tolvane_core::ArtifactListItem item;
  // The artifact takes positions 0 to 8, so the joined names start at 9. The list columns must
  // keep beginning with the nine artifact columns in the same order.
  TV_ASSIGN(item.artifact, artifact_from_row(st));
  TV_ASSIGN(item.run_name, get_text(st, 9));
  TV_ASSIGN(item.flow_name, get_text(st, 10));
  TV_ASSIGN(item.project, get_text(st, 11));
  return item;
}

RowResult<tolvane_core::Log> log_from_row(const Statement& st) {
  tolvane_core::Log l;
  int64_t level = 0;
  TV_ASSIGN(l.id, get_i64(st, 0));
  TV_ASSIGN(l.run_id, get_i64(st, 1));
  TV_ASSIGN(l.task_run_id, get_opt_i64(st, 2));
  TV_ASSIGN(level, get_i64(st, 3));
  // The record holds 32 bits, so a larger number is refused instead of cut: 3000000000 gives
  // "column 3 (level): integer 3000000000 out of range". The failure counts of runs are cut
  // instead.
  if (level < INT32_MIN || level > INT32_MAX)
    return std::unexpected(SqliteError{SQLITE_RANGE, column_label(st, 3) + ": integer " +
                                                         std::to_string(level) + " out of range"});
  l.level = static_cast<int32_t>(level);
  TV_ASSIGN(l.logger, get_text(st, 4));
  TV_ASSIGN(l.timestamp, get_i64(st, 5));
  TV_ASSIGN(l.message, get_text(st, 6));
  return l;
}

RowResult<std::pair<tolvane_core::VariableRow, std::string>> variable_from_row(const Statement& st) {
  tolvane_core::VariableRow v;
  std::string stored;
  std::optional<std::string> tags;
  TV_ASSIGN(v.name, get_text(st, 0));
  TV_ASSIGN(stored, get_text(st, 1));
  TV_ASSIGN(tags, get_opt_text(st, 2));
  v.tags = json_list(opt_view(tags));
  TV_ASSIGN(v.secret, get_flag(st, 3));
  TV_ASSIGN(v.created_at, get_i64(st, 4));
  TV_ASSIGN(v.updated_at, get_i64(st, 5));
  // A secret's text is neither parsed nor copied into the record. Parsing has to come before the
  // return below, which moves the stored text away.
  v.value = v.secret ? json::Value("********") : json_value(stored);
  // The second half is the raw column text, unmasked even for a secret, so callers must not pass
  // it on where the mask is expected.
  return std::pair{std::move(v), std::move(stored)};
}

RowResult<QueueRun> queue_run_from_row(const Statement& st) {
  QueueRun q;
  std::optional<std::string> name;
  TV_ASSIGN(q.id, get_i64(st, 0));
  TV_ASSIGN(q.name, get_text(st, 1));
  TV_ASSIGN(q.flow_name, get_text(st, 2));
  TV_ASSIGN(q.project, get_text(st, 3));
  TV_ASSIGN(name, get_opt_text(st, 4));
  // The type column is consulted only when the name is NULL: a run with no name and type "Running"
  // shows as "Running".
  if (name) {
    q.state_name = std::move(*name);
  } else {
    auto type = get_opt_text(st, 5);
    q.state_name = (type && *type) ? std::move(**type) : std::string("Scheduled");
  }
  TV_ASSIGN(q.created_by, get_text(st, 6));
  TV_ASSIGN(q.backfill_id, get_opt_i64(st, 7));
  TV_ASSIGN(q.schedule_id, get_opt_i64(st, 8));
  TV_ASSIGN(q.scheduled_time, get_opt_i64(st, 9));
  return q;
}

// Follows TIMELINE_COLUMNS, where the flow's name comes before its id. A run without a scheduled
// time still maps, with that field empty.
RowResult<TimelineRunRow> timeline_run_row_from(const Statement& st) {
  TimelineRunRow t;
  TV_ASSIGN(t.id, get_i64(st, 0));
  TV_ASSIGN(t.flow_name, get_text(st, 1));
  TV_ASSIGN(t.flow_id, get_i64(st, 2));
  TV_ASSIGN(t.scheduled_time, get_opt_i64(st, 3));
  TV_ASSIGN(t.created_at, get_i64(st, 4));
  return t;
}

RowResult<tolvane_core::RuleFiring> firing_from_row(const Statement& st) {
  tolvane_core::RuleFiring f;
  std::string outcomes;
  TV_ASSIGN(outcomes, get_text(st, 5));
  TV_ASSIGN(f.id, get_i64(st, 0));
  TV_ASSIGN(f.rule_id, get_i64(st, 1));
  TV_ASSIGN(f.event_id, get_opt_i64(st, 2));
  TV_ASSIGN(f.run_id, get_opt_i64(st, 3));
  TV_ASSIGN(f.timestamp, get_i64(st, 4));
  // The column must be valid text, but text that is not a JSON array leaves the outcomes as the
  // new record has them, and the firing is still returned.
  auto v = json::parse(outcomes);
  if (v && v->is_array()) f.outcomes = std::move(v->as_array());
  return f;
}

RowResult<tolvane_core::schedule::Backfill> backfill_from_row(const Statement& st) {
  tolvane_core::schedule::Backfill b;
  std::optional<std::string> js;
  TV_ASSIGN(b.id, get_i64(st, 0));
  TV_ASSIGN(b.external_id, get_id(st, 1));
  TV_ASSIGN(b.flow_id, get_i64(st, 2));
  TV_ASSIGN(b.parameter, get_text(st, 3));
  TV_ASSIGN(b.start_value, get_text(st, 4));
  TV_ASSIGN(b.end_value, get_text(st, 5));
  // The kind is inspected directly here rather than through a getter, so the index check has to be
  // made by hand.
  TV_TRY(in_range(st, 6));
  auto kind = st.column_type(6);
  // Both numeric kinds are accepted because SQLite can store a whole number as INTEGER: 3600 and
  // 3600.0 both give 3600.0. NULL, text and blobs are errors.
  if (kind == sqlite::ColumnType::Float) b.interval_secs = st.column_double(6);
  else if (kind == sqlite::ColumnType::Integer) b.interval_secs = static_cast<double>(st.column_int64(6));
  else return std::unexpected(mismatch(st, 6, "real"));
  TV_ASSIGN(b.concurrency, get_i64(st, 7));
  TV_ASSIGN(b.total, get_i64(st, 8));
  TV_ASSIGN(js, get_opt_text(st, 9));
  b.extra_parameters = json_map(opt_view(js));
  TV_ASSIGN(b.cancelled, get_flag(st, 10));
  TV_ASSIGN(b.created_at, get_i64(st, 11));
  return b;
}

RowResult<tolvane_core::schedule::ScheduleRow> schedule_from_row(const Statement& st) {
  namespace sch = tolvane_core::schedule;
  sch::ScheduleRow r;
  std::string spec, catchup;
  TV_ASSIGN(r.id, get_i64(st, 0));
  TV_ASSIGN(r.external_id, get_id(st, 1));
  TV_ASSIGN(r.flow_id, get_i64(st, 2));
  TV_ASSIGN(spec, get_text(st, 3));
  TV_ASSIGN(catchup, get_text(st, 4));
  TV_ASSIGN(r.catchup_max, get_i64(st, 5));
  TV_ASSIGN(r.active, get_flag(st, 6));
  TV_ASSIGN(r.paused_reason, get_opt_text(st, 7));
  TV_ASSIGN(r.paused_until, get_opt_i64(st, 8));
  TV_ASSIGN(r.source, get_text(st, 9));
  TV_ASSIGN(r.code_key, get_opt_text(st, 10));
  TV_ASSIGN(r.persist, get_flag(st, 11));
  TV_ASSIGN(r.created_at, get_i64(st, 12));
  TV_ASSIGN(r.updated_at, get_i64(st, 13));
  TV_ASSIGN(r.catchup_window, get_opt_i64(st, 14));
  TV_ASSIGN(r.jitter, get_i64(st, 15));
  TV_ASSIGN(r.start_deadline, get_opt_i64(st, 16));
  // Computed by the query, not stored: it counts skips whose fire time, in microseconds, is later
  // than the current time, so it can shrink between reads as time passes.
  TV_ASSIGN(r.skipped, get_i64(st, 17));
  // An unknown catch-up text becomes Skip without an error and, unlike an unreadable schedule,
  // does not make the row inactive.
  r.catchup = sch::parse_catchup(catchup).value_or(sch::CatchupPolicy::Skip);
  // Parsed after all columns are read, because the failure branch overwrites `active` and
  // `paused_reason`. Done earlier, the stored values would replace the override and a damaged
  // schedule could come back active.
  auto parsed = sch::read_schedule_text(spec);
  if (parsed) {
    r.schedule = std::move(*parsed);
  } else {
    r.schedule = sch::Schedule{sch::Interval{3600.0, std::nullopt, std::nullopt}};
    r.active = false;
    r.paused_reason = "stored schedule cannot be read: " + parsed.error().to_string();
  }
  // Neither field has a column in the list, so both leave here empty.
  r.next_fire = std::nullopt;
  r.loop_state = std::nullopt;
  return r;
}

}  // namespace tolvane_store::row
