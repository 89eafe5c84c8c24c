// Action execution: every kind of rule action, on its action thread, and flow lookup by name.
#include <algorithm>

#include "core/events.hpp"
#include "core/expected.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/model/flow_options.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "server/rules/delivery.hpp"
#include "server/rules/rule_dispatcher.hpp"
#include "server/rules/runtime.hpp"
#include "server/runs/dispatch.hpp"
#include "server/runs/run_create.hpp"
#include "server/runs/validate.hpp"
#include "server/schedule/scheduler.hpp"
#include "server/state.hpp"
#include "store/read/records.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server::rules {

namespace json = tolvane_core::json;
using tolvane_core::Flow;
using tolvane_core::RuleAction;
using tolvane_core::RuleRow;
using tolvane_core::State;
using tolvane_core::StateType;
using Result = std::expected<json::Value, std::string>;

// ---- Flow lookup ----

std::expected<Flow, std::string> find_flow(const StatePtr& state, const std::string& name,
                                           const std::optional<std::string>& project) {
  // A "project/flow" name overrides the project passed in. The split is at the first slash, so
  // "etl/daily/load" gives project "etl" and flow "daily/load".
  std::optional<std::string> proj = project;
  std::string flow = name;
  if (auto slash = name.find('/'); slash != std::string::npos) {
    proj = name.substr(0, slash);
    flow = name.substr(slash + 1);
  }
  if (proj) {
    // A miss or a failed read here is not yet an error: control falls through to the lookup by
    // flow name across projects, so the given project is a preference, not a limit.
    auto f = state->store->get_flow_by_key(*proj, flow);
    if (f && *f) return std::move(**f);
  }
  auto all = state->store->flows_by_name(flow);
  if (!all) return std::unexpected(all.error().message());
  if (all->empty()) return std::unexpected("flow " + tolvane_core::quoted_form(name) + " is not registered");
  // More than one flow of that name is refused rather than picked from, since a rule would
  // otherwise act on an arbitrary project's flow. Past this check the list holds exactly one
  // entry.
  if (all->size() > 1)
    return std::unexpected("flow " + tolvane_core::quoted_form(name) + " exists in several projects; use project/flow");
  return std::move(all->front());
}

