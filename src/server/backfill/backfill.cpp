#include "server/backfill/backfill.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <unordered_set>

#include "core/expected.hpp"
#include "core/json/write.hpp"
#include "core/model/flow_options.hpp"
#include "core/state.hpp"
#include "server/runs/dispatch.hpp"
#include "server/state.hpp"
#include "store/read/filter.hpp"
#include "store/read/query.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server::backfill {

namespace json = tolvane_core::json;
using tolvane_core::Flow;
using tolvane_core::FlowOptions;
using tolvane_core::Run;
using tolvane_core::State;
using tolvane_core::StateName;
using tolvane_core::StateType;
using tolvane_core::schedule::Backfill;

namespace {

constexpr std::uint64_t kPage = 500;

std::string tag_of(std::int64_t id) { return "backfill:" + std::to_string(id); }

template <class W>
void write_status(W& w, const BackfillStatus& s) {
  const Backfill& b = s.backfill;
  w.begin_object();
  w.field("id", b.id);
  w.field("external_id", b.external_id.to_string());
  w.field("flow_id", b.flow_id);
  w.field("parameter", b.parameter);
  w.field("start_value", b.start_value);
  w.field("end_value", b.end_value);
  w.field("interval_secs", b.interval_secs);
  w.field("concurrency", b.concurrency);
  w.field("total", b.total);
  w.field("extra_parameters", b.extra_parameters);
  w.field("cancelled", b.cancelled);
  w.field("created_at", b.created_at);
  w.key("counts");
  w.begin_object();
  for (const auto& [name, n] : s.counts) w.field(name, n);
  w.end_object();
  w.field("tag", s.tag);
  w.end_object();
}

// One page of a backfill's runs in run id order, optionally of one state type.
std::expected<tolvane_store::read::RunsPage, tolvane_store::StoreError> page_of(
    tolvane_store::Store& store, std::int64_t backfill_id, std::optional<std::string> state_type,
    std::optional<std::int64_t> cursor) {
  tolvane_store::read::ListRunsFilter f;
  f.backfill_id = backfill_id;
  f.state_type = std::move(state_type);
  f.sort = "created_asc";
  f.limit = kPage;
  f.cursor = cursor;
  return store.list_runs(f);
}

// The run's value of the backfilled parameter; empty when it is missing or not a string.
std::string value_of(const Run& run, const std::string& parameter) {
  auto it = run.parameters.find(parameter);
  if (it == run.parameters.end() || !it->second.is_string()) return {};
  return it->second.as_string();
}

QueuedRun queue_entry(const StatePtr& state, const Flow& flow, const FlowOptions& opts, const EngineKey& key,
                      const Run& run) {
  QueuedRun q;
  q.key = key;
  q.needs = dispatch::run_needs(state, flow, opts, run);
  q.run_id = run.id;
  q.priority = run.priority;
  q.order_time = run.scheduled_time.value_or(run.created_at);
  q.flow_id = flow.id;
  q.worker_ok = !(opts.runs_on && *opts.runs_on == "server");
  return q;
}

// Takes the backfill off the list of those waiting for their prefilter answer; true when it was
// on it.
bool stop_waiting(AppState& state, std::int64_t backfill_id) {
  auto& w = *state.prefilter_waits;
  bool was = false;
  {
    std::lock_guard lk(w.mu);
    was = w.waiting.erase(backfill_id) > 0;
  }
  if (was) w.cv.notify_all();
  return was;
}

// Waits for the engine's prefilter answer up to the configured limit; without an answer the
// runs are queued as if the flow had no bulk-completion handler. The waiting thread holds the
// server state only for that queueing, and ends when the server state is gone.
void await_prefilter(const StatePtr& state, std::int64_t backfill_id, const Flow& flow) {
  auto waits = state->prefilter_waits;
  {
    std::lock_guard lk(waits->mu);
    waits->waiting.insert(backfill_id);
  }
  std::weak_ptr<AppState> weak = state;
  std::weak_ptr<SupervisorPort> pool = state->supervisor;
  const auto limit =
      std::chrono::seconds(std::min<std::uint64_t>(state->config.bulk_complete_timeout_secs, 86'400ull * 365));
  auto body = [weak, pool, waits, backfill_id, flow, limit] {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Ends the wait without queueing once the server stops or its state is gone.
    auto ended = [&] {
      auto st = weak.lock();
      return !st || st->stopping.load();
    };
    std::unique_lock lk(waits->mu);
    for (;;) {
      if (!waits->waiting.contains(backfill_id)) {
        waits->takers.erase(backfill_id);
        return;
      }
      lk.unlock();
      const bool gone = ended();
      lk.lock();
      if (gone) {
        waits->waiting.erase(backfill_id);
        waits->takers.erase(backfill_id);
        return;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      // The engine that took the job ended without answering: no answer is coming.
      if (auto t = waits->takers.find(backfill_id); t != waits->takers.end()) {
        const std::string engine_id = t->second;
        lk.unlock();
        auto p = pool.lock();
        const bool engine_gone = p && p->engine_ended(engine_id);
        lk.lock();
        if (!waits->waiting.contains(backfill_id)) continue;  // answered meanwhile
        if (engine_gone) break;
      }
      waits->cv.wait_for(lk, std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                           std::chrono::milliseconds(250)));
    }
    waits->waiting.erase(backfill_id);
    waits->takers.erase(backfill_id);
    lk.unlock();
    auto st = weak.lock();
    if (st && !st->stopping.load()) enqueue_all(st, backfill_id, flow, {});
  };
  // A stopped server starts no wait: its runs stay queued in the store for the next start.
  if (!state->helpers.start("tolvane-bfwait", std::move(body))) stop_waiting(*state, backfill_id);
}

}  // namespace

std::string to_json(const BackfillStatus& s) {
  return json::write_to_string([&](json::Writer& w) { write_status(w, s); });
}

std::string to_json(const std::vector<BackfillStatus>& list) {
  return json::write_to_string([&](json::Writer& w) {
    w.begin_array();
    for (const auto& s : list) write_status(w, s);
    w.end_array();
  });
}

json::Value to_value(const BackfillStatus& s) {
  return json::build_value([&](json::ValueBuilder& b) { write_status(b, s); });
}

json::Value bulk_job(std::int64_t flow_id, std::int64_t backfill_id) {
  json::Object job;
  job["backfill_id"] = backfill_id;
  job["flow_id"] = flow_id;
  job["kind"] = "bulk_complete";
  return json::Value(std::move(job));
}

// ---- Status ----

std::expected<BackfillStatus, ApiError> status_of(AppState& state, std::int64_t backfill_id) {
  auto b = state.store->get_backfill(backfill_id);
  if (!b) return std::unexpected(ApiError::from(b.error()));
  if (!*b) return std::unexpected(ApiError::not_found("backfill not found"));
  auto counts = state.store->backfill_counts(backfill_id);
  if (!counts) return std::unexpected(ApiError::from(counts.error()));
  BackfillStatus s;
  s.backfill = std::move(**b);
  for (auto& [name, n] : *counts) s.counts[name] = n;
  s.tag = tag_of(backfill_id);
  return s;
}

std::expected<std::vector<BackfillStatus>, ApiError> list_statuses(AppState& state,
                                                                   std::optional<std::int64_t> flow_id) {
  auto rows = state.store->list_backfills(flow_id);
  if (!rows) return std::unexpected(ApiError::from(rows.error()));
  std::vector<BackfillStatus> out;
  if (rows->empty()) return out;
  std::vector<std::int64_t> ids;
  ids.reserve(rows->size());
  for (const auto& b : *rows) ids.push_back(b.id);
  auto counts = state.store->backfill_counts_many(ids);
  if (!counts) return std::unexpected(ApiError::from(counts.error()));
  std::unordered_map<std::int64_t, std::map<std::string, std::int64_t>> by_id;
  for (auto& [id, name, n] : *counts) by_id[id][name] = n;
  out.reserve(rows->size());
  for (auto& b : *rows) {
    BackfillStatus s;
    s.tag = tag_of(b.id);
    if (auto it = by_id.find(b.id); it != by_id.end()) s.counts = std::move(it->second);
    s.backfill = std::move(b);
    out.push_back(std::move(s));
  }
  return out;
}

// ---- Creation ----

std::expected<Written, ApiError> write_backfill(AppState& state, const WriteInput& in) {
  const Flow& flow = *in.flow;
  tolvane_store::writer::CreateBackfillRuns cmd;
  cmd.backfill.flow_id = flow.id;
  cmd.backfill.parameter = in.parameter;
  cmd.backfill.start_value = in.values.front();
  cmd.backfill.end_value = in.values.back();
  cmd.backfill.interval_secs = in.interval_secs;
  cmd.backfill.concurrency = in.concurrency;
  cmd.backfill.total = static_cast<std::int64_t>(in.values.size());
  cmd.backfill.extra_parameters = json::write_to_string([&](json::Writer& w) { w.value(in.extra_parameters); });
  cmd.tags = flow.tags;
  cmd.force = in.force;

  // The parameter object: schema defaults, then the extra parameters, then the value.
  json::Object base;
  if (const json::Object* schema = flow.parameter_schema.if_object()) {
    auto props = schema->find("properties");
    if (props != schema->end() && props->second.is_object()) {
      for (const auto& [name, prop] : props->second.as_object()) {
        const json::Object* po = prop.if_object();
        if (!po) continue;
        if (auto d = po->find("default"); d != po->end()) base[name] = d->second;
      }
    }
  }
  for (const auto& [k, v] : in.extra_parameters) base[k] = v;

  const State first = State::make(StateType::Scheduled);
  cmd.runs.reserve(in.values.size());
  json::Object params = base;
  for (const auto& value : in.values) {
    params[in.parameter] = json::Value(value);
    tolvane_store::writer::CreateRun r;
    r.flow_id = flow.id;
    r.name = flow.name + "-";
    for (char c : value)
      if (c != ':') r.name += c;
    r.parameters = json::write_to_string([&](json::Writer& w) { w.value(params); });
    r.priority = in.priority;
    r.state = first;
    cmd.runs.push_back(std::move(r));
  }
  auto creations = std::make_shared<Creations>();
  using Made = std::expected<tolvane_store::writer::CreatedBackfill, tolvane_store::StoreError>;
  auto created = state.store->write([&](tolvane_store::Connection& c) -> Made {
    TV_LET(auto made, tolvane_store::writer::create_backfill_runs(c, cmd));
    std::vector<std::int64_t> ids;
    ids.reserve(made.runs.size());
    for (const auto& r : made.runs) ids.push_back(r.first);
    auto begun = state.index.begin_creations(ids, first.type);
    creations->clear();
    creations->reserve(begun.size());
    for (std::size_t i = 0; i < ids.size(); ++i) creations->emplace(ids[i], std::move(begun[i]));
    return made;
  });
  if (!created) {
    creations->clear();
    return std::unexpected(ApiError::from(created.error()));
  }
  return Written{created->backfill_id, created->runs.size(), std::move(creations)};
}

std::expected<BackfillStatus, ApiError> create_backfill_inner(const StatePtr& state, const Flow& flow,
                                                              const BackfillBody& body) {
  TV_LET(auto plan, plan_backfill_with(*state->store, flow, body));
  const std::int64_t concurrency = body.concurrency && *body.concurrency >= 2 ? *body.concurrency : 1;
  const FlowOptions opts = FlowOptions::from_map(flow.options);

  WriteInput in;
  in.flow = &flow;
  in.parameter = body.parameter;
  in.values = std::move(plan.values);
  in.interval_secs = plan.interval_secs;
  in.concurrency = concurrency;
  in.extra_parameters = body.extra_parameters;
  in.priority = opts.priority;
  in.force = body.force;
  TV_LET(auto written, write_backfill(*state, in));
  const std::int64_t backfill_id = written.backfill_id;
  const std::size_t count = written.count;
  auto creations = std::move(written.creations);

  state->supervisor->set_total(tag_of(backfill_id), static_cast<double>(concurrency));
  const bool bulk = opts.has_bulk_complete && !body.force;
  // Registration goes on after the answer, on a helper thread that the server joins when it
  // stops. Until it has queued them the runs are Scheduled in the store, which is all the answer
  // shows: a restart queues them, and a cancel waits for the registration to end.
  // An entry lives only while its registration runs.
  auto regs = state->backfill_registrations;
  {
    std::lock_guard lk(regs->mu);
    regs->running.insert(backfill_id);
  }
  auto registered = [regs, backfill_id] {
    {
      std::lock_guard lk(regs->mu);
      regs->running.erase(backfill_id);
    }
    regs->cv.notify_all();
  };
  const bool started =
      state->helpers.start("tolvane-bfreg", [weak = std::weak_ptr<AppState>(state), backfill_id, flow, count, bulk,
                                             registered, creations] {
        // The entry goes however the registration ends, a throw included: a cancel waits for it.
        struct Ends {
          const decltype(registered)& fn;
          ~Ends() { fn(); }
        } ends{registered};
        if (auto st = weak.lock()) register_backfill(st, backfill_id, flow, count, bulk, creations);
        creations->clear();
      });
  if (!started) {
    creations->clear();
    registered();  // a stopping server: the next start queues the runs
  }
  return status_of(*state, backfill_id);
}

void register_backfill(const StatePtr& state, std::int64_t backfill_id, const Flow& flow, std::size_t count,
                       bool bulk, const std::shared_ptr<Creations>& creations) {
  const EngineKey key = EngineKey::from_flow(flow);
  std::optional<std::int64_t> cursor;
  for (;;) {
    // A stopping server leaves the rest Scheduled in the store; its next start queues them.
    if (state->stopping.load()) return;
    auto page = page_of(*state->store, backfill_id, std::nullopt, cursor);
    if (!page) break;
    // A run is counted in the state it was created in: a change of it since, which the page may
    // show already, counts its own move when it reaches the index.
    for (const auto& run : page->items) {
      auto c = creations->find(run.id);
      if (c == creations->end()) continue;
      state->index.insert_created(run, key, c->second);
      creations->erase(c);
    }
    if (!page->next_cursor) break;
    cursor = page->next_cursor;
  }
  json::Object data;
  data["backfill_id"] = backfill_id;
  data["count"] = static_cast<std::int64_t>(count);
  data["flow_id"] = flow.id;
  state->stream.publish("backfill.created", std::to_string(backfill_id), json::Value(std::move(data)));
  if (bulk) {
    await_prefilter(state, backfill_id, flow);
    state->supervisor->enqueue_job(key, bulk_job(flow.id, backfill_id));
    state->supervisor->ensure_capacity();
    return;
  }
  enqueue_all(state, backfill_id, flow, {});
}

// ---- Queueing ----

void enqueue_all(const StatePtr& state, std::int64_t backfill_id, const Flow& flow,
                 const std::vector<std::string>& skip) {
  auto b = state->store->get_backfill(backfill_id);
  if (!b || !*b) return;
  const Backfill& bf = **b;
  const FlowOptions opts = FlowOptions::from_map(flow.options);
  const EngineKey key = EngineKey::from_flow(flow);
  auto& sup = *state->supervisor;
  sup.set_total(tag_of(backfill_id), static_cast<double>(std::max<std::int64_t>(bf.concurrency, 1)));
  dispatch::set_flow_total(*state, flow, opts);
  const std::unordered_set<std::string> skipped(skip.begin(), skip.end());

  std::optional<std::int64_t> cursor;
  for (;;) {
    if (state->stopping.load()) return;
    auto page = page_of(*state->store, backfill_id, "Scheduled", cursor);
    if (!page) return;
    std::vector<QueuedRun> entries;
    entries.reserve(page->items.size());
    for (const auto& run : page->items) {
      if (!skipped.empty() && skipped.contains(value_of(run, bf.parameter))) {
        best_effort("skipping an already complete backfill run", state->transition_run(
            run.id, State::named(StateName::Skipped).with_message("already complete (bulk_complete)"), false));
        continue;
      }
      entries.push_back(queue_entry(state, flow, opts, key, run));
    }
    sup.enqueue_many(std::move(entries));
    if (!page->next_cursor) break;
    cursor = page->next_cursor;
  }
  sup.ensure_capacity();
}

std::expected<std::size_t, ApiError> prefilter(const StatePtr& state, std::int64_t backfill_id,
                                               const std::vector<std::string>& skip) {
  auto b = state->store->get_backfill(backfill_id);
  if (!b) return std::unexpected(ApiError::from(b.error()));
  if (!*b) return std::unexpected(ApiError::not_found("backfill not found"));
  auto flow = state->store->get_flow((*b)->flow_id);
  if (!flow) return std::unexpected(ApiError::from(flow.error()));
  if (!*flow) return std::unexpected(ApiError::not_found("flow not found"));
  (void)stop_waiting(*state, backfill_id);
  enqueue_all(state, backfill_id, **flow, skip);
  return skip.size();
}

// ---- Cancel ----

namespace {

// An open run that the cancel ends itself, with the state type it had.
struct DirectCancel {
  std::int64_t id;
  StateType type;
};

// What the cancel found open: the runs it ends itself, and their flow.
struct OpenRuns {
  std::vector<DirectCancel> direct;
  std::optional<std::int64_t> flow_id;
};

// Waits for the backfill's registration to end: one still under way could queue runs after the
// cancel has ended them. A stopping server's registration queues nothing more, so the wait ends
// when the server stops, too.
void await_registration(AppState& state, std::int64_t backfill_id) {
  auto& regs = *state.backfill_registrations;
  std::unique_lock lk(regs.mu);
  while (regs.running.contains(backfill_id) && !state.stopping.load())
    regs.cv.wait_for(lk, std::chrono::milliseconds(100));
}

// A run an engine holds goes to Cancelling through the run transition and stays with its engine.
void ask_engine_to_cancel(AppState& state, std::int64_t run_id) {
  best_effort("cancelling a run", state.transition_run(run_id, State::make(StateType::Cancelling), false));
  state.index.with_write([&](ActiveIndex::Inner& in) {
    auto it = in.runs.find(run_id);
    if (it == in.runs.end()) return;
    it->second.cancel_requested = true;
    if (!it->second.cancel_requested_at) it->second.cancel_requested_at = std::chrono::steady_clock::now();
    state.index.set_waiting(in, run_id, index::awaits_event(it->second.state));
  });
}

// Walks the backfill's runs: those an engine holds are asked to cancel, the other open ones are
// left for the cancel to end itself.
OpenRuns sort_open_runs(AppState& state, std::int64_t backfill_id) {
  OpenRuns open;
  std::optional<std::int64_t> cursor;
  for (;;) {
    auto page = page_of(*state.store, backfill_id, std::nullopt, cursor);
    if (!page) break;
    for (const auto& run : page->items) {
      const StateType t = run.state.type;
      if (tolvane_core::is_terminal(t)) continue;
      open.flow_id = run.flow_id;
      const bool held_type = t == StateType::Running || t == StateType::Paused || t == StateType::Cancelling;
      if (held_type && run.engine_pid) {
        ask_engine_to_cancel(state, run.id);
        continue;
      }
      open.direct.push_back({run.id, t});
    }
    if (!page->next_cursor) break;
    cursor = page->next_cursor;
  }
  return open;
}

// Takes the runs out of the queue, so that no engine can take one of them any more, and out of
// the timers; answers their ids. A run an engine took between the page read and the dequeue is
// executing: it is asked to cancel like the others an engine holds, so its grants stay until its
// engine ends it, and it leaves `direct`.
std::vector<std::int64_t> withdraw(AppState& state, std::vector<DirectCancel>& direct) {
  auto& sup = *state.supervisor;
  std::vector<std::int64_t> ids;
  ids.reserve(direct.size());
  for (const auto& d : direct) ids.push_back(d.id);
  sup.dequeue_many(ids);
  std::vector<DirectCancel> still;
  still.reserve(direct.size());
  for (const auto& d : direct) {
    if (sup.run_held(d.id)) ask_engine_to_cancel(state, d.id);
    else still.push_back(d);
  }
  direct = std::move(still);
  ids.clear();
  for (const auto& d : direct) ids.push_back(d.id);
  for (auto id : ids) state.timer.remove_run_events(id);
  return ids;
}

// After a cancel that ended nothing: the unstarted runs go back into the queue, so that none is
// left outside the queue and the timers.
void requeue_unstarted(const StatePtr& state, const OpenRuns& open) {
  if (!open.flow_id) return;
  auto& store = *state->store;
  auto flow = store.get_flow(*open.flow_id);
  if (!flow || !*flow) return;
  const FlowOptions opts = FlowOptions::from_map((*flow)->options);
  const EngineKey key = EngineKey::from_flow(**flow);
  std::vector<QueuedRun> back;
  for (const auto& d : open.direct) {
    if (d.type != StateType::Scheduled && d.type != StateType::Pending) continue;
    auto run = store.get_run(d.id);
    if (!run || !*run) continue;
    const StateType now = (*run)->state.type;
    if (now != StateType::Scheduled && now != StateType::Pending) continue;
    back.push_back(queue_entry(state, **flow, opts, key, **run));
  }
  auto& sup = *state->supervisor;
  sup.enqueue_many(std::move(back));
  sup.ensure_capacity();
}


}  // namespace

std::expected<BackfillStatus, ApiError> cancel_backfill_inner(const StatePtr& state, std::int64_t backfill_id) {
  auto b = state->store->get_backfill(backfill_id);
  if (!b) return std::unexpected(ApiError::from(b.error()));
  if (!*b) return std::unexpected(ApiError::not_found("backfill not found"));
  await_registration(*state, backfill_id);
  best_effort("cancelling a backfill", tolvane_store::cancel_backfill(*state->store, backfill_id));
  (void)stop_waiting(*state, backfill_id);

  OpenRuns open = sort_open_runs(*state, backfill_id);
  if (open.direct.empty()) return status_of(*state, backfill_id);
  const std::vector<std::int64_t> ids = withdraw(*state, open.direct);
  // One write command for them all; the index follows each run from the state the store moved
  // it from (an engine's claim or a forced change may have moved it since its page was read),
  // as a run transition's does.
  auto moved = state->transition_many(ids, State::make(StateType::Cancelled).with_message("backfill cancelled"));
  if (!moved) {
    requeue_unstarted(state, open);
    return status_of(*state, backfill_id);
  }
  for (auto id : *moved) state->supervisor->run_finished(id);

  json::Object data;
  data["backfill_id"] = backfill_id;
  data["cancelled"] = static_cast<std::int64_t>(moved->size());
  state->stream.publish("backfill.updated", std::to_string(backfill_id), json::Value(std::move(data)));
  state->supervisor->ensure_capacity();
  return status_of(*state, backfill_id);
}

// ---- Component schemas ----

tolvane_core::openapi::NamedSchemas backfill_body_components() {
  using tolvane_core::openapi::Schema;
  Schema body = Schema::object();
  body.prop("parameter", Schema::string(), true)
      .prop("start", Schema::string().describe("First value of a range; not needed with `values`."))
      .prop("end", Schema::string().describe("Last value of a range, inclusive; not needed with `values`."))
      .prop("values",
            Schema::array(Schema::string()).describe("Explicit parameter values instead of a range, in this order."))
      .prop("missing_only", Schema::boolean().describe("Leave out values whose latest run Completed."))
      .prop("force", Schema::boolean().describe(
                         "A restatement: runs ignore targets, caches, checkpoints and `bulk_complete`."))
      .prop("interval", Schema::any().describe("Seconds, or a shorthand like `1d`, `12h`, `30m`. Default one day."))
      .prop("concurrency", Schema::nullable(Schema::int64()))
      .prop("extra_parameters", Schema::object())
      .prop("reverse", Schema::boolean());
  return {{"BackfillBody", std::move(body)}};
}

tolvane_core::openapi::NamedSchemas prefilter_body_components() {
  using tolvane_core::openapi::Schema;
  Schema body = Schema::object();
  body.prop("skip", Schema::array(Schema::string()), true);
  return {{"PrefilterBody", std::move(body)}};
}

tolvane_core::openapi::NamedSchemas backfill_status_components() {
  using tolvane_core::openapi::Schema;
  Schema own = Schema::object();
  own.prop("counts", Schema::map_of(Schema::int64()), true).prop("tag", Schema::string(), true);
  tolvane_core::openapi::NamedSchemas out{{"BackfillStatus", Schema::all_of({Schema::ref("Backfill"), std::move(own)})}};
  for (auto& c : tolvane_core::schedule::backfill_components()) out.push_back(std::move(c));
  return out;
}

}  // namespace tolvane_server::backfill
