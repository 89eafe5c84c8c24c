// Keyed and whole-table reads: checkpoints, run marks, flows, rules, skips, counts, variables,
// backfill counts, a schedule's runs, task runs and task state, rule targets and firings.
// Statement texts are built once and never destroyed (a store thread may still read one while
// the process exits).
#include <algorithm>
#include <set>

#include "core/json/json.hpp"
#include "store/read/exec.hpp"
#include "store/read/query.hpp"
#include "store/read/on_connection.hpp"
#include "store/read/read.hpp"

namespace tolvane_store {

namespace json = tolvane_core::json;
using read::detail::collect;
using read::detail::first;
using read::detail::list_of;
using sqlite::SqlBuilder;

namespace {

// Returns a view into the given string, not a copy, so the string must outlive it. The row lambda
// in run_marks keeps to this by holding the details text in a local while json_map reads the view.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The crash-rerun chain of a run: the run, then its parent while the member is a crash rerun.
// UNION (not UNION ALL) keeps each id once, so parent links that loop end the walk instead of
// running forever; the LIMIT bounds a pathological chain as well.
constexpr char SQL_CHAIN[] =
    "WITH RECURSIVE chain(id) AS (SELECT ?1 UNION SELECT r.parent_run_id FROM run r JOIN chain "
    "ON r.id = chain.id WHERE r.parent_run_id IS NOT NULL AND r.created_by LIKE 'crash:%') "
    "SELECT id FROM chain LIMIT 100000";
// Reads the checkpoints of every run in a chain at once, with the ids bound as one JSON array. A
// task run without a result reference or an input hash is left out. The order is part of the
// result: checkpoints_on lets a later row replace an earlier one, so the highest run id wins, then
// the highest pass, then the highest task run id.
constexpr char SQL_CHAIN_CHECKPOINTS[] =
    "SELECT t.dynamic_key, t.task_key, t.input_hash, t.result_ref, t.run_id, t.pass, t.external_id FROM task_run t "
    "WHERE t.run_id IN (SELECT CAST(value AS INTEGER) FROM json_each(?1)) AND t.state_type = "
    "'Completed' AND t.result_ref IS NOT NULL AND t.input_hash IS NOT NULL ORDER BY t.run_id, "
    "t.pass, t.id";
constexpr char SQL_KV_MANY[] = "SELECT key, value FROM kv WHERE key IN (SELECT value FROM json_each(?1))";
// The same reads for the common chain of one run (no crash parent), by plain key lookups.
constexpr char SQL_HAS_CRASH_PARENT[] =
    "SELECT 1 FROM run WHERE id = ?1 AND parent_run_id IS NOT NULL AND created_by LIKE 'crash:%'";
// Its columns must stay the same, and in the same order, as in SQL_CHAIN_CHECKPOINTS, because
// checkpoint_row reads both by position. With one run id, ordering by pass and id gives the same
// precedence.
constexpr char SQL_RUN_CHECKPOINTS[] =
    "SELECT t.dynamic_key, t.task_key, t.input_hash, t.result_ref, t.run_id, t.pass, t.external_id FROM task_run t "
    "WHERE t.run_id = ?1 AND t.state_type = 'Completed' AND t.result_ref IS NOT NULL AND t.input_hash IS NOT "
    "NULL ORDER BY t.pass, t.id";
constexpr char SQL_KV_ONE[] = "SELECT key, value FROM kv WHERE key = ?1";

// Maps one row of either checkpoint query by column position. A change to one SELECT list has to
// be made in the other and in these indexes as well.
row::RowResult<read::Checkpoint> checkpoint_row(const Statement& s) {
  read::Checkpoint c;
  TV_LET(auto a, row::get_text(s, 0));
  TV_LET(auto b, row::get_text(s, 1));
  TV_LET(auto h, row::get_text(s, 2));
  TV_LET(auto r, row::get_text(s, 3));
  TV_LET(auto run, row::get_i64(s, 4));
  TV_LET(auto pass, row::get_i64(s, 5));
  TV_LET(auto ext, row::get_id(s, 6));
  return read::Checkpoint{std::move(a), std::move(b), std::move(h), std::move(r), run, pass, ext.to_string()};
}

}  // namespace

// Finds out whether the run is a crash rerun, then leaves the work to the overload that takes the
// answer. The statements all run on the given connection, so a caller that holds a transaction on
// it gets them from one view of the database. A run id with no row counts as no crash rerun.
std::expected<std::vector<read::Checkpoint>, StoreError> read::checkpoints_on(Connection& c, int64_t run_id) {
  bool crash_rerun = false;
  {
    TV_LET(auto st, c.cached(SQL_HAS_CRASH_PARENT));
    TV_TRY(st.bind(1, run_id));
    TV_LET(auto row, st.step());
    crash_rerun = row;
    // A step that found a row leaves the statement in the middle of its result. The reset ends
    // that read before the next statements run on the same connection.
    st.reset();
  }
  return checkpoints_on(c, run_id, crash_rerun);
}

// Gathers the checkpoints a run may reuse, one per dynamic key, from two sources: the lists stored
// in kv under "run.checkpoints:<id>" and the completed task runs. The flag must match the run:
// false for a crash rerun would leave out its ancestors' checkpoints, while true for another run
// only takes the slower path, since the chain query then yields just that run.
std::expected<std::vector<read::Checkpoint>, StoreError> read::checkpoints_on(Connection& c, int64_t run_id,
                                                                              bool crash_rerun) {
  {
    std::vector<int64_t> chain;
    // Chooses between the two forms of both reads below. The choice and the bound values go
    // together: the single-run texts take a plain id or key, the chain texts take a JSON array.
    const bool alone = !crash_rerun;
    if (alone) {
      chain.push_back(run_id);
    } else {
      // The order of the ids matters. The recursion yields the run first and then one ancestor
      // after another, and the merge below walks the vector backwards to start from the oldest.
      TV_LET(auto st, c.cached(SQL_CHAIN));
      TV_TRY(st.bind(1, run_id));
      TV_LET(auto ids, collect(st, [](const Statement& s) { return row::get_i64(s, 0); }));
      chain = std::move(ids);
    }
    if (chain.empty()) return std::vector<read::Checkpoint>{};
    std::vector<read::Checkpoint> from_tasks;
    {
      // Both texts select the same columns, so one row mapper serves either branch; just the
      // binding differs.
      TV_LET(auto st, alone ? c.cached(SQL_RUN_CHECKPOINTS) : c.cached(SQL_CHAIN_CHECKPOINTS));
      if (alone) {
        TV_TRY(st.bind(1, run_id));
      } else {
        TV_TRY(st.bind(1, read::chain_json(chain)));
      }
      TV_LET(auto rows, collect(st, checkpoint_row));
      from_tasks = std::move(rows);
    }
    // Keyed by the kv key because the rows may come back in any order. The order of the merge is
    // taken from the chain, not from this read.
    std::unordered_map<std::string, std::string> entries;
    {
      std::vector<std::string> keys;
      keys.reserve(chain.size());
      for (int64_t id : chain) keys.push_back("run.checkpoints:" + std::to_string(id));
      std::string keys_json = read::string_array_json(keys);
      TV_LET(auto st, alone ? c.cached(SQL_KV_ONE) : c.cached(SQL_KV_MANY));
      if (alone) {
        TV_TRY(st.bind(1, keys.front()));
      } else {
        TV_TRY(st.bind(1, keys_json));
      }
      TV_LET(auto rows, collect(st, [](const Statement& s)
                                   -> row::RowResult<std::pair<std::string, std::string>> {
        TV_LET(auto k, row::get_text(s, 0));
        TV_LET(auto v, row::get_text(s, 1));
        return std::pair{std::move(k), std::move(v)};
      }));
      // Moves the texts out of the row vector, which is not used again. A run without a stored
      // list has no entry here.
      for (auto& [k, v] : rows) entries[std::move(k)] = std::move(v);
    }
    // Oldest ancestor's handed-down entries first, the run's own last, then every completed
    // task run: a later insert replaces an earlier one with the same dynamic key.
    std::unordered_map<std::string, read::Checkpoint> merged;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      auto e = entries.find("run.checkpoints:" + std::to_string(*it));
      // A run without a stored list is normal and adds nothing; its completed task runs are still
      // merged afterwards.
      if (e == entries.end()) continue;
      auto list = read::checkpoints_from_json(e->second);
      if (!list) continue;
      // The key is copied into the map before the checkpoint is moved, because the move itself
      // happens inside the assignment, after the map slot has been found.
      for (auto& cp : *list) merged[cp.dynamic_key] = std::move(cp);
    }
    // The task runs are ordered by run, pass and id, so plain overwriting leaves the latest. With
    // the chain 30, 20 and key "a" completed in both runs, run 20's row goes in first and run 30's
    // replaces it. As all lists are merged before this loop, a completed task run of run 20 also
    // replaces an entry for "a" in run 30's list.
    for (auto& cp : from_tasks) merged[cp.dynamic_key] = std::move(cp);
    std::vector<read::Checkpoint> out;
    out.reserve(merged.size());
    for (auto& [k, cp] : merged) out.push_back(std::move(cp));
    // A hash map has no defined order, so the sort makes the result the same from call to call.
    // Keys are unique here, so there are no ties.
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.dynamic_key < b.dynamic_key; });
    return out;
  }
}

