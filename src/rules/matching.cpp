/*
 * Tests a rule's match clause one criterion at a time and stops at the first that refuses. Facts
 * about flow, project, tags and state come from the context's run or flow where it holds them,
 * otherwise from the event's payload or related entries. A fact found in neither place refuses its
 * criterion, while a clause with no criteria accepts every event.
 */
#include "rules/matching.hpp"

#include "core/state.hpp"
#include "core/text.hpp"

namespace tolvane_rules {

using tolvane_core::Event;
using tolvane_core::RuleMatch;

namespace {

// Only a trailing star is a wildcard: "flow.*" becomes the prefix "flow." and accepts
// "flow.recovered", a lone "*" accepts every name, and a star elsewhere is compared literally.
bool pattern_accepts(std::string_view pattern, std::string_view name) {
  if (!pattern.empty() && pattern.back() == '*')
    return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == name;
}

template <class List>
bool contains(const List& list, std::string_view item) {
  for (const auto& x : list)
    if (x == item) return true;
  return false;
}

// The canonical state-type name that a state text denotes: a sub-state's type, or a type name itself.
std::optional<std::string> type_of_state_text(std::string_view text) {
  using namespace tolvane_core;
  if (auto sub = parse_state_name(text)) return std::string(as_str(canonical_type(*sub)));
  if (auto type = parse_state_type(text)) return std::string(as_str(*type));
  return std::nullopt;
}

std::optional<std::string> flow_name_fact(const Event& event, const RunContext& ctx) {
  if (ctx.flow) return ctx.flow->name;
  if (ctx.run) return ctx.run->flow_name;
  for (const auto& r : event.related)
    if (r.kind == "flow") return r.name;
  return std::nullopt;
}

// Falls back to the payload, not to the related entries as the flow name does.
std::optional<std::string> project_fact(const Event& event, const RunContext& ctx) {
  if (ctx.flow) return ctx.flow->project;
  if (ctx.run) return ctx.run->project;
  return payload_str(event.payload, "project");
}

}  // namespace

std::optional<std::string> payload_str(const tolvane_core::json::Object& payload, std::string_view member) {
  auto it = payload.find(member);
  if (it == payload.end() || !it->second.is_string()) return std::nullopt;
  return std::string(it->second.as_string());
}

bool matches(const RuleMatch& match, const Event& event, const RunContext& ctx) {
  if (!match.events.empty()) {
    bool any = false;
    for (const auto& p : match.events) any = any || pattern_accepts(p, event.name);
    if (!any) return false;
  }
  if (!match.flows.empty()) {
    auto flow = flow_name_fact(event, ctx);
    if (!flow || !contains(match.flows, *flow)) return false;
  }
  if (match.project) {
    auto project = project_fact(event, ctx);
    if (!project || *project != *match.project) return false;
  }
  if (!match.tags.empty()) {
    bool any = false;
    // A run in the context decides alone: one without tags refuses here even when the event lists
    // related tags.
    if (ctx.run) {
      for (const auto& t : ctx.run->tags) any = any || contains(match.tags, t);
    } else {
      for (const auto& r : event.related)
        if (r.kind == "tag") any = any || contains(match.tags, r.name);
    }
    if (!any) return false;
  }
  if (!match.states.empty()) {
    std::optional<std::string> name, type;
    if (ctx.run) {
      name = ctx.run->state.name;
      type = std::string(tolvane_core::as_str(ctx.run->state.type));
    } else {
      name = payload_str(event.payload, "state");
      type = payload_str(event.payload, "state_type");
      // The type is derived from the name only when the payload has no string "state_type", so an
      // explicit type wins.
      if (!type && name) type = type_of_state_text(*name);
    }
    // One listed state equal to either the name or the type is enough, ignoring case.
    bool any = false;
    for (const auto& s : match.states)
      any = any || (name && tolvane_core::text::iequals(s, *name)) || (type && tolvane_core::text::iequals(s, *type));
    if (!any) return false;
  }
  return true;
}

}  // namespace tolvane_rules
