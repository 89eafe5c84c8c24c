// The filtered, paged lists: runs, task runs, events, log lines and artifacts. Each builds its
// WHERE clause with Query from the filter, reads page size + 1 rows and cuts the page.
#include <algorithm>
#include <initializer_list>

#include "core/json/json.hpp"
#include "core/state.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "store/read/exec.hpp"
#include "store/read/read.hpp"

namespace tolvane_store {

using read::Query;
using read::detail::collect;
using read::detail::Snapshot;
using sqlite::SqlBuilder;

namespace {

constexpr int64_t THIRTY_DAYS_MICROS = 2'592'000'000'000;

// Prepares the built text from the connection's cache (bounded: the least recently used idle
// statement gives way), binds the query's values and maps every row.
template <class Map>
auto run_query(Store& store, const SqlBuilder& sql, const Query& q, Map map) {
  using Rows = decltype(collect(std::declval<Statement&>(), map));
  return store.with_reader([&](Connection& c) -> Rows {
    TV_LET(auto st, c.cached(sql));
    TV_TRY(q.bind(st));
    return collect(st, map);
  });
}

// The order of a run list: the ORDER BY of one statement, and the same by result positions for
// arms merged in one statement (column 1 r.id, 6 r.name, 19 r.total_run_time, 25 r.scheduled_time,
// and 38 the start or creation time that merged statements add).
struct RunSort {
  SqlText order;
  SqlText merged;
  std::optional<SqlText> cursor;  // the cursor comparison, for id-ordered sorts
  bool ascending = false;         // for id-ordered sorts
  bool longest_first = false;     // for the duration sorts
};

RunSort run_sort(const std::optional<std::string>& sort) {
  if (sort) {
    const std::string& s = *sort;
    if (s == "created_asc") return {"r.id ASC", "1 ASC", SqlText("r.id > ?"), true};
    if (s == "start_desc")
      return {"COALESCE(r.start_time, r.created_at) DESC, r.id DESC", "38 DESC, 1 DESC", std::nullopt};
    if (s == "start_asc")
      return {"COALESCE(r.start_time, r.created_at) ASC, r.id ASC", "38 ASC, 1 ASC", std::nullopt};
    if (s == "duration_desc")
      return {"r.total_run_time DESC, r.id DESC", "19 DESC, 1 DESC", std::nullopt, false, true};
    if (s == "duration_asc") return {"r.total_run_time ASC, r.id DESC", "19 ASC, 1 DESC", std::nullopt};
    if (s == "name_asc") return {"r.name ASC, r.id DESC", "6 ASC, 1 DESC", std::nullopt};
    if (s == "scheduled_asc") return {"r.scheduled_time ASC, r.id ASC", "25 ASC, 1 ASC", std::nullopt};
  }
  return {"r.id DESC", "1 DESC", SqlText("r.id < ?")};
}

// Pushes one condition for all "key=value" items (those without "=" are skipped); answers how
// many pairs it holds.
int push_pairs(Query& q, SqlText column, const std::vector<std::string>& items) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& item : items) {
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    auto key = tolvane_core::trim_white_space(std::string_view(item).substr(0, eq));
    auto value = tolvane_core::trim_white_space(std::string_view(item).substr(eq + 1));
    pairs.emplace_back(std::string(key), std::string(value));
  }
  // The keys become JSON paths; push_json_members skips any key beyond [A-Za-z0-9_].
  return q.push_json_members(column, pairs);
}

std::string like_contains(std::string_view text) {
  std::string p = "%";
  p += text;
  p += '%';
  return p;
}

// "%text%" with every "%", "_" and "\" of the text escaped by a "\".
std::string like_contains_literal(std::string_view text) {
  std::string p = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c;
  }
  p += '%';
  return p;
}

std::string json_string(std::string_view s) {
  return tolvane_core::json::write_to_string([&](tolvane_core::json::Writer& w) { w.string_value(s); });
}

// The ids of the flows with this name, in the project and the group when they are given, ascending.
std::expected<std::vector<int64_t>, StoreError> flows_named(Connection& c, const std::string& name,
                                                            const std::optional<std::string>& project,
                                                            const std::optional<std::string>& group) {
  TV_LET(auto st, c.cached("SELECT id FROM flow WHERE name = ?1 AND (?2 IS NULL OR project = ?2) AND "
                           "(?3 IS NULL OR COALESCE(flow_group, project) = ?3) ORDER BY id"));
  TV_TRY(st.bind_all(name, project, group));
  return collect(st, [](const Statement& s) { return row::get_i64(s, 0); });
}

std::expected<int64_t, StoreError> one_number(Connection& c, SqlText sql) {
  TV_LET(auto st, c.cached(sql));
  TV_LET(auto n, st.one_int64());
  return n;
}

// A part of a list: its own conditions, already numbered. The parts of one list are disjoint and
// their union is the answer; each is served by one index in the list's order, and one statement
// merges them (a union of the parts ordered by result positions), reading each only as far as
// the page needs.
using Part = std::vector<sqlite::SqlBuilder>;

std::vector<Part> cross(const std::vector<Part>& a, const std::vector<Part>& b) {
  if (b.empty()) return a;
  if (a.empty()) return b;
  std::vector<Part> out;
  for (const auto& x : a)
    for (const auto& y : b) {
      Part p = x;
      p.insert(p.end(), y.begin(), y.end());
      out.push_back(std::move(p));
    }
  return out;
}