// The same read on a reader connection. The forms ending in "_on" take a connection instead, so
// that code already holding one can run the read there.
Store::Listed<read::Checkpoint> Store::checkpoints(int64_t run_id) {
  return with_reader([&](Connection& c) { return read::checkpoints_on(c, run_id); });
}

// Collects the result references of runs not in a final state, from their task runs and from their
// own handed-down lists in kv. The test for a NULL state is needed because NULL NOT IN (...) is
// not true in SQL and would drop those runs. A kv value that is not valid JSON is read as an empty
// array, since json_each would otherwise fail the whole query.
std::expected<std::set<std::string>, StoreError> Store::active_result_refs() {
  // A handed-down list's member is taken as SQLite gives it, whatever its JSON type.
  TV_LET(auto rows, with_reader([](Connection& c) -> Listed<std::optional<std::string>> {
    TV_LET(auto st, c.prepare(
        "SELECT t.result_ref FROM task_run t JOIN run r ON r.id = t.run_id "
        "WHERE t.result_ref IS NOT NULL AND (r.state_type IS NULL OR r.state_type NOT IN "
        "('Completed', 'Failed', 'Cancelled', 'Crashed')) "
        "UNION SELECT json_extract(e.value, '$.result_ref') FROM run r "
        "JOIN kv k ON k.key = 'run.checkpoints:' || r.id, "
        "json_each(CASE WHEN json_valid(k.value) THEN k.value ELSE '[]' END) e "
        "WHERE (r.state_type IS NULL OR r.state_type NOT IN ('Completed', 'Failed', 'Cancelled', 'Crashed'))"));
    return collect(st, [](const Statement& s) -> row::RowResult<std::optional<std::string>> {
      return s.column_opt_text(0);
    });
  }));
  std::set<std::string> out;
  // A list member without a result_ref comes back as NULL and is skipped here; the rest go into
  // the set, which keeps each reference once.
  for (auto& r : rows)
    if (r) out.insert(std::move(*r));
  return out;
}

