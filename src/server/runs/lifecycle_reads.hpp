// The store reads of the run lifecycle: runs and flows as records and key-value entries (the
// store's own queries), backfill figures, the event context of a run, and the parameter lookup
// of downstream triggering. Every read borrows a pooled reader connection for one query.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/flow.hpp"
#include "core/model/run.hpp"
#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace tolvane_store {
class Store;
}

namespace tolvane_server::reads {

template <class T>
using Result = std::expected<T, tolvane_store::StoreError>;

Result<std::optional<tolvane_core::Run>> get_run(tolvane_store::Store& s, std::int64_t run_id);
Result<std::optional<tolvane_core::Flow>> get_flow(tolvane_store::Store& s, std::int64_t flow_id);
Result<std::optional<tolvane_core::Flow>> get_flow_by_key(tolvane_store::Store& s, std::string_view project,
                                                          std::string_view name);
// Every flow, by project then name.
Result<std::vector<tolvane_core::Flow>> list_flows(tolvane_store::Store& s);
Result<std::optional<std::string>> kv_get(tolvane_store::Store& s, std::string_view key);

// The backfill's concurrency, none when there is no such backfill.
Result<std::optional<std::int64_t>> backfill_concurrency(tolvane_store::Store& s, std::int64_t backfill_id);
// The state name of the backfill's newest run (COALESCE(state_name, 'Scheduled')).
Result<std::optional<std::string>> newest_backfill_state(tolvane_store::Store& s, std::int64_t backfill_id);
// The backfill's runs counted by state name.
Result<std::map<std::string, std::int64_t>> backfill_counts(tolvane_store::Store& s, std::int64_t backfill_id);

// What an event about a run is enriched with.
struct RunEventContext {
  std::string external_id;  // raw bytes of the column
  std::string name, project, flow_name;
  std::vector<std::string> tags;
  std::string state;  // state name, else state type, else "Scheduled"
};
Result<std::optional<RunEventContext>> run_context(tolvane_store::Store& s, std::int64_t run_id);
// The same on a connection the caller holds (inside a write command: the writer's own).
Result<std::optional<RunEventContext>> run_context_on(tolvane_store::Connection& c, std::int64_t run_id);

// (id, state type) of the newest runs of a flow, newest first.
Result<std::vector<std::pair<std::int64_t, std::string>>> recent_runs(tolvane_store::Store& s, std::int64_t flow_id,
                                                                      int limit);
Result<std::vector<std::pair<std::int64_t, std::string>>> recent_runs_on(tolvane_store::Connection& c,
                                                                         std::int64_t flow_id, int limit);
// Of the rows recent_runs_on(c, flow_id, limit) gives, those a failure-streak walk for run
// `before` looks at: the ones older than `before`, newest first, up to and including the first
// Completed or Cancelled one. The window's ids come from the flow's index alone, and only the
// walked rows are read, so runs queued after `before` cost nothing.
Result<std::vector<std::pair<std::int64_t, std::string>>> streak_runs_on(tolvane_store::Connection& c,
                                                                         std::int64_t flow_id, int limit,
                                                                         std::int64_t before);

// The text form of a parameter value: a string as itself, anything else as compact JSON.
std::string param_text(const tolvane_core::json::Value& v);
// The newest run of the flow whose parameter `key` has the text form `text`.
Result<std::optional<tolvane_core::Run>> latest_run_with_param(tolvane_store::Store& s, std::int64_t flow_id,
                                                               std::string_view key, std::string_view text);

}  // namespace tolvane_server::reads
