/*
 * Checks a rule specification and returns the message of the first problem, or none. validate_spec
 * drives it in a fixed order: at least one action, the names in the when and unless clauses, the
 * once value, the way unless, at and within combine, then the fields of each action and last the
 * templates. The helpers answer in the same form, a text or none, so a caller passes the first
 * text up and stops.
 */
#include "rules/validation.hpp"

#include <cmath>
#include <string>

#include "core/events.hpp"
#include "core/model/rule_spec.hpp"
#include "core/schedule/schedule.hpp"
#include "rules/presets.hpp"
#include "rules/render.hpp"
#include "rules/template/template.hpp"

namespace tolvane_rules {

using tolvane_core::RuleAction;
using tolvane_core::RuleMatch;
using tolvane_core::RuleSpec;

namespace {

// Concatenates texts.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// The index counts from zero, so a problem in the first action starts with "action 0: ".
std::string action_message(std::size_t i, std::initializer_list<std::string_view> parts) {
  std::string out = "action " + std::to_string(i) + ": ";
  for (auto p : parts) out += p;
  return out;
}

// A text in double quotes with backslash escapes.
std::string quoted(std::string_view text) { return tolvane_core::quoted_form(text); }

// An absent text and an empty one count the same, so a field given as "" is as missing as one left
// out.
bool empty_opt(const std::optional<std::string>& s) { return !s || s->empty(); }
bool blank_opt(const std::optional<std::string>& s) { return !s || is_blank(*s); }

std::string join(std::span<const std::string_view> items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

// A clock is checked as a cron schedule in its zone, day-of-month and day-of-week combined by OR.
std::optional<std::string> clock_problem(const std::string& cron, const std::optional<std::string>& tz) {
  tolvane_core::schedule::Schedule schedule{tolvane_core::schedule::Cron{cron, tz, true}};
  // The schedule exists only for this check. Its error text goes back bare, and validate_spec puts
  // "at: " in front.
  if (auto ok = schedule.validate(); !ok) return ok.error().message();
  return std::nullopt;
}

// Compiles a template field the way rendering would (nothing is rendered); texts without template
// marks never reach the engine.
std::optional<std::string> template_problem(const Environment& env, const std::string& source) {
  if (!tmpl::is_template(source)) return std::nullopt;
  // Only the error is used and the compiled template is dropped. A problem that depends on the
  // values filled in later does not show here.
  if (auto t = tmpl::Template::compile(source, env.limits); !t) return t.error().message();
  return std::nullopt;
}

// Compared exactly, case included: "Running" passes and "running" is refused.
constexpr std::string_view CANCELLABLE[] = {"Scheduled", "Pending", "Running", "Paused"};

// The kind picks the fields that are looked at; fields belonging to other kinds are ignored here.
// A new kind needs its own branch, or it ends in the "unknown kind" refusal.
std::optional<std::string> check_action(std::size_t i, const RuleAction& a) {
  const std::string& kind = a.kind;
  if (kind == "call") {
    if (empty_opt(a.callable)) return action_message(i, {"call needs a callable"});
  } else if (kind == "email") {
    if (a.to.empty()) return action_message(i, {"email needs recipients"});
  } else if (kind == "webhook") {
    // An empty preset counts as no preset, so such a webhook must bring a url.
    const bool named = a.preset && !a.preset->empty();
    if (named) {
      bool known = false;
      for (auto n : preset_names()) known = known || n == *a.preset;
      if (!known)
        return action_message(
            i, {"unknown webhook preset ", quoted(*a.preset), "; one of ", join(preset_names())});
    }
    // The pagerduty preset is the one case excused from the url; a plain webhook and the other
    // presets need one. Without a url it goes on to the field check below.
    const bool pagerduty = named && *a.preset == "pagerduty";
    if (!pagerduty && empty_opt(a.url)) return action_message(i, {"webhook needs a url"});
    if (named) {
      if (auto field = preset_field_name(*a.preset)) {
        // A field name other than topic and chat_id falls through to routing_key, so a preset that
        // needs a new field needs a new case here too.
        const auto& value = *field == "topic" ? a.topic : *field == "chat_id" ? a.chat_id : a.routing_key;
        if (blank_opt(value)) return action_message(i, {"the ", *a.preset, " preset needs ", *field});
      }
    }
  } else if (kind == "run_flow") {
    if (empty_opt(a.flow)) return action_message(i, {"run_flow needs a flow"});
    // The finite test is needed beside the sign test: a NaN compares false with < 0 and would
    // pass, as would infinity. Zero and an absent delay are accepted.
    if (a.delay && (!std::isfinite(*a.delay) || *a.delay < 0))
      return action_message(i, {"run_flow delay must be zero or more seconds"});
  } else if (kind == "set_state") {
    if (empty_opt(a.state_type)) return action_message(i, {"set_state needs a state_type"});
  } else if (kind == "cancel_runs") {
    // An empty list passes, since the loop then has nothing to refuse.
    for (const auto& s : a.states) {
      bool ok = false;
      for (auto c : CANCELLABLE) ok = ok || c == s;
      if (!ok)
        return action_message(i,
                              {"cancel_runs states must be one of ", join(CANCELLABLE), "; got ", quoted(s)});
    }
  } else if (kind == "cancel_run" || kind == "pause_schedule" || kind == "resume_schedule") {
    // nothing to check
  } else {
    return action_message(i, {"unknown kind ", quoted(kind)});
  }
  return std::nullopt;
}

}  // namespace

// Events are checked before states, so a clause with both wrong names the event. An empty clause
// passes: whether events are required depends on the rule's shape, which validate_spec decides.
std::optional<std::string> validate_match(const RuleMatch& match, std::string_view label) {
  for (const auto& e : match.events)
    if (auto r = tolvane_core::check_event_name(e); !r) return cat({label, ": ", r.error().message});
  for (const auto& s : match.states)
    if (auto r = tolvane_core::check_state_name(s); !r) return cat({label, ": ", r.error().message});
  return std::nullopt;
}

std::optional<std::string> validate_spec(const RuleSpec& spec) {
  if (spec.do_.empty()) return "a rule needs at least one action";
  if (auto err = validate_match(spec.when, "when")) return err;
  if (spec.unless)
    if (auto err = validate_match(*spec.unless, "unless")) return err;
  if (spec.once != "per_run" && spec.once != "never") return "once must be per_run or never";

  // An unless rule has two shapes. Armed by events, it needs when events and within; armed by a
  // clock, it has at, no when events, and within is optional. Without unless, at is refused and
  // within is not looked at.
  if (spec.unless) {
    if (spec.unless->events.empty()) return "unless needs at least one expected event";
    if (spec.at) {
      if (!spec.when.events.empty()) return "a clock-armed rule (at) cannot also have when events";
      // Zero is refused along with negative values.
      if (spec.within && !(*spec.within > 0)) return "within must be positive";
      if (auto err = clock_problem(spec.at->cron, spec.at->tz)) return cat({"at: ", *err});
    } else {
      if (!spec.within) return "unless needs within (event-armed) or at (clock-armed)";
      if (!(*spec.within > 0)) return "within must be positive";
      if (spec.when.events.empty()) return "unless needs when events to arm on, or an at clock";
    }
  } else if (spec.at) {
    return "at is only valid together with unless";
  }

  // All actions pass their field checks before any template is compiled, so an unknown kind in
  // action 3 is reported ahead of a broken template in action 0.
  for (std::size_t i = 0; i < spec.do_.size(); ++i)
    if (auto err = check_action(i, spec.do_[i])) return err;

  const Environment environment;
  for (std::size_t i = 0; i < spec.do_.size(); ++i) {
    const RuleAction& a = spec.do_[i];
    // These four fields are compiled whatever the action's kind is. The pairs hold pointers into
    // the spec, so no text is copied.
    const std::pair<std::string_view, const std::optional<std::string>*> fields[] = {
        {"body", &a.body}, {"subject", &a.subject}, {"message", &a.message}, {"url", &a.url}};
    for (const auto& [name, value] : fields)
      if (*value)
        if (auto err = template_problem(environment, **value))
          return action_message(i, {name, " template: ", *err});
  }
  return std::nullopt;
}

}  // namespace tolvane_rules