// Looks up many runs in one query by binding the ids as a JSON array, so the statement text stays
// the same for any number of ids. An id with no run is absent from the map, and a repeated id
// gives one entry. An empty span returns without a read.
std::expected<std::unordered_map<int64_t, read::ScheduleRunMark>, StoreError> Store::run_marks(
    std::span<const int64_t> run_ids) {
  using Map = std::unordered_map<int64_t, read::ScheduleRunMark>;
  if (run_ids.empty()) return Map{};
  std::string ids = read::chain_json(run_ids);
  TV_LET(auto rows, list_of(
      *this,
      "SELECT r.id, r.scheduled_time, r.state_details FROM run r WHERE r.id IN (SELECT CAST(value "
      "AS INTEGER) FROM json_each(?1))",
      [](const Statement& s) -> row::RowResult<read::ScheduleRunMark> {
        TV_LET(auto id, row::get_i64(s, 0));
        TV_LET(auto when, row::get_opt_i64(s, 1));
        TV_LET(auto details, row::get_opt_text(s, 2));
        return read::ScheduleRunMark{id, when, row::json_map(view_of(details))};
      },
      ids));
  Map out;
  for (auto& m : rows) out.emplace(m.id, std::move(m));
  return out;
}

// A filter that is not given is bound as NULL, which turns its condition off. A flow without a
// group counts as being in a group named after its project: with project "etl" and no flow_group,
// it is found by group "etl".
Store::Listed<tolvane_core::Flow> Store::list_flows_filtered(std::optional<std::string_view> project,
                                                             std::optional<std::string_view> group) {
  static const SqlBuilder& sql = *new const SqlBuilder([] {
    SqlBuilder b("SELECT ");
    b += row::FLOW_COLUMNS;
    b += " FROM flow WHERE (?1 IS NULL OR project = ?1) AND (?2 IS NULL OR COALESCE(flow_group, "
         "project) = ?2) ORDER BY project, name";
    return b;
  }());
  return list_of(*this, sql, row::flow_from_row, project, group);
}

