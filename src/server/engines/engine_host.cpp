/*
 * Connects the engine pool to the server's store, active-run index and event stream. One host
 * serves the supervision pass: it shows the pool the active runs and carries out what the pass
 * decides, such as cancelling, crashing or requeueing. The other serves engines: `claim` hands a
 * run over under a lease, `report` takes results back under that lease, and `undo_claim` or
 * `abandoned` handle a run that an engine does not carry through. Run state lives both in the
 * store and in the index, and the code here writes the store first and brings the index or stream
 * up to date after. A loop at the end repeats the supervision pass until the runtime stops.
 */
#include "server/engines/engine_host.hpp"

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "core/expected.hpp"
#include "core/json/write.hpp"
#include "core/unique.hpp"
#include "server/runs/dispatch.hpp"
// The supervision loop runs on the server runtime's timers and blocking pool.
#include "server/engines/fingerprint.hpp"
#include "server/state.hpp"
#include "store/commands/report_read.hpp"
#include "store/leased.hpp"
#include "store/read/on_connection.hpp"
#include "store/read/records.hpp"
#include "store/store.hpp"
#include "store/workers.hpp"
#include "store/writes.hpp"

namespace tolvane_server {

namespace json = tolvane_core::json;
namespace w = tolvane_store::writer;
using tolvane_core::State;
using tolvane_core::StateName;
using tolvane_core::StateType;

namespace {

// Microseconds since the clock's own epoch, which compare only with other times of that clock;
// `mark_stop_sent` converts the other way.
MonoTime mono_of(index::Instant t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Times and pids the index does not have stay empty in the view instead of becoming zero, so the
// pass can tell "never sent" from an early time.
ActiveRunView view_of(const ActiveIndex::ActiveRun& r) {
  ActiveRunView v;
  v.run_id = r.id;
  v.flow_id = r.flow_id;
  v.type = r.state.type;
  v.state_name = r.state.name;
  v.engine_id = r.engine_id;
  if (r.engine_pid) v.engine_pid = static_cast<std::int64_t>(*r.engine_pid);
  v.last_seen = mono_of(r.last_seen);
  v.cancel_requested = r.cancel_requested;
  if (r.cancel_requested_at) v.cancel_requested_at = mono_of(*r.cancel_requested_at);
  if (r.stop_sent_at) v.stop_sent_at = mono_of(*r.stop_sent_at);
  return v;
}

// Goes through the record's own `write_json`, so a published record has the same shape as one
// written out directly.
template <class T>
json::Value value_of(const T& record) {
  return json::build_value([&](json::ValueBuilder& b) { write_json(b, record); });
}

bool has_force_tag(const std::vector<std::string>& tags) {
  for (const auto& t : tags)
    if (t == "tolvane:force") return true;
  return false;
}

// The work item's fifteen keys in their fixed order.
struct Item {
  std::string kind;
  std::int64_t run_id = 0;
  std::string run_name, external_id, project, flow;
  // Starts as an empty object, so an item for a job without a run still carries an object for its
  // parameters.
  json::Value parameters = json::Value(json::Object{});
  json::Value options = json::Value(json::Object{});
  bool cancel_requested = false;
  std::int64_t pass = 0;
  std::vector<tolvane_store::read::Checkpoint> checkpoints;
  bool force = false;
  std::int64_t report_seq = 0;
  json::Value payload;
  std::int64_t lease = 0;

  // Writes the defaults too: a job's item shows lease 0, pass 0 and no checkpoints, since
  // `job_item` fills none of these.
  std::string text() const {
    return json::write_to_string([&](json::Writer& wr) {
      wr.begin_object();
      wr.field("kind", kind);
      wr.field("run_id", run_id);
      wr.field("run_name", run_name);
      wr.field("external_id", external_id);
      wr.field("project", project);
      wr.field("flow", flow);
      wr.field("parameters", parameters);
      wr.field("options", options);
      wr.field("cancel_requested", cancel_requested);
      wr.field("pass", pass);
      wr.field("checkpoints", checkpoints);
      wr.field("force", force);
      wr.field("report_seq", report_seq);
      wr.field("payload", payload);
      wr.field("lease", lease);
      wr.end_object();
    });
  }
};

// The name is looked at before the type, because it says more: a state named Cached with type
// Completed gives "task_run.cached", not "task_run.completed". An empty answer means the state has
// no event, and `task_state_events` then skips the transition.
std::string task_event_name(const State& s) {
  if (s.has_name(StateName::Cached)) return "task_run.cached";
  if (s.has_name(StateName::Replayed)) return "task_run.replayed";
  if (s.has_name(StateName::Skipped)) return "task_run.skipped";
  switch (s.type) {
    case StateType::Running: return "task_run.running";
    case StateType::Completed: return "task_run.completed";
    case StateType::Failed: return "task_run.failed";
    case StateType::Cancelled: return "task_run.cancelled";
    default: return "";
  }
}

// The task-run state events of a report: one per applied transition whose state has an event.
std::vector<w::NewEvent> task_state_events(const w::ReportOutcome& out) {
  std::unordered_map<tolvane_core::Id, const tolvane_core::TaskRun*> by_external;
  // The map points into `out.task_runs`, so `out` must stay unchanged while the events are built.
  for (const auto& t : out.task_runs) by_external[t.external_id] = &t;
  std::vector<w::NewEvent> task_events;
  // Events come from the transitions and not from the task runs' present states, so a task that
  // went to Running and then Completed within one report gives two events. A transition whose task
  // run is not in the outcome gives none.
  for (const auto& [ext, st] : out.transitions) {
    auto it = by_external.find(ext);
    if (it == by_external.end()) continue;
    const std::string name = task_event_name(st);
    if (name.empty()) continue;
    const tolvane_core::TaskRun& t = *it->second;
    w::NewEvent e;
    e.name = name;
    e.resource = {"task_run", t.external_id.to_string(), t.dynamic_key};
    e.related = {{"run", std::to_string(t.run_id), t.run_name},
                 {"flow", t.project + "/" + t.flow_name, t.flow_name}};
    json::Object payload;
    payload["dynamic_key"] = t.dynamic_key;
    payload["flow"] = t.flow_name;
    payload["message"] = st.message ? json::Value(*st.message) : json::Value(nullptr);
    payload["project"] = t.project;
    // The state of this transition, which may already be an earlier one than the task run's own.
    payload["state"] = st.name;
    payload["task"] = t.name;
    e.payload = json::Value(std::move(payload));
    e.run_id = t.run_id;
    e.flow_id = t.flow_id;
    task_events.push_back(std::move(e));
  }
  return task_events;
}

// The run's engine cleared in the row and the active-run index (a claim taken back).
void clear_run_engine(const std::shared_ptr<AppState>& state, std::int64_t r) {
  best_effort("clearing a run's engine", tolvane_store::set_run_engine(*state->store, r, std::nullopt, std::nullopt));
  // Done without looking at how the store write went, so the index lets go of the engine in either
  // case.
  state->index.clear_engine(r);
}

// A run its engine never started (Scheduled or Pending) loses its claim and goes back to the
// queue; answers false (changing nothing) for a run in any other state.
bool requeue_unstarted(const std::shared_ptr<AppState>& state, std::int64_t run_id) {
  auto& store = *state->store;
  auto r = store.get_run(run_id);
  if (!r || !*r) return false;
  const StateType t = (*r)->state.type;
  if (t != StateType::Scheduled && t != StateType::Pending) return false;
  clear_run_engine(state, run_id);
  auto flow = store.get_flow((*r)->flow_id);
  // The claim is already cleared here, so a flow that cannot be read still answers true: the
  // caller must not go on to treat the run as started and crash it.
  if (!flow || !*flow) return true;
  // Read again so that the queue gets the row as it is after the claim was cleared, not the copy
  // that still names the engine.
  auto fresh = store.get_run(run_id);
  if (!fresh || !*fresh) return true;
  dispatch::enqueue_run(state, **fresh, **flow);
  return true;
}

}  // namespace

// Null when the state has no supervisor or one of another type; callers that can meet that case
// have to check.
std::shared_ptr<Supervisor> pool_of(const AppState& state) {
  return std::dynamic_pointer_cast<Supervisor>(state.supervisor);
}

// ---- Supervision host ----------------------------------------------------------------------

std::optional<ActiveRunView> LifecycleSupervision::active_run(std::int64_t run_id) {
  auto r = state_->index.get(run_id);
  if (!r) return std::nullopt;
  return view_of(*r);
}

std::vector<ActiveRunView> LifecycleSupervision::active_runs() {
  std::vector<ActiveRunView> out;
  // The pass looks only at runs an engine holds or is to stop: runs waiting for their time, which
  // the index holds too and which may be many, are neither copied nor looked at.
  for (const auto& r : state_->index.active_runs_in({StateType::Running, StateType::Cancelling}))
    out.push_back(view_of(r));
  return out;
}

void LifecycleSupervision::cancel_run(std::int64_t run_id, std::optional<std::string> message) {
  State s = State::make(StateType::Cancelled);
  if (message) s = std::move(s).with_message(*message);
  best_effort("cancelling a run", state_->transition_run(run_id, std::move(s), false));
}

void LifecycleSupervision::crash_run(std::int64_t run_id, const std::string& message) {
  dispatch::crash_run(state_, run_id, message);
}

// The answer is dropped on purpose: a run that started in the meantime is left as it is.
void LifecycleSupervision::requeue_run(std::int64_t run_id) { (void)requeue_unstarted(state_, run_id); }

// Each wait becomes a move to AwaitingResource, with its message on the state and its reason under
// "resource" in the details. The moves go to the store layer as one batch. An answer is true only
// when the transition was applied; a refused move and a failed one both give false.
std::vector<bool> LifecycleSupervision::await_resources(const std::vector<ResourceWait>& waits) {
  std::vector<std::pair<std::int64_t, State>> moves;
  moves.reserve(waits.size());
  for (const auto& w : waits) {
    State s = State::named(StateName::AwaitingResource).with_message(w.message);
    s.details = json::Object{{"resource", json::Value(w.reason)}};
    moves.emplace_back(w.run_id, std::move(s));
  }
  // The runs were looked at in the index before this write: an engine may have taken one since.
  auto results = state_->transition_runs_while(std::move(moves), [](const tolvane_core::Run& now) {
    // Tested against the run as the write finds it, so a run that gained an engine after the pass
    // looked is not pushed back to waiting.
    return may_await_resource(now.state.type, now.state.name, now.engine_id.has_value());
  });
  std::vector<bool> applied;
  applied.reserve(results.size());
  for (const auto& r : results) applied.push_back(r && std::holds_alternative<Applied>(*r));
  return applied;
}

void LifecycleSupervision::resource_exhausted(std::int64_t run_id, std::int64_t flow_id, const std::string& pool) {
  best_effort("recording resource.exhausted",
              state_->record_event("resource.exhausted", run_id, flow_id, json::Value::object({{"resource", pool}})));
}

void LifecycleSupervision::mark_stop_sent(std::int64_t run_id, MonoTime at) {
  const index::Instant t{std::chrono::duration_cast<index::Instant::duration>(std::chrono::microseconds(at))};
  state_->index.with_write([&](ActiveIndex::Inner& in) {
    // A run that has left the index since the pass looked is passed over; adding an entry here
    // would bring back a run that is no longer active.
    if (auto it = in.runs.find(run_id); it != in.runs.end()) it->second.stop_sent_at = t;
  });
}

// The state change and the event are two separate writes, and the event is recorded whatever
// became of the first. A worker without a name gets a null "name" in the payload, so the key is
// present either way.
void LifecycleSupervision::worker_offline(std::int64_t worker_id, std::optional<std::string> name) {
  best_effort("marking a worker offline",
              tolvane_store::workers::set_worker_state(*state_->store, worker_id, "offline"));
  json::Object payload;
  payload["worker_id"] = worker_id;
  payload["name"] = name ? json::Value(*name) : json::Value(nullptr);
  best_effort("recording worker.offline",
              state_->record_event("worker.offline", std::nullopt, std::nullopt, json::Value(std::move(payload))));
}

// ---- Engine host ---------------------------------------------------------------------------

StateEngineHost::StateEngineHost(std::shared_ptr<AppState> state, std::shared_ptr<Supervisor> pool)
    : state_(std::move(state)), pool_(std::move(pool)) {}

StateEngineHost::~StateEngineHost() = default;

// A reset counts as stopping too, so callers see the same answer while the state is being reset as
// during a shutdown.
bool StateEngineHost::stopping() { return state_->stopping.load() || state_->resetting.load(); }

// Hands run `r` to the asking engine. The answer is Stale when the engine runs older code, Gone
// when there is nothing left to run, or the item's text. An error means that the store could not
// be read or written.
std::expected<Claim, ApiError> StateEngineHost::claim(std::int64_t r, const WorkRequest& req) {
  auto& store = *state_->store;
  // 1. The source fingerprint of the run's flow, then the engine that holds the run: its host and
  // processor, and whether it runs that code.
  auto source = tolvane_store::run_source(store, r);
  if (!source) return std::unexpected(ApiError::from(source.error()));
  std::optional<std::string> fingerprint;
  // Stays empty when the run has no known source; the holder is then looked up without a
  // fingerprint to compare.
  if (*source) fingerprint = pool_->fingerprints().get((*source)->source_dir, (*source)->module);
  // Kept when no holder is found or the holder is not a worker. A worker goes by its name, or by
  // its id when it has none: id 7 gives "worker 7".
  std::string host = "server";
  std::optional<std::int64_t> processor;
  if (auto holder = pool_->claim_holder(r, fingerprint)) {
    // Leaves before the hand-off, so the run row, its lease and the index are untouched and the
    // run can still go to another engine.
    if (holder->stale) return Claim{Claim::Outcome::Stale, {}};
    processor = holder->slot;
    if (holder->worker)
      host = holder->worker_name.value_or("worker " + std::to_string(*holder->worker));
  }
  // 2. One write: the engine on the run row and the claim with the lease raised by one; then the
  // run as it is now with its flow, next pass and checkpoints.
  tolvane_store::HandOffRequest hr;
  hr.run_id = r;
  hr.engine_pid = req.pid;
  hr.engine_id = req.engine_id;
  hr.host = std::move(host);
  hr.processor = processor;
  // The last use of the fingerprint: `claim_holder` has to see it before it is moved into the
  // request.
  hr.source_hash = std::move(fingerprint);
  auto handed = tolvane_store::hand_off_run(store, std::move(hr));
  if (!handed) return std::unexpected(ApiError::from(handed.error()));
  // 3. The engine in the active-run index, and whether a cancel was asked for the run.
  bool cancel_requested = false;
  state_->index.with_write([&](ActiveIndex::Inner& in) {
    auto it = in.runs.find(r);
    if (it == in.runs.end()) return;
    // Read under the same lock that sets the engine, so a cancel marked earlier goes out with the
    // item, and one marked later finds the engine already in the index.
    cancel_requested = it->second.cancel_requested;
    it->second.engine_id = req.engine_id;
    it->second.engine_pid = index::pid_of(req.pid);
    // Silence is measured from the hand-off; without this the new engine would inherit the
    // last-seen time of whatever came before it.
    it->second.last_seen = std::chrono::steady_clock::now();
    state_->index.set_waiting(in, r, index::awaits_event(it->second.state));
  });
  // 4. Gone, ended or without flow: nothing to hand over.
  if (!handed->run || tolvane_core::is_terminal(handed->run->state_type)) return Claim{Claim::Outcome::Gone, {}};
  tolvane_store::HandedRun& run = *handed->run;
  // 5. The item.
  Item item;
  item.kind = "run";
  item.run_id = run.id;
  item.run_name = std::move(run.name);
  item.external_id = run.external_id.to_string();
  item.project = std::move(run.project);
  item.flow = std::move(run.flow);
  item.parameters = json::Value(std::move(run.parameters));
  item.options = json::Value(std::move(run.options));
  item.cancel_requested = cancel_requested;
  item.pass = handed->pass;
  item.checkpoints = std::move(handed->checkpoints);
  item.force = has_force_tag(run.tags);
  item.report_seq = run.report_seq;
  // The engine must send this number back with its reports. If the stored lease was 3, this
  // hand-off makes it 4, and a report that still carries 3 from an earlier engine is refused as
  // stale.
  item.lease = run.lease;
  return Claim{Claim::Outcome::Item, item.text()};
}

// Takes back the engine but does not itself queue the run again, as `requeue_unstarted` does.
void StateEngineHost::undo_claim(std::int64_t r) { clear_run_engine(state_, r); }

// Builds the item for a prepared job, with the whole job as its payload. An empty answer means
// there is nothing to hand out: the job is not an object, names no flow, or names a flow that no
// longer exists. Only store errors come back as errors.
std::expected<std::optional<std::string>, ApiError> StateEngineHost::job_item(const json::Value& job) {
  auto& store = *state_->store;
  Item item;
  item.payload = job;
  const json::Object* o = job.if_object();
  if (!o) return std::optional<std::string>{};
  if (auto k = o->find("kind"); k != o->end() && k->second.is_string()) item.kind = k->second.as_string();
  std::optional<tolvane_core::Run> run;
  if (auto id = o->find("run_id"); id != o->end() && id->second.is_int()) {
    item.run_id = id->second.as_int();
    // A run id of 0 or below is kept in the item but not looked up, so such a job is treated as
    // having no run.
    if (item.run_id > 0) {
      auto r = store.get_run(item.run_id);
      if (!r) return std::unexpected(ApiError::from(r.error()));
      run = std::move(*r);
    }
  }
  std::optional<std::int64_t> flow_id;
  // The run's own flow wins over a "flow_id" in the job. The job's value is used when it names no
  // run, and also when the run it names is gone.
  if (run) flow_id = run->flow_id;
  else if (auto f = o->find("flow_id"); f != o->end() && f->second.is_int()) flow_id = f->second.as_int();
  if (!flow_id) return std::optional<std::string>{};
  auto flow = store.get_flow(*flow_id);
  if (!flow) return std::unexpected(ApiError::from(flow.error()));
  if (!*flow) return std::optional<std::string>{};
  if (run) {
    item.run_name = run->name;
    item.external_id = run->external_id.to_string();
    item.parameters = json::Value(run->parameters);
    item.report_seq = run->report_seq;
  }
  item.project = (*flow)->project;
  item.flow = (*flow)->name;
  // Options come from the flow as it is now, while the parameters above come from the run when
  // there is one.
  item.options = json::Value((*flow)->options);
  return std::optional<std::string>(item.text());
}

// Notes which engine took a backfill's "bulk_complete" job; other kinds, and jobs without an
// integer "backfill_id", are ignored.
void StateEngineHost::job_taken(const json::Value& job, const std::string& engine_id) {
  const json::Object* o = job.if_object();
  if (!o) return;
  auto kind = o->find("kind");
  auto backfill = o->find("backfill_id");
  if (kind == o->end() || !kind->second.is_string() || kind->second.as_string() != "bulk_complete" ||
      backfill == o->end() || !backfill->second.is_int())
    return;
  auto& waits = *state_->prefilter_waits;
  std::lock_guard lk(waits.mu);
  // Recorded only while someone still waits for the backfill, so a job taken after the wait ended
  // leaves no entry behind.
  if (waits.waiting.contains(backfill->second.as_int())) waits.takers[backfill->second.as_int()] = engine_id;
}

void StateEngineHost::abandoned(std::int64_t run_id, const std::string&) {
  // The engine asked for new work while the pool still had it on this run: it no longer runs
  // it. A run that never started goes back to the queue; a started one is lost like the run of
  // a dead engine.
  auto r = state_->store->get_run(run_id);
  // An ended run needs nothing more, and a run that cannot be read is left alone, since its state
  // is not known.
  if (!r || !*r || tolvane_core::is_terminal((*r)->state.type)) return;
  const auto entry = state_->index.get(run_id);
  if (requeue_unstarted(state_, run_id)) return;
  // A cancel was already asked for, so the run ends as Cancelled and not as crashed. A run without
  // an index entry counts as not asked and is crashed below.
  if (entry && entry->cancel_requested) {
    best_effort("cancelling a run",
                state_->transition_run(run_id, State::make(StateType::Cancelled).with_message("cancelled"), false));
    return;
  }
  dispatch::crash_run(state_, run_id, "engine asked for new work without ending its run");
}

std::expected<std::optional<std::int64_t>, ApiError> StateEngineHost::stored_lease(std::int64_t run_id) {
  auto v = tolvane_store::run_lease(*state_->store, run_id);
  if (!v) return std::unexpected(ApiError::from(v.error()));
  return *v;
}

std::optional<bool> StateEngineHost::heartbeat(std::int64_t run_id) { return state_->index.heartbeat(run_id); }

// Stores the report and its events in one write, and then tells the index and the stream. A stale
// lease ends the call with nothing applied or published.
std::expected<ReportAnswer, ApiError> StateEngineHost::report(std::int64_t run_id, std::int64_t lease,
                                                              std::vector<w::ReportEvent> events) {
  auto& store = *state_->store;
  // One write command: the lease compared again (a hand-off since the check is refused), the
  // report, then the events it gives rise to (refused report events, task-run state events).
  struct Written {
    w::ReportOutcome out;
    std::vector<tolvane_core::Event> rejected_events, task_events;
  };
  using Out = std::variant<Written, tolvane_store::StaleLease>;
  auto leased = store.write([run_id, lease, events = std::move(events)](
                                tolvane_store::Connection& c) -> std::expected<Out, tolvane_store::StoreError> {
    TV_LET(auto stale, w::lease_mismatch(c, run_id, lease));
    if (stale) return Out(tolvane_store::StaleLease{*stale});
    TV_LET(auto applied, w::apply_report(c, run_id, events));
    Written wr;
    wr.out = std::move(applied);
    if (!wr.out.rejected.empty()) {
      std::optional<std::int64_t> flow_id;
      // Read on the write's own connection, inside the same command. If it fails, the rejection
      // events are still recorded, without a flow id.
      if (auto r = tolvane_store::read::run_on(c, run_id); r && *r) flow_id = (*r)->flow_id;
      for (const auto& rej : wr.out.rejected) {
        auto ev = AppState::store_event(
            c, "run.report_rejected", run_id, flow_id,
            json::Value::object({{"kind", rej.kind}, {"reason", rej.reason}, {"seq", rej.seq}}));
        // A rejection event that cannot be stored is left out, and the accepted part of the report
        // still stands.
        if (ev) wr.rejected_events.push_back(std::move(*ev));
      }
    }
    auto task_events = task_state_events(wr.out);
    if (!task_events.empty()) {
      TV_LET(auto appended, w::append_events(c, task_events));
      for (auto& [ev, _] : appended) wr.task_events.push_back(std::move(ev));
    }
    return Out(std::move(wr));
  });
  if (!leased) return std::unexpected(ApiError::from(leased.error()));
  // The stale case comes back as a value of the command and not as a store error, so it can be
  // answered with the stored lease.
  if (auto* stale = std::get_if<tolvane_store::StaleLease>(&*leased))
    return std::unexpected(stale_lease(lease, run_id, stale->stored));
  Written& written = std::get<Written>(*leased);
  const w::ReportOutcome& out = written.out;

  // From here on the write has succeeded, so subscribers hear only of things the store has. Task
  // runs are published before their state events, so a listener has the updated record when the
  // event arrives.
  for (auto& ev : written.rejected_events) state_->after_event(std::move(ev));
  for (const auto& t : out.task_runs) state_->stream.publish("task_run.updated", std::to_string(t.id), value_of(t));
  for (auto& ev : written.task_events) state_->after_event(std::move(ev));
  for (auto id : out.event_seqs) {
    // The outcome carries ids only, so each event is read back for publishing; one that cannot be
    // read is skipped, and the report still succeeds.
    auto ev = store.get_event(id);
    if (ev && *ev) state_->after_event(**ev);
  }
  for (auto id : out.artifact_ids) {
    auto a = store.get_artifact(id);
    if (a && *a) state_->stream.publish("artifact.updated", std::to_string(id), value_of(**a));
  }
  state_->index.move_task_runs(out.state_changes);
  // One notice covers the whole batch by its last id and its size; a report without logs sends
  // none.
  if (out.logs_appended > 0 && out.last_log_id) state_->publish_logs(run_id, *out.last_log_id, out.logs_appended);
  ReportAnswer answer;
  answer.applied = out.applied;
  answer.skipped = out.skipped;
  answer.last_seq = out.last_seq;
  // As a heartbeat answers: a run no longer active is to be stopped by whatever engine reports on it.
  answer.cancel = state_->index.heartbeat(run_id).value_or(true);
  return answer;
}

// An empty answer means there is no such run, which differs from the error for a failed read. The
// state stays empty when the row has none.
std::expected<std::optional<GrantRun>, ApiError> StateEngineHost::run_for_grant(std::int64_t run_id) {
  auto v = tolvane_store::run_for_grant(*state_->store, run_id);
  if (!v) return std::unexpected(ApiError::from(v.error()));
  if (!*v) return std::optional<GrantRun>{};
  GrantRun out;
  out.parameters = std::move((*v)->parameters);
  if ((*v)->state_type) out.state = tolvane_core::parse_state_type(*(*v)->state_type);
  return std::optional<GrantRun>(std::move(out));
}

std::string StateEngineHost::render_pool_name(const std::string& name, const json::Object& params) {
  return tolvane_core::render_template(name, params);
}

void StateEngineHost::start_failed(const std::vector<std::int64_t>& run_ids, const std::string& message,
                                   const std::string& traceback, const std::string& source_dir,
                                   const std::string& module) {
  // Engines that start from now on import the module as it is after this report.
  const std::optional<MonoTime> reported = pool_ ? std::optional(pool_->mono_now()) : std::nullopt;
  // The runs are failed one by one, and each goes on whatever happened to the one before.
  for (auto id : run_ids) {
    State failed = State::make(StateType::Failed).with_message(message);
    failed.details = json::Object{{"traceback", json::Value(traceback)}};
    best_effort("failing a run whose engine did not start", state_->transition_run(id, std::move(failed), true));
  }
  // No `only_over` here: the new message replaces any error that the module's flows had.
  set_module_error(source_dir, module, message, std::nullopt);
  // Marked once the flows carry the error, so an engine's look cannot clear it before it is set.
  if (reported) import_failures_.note(source_dir, module, message, *reported);
}

// Clears a module's import error once an engine that imported it reports ready. The lookup of a
// mark comes first, since most calls have nothing to clear, and engines that are not local are
// left out.
void StateEngineHost::engine_ready(const WorkRequest& req) {
  if (!import_failures_.marked(req.source_dir, req.module) || !Location::of_engine(req.engine_id).local()) return;
  const auto engine = pool_->engine(req.engine_id);
  if (!engine) return;
  // The engine's start time is passed to be held against the time of the failure report, since an
  // engine that started earlier may have imported older code.
  auto message = import_failures_.take(req.source_dir, req.module, engine->started);
  // Passing the old message limits the clearing to flows that still show it.
  if (message) set_module_error(req.source_dir, req.module, std::nullopt, message);
}

// An empty `error` clears the flows' error. With `only_over`, just the flows whose error equals
// that text change: clearing over "no module x" leaves a flow that now says "bad syntax" as it is.
void StateEngineHost::set_module_error(const std::string& source_dir, const std::string& module,
                                       const std::optional<std::string>& error,
                                       const std::optional<std::string>& only_over) {
  auto& store = *state_->store;
  auto flows = store.list_flows_filtered(std::nullopt, std::nullopt);
  if (!flows) return;
  for (const auto& f : *flows) {
    // Both must match, because the same module name may exist under another source directory.
    if (f.module != module || f.source_dir != source_dir) continue;
    if (only_over && f.error != only_over) continue;
    best_effort("noting a flow's error", tolvane_store::set_flow_error(store, f.id, error));
    // Read again so that the published flow carries the error just written and not the one from
    // the list.
    auto again = store.get_flow(f.id);
    if (again && *again)
      state_->stream.publish("flow.registered", std::to_string(f.id), value_of(flows::decorate(*state_, **again)));
  }
}

std::expected<void, ApiError> StateEngineHost::local_path(std::int64_t run_id, const std::string& path) {
  auto r = state_->store->get_run(run_id);
  if (!r) return std::unexpected(ApiError::from(r.error()));
  // A run that is gone counts as success with no event; there is no run left to note the path on.
  if (!*r) return {};
  json::Object payload;
  payload["path"] = path;
  payload["host"] = (*r)->host ? json::Value(*(*r)->host) : json::Value(nullptr);
  best_effort("recording run.local_path_on_worker",
              state_->record_event("run.local_path_on_worker", run_id, (*r)->flow_id, json::Value(std::move(payload))));
  return {};
}

// ---- Lease check for other endpoints ------------------------------------------------------

std::expected<std::optional<std::int64_t>, ApiError> check_lease(const std::shared_ptr<AppState>& state,
                                                                 std::int64_t run_id, std::optional<std::int64_t> given) {
  // Without a lease there is nothing to compare, so the answer is empty and the store is not read.
  if (!given) return std::optional<std::int64_t>{};
  StateEngineHost host(state, pool_of(*state));
  TV_LET(auto stored, host.stored_lease(run_id));
  // Any difference is refused, a higher number as well as a lower one. A run with no stored lease
  // accepts the given one.
  if (stored && *stored != *given) return std::unexpected(stale_lease(*given, run_id, *stored));
  return given;
}

// ---- Supervision loop ----------------------------------------------------------------------

namespace {

// Runs the cycle tick, pass, timer, tick. The timer is set when a pass has ended, so passes never
// overlap: a pass of 2 seconds puts the next one about 2.5 seconds after its start. The loop owns
// itself through the callback that is pending at the moment; `mu_` guards `stopped_` and the two
// stored functions.
class SupervisionLoop : public std::enable_shared_from_this<SupervisionLoop> {
 public:
  SupervisionLoop(std::shared_ptr<AppState> state, std::shared_ptr<Supervisor> pool, Executor& rt)
      : pool_(std::move(pool)), host_(std::move(state)), rt_(rt) {}

