// The run transition with its consequences and follow-ups, event recording and live publishing.
#include <cmath>
#include <cstring>
#include <cstdio>
#include <limits>
#include <thread>
#include <unordered_map>

#include "core/expected.hpp"
#include "core/json/write.hpp"
#include "core/model/flow_options.hpp"
#include "server/runs/dispatch.hpp"
#include "server/runs/events.hpp"
#include "server/state.hpp"
#include "store/leased.hpp"
#include "store/read/on_connection.hpp"
#include "server/runs/waits.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server {

namespace json = tolvane_core::json;
using tolvane_core::Run;
using tolvane_core::State;
using tolvane_core::StateName;
using tolvane_core::StateType;
using tolvane_store::StoreError;

namespace {

// Consequences of a stored change are best effort: one that fails (even by throwing) must not
// keep the ones after it from running.
template <class F>
void guarded(F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvane: run follow-up failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "tolvane: run follow-up failed\n");
  }
}

std::int64_t saturating_micros(double seconds) {
  double v = seconds * 1'000'000.0;
  if (std::isnan(v)) return 0;
  if (v >= 9.223372036854775e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.223372036854775e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                     : std::numeric_limits<std::int64_t>::min();
  return r;
}

// How long a failed run waits before its retry is queued.
constexpr std::int64_t kRetryDelayMicros = 1'000'000;

// Fills in the resource, the related resources and the payload's "project" and "state" of an
// event about a run from that run's context.
void enrich_run_event(tolvane_store::writer::NewEvent& ev, const tolvane_core::Id& external_id, const std::string& name,
                      const std::string& project, const std::string& flow_name, const std::vector<std::string>& tags,
                      const std::string& state) {
  ev.resource = tolvane_core::Resource{"run", external_id.to_string(), name};
  ev.related.push_back(tolvane_core::Resource{"flow", project + "/" + flow_name, flow_name});
  for (const auto& t : tags) ev.related.push_back(tolvane_core::Resource{"tag", t, t});
  if (auto* o = ev.payload.if_object()) {
    if (!o->contains("project")) (*o)["project"] = project;
    if (!o->contains("state")) (*o)["state"] = state;
  }
}

// The same for an event about a run or a flow, from the rows as they are on `c`; an event about
// `known`, the run as the command has just written it, takes its context from that run without
// reading the row again. A failed read leaves the event as it is.
void enrich_event(tolvane_store::Connection& c, tolvane_store::writer::NewEvent& ev, const Run* known = nullptr) {
  if (ev.run_id && known && known->id == *ev.run_id) {
    enrich_run_event(ev, known->external_id, known->name, known->project, known->flow_name, known->tags,
                     known->state.name);
  } else if (ev.run_id) {
    auto ctx = tolvane_store::read::run_context_on(c, *ev.run_id);
    if (ctx && *ctx) {
      const auto& rc = **ctx;
      tolvane_core::Id id;
      if (rc.external_id.size() == 16) std::memcpy(id.bytes.data(), rc.external_id.data(), 16);
      else id = tolvane_core::new_id();
      enrich_run_event(ev, id, rc.name, rc.project, rc.flow_name, rc.tags, rc.state);
    }
  } else if (ev.flow_id) {
    auto f = tolvane_store::read::flow_on(c, *ev.flow_id);
    if (f && *f) {
      const auto& fl = **f;
      ev.resource = tolvane_core::Resource{"flow", fl.project + "/" + fl.name, fl.name};
      if (auto* o = ev.payload.if_object())
        if (!o->contains("project")) (*o)["project"] = fl.project;
    }
  }
}

tolvane_store::writer::NewEvent new_event(std::string_view name, std::optional<std::int64_t> run_id,
                                          std::optional<std::int64_t> flow_id, json::Value payload) {
  tolvane_store::writer::NewEvent ev;
  ev.name = std::string(name);
  ev.resource = tolvane_core::Resource{"custom", "", std::string(name)};
  ev.run_id = run_id;
  ev.flow_id = flow_id;
  ev.payload = std::move(payload);
  return ev;
}

events::RunView run_view(const Run& run) {
  events::RunView v;
  v.id = run.id;
  v.flow_id = run.flow_id;
  v.flow = run.flow_name;
  v.project = run.project;
  v.name = run.name;
  v.scheduled_time = run.scheduled_time;
  v.parameters = &run.parameters;
  v.created_by = run.created_by;
  v.state_type = tolvane_core::as_str(run.state.type);
  v.state_name = run.state.name;
  if (run.state.message) v.message = *run.state.message;
  v.details = &run.state.details;
  return v;
}

// The run as a stored transition to `ns` leaves it (the row's counters and times).
Run after_transition(const Run& run, const State& ns) {
  Run updated = run;
  updated.state = ns;
  if (ns.type == StateType::Failed) updated.failure_count += 1;
  if (dispatch::awaiting_retry(ns)) updated.failure_count += 1;
  if (ns.type == StateType::Crashed) updated.crash_count += 1;
  if (ns.type == StateType::Running && !updated.start_time) updated.start_time = ns.timestamp;
  if (tolvane_core::is_terminal(ns.type)) {
    updated.end_time = ns.timestamp;
    if (updated.start_time) updated.total_run_time = std::max<std::int64_t>(0, ns.timestamp - *updated.start_time);
  }
  return updated;
}

// A failed run of a flow with retries left does not end: it becomes Scheduled "AwaitingRetry"
// with the failure's message and details, and runs again when its retry falls due ("retry_at").
// `failure_count` counts the failures so far, so `retries` N gives a run N + 1 attempts. A forced
// change ends the run as asked, and so does the failure of the crash limit (details "crash"):
// the run's crash reruns have run out, and retries do not extend them.
std::optional<State> as_retry(const State& requested, bool force, const Run& run, const tolvane_core::Flow& flow) {
  if (force || requested.type != StateType::Failed) return std::nullopt;
  if (requested.details.contains("crash")) return std::nullopt;
  const auto opts = tolvane_core::FlowOptions::from_map(flow.options);
  const std::int64_t failures = static_cast<std::int64_t>(run.failure_count);
  if (opts.retries <= failures) return std::nullopt;
  State retry = requested;
  retry.type = StateType::Scheduled;
  retry.name = tolvane_core::as_str(StateName::AwaitingRetry);
  retry.details["failed"] = requested.name;
  retry.details["retry"] = failures + 1;
  retry.details["retries"] = opts.retries;
  return retry;
}

// A run waits for its retry until the "retry_at" of its state: a failed run for the retry delay,
// and so does a run that another caller moves there without saying when. The time stays with the
// stored state, where the retry timer, the queue view and a restart read it.
void keep_retry_due(State& waiting) {
  auto it = waiting.details.find("retry_at");
  if (it != waiting.details.end() && it->second.is_int()) return;
  waiting.details["retry_at"] = saturating_add(tolvane_core::now_micros(), kRetryDelayMicros);
}

// The start of a retry attempt carries the failure it retries: the message and details (the
// traceback, which retry of how many) of the run's latest failed attempt, under what the start
// itself says. So the "run.retrying" event keeps each failure once the run has moved on.
void carry_failure(tolvane_store::Connection& c, std::int64_t run_id, State& start) {
  auto failure = tolvane_store::read::last_failure_on(c, run_id);
  if (!failure || !*failure) return;
  const State& f = **failure;
  if (!start.message) start.message = f.message;
  for (const auto& [key, value] : f.details)
    if (key != "retry_at" && key != "forced") start.details.try_emplace(key, value);
}

}  // namespace