// More flows of one name than this are read with one condition over all of them instead of one
// part each.
constexpr std::size_t MAX_FLOW_PARTS = 32;

sqlite::SqlBuilder numbered(SqlText fragment, int n) { return sqlite::SqlBuilder(fragment).numbered(n); }

// "WHERE " and the conditions joined by " AND ", or nothing.
sqlite::SqlBuilder where_of(std::initializer_list<const std::vector<sqlite::SqlBuilder>*> lists) {
  sqlite::SqlBuilder out;
  bool first = true;
  for (const auto* list : lists)
    for (const auto& c : *list) {
      out += first ? SqlText("WHERE ") : SqlText(" AND ");
      first = false;
      out += c;
    }
  return out;
}

// One statement over the parts: `columns` from `from`, each part with the common conditions and
// `extra`, in the order `order` (one part) or `merged` (several), at most `limit` rows (a text:
// a number or a parameter).
sqlite::SqlBuilder parts_statement(SqlText columns, SqlText merged_key, SqlText from, const Query& q,
                                   const std::vector<Part>& parts, const std::vector<sqlite::SqlBuilder>& extra,
                                   SqlText order, SqlText merged, const sqlite::SqlBuilder& limit) {
  sqlite::SqlBuilder sql;
  const bool several = parts.size() > 1;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) sql += " UNION ALL ";
    sql += "SELECT ";
    sql += columns;
    if (several) sql += merged_key;
    sql += " FROM ";
    sql += from;
    sql += " ";
    sql += where_of({&q.conditions(), &parts[i], &extra});
  }
  sql += " ORDER BY ";
  sql += several ? merged : order;
  sql += " LIMIT ";
  sql += limit;
  return sql;
}

template <class Map>
auto collect_on(Connection& c, const sqlite::SqlBuilder& sql, const Query& q, Map map) {
  using Rows = decltype(collect(std::declval<Statement&>(), map));
  return [&]() -> Rows {
    TV_LET(auto st, c.cached(sql));
    TV_TRY(q.bind(st));
    return collect(st, map);
  }();
}

// A window of start (or creation) times bounds an id-ordered list: first a chunk of ids next to
// the cursor is read in id order (most windows reach the newest runs, and a page is found there).
// When it holds less than a page, the window's extent beyond the chunk is read from the index of
// start and creation times (its smallest and largest run id, and how many runs it holds): where
// its runs lie close together in ids, the ids between are read in order, as far as the page
// needs; where runs made long before they started spread them out, the window's own rows are
// read by start time and sorted by id. So a list costs a page or the window's rows, never the
// history before or after the window.
constexpr int64_t WINDOW_CHUNK_MIN = 1024;
// The ids between a window's smallest and largest run are read in order while they are at most
// this many times the window's runs.
constexpr int64_t WINDOW_SPREAD = 4;
// The second chunk of a window open towards the newest runs, in first chunks.
constexpr int64_t WINDOW_CHUNK_GROWTH = 32;

struct Extent {
  int64_t lo = 0, hi = 0, count = 0;
};

// The window's runs beyond `beyond` (below it, or above it when `ascending`): their smallest and
// largest id and their number, from the index of start and creation times alone (it holds the
// id).
std::expected<Extent, StoreError> window_extent(Connection& c, int64_t lower, int64_t upper, int64_t beyond,
                                                bool ascending) {
  TV_LET(auto st, ascending
                      ? c.cached("SELECT COALESCE(MIN(id), 0), COALESCE(MAX(id), 0), COUNT(*) FROM run INDEXED BY "
                                 "run_start_or_created WHERE COALESCE(start_time, created_at) >= ?1 AND "
                                 "COALESCE(start_time, created_at) <= ?2 AND id > ?3")
                      : c.cached("SELECT COALESCE(MIN(id), 0), COALESCE(MAX(id), 0), COUNT(*) FROM run INDEXED BY "
                                 "run_start_or_created WHERE COALESCE(start_time, created_at) >= ?1 AND "
                                 "COALESCE(start_time, created_at) <= ?2 AND id < ?3"));
  TV_TRY(st.bind_all(lower, upper, beyond));
  TV_LET(auto row, st.step());
  if (!row) return Extent{};
  return Extent{st.column_int64(0), st.column_int64(1), st.column_int64(2)};
}
constexpr char RUNS_BY_START[] = "run r INDEXED BY run_start_or_created JOIN flow f ON f.id = r.flow_id";
constexpr char RUNS_BY_FLOW_AND_START[] =
    "run r INDEXED BY run_flow_start_or_created JOIN flow f ON f.id = r.flow_id";

struct Window {
  std::vector<std::pair<SqlText, int>> bounds;  // ">=" or "<=" and the bound's number
  std::optional<int64_t> lower, upper;
  bool empty() const { return bounds.empty(); }
  // The bounds as conditions; `indexed` false keeps them out of the index choice.
  std::vector<sqlite::SqlBuilder> conditions(bool indexed) const {
    std::vector<sqlite::SqlBuilder> out;
    for (const auto& [op, n] : bounds) {
      sqlite::SqlBuilder b(indexed ? SqlText("COALESCE(r.start_time, r.created_at) ")
                                   : SqlText("+COALESCE(r.start_time, r.created_at) "));
      b += op;
      b += " ?";
      out.push_back(b.numbered(n));
    }
    return out;
  }
};

