// Remote-worker rows.
#include "store/workers.hpp"

#include "core/json/parse.hpp"
#include "store/commands/util.hpp"
#include "store/read/query.hpp"
#include "store/row.hpp"

namespace tolvane_store::workers {

namespace json = tolvane_core::json;
namespace detail = writer::detail;

namespace {


// Reads the columns by position, so the SELECT lists of get_worker and list_workers must both keep
// this order, from id at 0 to last_seen_at at 10.
tolvane_core::Worker worker_from_row(const Statement& st) {
  tolvane_core::Worker w;
  w.id = st.column_int64(0);
  w.name = std::string(st.column_text(1));
  w.version = std::string(st.column_text(2));
  w.cpus = st.column_int64(3);
  w.processors = st.column_int64(4);
  w.labels = row::json_map(st.column_text(5));
  auto paths = json::parse(st.column_text(6));
  if (paths && paths->is_array()) {
    std::vector<std::string> out;
    // The paths are taken whole or not at all: one element that is not a string, as in ["/a", 5],
    // leaves shared_paths at its default instead of holding a shortened list.
    bool ok = true;
    for (const auto& p : paths->as_array()) {
      if (!p.is_string()) {
        ok = false;
        break;
      }
      out.push_back(p.as_string());
    }
    if (ok) w.shared_paths = std::move(out);
  }
  w.meta = row::json_map(st.column_text(7));
  w.state = std::string(st.column_text(8));
  w.registered_at = st.column_int64(9);
  w.last_seen_at = st.column_int64(10);
  return w;
}

}  // namespace

// Inserts a worker or, when the name is already there, refreshes its row, and returns the id the
// row has. A worker that restarts under its old name thus keeps its id, its registered_at and its
// worker_flow rows.
Result<int64_t> register_worker(Store& s, std::string_view name, std::string_view version, int64_t cpus,
                                int64_t processors, const json::Object& labels,
                                const std::vector<std::string>& shared_paths, const json::Object& meta) {
  // Taken before the job is queued, so the stamp is the time of the call, not the time at which
  // the writer gets to it.
  const int64_t now = detail::now();
  return s.write([name = std::string(name), version = std::string(version), cpus, processors,
                  labels = detail::compact(labels), paths = read::string_array_json(shared_paths), meta = detail::compact(meta),
                  now](Connection& c) -> Result<int64_t> {
    // A forgotten worker's id is not given to another: its process may still send heartbeats
    // under it, which must be told to register again.
    TV_LET(auto row_id, detail::next_row_id(c, detail::kWorkerIds));
    // ?8 fills both registered_at and last_seen_at, and ?9 is the fresh id. The conflict branch
    // sets neither id nor registered_at, so both stay as they were. A draining worker stays
    // draining when it registers again; any other state becomes online.
    TV_LET(auto st, c.cached(
        "INSERT INTO worker (name, version, cpus, processors, labels, shared_paths, meta, state, registered_at, "
        "last_seen_at, id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'online', ?8, ?8, ?9) "
        "ON CONFLICT (name) DO UPDATE SET version = excluded.version, cpus = excluded.cpus, "
        "processors = excluded.processors, labels = excluded.labels, shared_paths = excluded.shared_paths, "
        "meta = excluded.meta, state = CASE WHEN worker.state = 'draining' THEN 'draining' ELSE 'online' END, "
        "last_seen_at = excluded.last_seen_at RETURNING id"));
    TV_TRY(st.bind_all(name, version, cpus, processors, labels, paths, meta, now, row_id));
    TV_LET(auto row, st.step());
    if (!row) return std::unexpected(StoreError(error::SqliteError{0, "query returned no rows"}));
    // The id must be read before the next step, which moves past the returned row and runs the
    // statement to its end.
    const int64_t id = st.column_int64(0);
    TV_TRY(st.step());
    // Notes the id the row really has, which may differ from row_id: if the name already holds id
    // 3 and row_id is 8, RETURNING gives 3 and 8 goes unused here.
    TV_TRY(detail::note_row_id(c, detail::kWorkerIds, id));
    return id;
  });
}

// Records a heartbeat: merges `meta` into the stored map and renews last_seen_at. Reading and
// writing back happen in one job on the writer thread, so two heartbeats cannot lose each other's
// keys. An id without a row changes nothing and still succeeds, so success does not show that the
// worker exists.
Result<void> touch_worker(Store& s, int64_t worker_id, const json::Object& meta) {
  const int64_t now = detail::now();
  return s.write([worker_id, meta, now](Connection& c) -> Result<void> {
    json::Object merged;
    {
      TV_LET(auto st, c.cached("SELECT meta FROM worker WHERE id = ?1"));
      TV_TRY(st.bind(1, worker_id));
      TV_LET(auto text, st.one_opt_text());
      if (text) merged = row::json_map(*text);
    }
    // Stored {"a":1,"b":2} with a heartbeat of {"b":3} becomes {"a":1,"b":3}: new values win, and
    // keys the heartbeat leaves out stay, so a key cannot be removed this way.
    for (const auto& [k, v] : meta) merged.insert_or_assign(k, v);
    // A heartbeat brings back only an offline worker; draining must survive it, or the worker
    // would leave that state at its next sign of life.
    TV_LET(auto st, c.cached(
        "UPDATE worker SET last_seen_at = ?1, meta = ?2, "
        "state = CASE WHEN state = 'offline' THEN 'online' ELSE state END WHERE id = ?3"));
    TV_TRY(st.bind_all(now, detail::compact(merged), worker_id));
    TV_TRY(st.run());
    return {};
  });
}

// Replaces the worker's whole flow list. The delete and the inserts share one job, so readers see
// the old list or the new one, not a gap between them; an empty `flows` leaves the worker with
// none.
Result<void> set_worker_flows(Store& s, int64_t worker_id, std::vector<std::pair<int64_t, std::string>> flows) {
  return s.write([worker_id, flows = std::move(flows)](Connection& c) -> Result<void> {
    {
      TV_LET(auto st, c.cached("DELETE FROM worker_flow WHERE worker_id = ?1"));
      TV_TRY(st.bind(1, worker_id));
      TV_TRY(st.run());
    }
    for (const auto& [flow_id, hash] : flows) {
      // A row that clashes with a unique key replaces the older one instead of failing the job and
      // undoing the whole list.
      TV_LET(auto st, c.cached("INSERT OR REPLACE INTO worker_flow (worker_id, flow_id, module_hash) VALUES (?1, ?2, ?3)"));
      TV_TRY(st.bind_all(worker_id, flow_id, hash));
      TV_TRY(st.run());
    }
    return {};
  });
}

// Stores the state as given, without checking it against the known names. False means that no
// worker has this id; setting the state it already has still gives true, because SQLite counts
// matched rows. The state set here can be changed by later calls: touch_worker lifts offline, and
// register_worker keeps only draining.
Result<bool> set_worker_state(Store& s, int64_t worker_id, std::string_view state) {
  return s.write([worker_id, state = std::string(state)](Connection& c) -> Result<bool> {
    TV_LET(auto st, c.cached("UPDATE worker SET state = ?1 WHERE id = ?2"));
    TV_TRY(st.bind_all(state, worker_id));
    TV_TRY(st.run());
    return c.changes() > 0;
  });
}

// Changes the processor count of a worker, with false for an unknown id. The value lasts until the
// worker registers again, since register_worker overwrites it with the count it is given.
Result<bool> set_worker_processors(Store& s, int64_t worker_id, int64_t processors) {
  return s.write([worker_id, processors](Connection& c) -> Result<bool> {
    TV_LET(auto st, c.cached("UPDATE worker SET processors = ?1 WHERE id = ?2"));
    TV_TRY(st.bind_all(processors, worker_id));
    TV_TRY(st.run());
    return c.changes() > 0;
  });
}

// Removes the worker together with its flow list, and returns whether the worker row existed.
Result<bool> delete_worker(Store& s, int64_t worker_id) {
  return s.write([worker_id](Connection& c) -> Result<bool> {
    {
      TV_LET(auto st, c.cached("DELETE FROM worker_flow WHERE worker_id = ?1"));
      TV_TRY(st.bind(1, worker_id));
      TV_TRY(st.run());
    }
    // This delete must run last: changes() counts the latest statement only, so in the other order
    // the answer would tell whether the worker had flows.
    TV_LET(auto st, c.cached("DELETE FROM worker WHERE id = ?1"));
    TV_TRY(st.bind(1, worker_id));
    TV_TRY(st.run());
    return c.changes() > 0;
  });
}

// An unknown id gives an empty optional, not an error.
Result<std::optional<tolvane_core::Worker>> get_worker(Store& s, int64_t worker_id) {
  return s.with_reader([worker_id](Connection& c) -> Result<std::optional<tolvane_core::Worker>> {
    TV_LET(auto st, c.cached(
                   "SELECT id, name, version, cpus, processors, labels, shared_paths, meta, state, registered_at, "
                   "last_seen_at FROM worker WHERE id = ?1"));
    TV_TRY(st.bind(1, worker_id));
    TV_LET(auto row, st.step());
    if (!row) return std::optional<tolvane_core::Worker>{};
    return std::optional<tolvane_core::Worker>(worker_from_row(st));
  });
}

// Names are unique, as the upsert in register_worker requires, so the order has no ties.
Result<std::vector<tolvane_core::Worker>> list_workers(Store& s) {
  return s.with_reader([](Connection& c) -> Result<std::vector<tolvane_core::Worker>> {
    TV_LET(auto st, c.cached(
                   "SELECT id, name, version, cpus, processors, labels, shared_paths, meta, state, registered_at, "
                   "last_seen_at FROM worker ORDER BY name ASC"));
    std::vector<tolvane_core::Worker> out;
    for (;;) {
      TV_LET(auto row, st.step());
      if (!row) return out;
      out.push_back(worker_from_row(st));
    }
  });
}

// Pairs of worker id and number of flows, in no set order. A worker without flows has no row to
// group and is missing, so callers must take a missing id as zero.
Result<std::vector<std::pair<int64_t, int64_t>>> worker_flow_counts(Store& s) {
  return s.with_reader([](Connection& c) -> Result<std::vector<std::pair<int64_t, int64_t>>> {
    TV_LET(auto st, c.cached("SELECT worker_id, COUNT(*) FROM worker_flow GROUP BY worker_id"));
    std::vector<std::pair<int64_t, int64_t>> out;
    for (;;) {
      TV_LET(auto row, st.step());
      if (!row) return out;
      out.emplace_back(st.column_int64(0), st.column_int64(1));
    }
  });
}

// Gives flow id, source directory, module and the hash stored for this worker, in no set order.
// The inner join drops entries whose flow row is gone, so the list can be shorter than the count
// from worker_flow_counts.
Result<std::vector<std::tuple<int64_t, std::string, std::string, std::string>>> worker_flow_details(Store& s,
                                                                                                    int64_t worker_id) {
  using Row = std::tuple<int64_t, std::string, std::string, std::string>;
  return s.with_reader([worker_id](Connection& c) -> Result<std::vector<Row>> {
    TV_LET(auto st, c.cached("SELECT wf.flow_id, f.source_dir, f.module, wf.module_hash FROM worker_flow wf "
                         "JOIN flow f ON f.id = wf.flow_id WHERE wf.worker_id = ?1"));
    TV_TRY(st.bind(1, worker_id));
    std::vector<Row> out;
    for (;;) {
      TV_LET(auto row, st.step());
      if (!row) return out;
      out.emplace_back(st.column_int64(0), std::string(st.column_text(1)), std::string(st.column_text(2)),
                       std::string(st.column_text(3)));
    }
  });
}

// The window is judged by end time, `since` included. With since = 100, a run from 40 to 120 is
// listed, one that ended at 99 is not, and one begun at 10 that has not ended is. Runs that have
// not started are left out. As the oldest starts come first, `limit` cuts off the latest ones.
Result<std::vector<HostRun>> runs_on_host(Store& s, std::string_view host, int64_t since, int64_t limit) {
  return s.with_reader([host = std::string(host), since, limit](Connection& c) -> Result<std::vector<HostRun>> {
    // The host's runs that ended in the window and those that have not ended, each found by its
    // end time, then merged by start time (ties by id, as the host's start-time order has them):
    // the cost is the window's, not the host's history.
    TV_LET(auto st, c.cached(
        "SELECT r.id, f.name, r.processor, r.state_type, r.start_time, r.end_time FROM run r INDEXED BY run_host_end "
        "JOIN flow f ON f.id = r.flow_id WHERE r.host = ?1 AND r.end_time >= ?2 AND r.start_time IS NOT NULL "
        "UNION ALL SELECT r.id, f.name, r.processor, r.state_type, r.start_time, r.end_time FROM run r INDEXED BY "
        "run_host_end JOIN flow f ON f.id = r.flow_id WHERE r.host = ?1 AND r.end_time IS NULL AND "
        "r.start_time IS NOT NULL ORDER BY 5 ASC, 1 ASC LIMIT ?3"));
    TV_TRY(st.bind_all(host, since, limit));
    std::vector<HostRun> out;
    for (;;) {
      TV_LET(auto row, st.step());
      if (!row) return out;
      out.emplace_back(st.column_int64(0), std::string(st.column_text(1)), st.column_opt_int64(2),
                       st.column_opt_text(3), st.column_opt_int64(4), st.column_opt_int64(5));
    }
  });
}

// Counts a host's runs per flow name, busiest first. Unlike runs_on_host, the window goes by start
// time, so a run begun before `since` is left out even if it is still running. Flows that share a
// name are counted together.
Result<std::vector<HostFlowCounts>> runs_by_flow_on_host(Store& s, std::string_view host, int64_t since,
                                                         int64_t limit) {
  return s.with_reader([host = std::string(host), since, limit](Connection& c) -> Result<std::vector<HostFlowCounts>> {
    // Each comparison is 1 or 0, so SUM counts matches: Completed, Completed, Failed gives 2 and
    // 1. COUNT(*) ranks by every run in the group, including states that have no column here. MAX
    // skips the NULLs of other states, so the last field is empty when no run completed.
    TV_LET(auto st, c.cached(
                   "SELECT f.name, SUM(r.state_type = 'Completed'), SUM(r.state_type = 'Failed'), "
                   "SUM(r.state_type = 'Crashed'), SUM(r.state_type = 'Cancelled'), "
                   "SUM(r.state_type IN ('Running', 'Cancelling')), "
                   "MAX(CASE WHEN r.state_type = 'Completed' THEN r.end_time END) "
                   "FROM run r JOIN flow f ON f.id = r.flow_id WHERE r.host = ?1 AND r.start_time >= ?2 "
                   "GROUP BY f.name ORDER BY COUNT(*) DESC, f.name ASC LIMIT ?3"));
    TV_TRY(st.bind_all(host, since, limit));
    std::vector<HostFlowCounts> out;
    for (;;) {
      TV_LET(auto row, st.step());
      if (!row) return out;
      out.push_back(HostFlowCounts{std::string(st.column_text(0)), st.column_int64(1), st.column_int64(2),
                                   st.column_int64(3), st.column_int64(4), st.column_int64(5),
                                   st.column_opt_int64(6)});
    }
  });
}

// Reads the options of several flows in one query. Ids without a row are missing, a repeated id
// gives one entry, and the order need not follow `flow_ids`.
Result<std::vector<std::pair<int64_t, json::Object>>> flow_options_of(Store& s, const std::vector<int64_t>& flow_ids) {
  if (flow_ids.empty()) return std::vector<std::pair<int64_t, json::Object>>{};
  // The ids travel as one JSON text, so the SQL and its cached statement stay the same for any
  // number of them.
  const std::string ids = read::chain_json(flow_ids);
  // Capturing `ids` by reference is enough here, because with_reader runs the function before it
  // returns.
  return s.with_reader([&ids](Connection& c) -> Result<std::vector<std::pair<int64_t, json::Object>>> {
    TV_LET(auto st, c.cached("SELECT id, options FROM flow WHERE id IN (SELECT CAST(value AS INTEGER) FROM json_each(?1))"));
    TV_TRY(st.bind_all(ids));
    std::vector<std::pair<int64_t, json::Object>> out;
    for (;;) {
      TV_LET(auto row, st.step());
      if (!row) return out;
      auto text = st.column_opt_text(1);
      // NULL options become an empty object, so the flow still appears in the result.
      out.emplace_back(st.column_int64(0), text ? row::json_map(*text) : json::Object{});
    }
  });
}

}  // namespace tolvane_store::workers