// What the one write command of a run transition did.
struct TransitionWrite {
  Run before;
  std::optional<std::int64_t> stale_lease;       // the stored lease, when the request's differs
  std::optional<StoreError> rejected;            // Rejected or RejectedWith: nothing written
  std::optional<State> applied;
  Run after;                                     // with `applied`: the run as the change leaves it
  std::optional<tolvane_core::Flow> flow;        // read after the change; none when gone or unread
  std::vector<tolvane_core::Event> events;       // the run's events, stored in the same command
  std::uint64_t order = 0;                       // the change's write order (ActiveIndex::next_order)
  tolvane_store::writer::EndedTaskRuns ended;    // the task runs the change ended with the run
};

namespace {

// The one write command of a transition: the run as it was, the lease check, the transition,
// and with an applied change what belongs to it: a paused run holds no engine, and the run's
// events are stored. The recorded answers of an ended run stay with it (its rerun starts with
// them) and go with the run's deletion. The flow is read back for what follows.
// With `still`, the change applies only while the stored run, read in the same write, passes it:
// a decision made from an earlier look at the run (a queued run's wait, Late, a missed start
// deadline) must not move a run that an engine has started since. With `choose`, the requested
// state is the one it picks for the stored run.
auto transition_command(ActiveIndex& index, std::int64_t run_id, State requested, bool force,
                        std::optional<std::int64_t> lease, AppState::RunCheck still = {},
                        AppState::ChooseState choose = {}, AppState::AlsoWrite also = {}) {
  return [index = &index, run_id, lease, force, still = std::move(still), choose = std::move(choose),
          also = std::move(also), requested = std::move(requested)](
             tolvane_store::Connection& c) mutable -> std::expected<TransitionWrite, StoreError> {
    TV_LET(auto loaded, tolvane_store::read::run_on(c, run_id));
    if (!loaded) return std::unexpected(StoreError(tolvane_store::error::NotFound{"run"}));
    TransitionWrite out;
    out.before = std::move(*loaded);
    // The row was just read on this connection inside this command: its lease is the stored one.
    if (lease && out.before.lease != *lease) {
      out.stale_lease = out.before.lease;
      return out;
    }
    if (still && !still(out.before)) {
      out.rejected = StoreError(
          tolvane_store::error::RejectedWith{"changed", std::make_shared<const State>(out.before.state)});
      return out;
    }
    if (choose) requested = choose(out.before);
    if (requested.type == StateType::Failed && !force) {
      if (auto f = tolvane_store::read::flow_on(c, out.before.flow_id); f && *f)
        if (auto retry = as_retry(requested, force, out.before, **f)) requested = std::move(*retry);
    }
    if (dispatch::awaiting_retry(requested)) keep_retry_due(requested);
    // The start of a run that has failed before is a retry attempt.
    if (requested.type == StateType::Running && requested.name == tolvane_core::as_str(StateType::Running) &&
        out.before.failure_count > 0 &&
        (out.before.state.type == StateType::Scheduled || out.before.state.type == StateType::Pending)) {
      requested.name = tolvane_core::as_str(StateName::Retrying);
      carry_failure(c, run_id, requested);
    }
    // The row's state, counters and times as just read: the store does not read them again.
    auto known_row = tolvane_store::writer::transition_row_of(out.before);
    bool known = known_row.has_value();
    tolvane_store::writer::TransitionRow row = known ? std::move(*known_row) : tolvane_store::writer::TransitionRow{};
    auto applied = tolvane_store::writer::transition(c, tolvane_store::writer::Target::Run, run_id,
                                                     std::move(requested), force, row, known, &out.ended);
    if (!applied) {
      const auto& err = applied.error();
      if (err.get<tolvane_store::error::RejectedWith>() || err.get<tolvane_store::error::Rejected>()) {
        out.rejected = err;
        return out;
      }
      return std::unexpected(err);
    }
    out.applied = *applied;
    out.order = index->next_order();
    const State& ns = *applied;
    // What the applied change carries along (a wake's answer), in the same commit.
    if (also) TV_TRY(also(c));
    if (ns.type == StateType::Paused)
      best_effort("clearing a paused run's engine",
                  tolvane_store::writer::set_run_engine(c, run_id, std::nullopt, std::nullopt));
    // A run waiting for its retry is done with its engine: what that engine still sends for it
    // (the end of a timed-out attempt, say) must not count as the retry's.
    if (dispatch::awaiting_retry(ns))
      best_effort("releasing a run's lease", tolvane_store::writer::release_run_lease(c, run_id));
    if (auto f = tolvane_store::read::flow_on(c, out.before.flow_id); f) out.flow = std::move(*f);
    // The run's events (best effort: an event that fails to store does not undo the change).
    out.after = after_transition(out.before, ns);
    out.events = AppState::store_run_events(c, out.after);
    return out;
  };
}

// The placement of a transition command without `also`: it reads, checks and refuses before it
// writes, and what it writes after the move itself (the paused run's engine, the lease, the events)
// is best effort, so only a statement of the move failing part-way can stop it once it has written.
// It needs no savepoint of its own. With `also`, whose failure undoes the move, it keeps one.
constexpr auto UNGUARDED = tolvane_store::writer::Placement::NoSavepoint;

// ---- What follows a transition's write ----

// The answer to a transition whose write changed nothing: the request held a stale lease, or the
// policy (or the caller's check) refused the move.
TransitionResult refusal_of(const TransitionWrite& tw, const std::optional<State>& previous) {
  if (tw.stale_lease) return TransitionResult(Rejected{previous, "stale_lease", *tw.stale_lease});
  const auto& err = *tw.rejected;
  if (auto* rw = err.get<tolvane_store::error::RejectedWith>())
    return TransitionResult(
        Rejected{rw->current ? std::optional<State>(*rw->current) : previous, rw->reason, std::nullopt});
  auto* rj = err.get<tolvane_store::error::Rejected>();
  return TransitionResult(Rejected{previous, rj ? rj->reason : std::string(), std::nullopt});
}

// The task runs a run's end ended with it: the task-run counts move, the run's own task counts
// follow (they were read before the change), and each task run is published as it now stands.
void follow_ended_task_runs(AppState& state, Run& updated, const tolvane_store::writer::EndedTaskRuns& ended) {
  if (ended.empty()) return;
  std::vector<std::pair<std::optional<std::string>, std::string>> moves;
  moves.reserve(ended.size());
  for (const auto& e : ended) {
    std::string after(tolvane_core::as_str(e.row.state->type));
    if (auto it = updated.task_counts.find(e.before); it != updated.task_counts.end() && --it->second <= 0)
      updated.task_counts.erase(it);
    ++updated.task_counts[after];
    moves.emplace_back(e.before, std::move(after));
  }
  state.index.move_task_runs(moves);
  guarded([&] {
    auto listed = state.store->task_runs_by_run(updated.id, std::nullopt);
    if (!listed) return;
    std::unordered_map<std::int64_t, const tolvane_core::TaskRun*> by_id;
    for (const auto& t : *listed) by_id.emplace(t.id, &t);
    for (const auto& e : ended) {
      auto it = by_id.find(e.id);
      if (it == by_id.end()) continue;
      state.stream.publish_text("task_run.updated", std::to_string(e.id),
                                json::write_sorted([&](json::PrettyWriter& w) { w.value(*it->second); }));
    }
  });
}

// The histograms of how late a scheduled run started and how long it waited for resources.
void observe_waits(ActiveIndex& index, const Run& run, const std::optional<State>& previous, const State& ns) {
  std::int64_t now = tolvane_core::now_micros();
  if (ns.type == StateType::Running && previous && previous->type != StateType::Running && run.scheduled_time)
    index.schedule_start_delay.observe(static_cast<double>(now - *run.scheduled_time) / 1e6);
  if (previous && previous->has_name(StateName::AwaitingResource) && !ns.has_name(StateName::AwaitingResource))
    index.resource_wait.observe(static_cast<double>(now - previous->timestamp) / 1e6);
}

// The run's entry after a move to `ns`: an ended run leaves the index; another takes the new
// state, its engine's pid, a cancel request and its waiting mark. A run the index does not hold
// yet, that had not ended before, joins it (as it was before the change) when its flow is known.
void move_entry(ActiveIndex& index, ActiveIndex::Inner& in, const Run& run, const Run& updated,
                const std::optional<State>& previous, const State& ns, const std::optional<tolvane_core::Flow>& flow) {
  const std::int64_t run_id = run.id;
  if (tolvane_core::is_terminal(ns.type)) {
    ActiveIndex::erase_entry(in, run_id);
    index.set_waiting(in, run_id, false);
    return;
  }
  auto it = in.runs.find(run_id);
  if (it == in.runs.end()) {
    if (!flow || (previous && tolvane_core::is_terminal(previous->type))) return;
    index.adopt_in(in, run, EngineKey::from_flow(*flow));
    it = in.runs.find(run_id);
  }
  ActiveIndex::set_state(in, it->second, ns);
  if (auto pid = index::pid_of(updated.engine_pid)) it->second.engine_pid = pid;
  if (ns.type == StateType::Cancelling) {
    it->second.cancel_requested = true;
    if (!it->second.cancel_requested_at) it->second.cancel_requested_at = std::chrono::steady_clock::now();
  }
  index.set_waiting(in, run_id, index::awaits_event(ns));
}

// The move in the index, under one write lock: the flow's counts move from the state type the
// store moved the run from to the new one, and the run's entry follows. A run deleted since the
// move began keeps no entry, and a deleted flow gets no counts back; an entry that a change
// written after this one has reached already stays as that change left it.
void index_move(ActiveIndex& index, const ActiveIndex::Move& move, std::uint64_t order, const Run& run,
                const Run& updated, const std::optional<State>& previous, const State& ns,
                const std::optional<tolvane_core::Flow>& flow) {
  index.with_write([&](ActiveIndex::Inner& in) {
    const ActiveIndex::Removed removed = index.removed_since(in, move, run.flow_id);
    if (removed.flow) return;
    index.count_move(in, run.id, run.flow_id, previous, ns.type);
    if (!removed.run && index.take_newest(in, run.id, order)) move_entry(index, in, run, updated, previous, ns, flow);
  });
}

// An ended run, a paused one and one waiting for its retry give their units back to the engine
// pool and lose their timers; the retry is armed. A paused run, and one waiting for its retry,
// holds no engine (the row lost it in the transition's command), and a retry's lease has moved on.
void release_run(AppState& state, Run& updated, const State& ns) {
  const std::int64_t run_id = updated.id;
  const bool retrying = dispatch::awaiting_retry(ns);
  if (tolvane_core::is_terminal(ns.type) || ns.type == StateType::Paused || retrying) {
    state.timer.remove_run_events(run_id);
    guarded([&] { state.supervisor->run_finished_and_ensure_capacity(run_id); });
  }
  if (retrying) {
    state.timer.push(dispatch::retry_due(ns), TimerEvent{TimerKind::CrashRerun, run_id});
    updated.lease = saturating_add(updated.lease, 1);
  }
  if (ns.type != StateType::Paused && !retrying) return;
  updated.engine_id.reset();
  updated.engine_pid.reset();
  state.index.clear_engine(run_id);
}

// A run that starts running gets its flow's timeout.
void arm_run_timeout(Timer& timer, const tolvane_core::Flow& flow, std::int64_t run_id,
                     const std::optional<State>& previous, const State& ns) {
  if (ns.type != StateType::Running || (previous && previous->type == StateType::Running)) return;
  auto opts = tolvane_core::FlowOptions::from_map(flow.options);
  if (opts.timeout_seconds && *opts.timeout_seconds > 0)
    timer.push(saturating_add(tolvane_core::now_micros(), saturating_micros(*opts.timeout_seconds)),
               TimerEvent{TimerKind::RunTimeout, run_id});
}

}  // namespace

