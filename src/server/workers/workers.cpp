// Remote workers: drift verdicts, registration, heartbeats, statistics, state commands, the
// worker list and the timeline.
#include "server/workers/workers.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

#include "core/expected.hpp"
#include "core/model/flow_options.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "server/engines/engine_host.hpp"
#include "server/engines/fingerprint.hpp"
#include "server/engines/supervisor.hpp"
#include "server/runs/dispatch.hpp"
#include "server/state.hpp"
#include "store/store.hpp"
#include "store/workers.hpp"

namespace tolvane_server::workers {

namespace json = tolvane_core::json;
namespace text = tolvane_core::text;
namespace sw = tolvane_store::workers;
using tolvane_core::Worker;

namespace {

// One instance for the whole process, so evaluate and evaluate_stored compare a worker's hashes
// with the same source of server fingerprints.
Fingerprints& fingerprints() {
  static Fingerprints f;
  return f;
}

// The `register` flag tells the worker to register again. Heartbeats answer with this conflict;
// operations on a worker picked by id answer with the 404 below.
ApiError unknown_worker() {
  return ApiError::conflict(json::Value::object({{"error", "unknown worker"}, {"register", true}}));
}

ApiError worker_not_found() { return ApiError::not_found("worker not found"); }

// "2.14.1" gives "2". Without a dot, find returns npos and the whole text is the major version.
std::string_view major_of(std::string_view version) { return version.substr(0, version.find('.')); }

// Several flows can live in one module, which should be listed once. The search is linear and
// keeps the order of insertion.
void add_once(std::vector<std::string>& list, const std::string& text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

// Clamps instead of wrapping: 0 and -3 become 1, and a number too large for the type becomes its
// maximum.
unsigned to_unsigned(std::int64_t n) {
  if (n < 1) return 1;
  return n > std::numeric_limits<unsigned>::max() ? std::numeric_limits<unsigned>::max() : static_cast<unsigned>(n);
}

// Answers the minimum for an overflow in either direction. That is right only while `b` is not
// negative, as in views(), where it is the size of a list.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  return __builtin_sub_overflow(a, b, &r) ? std::numeric_limits<std::int64_t>::min() : r;
}

// The mirror case: the maximum is the right answer only for a `b` that is not negative, such as
// the hour added in timeline_next.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::int64_t>::max() : r;
}

std::int64_t wall_now() { return std::max<std::int64_t>(tolvane_core::now_micros(), 0); }

// The event carries the id and, for a forgotten worker, the deleted flag. It holds no state or
// counts.
void publish_updated(AppState& state, std::int64_t id, bool deleted = false) {
  json::Object data;
  data["id"] = id;
  if (deleted) data["deleted"] = true;
  state.stream.publish("worker.updated", std::to_string(id), json::Value(std::move(data)));
}

Result<Worker> load_worker(AppState& state, std::int64_t id) {
  auto w = sw::get_worker(*state.store, id);
  if (!w) return std::unexpected(ApiError::from(w.error()));
  if (!*w) return std::unexpected(worker_not_found());
  return std::move(**w);
}

// The runs a forgotten worker's engines still held end as their engines were lost: cancelled
// when a cancel was asked for, else crashed (and retried as any crashed run is).
void handle_lost_runs(const StatePtr& state, const std::vector<std::int64_t>& runs) {
  for (auto run_id : runs) {
    auto r = state->index.get(run_id);
    // A run that has already ended keeps its result. One the index does not know falls through to
    // crash_run, since there is no cancel request to read.
    if (r && tolvane_core::is_terminal(r->state.type)) continue;
    if (r && r->cancel_requested) {
      best_effort("cancelling a run",
                  state->transition_run(
                      run_id, tolvane_core::State::make(tolvane_core::StateType::Cancelled).with_message("cancelled"),
                      false));
    } else {
      dispatch::crash_run(state, run_id, "the worker that ran it was forgotten");
    }
    state->supervisor->run_finished(run_id);
  }
}

// Engines the pool still lists under a worker that has neither a slot nor a row: engines of a
// registration that was forgotten, which went on asking for work under their old engine ids
// until their worker registered again. They go from the pool; a run one of them held ends as
// it does when its worker is forgotten. Worker ids are never given twice, so such an id cannot
// come back to life under a new registration.
void drop_forgotten_engines(AppState& state, Supervisor& pool) {
  std::set<std::int64_t> slots;
  for (const auto& r : pool.workers_snapshot()) slots.insert(r.worker_id);
  // A set of worker ids, so a worker with several leftover engines is handled once. Engines whose
  // location names no worker are passed over.
  std::set<std::int64_t> orphans;
  for (const auto& e : pool.engines_snapshot())
    if (e.location.worker && !slots.contains(*e.location.worker)) orphans.insert(*e.location.worker);
  for (auto w : orphans) {
    auto row = sw::get_worker(*state.store, w);
    // Only a read that succeeds and finds no row counts as forgotten. After a store error the
    // engines stay, and the next registration tries again.
    if (!row || *row) continue;
    auto held = pool.remove_worker(w);
    if (auto self = state.self_ref(); self && !held.empty()) handle_lost_runs(self, held);
  }
}

}  // namespace

