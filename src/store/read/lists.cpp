// The filtered, paged lists: runs, task runs, events, log lines and artifacts. Each builds its
// WHERE clause with Query from the filter, reads page size + 1 rows and cuts the page.
#include "core/json/json.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "store/read/exec.hpp"
#include "store/read/read.hpp"

namespace tolvane_store {

using read::Query;
using read::detail::collect;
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

struct RunSort {
  SqlText order;
  std::optional<SqlText> cursor;  // the cursor comparison, for id-ordered sorts
};

RunSort run_sort(const std::optional<std::string>& sort) {
  if (sort) {
    const std::string& s = *sort;
    if (s == "created_asc") return {"r.id ASC", SqlText("r.id > ?")};
    if (s == "start_desc") return {"COALESCE(r.start_time, r.created_at) DESC, r.id DESC", std::nullopt};
    if (s == "start_asc") return {"COALESCE(r.start_time, r.created_at) ASC, r.id ASC", std::nullopt};
    if (s == "duration_desc") return {"r.total_run_time DESC, r.id DESC", std::nullopt};
    if (s == "duration_asc") return {"r.total_run_time ASC, r.id DESC", std::nullopt};
    if (s == "name_asc") return {"r.name ASC, r.id DESC", std::nullopt};
    if (s == "scheduled_asc") return {"r.scheduled_time ASC, r.id ASC", std::nullopt};
  }
  return {"r.id DESC", SqlText("r.id < ?")};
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

}  // namespace

std::expected<read::RunsPage, StoreError> Store::list_runs(const read::ListRunsFilter& f) {
  const int64_t limit = read::page_size(f.limit, 50, 500);
  Query q;
  if (f.project) q.push("f.project = ?", *f.project);
  if (f.group) q.push("COALESCE(f.flow_group, f.project) = ?", *f.group);
  if (f.flow) q.push("f.name = ?", *f.flow);
  if (f.flow_id) q.push("r.flow_id = ?", *f.flow_id);
  if (f.state_type) q.push("r.state_type = ?", *f.state_type);
  if (f.state_name) q.push("r.state_name = ?", *f.state_name);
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
  if (f.start_after) {
    q.push("COALESCE(r.start_time, r.created_at) >= ?", *f.start_after);
  } else if (pairs > 0) {
    int64_t now = tolvane_core::now_micros();
    int64_t bound = now < 0 ? -THIRTY_DAYS_MICROS : now - THIRTY_DAYS_MICROS;
    q.push("COALESCE(r.start_time, r.created_at) >= ?", bound);
  }
  if (f.start_before) q.push("COALESCE(r.start_time, r.created_at) <= ?", *f.start_before);
  if (f.schedule_id) q.push("r.schedule_id = ?", *f.schedule_id);
  if (f.backfill_id) q.push("r.backfill_id = ?", *f.backfill_id);
  if (f.scheduled_after) q.push("r.scheduled_time >= ?", *f.scheduled_after);
  RunSort sort = run_sort(f.sort);
  if (f.cursor && sort.cursor) q.push(*sort.cursor, *f.cursor);

  SqlBuilder sql("SELECT ");
  sql += row::RUN_COLUMNS;
  sql += " FROM ";
  sql += row::RUN_FROM;
  sql += " ";
  sql += q.where();
  sql += " ORDER BY ";
  sql += sort.order;
  sql += " LIMIT ";
  sql.number(limit + 1);
  TV_LET(auto rows, run_query(*this, sql, q, row::run_from_row));
  return read::cut_page(std::move(rows), limit, [](const auto& r) { return r.id; },
                        sort.cursor.has_value());
}

std::expected<read::TaskRunsPage, StoreError> Store::list_task_runs(const read::ListTaskRunsFilter& f) {
  const int64_t limit = read::page_size(f.limit, 50, 500);
  Query q;
  if (f.run_id) q.push("t.run_id = ?", *f.run_id);
  if (f.pass) q.push("t.pass = ?", *f.pass);
  if (f.project) q.push("f.project = ?", *f.project);
  if (f.group) q.push("COALESCE(f.flow_group, f.project) = ?", *f.group);
  if (f.flow) q.push("f.name = ?", *f.flow);
  if (f.state_type) q.push("t.state_type = ?", *f.state_type);
  if (f.state_name) q.push("t.state_name = ?", *f.state_name);
  if (f.name) q.push("t.name LIKE ?", like_contains(*f.name));
  if (f.start_after) q.push("COALESCE(t.start_time, t.created_at) >= ?", *f.start_after);
  if (f.start_before) q.push("COALESCE(t.start_time, t.created_at) <= ?", *f.start_before);
  if (f.cursor) q.push("t.id < ?", *f.cursor);

  SqlBuilder sql("SELECT ");
  sql += row::TASK_RUN_COLUMNS;
  sql += " FROM ";
  sql += row::TASK_RUN_FROM;
  sql += " ";
  sql += q.where();
  sql += " ORDER BY t.id DESC LIMIT ";
  sql.number(limit + 1);
  TV_LET(auto rows, run_query(*this, sql, q, row::task_run_from_row));
  return read::cut_page(std::move(rows), limit, [](const auto& t) { return t.id; });
}

std::expected<read::EventsPage, StoreError> Store::query_events(const read::EventFilter& f) {
  const int64_t limit = read::page_size(f.limit, 100, 1000);
  Query q;
  if (f.name) {
    const std::string& n = *f.name;
    if (!n.empty() && n.back() == '*') {
      // "%" and "_" in the prefix are literal characters, not wildcards.
      std::string pattern;
      for (char c : std::string_view(n).substr(0, n.size() - 1)) {
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
      }
      pattern += '%';
      q.push("kind LIKE ? ESCAPE '\\'", std::move(pattern));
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
  if (f.cursor) q.push(f.ascending ? SqlText("id > ?") : SqlText("id < ?"), *f.cursor);

  SqlBuilder sql("SELECT ");
  sql += row::EVENT_COLUMNS;
  sql += " FROM event ";
  sql += q.where();
  sql += f.ascending ? SqlText(" ORDER BY id ASC LIMIT ") : SqlText(" ORDER BY id DESC LIMIT ");
  sql.number(limit + 1);
  TV_LET(auto rows, run_query(*this, sql, q, row::event_from_row));
  return read::cut_page(std::move(rows), limit, [](const auto& e) { return e.id; });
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