// A run list's conditions, gathered from its filter; their values are numbered in the order the
// steps below push them.
struct RunList {
  Query q;
  std::vector<Part> flow_parts;  // one per flow of the name asked for, when they are few
  std::vector<Part> parts;       // the list's disjoint parts: the flows' crossed with the states'
  // A list by duration over every flow: its parts are read apart from its rows, and more
  // statements of it (over many flows), each with its values and parts, read like the list's own.
  bool flows_apart = false;
  struct Group {
    Query q;
    std::vector<Part> parts;
  };
  std::vector<Group> groups;
  Window window;
  bool by_flow = false;  // the list is of one flow or of the flows of one name
};

// The conditions on a list's flow id column: within a list of flows, and equal to one.
struct FlowIdColumn {
  SqlText in_list;
  SqlText equals;
};
constexpr FlowIdColumn RUN_FLOW_ID{"r.flow_id IN (SELECT value FROM json_each(?))", "r.flow_id = ?"};
constexpr FlowIdColumn TASK_RUN_FLOW_ID{"t.flow_id IN (SELECT value FROM json_each(?))", "t.flow_id = ?"};

// A flow name is looked up first (with the project and group); its rows are then found by flow
// id, one part per flow, or by the list of them when they are many. Without a name, the project
// and group are conditions on the flow. None when no flow has the name.
template <typename Filter>
std::expected<std::optional<std::vector<Part>>, StoreError> named_flow_parts(Connection& c, const Filter& f,
                                                                             Query& q, const FlowIdColumn& column) {
  std::vector<Part> parts;
  if (f.flow) {
    TV_LET(auto ids, flows_named(c, *f.flow, f.project, f.group));
    if (ids.empty()) return std::optional<std::vector<Part>>{};
    if (ids.size() > MAX_FLOW_PARTS) {
      q.push(column.in_list, read::chain_json(ids));
    } else {
      for (int64_t id : ids) parts.push_back({numbered(column.equals, q.value(id))});
    }
  } else {
    if (f.project) q.push("f.project = ?", *f.project);
    if (f.group) q.push("COALESCE(f.flow_group, f.project) = ?", *f.group);
  }
  return std::optional<std::vector<Part>>(std::move(parts));
}

// The run list's flow parts: those of a flow name, and the flow id.
std::expected<std::optional<std::vector<Part>>, StoreError> flow_parts(Connection& c, const read::ListRunsFilter& f,
                                                                       Query& q) {
  TV_LET(auto parts, named_flow_parts(c, f, q, RUN_FLOW_ID));
  if (parts && f.flow_id) q.push("r.flow_id = ?", *f.flow_id);
  return parts;
}

// A state name other than a state type's own text is never a run's state type (the store writes
// only those texts there), so its runs are the ones the state name index holds. A type's own text
// also names the runs of that type named by it: two parts. The runs that wait are named by their
// type's text, as the queue's index is partial over it.
std::vector<Part> state_parts(const read::ListRunsFilter& f, Query& q) {
  if (f.state_type) {
    if (f.state_name)
      q.push("+r.state_type = ?", *f.state_type);  // the name's index serves the list
    else if (*f.state_type == "Scheduled")
      return {{sqlite::SqlBuilder(SqlText("r.state_type = 'Scheduled'"))}};
    else
      q.push("r.state_type = ?", *f.state_type);
  }
  if (!f.state_name) return {};
  const int n = q.value(*f.state_name);
  const auto named = numbered("r.state_name = ? AND r.state_name IS NOT r.state_type", n);
  if (tolvane_core::parse_state_type(*f.state_name))
    return {{numbered("r.state_type = ? AND r.state_name = ?", n)}, {named}};
  return {{named}};
}

// The flows of a project and a group (every flow without them), ascending.
std::expected<std::vector<int64_t>, StoreError> flows_in(Connection& c, const std::optional<std::string>& project,
                                                         const std::optional<std::string>& group) {
  TV_LET(auto st, c.cached("SELECT id FROM flow WHERE (?1 IS NULL OR project = ?1) AND "
                           "(?2 IS NULL OR COALESCE(flow_group, project) = ?2) ORDER BY id"));
  TV_TRY(st.bind_all(project, group));
  return collect(st, [](const Statement& s) { return row::get_i64(s, 0); });
}

// The runs with a duration of one statement's flows at most: each flow is a part of its own.
constexpr std::size_t MAX_TIMED_FLOW_PARTS = 240;

bool by_duration(const read::ListRunsFilter& f) {
  return f.sort && (*f.sort == "duration_desc" || *f.sort == "duration_asc");
}