// Held while a worker's state is changed in the store and the pool together. Without it, a
// heartbeat could read "online", lose the race to a drain, and then put "online" back into the
// pool.
std::mutex& state_lock() {
  static std::mutex mu;
  return mu;
}

// ---- Drift ------------------------------------------------------------------------------------

Result<Verdict> evaluate(AppState& state, const std::vector<WorkerFlow>& flows) {
  auto all = state.store->list_flows_filtered(std::nullopt, std::nullopt);
  if (!all) return std::unexpected(ApiError::from(all.error()));
  // Keys and pointers refer into `all`, so that list must stay alive and unchanged for as long as
  // the map is used.
  std::map<std::pair<std::string_view, std::string_view>, const tolvane_core::Flow*> by_key;
  for (const auto& f : *all) by_key.emplace(std::make_pair(std::string_view(f.project), std::string_view(f.name)), &f);
  Verdict v;
  for (const auto& entry : flows) {
    auto it = by_key.find({entry.project, entry.flow});
    if (it == by_key.end()) {
      v.refused.push_back(entry.project + "/" + entry.flow);
      continue;
    }
    const tolvane_core::Flow& f = *it->second;
    // Kept even when the hash turns out to differ, so that evaluate_stored can judge it again
    // after the server's own code has changed.
    v.module_hashes.emplace_back(f.id, entry.module_hash);
    // A module for which the server gets no fingerprint counts as drift. So does a flow that the
    // worker has under another module name, even with an equal hash.
    auto fp = fingerprints().get(f.source_dir, f.module);
    if (fp && *fp == entry.module_hash && entry.module == f.module)
      v.runnable.insert(f.id);
    else
      add_once(v.drift, f.module);
  }
  // Sorted so that the answer does not depend on the order in which the worker listed its flows.
  std::stable_sort(v.drift.begin(), v.drift.end());
  std::stable_sort(v.refused.begin(), v.refused.end());
  return v;
}

// Judges the hashes from the last registration or flow update against the server's present
// fingerprints, so a verdict can change without the worker sending anything. There is no refused
// list, because refused flows have no id and were not stored.
Result<StoredVerdict> evaluate_stored(AppState& state, std::int64_t worker_id) {
  auto rows = sw::worker_flow_details(*state.store, worker_id);
  if (!rows) return std::unexpected(ApiError::from(rows.error()));
  StoredVerdict v;
  for (const auto& [flow_id, source_dir, module, hash] : *rows) {
    auto fp = fingerprints().get(source_dir, module);
    if (fp && *fp == hash)
      v.runnable.insert(flow_id);
    else
      add_once(v.drift, module);
  }
  std::stable_sort(v.drift.begin(), v.drift.end());
  return v;
}

// ---- Registration -----------------------------------------------------------------------------

