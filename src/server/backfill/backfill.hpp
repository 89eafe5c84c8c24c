// Backfills: one run of a flow per planned parameter value. Creation (the backfill row and all
// its runs in one write command), registration (active index, stream, then queueing or the
// engine's bulk-completion job), queueing under the pools "backfill:<id>" and "flow:<p>/<n>",
// the engine's prefilter answer (with a bounded wait for it), cancel, and the status reads.
// Every operation here blocks; the endpoint layer runs them on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json/value.hpp"
#include "core/openapi.hpp"
#include "core/model/flow.hpp"
#include "core/schedule/records.hpp"
#include "server/backfill/plan.hpp"
#include "server/error.hpp"
#include "server/runs/index.hpp"

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::backfill {

using StatePtr = std::shared_ptr<AppState>;

// A backfill row with the counts of its runs by state name and its tag ("backfill:<id>").
struct BackfillStatus {
  tolvane_core::schedule::Backfill backfill;
  std::map<std::string, std::int64_t> counts;
  std::string tag;
};
// The row's keys in order, then "counts" and "tag".
std::string to_json(const BackfillStatus& s);
std::string to_json(const std::vector<BackfillStatus>& list);

std::expected<BackfillStatus, ApiError> status_of(AppState& state, std::int64_t backfill_id);
// The flow's backfills (every flow's without one), newest first, at most 200, counted in one
// grouped query.
std::expected<std::vector<BackfillStatus>, ApiError> list_statuses(AppState& state,
                                                                   std::optional<std::int64_t> flow_id);
// The status as a value tree (keys in byte order).
tolvane_core::json::Value to_value(const BackfillStatus& s);

// Plans, writes the row and its runs, sets the backfill pool, starts the registration in the
// background and answers the new backfill's status.
std::expected<BackfillStatus, ApiError> create_backfill_inner(const StatePtr& state, const tolvane_core::Flow& flow,
                                                              const BackfillBody& body);

// What the single write command stores for a backfill.
struct WriteInput {
  const tolvane_core::Flow* flow = nullptr;
  std::string parameter;
  std::vector<std::string> values;
  double interval_secs = 86400;
  std::int64_t concurrency = 1;
  tolvane_core::json::Object extra_parameters;
  std::int64_t priority = 0;
  bool force = false;
};
// The creations of a backfill's runs under way in the index, by run id, until its registration
// puts the runs there.
using Creations = std::unordered_map<std::int64_t, ActiveIndex::Created>;
struct Written {
  std::int64_t backfill_id = 0;
  std::size_t count = 0;
  std::shared_ptr<Creations> creations;
};
// The backfill row and its runs in one command, which begins the runs' creations in the index; a
// store failure writes nothing.
std::expected<Written, ApiError> write_backfill(AppState& state, const WriteInput& in);

// Index registration of the runs that `creations` made, "backfill.created", then the
// bulk-completion job (with its bounded wait) or the queueing of every run.
void register_backfill(const StatePtr& state, std::int64_t backfill_id, const tolvane_core::Flow& flow,
                       std::size_t count, bool bulk, const std::shared_ptr<Creations>& creations);

// Sets the pool totals and queues the backfill's Scheduled runs page by page; runs whose value
// is in `skip` end Completed/Skipped "already complete (bulk_complete)". Failures are dropped.
void enqueue_all(const StatePtr& state, std::int64_t backfill_id, const tolvane_core::Flow& flow,
                 const std::vector<std::string>& skip);

// {"backfill_id", "flow_id", "kind": "bulk_complete"}.
tolvane_core::json::Value bulk_job(std::int64_t flow_id, std::int64_t backfill_id);

// The engine's answer to a bulk_complete job: ends the wait and queues the rest. Answers the
// length of `skip`.
std::expected<std::size_t, ApiError> prefilter(const StatePtr& state, std::int64_t backfill_id,
                                               const std::vector<std::string>& skip);

// Marks the backfill cancelled, ends the open runs no engine holds Cancelled "backfill cancelled",
// asks the engines that hold the others to cancel them and answers the status. It first waits for
// a registration still under way, until it ends or the server stops.
std::expected<BackfillStatus, ApiError> cancel_backfill_inner(const StatePtr& state, std::int64_t backfill_id);

// The component schemas of the request and answer bodies: "BackfillBody"; "PrefilterBody";
// "BackfillStatus" followed by the components "Backfill" registers.
tolvane_core::openapi::NamedSchemas backfill_body_components();
tolvane_core::openapi::NamedSchemas prefilter_body_components();
tolvane_core::openapi::NamedSchemas backfill_status_components();

}  // namespace tolvane_server::backfill
