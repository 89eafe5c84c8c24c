/*
 * Read-only queries over runs, flows, backfills and the key-value table, returned as plain values.
 * Each query borrows a reader connection for the length of one callback, takes a cached statement,
 * binds its values, steps it and copies the columns out before the callback returns. Failures of
 * SQLite at any of these steps become a StoreError, while a missing row is a success holding an
 * empty optional. Row mapping goes by column position, so the select lists and the mapping
 * functions must change together.
 */
#include "server/lifecycle_reads.hpp"

#include <cstring>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "store/commands/commands.hpp"
#include "store/store.hpp"

namespace tolvane_server::reads {

using tolvane_core::Flow;
using tolvane_core::Run;
using tolvane_store::Connection;
using tolvane_store::SqlText;
using tolvane_store::Statement;
using tolvane_store::StoreError;
namespace json = tolvane_core::json;

// The order is a contract with run_from_row, which reads these 36 columns as indexes 0 to 35. The
// aliases `r` and `f` must be bound to the run and flow tables by whatever query uses the list.
const SqlText RUN_COLUMNS =
    "r.id, r.external_id, r.flow_id, f.name, f.project, f.flow_group, r.name, r.parameters, r.tags, "
    "r.attributes, r.state_type, r.state_name, r.state_message, r.state_details, r.state_timestamp, "
    "r.failure_count, r.crash_count, r.created_at, r.start_time, r.end_time, r.total_run_time, r.engine_pid, "
    "r.engine_id, r.created_by, r.report_seq, r.schedule_id, r.scheduled_time, r.priority, r.parent_run_id, "
    "r.attempt, r.backfill_id, r.unique_key, r.host, r.processor, r.lease, r.source_hash";

namespace {

// Repeats the list of RUN_COLUMNS as a macro, because adjacent string literals can then be joined
// with a WHERE clause at compile time. A column added to one must be added to the other at the
// same place. The inner join means that a run without its flow row is not returned.
#define RUN_SELECT                                                                                              \
  "SELECT r.id, r.external_id, r.flow_id, f.name, f.project, f.flow_group, r.name, r.parameters, r.tags, "    \
  "r.attributes, r.state_type, r.state_name, r.state_message, r.state_details, r.state_timestamp, "           \
  "r.failure_count, r.crash_count, r.created_at, r.start_time, r.end_time, r.total_run_time, r.engine_pid, "  \
  "r.engine_id, r.created_by, r.report_seq, r.schedule_id, r.scheduled_time, r.priority, r.parent_run_id, "   \
  "r.attempt, r.backfill_id, r.unique_key, r.host, r.processor, r.lease, r.source_hash "                      \
  "FROM run r JOIN flow f ON f.id = r.flow_id "

// Fourteen columns, read by flow_from_row as indexes 0 to 13; insert a new one in the middle and
// every later index shifts.
#define FLOW_SELECT                                                                                        \
  "SELECT id, external_id, project, name, module, source_dir, description, tags, flow_group, "            \
  "parameter_schema, options, error, created_at, last_seen_at FROM flow "

StoreError sql_error(tolvane_store::sqlite::SqliteError e) { return StoreError(std::move(e)); }

// Text that does not parse, or parses to something other than an object, gives an empty object, so
// one bad column does not fail the whole row.
json::Object object_of(std::string_view text) {
  auto v = json::parse(text);
  if (v && v->is_object()) return std::move(v->as_object());
  return {};
}

// Elements that are not strings are skipped: ["a", 1, "b"] gives a and b. Anything but an array
// gives an empty list.
std::vector<std::string> strings_of(std::string_view text) {
  std::vector<std::string> out;
  auto v = json::parse(text);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array())
    if (e.is_string()) out.push_back(e.as_string());
  return out;
}

tolvane_core::Id id_of(std::span<const std::byte> b) {
  tolvane_core::Id id;
  // The length check guards the fixed-size copy; a blob of any other length leaves the id as
  // default-constructed.
  if (b.size() == 16) std::memcpy(id.bytes.data(), b.data(), 16);
  return id;
}

// Keeps NULL apart from empty text. The result is a view, not a copy, so it has to be used before
// the statement moves to another row.
std::optional<std::string_view> opt_text(const Statement& st, int col) {
  if (st.column_is_null(col)) return std::nullopt;
  return st.column_text(col);
}

Flow flow_from_row(const Statement& st) {
  Flow f;
  f.id = st.column_int64(0);
  f.external_id = id_of(st.column_blob(1));
  f.project = std::string(st.column_text(2));
  f.name = std::string(st.column_text(3));
  f.module = std::string(st.column_text(4));
  f.source_dir = std::string(st.column_text(5));
  f.description = st.column_opt_text(6);
  f.tags = strings_of(st.column_text(7));
  // The group stays empty here when the column is NULL; run_from_row instead falls back to the
  // project.
  f.group = st.column_opt_text(8);
  auto schema = json::parse(st.column_text(9));
  // A schema that cannot be parsed becomes an empty object. Unlike the options below, a valid
  // schema of another JSON type is kept as it is.
  f.parameter_schema = schema ? std::move(*schema) : json::Value::object();
  f.options = object_of(st.column_text(10));
  f.error = st.column_opt_text(11);
  f.created_at = st.column_int64(12);
  f.last_seen_at = st.column_int64(13);
  return f;
}

// `T` appears only in the return type and cannot be deduced, so callers name it. The connection
// belongs to the callback: results must own their data and must not keep the connection or a
// statement.
template <class T, class F>
Result<T> read(tolvane_store::Store& s, F&& fn) {
  return s.with_reader([&](Connection& c) -> Result<T> { return fn(c); });
}

}  // namespace

