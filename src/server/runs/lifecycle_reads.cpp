/*
 * Runs small SELECTs against the run, flow and backfill tables and turns the rows into plain
 * values, while whole run and flow records come from the store's own methods. A query written here
 * takes a cached statement from the connection, binds, steps and copies the columns out. An SQLite
 * failure comes back as a StoreError, whereas a missing row is a success holding an empty optional
 * or container, so callers must test both levels. The functions ending in _on work on the caller's
 * connection; the others borrow a reader, some just to call their _on twin.
 */
#include "server/runs/lifecycle_reads.hpp"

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


namespace {

StoreError sql_error(tolvane_store::sqlite::SqliteError e) { return StoreError(std::move(e)); }

// Text that does not parse, or parses to something other than an object, gives an empty object, so
// a lookup in it finds nothing instead of failing.
json::Object object_of(std::string_view text) {
  auto v = json::parse(text);
  if (v && v->is_object()) return std::move(v->as_object());
  return {};
}

// Keeps the string elements in order and drops the others: ["a", 1, "b"] gives a and b. Malformed
// text or a non-array gives an empty list.
std::vector<std::string> strings_of(std::string_view text) {
  std::vector<std::string> out;
  auto v = json::parse(text);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array())
    if (e.is_string()) out.push_back(e.as_string());
  return out;
}

// T cannot be deduced from the arguments, so callers name it. The connection is only lent for the
// length of fn, so fn must return owned values, not views into a statement.
template <class T, class F>
Result<T> read(tolvane_store::Store& s, F&& fn) {
  return s.with_reader([&](Connection& c) -> Result<T> { return fn(c); });
}

}  // namespace


Result<std::optional<Run>> get_run(tolvane_store::Store& s, std::int64_t run_id) { return s.get_run(run_id); }

Result<std::optional<Flow>> get_flow(tolvane_store::Store& s, std::int64_t flow_id) { return s.get_flow(flow_id); }

Result<std::optional<Flow>> get_flow_by_key(tolvane_store::Store& s, std::string_view project,
                                            std::string_view name) {
  return s.get_flow_by_key(project, name);
}

Result<std::vector<Flow>> list_flows(tolvane_store::Store& s) {
  return s.list_flows_filtered(std::nullopt, std::nullopt);
}

Result<std::optional<std::string>> kv_get(tolvane_store::Store& s, std::string_view key) { return s.kv_get(key); }

Result<std::optional<std::int64_t>> backfill_concurrency(tolvane_store::Store& s, std::int64_t backfill_id) {
  return read<std::optional<std::int64_t>>(s, [&](Connection& c) -> Result<std::optional<std::int64_t>> {
    auto st = c.cached("SELECT concurrency FROM backfill WHERE id = ?1");
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = st->bind(1, backfill_id); !b) return std::unexpected(sql_error(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    // No such backfill is an answer, not an error: the outer result succeeds and the inner
    // optional is empty.
    if (!*row) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(st->column_int64(0));
  });
}

Result<std::optional<std::string>> newest_backfill_state(tolvane_store::Store& s, std::int64_t backfill_id) {
  return read<std::optional<std::string>>(s, [&](Connection& c) -> Result<std::optional<std::string>> {
    // Newest means the highest id, not the latest start or scheduled time.
    auto st = c.cached(
        "SELECT COALESCE(state_name, 'Scheduled') FROM run WHERE backfill_id = ?1 ORDER BY id DESC LIMIT 1");
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = st->bind(1, backfill_id); !b) return std::unexpected(sql_error(b.error()));
    auto v = st->one_opt_text();
    if (!v) return std::unexpected(sql_error(v.error()));
    return *v;
  });
}

