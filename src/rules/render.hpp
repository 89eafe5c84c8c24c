// Rendering of rule-action templates: one string (`render`), every string inside a JSON value
// (`render_value`), and a whole action (`render_action`), which also fills in the e-mail defaults and
// chooses the webhook body (the action's own, a preset's or the default).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/model/rule_action.hpp"
#include "rules/template/template.hpp"

namespace tolvane_rules {

// The template environment of one firing (or one dry run, or one module call): the engine's settings.
// Templates come from strings only, undefined values are strict, nothing is added to the engine.
struct Environment {
  tmpl::Limits limits;
};

// A failed render: the field (or path below it, "parameters.a[2]") and the engine's text.
struct RenderError {
  std::string path;
  std::string message;

  // "template error in {path}: {message}"
  std::string to_string() const;
};

// JSON values nested deeper than this are refused by render_value instead of being walked.
inline constexpr std::size_t MAX_RENDER_DEPTH = 128;

// Renders one string. A string without "{{" and "{%" comes back unchanged without reaching the engine.
// Members of `extra` (an object) are variables layered over the context's.
std::expected<std::string, RenderError> render(const Environment& environment, std::string_view path,
                                               std::string_view source,
                                               const tolvane_core::json::Value& context,
                                               const tolvane_core::json::Value* extra = nullptr);

// Renders every string inside `value` (object members in key order under "path.key", array elements
// under "path[i]"); keys and non-string values are kept. Reports the first failure only.
std::expected<tolvane_core::json::Value, RenderError> render_value(const Environment& environment,
                                                                   std::string_view path,
                                                                   const tolvane_core::json::Value& value,
                                                                   const tolvane_core::json::Value& context);

// The rendered copy of `action`, or the error of the first field that fails, in the order parameters,
// message, url, flow (cancel_runs only), headers, subject, body.
std::expected<tolvane_core::RuleAction, RenderError> render_action(const Environment& environment,
                                                                   const tolvane_core::RuleAction& action,
                                                                   const tolvane_core::json::Value& context);

}  // namespace tolvane_rules