  void start() {
    // The stop hook holds the loop weakly, so a hook still registered with the runtime does not
    // keep a finished loop alive.
    std::weak_ptr<SupervisionLoop> weak = weak_from_this();
    auto unregister = rt_.on_stop([weak] {
      if (auto self = weak.lock()) self->stop();
    });
    {
      std::lock_guard lk(mu_);
      unregister_ = std::move(unregister);
    }
    tick();
  }

 private:
  void tick() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
    }
    // A pass makes blocking store calls through `host_`, so it goes to the blocking pool and does
    // not hold up the timer.
    rt_.blocking([self = shared_from_this()] { self->pass(); });
  }

  void pass() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
    }
    // A failed pass is logged and the next one is still scheduled; without the catch a single
    // error would end supervision.
    try {
      pool_->supervise_once(host_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tolvane: supervision pass failed: %s\n", e.what());
    }
    std::lock_guard lk(mu_);
    // Checked under the same lock that guards `cancel_`: a stop during the pass is seen here, and
    // one that comes later finds the timer to cancel.
    if (stopped_) return;
    // The timer holds the loop between passes; stopping cancels it.
    cancel_ = rt_.after(std::chrono::milliseconds(500), [self = shared_from_this()] { self->tick(); });
  }

  void stop() {
    std::function<void()> cancel;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      // Taken out under the lock but called after it is released, since `tick` takes `mu_` too and
      // a cancel that waited for it would deadlock. A second stop finds it empty. A pass already
      // running is not interrupted; it ends without setting a timer.
      cancel = std::exchange(cancel_, nullptr);
    }
    if (cancel) cancel();
  }

  std::shared_ptr<Supervisor> pool_;
  LifecycleSupervision host_;
  Executor& rt_;
  std::mutex mu_;
  bool stopped_ = false;
  std::function<void()> cancel_;
  std::function<void()> unregister_;
};

}  // namespace

void start_supervision_loop(const std::shared_ptr<AppState>& state, Executor& rt) {
  auto pool = pool_of(*state);
  if (!pool) return;
  // Nobody keeps the pointer: the queued pass and then the timer hold the loop, and it goes away
  // when neither is left.
  std::make_shared<SupervisionLoop>(state, pool, rt)->start();
}


}  // namespace tolvane_server