Result<std::map<std::string, std::int64_t>> backfill_counts(tolvane_store::Store& s, std::int64_t backfill_id) {
  using M = std::map<std::string, std::int64_t>;
  return read<M>(s, [&](Connection& c) -> Result<M> {
    // Grouping by the same COALESCE as the one selected puts runs without a state name together
    // with those named Scheduled: two of the former and three of the latter count as Scheduled =
    // 5. A state no run is in has no entry, not a zero.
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

Result<std::optional<RunEventContext>> run_context(tolvane_store::Store& s, std::int64_t run_id) {
  return read<std::optional<RunEventContext>>(s, [&](Connection& c) { return run_context_on(c, run_id); });
}

Result<std::optional<RunEventContext>> run_context_on(Connection& c, std::int64_t run_id) {
  {
    // The inner join means a run whose flow row is gone gives no context at all, the same as an
    // unknown run id.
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
    // Read as a blob with its explicit size, so zero bytes inside the id do not cut it short.
    auto blob = st->column_blob(0);
    ctx.external_id.assign(reinterpret_cast<const char*>(blob.data()), blob.size());
    ctx.name = std::string(st->column_text(1));
    ctx.project = std::string(st->column_text(2));
    ctx.flow_name = std::string(st->column_text(3));
    if (!st->column_is_null(4)) ctx.tags = strings_of(st->column_text(4));
    ctx.state = std::string(st->column_text(5));
    // Only one step was taken, so the SELECT has not yet run to its end; the reset ends it. It
    // must follow the copies above, because SQLite's column memory does not outlive a reset.
    st->reset();
    return std::optional<RunEventContext>(std::move(ctx));
  }
}

Result<std::vector<std::pair<std::int64_t, std::string>>> recent_runs(tolvane_store::Store& s, std::int64_t flow_id,
                                                                      int limit) {
  using V = std::vector<std::pair<std::int64_t, std::string>>;
  return read<V>(s, [&](Connection& c) { return recent_runs_on(c, flow_id, limit); });
}

Result<std::vector<std::pair<std::int64_t, std::string>>> recent_runs_on(Connection& c, std::int64_t flow_id,
                                                                         int limit) {
  using V = std::vector<std::pair<std::int64_t, std::string>>;
  {
    // A negative limit means no limit in SQLite, so callers should pass a positive one.
    auto st = c.cached(
        "SELECT id, COALESCE(state_type, 'Scheduled') FROM run WHERE flow_id = ?1 ORDER BY id DESC LIMIT ?2");
    if (!st) return std::unexpected(sql_error(st.error()));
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
  }
}

// Works in two passes: the first collects the ids in the window, the second reads the state type
// of one run at a time and stops early.
Result<std::vector<std::pair<std::int64_t, std::string>>> streak_runs_on(Connection& c, std::int64_t flow_id,
                                                                         int limit, std::int64_t before) {
  using V = std::vector<std::pair<std::int64_t, std::string>>;
  std::vector<std::int64_t> ids;
  {
    auto st = c.cached("SELECT id FROM run WHERE flow_id = ?1 ORDER BY id DESC LIMIT ?2");
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = st->bind_all(flow_id, static_cast<std::int64_t>(limit)); !b)
      return std::unexpected(sql_error(b.error()));
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(sql_error(row.error()));
      if (!*row) break;
      // Filtered here and not in the WHERE clause, because the limit counts the newer runs too.
      // With runs 6 to 10, limit 4 and before 9, the window is 10, 9, 8, 7 and only 8 and 7 are
      // kept; run 6 is not pulled in.
      if (const std::int64_t id = st->column_int64(0); id < before) ids.push_back(id);
    }
  }
  V out;
  auto st = c.cached("SELECT COALESCE(state_type, 'Scheduled') FROM run WHERE id = ?1");
  if (!st) return std::unexpected(sql_error(st.error()));
  for (std::int64_t id : ids) {
    if (auto b = st->bind_all(id); !b) return std::unexpected(sql_error(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    // A run whose row is gone by the second pass is skipped and does not end the walk.
    if (!*row) {
      st->reset();
      continue;
    }
    std::string type(st->column_text(0));
    // The statement is reused for the next id, and SQLite refuses to bind one that has been
    // stepped and not reset. The type is copied first, as the reset invalidates the column.
    st->reset();
    // Decided before the move empties type. The stopping run is itself returned: Scheduled,
    // Completed, Scheduled gives the first two.
    const bool stop = type == "Completed" || type == "Cancelled";
    out.emplace_back(id, std::move(type));
    if (stop) break;
  }
  return out;
}

// The string "5" and the number 5 both become 5, so a comparison of text forms does not tell them
// apart.
std::string param_text(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  return json::to_string(v);
}

Result<std::optional<Run>> latest_run_with_param(tolvane_store::Store& s, std::int64_t flow_id, std::string_view key,
                                                 std::string_view text) {
  // The key is bound as a value and matched through json_each, so no parameter name reaches the
  // JSON path syntax; the text form is compared here.
  auto found = read<std::optional<std::int64_t>>(s, [&](Connection& c) -> Result<std::optional<std::int64_t>> {
    // json_each raises an error on malformed JSON, which would fail the whole query, so invalid or
    // NULL parameters are replaced by an empty object and simply never match.
    auto st = c.cached(
        "SELECT r.id, r.parameters FROM run r WHERE r.flow_id = ?1 AND EXISTS "
        "(SELECT 1 FROM json_each(CASE WHEN json_valid(r.parameters) THEN r.parameters ELSE '{}' END) j "
        "WHERE j.key = ?2) ORDER BY r.id DESC");
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = st->bind_all(flow_id, key); !b) return std::unexpected(sql_error(b.error()));
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(sql_error(row.error()));
      if (!*row) break;
      auto params = object_of(st->column_text(1));
      auto it = params.find(key);
      // Rows arrive newest first and are stepped one at a time, so the first match is the answer
      // and older runs are not parsed.
      if (it != params.end() && param_text(it->second) == text)
        return std::optional<std::int64_t>(st->column_int64(0));
    }
    return std::optional<std::int64_t>{};
  });
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<Run>{};
  // The full record is loaded after the search has given its reader back, so one call does not
  // hold two. As this is a separate read, a run deleted in between gives none.
  return get_run(s, **found);
}

}  // namespace tolvane_server::reads