// A list by duration over every state. The runs with a duration come from the flows' duration
// index, in its order (runs enter it only at their end): within the flows the list is of, or one
// part per flow of `timed_flows` when it is of every flow (the index is by flow first). Those
// without one, which come after them from the longest and before them from the shortest, come in
// id order when `untimed`: each type of the runs not over (none has a duration) by the index of
// state types, the runs that ended without one by their own index, and a run with no state type.
// Under a state type or name the list is one part, as it was (its index serves it).
std::vector<Part> duration_parts(Query& q, std::optional<std::span<const int64_t>> timed_flows, bool untimed) {
  constexpr SqlText TIMED = "r.total_run_time IS NOT NULL";
  std::vector<Part> parts;
  if (!timed_flows) {
    parts.push_back({sqlite::SqlBuilder(TIMED)});
  } else {
    for (int64_t id : *timed_flows)
      parts.push_back({sqlite::SqlBuilder(TIMED), numbered("r.flow_id = ?", q.value(id))});
  }
  if (!untimed) return parts;
  static constexpr SqlText UNTIMED[] = {
      "r.state_type = 'Scheduled' AND r.total_run_time IS NULL",
      "r.state_type = 'Pending' AND r.total_run_time IS NULL",
      "r.state_type = 'Running' AND r.total_run_time IS NULL",
      "r.state_type = 'Paused' AND r.total_run_time IS NULL",
      "r.state_type = 'Cancelling' AND r.total_run_time IS NULL",
      "r.state_type IS NULL AND r.total_run_time IS NULL",
      // The condition of the indexes of runs that ended without a duration, as they state it.
      "r.total_run_time IS NULL AND r.state_type <> 'Scheduled' AND r.state_type <> 'Pending' "
      "AND r.state_type <> 'Running' AND r.state_type <> 'Paused' AND r.state_type <> 'Cancelling'",
  };
  for (SqlText p : UNTIMED) parts.push_back({sqlite::SqlBuilder(p)});
  return parts;
}

// The name, the tags, the parameters and the attributes; answers how many key=value pairs were
// taken.
int push_matches(const read::ListRunsFilter& f, Query& q) {
  if (f.name) {
    if (f.name_literal)
      q.push("r.name LIKE ? ESCAPE '\\'", like_contains_literal(*f.name));
    else
      q.push("r.name LIKE ?", like_contains(*f.name));
  }
  if (!f.tags.empty()) {
    // One condition for all tags, however many are asked for.
    std::vector<std::string> patterns;
    patterns.reserve(f.tags.size());
    for (const auto& tag : f.tags) patterns.push_back(like_contains(json_string(tag)));
    q.push_like_all("r.tags", patterns);
  }
  int pairs = push_pairs(q, "parameters", f.params);
  pairs += push_pairs(q, "attributes", f.attributes);
  return pairs;
}

// The window of start (or creation) times: the one asked for, or the last thirty days for a
// list by parameters or attributes without a lower bound.
Window run_window(const read::ListRunsFilter& f, Query& q, int pairs) {
  Window window;
  if (f.start_after) {
    window.lower = *f.start_after;
  } else if (pairs > 0) {
    int64_t now = tolvane_core::now_micros();
    window.lower = now < 0 ? -THIRTY_DAYS_MICROS : now - THIRTY_DAYS_MICROS;
  }
  if (window.lower) window.bounds.push_back({SqlText(">="), q.value(*window.lower)});
  if (f.start_before) {
    window.upper = *f.start_before;
    window.bounds.push_back({SqlText("<="), q.value(*f.start_before)});
  }
  return window;
}

// The filter: its conditions and parts, in that order; none when it names a flow that no flow
// has.
std::expected<std::optional<RunList>, StoreError> run_list(Connection& c, const read::ListRunsFilter& f) {
  RunList list;
  TV_LET(auto flows, flow_parts(c, f, list.q));
  if (!flows) return std::optional<RunList>{};
  const std::vector<Part> states = state_parts(f, list.q);
  const int pairs = push_matches(f, list.q);
  list.window = run_window(f, list.q, pairs);
  if (f.schedule_id) list.q.push("r.schedule_id = ?", *f.schedule_id);
  if (f.backfill_id) list.q.push("r.backfill_id = ?", *f.backfill_id);
  if (f.scheduled_after) list.q.push("r.scheduled_time >= ?", *f.scheduled_after);
  list.flow_parts = std::move(*flows);
  list.parts = cross(list.flow_parts, states);
  if (by_duration(f) && !f.state_type && !f.state_name) {
    if (!list.flow_parts.empty() || f.flow || f.flow_id) {
      list.parts = cross(list.parts, duration_parts(list.q, std::nullopt, true));
    } else {
      // Every flow: a statement for each group of flows (the first also reads the runs without a
      // duration), each with its own values, their pages merged.
      list.flows_apart = true;
      TV_LET(auto ids, flows_in(c, f.project, f.group));
      const Query common = list.q;
      const std::span<const int64_t> all(ids);
      std::size_t at = 0;
      do {
        const std::size_t n = std::min(MAX_TIMED_FLOW_PARTS, all.size() - at);
        Query q = common;
        auto parts = duration_parts(q, all.subspan(at, n), at == 0);
        if (at == 0) {
          list.q = std::move(q);
          list.parts = std::move(parts);
        } else {
          list.groups.push_back({std::move(q), std::move(parts)});
        }
        at += n;
      } while (at < all.size());
    }
  }
  if (list.parts.empty()) list.parts.push_back({});
  list.by_flow = !list.flow_parts.empty() || f.flow || f.flow_id;
  return std::optional<RunList>(std::move(list));
}

using Runs = std::vector<tolvane_core::Run>;

// One read of a run list on one snapshot: its conditions, its order and its page size.
struct RunRead {
  Connection& c;
  const RunList& list;
  const RunSort& sort;
  int64_t limit;

  // The rows of the list's parts that also meet `extra`, at most `rows` of them (a number, or a
  // parameter of `with`), in the list's order.
  std::expected<Runs, StoreError> runs(const Query& with, const std::vector<sqlite::SqlBuilder>& extra,
                                       const sqlite::SqlBuilder& rows) const {
    const auto sql = parts_statement(row::RUN_COLUMNS, ", COALESCE(r.start_time, r.created_at)", row::RUN_FROM, with,
                                     list.parts, extra, sort.order, sort.merged, rows);
    return collect_on(c, sql, with, row::run_from_row);
  }
  // How many rows the page still needs after `had` (its one row more included).
  int64_t rest(const Runs& had) const { return limit + 1 - static_cast<int64_t>(had.size()); }
};

