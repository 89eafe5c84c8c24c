// Pauses (one schedule, a flow's schedules, the whole scheduler), the scheduler's start-up with
// the schedules declared in flow code, and the joining of a continuous schedule's waiting run.
#include <charconv>
#include <cstdio>
#include <set>
#include <unordered_set>

#include "core/json/value.hpp"
#include "core/model/flow_options.hpp"
#include "core/schedule/records.hpp"
#include "core/schedule/schedule.hpp"
#include "core/schedule/schedule_json.hpp"
#include "core/state.hpp"
#include "core/time.hpp"
#include "server/runs/dispatch.hpp"
#include "server/schedule/scheduler.hpp"
#include "server/state.hpp"
#include "server/runs/waits.hpp"
#include "store/read/records.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server::sched {

namespace json = tolvane_core::json;
namespace sc = tolvane_core::schedule;
namespace w = tolvane_store::writer;
using tolvane_core::FlowOptions;
using tolvane_core::Run;
using tolvane_core::StateType;
using tolvane_core::sat_add;
using tolvane_core::sat_sub;

namespace {

// Times here are in microseconds: a run due at t is checked for lateness at t + 15 s and
// pre-warmed at t - 5 s, and the first heartbeat comes 60 s after start-up.
constexpr std::int64_t kLateAfter = 15'000'000;
constexpr std::int64_t kPreWarmBefore = 5'000'000;
constexpr std::int64_t kHeartbeatEvery = 60'000'000;

json::Value opt_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }
json::Value opt_int(const std::optional<std::int64_t>& v) { return v ? json::Value(*v) : json::Value(); }

// The whole text must be one number that fits: "+12" gives 12 and "-5" gives -5, while "12a",
// "++5", an empty string or an out-of-range value gives nothing. The plus sign is removed by hand
// because from_chars does not accept one.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Copies the stored row into the registry. When the read fails or finds no row, the registry keeps
// what it had.
void refresh_from_store(const StatePtr& state, Scheduler& s, std::int64_t id) {
  if (auto stored = state->store->get_schedule(id); stored && *stored) s.put(**stored);
}

}  // namespace

// ---- One schedule ----

std::expected<void, std::string> pause(const StatePtr& state, std::int64_t schedule_id,
                                       std::optional<std::string> reason, std::optional<std::int64_t> until) {
  Scheduler* s = scheduler_of(*state);
  // Without a scheduler there is nothing to pause, so the call succeeds and leaves the store
  // alone.
  if (!s) return {};
  // No materialisation of the schedule (nor a continuous loop's join) runs across the pause: one
  // that read the schedule as active before would make runs after the removal below and put its
  // active copy back into the registry, and the schedule would go on firing.
  std::lock_guard serial(s->materialize_lock(schedule_id));
  // The materialisation lock is taken before the continuous one, and both are held until the
  // function returns. Code that needs both has to take them in this order, or it could deadlock
  // with a pause. join_now takes the continuous lock too, so a join either finishes before the
  // pause or sees the schedule inactive.
  std::lock_guard loop(s->continuous_lock(schedule_id));
  w::SchedulePatch p;
  p.active = false;
  p.paused_reason = w::Clearable<std::string>(reason);
  p.paused_until = w::Clearable<std::int64_t>(until);
  // An unwritten pause changes nothing: its runs stay, as the stored row still says active.
  if (auto written = tolvane_store::patch_schedule(*state->store, schedule_id, std::move(p)); !written)
    return std::unexpected(written.error().message());
  // The registry must show the schedule as inactive before its unstarted runs go, so the refresh
  // stands between the store write and the removal.
  refresh_from_store(state, *s, schedule_id);
  drop_unstarted(state, schedule_id);
  state->publish_schedule(schedule_id);
  if (auto row = s->get_row(schedule_id))
    best_effort("recording schedule.paused",
                state->record_event("schedule.paused", std::nullopt, row->flow_id,
                                    json::Value::object({{"schedule_id", schedule_id}, {"reason", opt_text(reason)}})));
  return {};
}

