// The engine protocol endpoints: the work long poll, heartbeats, reports and the resource
// acquire/release pair, with the lease fence on "x-tolvane-lease".
//
// The parts that live in the store and the run lifecycle (claiming a run, building its work
// item, the active-run index, applying a report) are reached through `EngineHost`, which the
// server state implements.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/json/value.hpp"
#include "server/http/types.hpp"

namespace tolvane_server {
class Supervisor;
struct EngineKey;
}

namespace tolvane_server::api {

class Handlers;

struct WorkRequest {
  std::string engine_id;
  std::int64_t pid = 0;
  std::string source_dir;
  std::string module;
  bool isolated = false;
  std::uint8_t nice = 0;
  std::uint64_t wait_ms = 0;
};

class EngineHost {
 public:
  virtual ~EngineHost() = default;
  // The server is stopping or the database is being reset.
  virtual bool stopping() = 0;
  // Records the hand-off of `run_id` to the asking engine (engine on the run row, the active-run
  // index, host/processor/lease claim) and builds its work item. None: the run is gone, terminal
  // or without flow. An error response ends the request (the hand-off is then undone).
  virtual std::expected<std::optional<tolvane_core::json::Value>, http::Response> claim(
      std::int64_t run_id, const WorkRequest& req) = 0;
  // Clears what `claim` recorded for an undelivered hand-off.
  virtual void undo_claim(std::int64_t run_id) = 0;
  // The work item of a prepared job; none drops the job.
  virtual std::expected<std::optional<tolvane_core::json::Value>, http::Response> job_item(
      const tolvane_core::json::Value& job) = 0;
  // A delivered run whose engine asked for work again without ending it.
  virtual void abandoned(std::int64_t run_id, const std::string& engine_id) = 0;
  // The stored lease of a run; none when there is no such run.
  virtual std::expected<std::optional<std::int64_t>, http::Response> stored_lease(std::int64_t run_id) = 0;
  // Active-run index heartbeat: none when the run has no entry, else its cancel mark.
  virtual std::optional<bool> heartbeat(std::int64_t run_id) = 0;
  // Applies an engine report. `lease` is the lease the request was checked against; the store
  // compares it again inside the write's transaction, so a hand-off in between is refused.
  virtual http::Response report(std::int64_t run_id, std::int64_t lease, const tolvane_core::json::Value& body) = 0;
  // The run's parameters for pool-name templates; none when there is no such run.
  virtual std::expected<std::optional<tolvane_core::json::Object>, http::Response> run_parameters(
      std::int64_t run_id) = 0;
  virtual std::string render_pool_name(const std::string& name, const tolvane_core::json::Object& params) = 0;
};

// The value of "x-tolvane-lease" (first occurrence) as a signed 64-bit decimal; none when absent
// or not such a number.
std::optional<std::int64_t> parse_lease(const http::Headers& headers);

// The 409 answer of a stale lease.
http::Response stale_lease(std::int64_t given, std::int64_t run_id, std::int64_t stored);

// Lease fence of the engine endpoints. A run that was handed to an engine (stored lease above 0)
// can only be reported on with its current lease; a request without a usable header is refused
// like a stale one (lease 0), so an engine that lost its run cannot slip past by leaving the
// header out. Answers the lease the caller's write must still hold.
std::expected<std::int64_t, http::Response> engine_lease(EngineHost& host, std::int64_t run_id,
                                                         const http::Headers& headers);

void register_engine_routes(Handlers& handlers, std::shared_ptr<Supervisor> supervisor,
                            std::shared_ptr<EngineHost> host);

}  // namespace tolvane_server::api