// Maps run ids to the names of their flows. The inner join leaves out a run whose flow row does
// not exist, so a caller must expect ids that are missing from the map.
std::expected<std::unordered_map<int64_t, std::string>, StoreError> Store::flow_names(
    std::span<const int64_t> run_ids) {
  using Map = std::unordered_map<int64_t, std::string>;
  if (run_ids.empty()) return Map{};
  std::string ids = read::chain_json(run_ids);
  TV_LET(auto rows, list_of(
      *this,
      "SELECT r.id, f.name FROM run r JOIN flow f ON f.id = r.flow_id WHERE r.id IN (SELECT "
      "CAST(value AS INTEGER) FROM json_each(?1))",
      [](const Statement& s) -> row::RowResult<std::pair<int64_t, std::string>> {
        TV_LET(auto id, row::get_i64(s, 0));
        TV_LET(auto name, row::get_text(s, 1));
        return std::pair{id, std::move(name)};
      },
      ids));
  // The move iterators hand the names over to the map without copying them; the row vector is
  // spent afterwards.
  return Map(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

// Like run_marks, this returns just the flows that exist, so an unknown id is absent from the map
// and is no error.
std::expected<std::unordered_map<int64_t, tolvane_core::Flow>, StoreError> Store::flows_by_ids(
    std::span<const int64_t> ids) {
  using Map = std::unordered_map<int64_t, tolvane_core::Flow>;
  if (ids.empty()) return Map{};
  static const SqlBuilder& sql = *new const SqlBuilder([] {
    SqlBuilder b("SELECT ");
    b += row::FLOW_COLUMNS;
    b += " FROM flow WHERE id IN (SELECT CAST(value AS INTEGER) FROM json_each(?1))";
    return b;
  }());
  TV_LET(auto rows, list_of(*this, sql, row::flow_from_row, read::chain_json(ids)));
  Map out;
  for (auto& f : rows) out.emplace(f.id, std::move(f));
  return out;
}

Store::Listed<read::FlowLabel> Store::flow_labels() {
  return list_of(*this, "SELECT id, project, name FROM flow",
                 [](const Statement& s) -> row::RowResult<read::FlowLabel> {
                   TV_LET(auto id, row::get_i64(s, 0));
                   TV_LET(auto p, row::get_text(s, 1));
                   TV_LET(auto n, row::get_text(s, 2));
                   return read::FlowLabel{id, std::move(p), std::move(n)};
                 });
}

Store::Listed<tolvane_core::RuleRow> Store::list_rules() {
  static const SqlBuilder& sql = *new const SqlBuilder([] {
    SqlBuilder b("SELECT ");
    b += row::RULE_COLUMNS;
    b += " FROM rule ORDER BY id";
    return b;
  }());
  return list_of(*this, sql, row::rule_from_row);
}

std::expected<std::vector<int64_t>, StoreError> read::skips_on(Connection& c, int64_t schedule_id) {
  TV_LET(auto st, c.cached("SELECT fire_time FROM schedule_skip WHERE schedule_id = ?1 ORDER BY fire_time"));
  TV_TRY(st.bind_all(schedule_id));
  return collect(st, [](const Statement& s) { return row::get_i64(s, 0); });
}

Store::Listed<int64_t> Store::list_skips(int64_t schedule_id) {
  return with_reader([&](Connection& c) { return read::skips_on(c, schedule_id); });
}

// Reads the skips of several schedules in one query, sorted by schedule and then by fire time, so
// each schedule's rows lie next to each other. A schedule without skips gives no row.
Store::Listed<read::SkipRow> Store::skip_rows(std::span<const int64_t> schedule_ids) {
  if (schedule_ids.empty()) return std::vector<read::SkipRow>{};
  return list_of(
      *this,
      "SELECT schedule_id, fire_time, created_at, created_by FROM schedule_skip "
      "WHERE schedule_id IN (SELECT CAST(value AS INTEGER) FROM json_each(?1)) ORDER BY schedule_id, fire_time",
      [](const Statement& s) -> row::RowResult<read::SkipRow> {
        TV_LET(auto schedule, row::get_i64(s, 0));
        TV_LET(auto fire, row::get_i64(s, 1));
        TV_LET(auto at, row::get_i64(s, 2));
        TV_LET(auto by, row::get_text(s, 3));
        return read::SkipRow{schedule, fire, at, std::move(by)};
      },
      read::chain_json(schedule_ids));
}

Store::Listed<read::RunCount> Store::run_counts() {
  return list_of(*this,
                 "SELECT flow_id, COALESCE(state_type, 'Scheduled'), COUNT(*) FROM run GROUP BY "
                 "flow_id, state_type",
                 [](const Statement& s) -> row::RowResult<read::RunCount> {
                   TV_LET(auto f, row::get_i64(s, 0));
                   TV_LET(auto t, row::get_text(s, 1));
                   TV_LET(auto n, row::get_i64(s, 2));
                   return read::RunCount{f, std::move(t), n};
                 });
}

// Newest first and cut at 200 rows, so older backfills do not appear and the length of the list is
// not a total. Without a flow id, the 200 are shared by all flows.
Store::Listed<tolvane_core::schedule::Backfill> Store::list_backfills(std::optional<int64_t> flow_id) {
  static const SqlBuilder& sql = *new const SqlBuilder([] {
    SqlBuilder b("SELECT ");
    b += row::BACKFILL_COLUMNS;
    b += " FROM backfill WHERE (?1 IS NULL OR flow_id = ?1) ORDER BY id DESC LIMIT 200";
    return b;
  }());
  return list_of(*this, sql, row::backfill_from_row, flow_id);
}

Store::Listed<tolvane_core::schedule::ScheduleRow> Store::list_schedules(std::optional<int64_t> flow_id) {
  static const SqlBuilder& sql = *new const SqlBuilder([] {
    SqlBuilder b("SELECT ");
    b += row::SCHEDULE_COLUMNS;
    b += " FROM schedule WHERE (?1 IS NULL OR flow_id = ?1) ORDER BY id";
    return b;
  }());
  return list_of(*this, sql, row::schedule_from_row, flow_id);
}

Store::Listed<tolvane_core::VariableRow> Store::list_variables() {
  static const SqlBuilder& sql = *new const SqlBuilder([] {
    SqlBuilder b("SELECT ");
    b += row::VARIABLE_COLUMNS;
    b += " FROM variable ORDER BY name";
    return b;
  }());
  // The record only: a secret's stored text stays out of the list.
  return list_of(*this, sql, [](const Statement& s) -> row::RowResult<tolvane_core::VariableRow> {
    TV_LET(auto v, row::variable_from_row(s));
    // The record is a member of the local pair, which a return would copy; the explicit move
    // avoids that. The pair's other half is dropped with the row.
    return std::move(v.first);
  });
}

// Counts in SQL, so no variable's text is read. COUNT gives a row even for an empty table; the
// fallback to 0 just covers the optional that first returns.
std::expected<int64_t, StoreError> Store::secret_variable_count() {
  return with_reader([](Connection& c) -> std::expected<int64_t, StoreError> {
    TV_LET(auto st, c.cached("SELECT COUNT(*) FROM variable WHERE secret = 1"));
    TV_LET(auto n, first(st, [](const Statement& s) { return row::get_i64(s, 0); }));
    return n.value_or(0);
  });
}

// Counts a backfill's runs by state name. Grouping by the replaced name puts runs without a name
// together with the Scheduled ones: 3 runs with NULL and 2 with 'Scheduled' give one row with 5. A
// state that no run is in has no row, not a zero.
Store::Listed<std::pair<std::string, int64_t>> Store::backfill_counts(int64_t backfill_id) {
  return list_of(*this,
                 "SELECT COALESCE(state_name, 'Scheduled'), COUNT(*) FROM run WHERE backfill_id = ?1 "
                 "GROUP BY COALESCE(state_name, 'Scheduled')",
                 [](const Statement& s) -> row::RowResult<std::pair<std::string, int64_t>> {
                   TV_LET(auto n, row::get_text(s, 0));
                   TV_LET(auto c, row::get_i64(s, 1));
                   return std::pair{std::move(n), c};
                 },
                 backfill_id);
}

Store::Listed<std::tuple<int64_t, std::string, int64_t>> Store::backfill_counts_many(
    std::span<const int64_t> backfill_ids) {
  // An empty span gives "[]", which matches nothing, so the query runs and returns an empty list.
  std::string ids = "[";
  for (std::size_t i = 0; i < backfill_ids.size(); ++i) {
    if (i) ids += ',';
    ids += std::to_string(backfill_ids[i]);
  }
  ids += ']';
  return list_of(*this,
                 "SELECT backfill_id, COALESCE(state_name, 'Scheduled'), COUNT(*)\n"
                 "FROM run WHERE backfill_id IN (SELECT CAST(value AS INTEGER) FROM json_each(?1))\n"
                 "GROUP BY backfill_id, state_name",
                 [](const Statement& s) -> row::RowResult<std::tuple<int64_t, std::string, int64_t>> {
                   TV_LET(auto b, row::get_i64(s, 0));
                   TV_LET(auto n, row::get_text(s, 1));
                   TV_LET(auto c, row::get_i64(s, 2));
                   return std::tuple{b, std::move(n), c};
                 },
                 ids);
}

// The bound is exclusive: a run scheduled exactly at the given time is not returned. The marks
// come in order of scheduled time.
std::expected<std::vector<read::ScheduleRunMark>, StoreError> read::future_run_marks_on(Connection& c,
                                                                                      int64_t schedule_id,
                                                                                      int64_t after) {
  // "+" keeps the state out of the index choice: without statistics the planner would walk
  // every future Scheduled run of every schedule by (state_type, scheduled_time) instead of
  // this schedule's runs by (schedule_id, scheduled_time).
  TV_LET(auto st, c.cached(
      "SELECT r.id, r.scheduled_time, r.state_details FROM run r WHERE r.schedule_id = ?1 AND "
      "r.scheduled_time > ?2 AND +r.state_type = 'Scheduled' ORDER BY r.scheduled_time"));
  TV_TRY(st.bind_all(schedule_id, after));
  return collect(st, [](const Statement& s) -> row::RowResult<read::ScheduleRunMark> {
    TV_LET(auto id, row::get_i64(s, 0));
    TV_LET(auto when, row::get_opt_i64(s, 1));
    TV_LET(auto details, row::get_opt_text(s, 2));
    // Details that are absent, do not parse or are not a JSON object leave the field empty, but
    // the run keeps its mark. Dropping it would hide a future run from the caller.
    read::ScheduleRunMark m{id, when, std::nullopt};
    if (details) {
      auto v = json::parse(*details);
      if (v && v->is_object()) m.state_details = std::move(v->as_object());
    }
    return m;
  });
}

// Counts the schedule's runs that are due, with no engine process recorded and not waiting for a
// retry. The first three state conditions add nothing to the result, as the fourth is stricter,
// but they let SQLite match the partial index; with INDEXED BY, a query that cannot use the named
// index fails to prepare. IS NOT is used for the name because a plain comparison with NULL would
// drop runs without one.
std::expected<int64_t, StoreError> read::unstarted_due_runs_on(Connection& c, int64_t schedule_id, int64_t now) {
  // By the index of the schedule's open runs: they are few (its runs made ahead, those due and
  // those running), while the schedule's own index walks every run it ever made and the index of
  // every schedule's due runs walks theirs, which in a pass over many schedules grow with it.
  TV_LET(auto st, c.cached(
      "SELECT COUNT(*) FROM run INDEXED BY run_schedule_open WHERE schedule_id = ?1 AND "
      "state_type <> 'Completed' AND state_type <> 'Failed' AND state_type <> 'Cancelled' AND "
      "state_type = 'Scheduled' AND "
      "scheduled_time <= ?2 AND engine_pid IS NULL AND state_name IS NOT 'AwaitingRetry'"));
  TV_TRY(st.bind_all(schedule_id, now));
  TV_LET(auto n, first(st, [](const Statement& s) { return row::get_i64(s, 0); }));
  return n.value_or(0);
}

Store::Listed<read::ScheduleRunMark> Store::future_run_marks(int64_t schedule_id, int64_t after) {
  return with_reader([&](Connection& c) { return read::future_run_marks_on(c, schedule_id, after); });
}

namespace {
// "SELECT" with the run columns from the run and its flow, for the condition that follows.
SqlBuilder select_runs() {
  SqlBuilder b("SELECT ");
  b += row::RUN_COLUMNS;
  b += " FROM ";
  b += row::RUN_FROM;
  return b;
}

// The tail of a read of schedules' runs after its schedule condition: the runs that are not over
// (every run not in a final state, and a crashed one that no rerun has followed yet), by id. Its
// first conditions are those of the index of a schedule's open runs, which serves the read.
constexpr char SQL_UNFINISHED_RUNS[] =
    " AND r.state_type <> 'Completed' AND r.state_type <> 'Failed' AND r.state_type <> 'Cancelled' AND "
    "(r.state_type != 'Crashed' OR NOT EXISTS "
    "(SELECT 1 FROM run c WHERE c.parent_run_id = r.id)) ORDER BY r.id";

// The condition must open with " WHERE", as it is put straight between the FROM clause and a text
// that starts with AND. One containing OR would need its own parentheses, because AND binds
// tighter.
SqlBuilder schedule_runs_sql(SqlText schedule_condition) {
  SqlBuilder b = select_runs();
  b += schedule_condition;
  b += SQL_UNFINISHED_RUNS;
  return b;
}

}  // namespace

Store::Listed<tolvane_core::Run> Store::active_runs_of_schedule(int64_t schedule_id) {
  static const SqlBuilder& sql = *new const SqlBuilder(schedule_runs_sql(" WHERE r.schedule_id = ?1"));
  return list_of(*this, sql, row::run_from_row, schedule_id);
}

// The schedules' runs come back in one list ordered by run id, not grouped by schedule; a caller
// that needs groups must use the schedule id of each run. A repeated schedule id does not repeat
// its runs.
Store::Listed<tolvane_core::Run> Store::active_runs_of_schedules(std::span<const int64_t> schedule_ids) {
  if (schedule_ids.empty()) return std::vector<tolvane_core::Run>{};
  static const SqlBuilder& sql = *new const SqlBuilder(
      schedule_runs_sql(" WHERE r.schedule_id IN (SELECT CAST(value AS INTEGER) FROM json_each(?1))"));
  return list_of(*this, sql, row::run_from_row, read::chain_json(schedule_ids));
}

// Returns runs waiting for a retry that is due between from and until, both ends included,
// earliest first. The run id breaks ties, so the limit cuts at a definite place. Runs whose
// retry_at is missing or is not a JSON integer are left out, which keeps texts and fractions out
// of the comparison.
Store::Listed<tolvane_core::Run> Store::retry_waiting_runs(std::optional<int64_t> flow_id, int64_t from,
                                                           int64_t until, int64_t limit) {
  // The retry's due time lives in the waiting state's details; only Scheduled runs are looked at.
  auto build = [](bool one_flow) {
    SqlBuilder b = select_runs();
    b += " WHERE r.state_type = 'Scheduled' AND r.state_name = 'AwaitingRetry' AND "
         "json_type(r.state_details, '$.retry_at') = 'integer' AND "
         "json_extract(r.state_details, '$.retry_at') BETWEEN ?1 AND ?2";
    // The flow takes number 4, after the limit, so that parameters 1 to 3 mean the same in both
    // texts. The text without this condition has no fourth parameter to bind.
    if (one_flow) b += " AND r.flow_id = ?4";
    b += " ORDER BY json_extract(r.state_details, '$.retry_at'), r.id LIMIT ?3";
    return b;
  };
  static const SqlBuilder& all = *new const SqlBuilder(build(false));
  static const SqlBuilder& of_flow = *new const SqlBuilder(build(true));
  if (flow_id) return list_of(*this, of_flow, row::run_from_row, from, until, limit, *flow_id);
  return list_of(*this, all, row::run_from_row, from, until, limit);
}

// Both ends are included, and a run without a scheduled time never matches. The times come in no
// set order, and one shared by two runs appears twice.
Store::Listed<int64_t> Store::schedule_fire_times(int64_t schedule_id, int64_t from, int64_t to) {
  return with_reader([&](Connection& c) -> Listed<int64_t> {
    TV_LET(auto st, c.prepare("SELECT scheduled_time FROM run WHERE schedule_id = ?1 AND scheduled_time BETWEEN ?2 AND ?3"));
    TV_TRY(st.bind_all(schedule_id, from, to));
    return collect(st, [](const Statement& s) { return row::get_i64(s, 0); });
  });
}

// MAX over no rows still gives one row, holding NULL, so a schedule with no ended run has to be
// told apart by the value and not by the row.
Store::Found<int64_t> Store::schedule_last_end_time(int64_t schedule_id) {
  return with_reader([&](Connection& c) -> Found<int64_t> {
    TV_LET(auto st, c.prepare("SELECT MAX(end_time) FROM run WHERE schedule_id = ?1 AND end_time IS NOT NULL AND "
                              "schedule_id IS NOT NULL"));
    TV_TRY(st.bind_all(schedule_id));
    TV_LET(auto end, first(st, [](const Statement& s) { return row::get_opt_i64(s, 0); }));
    // Here the outer optional says whether there was a row and the inner one whether it held a
    // value; both empty cases become "not found".
    return end ? *end : std::nullopt;
  });
}

// Any run of the schedule at exactly this time counts, whatever its state, so a cancelled or
// failed run also keeps the time taken.
std::expected<bool, StoreError> read::fire_taken_on(Connection& c, int64_t schedule_id, int64_t fire_time) {
  TV_LET(auto st, c.cached("SELECT 1 FROM run WHERE schedule_id = ?1 AND scheduled_time = ?2 LIMIT 1"));
  TV_TRY(st.bind_all(schedule_id, fire_time));
  TV_LET(auto more, st.step());
  return more;
}

// Without a pass, every task run of the run is returned. With one, a task run made in pass 0 and
// last replayed in pass 2 is listed for passes 0, 1 and 2 but not for 3. A task run that was never
// replayed, with replayed_pass NULL, shows up just in the pass that made it.
Store::Listed<tolvane_core::TaskRun> Store::task_runs_by_run(int64_t run_id,
                                                             std::optional<int64_t> pass) {
  static const SqlBuilder& all = *new const SqlBuilder([] {
    SqlBuilder b("SELECT ");
    b += row::TASK_RUN_COLUMNS;
    b += " FROM ";
    b += row::TASK_RUN_FROM;
    b += " WHERE t.run_id = ?1 ORDER BY t.id";
    return b;
  }());
  static const SqlBuilder& one_pass = *new const SqlBuilder([] {
    SqlBuilder b("SELECT ");
    b += row::TASK_RUN_COLUMNS;
    b += " FROM ";
    b += row::TASK_RUN_FROM;
    // A pass's task runs: those it made, and those of earlier passes that it (or a later pass)
    // replayed, which make no task run of their own.
    b += " WHERE t.run_id = ?1 AND (t.pass = ?2 OR (t.pass < ?2 AND t.replayed_pass >= ?2)) ORDER BY t.id";
    return b;
  }());
  if (pass) return list_of(*this, one_pass, row::task_run_from_row, run_id, *pass);
  return list_of(*this, all, row::task_run_from_row, run_id);
}

// Passes count from 0: with no task runs MAX is NULL, which becomes -1 and then 0, and with passes
// 0 to 2 the answer is 3. The number is only computed, not reserved, so it stays the same until a
// task run with that pass is stored.
std::expected<int64_t, StoreError> read::next_pass_on(Connection& c, int64_t run_id) {
  TV_LET(auto st, c.cached("SELECT COALESCE(MAX(pass), -1) + 1 FROM task_run WHERE run_id = ?1"));
  TV_TRY(st.bind(1, run_id));
  TV_LET(auto r, first(st, [](const Statement& s) { return row::get_i64(s, 0); }));
  return r.value_or(0);
}

std::expected<int64_t, StoreError> Store::next_pass(int64_t run_id) {
  return with_reader([&](Connection& c) { return read::next_pass_on(c, run_id); });
}

// Looks for the key in the run itself and then in the runs it came from, and returns the value of
// the nearest one that has it. Unlike the checkpoint chain, this walk also follows retries. The
// depth column makes the rows of a loop differ, so removing duplicates could not end it and the
// depth limit has to. The value is returned as stored text, unparsed.
Store::Found<std::string> Store::task_state_get(int64_t run_id, std::string_view scope,
                                                std::string_view key) {
  return with_reader([&](Connection& c) -> Found<std::string> {
    // The walk through the runs this one was rerun or retried from stops at depth 50, so parent
    // links that loop cannot make it run on.
    TV_LET(auto st, c.prepare(
        "WITH RECURSIVE chain(id, depth) AS (SELECT ?1, 0 UNION ALL SELECT r.parent_run_id, "
        "chain.depth + 1 FROM run r JOIN chain ON r.id = chain.id WHERE r.parent_run_id IS NOT NULL "
        "AND (r.created_by LIKE 'crash:%' OR r.created_by LIKE 'retry:%') AND chain.depth < 50) "
        "SELECT s.value FROM task_state s JOIN chain ON s.run_id = chain.id WHERE s.scope = ?2 AND "
        "s.key = ?3 ORDER BY chain.depth LIMIT 1"));
    TV_TRY(st.bind_all(run_id, scope, key));
    return first(st, [](const Statement& s) { return row::get_text(s, 0); });
  });
}

// Lists what this run stored itself; values that task_state_get would find in an earlier run are
// not included.
Store::Listed<read::TaskStateRow> Store::task_state_list(int64_t run_id) {
  return list_of(*this,
                 "SELECT scope, key, value, updated_at FROM task_state WHERE run_id = ?1 ORDER BY "
                 "scope, key",
                 [](const Statement& s) -> row::RowResult<read::TaskStateRow> {
                   TV_LET(auto value, row::get_text(s, 2));
                   TV_LET(auto scope, row::get_text(s, 0));
                   TV_LET(auto key, row::get_text(s, 1));
                   TV_LET(auto at, row::get_i64(s, 3));
                   auto parsed = json::parse(value);
                   // A stored text that is not valid JSON is passed on as a JSON string with the
                   // same text, so one such value does not fail the whole list.
                   json::Value v = parsed ? std::move(*parsed) : json::Value(std::move(value));
                   return read::TaskStateRow{std::move(scope), std::move(key), std::move(v), at};
                 },
                 run_id);
}

// An empty list of states means no filter. Otherwise the list can only narrow the result: Running
// alone gives the running runs, while Completed alone gives nothing, because the query admits just
// the five states that are not final.
Store::Listed<read::CancellableRun> Store::cancellable_runs(
    std::optional<int64_t> flow_id, std::span<const tolvane_core::StateType> states) {
  // The state names go in as one JSON array, so the number of states does not change the statement
  // text. The count is bound separately as parameter 2, where 0 switches the filter off.
  std::string names = json::write_to_string([&](json::Writer& w) {
    w.begin_array();
    for (auto t : states) w.string_value(tolvane_core::as_str(t));
    w.end_array();
  });
  auto map = [](const Statement& s) -> row::RowResult<read::CancellableRun> {
    TV_LET(auto id, row::get_i64(s, 0));
    TV_LET(auto p, row::get_text(s, 1));
    TV_LET(auto pid, row::get_opt_i64(s, 2));
    return read::CancellableRun{id, std::move(p), pid};
  };
  // The runs that are not over, by the index of state types within the flow or over all of them:
  // one look-up per type that is not final, and one for the runs that were never transitioned,
  // which store a NULL state type. The rest of the system reads such a run as Scheduled, which is
  // not terminal, so it is a target; it never passes the list test, so only when no types are
  // given.
#define TOLVANE_NOT_OVER(index, flow)                                                             \
  "SELECT r.id, r.parameters, r.engine_pid FROM run r INDEXED BY " index "\n"                    \
  "WHERE " flow "r.state_type IN ('Scheduled', 'Pending', 'Running', 'Paused', 'Cancelling')\n" \
  "AND (?2 = 0 OR r.state_type IN (SELECT value FROM json_each(?3)))\n"                          \
  "UNION ALL SELECT r.id, r.parameters, r.engine_pid FROM run r INDEXED BY " index "\n"          \
  "WHERE " flow "r.state_type IS NULL AND ?2 = 0\n"                                              \
  "ORDER BY 1"
  // Both texts use the same three parameters, so the two calls below bind alike. The ordering at
  // the end applies to both halves of the union and sorts by run id.
  static constexpr char WITHIN_FLOW[] = TOLVANE_NOT_OVER("run_flow_state", "r.flow_id = ?1 AND ");
  static constexpr char ALL_FLOWS[] = TOLVANE_NOT_OVER("run_state_id", "?1 IS NULL AND ");  // ?1: no flow
#undef TOLVANE_NOT_OVER
  if (flow_id) return list_of(*this, WITHIN_FLOW, map, *flow_id, static_cast<int64_t>(states.size()), names);
  // The flow id is empty here and is bound as NULL, which makes the "?1 IS NULL" condition true.
  // Binding a number instead would return no runs.
  return list_of(*this, ALL_FLOWS, map, flow_id, static_cast<int64_t>(states.size()), names);
}

// Newest firings first, so the limit keeps the latest ones. SQLite reads a negative limit as no
// limit.
Store::Listed<tolvane_core::RuleFiring> Store::rule_firings(int64_t rule_id, int64_t limit) {
  return list_of(*this,
                 "SELECT id, rule_id, event_id, run_id, timestamp, outcomes FROM rule_firing WHERE "
                 "rule_id = ?1 ORDER BY id DESC LIMIT ?2",
                 row::firing_from_row, rule_id, limit);
}

}  // namespace tolvane_store