// Reactivates the stored row first and rebuilds from it afterwards: rebuild is given only the id,
// so the patch has to be in the store by then. If the write fails, the call returns before the
// rebuild and no event is recorded.
std::expected<void, std::string> resume(const StatePtr& state, std::int64_t schedule_id) {
  Scheduler* s = scheduler_of(*state);
  if (!s) return {};
  w::SchedulePatch p;
  p.active = true;
  p.paused_reason = w::Clearable<std::string>(std::optional<std::string>());
  p.paused_until = w::Clearable<std::int64_t>(std::optional<std::int64_t>());
  if (auto written = tolvane_store::patch_schedule(*state->store, schedule_id, std::move(p)); !written)
    return std::unexpected(written.error().message());
  rebuild(state, schedule_id);
  state->publish_schedule(schedule_id);
  if (auto row = s->get_row(schedule_id))
    best_effort("recording schedule.resumed",
                state->record_event("schedule.resumed", std::nullopt, row->flow_id,
                                    json::Value::object({{"schedule_id", schedule_id}})));
  return {};
}

// ---- The whole scheduler ----

Pause pause_all(const StatePtr& state, std::optional<std::string> reason, std::optional<std::int64_t> until,
                bool suppress_rules) {
  Scheduler* s = scheduler_of(*state);
  Pause p;
  if (!s) return p;
  const std::int64_t now = s->now();
  auto current = s->pause_record();
  // Pausing again while paused keeps the first start time. If the first pause came at 100 and a
  // second with another reason at 160, since stays 100, and resume_all later catches up from 100,
  // so the stretch between the two calls is not lost.
  p.since = current ? current->since : now;
  p.reason = std::move(reason);
  p.until = until;
  p.suppress_rules = suppress_rules;
  s->set_pause(p);
  // The pause already holds in memory at this point, even if storing it fails. The stored copy is
  // what start_inner reads to restore the pause after a restart.
  best_effort("storing scheduler.paused", tolvane_store::kv_set(*state->store, "scheduler.paused", p.to_json()));
  // An end that has already passed is moved up to now. The event carries the pause's start time,
  // which identifies the pause it was set for.
  if (p.until) state->timer.push(std::max(*p.until, now), TimerEvent{TimerKind::PauseEnd, p.since});
  best_effort("recording scheduler.paused",
              state->record_event("scheduler.paused", std::nullopt, std::nullopt,
                                  json::Value::object({{"reason", opt_text(p.reason)},
                                                       {"until", opt_int(p.until)},
                                                       {"suppress_rules", p.suppress_rules}})));
  return p;
}

// Ends the pause in two steps: active schedules catch up on the time since it began, then the runs
// it held back are made due. It returns nothing when there is no scheduler or no pause.
std::optional<Resumed> resume_all(const StatePtr& state) {
  Scheduler* s = scheduler_of(*state);
  if (!s) return std::nullopt;
  // Taking the pause also removes it, so a second call finds nothing and cannot catch up the same
  // stretch twice. It comes before the catch-up and materialisation, which therefore run with the
  // scheduler no longer paused.
  auto ended = s->take_pause();
  if (!ended) return std::nullopt;
  best_effort("deleting scheduler.paused", tolvane_store::kv_delete(*state->store, "scheduler.paused"));
  const std::int64_t now = s->now();
  Resumed out;
  // If the schedules cannot be read, their count stays 0 and the held runs below are still
  // released.
  if (auto rows = state->store->list_schedules(std::nullopt)) {
    // Each schedule catches up first; then all are materialised as one pass.
    std::vector<std::int64_t> active;
    for (const auto& row : *rows) {
      if (!row.active) continue;
      s->put(row);
      catch_up(state, row, ended->since, now);
      active.push_back(row.id);
      ++out.schedules;
    }
    materialize_many(state, active);
  }
  // Held runs are picked in two passes. The in-memory index gives those still scheduled with no
  // engine process, then a single store read brings the scheduled time and state details that the
  // final choice needs.
  std::vector<std::int64_t> ids;
  // A run waiting for its retry is not held by the pause: its retry timer queues it.
  for (const auto& e : state->index.active_runs())
    if (e.state.type == StateType::Scheduled && !e.engine_pid && !dispatch::awaiting_retry(e.state))
      ids.push_back(e.id);
  if (!ids.empty()) {
    if (auto marks = state->store->run_marks(ids)) {
      for (std::int64_t id : ids) {
        auto it = marks->find(id);
        if (it == marks->end()) continue;
        const auto& m = it->second;
        if (is_marked(m.state_details ? &*m.state_details : nullptr)) continue;
        // Only runs already due are released. With now at 100, a run scheduled for 90 gets a due
        // event at 100 and counts as held, while one scheduled for 130 is left as it is.
        if (!m.scheduled_time || *m.scheduled_time > now) continue;
        state->timer.push(now, TimerEvent{TimerKind::RunDue, id});
        ++out.held;
      }
    }
  }
  best_effort("recording scheduler.resumed",
              state->record_event("scheduler.resumed", std::nullopt, std::nullopt,
                                  json::Value::object({{"held", out.held}, {"schedules", out.schedules}})));
  return out;
}