// A row bound held as a parameter of `with`.
sqlite::SqlBuilder rows_param(Query& with, int64_t n) {
  sqlite::SqlBuilder rows;
  rows.param(with.value(n));
  return rows;
}

// The page's rows by their ids (not empty), in the list's order.
std::expected<Runs, StoreError> rows_by_ids(const RunRead& r, const std::vector<int64_t>& ids) {
  Query by_id;
  by_id.push("r.id IN (SELECT value FROM json_each(?))", read::chain_json(ids));
  sqlite::SqlBuilder all;
  all.number(static_cast<int64_t>(ids.size()));
  const auto sql =
      parts_statement(row::RUN_COLUMNS, "", row::RUN_FROM, by_id, {{}}, {}, r.sort.order, r.sort.merged, all);
  return collect_on(r.c, sql, by_id, row::run_from_row);
}

// A list by duration over every flow: its statements read the page's ids and durations alone (a
// flow's part costs a step of its index), merged in the list's order (a run without a duration
// below every run with one; ties by id, newest first); the page's rows are then read by their ids.
std::expected<Runs, StoreError> page_by_flows(const RunRead& r) {
  struct Key {
    int64_t id;
    std::optional<int64_t> total;
  };
  std::vector<Key> keys;
  const SqlText merged = r.sort.longest_first ? SqlText("2 DESC, 1 DESC") : SqlText("2 ASC, 1 DESC");
  auto read = [&](const Query& q, const std::vector<Part>& parts) -> std::expected<void, StoreError> {
    sqlite::SqlBuilder rows;
    rows.number(r.limit + 1);
    const auto sql = parts_statement("r.id, r.total_run_time", "", row::RUN_FROM, q, parts,
                                     r.list.window.conditions(true), r.sort.order, merged, rows);
    TV_LET(auto got, collect_on(r.c, sql, q, [](const Statement& st) -> row::RowResult<Key> {
      TV_LET(auto id, row::get_i64(st, 0));
      return Key{id, st.column_opt_int64(1)};
    }));
    keys.insert(keys.end(), got.begin(), got.end());
    return {};
  };
  TV_TRY(read(r.list.q, r.list.parts));
  for (const auto& g : r.list.groups) TV_TRY(read(g.q, g.parts));
  const bool longest_first = r.sort.longest_first;
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.total != b.total) {
      const bool a_below = !a.total || (b.total && *a.total < *b.total);
      return longest_first ? !a_below : a_below;
    }
    return a.id > b.id;
  });
  if (static_cast<int64_t>(keys.size()) > r.limit + 1) keys.resize(static_cast<std::size_t>(r.limit + 1));
  if (keys.empty()) return Runs{};
  std::vector<int64_t> ids;
  ids.reserve(keys.size());
  for (const auto& k : keys) ids.push_back(k.id);
  return rows_by_ids(r, ids);
}

// A list without a window, or in an order other than the ids': one statement reads the page.
std::expected<Runs, StoreError> page_rows(const RunRead& r, std::optional<int64_t> cursor) {
  if (r.list.flows_apart) return page_by_flows(r);
  std::vector<sqlite::SqlBuilder> extra = r.list.window.conditions(true);
  Query with = r.list.q;
  if (cursor && r.sort.cursor) extra.push_back(numbered(*r.sort.cursor, with.value(*cursor)));
  sqlite::SqlBuilder rows;
  rows.number(r.limit + 1);
  return r.runs(with, extra, rows);
}

// An id-ordered list in a window, first step: chunks of ids next to the cursor (or the newest or
// oldest run). A window open towards the newest runs holds the ids next to them: a second, larger
// chunk is read before the window's extent (a window that ends in the past is looked up at once).
// Answers the id the chunks reach.
std::expected<int64_t, StoreError> window_chunks(const RunRead& r, std::optional<int64_t> cursor, Runs& rows) {
  const bool ascending = r.sort.ascending;
  const int64_t chunk = std::max<int64_t>(WINDOW_CHUNK_MIN, 8 * (r.limit + 1));
  int64_t beyond = 0;
  if (cursor) {
    beyond = *cursor;
  } else {
    TV_LET(auto edge, one_number(r.c, ascending ? SqlText("SELECT COALESCE(MIN(id), 1) - 1 FROM run")
                                                : SqlText("SELECT COALESCE(MAX(id), 0) + 1 FROM run")));
    beyond = edge;
  }
  for (const int64_t size : {chunk, r.list.window.upper ? int64_t{0} : WINDOW_CHUNK_GROWTH * chunk}) {
    if (size == 0 || r.rest(rows) <= 0) break;
    const int64_t at = beyond;
    beyond = ascending ? tolvane_core::sat_add(at, size) : tolvane_core::sat_sub(at, size);
    Query with = r.list.q;
    std::vector<sqlite::SqlBuilder> extra = r.list.window.conditions(false);
    extra.push_back(numbered(ascending ? SqlText("r.id > ?") : SqlText("r.id < ?"), with.value(at)));
    extra.push_back(numbered(ascending ? SqlText("r.id <= ?") : SqlText("r.id >= ?"), with.value(beyond)));
    const auto limit = rows_param(with, r.rest(rows));
    TV_LET(auto got, r.runs(with, extra, limit));
    for (auto& run : got) rows.push_back(std::move(run));
  }
  return beyond;
}

