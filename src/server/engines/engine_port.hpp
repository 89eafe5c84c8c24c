// The engine host port: what the engine protocol endpoints need from the engine pool's owner on
// the server state (claiming a run and building its work item, the stored lease, heartbeats,
// reports, pool-name templates), the lease fence and the import-failure message. The engine
// room implements it (`StateEngineHost`); the endpoints in api/ call it. Its operations answer
// values or an `ApiError` refusal; the endpoints turn those into HTTP answers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/state.hpp"
#include "server/error.hpp"
#include "store/commands/commands.hpp"

namespace tolvane_server {

struct WorkRequest {
  std::string engine_id;
  std::int64_t pid = 0;
  std::string source_dir;
  std::string module;
  bool isolated = false;
  std::uint8_t nice = 0;
  std::uint64_t wait_ms = 0;
};

// The answer to an accepted report.
struct ReportAnswer {
  std::uint64_t applied = 0;
  std::uint64_t skipped = 0;
  std::int64_t last_seq = 0;
  bool cancel = false;  // the run's cancel mark in the active-run index; true when it has no entry
};

// A run as a resource grant needs it: its parameters for pool-name templates and its state type
// (none for a run without a state).
struct GrantRun {
  tolvane_core::json::Object parameters;
  std::optional<tolvane_core::StateType> state;
};

// What the claim of a hand-off found.
struct Claim {
  enum class Outcome {
    Item,   // `item` is the run's work item: JSON text, its keys in the work item's field order
    Gone,   // the run is gone, terminal or without flow
    Stale,  // the asking engine runs other code than the run's module now holds; nothing was
            // recorded, and the pool retired the engine (Supervisor::claim_holder)
  };
  Outcome outcome = Outcome::Gone;
  std::string item;
};

class EngineHost {
 public:
  virtual ~EngineHost() = default;
  // The server is stopping or the database is being reset.
  virtual bool stopping() = 0;
  // Records the hand-off of `run_id` to the asking engine (engine on the run row, the active-run
  // index, host/processor/lease claim) and builds its work item, unless the run is gone, terminal
  // or without flow, or the engine runs older code than the run's module (see `Claim`). An error
  // ends the request (the hand-off is then undone).
  virtual std::expected<Claim, ApiError> claim(std::int64_t run_id, const WorkRequest& req) = 0;
  // Clears what `claim` recorded for an undelivered hand-off.
  virtual void undo_claim(std::int64_t run_id) = 0;
  // The work item of a prepared job; none drops the job.
  virtual std::expected<std::optional<std::string>, ApiError> job_item(const tolvane_core::json::Value& job) = 0;
  // A prepared job was delivered to the engine `engine_id`.
  virtual void job_taken(const tolvane_core::json::Value& job, const std::string& engine_id) {
    (void)job;
    (void)engine_id;
  }
  // A delivered run whose engine asked for work again without ending it.
  virtual void abandoned(std::int64_t run_id, const std::string& engine_id) = 0;
  // The stored lease of a run; none when there is no such run.
  virtual std::expected<std::optional<std::int64_t>, ApiError> stored_lease(std::int64_t run_id) = 0;
  // Active-run index heartbeat: none when the run has no entry, else its cancel mark.
  virtual std::optional<bool> heartbeat(std::int64_t run_id) = 0;
  // Applies an engine report. `lease` is the lease the request was checked against; the store
  // compares it again inside the write's transaction, so a hand-off in between is refused
  // (`stale_lease`).
  virtual std::expected<ReportAnswer, ApiError> report(std::int64_t run_id, std::int64_t lease,
                                                       std::vector<tolvane_store::writer::ReportEvent> events) = 0;
  // The run as it stands for a resource grant; none when there is no such run.
  virtual std::expected<std::optional<GrantRun>, ApiError> run_for_grant(std::int64_t run_id) = 0;
  virtual std::string render_pool_name(const std::string& name, const tolvane_core::json::Object& params) = 0;
  // A local engine could not import its module: the queued runs taken off the queue end Failed
  // with the import message, and the flows of that module and source directory get it as
  // their error.
  virtual void start_failed(const std::vector<std::int64_t>& run_ids, const std::string& message,
                            const std::string& traceback, const std::string& source_dir,
                            const std::string& module) {
    (void)run_ids, (void)message, (void)traceback, (void)source_dir, (void)module;
  }
  // An engine asked for work and is not told to exit, so it imported its module: a start failure's
  // error on the module's flows is cleared once an engine started after that failure asks.
  virtual void engine_ready(const WorkRequest& req) { (void)req; }
  // Records where a run's local target resolved on a worker; an error only when the run cannot
  // be read.
  virtual std::expected<void, ApiError> local_path(std::int64_t run_id, const std::string& path) {
    (void)run_id, (void)path;
    return {};
  }
};

// The message that stands for an import failure: the last line of the traceback that is not
// blank, trimmed; "import failed" when there is none.
std::string import_message(std::string_view traceback);

// A lease value as the lease header carries it: a signed 64-bit decimal; none when it is not
// such a number.
std::optional<std::int64_t> lease_value(std::string_view text);

// The refusal of a stale lease: a conflict whose body is {"error": "stale lease {given}: run {id}
// was handed to another engine (lease {stored})", "stale_lease": true}.
ApiError stale_lease(std::int64_t given, std::int64_t run_id, std::int64_t stored);

// Lease fence of the engine endpoints. A run that was handed to an engine (stored lease above 0)
// can only be reported on with its current lease; a request without a usable lease (`given`
// none) is refused like a stale one (lease 0), so an engine that lost its run cannot slip past by
// leaving the header out. Answers the lease the caller's write must still hold.
std::expected<std::int64_t, ApiError> engine_lease(EngineHost& host, std::int64_t run_id,
                                                   std::optional<std::int64_t> given);

}  // namespace tolvane_server