// ---- Code-declared schedules ----

void sync_code_schedules(const StatePtr& state) {
  auto flows = state->store->list_flows_filtered(std::nullopt, std::nullopt);
  if (!flows) return;
  for (const auto& flow : *flows) {
    if (!state->is_live(flow.id)) continue;
    auto fail = [&](const std::string& message) {
      best_effort("noting a flow's schedule error",
                  tolvane_store::set_flow_error(*state->store, flow.id, "schedule: " + message));
    };
    auto opts = FlowOptions::from_map(flow.options);
    auto decls = sc::read_schedule_decls(json::Value(opts.schedules));
    if (!decls) {
      fail(decls.error().to_string());
      continue;
    }
    auto stored = state->store->list_schedules(flow.id);
    if (!stored) {
      fail(stored.error().message());
      continue;
    }
    std::set<std::string> keys;
    std::vector<std::int64_t> changed;
    bool failed = false;
    for (std::size_t i = 0; i < decls->size() && !failed; ++i) {
      const auto& decl = (*decls)[i];
      std::string key = decl.code_key(i);
      // The key is recorded even for a declaration that is later skipped because its row persists,
      // so the set covers each declaration the loop reached.
      keys.insert(key);
      if (auto v = decl.schedule.validate(); !v) {
        fail(v.error().message());
        failed = true;
        break;
      }
      sc::Schedule schedule = decl.schedule;
      auto* iv = std::get_if<sc::Interval>(&schedule.kind);
      // An interval declared without an anchor gets the current time, which serves a new schedule.
      // The pointer leads into the local copy, so filling in the anchor leaves the declaration
      // itself unchanged.
      const bool unanchored = iv && !iv->anchor;
      if (unanchored) iv->anchor = tolvane_core::now_micros();
      std::string spec = sc::to_json(schedule);

      const sc::ScheduleRow* found = nullptr;
      for (const auto& r : *stored)
        if (r.source == "code" && r.code_key && *r.code_key == key) {
          found = &r;
          break;
        }
      w::ScheduleWrite write;
      write.flow_id = flow.id;
      write.source = "code";
      write.code_key = key;
      write.catchup = std::string(sc::to_string(decl.catchup));
      write.catchup_max = decl.catchup_max;
      write.catchup_window = decl.catchup_window;
      write.jitter = decl.jitter;
      write.start_deadline = decl.start_deadline;
      write.persist = false;
      if (!found) {
        write.spec = spec;
        write.active = true;
      } else {
        // A stored row marked persist wins over the code: it is neither rewritten here nor deleted
        // below.
        if (found->persist) continue;
        const auto* old_iv = std::get_if<sc::Interval>(&found->schedule.kind);
        // Without this, the fresh anchor would make the spec differ at each sync and the schedule
        // would count as changed. With a stored anchor of 1000 and a sync at 5000, the spec is
        // first built with 5000, then again with 1000, and so equals the stored one unless
        // something else was edited.
        if (unanchored && old_iv && old_iv->anchor) {
          iv->anchor = old_iv->anchor;  // a redeclared interval keeps its phase
          spec = sc::to_json(schedule);
        }
        // Only a different spec marks the schedule as changed. A new catch-up mode, jitter or
        // start deadline is written too, but does not by itself cause unstarted runs to be
        // dropped.
        if (spec != sc::to_json(found->schedule)) changed.push_back(found->id);
        write.id = found->id;
        write.spec = spec;
        // The active flag comes from the stored row, so a schedule paused by a user stays paused
        // when the code is synced.
        write.active = found->active;
      }
      if (auto r = tolvane_store::upsert_schedule(*state->store, std::move(write)); !r) {
        fail(r.error().message());
        failed = true;
      }
    }
    // After a failure the key set may be incomplete, and deleting by it could remove schedules
    // that are still declared. Rows written before the failure stay written.
    if (failed) continue;
    // Rows from another source are not touched. A code row without a key cannot match any
    // declaration, so it goes as well.
    for (const auto& r : *stored)
      if (r.source == "code" && !r.persist && (!r.code_key || !keys.contains(*r.code_key)))
        best_effort("deleting a schedule gone from the code", tolvane_store::delete_schedule(*state->store, r.id));
    // Runs made under the old spec are dropped only once the new one is stored.
    for (std::int64_t id : changed) drop_unstarted(state, id);
  }
}