// The ids between the window's first and last run beyond the chunks, in order.
std::expected<Runs, StoreError> runs_between(const RunRead& r, const Extent& extent, int64_t rest) {
  Query with = r.list.q;
  std::vector<sqlite::SqlBuilder> extra = r.list.window.conditions(false);
  extra.push_back(numbered("r.id >= ?", with.value(extent.lo)));
  extra.push_back(numbered("r.id <= ?", with.value(extent.hi)));
  const auto limit = rows_param(with, rest);
  return r.runs(with, extra, limit);
}

// The window's rows beyond the chunks found by their start time (within the flow when the list
// is of flows) and sorted: their ids first, then the page's rows by id.
std::expected<Runs, StoreError> runs_by_start(const RunRead& r, int64_t beyond, int64_t rest) {
  Query with = r.list.q;
  std::vector<sqlite::SqlBuilder> extra = r.list.window.conditions(true);
  extra.push_back(numbered(r.sort.ascending ? SqlText("+r.id > ?") : SqlText("+r.id < ?"), with.value(beyond)));
  const auto limit = rows_param(with, rest);
  const SqlText from = r.list.by_flow ? SqlText(RUNS_BY_FLOW_AND_START) : SqlText(RUNS_BY_START);
  const auto ids_sql =
      parts_statement("r.id", "", from, with, r.list.parts, extra, r.sort.order, r.sort.merged, limit);
  TV_LET(auto ids, collect_on(r.c, ids_sql, with, [](const Statement& st) { return row::get_i64(st, 0); }));
  if (ids.empty()) return Runs{};
  return rows_by_ids(r, ids);
}

// An id-ordered list in a window, second step: when the chunks hold less than a page, the
// window's extent beyond them, read in id order where its runs lie close together, else by
// start time.
std::expected<void, StoreError> window_rest(const RunRead& r, int64_t beyond, Runs& rows) {
  const int64_t rest = r.rest(rows);
  if (rest <= 0) return {};
  const Window& w = r.list.window;
  TV_LET(auto extent, window_extent(r.c, w.lower.value_or(INT64_MIN), w.upper.value_or(INT64_MAX), beyond,
                                    r.sort.ascending));
  if (extent.count == 0) return {};
  const bool close = extent.hi - extent.lo < WINDOW_SPREAD * extent.count;
  TV_LET(auto more, close ? runs_between(r, extent, rest) : runs_by_start(r, beyond, rest));
  for (auto& run : more) rows.push_back(std::move(run));
  return {};
}

}  // namespace

std::expected<read::RunsPage, StoreError> Store::list_runs(const read::ListRunsFilter& f) {
  const int64_t limit = read::page_size(f.limit, 50, 500);
  const RunSort sort = run_sort(f.sort);
  return with_reader([&](Connection& c) -> std::expected<read::RunsPage, StoreError> {
    Snapshot snapshot(c);
    TV_TRY(snapshot.begin());
    TV_LET(auto list, run_list(c, f));
    if (!list) return read::RunsPage{};
    const RunRead r{c, *list, sort, limit};
    Runs rows;
    if (list->window.empty() || !sort.cursor) {
      TV_LET(auto page, page_rows(r, f.cursor));
      rows = std::move(page);
    } else {
      TV_LET(auto beyond, window_chunks(r, f.cursor, rows));
      TV_TRY(window_rest(r, beyond, rows));
    }
    return read::cut_page(std::move(rows), limit, [](const auto& run) { return run.id; }, sort.cursor.has_value());
  });
}

std::expected<read::TaskRunsPage, StoreError> Store::list_task_runs(const read::ListTaskRunsFilter& f) {
  const int64_t limit = read::page_size(f.limit, 50, 500);
  return with_reader([&](Connection& c) -> std::expected<read::TaskRunsPage, StoreError> {
    Snapshot snapshot(c);
    TV_TRY(snapshot.begin());
    Query q;
    if (f.run_id) q.push("t.run_id = ?", *f.run_id);
    if (f.pass) q.push("t.pass = ?", *f.pass);
    // A flow name is looked up first; the task runs are then found by the flow id each carries.
    TV_LET(auto flows, named_flow_parts(c, f, q, TASK_RUN_FLOW_ID));
    if (!flows) return read::TaskRunsPage{};
    std::vector<Part> parts = std::move(*flows);
    if (f.state_type) q.push("t.state_type = ?", *f.state_type);
    if (f.state_name) q.push("t.state_name = ?", *f.state_name);
    if (f.name) q.push("t.name LIKE ?", like_contains(*f.name));
    if (f.start_after) q.push("COALESCE(t.start_time, t.created_at) >= ?", *f.start_after);
    if (f.start_before) q.push("COALESCE(t.start_time, t.created_at) <= ?", *f.start_before);
    std::vector<sqlite::SqlBuilder> extra;
    if (f.cursor) extra.push_back(numbered("t.id < ?", q.value(*f.cursor)));
    if (parts.empty()) parts.push_back({});
    sqlite::SqlBuilder rows_text;
    rows_text.number(limit + 1);
    const auto sql = parts_statement(row::TASK_RUN_COLUMNS, "", row::TASK_RUN_FROM, q, parts, extra, "t.id DESC",
                                     "1 DESC", rows_text);
    TV_LET(auto rows, collect_on(c, sql, q, row::task_run_from_row));
    return read::cut_page(std::move(rows), limit, [](const auto& t) { return t.id; });
  });
}

namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool ascii_letter(char c) { return ascii_upper(c) != ascii_lower(c); }

// Whether `kind` begins with `prefix` as LIKE compares them: ASCII letters in either case, every
// other byte as itself.
bool folds_to_prefix(std::string_view kind, std::string_view prefix) {
  if (kind.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (ascii_upper(kind[i]) != ascii_upper(prefix[i])) return false;
  return true;
}

// The smallest text above `kind` that may begin with `prefix` as LIKE compares them; none when
// no such text is above it. `kind` does not begin with `prefix` so.
std::optional<std::string> next_candidate(std::string_view kind, std::string_view prefix) {
  auto lowest = [&](std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < prefix.size(); ++i) out += ascii_upper(prefix[i]);
    return out;
  };
  std::size_t i = 0;
  while (i < kind.size() && i < prefix.size() && ascii_upper(kind[i]) == ascii_upper(prefix[i])) ++i;
  if (i == kind.size()) return std::string(kind) + lowest(i);  // a shorter text the prefix goes on from
  const auto c = static_cast<unsigned char>(kind[i]);
  const char forms[2] = {ascii_upper(prefix[i]), ascii_lower(prefix[i])};
  for (char v : forms)
    if (static_cast<unsigned char>(v) > c) return std::string(kind.substr(0, i)) + v + lowest(i + 1);
  // Nothing above at this place: the last letter before it taken in its lower-case form.
  for (std::size_t j = i; j-- > 0;)
    if (ascii_letter(prefix[j]) && kind[j] == ascii_upper(prefix[j]))
      return std::string(kind.substr(0, j)) + ascii_lower(prefix[j]) + lowest(j + 1);
  return std::nullopt;
}

