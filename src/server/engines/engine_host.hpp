// The engine pool on the real server state: what the supervision pass and the engine protocol
// endpoints need from the run lifecycle and the store (`LifecycleSupervision`, `StateEngineHost`),
// the registration of the engine family's routes, the lease check other endpoints reuse and the
// 500 ms supervision loop.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "server/engines/engine_port.hpp"
#include "server/engines/start_failure.hpp"
#include "server/executor.hpp"
#include "server/engines/supervisor.hpp"

namespace tolvane_server {

class AppState;

// The engine pool behind the state, when the state has the real one.
std::shared_ptr<Supervisor> pool_of(const AppState& state);

class LifecycleSupervision final : public SupervisionHost {
 public:
  explicit LifecycleSupervision(std::shared_ptr<AppState> state) : state_(std::move(state)) {}
  std::optional<ActiveRunView> active_run(std::int64_t run_id) override;
  std::vector<ActiveRunView> active_runs() override;
  void cancel_run(std::int64_t run_id, std::optional<std::string> message) override;
  void crash_run(std::int64_t run_id, const std::string& message) override;
  void requeue_run(std::int64_t run_id) override;
  std::vector<bool> await_resources(const std::vector<ResourceWait>& waits) override;
  void resource_exhausted(std::int64_t run_id, std::int64_t flow_id, const std::string& pool) override;
  void mark_stop_sent(std::int64_t run_id, MonoTime at) override;
  void worker_offline(std::int64_t worker_id, std::optional<std::string> name) override;

 private:
  std::shared_ptr<AppState> state_;
};

class StateEngineHost final : public EngineHost {
 public:
  StateEngineHost(std::shared_ptr<AppState> state, std::shared_ptr<Supervisor> pool);
  ~StateEngineHost() override;

  bool stopping() override;
  std::expected<Claim, ApiError> claim(std::int64_t run_id, const WorkRequest& req) override;
  void undo_claim(std::int64_t run_id) override;
  std::expected<std::optional<std::string>, ApiError> job_item(const tolvane_core::json::Value& job) override;
  void job_taken(const tolvane_core::json::Value& job, const std::string& engine_id) override;
  void abandoned(std::int64_t run_id, const std::string& engine_id) override;
  std::expected<std::optional<std::int64_t>, ApiError> stored_lease(std::int64_t run_id) override;
  std::optional<bool> heartbeat(std::int64_t run_id) override;
  std::expected<ReportAnswer, ApiError> report(std::int64_t run_id, std::int64_t lease,
                                               std::vector<tolvane_store::writer::ReportEvent> events) override;
  std::expected<std::optional<GrantRun>, ApiError> run_for_grant(std::int64_t run_id) override;
  std::string render_pool_name(const std::string& name, const tolvane_core::json::Object& params) override;
  void start_failed(const std::vector<std::int64_t>& run_ids, const std::string& message,
                    const std::string& traceback, const std::string& source_dir, const std::string& module) override;
  std::expected<void, ApiError> local_path(std::int64_t run_id, const std::string& path) override;
  void engine_ready(const WorkRequest& req) override;

 private:
  // Gives the flows of the module and source directory `error` (none clears it) and publishes
  // them again; with `only_over`, only the flows whose error is that text.
  void set_module_error(const std::string& source_dir, const std::string& module,
                        const std::optional<std::string>& error, const std::optional<std::string>& only_over);

  std::shared_ptr<AppState> state_;
  std::shared_ptr<Supervisor> pool_;
  ImportFailures import_failures_;
};

// The lease check of the run transition endpoint: a request without a usable lease (a user, the
// console, a rule: `given` none) passes with no lease; one with a lease passes only when the run
// still carries it, and answers that lease, which the caller hands to `AppState::transition_run`
// so that the store compares it again inside the write. A stale lease is refused with
// `stale_lease`.
std::expected<std::optional<std::int64_t>, ApiError> check_lease(const std::shared_ptr<AppState>& state,
                                                                 std::int64_t run_id,
                                                                 std::optional<std::int64_t> given);

// Runs one supervision pass at once and then every 500 ms on the runtime's blocking pool, one
// pass at a time, until the server stops.
void start_supervision_loop(const std::shared_ptr<AppState>& state, Executor& rt);

}  // namespace tolvane_server
