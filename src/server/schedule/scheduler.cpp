// The scheduler object (registry, clock, pause slot, locks), its loop over the timer queue and the
// handling of each timer-event kind.
#include "server/schedule/scheduler.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unordered_set>

#include "core/json/read.hpp"
#include "core/json/value.hpp"
#include "core/json/write.hpp"
#include "core/state.hpp"
#include "core/time.hpp"
#include "server/runs/dispatch.hpp"
#include "server/runs/run_timers.hpp"
#include "server/schedule/rules_clock.hpp"
#include "server/state.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server {

namespace json = tolvane_core::json;
using tolvane_core::Run;
using tolvane_core::StateType;

// ---- Pause ----

std::string Pause::to_json() const {
  // The text is built by hand: the reason goes through the JSON quoting, and a missing reason or
  // end time is written as null. A pause since 5 with nothing else set gives
  // {"since":5,"reason":null,"until":null,"suppress_rules":false}.
  std::string out = "{\"since\":" + std::to_string(since) + ",\"reason\":";
  out += reason ? json::quoted(*reason) : "null";
  out += ",\"until\":";
  out += until ? std::to_string(*until) : "null";
  out += ",\"suppress_rules\":";
  out += suppress_rules ? "true" : "false";
  out += "}";
  return out;
}

// `since` and `suppress_rules` must be there with the right type. `reason` and `until` may be
// missing or null, but a value of another type rejects the whole text rather than being dropped.
std::optional<Pause> Pause::parse(std::string_view text) {
  auto v = json::read_text<json::Value>(text);
  if (!v || !v->is_object()) return std::nullopt;
  Pause p;
  const json::Value* since = v->find("since");
  const json::Value* flag = v->find("suppress_rules");
  if (!since || !since->is_int() || !flag || !flag->is_bool()) return std::nullopt;
  p.since = since->as_int();
  p.suppress_rules = flag->as_bool();
  if (const json::Value* r = v->find("reason"); r && !r->is_null()) {
    if (!r->is_string()) return std::nullopt;
    p.reason = r->as_string();
  }
  if (const json::Value* u = v->find("until"); u && !u->is_null()) {
    if (!u->is_int()) return std::nullopt;
    p.until = u->as_int();
  }
  return p;
}

// ---- Scheduler ----

Scheduler::Scheduler() : clock_([] { return tolvane_core::now_micros(); }) {}

Scheduler::~Scheduler() {
  stop_.store(true);
  std::lock_guard lk(loop_mu_);
  // The loop holds its own reference to the state, which owns this object; by the time this
  // runs the loop has ended, unless it is this very thread.
  if (thread_.joinable()) {
    // A thread cannot join itself, and destroying a std::thread that is still joinable ends the
    // process, so on the loop's own thread the handle is let go instead.
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
  }
}

// Answers a copy made under the shared lock; changing it has no effect on the registry until it is
// handed to `put`.
std::optional<Scheduler::Row> Scheduler::get_row(std::int64_t id) const {
  std::shared_lock lk(mu_);
  auto it = rows_.find(id);
  if (it == rows_.end()) return std::nullopt;
  return it->second;
}

void Scheduler::put(Row row) {
  std::unique_lock lk(mu_);
  std::int64_t id = row.id;
  // Replaces the whole row, so a caller that changes one field must pass the other fields along as
  // well.
  rows_.insert_or_assign(id, std::move(row));
}

void Scheduler::remove(std::int64_t id) {
  std::unique_lock lk(mu_);
  rows_.erase(id);
}

void Scheduler::clear() {
  std::unique_lock lk(mu_);
  rows_.clear();
}

namespace {
bool by_id(const Scheduler::Row& a, const Scheduler::Row& b) { return a.id < b.id; }
}  // namespace

std::vector<Scheduler::Row> Scheduler::rows_for_flow(std::int64_t flow_id) const {
  std::vector<Row> out;
  {
    std::shared_lock lk(mu_);
    for (const auto& [_, r] : rows_)
      if (r.flow_id == flow_id) out.push_back(r);
  }
  // The hash map has no useful order, so the sort gives callers a repeatable one. It works on the
  // copies, after the registry lock is released.
  std::stable_sort(out.begin(), out.end(), by_id);
  return out;
}

