// The dry run of a rule: the event it would act on (the newest matching recent event, or a
// synthetic lapse) and its actions rendered against it. Reads only; secrets stay masked.
#include "core/expected.hpp"
#include "core/id.hpp"
#include "core/json/write.hpp"
#include "core/time.hpp"
#include "rules/context.hpp"
#include "rules/render.hpp"
#include "server/rules/runtime.hpp"
#include "server/state.hpp"
#include "store/read/filter.hpp"
#include "store/read/query.hpp"
#include "store/store.hpp"

namespace tolvane_server::rules {

namespace json = tolvane_core::json;
using tolvane_core::Event;
using tolvane_core::RuleRow;

namespace {

// Keeps the event together with the context it was matched under, so rendering sees the same data
// as the match did.
struct Chosen {
  Event event;
  RunContext context;
};

// Has three outcomes: an error text when the query fails, an empty optional when nothing matches,
// or the first match going from newest to oldest.
std::expected<std::optional<Chosen>, std::string> newest_matching(const StatePtr& state, const RuleRow& rule) {
  tolvane_store::read::EventFilter f;
  // Bounds the search: a matching event older than the newest 200 is not found.
  f.limit = 200;
  f.ascending = false;
  auto page = state->store->query_events(f);
  if (!page) return std::unexpected(page.error().message());
  for (auto& ev : page->items) {
    RunContext ctx = context_for(state, ev);
    if (tolvane_rules::matches(rule.spec.when, ev, ctx)) return Chosen{std::move(ev), std::move(ctx)};
  }
  return std::optional<Chosen>{};
}

json::Value rendered_actions(const RuleRow& rule, const Event& event, const RunContext& ctx) {
  tolvane_rules::Environment env;
  json::Value tctx = tolvane_rules::template_context(event, ctx);
  json::Array out;
  // Each action is rendered on its own, and a failure becomes an entry with its error. The output
  // therefore has one entry per action, in the rule's order.
  for (const auto& a : rule.spec.do_) {
    auto r = tolvane_rules::render_action(env, a, tctx);
    if (r) out.push_back(json::Value::object({{"kind", a.kind}, {"rendered", masked_action_json(*r)}}));
    else out.push_back(json::Value::object({{"error", r.error().to_string()}, {"kind", a.kind}}));
  }
  return json::Value(std::move(out));
}

json::Value event_json(const Event& e) { return json::build_value([&](json::ValueBuilder& b) { b.value(e); }); }

}  // namespace

std::expected<json::Value, std::string> test_rule(const StatePtr& state, const RuleRow& rule) {
  // A rule without an unless part acts on an event, so a real one is looked up. Otherwise the rule
  // acts on a lapse, which is made up below.
  if (!rule.spec.unless) {
    TV_LET(auto chosen, newest_matching(state, rule));
    if (!chosen)
      return json::Value::object({{"actions", json::Value::array()},
                                  {"event", json::Value()},
                                  {"note", "no recent event matches this rule"}});
    return json::Value::object({{"actions", rendered_actions(rule, chosen->event, chosen->context)},
                                {"event", event_json(chosen->event)}});
  }

  const std::int64_t now = tolvane_core::now_micros();
  RunContext ctx;
  // Stays at the present time for a rule with an at part, or when no recent event matches.
  std::int64_t armed_at = now;
  if (!rule.spec.at) {
    TV_LET(auto chosen, newest_matching(state, rule));
    if (chosen) {
      ctx = std::move(chosen->context);
      armed_at = chosen->event.occurred;
    }
  } else if (!rule.spec.unless->flows.empty()) {
    // Only the first listed flow supplies the context. A failed lookup is not an error here: the
    // flow fields are then null.
    if (auto f = find_flow(state, rule.spec.unless->flows.front(), rule.spec.unless->project)) ctx.flow = std::move(*f);
  }
  // Armed at 1,000,000 microseconds with a within of 2.5 seconds, the deadline is 3,500,000.
  // Without a within it equals the arming time.
  const std::int64_t deadline =
      tolvane_core::sat_add(armed_at, tolvane_core::secs_to_micros(rule.spec.within.value_or(0.0)));

  Event ev;
  ev.external_id = tolvane_core::new_id();
  ev.name = "expectation.lapsed";
  ev.occurred = now;
  ev.resource = tolvane_core::Resource{"rule", std::to_string(rule.id), rule.name};
  if (ctx.run) ev.run_id = ctx.run->id;
  if (ctx.flow) ev.flow_id = ctx.flow->id;
  json::Array expected;
  for (const auto& e : rule.spec.unless->events) expected.push_back(json::Value(e));
  // Flow, project and run keys are present even when unknown, with null as their value, so the
  // payload keeps one shape for the templates.
  json::Object p;
  p["armed_at"] = armed_at;
  p["deadline"] = deadline;
  p["expected"] = json::Value(std::move(expected));
  p["flow"] = ctx.flow ? json::Value(ctx.flow->name) : json::Value();
  p["project"] = ctx.flow ? json::Value(ctx.flow->project) : json::Value();
  p["rule"] = rule.name;
  p["rule_id"] = rule.id;
  p["run"] = ctx.run ? json::Value(ctx.run->id) : json::Value();
  p["run_name"] = ctx.run ? json::Value(ctx.run->name) : json::Value();
  p["synthetic"] = true;
  ev.payload = std::move(p);
  return json::Value::object({{"actions", rendered_actions(rule, ev, ctx)},
                              {"event", event_json(ev)},
                              {"note", "synthetic lapse; nothing was armed"}});
}

}  // namespace tolvane_server::rules
