/*
 * Runs one rule computation on JSON text and returns the answer or a FunctionError. Inputs are
 * read in order and the first unreadable one ends the call, so a bad action is reported before a
 * bad context. No state is kept between calls.
 */
#include "rules/functions.hpp"

#include "core/json/parse.hpp"
#include "core/json/read.hpp"
#include "core/model/event.hpp"
#include "core/model/rule_action.hpp"
#include "core/model/rule_match.hpp"
#include "core/model/run.hpp"
#include "rules/matching.hpp"
#include "rules/render.hpp"

namespace tolvane_rules {

namespace json = tolvane_core::json;

namespace {

// The prefix names the failing input: "when" gives a message that starts with "when: ".
FunctionError value_error(std::string_view what, const json::Error& e) {
  return FunctionError{FunctionError::Kind::ValueError, std::string(what) + ": " + e.to_string()};
}

}  // namespace

std::expected<std::string, FunctionError> render_rule_action(std::string_view action_json,
                                                             std::string_view context_json) {
  auto action = json::read_text<tolvane_core::RuleAction>(action_json);
  if (!action) return std::unexpected(value_error("action", action.error()));
  auto context = json::parse(context_json);
  if (!context) return std::unexpected(value_error("context", context.error()));
  Environment environment;
  // Both inputs were readable by now, so a failure here lies in the templates and gets the other
  // error kind.
  auto rendered = render_action(environment, *action, *context);
  if (!rendered)
    return std::unexpected(FunctionError{FunctionError::Kind::RuntimeError, rendered.error().to_string()});
  return tolvane_core::rule_action_to_json(*rendered);
}

std::expected<bool, FunctionError> rule_matches(std::string_view when_json, std::string_view event_json,
                                                std::string_view run_json) {
  auto when = json::read_text<tolvane_core::RuleMatch>(when_json);
  if (!when) return std::unexpected(value_error("when", when.error()));
  auto event = json::read_text<tolvane_core::Event>(event_json);
  if (!event) return std::unexpected(value_error("event", event.error()));
  // Only the run can be filled in below; the flow stays as default-constructed.
  RunContext context;
  // Anything that is not a complete run ("null", malformed text, missing keys) means no run.
  if (auto run = tolvane_core::read_run(run_json)) context.run = std::move(*run);
  return matches(*when, *event, context);
}

}  // namespace tolvane_rules