std::map<std::int64_t, std::vector<Scheduler::Row>> Scheduler::for_flows(
    const std::vector<std::int64_t>& flow_ids) const {
  std::map<std::int64_t, std::vector<Row>> out;
  if (flow_ids.empty()) return out;
  // The set makes one pass over the registry enough and folds repeated flow ids together. A flow
  // with no loaded schedule gets no key in the answer, not an empty list.
  std::unordered_set<std::int64_t> wanted(flow_ids.begin(), flow_ids.end());
  std::shared_lock lk(mu_);
  for (const auto& [_, r] : rows_)
    if (wanted.contains(r.flow_id)) out[r.flow_id].push_back(r);
  for (auto& [_, list] : out) std::stable_sort(list.begin(), list.end(), by_id);
  return out;
}

namespace {
LoadedSchedule loaded(const Scheduler::Row& r) {
  LoadedSchedule l;
  l.id = r.id;
  l.flow_id = r.flow_id;
  l.active = r.active;
  l.kind = std::string(r.schedule.tag());
  l.json = tolvane_core::schedule::to_value(r);
  return l;
}
}  // namespace

std::optional<LoadedSchedule> Scheduler::get(std::int64_t schedule_id) {
  auto r = get_row(schedule_id);
  if (!r) return std::nullopt;
  return loaded(*r);
}

std::vector<LoadedSchedule> Scheduler::for_flow(std::int64_t flow_id) {
  std::vector<LoadedSchedule> out;
  for (const auto& r : rows_for_flow(flow_id)) out.push_back(loaded(r));
  return out;
}

void Scheduler::pause(const std::shared_ptr<AppState>& state, std::int64_t schedule_id, const std::string& reason,
                      std::int64_t until) {
  // The port's `until` is a plain number, so it arrives as an end time that is set, even when it
  // is 0; an open-ended pause has to call sched::pause directly.
  sched::pause(state, schedule_id, reason, until);
}

void Scheduler::materialize(const std::shared_ptr<AppState>& state, std::int64_t schedule_id) {
  sched::materialize(state, schedule_id);
}

std::int64_t Scheduler::now() const {
  // The clock function runs while the shared lock is held, so it cannot be replaced in mid-call.
  // For the same reason it must not call `set_clock` itself.
  std::shared_lock lk(clock_mu_);
  return clock_();
}

void Scheduler::set_clock(std::function<std::int64_t()> clock) {
  std::unique_lock lk(clock_mu_);
  clock_ = std::move(clock);
}

std::optional<Pause> Scheduler::pause_record() const {
  std::shared_lock lk(pause_mu_);
  return pause_;
}

std::optional<json::Value> Scheduler::global_pause() {
  auto p = pause_record();
  if (!p) return std::nullopt;
  // Going through the text form gives the port the same fields and nulls as `to_json`, so the
  // shape is defined in one place.
  auto v = json::read_text<json::Value>(p->to_json());
  if (!v) return std::nullopt;
  return std::move(*v);
}

bool Scheduler::is_paused() const {
  std::shared_lock lk(pause_mu_);
  return pause_.has_value();
}

void Scheduler::set_pause(std::optional<Pause> p) {
  std::unique_lock lk(pause_mu_);
  pause_ = std::move(p);
}

std::optional<Pause> Scheduler::take_pause() {
  std::unique_lock lk(pause_mu_);
  std::optional<Pause> out = std::move(pause_);
  // Moving out of an optional leaves it engaged, so without the reset `is_paused` would still
  // answer true. Taking and clearing under one exclusive lock lets only one of two concurrent
  // callers get the pause.
  pause_.reset();
  return out;
}

namespace {
// As an example, -1 converts to 2^64 - 1 and lands on 63, where a signed remainder would give -1,
// an index outside the lock arrays.
std::size_t stripe(std::int64_t id) {
  // The remainder modulo 64, non-negative for negative ids too.
  return static_cast<std::size_t>(static_cast<std::uint64_t>(id) % 64);
}
}  // namespace

