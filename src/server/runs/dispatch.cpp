#include "server/runs/dispatch.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "core/json/write.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/unique.hpp"
#include "server/runs/run_create.hpp"
#include "server/state.hpp"
#include "store/read/query.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server::dispatch {

namespace json = tolvane_core::json;
namespace text = tolvane_core::text;
using tolvane_core::Flow;
using tolvane_core::FlowOptions;
using tolvane_core::Run;
using tolvane_core::State;
using tolvane_core::StateName;
using tolvane_core::StateType;

namespace {

std::int64_t saturating_micros(double seconds) {
  double v = seconds * 1'000'000.0;
  if (std::isnan(v)) return 0;
  if (v > 9.223372036854775e18) return std::numeric_limits<std::int64_t>::max();
  if (v < -9.223372036854775e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

State with_details(State s, json::Object details) {
  s.details = std::move(details);
  return s;
}

json::Object obj(std::initializer_list<std::pair<std::string_view, json::Value>> entries) {
  json::Object o;
  for (const auto& [k, v] : entries) o.emplace(std::string(k), v);
  return o;
}

}  // namespace

std::string flow_pool(const Flow& f) { return "flow:" + f.project + "/" + f.name; }

bool name_is_terminal(std::string_view name) {
  if (auto t = tolvane_core::parse_state_type(name)) return tolvane_core::is_terminal(*t);
  auto sub = tolvane_core::parse_state_name(name);
  return sub == StateName::Cached || sub == StateName::Skipped || sub == StateName::Replayed ||
         sub == StateName::TimedOut;
}

std::int64_t effective_priority(const StatePtr& state, const Run& run) {
  std::int64_t p = run.priority;
  auto g = state->dep_graph();
  if (auto it = g->find(run.flow_id); it != g->end()) p = std::max(p, it->second->inherited_priority);
  return p;
}

Needs run_needs(const StatePtr& state, const Flow& flow, const FlowOptions& opts, const Run& run) {
  Needs needs;
  for (const auto& [name, v] : opts.resources) {
    double amount = 0;
    if (!v.is_number() || !v.get_f64(amount)) continue;
    needs.emplace_back(tolvane_core::render_template(name, run.parameters), amount);
  }
  for (const auto& tag : run.tags) {
    std::string pool = "tag:" + tag;
    if (!state->supervisor->pool_counts(pool)) continue;
    bool present = false;
    for (const auto& n : needs) present = present || n.first == pool;
    if (!present) needs.emplace_back(pool, 1.0);
  }
  if (opts.max_concurrent && *opts.max_concurrent > 0) needs.emplace_back(flow_pool(flow), 1.0);
  if (run.backfill_id) needs.emplace_back("backfill:" + std::to_string(*run.backfill_id), 1.0);
  return needs;
}

void supersede(const StatePtr& state, std::int64_t flow_id, const Run& run) {
  std::string message = "superseded by run " + std::to_string(run.id);
  for (const auto& e : state->index.active_runs_of(flow_id)) {
    if (e.id == run.id || tolvane_core::is_terminal(e.state.type)) continue;
    if (e.state.type == StateType::Running || e.engine_pid) {
      best_effort("cancelling an overlapping run",
                  state->transition_run(e.id, State::make(StateType::Cancelling).with_message(message), false));
      state->index.with_write([&](ActiveIndex::Inner& in) {
        auto it = in.runs.find(e.id);
        if (it == in.runs.end()) return;
        it->second.cancel_requested = true;
        if (!it->second.cancel_requested_at) it->second.cancel_requested_at = std::chrono::steady_clock::now();
        state->index.set_waiting(in, e.id, index::awaits_event(it->second.state));
      });
    } else {
      state->supervisor->dequeue(e.id);
      state->timer.remove_run_events(e.id);
      best_effort("cancelling an overlapping run",
                  state->transition_run(e.id, State::make(StateType::Cancelled).with_message(message), false));
    }
  }
}

bool awaiting_retry(const State& s) {
  return s.type == StateType::Scheduled && s.has_name(StateName::AwaitingRetry);
}

std::int64_t retry_due(const State& s) {
  auto it = s.details.find("retry_at");
  if (it != s.details.end() && it->second.is_int()) return it->second.as_int();
  return tolvane_core::now_micros();
}

namespace {

// Whether a queued run of the flow leaves the flow's other runs as they are.
bool has_buffered_run(const StatePtr& state, const Flow& flow, const Run& run) {
  return state->index.any_active(flow.id, [&](const index::ActiveRun& e) {
    if (e.id == run.id || e.engine_pid) return false;
    auto t = e.state.type;
    return t == StateType::Scheduled || t == StateType::Pending || t == StateType::Paused || t == StateType::Cancelling;
  });
}

// The flow's concurrency limit: without room for the run, its overlap policy decides. Answers
// false when the policy ended the new run (skipped or cancelled); "cancel_old" supersedes the
// flow's other runs, "buffer_one" skips the run while another waits in the queue.
bool admit_overlap(const StatePtr& state, const Run& run, const Flow& flow, const FlowOptions& opts) {
  if (!opts.max_concurrent || *opts.max_concurrent <= 0) return true;
  set_flow_total(*state, flow, opts);
  if (state->supervisor->free_units(flow_pool(flow)) + 1e-9 >= 1.0) return true;
  const std::string& policy = opts.on_overlap;
  if (policy == "skip") {
    best_effort("skipping a run while another is active",
        state->transition_run(run.id, State::named(StateName::Skipped).with_message("previous run still active"),
                              false));
    best_effort("recording run.skipped",
                state->record_event("run.skipped", run.id, flow.id,
                                    json::Value(obj({{"reason", "previous run still active"}}))));
    return false;
  }
  if (policy == "cancel_new") {
    best_effort("cancelling a run while another is active",
        state->transition_run(run.id, State::make(StateType::Cancelled).with_message("previous run still active"),
                              false));
    return false;
  }
  if (policy == "cancel_old") {
    supersede(state, flow.id, run);
  } else if (policy == "buffer_one" && has_buffered_run(state, flow, run)) {
    State skipped = with_details(State::named(StateName::Skipped).with_message("a run is already queued"),
                                 obj({{"reason", "buffered"}}));
    best_effort("skipping a buffered run", state->transition_run(run.id, std::move(skipped), false));
    best_effort("recording run.skipped",
                state->record_event("run.skipped", run.id, flow.id, json::Value(obj({{"reason", "buffered"}}))));
    return false;
  }
  return true;
}

// A run waits for a start at most its flow's start deadline after its creation; a scheduled run
// has the schedule's own, and a run queued again for its retry started in time once already.
void arm_start_deadline(const StatePtr& state, const Run& run, const FlowOptions& opts) {
  if (!run.schedule_id && !awaiting_retry(run.state) && opts.start_deadline && *opts.start_deadline > 0)
    state->timer.push(sat_add(run.created_at, saturating_micros(*opts.start_deadline)),
                      TimerEvent{TimerKind::StartDeadline, run.id});
}

// A run that ran on a worker before (or whose parent did) is held for that worker for a while.
std::optional<std::pair<std::int64_t, std::int64_t>> worker_hold(const StatePtr& state, const Run& run,
                                                                 bool server_only) {
  std::optional<std::string> host = run.host;
  if (!host && run.parent_run_id) {
    auto parent = state->store->get_run(*run.parent_run_id);
    if (parent && *parent) host = (*parent)->host;
  }
  if (!host || *host == "server" || server_only) return std::nullopt;
  auto wid = state->supervisor->worker_by_name(*host);
  if (!wid) return std::nullopt;
  return std::make_pair(*wid, sat_add(tolvane_core::now_micros(), 10'000'000));
}

}  // namespace

void set_flow_total(AppState& state, const Flow& flow, const FlowOptions& opts) {
  if (opts.max_concurrent && *opts.max_concurrent > 0)
    state.supervisor->set_total(flow_pool(flow), static_cast<double>(*opts.max_concurrent));
}

void set_backfill_total(const StatePtr& state, const Run& run) {
  if (!run.backfill_id) return;
  auto b = state->store->backfill_concurrency(*run.backfill_id);
  if (b && *b)
    state->supervisor->set_total("backfill:" + std::to_string(*run.backfill_id),
                                 static_cast<double>(std::max<std::int64_t>(**b, 1)));
}

void enqueue_run(const StatePtr& state, const Run& run, const Flow& flow) {
  if (tolvane_core::is_terminal(run.state.type)) return;
  auto opts = FlowOptions::from_map(flow.options);
  if (!admit_overlap(state, run, flow, opts)) return;
  set_backfill_total(state, run);
  arm_start_deadline(state, run, opts);
  std::int64_t prio = effective_priority(state, run);
  if (prio != run.priority)
    best_effort("setting a run's priority", tolvane_store::set_run_priority(*state->store, run.id, prio));
  EngineKey key = EngineKey::from_flow(flow);
  key.nice = EngineKey::nice_for(prio);
  const bool server_only = opts.runs_on && *opts.runs_on == "server";
  auto pinned = worker_hold(state, run, server_only);

  QueuedRun q;
  q.run_id = run.id;
  q.flow_id = flow.id;
  q.priority = prio;
  q.order_time = run.scheduled_time.value_or(run.created_at);
  q.key = std::move(key);
  q.needs = run_needs(state, flow, opts, run);
  q.worker_ok = !server_only;
  q.pinned_to = pinned;
  state->supervisor->enqueue_and_ensure_capacity(std::move(q));
}

// ---- Downstream triggering ----

namespace {

bool skipped_by(const State& s, std::initializer_list<std::string_view> reasons) {
  if (!s.has_name(StateName::Skipped)) return false;
  auto it = s.details.find("reason");
  if (it == s.details.end() || !it->second.is_string()) return false;
  for (auto r : reasons)
    if (it->second.as_string() == r) return true;
  return false;
}

json::Value map_value(const json::Value& v, const Run& r) {
  if (!v.is_string()) return v;
  std::string t(text::trim_ascii_space(v.as_string()));
  if (t.size() < 4 || !t.starts_with("{{") || !t.ends_with("}}")) return v;
  std::string expr(text::trim_ascii_space(std::string_view(t).substr(2, t.size() - 4)));
  constexpr std::string_view kParams = "run.parameters.";
  if (expr.starts_with(kParams)) {
    auto it = r.parameters.find(std::string_view(expr).substr(kParams.size()));
    return it == r.parameters.end() ? json::Value(nullptr) : it->second;
  }
  if (expr == "run.id") return json::Value(r.id);
  if (expr == "run.name") return json::Value(r.name);
  if (expr == "run.external_id") return json::Value(r.external_id.to_string());
  return v;
}

// A flow that runs after another: its record, its options and the names of its upstream flows.
struct Dependent {
  Flow flow;
  FlowOptions opts;
  std::vector<std::string> upstreams;
};

// What the fan-in of a keyed dependent found once every upstream flow has a finished run for the
// key's value: that value's text form and the "flow.fan_in" event's payload.
struct FanIn {
  std::string key_text;
  json::Object payload;
  bool upstream_skipped = false;  // one of those runs was skipped
};

// The ids of the flows that run after the flow.
std::vector<std::int64_t> downstream_of(const StatePtr& state, std::int64_t flow_id) {
  auto g = state->dep_graph();
  auto it = g->find(flow_id);
  if (it == g->end()) return {};
  return it->second->downstream;
}

// The flow `flow_id` as a dependent of `upstream`; none when it cannot be read, has an error, or
// no longer names `upstream` in its "after".
std::optional<Dependent> dependent_of(tolvane_store::Store& store, std::int64_t flow_id, const Flow& upstream) {
  auto loaded = store.get_flow(flow_id);
  if (!loaded || !*loaded) return std::nullopt;
  auto opts = FlowOptions::from_map((*loaded)->options);
  if (!opts.after || (*loaded)->error) return std::nullopt;
  auto ups = opts.after->upstreams();
  if (std::find(ups.begin(), ups.end(), upstream.name) == ups.end()) return std::nullopt;
  return Dependent{std::move(**loaded), std::move(opts), std::move(ups)};
}

// The fan-in of a dependent with a key, for the key's value in the upstream run `R`: none when `R`
// lacks the key, an upstream flow is missing or has no Completed (or Skipped) run for the value
// yet, or the dependent has a run for it already.
std::optional<FanIn> keyed_fan_in(tolvane_store::Store& store, const Dependent& d, const Run& R) {
  const std::string& key = *d.opts.after->key;
  auto kv = R.parameters.find(key);
  if (kv == R.parameters.end()) return std::nullopt;
  FanIn out;
  out.key_text = tolvane_store::read::param_text(kv->second);
  std::vector<std::int64_t> up_ids;
  for (const auto& name : d.upstreams) {
    auto f = store.get_flow_by_key(d.flow.project, name);
    if (!f || !*f) return std::nullopt;
    up_ids.push_back((*f)->id);
  }
  json::Array satisfied;
  for (std::int64_t uid : up_ids) {
    auto r = store.latest_run_with_param_text(uid, key, out.key_text);
    if (!r || !*r) return std::nullopt;
    const Run& ur = **r;
    if (ur.state.type != StateType::Completed && !ur.state.has_name(StateName::Skipped)) return std::nullopt;
    satisfied.push_back(json::Value(ur.id));
    if (skipped_by(ur.state, {"upstream", "user"})) out.upstream_skipped = true;
  }
  auto existing = store.latest_run_with_param_text(d.flow.id, key, out.key_text);
  if (existing && *existing) return std::nullopt;
  out.payload = obj({{"flow", d.flow.name}, {"key", key}, {"project", d.flow.project},
                     {"upstream_runs", json::Value(std::move(satisfied))}, {"value", kv->second}});
  return out;
}

// The dependent run's parameters: those of `R` that the dependent declares, then the mapped
// parameters of its "after", then the declared defaults of the rest.
json::Object dependent_parameters(const Dependent& d, const Run& R) {
  json::Object params;
  const json::Object* props = nullptr;
  if (auto* schema = d.flow.parameter_schema.if_object()) {
    auto p = schema->find("properties");
    if (p != schema->end() && p->second.is_object() && !p->second.as_object().empty()) props = &p->second.as_object();
  }
  if (props)
    for (const auto& [name, _] : *props)
      if (auto it = R.parameters.find(name); it != R.parameters.end()) params[name] = it->second;
  for (const auto& [name, v] : d.opts.after->parameters) params[name] = map_value(v, R);
  if (props)
    for (const auto& [name, schema] : *props) {
      if (params.contains(name) || !schema.is_object()) continue;
      if (auto def = schema.as_object().find("default"); def != schema.as_object().end()) params[name] = def->second;
    }
  return params;
}

// The create command of the dependent run: named for the key's value or for `R`, Skipped when
// an upstream run was, and unique by the flow's own rule, else one run per key value or per
// upstream run.
tolvane_store::writer::CreateRun dependent_create(const Dependent& d, const Run& R, const json::Object& params,
                                                  const FanIn* fan_in, bool skip) {
  const Flow& D = d.flow;
  tolvane_store::writer::CreateRun cr;
  cr.flow_id = D.id;
  if (fan_in) {
    std::string v = fan_in->key_text;
    for (char& c : v)
      if (c == ' ' || c == '/' || c == ':') c = '-';
    cr.name = D.name + "-" + *d.opts.after->key + "-" + v;
  } else {
    cr.name = D.name + "-after-" + R.name;
  }
  cr.parameters = json::to_string(json::Value(params));
  json::Array tags;
  for (const auto& t : D.tags) tags.push_back(json::Value(t));
  cr.tags = json::to_string(json::Value(std::move(tags)));
  cr.priority = d.opts.priority;
  cr.created_by = "run:" + std::to_string(R.id);
  if (skip) {
    cr.state = with_details(State::named(StateName::Skipped).with_message("upstream run " + R.name + " was skipped"),
                            obj({{"reason", "upstream"}, {"upstream_run", R.id}}));
  } else {
    cr.state = State::make(StateType::Scheduled);
  }
  if (d.opts.unique) {
    cr.unique = runs::unique_check_for(D, params, nullptr);
  } else if (fan_in) {
    // One fan-in run per key value, in any state: the existing-run check of the fan-in only sees
    // runs that carry the key parameter, which a downstream flow need not declare.
    cr.unique = tolvane_store::writer::UniqueCheck{
        "flow:" + std::to_string(D.id) + "|fan_in:" + *d.opts.after->key + "=" + fan_in->key_text + "|", {},
        std::nullopt};
  } else {
    cr.unique = tolvane_store::writer::UniqueCheck{
        "flow:" + std::to_string(D.id) + "|dep:" + std::to_string(R.id) + "|", {}, std::nullopt};
  }
  return cr;
}

// Stores the dependent run and answers it as stored; none when it was not created (a debounced
// key moves its Scheduled holder to a later start with these parameters instead).
std::optional<AppState::NewRun> store_dependent_run(const StatePtr& state, const Dependent& d,
                                                    tolvane_store::writer::CreateRun cr, const json::Object& params) {
  auto& store = *state->store;
  auto created = state->create_run(std::move(cr));
  if (!created) {
    const auto* held = created.error().get<tolvane_store::error::UniqueConflict>();
    if (held && d.opts.unique && d.opts.unique->on_conflict == "debounce")
      if (auto h = store.get_run(held->existing); h && *h)
        (void)runs::debounce_holder(state, std::move(**h), params, *d.opts.unique);
    return std::nullopt;
  }
  return std::move(*created);
}

// Starts the dependent's run after the upstream run `R`, when its fan-in (if keyed) is complete.
void trigger_dependent(const StatePtr& state, const Dependent& d, const Run& R, unsigned depth) {
  bool skip = skipped_by(R.state, {"upstream", "user"});
  // Decisions for one downstream flow are serialised: two upstream completions at the same
  // moment would otherwise both find the fan-in satisfied and create two runs for one key.
  // The lock is released once the run is stored, before anything that may trigger further
  // flows, so locks of different flows are never held together.
  auto lock = state->downstream_lock(d.flow.id);
  std::unique_lock guard(*lock);
  std::optional<FanIn> fan_in;
  if (d.opts.after->key) {
    fan_in = keyed_fan_in(*state->store, d, R);
    if (!fan_in) return;
    skip = skip || fan_in->upstream_skipped;
  }
  json::Object params = dependent_parameters(d, R);
  auto cr = dependent_create(d, R, params, fan_in ? &*fan_in : nullptr, skip);
  auto stored = store_dependent_run(state, d, std::move(cr), params);
  if (!stored) return;
  const Run& new_run = stored->run;
  state->index.insert_created(new_run, EngineKey::from_flow(d.flow), stored->created);
  guard.unlock();
  state->publish_run(new_run, stored->created.move);
  stored->created = {};
  state->emit_run_event(new_run);
  if (fan_in) {
    fan_in->payload["run_id"] = new_run.id;
    best_effort("recording flow.fan_in",
                state->record_event("flow.fan_in", new_run.id, d.flow.id, json::Value(std::move(fan_in->payload))));
  }
  if (skip) {
    if (depth < 32) trigger_dependents_at(state, d.flow, new_run, depth + 1);
  } else {
    enqueue_run(state, new_run, d.flow);
  }
}

}  // namespace

void trigger_dependents_at(const StatePtr& state, const Flow& U, const Run& R, unsigned depth) {
  for (std::int64_t d_id : downstream_of(state, U.id))
    if (auto d = dependent_of(*state->store, d_id, U)) trigger_dependent(state, *d, R, depth);
}

// ---- Failure windows, crashes, timeouts ----

void disable_window(const StatePtr& state, std::int64_t flow_id, const FlowOptions& opts, std::int64_t run_id) {
  if (!opts.disable_after || opts.disable_after->count < 1) return;
  const auto& da = *opts.disable_after;
  std::int64_t now = tolvane_core::now_micros();
  if (now < 0) now = 0;
  std::int64_t window = da.window_seconds ? saturating_micros(static_cast<double>(std::max<std::int64_t>(*da.window_seconds, 1)))
                                          : std::numeric_limits<std::int64_t>::max();
  std::size_t n = state->supervisor->record_failure(flow_id, now, window);
  if (static_cast<std::int64_t>(n) < da.count) return;
  std::int64_t until =
      sat_add(now, saturating_micros(static_cast<double>(std::max<std::int64_t>(da.persist_seconds, 1))));
  bool paused = false;
  for (const auto& s : state->scheduler->for_flow(flow_id)) {
    if (!s.active) continue;
    state->scheduler->pause(state, s.id, "disabled", until);
    paused = true;
  }
  if (!paused) return;
  state->timer.push(until, TimerEvent{TimerKind::FlowEnable, flow_id});
  json::Object payload;
  payload["failures"] = static_cast<std::int64_t>(n);
  payload["until"] = until;
  payload["window_seconds"] = da.window_seconds ? json::Value(*da.window_seconds) : json::Value(nullptr);
  best_effort("recording flow.disabled",
              state->record_event("flow.disabled", run_id, flow_id, json::Value(std::move(payload))));
  state->supervisor->clear_failures(flow_id);
}

void crash_run(const StatePtr& state, std::int64_t run_id, const std::string& text) {
  auto r = state->store->get_run(run_id);
  if (!r || !*r) return;
  auto f = state->store->get_flow((*r)->flow_id);
  if (!f || !*f) return;
  const Run& run = **r;
  const Flow& flow = **f;
  auto opts = FlowOptions::from_map(flow.options);
  std::int64_t limit = opts.crash_retries ? *opts.crash_retries : state->crash_retries.load();
  if (run.attempt < limit) {
    auto res = state->transition_run(run_id, State::make(StateType::Crashed).with_message(text), false);
    if (!res || !std::holds_alternative<Applied>(*res)) return;
    std::int64_t now = tolvane_core::now_micros();
    std::int64_t delay;
    if (state->config.fast_crash_rerun) delay = 200'000;
    else if (now < 0) delay = 5'000'000;
    else delay = 5'000'000 + (now % 10'000) * 1'000;
    state->timer.push(sat_add(now, delay), TimerEvent{TimerKind::CrashRerun, run_id});
    if (opts.has_crash_hooks) {
      json::Object job;
      job["kind"] = "hooks";
      job["run_id"] = run_id;
      job["state"] = "Crashed";
      state->supervisor->enqueue_job(EngineKey::from_flow(flow), json::Value(std::move(job)));
      state->supervisor->ensure_capacity();
    }
    return;
  }
  State failed = with_details(State::make(StateType::Failed).with_message("crash limit reached"),
                              obj({{"crash", text}}));
  best_effort("failing a run at its crash limit", state->transition_run(run_id, std::move(failed), false));
}

void flow_timeout(const StatePtr& state, std::int64_t run_id) {
  auto entry = state->index.get(run_id);
  if (!entry || entry->state.type != StateType::Running) return;
  auto r = state->store->get_run(run_id);
  if (!r || !*r) return;
  auto f = state->store->get_flow((*r)->flow_id);
  if (!f || !*f) return;
  auto opts = FlowOptions::from_map((*f)->options);
  double t = opts.timeout_seconds.value_or(0.0);
  // Taken before the transition, which frees the engine: the spawn handle of the engine when this
  // server started it. Any other engine (adopted, started by hand) is never signalled.
  const auto child = state->supervisor->own_engine(run_id);
  auto res = state->transition_run(
      run_id, State::named(StateName::TimedOut).with_message("timed out after " + json::f64_display(t) + " s"), false);
  if (!res || !std::holds_alternative<Applied>(*res)) return;
  if (entry->engine_id) {
    if (auto wid = worker_of_engine(*entry->engine_id)) {
      json::Object cmd;
      cmd["cmd"] = "cancel";
      cmd["engine_id"] = *entry->engine_id;
      cmd["run_id"] = run_id;
      state->supervisor->command_worker(*wid, json::Value(std::move(cmd)));
      return;
    }
  }
  if (!child) {
    // Not our process: the heartbeat answers tell the engine that its run is over, and its next
    // work request is told to exit.
    if (entry->engine_id) state->supervisor->give_up_engine(*entry->engine_id);
    return;
  }
  (void)child->signal(SIGTERM);
  state->helpers.start("tolvane-cancel", [state, child = *child] {
    for (int i = 0; i < 30; ++i) {
      if (state->shutdown->load() || state->stopping.load()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A child that has ended (and is reaped) is not signalled; the supervision pass removes its
    // record when it reaps it.
    if (!state->shutdown->load()) (void)child.signal(SIGKILL);
  });
}

}  // namespace tolvane_server::dispatch