namespace {

// The project tried first when an action names a flow without a "project/" prefix. It is empty
// when the event has no flow, and find_flow then goes straight to the lookup by name.
std::optional<std::string> context_project(const RunContext& ctx) {
  if (ctx.flow) return ctx.flow->project;
  return std::nullopt;
}

// The fallback stands in only for an empty serialised text, so the stored column always holds some
// JSON text.
std::string compact_or(const json::Value& v, const char* fallback) {
  std::string t = json::to_string(v);
  return t.empty() ? std::string(fallback) : t;
}

// The time is written as JSON null when the run has no due time, so the key is always there.
json::Value run_detail(const std::string& name, std::int64_t id, std::optional<std::int64_t> at) {
  return json::Value::object(
      {{"name", name}, {"run_id", id}, {"scheduled_time", at ? json::Value(*at) : json::Value()}});
}

// Creates a run of the named flow on behalf of the rule, then arms or queues it. A unique conflict
// counts as success: the result then carries "conflict": true and the id of the run already
// holding the key.
Result run_flow(const StatePtr& state, const RuleRow& rule, const RuleAction& action, const RunContext& ctx) {
  auto flow = find_flow(state, action.flow.value_or(""), context_project(ctx));
  if (!flow) return std::unexpected(flow.error());
  const auto options = tolvane_core::FlowOptions::from_map(flow->options);

  // Schema defaults go in first and the action's own values overwrite them, so a default of 1 for
  // "n" and an action value of 5 give 5. Only top-level properties are looked at. Validation comes
  // after the merge, so a required parameter may be met by its default.
  json::Object params;
  if (const auto* schema = flow->parameter_schema.if_object()) {
    auto props = schema->find("properties");
    if (props != schema->end() && props->second.is_object())
      for (const auto& [k, v] : props->second.as_object())
        if (const auto* d = v.find("default"); v.is_object() && d) params[k] = *d;
  }
  for (const auto& [k, v] : action.parameters) params[k] = v;
  // The parameters are copied here and below, not moved, because the unique check and the debounce
  // path still need them afterwards.
  if (auto bad = validate_parameters(flow->parameter_schema, json::Value(params))) return std::unexpected(*bad);

  const std::int64_t now = tolvane_core::now_micros();
  std::optional<std::int64_t> due;
  // A positive delay wins over the debounce window, while zero or a negative one counts as no
  // delay. At 1,000,000 microseconds, a delay of 2 seconds gives 3,000,000. If neither applies,
  // the due time stays empty and the run is queued at once.
  if (action.delay && *action.delay > 0) due = tolvane_core::sat_add(now, tolvane_core::secs_to_micros(*action.delay));
  else if (options.unique && options.unique->on_conflict == "debounce") due = runs::debounce_start(options.unique);

  tolvane_store::writer::CreateRun cr;
  cr.flow_id = flow->id;
  // Flow "load" under rule 7 gives the run name "load-rule-7" and the creator "rule:7". The name
  // is not unique: each firing of the rule reuses it.
  cr.name = flow->name + "-rule-" + std::to_string(rule.id);
  cr.parameters = compact_or(json::Value(params), "{}");
  json::Array tags;
  for (const auto& t : flow->tags) tags.push_back(json::Value(t));
  cr.tags = compact_or(json::Value(std::move(tags)), "[]");
  cr.created_by = "rule:" + std::to_string(rule.id);
  cr.state = State::make(StateType::Scheduled);
  cr.scheduled_time = due;
  cr.priority = options.priority;
  cr.unique = runs::unique_check_for(*flow, params, nullptr);

  auto inserted = state->create_run(cr);
  if (inserted) {
    const tolvane_core::Run& r = inserted->run;
    // Both the index and the publish call read the creation record, so it may be cleared only
    // after them. The run itself is a separate member, so the reference to it stays valid for the
    // event and the dispatch below.
    state->index.insert_created(r, EngineKey::from_flow(*flow), inserted->created);
    state->publish_run(r, inserted->created.move);
    inserted->created = {};
    state->emit_run_event(r);
    // Exactly one of the two happens: a run with a due time waits on its timer, and one without
    // goes to the queue now.
    if (due) runs::arm_run(state, r.id, *due);
    else dispatch::enqueue_run(state, r, *flow);
    return run_detail(r.name, r.id, due);
  }
  // Only a unique conflict is handled further; other store errors become the action's failure
  // text.
  const auto* conflict = inserted.error().get<tolvane_store::error::UniqueConflict>();
  if (!conflict) return std::unexpected(inserted.error().message());
  const bool debounce = options.unique && options.unique->on_conflict == "debounce";
  auto holder = state->store->get_run(conflict->existing);
  // Under debounce the new parameters are handed to the existing run instead of creating a second
  // one. If that run cannot be read, or the policy is another one, the result below just names it.
  if (debounce && holder && *holder) {
    auto moved = runs::debounce_holder(state, **holder, params, *options.unique);
    return json::Value::object({{"conflict", true},
                                {"run_id", moved.id},
                                {"scheduled_time", moved.scheduled_time ? json::Value(*moved.scheduled_time) : json::Value()}});
  }
  return json::Value::object({{"conflict", true}, {"run_id", conflict->existing}});
}

// Cancelled at once when the run waits in the queue or no engine holds it, else asked to stop.
State cancel_target(const AppState& state, const RuleRow& rule, std::int64_t run_id, std::optional<std::int64_t> pid) {
  const bool queued = state.supervisor->run_queued(run_id);
  // Choosing the target also has an effect: the run leaves the queue here, before the caller makes
  // the transition. Call this only when the transition follows at once.
  if (queued) state.supervisor->dequeue(run_id);
  if (queued || !pid) return State::make(StateType::Cancelled).with_message("cancelled by rule " + rule.name);
  return State::make(StateType::Cancelling);
}

// Failure comes in two layers: the call itself may fail, or it may succeed with a Rejected value,
// whose reason gets the caller's prefix. On success the state name is read from the updated run,
// not from the requested target.
Result apply(const StatePtr& state, std::int64_t run_id, State target, bool force, const char* refusal) {
  auto r = state->transition_run(run_id, std::move(target), force);
  if (!r) return std::unexpected(r.error().message());
  if (auto* rej = std::get_if<Rejected>(&*r)) return std::unexpected(std::string(refusal) + rej->reason);
  const auto& run = std::get<Applied>(*r).run;
  return json::Value::object({{"run_id", run.id}, {"state", run.state.name}});
}

Result cancel_run(const StatePtr& state, const RuleRow& rule, const RunContext& ctx) {
  if (!ctx.run) return std::unexpected(std::string("event has no run to cancel"));
  const auto& run = *ctx.run;
  // A finished run is reported as success with its present state, so a rule firing late does not
  // count as failed.
  if (tolvane_core::is_terminal(run.state.type))
    return json::Value::object({{"already", run.state.name}, {"run_id", run.id}});
  return apply(state, run.id, cancel_target(*state, rule, run.id, run.engine_pid), false, "cancel rejected: ");
}

Result set_state(const StatePtr& state, const RuleAction& action, const RunContext& ctx) {
  if (!ctx.run) return std::unexpected(std::string("event has no run"));
  const std::string text = action.state_type.value_or("");
  auto type = tolvane_core::parse_state_type(text);
  if (!type) return std::unexpected("unknown state type " + tolvane_core::quoted_form(text));
  State s = State::make(*type);
  s.message = action.message;
  // The transition is requested with force, unlike the cancel actions, which pass false.
  return apply(state, ctx.run->id, std::move(s), true, "set_state rejected: ");
}

// A run's stored parameter matches a filter value when equal, or when the filter value is a text
// equal to the compact JSON text of a non-text parameter.
bool param_matches(const json::Value& want, const json::Value& have) {
  if (want == have) return true;
  // The filter text "5" matches a stored number 5, but a filter number 5 does not match the stored
  // text "5".
  return want.is_string() && !have.is_string() && json::to_string(have) == want.as_string();
}

Result cancel_runs(const StatePtr& state, const RuleRow& rule, const RuleAction& action, const RunContext& ctx) {
  std::optional<std::int64_t> flow_id;
  // A flow text of blanks counts as not given. The event's flow is used then, and without one the
  // id stays empty and no flow is passed to the query. A named flow that cannot be found fails the
  // action.
  if (action.flow && !tolvane_core::text::trim_ascii_space(*action.flow).empty()) {
    TV_LET(auto f, find_flow(state, *action.flow, context_project(ctx)));
    flow_id = f.id;
  } else if (ctx.flow) {
    flow_id = ctx.flow->id;
  }
  std::vector<StateType> types;
  for (const auto& s : action.states)
    if (auto t = tolvane_core::parse_state_type(s)) types.push_back(*t);
  auto rows = state->store->cancellable_runs(flow_id, types);
  if (!rows) return std::unexpected(rows.error().message());
  json::Array cancelled, skipped;
  for (const auto& row : *rows) {
    // The run that raised the event is left alone and appears in neither list.
    if (ctx.run && row.id == ctx.run->id) continue;
    if (!action.parameters.empty()) {
      auto p = json::parse(row.parameters);
      if (!p || !p->is_object()) continue;
      bool ok = true;
      // Every filter parameter must be present and match, while extra ones in the run are ignored:
      // {"region": "eu"} matches {"region": "eu", "n": 3}. Runs that do not match are not listed
      // as skipped.
      for (const auto& [k, v] : action.parameters) {
        const json::Value* have = p->find(k);
        if (!have || !param_matches(v, *have)) {
          ok = false;
          break;
        }
      }
      if (!ok) continue;
    }
    // One refused or failed transition does not stop the loop; its id goes to the skipped list and
    // the next run is tried.
    auto r = state->transition_run(row.id, cancel_target(*state, rule, row.id, row.engine_pid), false);
    if (r && std::holds_alternative<Applied>(*r)) cancelled.push_back(json::Value(row.id));
    else skipped.push_back(json::Value(row.id));
  }
  // Taken before the list is moved into the result, since its size is not reliable afterwards.
  const auto count = static_cast<std::int64_t>(cancelled.size());
  return json::Value::object(
      {{"cancelled", json::Value(std::move(cancelled))}, {"count", count}, {"skipped", json::Value(std::move(skipped))}});
}

Result schedules(const StatePtr& state, const RuleRow& rule, const RuleAction& action, const RunContext& ctx,
                 bool pause) {
  std::optional<Flow> flow;
  if (action.flow && !action.flow->empty()) {
    TV_LET(auto f, find_flow(state, *action.flow, context_project(ctx)));
    flow = std::move(f);
  } else if (ctx.flow) {
    flow = ctx.flow;
  }
  // Unlike cancel_runs, this action needs a flow, named or from the event, and fails without one.
  if (!flow) return std::unexpected(std::string("event has no flow"));
  auto loaded = state->scheduler->for_flow(flow->id);
  for (const auto& s : loaded) {
    if (pause) sched::pause(state, s.id, "rule:" + rule.name, std::nullopt);
    else sched::resume(state, s.id);
  }
  // The number is how many schedules were found for the flow, not how many changed state.
  return json::Value::object({{"flow", flow->name}, {"schedules", static_cast<std::int64_t>(loaded.size())}});
}

Result call(const StatePtr& state, const RuleAction& action, const RunContext& ctx, const tolvane_core::Event& event) {
  RulesRuntime* rt = runtime_of(*state);
  // Holding a shared pointer keeps the dispatcher alive until the call returns, even if the
  // runtime lets go of it meanwhile.
  std::shared_ptr<RuleDispatcher> d = rt ? rt->dispatcher() : nullptr;
  if (!d) return std::unexpected(std::string("no code rule dispatcher registered"));
  json::Value ev = json::build_value([&](json::ValueBuilder& b) { b.value(event); });
  json::Value run = ctx.run ? json::build_value([&](json::ValueBuilder& b) { b.value(*ctx.run); }) : json::Value();
  return d->call(action.callable.value_or(""), ev, run);
}

Result email(const StatePtr& state, const RuleAction& action) {
  if (!state->config.email) return std::unexpected(std::string("no [email] configuration in tolvane.toml"));
  EmailConfig cfg = *state->config.email;
  SmtpTiming timing;
  // The flag is borrowed from the runtime, which must therefore outlive this blocking send.
  // Without a runtime the pointer stays null and no stop request can cut the exchange short.
  if (RulesRuntime* rt = runtime_of(*state)) timing.cancel = &rt->stopped_flag();
  TV_TRY(send_email(cfg, action.to, action.subject.value_or(""), action.body.value_or(""), timing));
  json::Array to;
  for (const auto& t : action.to) to.push_back(json::Value(t));
  return json::Value::object(
      {{"subject", action.subject ? json::Value(*action.subject) : json::Value()}, {"to", json::Value(std::move(to))}});
}

}  // namespace

// Picks the handler by the exact kind text. Each handler returns a JSON detail or a failure text,
// and an unknown kind is a failure too. E-mail blocks its caller, so this belongs on an action
// thread.
Result execute(const StatePtr& state, const RuleRow& rule, const RuleAction& action, const RunContext& context,
               const tolvane_core::Event& event) {
  const std::string& k = action.kind;
  if (k == "call") return call(state, action, context, event);
  if (k == "email") return email(state, action);
  if (k == "webhook") {
    WebhookTiming timing;
    if (RulesRuntime* rt = runtime_of(*state)) timing.cancel = &rt->stopped_flag();
    return deliver_webhook(action, timing);
  }
  if (k == "run_flow") return run_flow(state, rule, action, context);
  if (k == "set_state") return set_state(state, action, context);
  if (k == "cancel_run") return cancel_run(state, rule, context);
  if (k == "cancel_runs") return cancel_runs(state, rule, action, context);
  if (k == "pause_schedule") return schedules(state, rule, action, context, true);
  if (k == "resume_schedule") return schedules(state, rule, action, context, false);
  return std::unexpected("unknown action kind " + json::quoted(k));
}

}  // namespace tolvane_server::rules