// Schedules whose ids differ by a multiple of 64, such as 3 and 67, share one mutex. They may
// therefore wait for each other, and a thread that holds several of these locks must take them in
// an agreed order.
std::recursive_mutex& Scheduler::materialize_lock(std::int64_t schedule_id) {
  return materialize_locks_[stripe(schedule_id)];
}

std::recursive_mutex& Scheduler::continuous_lock(std::int64_t schedule_id) {
  return continuous_locks_[stripe(schedule_id)];
}

void Scheduler::start_loop(const std::shared_ptr<AppState>& state) {
  std::lock_guard lk(loop_mu_);
  if (thread_.joinable()) return;
  // Cleared before the thread starts; otherwise a loop started again after `stop_loop` would end
  // at its first check.
  stop_.store(false);
  thread_ = std::thread([this, state] { loop(state); });
}

void Scheduler::stop_loop(Timer& timer) {
  // The flag is set before the wake, so the woken loop finds it. Called from the loop's own
  // thread, this only asks for the stop and returns without joining.
  stop_.store(true);
  timer.wake();
  std::lock_guard lk(loop_mu_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

namespace {
// One event; a failure inside a handler ends only that event, so a lost event never breaks a
// chain (the heartbeat, a schedule's next fire) that later events depend on.
void handle_guarded(const std::shared_ptr<AppState>& state, const TimerEvent& ev) {
  try {
    sched::handle(state, ev);
  } catch (...) {
  }
}
}  // namespace

// Events leave the queue before they are handled, so a failed one is not tried again. Fires of 1
// and 2, a due run 9, then a fire of 3 become three steps: materialise 1 and 2 together, handle
// run 9, materialise 3.
std::size_t Scheduler::run_due(const std::shared_ptr<AppState>& state) {
  auto batch = state->timer.pop_due(now());
  // Next fires due together are materialised as one pass; every other event is handled on its
  // own, and the order of events is kept.
  std::vector<std::int64_t> fires;
  auto flush = [&] {
    if (fires.empty()) return;
    try {
      sched::materialize_many(state, fires);
    } catch (...) {
    }
    // Reached after a failure too, so a group that failed is not repeated along with the next one.
    fires.clear();
  };
  for (const auto& [_, ev] : batch) {
    if (ev.kind == TimerKind::ScheduleFire) {
      fires.push_back(ev.id.value_or(0));
      continue;
    }
    flush();
    handle_guarded(state, ev);
  }
  // Fires at the end of the batch have no later event to flush them.
  flush();
  return batch.size();
}

void Scheduler::loop(std::shared_ptr<AppState> state) {
  pthread_setname_np(pthread_self(), "tolvane-sched");
  constexpr std::int64_t kIdleWait = 3'600'000'000;
  while (!stop_.load()) {
    std::int64_t now_us = now();
    auto earliest = state->timer.earliest();
    // An overdue event gives a negative difference, which becomes 0 and skips the wait: due at
    // 1,000,000 with the clock at 1,500,000 runs at once.
    std::int64_t wait = earliest ? std::max<std::int64_t>(0, tolvane_core::sat_sub(*earliest, now_us)) : kIdleWait;
    // The cap is one hour in microseconds. An event three hours away is reached in steps: each
    // timeout runs a pass that may find nothing due, then the wait is computed afresh from the
    // clock.
    wait = std::min(wait, kIdleWait);
    bool woke = wait > 0 ? state->timer.wait(std::chrono::microseconds(wait)) : false;
    // A stop requested during the wait ends the loop here, before another batch is taken.
    if (stop_.load()) break;
    if (woke) continue;  // a new earliest entry: compute the wait again
    run_due(state);
  }
}

// The pointer is borrowed from the state, which keeps ownership. Callers must check for null, as
// `handle` does.
Scheduler* scheduler_of(const AppState& state) { return dynamic_cast<Scheduler*>(state.scheduler.get()); }

// ---- Handlers ----

namespace sched {

namespace {

constexpr std::int64_t kHeartbeatEvery = 60'000'000;

// A store error and a missing run look the same to the caller: no run.
std::optional<Run> load_run(const StatePtr& state, std::int64_t id) {
  auto r = state->store->get_run(id);
  if (!r || !*r) return std::nullopt;
  return std::move(**r);
}

void run_due(const StatePtr& state, Scheduler& sc, std::int64_t id) {
  auto run = load_run(state, id);
  // The event may be out of date by now: a run that is gone, has left Scheduled or already has an
  // engine process is left alone.
  if (!run || run->state.type != StateType::Scheduled || run->engine_pid) return;
  // Checked before the global pause, so a run the user skipped is ended even while everything is
  // paused.
  if (is_marked(&run->state.details)) {
    end_skipped(state, *run);
    return;
  }
  // During a pause the run stays Scheduled and this event is spent; nothing here arms it again.
  if (sc.is_paused()) return;
  auto f = state->store->get_flow(run->flow_id);
  if (f && *f) dispatch::enqueue_run(state, *run, **f);
}

void flow_enable(const StatePtr& state, Scheduler& sc, std::int64_t flow_id) {
  // Only schedules paused with the reason "disabled" are resumed; one paused for another reason
  // stays paused. The loop walks copies, so `resume` is free to change the registry.
  for (const auto& row : sc.rows_for_flow(flow_id))
    if (!row.active && row.paused_reason && *row.paused_reason == "disabled") resume(state, row.id);
  best_effort("recording flow.enabled",
              state->record_event("flow.enabled", std::nullopt, flow_id, json::Value::object()));
}

void heartbeat(const StatePtr& state, Scheduler& sc) {
  std::int64_t now = sc.now();
  best_effort("storing scheduler.last_wakeup",
              tolvane_store::kv_set(*state->store, "scheduler.last_wakeup", std::to_string(now)));
  // The next beat counts from the time just read, not from when this one was due, so a late beat
  // does not cause a burst: handled at second 100, the next is due at second 160.
  state->timer.push(tolvane_core::sat_add(now, kHeartbeatEvery), TimerEvent{TimerKind::Heartbeat, std::nullopt});
}

void pause_end(const StatePtr& state, Scheduler& sc, std::int64_t since) {
  auto p = sc.pause_record();
  // The event carries the start time of the pause it belongs to. If that pause was replaced, say
  // one since 1000 by one since 2000, the old event no longer matches and the newer pause holds.
  if (p && p->since == since) (void)resume_all(state);
}

bool continuous_schedule(const Scheduler& sc, std::int64_t schedule_id) {
  auto row = sc.get_row(schedule_id);
  return row && std::holds_alternative<tolvane_core::schedule::Continuous>(row->schedule.kind);
}

}  // namespace

void handle(const StatePtr& state, const TimerEvent& event) {
  Scheduler* sc = scheduler_of(*state);
  if (!sc) return;
  // What the number means depends on the kind: a schedule, a run, a flow, or for PauseEnd the
  // pause's start time. Events without one, such as the heartbeat, get 0 and do not use it.
  std::int64_t id = event.id.value_or(0);
  switch (event.kind) {
    case TimerKind::ScheduleFire: materialize(state, id); break;
    case TimerKind::RunDue: run_due(state, *sc, id); break;
    case TimerKind::LateCheck:
      // The lookup is passed in as a function, so the run timers can ask about a schedule's kind
      // through the registry; a schedule that is not loaded counts as not continuous.
      run_timers::late_check(state, id, [sc](std::int64_t schedule) { return continuous_schedule(*sc, schedule); });
      break;
    case TimerKind::StartDeadline: run_timers::start_deadline(state, id); break;
    case TimerKind::CrashRerun: run_timers::crash_rerun(state, id); break;
    case TimerKind::RunTimeout: dispatch::flow_timeout(state, id); break;
    case TimerKind::FlowEnable: flow_enable(state, *sc, id); break;
    case TimerKind::Heartbeat: heartbeat(state, *sc); break;
    case TimerKind::PreWarm: state->supervisor->ensure_capacity(); break;
    case TimerKind::ExpectationDue: rules_clock::expectation_due(state, id, sc->now()); break;
    case TimerKind::RuleClock: rules_clock::clock_tick(state, id, sc->now()); break;
    case TimerKind::PauseEnd: pause_end(state, *sc, id); break;
    case TimerKind::WaitWake: run_timers::wait_wake(state, id, sc->now()); break;
  }
}

}  // namespace sched
}  // namespace tolvane_server