// Expects a statement standing on a row whose columns follow RUN_COLUMNS; it neither steps nor
// checks the column count.
Run run_from_row(const Statement& st) {
  Run r;
  r.id = st.column_int64(0);
  r.external_id = id_of(st.column_blob(1));
  r.flow_id = st.column_int64(2);
  r.flow_name = std::string(st.column_text(3));
  r.project = std::string(st.column_text(4));
  // A flow without a group counts under its project: a NULL group in project "etl" gives the group
  // "etl".
  r.group = st.column_is_null(5) ? r.project : std::string(st.column_text(5));
  r.name = std::string(st.column_text(6));
  r.parameters = object_of(st.column_text(7));
  r.tags = strings_of(st.column_text(8));
  r.attributes = object_of(st.column_text(9));
  // The five state columns are passed with their NULLs intact, so that the store's own helper
  // decides whether they form a state.
  auto state = tolvane_store::writer::state_from_columns(opt_text(st, 10), opt_text(st, 11), opt_text(st, 12),
                                                         opt_text(st, 13), st.column_opt_int64(14));
  if (state) {
    r.state = std::move(*state);
  } else {
    // With no state from the columns the run shows as "Scheduled", the same word the SQL below
    // uses for a missing state.
    r.state = tolvane_core::State{};
    r.state.name = "Scheduled";
  }
  // The counters are stored as 64-bit integers and narrowed to 32 bits here.
  r.failure_count = static_cast<uint32_t>(st.column_int64(15));
  r.crash_count = static_cast<uint32_t>(st.column_int64(16));
  r.created_at = st.column_int64(17);
  r.start_time = st.column_opt_int64(18);
  r.end_time = st.column_opt_int64(19);
  r.total_run_time = st.column_opt_int64(20);
  r.engine_pid = st.column_opt_int64(21);
  r.engine_id = st.column_opt_text(22);
  r.created_by = std::string(st.column_text(23));
  r.report_seq = st.column_int64(24);
  r.schedule_id = st.column_opt_int64(25);
  r.scheduled_time = st.column_opt_int64(26);
  r.priority = st.column_int64(27);
  r.parent_run_id = st.column_opt_int64(28);
  r.attempt = st.column_int64(29);
  r.backfill_id = st.column_opt_int64(30);
  r.unique_key = st.column_opt_text(31);
  r.host = st.column_opt_text(32);
  r.processor = st.column_opt_int64(33);
  r.lease = st.column_int64(34);
  r.source_hash = st.column_opt_text(35);
  return r;
}

