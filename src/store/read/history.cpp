// Run history reads that the runtime decides on: the newest run with a batch value, completed
// parameter values, recent run states and start times.
#include "core/json/json.hpp"
#include "store/read/exec.hpp"
#include "store/read/query.hpp"
#include "store/read/read.hpp"

namespace tolvane_store {

using read::detail::collect;
using read::detail::first;
using sqlite::SqlBuilder;

namespace {

// Display: "invalid batch key \"...\"".
StoreError invalid_batch_key(std::string_view key) {
  return StoreError(error::Invalid{"batch key " + tolvane_core::json::debug_quote(key)});
}

// Both recent_run_states and recent_run_states_many run this text, and recent_row reads its four
// columns by position, so a change in the column list must be made there too. A run with no state
// type or name reads as "Scheduled", while a missing total_run_time stays NULL. The newest run is
// the one with the highest id.
constexpr char SQL_RECENT_RUN_STATES[] =
    "SELECT id, COALESCE(state_type, 'Scheduled'), COALESCE(state_name, 'Scheduled'), "
    "total_run_time FROM run WHERE flow_id = ?1 ORDER BY id DESC LIMIT ?2";

row::RowResult<read::RecentRunState> recent_row(const Statement& st) {
  read::RecentRunState r;
  TV_LET(auto id, row::get_i64(st, 0));
  TV_LET(auto type, row::get_text(st, 1));
  TV_LET(auto name, row::get_text(st, 2));
  TV_LET(auto total, row::get_opt_i64(st, 3));
  return read::RecentRunState{id, std::move(type), std::move(name), total};
}


}  // namespace

// Compares the parameter as text: a stored number 5 matches "5", and a JSON true, which SQLite
// extracts as 1, matches "1". A run without the key, or with null there, extracts to NULL and
// never matches.
Store::Found<tolvane_core::Run> Store::latest_run_with_param(int64_t flow_id, std::string_view key,
                                                             std::string_view value) {
  // Must come before the statement is built, because here the key becomes part of the SQL text and
  // is not a bound value. The refusal by name() below answers with the same error.
  if (!read::valid_param_key(key)) return std::unexpected(invalid_batch_key(key));
  SqlBuilder sql("SELECT ");
  sql += row::RUN_COLUMNS;
  sql += " FROM ";
  sql += row::RUN_FROM;
  sql += " WHERE r.flow_id = ?1 AND CAST(json_extract(r.parameters, '$.";
  if (!sql.name(key)) return std::unexpected(invalid_batch_key(key));
  sql += "') AS TEXT) = ?2 ORDER BY r.id DESC LIMIT 1";
  return with_reader([&](Connection& c) -> Found<tolvane_core::Run> {
    TV_LET(auto st, c.cached(sql));
    TV_TRY(st.bind_all(flow_id, value));
    return first(st, row::run_from_row);
  });
}

std::expected<std::unordered_map<int64_t, std::optional<read::LatestRunMark>>, StoreError>
Store::latest_run_with_param_many(std::span<const int64_t> flow_ids, std::string_view key,
                                  std::string_view value) {
  using Map = std::unordered_map<int64_t, std::optional<read::LatestRunMark>>;
  // Checked before the empty list, so a bad key is an error even when no flow is asked for.
  if (!read::valid_param_key(key)) return std::unexpected(invalid_batch_key(key));
  if (flow_ids.empty()) return Map{};
  // Constant text: the flow ids and the member path are bound.
  static constexpr char SQL[] =
      "SELECT r.flow_id, r.id, COALESCE(r.state_type, 'Scheduled'), COALESCE(r.state_name, 'Scheduled'), "
      "r.state_details FROM run r WHERE r.flow_id IN (SELECT CAST(value AS INTEGER) FROM json_each(?2)) "
      "AND CAST(json_extract(r.parameters, ?3) AS TEXT) = ?1 ORDER BY r.id DESC";
  // The ids travel as one JSON text that json_each unrolls, so one cached statement serves a list
  // of any length.
  const std::string ids = read::chain_json(flow_ids);
  std::string path = "$.";
  path += key;
  return with_reader([&](Connection& c) -> std::expected<Map, StoreError> {
    TV_LET(auto st, c.cached(SQL));
    // The order follows the parameter numbers, not their places in the text: ?1 is the value, ?2
    // the ids, ?3 the path.
    TV_TRY(st.bind_all(value, ids, path));
    Map out;
    // Gives each requested flow an entry up front, so a flow without a matching run is present
    // with nullopt. A repeated id changes nothing, since emplace keeps the first entry.
    for (int64_t id : flow_ids) out.emplace(id, std::nullopt);
    TV_LET(auto rows, collect(st, [](const Statement& s)
                                 -> row::RowResult<std::pair<int64_t, read::LatestRunMark>> {
      TV_LET(auto flow, row::get_i64(s, 0));
      TV_LET(auto id, row::get_i64(s, 1));
      TV_LET(auto type, row::get_text(s, 2));
      TV_LET(auto name, row::get_text(s, 3));
      TV_LET(auto details, row::get_opt_text(s, 4));
      read::LatestRunMark m{id, std::move(type), std::move(name),
                            row::json_map(details.has_value() ? std::optional<std::string_view>(*details)
                                                               : std::nullopt)};
      return std::pair{flow, std::move(m)};
    }));
    // The statement returns all matching runs of the flows, newest first, and the first row seen
    // for a flow wins. With runs 12 and 9 of one flow, 12 fills the slot and 9 finds it taken.
    // This relies on ORDER BY r.id DESC.
    for (auto& [flow, mark] : rows) {
      auto it = out.find(flow);
      if (it != out.end() && !it->second) it->second = std::move(mark);
    }
    return out;
  });
}

// Answers the candidates whose newest run in the flow is Completed. Runs are ranked per value
// first and the state is tested only on rank 1: if run 8 completed for "a" and the later run 11
// failed, "a" is left out. Testing the state inside the inner query would let run 8 bring it back.
std::expected<std::unordered_set<std::string>, StoreError> Store::latest_completed_param_values(
    int64_t flow_id, std::string_view key, std::span<const std::string> candidates) {
  using Set = std::unordered_set<std::string>;
  if (candidates.empty()) return Set{};
  static constexpr char SQL[] =
      "SELECT value FROM (SELECT CAST(json_extract(r.parameters, ?3) AS TEXT) AS value, "
      "r.state_type, ROW_NUMBER() OVER (PARTITION BY CAST(json_extract(r.parameters, ?3) AS TEXT) "
      "ORDER BY r.id DESC) AS rn FROM run r WHERE r.flow_id = ?1 AND "
      "CAST(json_extract(r.parameters, ?3) AS TEXT) IN (SELECT value FROM json_each(?2))) "
      "WHERE rn = 1 AND state_type = 'Completed'";
  std::string path = "$.";
  path += key;
  std::string values = read::string_array_json(candidates);
  return with_reader([&](Connection& c) -> std::expected<Set, StoreError> {
    TV_LET(auto st, c.cached(SQL));
    TV_TRY(st.bind_all(flow_id, values, path));
    TV_LET(auto rows, collect(st, [](const Statement& s) { return row::get_text(s, 0); }));
    // The strings are moved out of rows, which is not read again.
    return Set(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  });
}

Store::Listed<read::RecentRunState> Store::recent_run_states(int64_t flow_id, int64_t limit) {
  return with_reader([&](Connection& c) -> Listed<read::RecentRunState> {
    TV_LET(auto st, c.cached(SQL_RECENT_RUN_STATES));
    TV_TRY(st.bind_all(flow_id, limit));
    return collect(st, recent_row);
  });
}

std::expected<std::unordered_map<int64_t, std::vector<read::RecentRunState>>, StoreError>
Store::recent_run_states_many(std::span<const int64_t> flow_ids) {
  using Map = std::unordered_map<int64_t, std::vector<read::RecentRunState>>;
  // Without flows the answer is an empty map and no reader is taken.
  if (flow_ids.empty()) return Map{};
  return with_reader([&](Connection& c) -> std::expected<Map, StoreError> {
    Map out;
    for (int64_t flow : flow_ids) {
      TV_LET(auto st, c.cached(SQL_RECENT_RUN_STATES));
      // Each flow gets its own read of at most 40 runs; the caller cannot change this bound,
      // unlike in recent_run_states.
      TV_TRY(st.bind_all(flow, int64_t{40}));
      TV_LET(auto rows, collect(st, recent_row));
      // A flow without runs gets no key, so callers must look it up with find or accept a missing
      // entry. latest_run_with_param_many differs: it keeps such flows with nullopt.
      if (!rows.empty()) out[flow] = std::move(rows);
    }
    return out;
  });
}

std::expected<std::unordered_map<int64_t, std::vector<int64_t>>, StoreError> Store::recent_run_times_many(
    std::span<const int64_t> flow_ids, int64_t limit) {
  using Map = std::unordered_map<int64_t, std::vector<int64_t>>;
  if (flow_ids.empty()) return Map{};
  return with_reader([&](Connection& c) -> std::expected<Map, StoreError> {
    Map out;
    for (int64_t flow : flow_ids) {
      // The NULL test applies before LIMIT, so the limit counts only runs that have a duration.
      // With limit 2 and runs 9 (none), 8 and 7, the times of 8 and 7 come back, newest first.
      TV_LET(auto st, c.cached(
          "SELECT total_run_time FROM run WHERE flow_id = ?1 AND total_run_time IS NOT NULL "
          "ORDER BY id DESC LIMIT ?2"));
      TV_TRY(st.bind_all(flow, limit));
      TV_LET(auto rows, collect(st, [](const Statement& s) { return row::get_i64(s, 0); }));
      if (!rows.empty()) out[flow] = std::move(rows);
    }
    return out;
  });
}

// The map tells two cases apart: an id with no run is absent, while a run without a start time is
// present with nullopt.
std::expected<std::unordered_map<int64_t, std::optional<int64_t>>, StoreError>
Store::run_start_times(std::span<const int64_t> run_ids) {
  using Map = std::unordered_map<int64_t, std::optional<int64_t>>;
  if (run_ids.empty()) return Map{};
  std::string ids = read::chain_json(run_ids);
  return with_reader([&](Connection& c) -> std::expected<Map, StoreError> {
    // IN tests membership, so an id given twice still yields one row.
    TV_LET(auto st, c.cached(
        "SELECT id, start_time FROM run WHERE id IN (SELECT CAST(value AS INTEGER) FROM "
        "json_each(?1))"));
    TV_TRY(st.bind(1, ids));
    TV_LET(auto rows, collect(st, [](const Statement& s)
                                 -> row::RowResult<std::pair<int64_t, std::optional<int64_t>>> {
      TV_LET(auto id, row::get_i64(s, 0));
      TV_LET(auto start, row::get_opt_i64(s, 1));
      return std::pair{id, start};
    }));
    return Map(rows.begin(), rows.end());
  });
}

}  // namespace tolvane_store
