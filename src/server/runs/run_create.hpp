// Run admission and creation: the one path every API-created run takes (by flow key, by flow id,
// retry, bulk rerun, the MCP tools). It checks and completes the parameters, names the run,
// computes the admission key (idempotency key, or the flow's unique policy: skip, throttle,
// debounce, replace), inserts the run in the same store command as the admission check, then
// indexes, announces and either times or queues it.
//
// The admission-key computation and the debounce move are also used by downstream triggering.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/value.hpp"
#include "core/model/flow.hpp"
#include "core/model/run.hpp"
#include "core/model/unique_spec.hpp"
#include "server/error.hpp"
#include "server/runs/run_names.hpp"
#include "store/commands/commands.hpp"

namespace tolvane_store {
class Store;
}

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::runs {

using StatePtr = std::shared_ptr<AppState>;

// Default lifetime of an idempotency key.
inline constexpr double kIdempotencyTtl = 86400.0;

struct Idempotency {
  std::string key;  // trimmed, not empty
  std::optional<double> ttl;  // finite and above 0 when present

  // None for an absent or blank key (a valid ttl is then dropped); 422 for a ttl that is present
  // and not a positive finite number, with or without a key.
  static std::expected<std::optional<Idempotency>, ApiError> from_body(const std::optional<std::string>& key,
                                                                       std::optional<double> ttl);
};

// The requested start: `scheduled_time` as given, or now + `delay` seconds (saturating); 422 for
// both at once or a negative / non-finite delay.
std::expected<std::optional<std::int64_t>, ApiError> not_before(std::optional<std::int64_t> scheduled_time,
                                                                std::optional<double> delay);

// The stored admission key of an idempotency key. It lives in its own "idem:" namespace, apart
// from the "flow:" keys of unique policies, so no rendered parameter can reproduce it.
std::string idempotency_key(std::int64_t flow_id, std::string_view key);

// The admission check of a request: from the idempotency key when given, else from the flow's
// `unique` option; none when neither applies.
std::optional<tolvane_store::writer::UniqueCheck> unique_check_for(const tolvane_core::Flow& flow,
                                                                   const tolvane_core::json::Object& parameters,
                                                                   const Idempotency* idempotency);

// For a debounce policy: now + max(debounce, 0) seconds; none for any other policy.
std::optional<std::int64_t> debounce_start(const std::optional<tolvane_core::UniqueSpec>& spec);

// Moves a Scheduled holder of a debounced key to a later start with the new parameters (never
// past `max_wait` after its creation) and answers the run to answer with. Never fails: anything
// that does not move answers the holder as it was.
tolvane_core::Run debounce_holder(const StatePtr& state, tolvane_core::Run holder,
                                  const tolvane_core::json::Object& parameters, const tolvane_core::UniqueSpec& spec);

// An adjective-noun name that no run carries yet, else "run-<now>".
std::string generate_name(tolvane_store::Store& store, TakenPairs& taken);

// Removes the run's pending timer events and arms its `RunDue`, its `LateCheck` (15 s after) and an
// engine `PreWarm` (5 s before, only while still ahead). The pre-warm carries no run id: it is not
// removed with the run's events, and warms engines at its time whatever became of the run.
void arm_run(const StatePtr& state, std::int64_t run_id, std::int64_t due);

struct CreateRequest {
  tolvane_core::Flow flow;
  tolvane_core::json::Object parameters;
  std::optional<std::string> name;
  std::vector<std::string> tags;
  std::string created_by;
  std::optional<std::int64_t> not_before;
  std::optional<std::pair<std::int64_t, std::int64_t>> lineage;  // (parent run id, attempt)
  std::optional<Idempotency> idempotency;
  // JSON text of the checkpoints the new run may replay (a retry's), stored with the run
  // before it is queued.
  std::optional<std::string> checkpoints;
};

struct Created {
  tolvane_core::Run run;
  bool conflict = false;  // an existing run that holds the request's key
};

// The shared creation path.
std::expected<Created, ApiError> create_run_checked(const StatePtr& state, CreateRequest request);
// The same without idempotency (ignored when set).
std::expected<Created, ApiError> create_run_inner(const StatePtr& state, CreateRequest request);

// A creation by flow id in one write command, with no thread waiting for the store: the flow is
// read, the parameters checked and completed and the run named and inserted on the writer's
// connection; after the commit `post` runs the rest (index, announce, time or queue) and `done`
// gets the new run. The request's `flow` is not used, and it must carry no idempotency key. For a
// flow with a unique-key option nothing is written and `done` gets none: such a request takes
// `create_run_checked`, whose admission answers need reads and writes of their own. The caller
// checks first that the server is neither stopping nor resetting its database.
using Post = std::function<void(std::function<void()>)>;
using PlainDone = std::function<void(std::expected<std::optional<Created>, ApiError>)>;
void create_plain_then(const StatePtr& state, std::int64_t flow_id, CreateRequest request, Post post, PlainDone done);

// The run's JSON text.
std::string run_json(const tolvane_core::Run& run);

}  // namespace tolvane_server::runs