// The outer result tells a failed read from a finished one, the inner optional tells whether the
// run exists. Callers have to test both before using the run.
Result<std::optional<Run>> get_run(tolvane_store::Store& s, std::int64_t run_id) {
  return read<std::optional<Run>>(s, [&](Connection& c) -> Result<std::optional<Run>> {
    auto st = c.cached(RUN_SELECT "WHERE r.id = ?1");
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = st->bind(1, run_id); !b) return std::unexpected(sql_error(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    // A step that succeeds without a row means that no run has this id, or that its flow is gone
    // from the join.
    if (!*row) return std::optional<Run>{};
    return std::optional<Run>(run_from_row(*st));
  });
}

// Same shape as get_run, but reads the flow table alone.
Result<std::optional<Flow>> get_flow(tolvane_store::Store& s, std::int64_t flow_id) {
  return read<std::optional<Flow>>(s, [&](Connection& c) -> Result<std::optional<Flow>> {
    auto st = c.cached(FLOW_SELECT "WHERE id = ?1");
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = st->bind(1, flow_id); !b) return std::unexpected(sql_error(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) return std::optional<Flow>{};
    return std::optional<Flow>(flow_from_row(*st));
  });
}

// Looks a flow up by project and name together, as the name alone may occur in several projects.
// Only the first row is read.
Result<std::optional<Flow>> get_flow_by_key(tolvane_store::Store& s, std::string_view project,
                                            std::string_view name) {
  return read<std::optional<Flow>>(s, [&](Connection& c) -> Result<std::optional<Flow>> {
    auto st = c.cached(FLOW_SELECT "WHERE project = ?1 AND name = ?2");
    if (!st) return std::unexpected(sql_error(st.error()));
    // Values are bound in argument order, so project must stay first to match ?1 and name second
    // to match ?2.
    if (auto b = st->bind_all(project, name); !b) return std::unexpected(sql_error(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) return std::optional<Flow>{};
    return std::optional<Flow>(flow_from_row(*st));
  });
}

Result<std::vector<Flow>> list_flows(tolvane_store::Store& s) {
  return read<std::vector<Flow>>(s, [&](Connection& c) -> Result<std::vector<Flow>> {
    auto st = c.cached(FLOW_SELECT "ORDER BY project, name");
    if (!st) return std::unexpected(sql_error(st.error()));
    std::vector<Flow> out;
    while (true) {
      auto row = st->step();
      // An error in the middle of the listing drops the flows gathered so far; callers get the
      // full list or the error.
      if (!row) return std::unexpected(sql_error(row.error()));
      if (!*row) break;
      out.push_back(flow_from_row(*st));
    }
    return out;
  });
}

// Binding, failure handling and the empty optional follow the other reads, but one_opt_text does
// the stepping and hands back the text.
Result<std::optional<std::string>> kv_get(tolvane_store::Store& s, std::string_view key) {
  return read<std::optional<std::string>>(s, [&](Connection& c) -> Result<std::optional<std::string>> {
    auto st = c.cached("SELECT value FROM kv WHERE key = ?1");
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = st->bind(1, key); !b) return std::unexpected(sql_error(b.error()));
    auto v = st->one_opt_text();
    if (!v) return std::unexpected(sql_error(v.error()));
    return *v;
  });
}

// An empty optional means that no backfill has this id, which is different from a backfill whose
// stored concurrency is 0.
Result<std::optional<std::int64_t>> backfill_concurrency(tolvane_store::Store& s, std::int64_t backfill_id) {
  return read<std::optional<std::int64_t>>(s, [&](Connection& c) -> Result<std::optional<std::int64_t>> {
    auto st = c.cached("SELECT concurrency FROM backfill WHERE id = ?1");
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = st->bind(1, backfill_id); !b) return std::unexpected(sql_error(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(st->column_int64(0));
  });
}

// Newest means the highest run id, not the latest state change. With run 7 "Completed" and run 9
// "Running" the answer is "Running", even if run 7 changed last.
Result<std::optional<std::string>> newest_backfill_state(tolvane_store::Store& s, std::int64_t backfill_id) {
  return read<std::optional<std::string>>(s, [&](Connection& c) -> Result<std::optional<std::string>> {
    // COALESCE turns a missing state name into 'Scheduled', so an existing run gives a text and an
    // empty result is left to mean that the backfill has no runs.
    auto st = c.cached(
        "SELECT COALESCE(state_name, 'Scheduled') FROM run WHERE backfill_id = ?1 ORDER BY id DESC LIMIT 1");
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = st->bind(1, backfill_id); !b) return std::unexpected(sql_error(b.error()));
    auto v = st->one_opt_text();
    if (!v) return std::unexpected(sql_error(v.error()));
    return *v;
  });
}

// Maps state name to number of runs. States without runs have no entry, and a backfill without
// runs gives an empty map, so callers must not expect a fixed set of keys.
Result<std::map<std::string, std::int64_t>> backfill_counts(tolvane_store::Store& s, std::int64_t backfill_id) {
  using M = std::map<std::string, std::int64_t>;
  return read<M>(s, [&](Connection& c) -> Result<M> {
    // Grouping repeats the COALESCE expression so that runs with no state name and runs named
    // 'Scheduled' fall into one group: 2 of the first and 3 of the second give a single row with
    // 5.
    auto st = c.cached(
        "SELECT COALESCE(state_name, 'Scheduled'), COUNT(*) FROM run WHERE backfill_id = ?1 "
        "GROUP BY COALESCE(state_name, 'Scheduled')");
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = st->bind(1, backfill_id); !b) return std::unexpected(sql_error(b.error()));
    M out;
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(sql_error(row.error()));
      if (!*row) break;
      out[std::string(st->column_text(0))] += st->column_int64(1);
    }
    return out;
  });
}