// ---- Start-up ----

void start_inner(const StatePtr& state, bool catching_up) {
  Scheduler* s = scheduler_of(*state);
  if (!s) return;
  auto rows = state->store->list_schedules(std::nullopt);
  if (!rows) {
    std::fprintf(stderr, "scheduler: cannot load schedules: %s\n", rows.error().message().c_str());
    return;
  }
  std::optional<Pause> paused;
  if (auto text = state->store->kv_get("scheduler.paused"); text && *text) paused = Pause::parse(**text);
  s->set_pause(paused);
  if (paused && paused->until)
    state->timer.push(std::max(s->now(), *paused->until), TimerEvent{TimerKind::PauseEnd, paused->since});

  std::optional<std::int64_t> last;
  if (auto text = state->store->kv_get("scheduler.last_wakeup"); text && *text) last = parse_i64(**text);
  // No catch-up happens without a known last wakeup, nor while a pause is in force. In the second
  // case resume_all does it later, starting from the pause's own beginning.
  const bool do_catch = catching_up && last && !paused;
  const std::int64_t now = s->now();

  std::vector<std::pair<Row, std::int64_t>> ended;
  std::vector<std::pair<std::int64_t, std::int64_t>> running;  // flow id, latest window end
  // Each active schedule catches up and drops its lost skips first; then all are materialised
  // as one pass.
  std::vector<std::int64_t> active;
  for (const auto& row : *rows) {
    s->put(row);
    if (row.active) {
      if (do_catch) catch_up(state, row, *last, now);
      drop_lost_skips(state, row);
      active.push_back(row.id);
    } else if (row.paused_reason && *row.paused_reason == "disabled" && row.paused_until) {
      if (*row.paused_until <= now) {
        ended.emplace_back(row, *row.paused_until);
      } else {
        bool noted = false;
        for (auto& [flow, end] : running)
          if (flow == row.flow_id) {
            end = std::max(end, *row.paused_until);
            noted = true;
          }
        if (!noted) running.emplace_back(row.flow_id, *row.paused_until);
      }
    }
  }

  materialize_many(state, active);

  std::vector<std::int64_t> enabled;
  for (const auto& [row, end] : ended) {
    resume(state, row.id);
    // Catch-up starts at the later of the disabled window's end and the last wakeup. With a last
    // wakeup at 100, an end at 150 and now at 200, it covers 150 to 200, as fires before 150 fell
    // in the disabled time.
    if (do_catch) catch_up(state, row, std::max(end, *last), now);
    // Several schedules of one flow may resume together, but the flow gets just one enabled event.
    if (std::find(enabled.begin(), enabled.end(), row.flow_id) == enabled.end()) enabled.push_back(row.flow_id);
  }
  for (std::int64_t flow : enabled)
    best_effort("recording flow.enabled",
                state->record_event("flow.enabled", std::nullopt, flow, json::Value::object()));
  for (const auto& [flow, end] : running) state->timer.push(end, TimerEvent{TimerKind::FlowEnable, flow});

  for (const auto& e : state->index.active_runs()) {
    // A run waiting for its retry has run for its fire already: its retry, not its scheduled
    // time, puts it back in line, and reconciliation has started it so (queued when due, else
    // armed for its retry time).
    if (dispatch::awaiting_retry(e.state)) continue;
    if (e.state.type == StateType::Scheduled) {
      auto r = state->store->get_run(e.id);
      if (!r || !*r || !(*r)->scheduled_time) continue;
      const std::int64_t t = *(*r)->scheduled_time;
      // Old events go first, so a run that was given timers earlier in the start-up does not end
      // up with two sets.
      state->timer.remove_run_events(e.id);
      state->timer.push(t, TimerEvent{TimerKind::RunDue, e.id});
      // A marked run gets its due event but no late check or pre-warm. The pre-warm is also left
      // out when its moment has passed: a run due in 3 s gets the other two only. The saturating
      // sums keep extreme times from overflowing.
      if (!is_marked(&(*r)->state.details)) {
        state->timer.push(sat_add(t, kLateAfter), TimerEvent{TimerKind::LateCheck, e.id});
        if (sat_sub(t, kPreWarmBefore) > s->now())
          state->timer.push(sat_sub(t, kPreWarmBefore), TimerEvent{TimerKind::PreWarm, e.id});
      }
    } else if (e.state.type == StateType::Paused) {
      // The index entry is enough to see that the run is paused, but arming its wait takes the
      // full stored run.
      auto r = state->store->get_run(e.id);
      if (r && *r) waits::arm(state, **r);
    }
  }
  state->timer.push(sat_add(now, kHeartbeatEvery), TimerEvent{TimerKind::Heartbeat, std::nullopt});
  // The stored mark is the time read before the catch-up, not the time now. Fires that came due
  // while start-up was running therefore lie after it, and the next start can still catch them up.
  best_effort("storing scheduler.last_wakeup",
              tolvane_store::kv_set(*state->store, "scheduler.last_wakeup", std::to_string(now)));
}

