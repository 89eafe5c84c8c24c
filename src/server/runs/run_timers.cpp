#include "server/runs/run_timers.hpp"

#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/write.hpp"
#include "core/state.hpp"
#include "core/time.hpp"
#include "server/runs/dispatch.hpp"
#include "server/runs/waits.hpp"
#include "server/state.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server::run_timers {

namespace json = tolvane_core::json;
using tolvane_core::Run;
using tolvane_core::State;
using tolvane_core::StateName;
using tolvane_core::StateType;

namespace {

std::optional<Run> timed_run(const StatePtr& state, std::int64_t id) {
  auto r = state->store->get_run(id);
  if (!r || !*r) return std::nullopt;
  return std::move(**r);
}

}  // namespace

bool is_marked(const json::Object* details) {
  if (!details) return false;
  auto it = details->find("skip");
  return it != details->end() && it->second.is_string() && it->second.as_string() == "user";
}

// ---- Late checks and start deadlines ----

void late_check(const StatePtr& state, std::int64_t run_id,
                const std::function<bool(std::int64_t schedule_id)>& continuous) {
  auto run = timed_run(state, run_id);
  if (!run) return;
  if (run->schedule_id && continuous(*run->schedule_id)) return;
  auto still_late = [](const Run& r) {
    return r.state.type == StateType::Scheduled && !r.engine_pid && !r.state.has_name(StateName::Late) &&
           !is_marked(&r.state.details);
  };
  if (!still_late(*run)) return;
  State late = State::named(StateName::Late);
  late.message = run->state.message;
  // The transition records the run's one "run.late" event. The check is made again inside the
  // write: an engine may have taken the run since it was read.
  best_effort("marking a run late", state->transition_run_while(run_id, std::move(late), still_late));
}

void start_deadline(const StatePtr& state, std::int64_t run_id) {
  auto run = timed_run(state, run_id);
  if (!run) return;
  auto unstarted = [](const Run& r) {
    const auto t = r.state.type;
    return (t == StateType::Scheduled || t == StateType::Pending) && !r.engine_pid && !is_marked(&r.state.details);
  };
  if (!unstarted(*run)) return;
  state->supervisor->dequeue(run_id);
  State skipped = State::named(StateName::Skipped).with_message("missed start deadline");
  skipped.details["reason"] = "missed_start_deadline";
  // The transition records the run's one "run.skipped" event, with the reason. The check is made
  // again inside the write: an engine may have taken the run since it was read.
  best_effort("skipping a run past its start deadline",
              state->transition_run_while(run_id, std::move(skipped), unstarted));
}

// ---- Crash reruns and retries ----

std::string rerun_name(const std::string& name, std::int64_t attempt) {
  std::string_view base = name;
  while (!base.empty() && (base.back() == '-' || (base.back() >= '0' && base.back() <= '9'))) base.remove_suffix(1);
  while (base.ends_with("-retry")) base.remove_suffix(6);
  return std::string(base) + "-retry-" + std::to_string(tolvane_core::sat_add(attempt, 1));
}

namespace {

std::string tags_json(const std::vector<std::string>& tags) {
  json::Array a;
  for (const auto& t : tags) a.emplace_back(t);
  return json::to_string(json::Value(std::move(a)));
}

// A failed run's retry has fallen due: the run, still waiting as Scheduled "AwaitingRetry", goes
// back to the queue. A run that has moved on since (cancelled, say) is left alone.
void retry_run(const StatePtr& state, const Run& run) {
  auto f = state->store->get_flow(run.flow_id);
  if (!f || !*f) return;
  dispatch::enqueue_run(state, run, **f);
}

tolvane_store::writer::CreateRun rerun_of(const Run& run, const tolvane_core::Flow& flow) {
  tolvane_store::writer::CreateRun c;
  c.flow_id = flow.id;
  c.name = rerun_name(run.name, run.attempt);
  c.parameters = json::to_string(json::Value(run.parameters));
  c.tags = tags_json(run.tags);
  c.created_by = "crash:" + std::to_string(run.id);
  c.schedule_id = run.schedule_id;
  c.backfill_id = run.backfill_id;
  c.priority = run.priority;
  c.parent_run_id = run.id;
  c.attempt = tolvane_core::sat_add(run.attempt, 1);
  c.state = State::make(StateType::Scheduled);
  return c;
}

}  // namespace

void crash_rerun(const StatePtr& state, std::int64_t run_id) {
  auto run = timed_run(state, run_id);
  if (!run) return;
  if (dispatch::awaiting_retry(run->state)) return retry_run(state, *run);
  if (run->state.type != StateType::Crashed) return;
  auto child = state->store->has_child_run(run_id);
  if (!child || *child) return;
  auto f = state->store->get_flow(run->flow_id);
  if (!f || !*f) return;
  const tolvane_core::Flow& flow = **f;

  auto created = state->create_run(rerun_of(*run, flow));
  if (!created) return;
  const Run& rerun = created->run;
  state->index.insert_created(rerun, EngineKey::from_flow(flow), created->created);
  state->publish_run(rerun, created->created.move);
  created->created = {};
  state->emit_run_event(rerun);
  dispatch::enqueue_run(state, rerun, flow);
}

// ---- Wait wakes ----

namespace {

// The answer a wait gets when its time comes without one.
json::Value timeout_answer(const State& s, std::int64_t now) {
  const auto& d = s.details;
  if (auto it = d.find("default"); it != d.end()) return it->second;
  if (s.has_name(StateName::AwaitingEvent)) return json::Value::object({{"timeout", true}});
  if (s.has_name(StateName::AwaitingTarget)) {
    auto started = d.find("started_at");
    return json::Value::object(
        {{"poke", true}, {"at", now}, {"started_at", started != d.end() ? started->second : json::Value()}});
  }
  return json::Value::object({{"woke", true}, {"at", now}});
}

}  // namespace

void wait_wake(const StatePtr& state, std::int64_t run_id, std::int64_t now) {
  auto run = timed_run(state, run_id);
  if (!run || run->state.type != StateType::Paused) return;
  if (auto it = run->state.details.find("wake_at"); it != run->state.details.end() && it->second.is_int()) {
    if (it->second.as_int() > tolvane_core::sat_add(now, 1000)) return;
  }
  std::lock_guard lk(waits::ANSWER_LOCK);
  auto again = timed_run(state, run_id);
  if (!again || again->state.type != StateType::Paused || again->state.timestamp != run->state.timestamp) return;
  json::Value answer = timeout_answer(again->state, now);
  best_effort("waking a run whose wait timed out", waits::wake_locked(state, *again, std::move(answer)));
}

}  // namespace tolvane_server::run_timers