// Gathers a run's identity, flow, tags and state in one query, without decoding the parameters and
// other columns that a full Run needs.
Result<std::optional<RunEventContext>> run_context(tolvane_store::Store& s, std::int64_t run_id) {
  return read<std::optional<RunEventContext>>(s, [&](Connection& c) -> Result<std::optional<RunEventContext>> {
    // The state prefers its name, then its type, then 'Scheduled': a NULL name with the type
    // "FAILED" gives "FAILED".
    auto st = c.cached(
        "SELECT r.external_id, r.name, f.project, f.name, r.tags, "
        "COALESCE(r.state_name, COALESCE(r.state_type, 'Scheduled')) "
        "FROM run r JOIN flow f ON f.id = r.flow_id WHERE r.id = ?1 LIMIT 1");
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = st->bind(1, run_id); !b) return std::unexpected(sql_error(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) return std::optional<RunEventContext>{};
    RunEventContext ctx;
    auto blob = st->column_blob(0);
    // These are the raw bytes of the id, not readable text. The explicit length keeps zero bytes,
    // at which a plain C string would end.
    ctx.external_id.assign(reinterpret_cast<const char*>(blob.data()), blob.size());
    ctx.name = std::string(st->column_text(1));
    ctx.project = std::string(st->column_text(2));
    ctx.flow_name = std::string(st->column_text(3));
    // NULL tags leave the list as constructed; other text goes through the same lenient parsing as
    // in the row mappers.
    if (!st->column_is_null(4)) ctx.tags = strings_of(st->column_text(4));
    ctx.state = std::string(st->column_text(5));
    return std::optional<RunEventContext>(std::move(ctx));
  });
}

// Returns id and state pairs, newest id first. The second value is the state type, not the state
// name that the backfill queries report.
Result<std::vector<std::pair<std::int64_t, std::string>>> recent_runs(tolvane_store::Store& s, std::int64_t flow_id,
                                                                      int limit) {
  using V = std::vector<std::pair<std::int64_t, std::string>>;
  return read<V>(s, [&](Connection& c) -> Result<V> {
    auto st = c.cached(
        "SELECT id, COALESCE(state_type, 'Scheduled') FROM run WHERE flow_id = ?1 ORDER BY id DESC LIMIT ?2");
    if (!st) return std::unexpected(sql_error(st.error()));
    // SQLite reads a negative LIMIT as no limit at all, while 0 gives no rows, so the caller
    // decides the bound. The cast gives the bind the same 64-bit type as the id.
    if (auto b = st->bind_all(flow_id, static_cast<std::int64_t>(limit)); !b)
      return std::unexpected(sql_error(b.error()));
    V out;
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(sql_error(row.error()));
      if (!*row) break;
      out.emplace_back(st->column_int64(0), std::string(st->column_text(1)));
    }
    return out;
  });
}

// Strings come back without JSON quotes and other values in their JSON form, so the string "5" and
// the number 5 both give 5 and compare as equal.
std::string param_text(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  return json::to_string(v);
}

// Works in two reads: the first finds the id of the newest matching run, the second loads the full
// run through get_run.
Result<std::optional<Run>> latest_run_with_param(tolvane_store::Store& s, std::int64_t flow_id, std::string_view key,
                                                 std::string_view text) {
  // The key is bound as a value and matched through json_each, so no parameter name reaches the
  // JSON path syntax; the text form is compared here.
  auto found = read<std::optional<std::int64_t>>(s, [&](Connection& c) -> Result<std::optional<std::int64_t>> {
    // json_each raises an error on malformed JSON, which would end the whole search; the CASE
    // swaps such parameters for an empty object, so that run simply does not match.
    auto st = c.cached(
        "SELECT r.id, r.parameters FROM run r WHERE r.flow_id = ?1 AND EXISTS "
        "(SELECT 1 FROM json_each(CASE WHEN json_valid(r.parameters) THEN r.parameters ELSE '{}' END) j "
        "WHERE j.key = ?2) ORDER BY r.id DESC");
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = st->bind_all(flow_id, key); !b) return std::unexpected(sql_error(b.error()));
    // Rows arrive newest first, so the first match is the answer and older runs are not parsed.
    // SQL has only checked that the key exists; the value is compared here.
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(sql_error(row.error()));
      if (!*row) break;
      auto params = object_of(st->column_text(1));
      auto it = params.find(key);
      if (it != params.end() && param_text(it->second) == text)
        return std::optional<std::int64_t>(st->column_int64(0));
    }
    return std::optional<std::int64_t>{};
  });
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<Run>{};
  // This is a separate read after the first has returned, so a run deleted in between gives an
  // empty optional instead of an error.
  return get_run(s, **found);
}

}  // namespace tolvane_server::reads
