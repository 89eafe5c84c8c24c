// The rules runtime: reaction to every recorded event (event waits woken, expectations settled and
// armed, plain rules guarded and fired), firing with its action outcomes, expectation lapses and
// clock ticks, start-up, the dry run and flow lookup by name.
//
// It is installed into the shared state as its rules sink (`install`) and reached back through
// `runtime_of`. Firings run on a fixed pool of "tolvane-rules" threads with a bounded queue; each
// action runs on a fixed pool of "tolvane-action" threads, waited for at most 10 seconds. Nothing
// here reports a failure to its caller: outcomes are visible in firing records and events only.
//
// What the rule endpoints use: `RulesState` reads (`rules_of(state)->all()`, `->get(id)`),
// `load` after every rule change, `test_rule` for the dry run and `find_flow`.
#pragma once

#include <atomic>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/json/value.hpp"
#include "core/model/event.hpp"
#include "core/model/flow.hpp"
#include "core/model/rule_spec.hpp"
#include "rules/matching.hpp"
#include "server/config.hpp"
#include "server/rules/rule_set.hpp"
#include "server/rules/work_pool.hpp"
#include "server/runs/lifecycle_ports.hpp"
#include "server/schedule/rules_clock.hpp"

namespace tolvane_server {
class AppState;
class RuleDispatcher;
}  // namespace tolvane_server

namespace tolvane_server::rules {

using StatePtr = std::shared_ptr<AppState>;
using tolvane_rules::RunContext;

// How long a firing waits for one action.
inline constexpr std::chrono::seconds ACTION_WAIT{10};
inline constexpr const char* ACTION_TIMED_OUT = "action timed out after 10 s";

struct PoolLimits {
  std::size_t firing_threads = 8;
  std::size_t firing_queue = 4096;   // firing batches waiting for a thread
  std::size_t action_threads = 16;
  std::size_t action_queue = 1024;   // actions waiting for a thread
  std::chrono::milliseconds action_wait = ACTION_WAIT;  // shorter only in tests
};

class RulesRuntime final : public RulesSink, public rules_clock::RuleHost {
 public:
  explicit RulesRuntime(std::shared_ptr<RuleDispatcher> dispatcher = nullptr, PoolLimits limits = {});
  ~RulesRuntime() override;

  RulesState& rules() { return rules_; }

  // The registered code-rule dispatcher (a shared handle taken under the read lock), or none.
  std::shared_ptr<RuleDispatcher> dispatcher() const;
  void set_dispatcher(std::shared_ptr<RuleDispatcher> d);

  // RulesSink
  void on_event(const std::shared_ptr<AppState>& state, const tolvane_core::Event& event) override;
  // RuleHost
  std::optional<tolvane_core::RuleRow> rule(std::int64_t rule_id) override;
  rules_clock::ClockMemory& clock_memory() override { return rules_.clocks(); }
  void lapse(const StatePtr& state, const tolvane_core::RuleRow& rule, const RunContext& context,
             const std::optional<rules_clock::Expectation>& expectation) override;
  std::optional<tolvane_core::Flow> flow_named(const StatePtr& state, const std::string& name,
                                               const std::optional<std::string>& project) override;

  // Hands one firing batch to a firing thread; false when it could not be queued (the batch is
  // dropped, as when a thread cannot start).
  bool submit_firing(std::function<void()> batch) { return firing_.submit(std::move(batch)); }
  // Runs one action on an action thread and waits for its result at most ACTION_WAIT.
  std::expected<tolvane_core::json::Value, std::string> run_action(std::function<
      std::expected<tolvane_core::json::Value, std::string>()> action);

  // Waits until no firing and no action is queued or running (tests, benchmarks, shutdown).
  bool wait_idle(std::chrono::milliseconds timeout);
  // Drops queued firings and actions, ends the deliveries under way (webhooks, e-mail) and joins
  // every firing and action thread. Nothing is queued afterwards.
  void stop();
  // True once stop was called: the deliveries of actions under way watch it.
  const std::atomic<bool>& stopped_flag() const { return stopped_; }

  const WorkPool& firing_pool() const { return firing_; }
  const WorkPool& action_pool() const { return actions_; }

 private:
  RulesState rules_;
  mutable std::shared_mutex dispatcher_mu_;
  std::shared_ptr<RuleDispatcher> dispatcher_;
  WorkPool firing_;
  WorkPool actions_;
  std::chrono::milliseconds action_wait_;
  std::atomic<bool> stopped_{false};
};

// Installs a new runtime as the state's rules sink and answers it.
std::shared_ptr<RulesRuntime> install(AppState& state, std::shared_ptr<RuleDispatcher> dispatcher = nullptr,
                                      PoolLimits limits = {});
// The installed runtime; none while the state runs with another sink.
RulesRuntime* runtime_of(const AppState& state);
// Its rule set; none without a runtime.
RulesState* rules_of(const AppState& state);

// ---- Rule set ----
// Rebuilds the snapshot and index from the store and arms missing clock entries. Never fails: a
// store error leaves an empty rule set until the next successful load.
void load(const StatePtr& state);

// ---- Reaction and firing ----
void on_event(const StatePtr& state, const tolvane_core::Event& event);
RunContext context_for(const StatePtr& state, const tolvane_core::Event& event);
// Fires one rule for one event on the calling thread (a firing thread).
void fire(const StatePtr& state, const tolvane_core::RuleRow& rule, const tolvane_core::Event& event,
          const RunContext& context);
// Carries out one rendered action. Blocking.
std::expected<tolvane_core::json::Value, std::string> execute(const StatePtr& state, const tolvane_core::RuleRow& rule,
                                                              const tolvane_core::RuleAction& action,
                                                              const RunContext& context,
                                                              const tolvane_core::Event& event);

// ---- Start-up ----
// Queues every open expectation and restores the last clock ticks, reporting missed ones.
void start(const StatePtr& state);
// The "flow.registered" events of the live flows.
void emit_registered_flows(const StatePtr& state);
// RFC 3339 in UTC with "+00:00", a fraction of a second only when it is not zero.
std::string rfc3339_utc(std::int64_t micros);

// ---- Dry run ----
// What the rule would do, without doing anything; the error is a store error's text. Secrets
// and header values in the rendered actions are masked.
std::expected<tolvane_core::json::Value, std::string> test_rule(const StatePtr& state, const tolvane_core::RuleRow& rule);

// ---- Flow lookup ----
// "name" or "project/name" (then `project` is ignored); falls back to the one flow of that name in
// any project. Errors are texts for people.
std::expected<tolvane_core::Flow, std::string> find_flow(const StatePtr& state, const std::string& name,
                                                         const std::optional<std::string>& project);

// ---- Secrets in rendered actions ----
inline constexpr const char* MASK = "********";
// The JSON form of a rendered action with `secret`, `routing_key` and header values masked.
tolvane_core::json::Value masked_action_json(const tolvane_core::RuleAction& action);
// The JSON form of a rule row with the secrets of its actions masked (what the live stream shows).
tolvane_core::json::Value masked_rule_json(const tolvane_core::RuleRow& rule);

}  // namespace tolvane_server::rules
