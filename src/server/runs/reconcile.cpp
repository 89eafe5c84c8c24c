// Start-up reconciliation: brings the in-memory run machinery in line with the database that a
// previous server (or a database reset) left behind.
#include <cerrno>

#include "core/expected.hpp"
#include "core/model/flow_options.hpp"
#include "core/time.hpp"
#include "server/engines/engine_proc.hpp"
#include "server/runs/dispatch.hpp"
#include "server/runs/waits.hpp"
#include "server/state.hpp"
#include "store/read/records.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server {

using tolvane_core::Flow;
using tolvane_core::Run;
using tolvane_core::StateType;
using tolvane_store::StoreError;

namespace {

// Whether an engine that held the run before the restart may still be running it. The pid comes
// from the row, so it may have been reused since: a live process counts only when its command
// line still names the run's engine id. Either way it is never signalled; an adopted engine is
// only ever asked through the engine protocol.
bool engine_alive(const Run& run) {
  if (run.engine_id && worker_of_engine(*run.engine_id)) return true;
  return run.engine_pid && engine_process_alive(*run.engine_pid, run.engine_id);
}

// The index's per-flow run counts, task-run counts and flow projects, from the store.
std::expected<void, StoreError> rebuild_index(AppState& state, const std::vector<Flow>& flows) {
  auto& store = *state.store;
  auto run_counts = store.run_counts();
  if (!run_counts) return std::unexpected(run_counts.error());
  TV_LET(auto task_counts, store.task_run_counts());
  state.index.with_write([&](ActiveIndex::Inner& in) {
    in.flows.clear();
    for (const auto& c : *run_counts)
      if (auto t = tolvane_core::parse_state_type(c.state_type)) in.flows[c.flow_id][*t] += c.count;
    in.task_runs.clear();
    for (const auto& [type, n] : task_counts)
      if (auto t = tolvane_core::parse_state_type(type)) in.task_runs[*t] += n;
    in.projects.clear();
    for (const auto& f : flows) in.projects[f.id] = std::make_shared<const std::string>(f.project);
  });
  return {};
}

// Whether the scheduler is paused as a whole (a failed read counts as not paused).
bool globally_paused(tolvane_store::Store& store) {
  auto paused = store.kv_get("scheduler.paused");
  return paused && paused->has_value();
}

// Arms the crash rerun of each run that crashed in the last 24 hours, has no rerun and has crash
// retries left. A failed read arms none.
void arm_crash_reruns(AppState& state) {
  auto& store = *state.store;
  std::int64_t cutoff = tolvane_core::now_micros() - 86'400'000'000;
  auto crashed = store.crashed_runs_without_rerun(cutoff);
  if (!crashed) return;
  for (std::int64_t id : *crashed) {
    auto r = store.get_run(id);
    if (!r || !*r) continue;
    auto f = store.get_flow((*r)->flow_id);
    if (!f || !*f) continue;
    auto opts = tolvane_core::FlowOptions::from_map((*f)->options);
    std::int64_t limit = opts.crash_retries ? *opts.crash_retries : state.crash_retries.load();
    if ((*r)->attempt < limit)
      state.timer.push(tolvane_core::now_micros() + 200'000, TimerEvent{TimerKind::CrashRerun, id});
  }
}

// Runs that never got a state read as Scheduled when they are taken back. Store that state too:
// the policy refuses Running for a run without any state, so its engine could never start it and
// the run would go back to the queue again and again.
std::expected<void, StoreError> store_missing_states(tolvane_store::Store& store) {
  TV_LET(auto stateless, store.stateless_runs());
  for (auto id : stateless)
    best_effort("scheduling a run without a state",
                tolvane_store::transition_run(store, id, tolvane_core::State::make(StateType::Scheduled), false));
  return {};
}

// Puts a run that holds no engine back in the queue, with the priority and resource needs
// admission would give it, so that concurrency limits and the queue order hold across a restart.
// A run waiting for its retry is queued when the retry stored with its state falls due, as it
// would have been without the restart; its scheduled time is a fire it has run for already. Its
// retry timer queues it whether or not the scheduler is paused, as it does while the server runs.
// Other runs wait for a later scheduled time, and all of them while the scheduler is paused.
void requeue_run(const std::shared_ptr<AppState>& state, const Flow& flow, const tolvane_core::FlowOptions& opts,
                 const EngineKey& key, const Run& run, bool paused, std::int64_t now) {
  if (dispatch::awaiting_retry(run.state)) {
    if (const std::int64_t due = dispatch::retry_due(run.state); due > now || paused) {
      state->timer.push(due, TimerEvent{TimerKind::CrashRerun, run.id});
      return;
    }
  } else if (paused || (run.scheduled_time && *run.scheduled_time > now)) {
    return;
  }
  std::int64_t prio = dispatch::effective_priority(state, run);
  QueuedRun q;
  q.run_id = run.id;
  q.flow_id = run.flow_id;
  q.priority = prio;
  q.order_time = now;
  q.key = key;
  q.key.nice = EngineKey::nice_for(prio);
  q.needs = dispatch::run_needs(state, flow, opts, run);
  dispatch::set_flow_total(*state, flow, opts);
  dispatch::set_backfill_total(state, run);
  q.worker_ok = !(opts.runs_on && *opts.runs_on == "server");
  state->supervisor->enqueue(std::move(q));
}

// Hands the engine that still runs the run to the pool; the run keeps the resource units it held
// before the restart.
void adopt_engine(const std::shared_ptr<AppState>& state, const Flow& flow, const tolvane_core::FlowOptions& opts,
                  const EngineKey& key, const Run& run) {
  AdoptedEngine e;
  e.id = run.engine_id ? *run.engine_id : "adopted-" + std::to_string(run.engine_pid.value_or(0));
  e.key = key;
  e.pid = run.engine_pid;
  e.run_id = run.id;
  if (run.processor) e.slot = std::max<std::int64_t>(*run.processor, 1);
  dispatch::set_flow_total(*state, flow, opts);
  e.needs = dispatch::run_needs(state, flow, opts, run);
  state->supervisor->adopt_engine(std::move(e));
}

// Takes one unfinished run back into the index: a paused run as it is (its interrupted hand-over
// completed), a run without an engine
// into the queue, a started one with its engine when that still runs, else as crashed.
void take_back_run(const std::shared_ptr<AppState>& state, const Flow& flow, const Run& run, bool paused,
                   std::int64_t now) {
  EngineKey key = EngineKey::from_flow(flow);
  auto opts = tolvane_core::FlowOptions::from_map(flow.options);
  const auto type = run.state.type;
  state->index.adopt_run(run, key);
  if (type == StateType::Paused) {
    // A stop may have come between the pause and its hand-over (an answer stored, a message
    // queued for its topic): the hand-over is done now, as it would have been then.
    waits::deliver_queued(state, run);
    return;
  }
  if ((type == StateType::Scheduled || type == StateType::Pending) && !run.engine_pid) {
    requeue_run(state, flow, opts, key, run, paused, now);
    return;
  }
  if (engine_alive(run)) {
    adopt_engine(state, flow, opts, key, run);
  } else {
    dispatch::crash_run(state, run.id, "server restarted while run was in progress");
  }
}

// Takes back every unfinished run whose flow is known.
std::expected<void, StoreError> take_back_unfinished(const std::shared_ptr<AppState>& state,
                                                     const std::vector<Flow>& flows, bool paused) {
  TV_LET(auto unfinished, state->store->unfinished_runs());
  std::unordered_map<std::int64_t, const Flow*> by_id;
  for (const auto& f : flows) by_id[f.id] = &f;
  std::int64_t now = tolvane_core::now_micros();
  for (const auto& run : unfinished) {
    auto fit = by_id.find(run.flow_id);
    if (fit == by_id.end()) continue;
    take_back_run(state, *fit->second, run, paused, now);
  }
  return {};
}

}  // namespace

std::expected<void, StoreError> AppState::reconcile(const std::shared_ptr<AppState>& state) {
  TV_LET(auto flows, state->store->list_flows_filtered(std::nullopt, std::nullopt));
  // Task runs that a run's end left unfinished in a database of an earlier version end now, as
  // that end ends them, before the counts are taken.
  best_effort("ending the task runs of ended runs", tolvane_store::end_task_runs_of_ended_runs(*state->store));
  if (auto r = rebuild_index(*state, flows); !r) return r;
  const bool paused = globally_paused(*state->store);
  arm_crash_reruns(*state);
  if (auto r = store_missing_states(*state->store); !r) return r;
  if (auto r = take_back_unfinished(state, flows, paused); !r) return r;
  state->supervisor->ensure_capacity();
  return {};
}

}  // namespace tolvane_server