std::expected<TransitionResult, StoreError> AppState::transition_run(std::int64_t run_id, State requested,
                                                                     bool force, std::optional<std::int64_t> lease) {
  auto move = index.begin_move(run_id);
  TV_LET(auto written, store->write(transition_command(index, run_id, std::move(requested), force, lease), UNGUARDED));
  return after_transition_write(run_id, std::move(written), std::move(move));
}

std::expected<TransitionResult, StoreError> AppState::transition_run_as(std::int64_t run_id, ChooseState choose) {
  auto move = index.begin_move(run_id);
  TV_LET(auto written, store->write(transition_command(index, run_id, State{}, false, std::nullopt, {}, std::move(choose)),
                                    UNGUARDED));
  return after_transition_write(run_id, std::move(written), std::move(move));
}

std::expected<TransitionResult, StoreError> AppState::transition_run_writing(std::int64_t run_id, State requested,
                                                                             AlsoWrite also) {
  auto move = index.begin_move(run_id);
  TV_LET(auto written, store->write(transition_command(index, run_id, std::move(requested), false, std::nullopt, {},
                                                       {}, std::move(also))));
  return after_transition_write(run_id, std::move(written), std::move(move));
}

std::expected<TransitionResult, StoreError> AppState::transition_run_while(std::int64_t run_id, State requested,
                                                                           RunCheck still) {
  std::vector<std::pair<std::int64_t, State>> one;
  one.emplace_back(run_id, std::move(requested));
  return std::move(transition_runs_while(std::move(one), still).front());
}

