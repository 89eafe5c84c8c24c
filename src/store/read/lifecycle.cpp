// Reads of the run lifecycle: what start-up reconciliation finds (counts, crashed, stateless and
// unfinished runs), backfill figures, the context of a run's events, the recent runs of the
// failure streak and the keyed run lookup of downstream triggering. Columns are read as they
// stand (the counts and ids are never NULL; the texts are the store's own).
#include <cstring>

#include "core/json/json.hpp"
#include "store/read/exec.hpp"
#include "store/read/on_connection.hpp"
#include "store/read/read.hpp"
#include "store/row.hpp"

namespace tolvane_store {

namespace json = tolvane_core::json;
using sqlite::SqlBuilder;

namespace {

// Every row of `st`, mapped by `map` (column reads that cannot fail).
template <class T, class Map>
std::expected<std::vector<T>, StoreError> lifecycle_rows(Statement& st, Map map) {
  std::vector<T> out;
  while (true) {
    TV_LET(auto row, st.step());
    if (!row) break;
    out.push_back(map(std::as_const(st)));
  }
  return out;
}

// The ids of a one-off statement (start-up only: it is prepared, not kept in the cache).
template <class... K>
std::expected<std::vector<int64_t>, StoreError> lifecycle_ids(Connection& c, SqlText sql, const K&... keys) {
  TV_LET(auto st, c.prepare(sql));
  if constexpr (sizeof...(K) > 0)
    TV_TRY(st.bind_all(keys...));
  return lifecycle_rows<int64_t>(st, [](const Statement& s) { return s.column_int64(0); });
}

std::vector<std::string> lifecycle_strings_of(std::string_view text) {
  std::vector<std::string> out;
  auto v = json::parse(text);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array())
    if (e.is_string()) out.push_back(e.as_string());
  return out;
}


}  // namespace

// ---- Start-up reconciliation ----

Store::Listed<std::pair<std::string, int64_t>> Store::task_run_counts() {
  using Rows = std::vector<std::pair<std::string, int64_t>>;
  return with_reader([](Connection& c) -> std::expected<Rows, StoreError> {
    TV_LET(auto st, c.prepare("SELECT COALESCE(state_type, 'Pending'), COUNT(*) FROM task_run GROUP BY 1"));
    return lifecycle_rows<std::pair<std::string, int64_t>>(st, [](const Statement& s) {
      return std::pair{std::string(s.column_text(0)), s.column_int64(1)};
    });
  });
}

Store::Listed<int64_t> Store::crashed_runs_without_rerun(int64_t since) {
  return with_reader([&](Connection& c) {
    return lifecycle_ids(c,
                         "SELECT r.id FROM run r WHERE r.state_type = 'Crashed' AND r.state_timestamp >= ?1 AND "
                         "r.rerun_made_at IS NULL AND NOT "
                         "EXISTS (SELECT 1 FROM run c WHERE c.parent_run_id = r.id) ORDER BY r.id",
                         since);
  });
}

Store::Listed<int64_t> Store::stateless_runs() {
  return with_reader(
      [](Connection& c) { return lifecycle_ids(c, "SELECT id FROM run WHERE state_type IS NULL ORDER BY id"); });
}

Store::Listed<tolvane_core::Run> Store::unfinished_runs() {
  static const SqlBuilder& sql = *new const SqlBuilder([] {
    SqlBuilder b("SELECT ");
    b += row::RUN_COLUMNS;
    b += " FROM run r JOIN flow f ON f.id = r.flow_id WHERE r.state_type IS NULL OR "
         "r.state_type IN ('Scheduled', 'Pending', 'Running', 'Paused', 'Cancelling') ORDER BY r.id";
    return b;
  }());
  return with_reader([](Connection& c) -> Listed<tolvane_core::Run> {
    TV_LET(auto st, c.prepare(sql));
    return read::detail::collect(st, row::run_from_row);
  });
}

// ---- Backfills ----

Store::Found<int64_t> Store::backfill_concurrency(int64_t backfill_id) {
  return with_reader([&](Connection& c) -> Found<int64_t> {
    TV_LET(auto st, c.cached("SELECT concurrency FROM backfill WHERE id = ?1"));
    TV_TRY(st.bind(1, backfill_id));
    TV_LET(auto row, st.step());
    if (!row) return std::optional<int64_t>{};
    return std::optional<int64_t>(st.column_int64(0));
  });
}

Store::Found<std::string> Store::newest_backfill_state(int64_t backfill_id) {
  return with_reader([&](Connection& c) -> Found<std::string> {
    TV_LET(auto st, c.cached(
        "SELECT COALESCE(state_name, 'Scheduled') FROM run WHERE backfill_id = ?1 ORDER BY id DESC LIMIT 1"));
    TV_TRY(st.bind(1, backfill_id));
    TV_LET(auto v, st.one_opt_text());
    return v;
  });
}

