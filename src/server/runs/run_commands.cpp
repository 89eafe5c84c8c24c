#include "server/runs/run_commands.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "core/expected.hpp"
#include "core/json/write.hpp"
#include "store/store.hpp"
#include "server/runs/run_create.hpp"
#include "server/state.hpp"
#include "store/read/read.hpp"
#include "store/writes.hpp"

namespace tolvane_server::runs {

namespace json = tolvane_core::json;
using tolvane_core::Run;
using tolvane_core::State;
using tolvane_core::StateType;

namespace {

json::Value state_value(const State& s) {
  return json::build_value([&](json::ValueBuilder& b) { b.value(s); });
}

}  // namespace

ApiError rejected(std::string_view prefix, const std::string& reason, const std::optional<State>& current) {
  json::Object o;
  o.emplace("current", current ? state_value(*current) : json::Value());
  o.emplace("error", json::Value(std::string(prefix) + reason));
  o.emplace("reason", json::Value(reason));
  return ApiError::conflict(json::Value(std::move(o)));
}

// ---- Cancellation ----

namespace {

// Whether an engine executes the run as the store holds it: it has started (Running, or Paused or
// Cancelling since), and an engine's claim is on its row, or a local engine of the pool holds it.
// A run an engine has claimed but not started yet is not executed: once the run has ended, that
// engine's start is refused.
bool executed_by_engine(const Run& now, bool held_locally) {
  const StateType t = now.state.type;
  const bool started = t == StateType::Running || t == StateType::Paused || t == StateType::Cancelling;
  return started && (held_locally || now.engine_id || now.engine_pid);
}

}  // namespace

std::expected<Run, ApiError> cancel_inner(const StatePtr& state, const Run& run) {
  if (tolvane_core::is_terminal(run.state.type)) return run;
  const std::int64_t id = run.id;
  // Out of the queue first: from here on no engine can take the run. A queued run is executed by
  // no engine, so this changes nothing for one that is.
  state->supervisor->dequeue(id);
  const bool held = state->supervisor->run_held(id);
  // The decision between ending the run now (Cancelled) and asking its engine to stop it
  // (Cancelling) is made inside the write, on the run as stored then: the record the caller read
  // may predate an engine's claim and start, and ending such a run would leave its engine
  // running it unseen.
  auto result = state->transition_run_as(id, [held](const Run& now) {
    return State::make(executed_by_engine(now, held) ? StateType::Cancelling : StateType::Cancelled);
  });
  if (!result) return std::unexpected(ApiError::from(result.error()));
  if (auto* refused = std::get_if<Rejected>(&*result)) return std::unexpected(rejected("cannot cancel: ", refused->reason, refused->current));
  // The transition has marked the cancel in the index (a Cancelling run's entry), or removed the
  // entry of a run that ended.
  return std::get<Applied>(std::move(*result)).run;
}

// ---- Retry ----

std::string RetryResponse::to_json() const {
  return json::write_to_string([&](json::Writer& w) {
    w.begin_object();
    w.field("run", run);
    w.field("retry_of", retry_of);
    w.field("from", from);
    w.field("replays", replays);
    w.field("invalidated", invalidated);
    w.end_object();
  });
}

std::expected<RetryResponse, ApiError> retry_inner(const StatePtr& state, const Run& run, const std::string& from,
                                                   const std::string& created_by) {
  if (!tolvane_core::is_terminal(run.state.type)) {
    json::Object o;
    o.emplace("current", state_value(run.state));
    o.emplace("error", json::Value("run is " + std::string(tolvane_core::as_str(run.state.type)) + ", not finished"));
    return std::unexpected(ApiError::conflict(json::Value(std::move(o))));
  }
  auto& store = *state->store;
  auto flow = store.get_flow(run.flow_id);
  if (!flow) return std::unexpected(ApiError::from(flow.error()));
  if (!*flow) return std::unexpected(ApiError::not_found("flow not found"));

  auto next = store.next_pass(run.id);
  if (!next) return std::unexpected(ApiError::from(next.error()));
  const std::int64_t last_pass = std::max<std::int64_t>(*next - 1, 0);
  auto tasks = store.task_runs_by_run(run.id, last_pass);
  if (!tasks) return std::unexpected(ApiError::from(tasks.error()));

  std::unordered_map<std::string, const std::string*> key_of;  // external id -> dynamic key
  for (const auto& t : *tasks) key_of.emplace(t.external_id.to_string(), &t.dynamic_key);

  std::set<std::string> invalidated;
  const bool from_start = from == "start";
  if (from_start) {
    for (const auto& t : *tasks) invalidated.insert(t.dynamic_key);
  } else {
    if (from == "failure") {
      for (const auto& t : *tasks)
        if (t.state.type != StateType::Completed) invalidated.insert(t.dynamic_key);
    } else {
      const bool known = std::any_of(tasks->begin(), tasks->end(), [&](const auto& t) { return t.dynamic_key == from; });
      if (!known)
        return std::unexpected(ApiError::unprocessable("run " + std::to_string(run.id) + " recorded no task " +
                                                       json::to_string(json::Value(from)) + " in its last pass"));
      invalidated.insert(from);
    }
    // Downstream closure: repeat passes until one adds nothing.
    for (bool grew = !invalidated.empty(); grew;) {
      grew = false;
      for (const auto& t : *tasks) {
        if (invalidated.contains(t.dynamic_key)) continue;
        for (const auto& p : t.parents) {
          auto it = key_of.find(p.to_string());
          if (it != key_of.end() && invalidated.contains(*it->second)) {
            invalidated.insert(t.dynamic_key);
            grew = true;
            break;
          }
        }
      }
    }
  }

  std::vector<tolvane_store::read::Checkpoint> kept;
  if (!from_start) {
    auto all = store.checkpoints(run.id);
    if (!all) return std::unexpected(ApiError::from(all.error()));
    for (auto& cp : *all)
      if (!invalidated.contains(cp.dynamic_key)) kept.push_back(std::move(cp));
  }

  CreateRequest req;
  req.flow = std::move(**flow);
  req.parameters = run.parameters;
  req.tags = run.tags;
  req.created_by = created_by;
  req.lineage = std::pair{run.id, tolvane_core::sat_add(run.attempt, 1)};
  if (!kept.empty()) req.checkpoints = tolvane_store::read::checkpoints_to_json(kept);
  TV_LET(auto created, create_run_inner(state, std::move(req)));

  RetryResponse out;
  out.retry_of = run.id;
  out.from = from;
  out.invalidated.assign(invalidated.begin(), invalidated.end());
  // A run that already held the flow's unique key is answered as it is: its own checkpoint list
  // (if any) belongs to it and is not replaced by this retry's.
  if (!created.conflict && !kept.empty()) out.replays = static_cast<std::int64_t>(kept.size());
  out.run = std::move(created.run);
  return out;
}

// ---- Deletion ----

std::expected<void, ApiError> delete_inner(const StatePtr& state, const Run& run) {
  State last = run.state;
  if (!tolvane_core::is_terminal(run.state.type)) {
    TV_LET(auto cancelled, cancel_inner(state, run));
    last = cancelled.state;
  }
  const std::int64_t id = run.id;
  state->supervisor->dequeue(id);

  // Whether an engine may still execute the run, read before its index entry goes.
  const auto entry = state->index.get(id);
  std::optional<std::string> engine_id = run.engine_id;
  if (entry && entry->engine_id) engine_id = entry->engine_id;
  const bool engine_may_run = !tolvane_core::is_terminal(last.type) &&
                              (state->supervisor->run_held(id) || (entry && entry->engine_pid) ||
                               run.engine_pid.has_value() || engine_id.has_value());

  auto deleted = tolvane_store::delete_run_returning(*state->store, id);
  if (!deleted) return std::unexpected(ApiError::from(deleted.error()));

  // The counts lose the state the run was deleted in, as the deletion found it: a move since the
  // record (or the cancel) was read, a forced one say, is counted there. A run already gone
  // takes nothing off.
  std::optional<State> gone;
  if (*deleted && (*deleted)->state_type)
    if (auto t = tolvane_core::parse_state_type(*(*deleted)->state_type)) gone = State::make(*t);
  state->index.remove_run(id, gone, run.flow_id);
  if (*deleted) state->index.remove_task_runs((*deleted)->task_runs);
  state->timer.remove_run_events(id);
  if (engine_may_run) state->supervisor->stop_deleted_run(id, engine_id);
  state->publish_deleted(id);
  return {};
}

}  // namespace tolvane_server::runs