// Moves the waiting run of a continuous schedule up to the present. The run's stored time is
// changed under the schedule's lock, then the run is queued directly or, when that is not
// possible, left to a timer. Each refusal returns a text that tells the caller why.
std::expected<void, std::string> join_now(const StatePtr& state, std::int64_t schedule_id) {
  Scheduler* s = scheduler_of(*state);
  if (!s) return std::unexpected("schedule not found");
  std::optional<Run> waiting;
  std::optional<tolvane_core::Flow> flow;
  bool admit = false;
  {
    std::lock_guard serial(s->continuous_lock(schedule_id));
    auto row = s->get_row(schedule_id);
    if (!row) return std::unexpected("schedule not found");
    if (!std::holds_alternative<sc::Continuous>(row->schedule.kind))
      return std::unexpected("only a continuous schedule has a run waiting to join the line");
    if (!row->active) return std::unexpected("the schedule is paused; resume it to start the loop");
    std::optional<Run> w_run;
    // A scheduled state alone does not mean waiting, since a run already in line can have it too.
    // The supervisor is therefore asked whether the run is queued or held. A failed read ends in
    // the same answer as finding no run.
    if (auto a = state->store->active_runs_of_schedule(schedule_id))
      for (auto& r : *a)
        if (r.state.type == StateType::Scheduled && !r.engine_pid && !state->supervisor->run_queued(r.id) &&
            !state->supervisor->run_held(r.id)) {
          w_run = std::move(r);
          break;
        }
    if (!w_run) return std::unexpected("no run is waiting: it is already in line or running");
    const std::int64_t now = s->now();
    auto moved = tolvane_store::reschedule_run(*state->store, w_run->id, now,
                                               json::to_string(json::Value(w_run->parameters)));
    if (!moved) return std::unexpected(moved.error().message());
    // The store call has two ways to refuse: an error, or a false result when the run is no longer
    // waiting to start.
    if (!*moved) return std::unexpected("the run started meanwhile");
    // The run is read again so that the copy queued and published carries the new scheduled time.
    if (auto r = state->store->get_run(w_run->id); r && *r) waiting = **r;
    if (waiting)
      if (auto f = state->store->get_flow(waiting->flow_id); f && *f) flow = **f;
    // Queuing directly replaces the run's timers, which would otherwise bring it up again. If the
    // scheduler is paused or a read failed, the run is armed for now instead, so the join is not
    // lost.
    if (waiting && flow && !s->is_paused()) {
      state->timer.remove_run_events(w_run->id);
      admit = true;
    } else {
      arm_run(state, w_run->id, now);
    }
    // The registry's next fire belonged to the waiting run, which has just been moved to now. Only
    // the copy in memory is updated here.
    row->next_fire.reset();
    s->put(std::move(*row));
  }
  // The flag carries the decision out of the locked block, so queuing happens without the
  // schedule's lock. It is set only when both the run and its flow were found, which makes the two
  // dereferences valid.
  if (admit) dispatch::enqueue_run(state, *waiting, *flow);
  if (waiting) state->publish_run(*waiting);
  state->publish_schedule(schedule_id);
  return {};
}

}  // namespace tolvane_server::sched