std::optional<std::string> forwarded_address(std::optional<std::string_view> forwarded_for,
                                             std::optional<std::string_view> real_ip) {
  // A forwarded_for value wins by being present: if it proves unusable, real_ip is not tried.
  std::optional<std::string_view> value = forwarded_for ? forwarded_for : real_ip;
  if (!value) return std::nullopt;
  // One control or non-ASCII byte anywhere rejects the whole value, even behind the first comma.
  // Otherwise `a, b` gives `a`.
  for (unsigned char c : *value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
  std::string_view first = text::trim_ascii_space(value->substr(0, value->find(',')));
  if (first.empty()) return std::nullopt;
  return std::string(first);
}

// Writes nothing, and register_worker does not repeat these checks, so they have to run before it.
Result<void> check_registration(const AppState& state, const RegisterBody& body) {
  if (!state.config.token)
    return std::unexpected(
        ApiError::forbidden("remote workers need a server token: set [server] token or start serve with --token"));
  if (major_of(body.version) != major_of(state.config.version))
    return std::unexpected(ApiError::conflict(json::Value::object(
        {{"error", "worker version " + body.version + " and server version " + state.config.version +
                       " differ in their major version"}})));
  const std::string_view name = text::trim_ascii_space(body.name);
  if (name.empty()) return std::unexpected(ApiError::unprocessable("a worker needs a name"));
  // The comparison ignores case and outer spaces, so " Server " is refused too. timeline() looks
  // up runs by host name and uses "server" for the server itself; a worker of that name would mix
  // the two.
  if (text::iequals(name, "server"))
    return std::unexpected(ApiError::unprocessable(
        "\"server\" names the server's own processors; start the worker with another --name"));
  return {};
}

Result<RegisterResponse> register_worker(AppState& state, RegisterBody body, std::optional<std::string> address) {
  // Evaluated before the first write, so a failure to list the flows leaves no half-registered
  // worker.
  TV_LET(auto verdict, evaluate(state, body.flows));
  // Replaces any `address` the worker put into its own metadata.
  if (address) body.meta["address"] = std::move(*address);
  const std::string name(text::trim_ascii_space(body.name));
  const std::int64_t cpus = std::max<std::int64_t>(body.cpus, 1);
  // With 8 cpus, 0 processors become 1 and 12 become 8. cpus was raised to at least 1 above, so
  // the upper bound is never below the lower one.
  const std::int64_t processors = body.processors <= 0 ? 1 : std::min(body.processors, cpus);
  auto id = sw::register_worker(*state.store, name, body.version, cpus, processors, body.labels, body.shared_paths,
                                body.meta);
  if (!id) return std::unexpected(ApiError::from(id.error()));
  // The state comes from the stored row and not from the body, which has none. Both the pool and
  // the answer use it.
  TV_LET(auto row, load_worker(state, *id));
  if (auto f = sw::set_worker_flows(*state.store, *id, verdict.module_hashes); !f)
    return std::unexpected(ApiError::from(f.error()));
  if (auto pool = pool_of(state)) {
    // The pool learns of the worker only after its row and flows are stored. The cleanup comes
    // after the sync, when this worker already has its slot.
    pool->sync_worker(row.id, row.name, to_unsigned(row.processors), row.state, verdict.runnable);
    drop_forgotten_engines(state, *pool);
  }
  json::Object payload;
  payload["worker_id"] = row.id;
  payload["name"] = row.name;
  payload["version"] = row.version;
  // Copies, because the verdict's own lists are moved into the answer further down.
  json::Array refused(verdict.refused.begin(), verdict.refused.end());
  json::Array drift(verdict.drift.begin(), verdict.drift.end());
  payload["refused"] = std::move(refused);
  payload["drift"] = std::move(drift);
  best_effort("recording worker.registered",
              state.record_event("worker.registered", std::nullopt, std::nullopt, json::Value(std::move(payload))));
  publish_updated(state, row.id);
  RegisterResponse out{row.id, kHeartbeatSecs, row.state, std::move(verdict.refused), std::move(verdict.drift)};
  // Comes after the sync, so that the supervisor counts the new worker's processors.
  state.supervisor->ensure_capacity();
  return out;
}

// ---- Heartbeat --------------------------------------------------------------------------------

Result<HeartbeatResponse> heartbeat(AppState& state, std::int64_t worker_id, HeartbeatBody body) {
  // This row is the worker as it was before the heartbeat. Its old state is needed again below, to
  // notice a return from offline.
  auto first = sw::get_worker(*state.store, worker_id);
  if (!first) return std::unexpected(ApiError::from(first.error()));
  if (!*first) return std::unexpected(unknown_worker());
  const Worker& row = **first;
  auto pool = pool_of(state);

  if (body.flows) {
    // New hashes are stored before evaluate_stored runs below, so the verdict for this heartbeat
    // already rests on them. The broken marks are cleared only once that write has succeeded.
    TV_LET(auto verdict, evaluate(state, *body.flows));
    if (auto f = sw::set_worker_flows(*state.store, worker_id, verdict.module_hashes); !f)
      return std::unexpected(ApiError::from(f.error()));
    if (pool) pool->clear_broken(worker_id);
  }
  TV_LET(auto stored, evaluate_stored(state, worker_id));

  std::string new_state;
  {
    std::lock_guard lk(state_lock());
    // Read again under the lock, because an operator may have drained the worker while the
    // fingerprints were compared. If the row has vanished since, the earlier state stands in.
    auto again = sw::get_worker(*state.store, worker_id);
    if (!again) return std::unexpected(ApiError::from(again.error()));
    new_state = *again ? (*again)->state : row.state;
    // A heartbeat shows that the worker is back, so only "offline" changes; "draining" stays as it
    // is.
    if (new_state == "offline") new_state = "online";
    if (pool) pool->sync_worker(worker_id, row.name, to_unsigned(row.processors), new_state, stored.runnable);
  }

  std::optional<std::vector<json::Value>> commands;
  if (pool) commands = pool->worker_heartbeat(worker_id, body.engines);
  // Empty when there is no pool or the pool does not know the worker. Past this line the pool
  // exists, which give_back relies on.
  if (!commands) return std::unexpected(unknown_worker());
  // From here on a failure hands the commands back, so the next heartbeat delivers them.
  auto give_back = [&](ApiError e) -> Result<HeartbeatResponse> {
    pool->return_commands(worker_id, std::move(*commands));
    return std::unexpected(std::move(e));
  };

  json::Array drift(stored.drift.begin(), stored.drift.end());
  // Saved with the metadata, which is where views() finds the drift list later.
  body.meta["drift"] = std::move(drift);
  if (auto t = sw::touch_worker(*state.store, worker_id, body.meta); !t) return give_back(ApiError::from(t.error()));
  // Tests the state from before this heartbeat, so the return is announced once and ordinary
  // heartbeats stay silent.
  if (row.state == "offline") publish_updated(state, worker_id);
  auto st = stats(state, row);
  if (!st) return give_back(std::move(st.error()));
  HeartbeatResponse out;
  out.commands = std::move(*commands);
  out.state = std::move(new_state);
  out.drift = std::move(stored.drift);
  out.stats = std::move(*st);
  return out;
}

// ---- Statistics -------------------------------------------------------------------------------

Result<HeartbeatStats> stats(AppState& state, const Worker& worker) {
  HeartbeatStats out;
  out.since = worker.registered_at;
  // The JSON integer may be held as signed or unsigned. An unsigned one above the int64 maximum is
  // ignored, which leaves the registration time.
  if (auto it = worker.meta.find("started_at"); it != worker.meta.end()) {
    if (const auto* i = it->second.if_int()) out.since = *i;
    else if (const auto* u = it->second.if_uint(); u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      out.since = static_cast<std::int64_t>(*u);
  }
  auto groups = sw::runs_by_flow_on_host(*state.store, worker.name, out.since, 200);
  if (!groups) return std::unexpected(ApiError::from(groups.error()));
  for (auto& g : *groups)
    out.by_flow.push_back(FlowStats{std::move(g.flow), g.completed, g.failed, g.crashed, g.cancelled, g.running,
                                    g.last_completed_at});
  auto pool = pool_of(state);
  // Without a pool the counts by flow are still answered, with an empty engine list.
  if (!pool) return out;
  const std::vector<Engine> engines = pool->worker_engines(worker.id);
  const MonoTime now = pool->mono_now();
  std::vector<std::int64_t> run_ids;
  for (const auto& e : engines)
    if (e.current_run) run_ids.push_back(*e.current_run);
  std::unordered_map<std::int64_t, std::string> names;
  if (!run_ids.empty()) {
    // A failed lookup costs only the flow names: the engines are still listed, with `flow` left
    // empty.
    if (auto n = state.store->flow_names(run_ids)) names = std::move(*n);
  }
  for (const auto& e : engines) {
    EngineStats s;
    s.engine_id = e.id;
    s.slot = e.slot;
    s.module = e.key.module;
    s.status = e.status();
    s.run_id = e.current_run;
    if (e.current_run)
      if (auto it = names.find(*e.current_run); it != names.end()) s.flow = it->second;
    // Counts from the start of the run, or of the engine when it has no run. A run that began at
    // 30,000,000 with the clock at 90,000,000 gives 60 seconds. A start later than the clock gives
    // 0, not a huge unsigned number.
    const MonoTime from = e.current_run && e.run_since ? *e.run_since : e.started;
    s.since_secs = now > from ? static_cast<std::uint64_t>((now - from) / 1'000'000) : 0;
    out.engines.push_back(std::move(s));
  }
  return out;
}

// ---- Worker list ------------------------------------------------------------------------------

Result<std::vector<WorkerView>> views(AppState& state) {
  // The stored list decides which workers appear. The pool only overrides the state and adds the
  // engine counts, so a worker without a slot keeps its stored state and shows zeros.
  std::unordered_map<std::int64_t, WorkerRow> live;
  if (auto pool = pool_of(state))
    for (auto& r : pool->workers_snapshot()) live.emplace(r.worker_id, std::move(r));
  auto counts = sw::worker_flow_counts(*state.store);
  if (!counts) return std::unexpected(ApiError::from(counts.error()));
  std::unordered_map<std::int64_t, std::int64_t> flow_count(counts->begin(), counts->end());
  auto stored = sw::list_workers(*state.store);
  if (!stored) return std::unexpected(ApiError::from(stored.error()));
  std::vector<WorkerView> out;
  out.reserve(stored->size());
  for (auto& w : *stored) {
    WorkerView v;
    if (auto it = live.find(w.id); it != live.end()) {
      w.state = it->second.state;
      v.running = it->second.running;
      v.idle = it->second.idle;
    }
    // Taken whole or not at all: a single element that is not a string leaves the drift list
    // empty.
    if (auto it = w.meta.find("drift"); it != w.meta.end() && it->second.is_array()) {
      std::vector<std::string> drift;
      bool ok = true;
      for (const auto& e : it->second.as_array()) {
        if (!e.is_string()) {
          ok = false;
          break;
        }
        drift.push_back(e.as_string());
      }
      if (ok) v.drift = std::move(drift);
    }
    auto fc = flow_count.find(w.id);
    // 12 stored flows and 2 drifted modules show as 10. The subtraction counts modules, and a
    // negative result becomes 0.
    const std::int64_t n = sat_sub(fc == flow_count.end() ? 0 : fc->second, static_cast<std::int64_t>(v.drift.size()));
    v.flows = n > 0 ? static_cast<std::uint64_t>(n) : 0;
    // Moved last, since the id and the metadata are read above.
    v.worker = std::move(w);
    out.push_back(std::move(v));
  }
  return out;
}

// ---- State commands ---------------------------------------------------------------------------

Result<std::vector<WorkerView>> set_state(AppState& state, std::int64_t worker_id, const std::string& new_state) {
  TV_LET(auto row, load_worker(state, worker_id));
  if (row.state == "offline")
    return std::unexpected(ApiError::conflict(json::Value::object({{"error", "the worker is offline"}})));
  {
    std::lock_guard lk(state_lock());
    // The store goes first: if that write fails, the pool keeps its old state and no command is
    // sent.
    if (auto w = sw::set_worker_state(*state.store, worker_id, new_state); !w)
      return std::unexpected(ApiError::from(w.error()));
    if (auto pool = pool_of(state)) pool->set_worker_slot_state(worker_id, new_state);
  }
  // Any state other than "draining" is sent as a resume, and the text itself is not checked here.
  state.supervisor->command_worker(worker_id,
                                   json::Value::object({{"cmd", new_state == "draining" ? "drain" : "resume"}}));
  publish_updated(state, worker_id);
  state.supervisor->ensure_capacity();
  return views(state);
}

Result<void> leave(AppState& state, std::int64_t worker_id) {
  // Loaded only for the 404; the row itself is not used.
  TV_TRY(load_worker(state, worker_id));
  auto pool = pool_of(state);
  {
    std::lock_guard lk(state_lock());
    if (auto w = sw::set_worker_state(*state.store, worker_id, "offline"); !w)
      return std::unexpected(ApiError::from(w.error()));
    if (pool) pool->take_offline_now(worker_id);
  }
  // Asked from the pool after the worker went offline there. Without a pool or a known name the
  // event carries null.
  std::optional<std::string> name = pool ? pool->worker_name(worker_id) : std::nullopt;
  json::Object payload;
  payload["worker_id"] = worker_id;
  payload["name"] = name ? json::Value(*name) : json::Value(nullptr);
  payload["left"] = true;
  best_effort("recording worker.offline",
              state.record_event("worker.offline", std::nullopt, std::nullopt, json::Value(std::move(payload))));
  publish_updated(state, worker_id);
  state.supervisor->ensure_capacity();
  return {};
}

Result<void> forget(const StatePtr& state, std::int64_t worker_id) {
  TV_LET(auto row, load_worker(*state, worker_id));
  auto pool = pool_of(*state);
  std::string current = row.state;
  // The pool's state outranks the stored one, so a worker that the pool still counts as live
  // cannot be forgotten.
  if (pool)
    for (const auto& r : pool->workers_snapshot())
      if (r.worker_id == worker_id) current = r.state;
  if (current != "offline")
    return std::unexpected(ApiError::conflict(json::Value::object(
        {{"error", "only an offline worker can be forgotten; drain it and stop its process first"}})));
  std::vector<std::int64_t> held;
  if (pool) held = pool->remove_worker(worker_id);
  // The result is checked only after the held runs have been ended. Their engines have already
  // left the pool, so those runs must end even when the delete fails.
  auto deleted = sw::delete_worker(*state->store, worker_id);
  handle_lost_runs(state, held);
  if (!deleted) return std::unexpected(ApiError::from(deleted.error()));
  publish_updated(*state, worker_id, true);
  return {};
}

Result<std::vector<WorkerView>> patch(AppState& state, std::int64_t worker_id, const WorkerPatch& body) {
  TV_LET(auto row, load_worker(state, worker_id));
  // Refuses where registration would clamp: with 8 CPUs, 1 to 8 pass, while 0 and 9 are errors.
  if (body.processors < 1 || body.processors > row.cpus)
    return std::unexpected(ApiError::unprocessable("processors must be between 1 and " + std::to_string(row.cpus) +
                                                   ", the worker's CPU count"));
  if (auto w = sw::set_worker_processors(*state.store, worker_id, body.processors); !w)
    return std::unexpected(ApiError::from(w.error()));
  if (auto pool = pool_of(state)) pool->set_worker_slot_processors(worker_id, to_unsigned(body.processors));
  state.supervisor->ensure_capacity();
  return views(state);
}

// ---- Timeline ---------------------------------------------------------------------------------

Result<std::vector<TimelineRun>> timeline_next(AppState& state, const std::optional<std::set<std::int64_t>>& runnable) {
  std::vector<std::int64_t> in_line;
  if (auto pool = pool_of(state)) in_line = pool->runs_in_line(200);
  const std::int64_t now = wall_now();
  // 3,600,000,000 microseconds are one hour.
  const std::int64_t horizon = sat_add(now, 3'600'000'000);
  auto candidates = sw::timeline_runs_by_id(*state.store, in_line);
  if (!candidates) return std::unexpected(ApiError::from(candidates.error()));
  auto due = sw::timeline_runs_due(*state.store, now, horizon, 100);
  if (!due) return std::unexpected(ApiError::from(due.error()));
  for (auto& d : *due) candidates->push_back(std::move(d));

  // Options are loaded only when there is a filter, since they serve only the runs_on test below.
  std::unordered_map<std::int64_t, json::Object> options;
  if (runnable) {
    std::vector<std::int64_t> flow_ids;
    for (const auto& c : *candidates) flow_ids.push_back(c.flow_id);
    // unique removes only neighbours that are equal, so the ids have to be sorted first.
    std::sort(flow_ids.begin(), flow_ids.end());
    flow_ids.erase(std::unique(flow_ids.begin(), flow_ids.end()), flow_ids.end());
    auto opts = sw::flow_options_of(*state.store, flow_ids);
    if (!opts) return std::unexpected(ApiError::from(opts.error()));
    for (auto& [id, o] : *opts) options.emplace(id, std::move(o));
  }
  auto sort_time = [](const tolvane_store::TimelineRunRow& r) { return r.scheduled_time.value_or(r.created_at); };
  std::stable_sort(candidates->begin(), candidates->end(), [&](const auto& a, const auto& b) {
    // The id breaks ties. It also puts a run that came from both queries next to its copy, which
    // the check for `previous` below depends on.
    return std::make_pair(sort_time(a), a.id) < std::make_pair(sort_time(b), b.id);
  });
  std::vector<TimelineRun> out;
  std::optional<std::int64_t> previous;
  for (const auto& c : *candidates) {
    if (previous && *previous == c.id) continue;
    previous = c.id;
    if (runnable) {
      if (!runnable->contains(c.flow_id)) continue;
      auto o = options.find(c.flow_id);
      // A flow without loaded options is left out, as its runs_on cannot be read. One bound to
      // "server" is left out because a remote worker cannot take it.
      if (o == options.end()) continue;
      auto fo = tolvane_core::FlowOptions::from_map(o->second);
      if (fo.runs_on && *fo.runs_on == "server") continue;
    }
    out.push_back(TimelineRun{c.id, c.flow_name, std::nullopt, std::nullopt, sort_time(c), std::nullopt});
    // Counted after filtering, so the limit of 20 covers only runs that this host can take.
    if (out.size() >= 20) break;
  }
  return out;
}

Result<Timeline> timeline(AppState& state, std::int64_t id, std::optional<std::uint32_t> hours) {
  Timeline out;
  // Id 0 stands for the server's own processors and has no row to load.
  if (id == 0) {
    out.host = "server";
  } else {
    TV_LET(auto row, load_worker(state, id));
    out.host = row.name;
  }
  // 6 hours by default and 48 at most; 6 hours give 21,600,000,000 microseconds. The cast comes
  // before the multiplication, which would not fit in 32 bits.
  const std::int64_t window = static_cast<std::int64_t>(std::min<std::uint32_t>(hours.value_or(6), 48)) * 3'600'000'000;
  out.since = wall_now() - window;
  auto past = sw::runs_on_host(*state.store, out.host, out.since, 2000);
  if (!past) return std::unexpected(ApiError::from(past.error()));
  for (auto& [run_id, flow, processor, st, start, end] : *past)
    out.runs.push_back(TimelineRun{run_id, std::move(flow), processor, std::move(st), start, end});
  // Stays empty for the server, so timeline_next lists its candidates without a filter.
  std::optional<std::set<std::int64_t>> runnable;
  if (id != 0) {
    TV_LET(auto v, evaluate_stored(state, id));
    runnable = std::move(v.runnable);
  }
  TV_LET(auto next, timeline_next(state, runnable));
  out.next = std::move(next);
  return out;
}

}  // namespace tolvane_server::workers