// ---- Run events ----

std::expected<std::optional<read::RunEventContext>, StoreError> read::run_context_on(Connection& c,
                                                                                   int64_t run_id) {
  TV_LET(auto st, c.cached(
      "SELECT r.external_id, r.name, f.project, f.name, r.tags, "
      "COALESCE(r.state_name, COALESCE(r.state_type, 'Scheduled')) "
      "FROM run r JOIN flow f ON f.id = r.flow_id WHERE r.id = ?1 LIMIT 1"));
  TV_TRY(st.bind(1, run_id));
  TV_LET(auto row, st.step());
  if (!row) return std::optional<RunEventContext>{};
  RunEventContext ctx;
  auto blob = st.column_blob(0);
  ctx.external_id.assign(reinterpret_cast<const char*>(blob.data()), blob.size());
  ctx.name = std::string(st.column_text(1));
  ctx.project = std::string(st.column_text(2));
  ctx.flow_name = std::string(st.column_text(3));
  if (!st.column_is_null(4)) ctx.tags = lifecycle_strings_of(st.column_text(4));
  ctx.state = std::string(st.column_text(5));
  st.reset();
  return std::optional<RunEventContext>(std::move(ctx));
}

std::expected<std::vector<read::RecentRunType>, StoreError> read::streak_runs_on(Connection& c, int64_t flow_id,
                                                                               int64_t limit, int64_t before) {
  std::vector<int64_t> ids;
  {
    TV_LET(auto st, c.cached("SELECT id FROM run WHERE flow_id = ?1 ORDER BY id DESC LIMIT ?2"));
    TV_TRY(st.bind_all(flow_id, limit));
    while (true) {
      TV_LET(auto row, st.step());
      if (!row) break;
      if (const int64_t id = st.column_int64(0); id < before) ids.push_back(id);
    }
  }
  std::vector<RecentRunType> out;
  TV_LET(auto st, c.cached("SELECT COALESCE(state_type, 'Scheduled') FROM run WHERE id = ?1"));
  for (int64_t id : ids) {
    TV_TRY(st.bind_all(id));
    TV_LET(auto row, st.step());
    if (!row) {
      st.reset();
      continue;
    }
    std::string type(st.column_text(0));
    st.reset();
    const bool stop = type == "Completed" || type == "Cancelled";
    out.push_back(RecentRunType{id, std::move(type)});
    if (stop) break;
  }
  return out;
}

// ---- Downstream triggering ----

Store::Found<tolvane_core::Run> Store::latest_run_with_param_text(int64_t flow_id, std::string_view key,
                                                                 std::string_view text) {
  // The runs of the flow whose parameter `key` has that text, newest first, from the parameter
  // index (run_param), and those whose value there is not a text it holds exactly: each is read
  // and its value's text form compared here, the first to match answered. The index holds only
  // the names that are a keyed fan-in's key (run_param_key); for any other name every run of the
  // flow is a candidate, newest first. The key is bound as a value; no parameter name reaches
  // the JSON path syntax.
  return with_reader([&](Connection& c) -> Found<tolvane_core::Run> {
    read::detail::Snapshot snapshot(c);
    TV_TRY(snapshot.begin());
    TV_LET(auto known, c.cached("SELECT EXISTS (SELECT 1 FROM run_param_key WHERE key = ?1)"));
    TV_TRY(known.bind(1, key));
    TV_LET(auto indexed, known.one_int64());
    TV_LET(auto st, indexed != 0
        ? c.cached("SELECT run_id FROM run_param WHERE flow_id = ?1 AND key = ?2 AND exact = 1 AND value = ?3 "
                   "UNION ALL "
                   "SELECT run_id FROM run_param WHERE flow_id = ?1 AND key = ?2 AND exact = 0 AND value = '' "
                   "ORDER BY 1 DESC")
        : c.cached("SELECT id FROM run WHERE flow_id = ?1 ORDER BY id DESC"));
    if (indexed != 0) {
      TV_TRY(st.bind_all(flow_id, key, text));
    } else {
      TV_TRY(st.bind(1, flow_id));
    }
    while (true) {
      TV_LET(auto row, st.step());
      if (!row) return std::optional<tolvane_core::Run>{};
      const int64_t id = st.column_int64(0);
      TV_LET(auto params, c.cached("SELECT parameters FROM run WHERE id = ?1"));
      TV_TRY(params.bind(1, id));
      TV_LET(auto found, params.step());
      if (!found) continue;
      auto map = row::json_map(params.column_text(0));
      auto it = map.find(key);
      if (it != map.end() && read::param_text(it->second) == text) return read::run_on(c, id);
    }
  });
}

}  // namespace tolvane_store
