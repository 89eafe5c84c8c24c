// One rule firing: the firing record with its outcomes, "rule.fired", each action rendered and run
// on an action thread (waited for at most 10 s), its outcome written and announced, then the
// rule's counters refreshed in memory and "rule.updated" published.
#include <string>

#include "core/json/write.hpp"
#include "rules/context.hpp"
#include "rules/render.hpp"
#include "server/rules/runtime.hpp"
#include "server/state.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server::rules {

namespace json = tolvane_core::json;
using tolvane_core::Event;
using tolvane_core::RuleRow;

namespace {

// A configured public URL wins over the one the state reports. Trailing slashes go, because fire()
// appends a path that starts with one.
std::string base_url(const AppState& state) {
  std::string base = state.config.public_url ? *state.config.public_url : state.public_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The entry an action has before it runs. fire() later replaces it with an object that keeps these
// three keys and adds `detail` or `error`.
json::Value outcome(std::size_t index, const std::string& kind, const char* status) {
  return json::Value::object({{"index", static_cast<std::int64_t>(index)}, {"kind", kind}, {"status", status}});
}

std::string text_of(const json::Array& outcomes) { return json::to_string(json::Value(outcomes)); }

}  // namespace

// Masks a JSON copy, so the action itself keeps its secrets for delivery. An empty secret stays
// empty, which shows that none is set.
json::Value masked_action_json(const tolvane_core::RuleAction& action) {
  json::Value v = json::build_value([&](json::ValueBuilder& b) { b.value(action); });
  if (auto* o = v.if_object()) {
    for (const char* key : {"secret", "routing_key"}) {
      auto it = o->find(key);
      if (it != o->end() && it->second.is_string() && !it->second.as_string().empty()) it->second = MASK;
    }
    // Header values are masked whatever their name, as any of them may carry a credential; the
    // names stay readable.
    auto h = o->find("headers");
    if (h != o->end() && h->second.is_object())
      for (auto& [name, value] : h->second.as_object()) value = MASK;
  }
  return v;
}

json::Value masked_rule_json(const RuleRow& rule) {
  json::Value v = tolvane_core::rule_row_to_value(rule);
  if (auto* o = v.if_object()) {
    auto d = o->find("do");
    if (d != o->end() && d->second.is_array()) {
      json::Array masked;
      // Built again from the typed actions, so the masking rules stay in masked_action_json alone.
      for (const auto& a : rule.spec.do_) masked.push_back(masked_action_json(a));
      d->second = json::Value(std::move(masked));
    }
  }
  return v;
}

// Runs the actions one after another in the order of the rule; a failed one is recorded and the
// next still runs. Without a rules runtime the firing is recorded all the same, and each action
// that renders is noted as failed.
void fire(const StatePtr& state, const RuleRow& rule, const Event& event, const RunContext& context) {
  RulesRuntime* rt = runtime_of(*state);
  tolvane_rules::Environment env;
  // Built once and shared by all actions of this firing, with the run's page address added when
  // the event has a run.
  json::Value tctx = tolvane_rules::template_context(event, context);
  if (context.run) {
    if (auto* run = tctx.find("run"); run && run->is_object())
      (*run)["url"] = base_url(*state) + "/runs/" + std::to_string(context.run->id);
  }
  const auto run_id = context.run ? std::optional<std::int64_t>(context.run->id) : std::nullopt;
  const auto flow_id = context.flow ? std::optional<std::int64_t>(context.flow->id) : std::nullopt;

  json::Array outcomes;
  // Each action gets its slot before the first one starts, so the stored record shows from the
  // outset what is still to come, and outcomes[i] can be assigned below.
  for (std::size_t i = 0; i < rule.spec.do_.size(); ++i) outcomes.push_back(outcome(i, rule.spec.do_[i].kind, "pending"));
  // An error here does not stop the actions; it only means that there is no record to write their
  // outcomes to.
  auto firing = tolvane_store::record_firing(*state->store, rule.id, event.id, run_id, text_of(outcomes));
  best_effort("recording rule.fired",
              state->record_event("rule.fired", run_id, flow_id,
                                  json::Value::object({{"event", event.name},
                                                       {"event_id", event.id},
                                                       {"rule", rule.name},
                                                       {"rule_id", rule.id}})));

  for (std::size_t i = 0; i < rule.spec.do_.size(); ++i) {
    const auto& action = rule.spec.do_[i];
    std::expected<json::Value, std::string> result;
    // A template that fails to render becomes this action's outcome, and nothing is queued for it.
    auto rendered = tolvane_rules::render_action(env, action, tctx);
    if (!rendered) {
      result = std::unexpected(rendered.error().to_string());
    } else if (!rt) {
      result = std::unexpected(std::string("cannot start the action: no rules runtime"));
    } else {
      // The queued job holds the state weakly: a stopped server is not kept alive by it.
      std::weak_ptr<AppState> weak = state;
      // Rule, context and event are captured by value because the wait is limited: a job may still
      // be running after fire() has returned and the references passed to it are gone.
      result = rt->run_action([weak, rule, act = std::move(*rendered), context, event]()
                                  -> std::expected<json::Value, std::string> {
        auto st = weak.lock();
        if (!st) return std::unexpected(std::string("the server is stopping"));
        return execute(st, rule, act, context, event);
      });
    }
    json::Object o;
    o["index"] = static_cast<std::int64_t>(i);
    o["kind"] = action.kind;
    json::Object payload;
    payload["action"] = action.kind;
    payload["index"] = static_cast<std::int64_t>(i);
    payload["rule_id"] = rule.id;
    if (result) {
      o["status"] = "completed";
      // Copied here and moved in the next line; in the opposite order the stored outcome would get
      // an emptied value.
      o["detail"] = *result;
      payload["detail"] = std::move(*result);
    } else {
      o["status"] = "failed";
      o["error"] = result.error();
      payload["error"] = result.error();
    }
    outcomes[i] = json::Value(std::move(o));
    // The whole list is written again after each action, so a reader can follow progress: after
    // the first of three it holds one final entry and two pending ones.
    if (firing)
      best_effort("storing a firing's outcomes",
                  tolvane_store::set_firing_outcomes(*state->store, *firing, text_of(outcomes)));
    // Recorded even when the firing itself could not be stored.
    best_effort("recording a rule action's outcome",
                state->record_event(result ? "rule.action.completed" : "rule.action.failed", run_id, flow_id,
                                    json::Value(std::move(payload))));
  }

  // Read again from the store, which holds the current counters and any edit made while the
  // actions ran. The first test covers a store error, the second a rule deleted in the meantime;
  // neither publishes anything.
  auto row = state->store->get_rule(rule.id);
  if (!row || !*row) return;
  // Updates the two counters in the loaded row without a full reload of the rule set.
  if (rt) rt->rules().refresh_counters(rule.id, (*row)->fire_count, (*row)->last_fired);
  state->stream.publish("rule.updated", std::to_string(rule.id), masked_rule_json(**row));
}

}  // namespace tolvane_server::rules