std::vector<std::expected<TransitionResult, StoreError>> AppState::transition_runs_while(
    std::vector<std::pair<std::int64_t, State>> moves, const RunCheck& still) {
  std::vector<tolvane_store::Store::PendingWrite<TransitionWrite>> sent;
  std::vector<ActiveIndex::Move> begun;
  sent.reserve(moves.size());
  begun.reserve(moves.size());
  for (auto& [run_id, requested] : moves) {
    begun.push_back(index.begin_move(run_id));
    sent.push_back(store->send_write(
        transition_command(index, run_id, std::move(requested), false, std::nullopt, still), UNGUARDED));
  }
  std::vector<std::expected<TransitionResult, StoreError>> out;
  out.reserve(moves.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto written = sent[i].wait();
    if (!written) {
      out.emplace_back(std::unexpected(written.error()));
      continue;
    }
    out.emplace_back(after_transition_write(moves[i].first, std::move(*written), std::move(begun[i])));
  }
  return out;
}

namespace {

// One run that `transition_many` moved: the run as it was, and the state it was moved to.
struct MovedRun {
  Run before;
  State applied;
  tolvane_store::writer::EndedTaskRuns ended;
};
struct ManyWrite {
  std::vector<MovedRun> moved;
  std::uint64_t order = 0;
};

// The one write command of `transition_many`.
std::expected<ManyWrite, StoreError> transition_many_on(tolvane_store::Connection& c, ActiveIndex& index,
                                                        const std::vector<std::int64_t>& run_ids,
                                                        const State& requested) {
  ManyWrite out;
  out.order = index.next_order();
  for (std::int64_t id : run_ids) {
    TV_LET(auto loaded, tolvane_store::read::run_on(c, id));
    if (!loaded) continue;
    auto known_row = tolvane_store::writer::transition_row_of(*loaded);
    bool known = known_row.has_value();
    tolvane_store::writer::TransitionRow row = known ? std::move(*known_row) : tolvane_store::writer::TransitionRow{};
    tolvane_store::writer::EndedTaskRuns ended;
    auto applied = tolvane_store::writer::transition(c, tolvane_store::writer::Target::Run, id, requested, false, row,
                                                     known, &ended);
    if (!applied) {
      const auto k = applied.error().kind();
      if (k == tolvane_store::error::Kind::Rejected || k == tolvane_store::error::Kind::RejectedWith ||
          k == tolvane_store::error::Kind::NotFound)
        continue;
      return std::unexpected(std::move(applied.error()));
    }
    out.moved.push_back({std::move(*loaded), std::move(*applied), std::move(ended)});
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::int64_t>, StoreError> AppState::transition_many(const std::vector<std::int64_t>& run_ids,
                                                                              State requested) {
  std::unordered_map<std::int64_t, ActiveIndex::Move> begun;
  begun.reserve(run_ids.size());
  for (auto id : run_ids) begun.try_emplace(id, index.begin_move(id));
  auto written =
      store->write([&](tolvane_store::Connection& c) { return transition_many_on(c, index, run_ids, requested); });
  if (!written) return std::unexpected(std::move(written.error()));
  std::vector<std::int64_t> ids;
  ids.reserve(written->moved.size());
  index.with_write([&](ActiveIndex::Inner& in) {
    for (const auto& m : written->moved) {
      const Run& run = m.before;
      ids.push_back(run.id);
      std::optional<State> previous;
      if (run.state.timestamp != 0) previous = run.state;
      const ActiveIndex::Removed removed = index.removed_since(in, begun.at(run.id), run.flow_id);
      if (removed.flow) continue;
      index.count_move(in, run.id, run.flow_id, previous, m.applied.type);
      if (!removed.run && index.take_newest(in, run.id, written->order))
        move_entry(index, in, run, after_transition(run, m.applied), previous, m.applied, std::nullopt);
    }
    for (auto& [_, move] : begun) index.end_move(in, move);
  });
  for (const auto& m : written->moved) {
    Run updated = after_transition(m.before, m.applied);
    guarded([&] { follow_ended_task_runs(*this, updated, m.ended); });
  }
  return ids;
}

void AppState::transition_run_then(std::int64_t run_id, State requested, bool force, std::optional<std::int64_t> lease,
                                   Post post, TransitionDone done) {
  auto self = self_ref();
  if (!self) return done(transition_run(run_id, std::move(requested), force, lease));
  // The writer only hands the committed result on; what follows the commit runs where `post`
  // puts it, in the same steps as the waiting form. The move ends with it, or when it is dropped.
  auto move = std::make_shared<ActiveIndex::Move>(index.begin_move(run_id));
  store->submit(transition_command(index, run_id, std::move(requested), force, lease),
                [self, run_id, move, post = std::move(post), done = std::move(done)](
                    std::expected<TransitionWrite, StoreError> written) mutable {
                  auto held = std::make_shared<std::expected<TransitionWrite, StoreError>>(std::move(written));
                  post([self, run_id, held, move, done = std::move(done)]() mutable {
                    if (!*held) return done(std::unexpected(std::move(held->error())));
                    done(self->after_transition_write(run_id, std::move(**held), std::move(*move)));
                  });
                },
                UNGUARDED);
}

TransitionResult AppState::after_transition_write(std::int64_t run_id, TransitionWrite written,
                                                  ActiveIndex::Move move) {
  Run run = std::move(written.before);
  std::optional<State> previous;
  if (run.state.timestamp != 0) previous = run.state;
  if (written.stale_lease || written.rejected) return refusal_of(written, previous);
  const State& ns = *written.applied;
  // The run as the change leaves it was made in the write command, for its events.
  Run updated = std::move(written.after);
  // The change is stored: from here on every step runs, whatever an earlier one did.
  std::optional<tolvane_core::Flow> flow = std::move(written.flow);
  guarded([&] { observe_waits(index, run, previous, ns); });
  index_move(index, move, written.order, run, updated, previous, ns, flow);
  guarded([&] { follow_ended_task_runs(*this, updated, written.ended); });
  release_run(*this, updated, ns);
  guarded([&] { publish_run(updated, move); });
  move = ActiveIndex::Move{};  // the change has reached the index and the stream
  for (auto& ev : written.events) guarded([&] { after_event(std::move(ev)); });
  auto self = self_ref();
  if (!self || !flow) return TransitionResult(Applied{std::move(updated)});
  arm_run_timeout(timer, *flow, run_id, previous, ns);
  follow_ups(self, *flow, previous, updated);
  return TransitionResult(Applied{std::move(updated)});
}

std::vector<tolvane_core::Event> AppState::store_run_events(tolvane_store::Connection& c, const Run& run) {
  std::vector<tolvane_store::writer::NewEvent> pending;
  events::EventSink sink = [&](std::string_view name, std::optional<std::int64_t> rid, std::optional<std::int64_t> fid,
                               json::Value payload) { pending.push_back(new_event(name, rid, fid, std::move(payload))); };
  // Only the failure streak before this run reads recent runs: the rows its walk looks at do.
  events::RecentRuns recent = [&](std::int64_t flow_id,
                                  int limit) -> std::optional<std::vector<events::RecentRunState>> {
    auto rows = tolvane_store::read::streak_runs_on(c, flow_id, limit, run.id);
    if (!rows) return std::nullopt;
    std::vector<events::RecentRunState> v;
    for (auto& r : *rows) v.push_back({r.id, std::move(r.state_type)});
    return v;
  };
  std::vector<tolvane_core::Event> out;
  try {
    events::emit_run_event(sink, recent, run_view(run));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvane: run event failed: %s\n", e.what());
    return out;
  }
  for (auto& ev : pending) {
    enrich_event(c, ev, &run);
    if (auto stored = tolvane_store::writer::append_event(c, std::move(ev))) out.push_back(std::move(stored->first));
  }
  return out;
}

std::optional<tolvane_core::Event> AppState::store_event(tolvane_store::Connection& c, std::string_view name,
                                                        std::optional<std::int64_t> run_id,
                                                        std::optional<std::int64_t> flow_id, json::Value payload) {
  auto ev = new_event(name, run_id, flow_id, std::move(payload));
  enrich_event(c, ev);
  auto stored = tolvane_store::writer::append_event(c, std::move(ev));
  if (!stored) return std::nullopt;
  return std::move(stored->first);
}

void AppState::emit_run_event(const Run& run) {
  events::RunView v = run_view(run);
  events::EventSink sink = [this](std::string_view name, std::optional<std::int64_t> rid,
                                  std::optional<std::int64_t> fid, json::Value payload) {
    best_effort("recording an event", record_event(name, rid, fid, std::move(payload)));
  };
  events::RecentRuns recent = [this](std::int64_t flow_id,
                                     int limit) -> std::optional<std::vector<events::RecentRunState>> {
    auto rows = store->recent_run_states(flow_id, limit);
    if (!rows) return std::nullopt;
    std::vector<events::RecentRunState> out;
    for (auto& r : *rows) out.push_back({r.id, std::move(r.state_type)});
    return out;
  };
  events::emit_run_event(sink, recent, v);
}

void AppState::follow_ups(const std::shared_ptr<AppState>& self, const tolvane_core::Flow& flow,
                          const std::optional<State>& previous, const Run& run) {
  (void)previous;
  auto opts = tolvane_core::FlowOptions::from_map(flow.options);
  const auto type = run.state.type;
  // By the new state type.
  guarded([&] {
    switch (type) {
      case StateType::Completed:
        if (opts.disable_after && !opts.disable_after->window_seconds) supervisor->clear_failures(flow.id);
        dispatch::trigger_dependents_at(self, flow, run, 0);
        break;
      case StateType::Failed:
        dispatch::disable_window(self, flow.id, opts, run.id);
        break;
      case StateType::Paused:
        waits::arm(self, run);
        waits::deliver_queued(self, run);
        break;
      default:
        break;
    }
  });
  // Continuous schedules.
  guarded([&] {
    if ((type == StateType::Completed || type == StateType::Failed || type == StateType::Cancelled) &&
        run.schedule_id) {
      auto s = scheduler->get(*run.schedule_id);
      if (s && s->active && s->kind == "continuous") scheduler->materialize(self, *run.schedule_id);
    }
  });
  // Backfill completion, recorded at most once per backfill.
  guarded([&] {
    if (!tolvane_core::is_terminal(type) || !run.backfill_id) return;
    std::int64_t b = *run.backfill_id;
    auto newest = store->newest_backfill_state(b);
    if (!newest || !*newest || !dispatch::name_is_terminal(**newest)) return;
    auto counts = store->backfill_counts(b);
    if (!counts) return;
    std::int64_t open = 0;
    for (const auto& [name, n] : *counts)
      if (!dispatch::name_is_terminal(name)) open += n;
    if (open > 0) return;
    std::string key = "backfill.completed:" + std::to_string(b);
    const bool marked = completed_backfills.insert_unless(b, [&] {
      auto kv = store->kv_get(key);
      return kv && *kv;
    });
    if (!marked) return;
    best_effort("marking a backfill completed", tolvane_store::kv_set(*store, key, "1"));
    json::Object c;
    for (const auto& [name, n] : *counts) c[name] = n;
    json::Object payload;
    payload["backfill_id"] = b;
    payload["counts"] = json::Value(std::move(c));
    best_effort("recording backfill.completed",
                record_event("backfill.completed", std::nullopt, run.flow_id, json::Value(std::move(payload))));
  });
}

// ---- Events ----

std::expected<std::int64_t, StoreError> AppState::record_event(std::string_view name,
                                                               std::optional<std::int64_t> run_id,
                                                               std::optional<std::int64_t> flow_id,
                                                               json::Value payload) {
  auto ev = new_event(name, run_id, flow_id, std::move(payload));
  if (run_id || flow_id) {
    best_effort("naming an event's run and flow",
                store->with_reader([&](tolvane_store::Connection& c) -> std::expected<void, StoreError> {
                  enrich_event(c, ev);
                  return {};
                }));
  }
  TV_LET(auto stored, tolvane_store::append_event(*store, std::move(ev)));
  std::int64_t id = stored.first.id;
  after_event(std::move(stored.first));
  return id;
}

void AppState::after_event(tolvane_core::Event event) {
  stream.publish_text("event.created", std::to_string(event.id),
                      json::write_sorted([&](json::PrettyWriter& w) { w.value(event); }));
  auto self = self_ref();
  if (!self) return;
  rules()->on_event(self, event);
}

void AppState::stream_run(const Run& run) {
  stream.publish_text("run.updated", std::to_string(run.id),
                      json::write_sorted([&](json::PrettyWriter& w) { w.value(run); }));
}

void AppState::PublishStripe::add_deleted(std::int64_t run_id) {
  if (!deleted.insert(run_id).second) return;
  if (ring.size() < kDeletedKept) {
    ring.push_back(run_id);
    return;
  }
  deleted.erase(ring[next]);
  ring[next] = run_id;
  next = (next + 1) % kDeletedKept;
}

void AppState::publish_run(const Run& run) {
  auto& stripe = publish_stripe(run.id);
  std::lock_guard lk(stripe.mu);
  if (stripe.deleted.contains(run.id)) return;
  stream_run(run);
}

void AppState::publish_run(const Run& run, const ActiveIndex::Move& move) {
  auto& stripe = publish_stripe(run.id);
  std::lock_guard lk(stripe.mu);
  if (index.removed_since(move, run.flow_id).any() || stripe.deleted.contains(run.id)) return;
  stream_run(run);
}

void AppState::publish_deleted(std::int64_t run_id) {
  auto& stripe = publish_stripe(run_id);
  std::lock_guard lk(stripe.mu);
  stripe.add_deleted(run_id);
  stream.publish("run.updated", std::to_string(run_id), json::Value::object({{"deleted", true}, {"id", run_id}}));
}

std::expected<AppState::NewRun, StoreError> AppState::create_run(tolvane_store::writer::CreateRun cr) {
  return store->write([this, cr = std::move(cr)](tolvane_store::Connection& c) -> std::expected<NewRun, StoreError> {
    TV_LET(auto made, tolvane_store::writer::create_run(c, cr));
    TV_LET(auto run, tolvane_store::read::run_on(c, made.first));
    if (!run) return std::unexpected(StoreError(tolvane_store::error::NotFound{"run"}));
    auto created = index.begin_creations({run->id}, run->state.type);
    return NewRun{std::move(*run), std::move(created.front())};
  });
}

void AppState::publish_schedule(std::int64_t schedule_id) {
  auto s = scheduler->get(schedule_id);
  json::Value v;
  if (s && !s->json.is_null()) {
    v = s->json;
  } else {
    json::Object o;
    o["deleted"] = true;
    o["id"] = schedule_id;
    v = json::Value(std::move(o));
  }
  stream.publish("schedule.updated", std::to_string(schedule_id), std::move(v));
}

void AppState::publish_logs(std::int64_t run_id, std::int64_t last_id, std::uint64_t count) {
  json::Object o;
  o["count"] = count;
  o["last_id"] = last_id;
  o["run_id"] = run_id;
  stream.publish("log.appended", std::to_string(run_id), json::Value(std::move(o)));
}

}  // namespace tolvane_server