// The event names that begin with `prefix` as LIKE compares them, in ascending byte order, one
// index look-up per name found and per jump over the names between; none past `most` (more
// names than that give none at all).
std::expected<std::optional<std::vector<std::string>>, StoreError> kinds_with_prefix(Connection& c,
                                                                                   std::string_view prefix,
                                                                                   std::size_t most) {
  std::vector<std::string> out;
  std::string at;
  for (char ch : prefix) at += ascii_upper(ch);
  bool above = false;  // the next look-up is for a name above `at` (not at or above)
  for (;;) {
    TV_LET(auto st, above ? c.cached("SELECT kind FROM event WHERE kind > ?1 ORDER BY kind LIMIT 1")
                          : c.cached("SELECT kind FROM event WHERE kind >= ?1 ORDER BY kind LIMIT 1"));
    TV_TRY(st.bind(1, at));
    TV_LET(auto found, read::detail::first(st, [](const Statement& s) { return row::get_text(s, 0); }));
    if (!found) break;
    if (folds_to_prefix(*found, prefix)) {
      if (out.size() == most) return std::optional<std::vector<std::string>>{};
      out.push_back(*found);
      at = std::move(*found);
      above = true;
      continue;
    }
    auto next = next_candidate(*found, prefix);
    if (!next) break;
    at = std::move(*next);
    above = false;
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// More names under one prefix than this are matched by the prefix itself, over the events in id
// order.
constexpr std::size_t MAX_KIND_PARTS = 32;

}  // namespace

std::expected<read::EventsPage, StoreError> Store::query_events(const read::EventFilter& f) {
  const int64_t limit = read::page_size(f.limit, 100, 1000);
  return with_reader([&](Connection& c) -> std::expected<read::EventsPage, StoreError> {
    Snapshot snapshot(c);
    TV_TRY(snapshot.begin());
    Query q;
    // A name prefix: the names it gives are looked up in the name index, and their events read
    // one part per name, merged by id.
    std::vector<Part> parts;
    if (f.name) {
      const std::string& n = *f.name;
      if (!n.empty() && n.back() == '*') {
        const std::string_view prefix = std::string_view(n).substr(0, n.size() - 1);
        std::optional<std::vector<std::string>> kinds;
        if (!prefix.empty()) {
          TV_LET(auto found, kinds_with_prefix(c, prefix, MAX_KIND_PARTS));
          kinds = std::move(found);
          if (kinds && kinds->empty()) return read::EventsPage{};
        }
        if (kinds) {
          for (const auto& k : *kinds) parts.push_back({numbered("kind = ?", q.value(k))});
        } else if (!prefix.empty()) {
          // "%" and "_" in the prefix are literal characters, not wildcards.
          std::string pattern;
          for (char ch : prefix) {
            if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
            pattern += ch;
          }
          pattern += '%';
          q.push("kind LIKE ? ESCAPE '\\'", std::move(pattern));
        }
        // "*" alone matches every event: no condition.
      } else {
        q.push("kind = ?", n);
      }
    }
    if (f.resource_kind) q.push("resource_kind = ?", *f.resource_kind);
    if (f.resource_id) q.push("resource_id = ?", *f.resource_id);
    if (f.run_id) q.push("run_id = ?", *f.run_id);
    if (f.flow_id) q.push("flow_id = ?", *f.flow_id);
    if (f.after) q.push("timestamp >= ?", *f.after);
    if (f.before) q.push("timestamp <= ?", *f.before);
    std::vector<sqlite::SqlBuilder> extra;
    if (f.cursor) extra.push_back(numbered(f.ascending ? SqlText("id > ?") : SqlText("id < ?"), q.value(*f.cursor)));
    if (parts.empty()) parts.push_back({});
    sqlite::SqlBuilder rows;
    rows.number(limit + 1);
    const auto sql = parts_statement(row::EVENT_COLUMNS, "", "event", q, parts, extra,
                                     f.ascending ? SqlText("id ASC") : SqlText("id DESC"),
                                     f.ascending ? SqlText("1 ASC") : SqlText("1 DESC"), rows);
    TV_LET(auto got, collect_on(c, sql, q, row::event_from_row));
    return read::cut_page(std::move(got), limit, [](const auto& e) { return e.id; });
  });
}

Store::Listed<tolvane_core::Event> Store::events_between(int64_t from, int64_t to, std::span<const std::string> kinds,
                                                         std::span<const std::string> kind_patterns, int64_t limit) {
  // The names are bound as two JSON arrays, so the statement is the same however many there are.
  const bool named = !kinds.empty() || !kind_patterns.empty();
  SqlBuilder sql("SELECT ");
  sql += row::EVENT_COLUMNS;
  sql += " FROM event WHERE ";
  if (named)
    sql += "(kind IN (SELECT value FROM json_each(?3)) OR EXISTS (SELECT 1 FROM json_each(?4) AS p "
           "WHERE event.kind LIKE p.value)) AND ";
  sql += "timestamp >= ?1 AND timestamp <= ?2 ORDER BY id ASC LIMIT ";
  sql.number(limit);
  return with_reader([&](Connection& c) -> Listed<tolvane_core::Event> {
    TV_LET(auto st, c.cached(sql));
    TV_TRY(st.bind_all(from, to));
    if (named)
      TV_TRY(st.bind_all_from(3, read::string_array_json(kinds), read::string_array_json(kind_patterns)));
    return collect(st, row::event_from_row);
  });
}

std::expected<read::LogsPage, StoreError> Store::logs(const read::LogFilter& f) {
  const int64_t limit = read::page_size(f.limit, 1000, 10000);
  Query q;
  if (f.run_id) q.push("run_id = ?", *f.run_id);
  if (f.task_run_id) q.push("task_run_id = ?", *f.task_run_id);
  if (f.after_id) q.push("id > ?", *f.after_id);
  if (f.min_level) q.push("level >= ?", static_cast<int64_t>(*f.min_level));
  if (f.search) q.push("message LIKE ?", like_contains(*f.search));

  SqlBuilder sql("SELECT ");
  sql += row::LOG_COLUMNS;
  sql += " FROM log ";
  sql += q.where();
  sql += " ORDER BY id ASC LIMIT ";
  sql.number(limit + 1);
  TV_LET(auto rows, run_query(*this, sql, q, row::log_from_row));
  return read::cut_page(std::move(rows), limit, [](const auto& l) { return l.id; });
}

std::expected<read::ArtifactsPage, StoreError> Store::list_artifacts(const read::ArtifactFilter& f) {
  const int64_t limit = read::page_size(f.limit, 50, 500);
  Query q;
  if (f.kind) q.push("a.kind = ?", *f.kind);
  if (f.key) q.push("a.key = ?", *f.key);
  if (f.flow) q.push("f.name = ?", *f.flow);
  if (f.project) q.push("f.project = ?", *f.project);
  if (f.group) q.push("COALESCE(f.flow_group, f.project) = ?", *f.group);
  if (f.run_id) q.push("a.run_id = ?", *f.run_id);
  if (f.task_run_id) q.push("a.task_run_id = ?", *f.task_run_id);
  if (f.after) q.push("a.id < ?", *f.after);

  SqlBuilder sql("SELECT ");
  sql += row::ARTIFACT_LIST_COLUMNS;
  sql += " FROM artifact a JOIN run r ON r.id = a.run_id JOIN flow f ON f.id = r.flow_id ";
  sql += q.where();
  sql += " ORDER BY a.id DESC LIMIT ";
  sql.number(limit + 1);
  TV_LET(auto rows, run_query(*this, sql, q, row::artifact_list_from_row));
  return read::cut_page(std::move(rows), limit, [](const auto& a) { return a.artifact.id; });
}

Store::Listed<tolvane_core::ArtifactRow> Store::artifacts_by_run(int64_t run_id) {
  return with_reader([&](Connection& c) -> Listed<tolvane_core::ArtifactRow> {
    SqlBuilder sql("SELECT ");
    sql += row::ARTIFACT_COLUMNS;
    sql += " FROM artifact WHERE run_id = ?1 ORDER BY id";
    TV_LET(auto st, c.cached(sql));
    TV_TRY(st.bind(1, run_id));
    return collect(st, row::artifact_from_row);
  });
}

Store::Listed<tolvane_core::ArtifactRow> Store::artifacts_by_task_run(int64_t task_run_id) {
  return with_reader([&](Connection& c) -> Listed<tolvane_core::ArtifactRow> {
    SqlBuilder sql("SELECT ");
    sql += row::ARTIFACT_COLUMNS;
    sql += " FROM artifact WHERE task_run_id = ?1 ORDER BY id";
    TV_LET(auto st, c.cached(sql));
    TV_TRY(st.bind(1, task_run_id));
    return collect(st, row::artifact_from_row);
  });
}

}  // namespace tolvane_store
