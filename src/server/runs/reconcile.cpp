// Start-up reconciliation: brings the in-memory run machinery in line with the database that a
// previous server (or a database reset) left behind.
#include <cerrno>

#include "core/model/flow_options.hpp"
#include "core/time.hpp"
#include "server/engines/engine_proc.hpp"
#include "server/runs/dispatch.hpp"
#include "server/state.hpp"
#include "store/read/records.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server {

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

}  // namespace

std::expected<void, StoreError> AppState::reconcile(const std::shared_ptr<AppState>& state) {
  auto& store = *state->store;
  // 1. Flows.
  auto flows = store.list_flows_filtered(std::nullopt, std::nullopt);
  if (!flows) return std::unexpected(flows.error());

  // 2, 3. Run and task-run counts.
  auto run_counts = store.run_counts();
  if (!run_counts) return std::unexpected(run_counts.error());
  auto task_counts = store.task_run_counts();
  if (!task_counts) return std::unexpected(task_counts.error());

  // 4, 5. Index rebuild.
  state->index.with_write([&](ActiveIndex::Inner& in) {
    in.flows.clear();
    for (const auto& c : *run_counts)
      if (auto t = tolvane_core::parse_state_type(c.state_type)) in.flows[c.flow_id][*t] += c.count;
    in.task_runs.clear();
    for (const auto& [type, n] : *task_counts)
      if (auto t = tolvane_core::parse_state_type(type)) in.task_runs[*t] += n;
    in.projects.clear();
    for (const auto& f : *flows) in.projects[f.id] = std::make_shared<const std::string>(f.project);
  });

  // 6. Global pause.
  auto paused_kv = store.kv_get("scheduler.paused");
  bool paused = paused_kv && paused_kv->has_value();

  // 7. Crash reruns of the last 24 hours.
  std::int64_t cutoff = tolvane_core::now_micros() - 86'400'000'000;
  auto crashed = store.crashed_runs_without_rerun(cutoff);
  if (crashed) {
    for (std::int64_t id : *crashed) {
      auto r = store.get_run(id);
      if (!r || !*r) continue;
      auto f = store.get_flow((*r)->flow_id);
      if (!f || !*f) continue;
      auto opts = tolvane_core::FlowOptions::from_map((*f)->options);
      std::int64_t limit = opts.crash_retries ? *opts.crash_retries : state->crash_retries.load();
      if ((*r)->attempt < limit) state->timer.push(tolvane_core::now_micros() + 200'000, TimerEvent{4, id});
    }
  }

  // Runs that never got a state read as Scheduled below. Store that state too: the policy
  // refuses Running for a run without any state, so its engine could never start it and the
  // run would go back to the queue again and again.
  auto stateless = store.stateless_runs();
  if (!stateless) return std::unexpected(stateless.error());
  for (auto id : *stateless)
    (void)tolvane_store::transition_run(store, id, tolvane_core::State::make(StateType::Scheduled), false);

  // 8. Unfinished runs.
  auto unfinished = store.unfinished_runs();
  if (!unfinished) return std::unexpected(unfinished.error());

  // 9. Decide each run.
  std::unordered_map<std::int64_t, const tolvane_core::Flow*> by_id;
  for (const auto& f : *flows) by_id[f.id] = &f;
  std::int64_t now = tolvane_core::now_micros();
  for (const auto& run : *unfinished) {
    auto fit = by_id.find(run.flow_id);
    if (fit == by_id.end()) continue;
    const auto& flow = *fit->second;
    EngineKey key = EngineKey::from_flow(flow);
    auto opts = tolvane_core::FlowOptions::from_map(flow.options);
    auto type = run.state.type;
    if (type == StateType::Paused) {
      state->index.adopt_run(run, key);
      continue;
    }
    if ((type == StateType::Scheduled || type == StateType::Pending) && !run.engine_pid) {
      state->index.adopt_run(run, key);
      // A failed run waiting for its retry is queued when the retry stored with its state falls
      // due, as it would have been without the restart; its scheduled time is a fire it has run
      // for already. Its retry timer queues it whether or not the scheduler is paused, as it does
      // while the server runs.
      if (dispatch::awaiting_retry(run.state)) {
        if (const std::int64_t due = dispatch::retry_due(run.state); due > now || paused) {
          state->timer.push(due, TimerEvent{4, run.id});
          continue;
        }
      } else if (paused || (run.scheduled_time && *run.scheduled_time > now)) {
        continue;
      }
      // Queued again with the priority and resource needs admission would give it, so that
      // concurrency limits and the queue order hold across a restart.
      std::int64_t prio = dispatch::effective_priority(state, run);
      QueuedRun q;
      q.run_id = run.id;
      q.flow_id = run.flow_id;
      q.priority = prio;
      q.order_time = now;
      q.key = key;
      q.key.nice = prio < 0 ? static_cast<std::int32_t>(prio < -19 ? 19 : -prio) : 0;
      q.needs = dispatch::run_needs(state, flow, opts, run);
      if (opts.max_concurrent && *opts.max_concurrent > 0)
        state->supervisor->set_total(dispatch::flow_pool(flow), static_cast<double>(*opts.max_concurrent));
      if (run.backfill_id) {
        auto b = store.backfill_concurrency(*run.backfill_id);
        if (b && *b)
          state->supervisor->set_total("backfill:" + std::to_string(*run.backfill_id),
                                       static_cast<double>(std::max<std::int64_t>(**b, 1)));
      }
      q.worker_ok = !(opts.runs_on && *opts.runs_on == "server");
      state->supervisor->enqueue(std::move(q));
      continue;
    }
    state->index.adopt_run(run, key);
    if (engine_alive(run)) {
      AdoptedEngine e;
      e.id = run.engine_id ? *run.engine_id : "adopted-" + std::to_string(run.engine_pid.value_or(0));
      e.key = key;
      e.pid = run.engine_pid;
      e.run_id = run.id;
      if (run.processor) e.slot = std::max<std::int64_t>(*run.processor, 1);
      // The run keeps the resource units it held before the restart.
      if (opts.max_concurrent && *opts.max_concurrent > 0)
        state->supervisor->set_total(dispatch::flow_pool(flow), static_cast<double>(*opts.max_concurrent));
      e.needs = dispatch::run_needs(state, flow, opts, run);
      state->supervisor->adopt_engine(std::move(e));
    } else {
      dispatch::crash_run(state, run.id, "server restarted while run was in progress");
    }
  }

  // 10.
  state->supervisor->ensure_capacity();
  return {};
}

}  // namespace tolvane_server
