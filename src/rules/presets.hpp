// Built-in texts of rule actions: the default e-mail subject and body, the default webhook body and the
// webhook body presets for chat and paging services.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvane_core {
struct RuleAction;
}

namespace tolvane_rules {

// Subject of an e-mail action that gives none.
extern const std::string_view DEFAULT_EMAIL_SUBJECT;
// Body of an e-mail action that gives none.
extern const std::string_view DEFAULT_EMAIL_BODY;
// Body of a webhook that gives neither a body nor a known preset: the whole event as compact JSON.
extern const std::string_view DEFAULT_WEBHOOK_BODY;
// The statement every preset body begins with; it sets `line` and prints nothing.
extern const std::string_view PRESET_LINE;

// The preset names in their documented order: slack, teams, discord, ntfy, telegram, pagerduty.
std::span<const std::string_view> preset_names();

// The template variable under which a preset body reads its per-action field (the ntfy topic, the
// Telegram chat id or the PagerDuty routing key). The field is handed to the template as data, already
// written as a JSON string literal, so text inside it is never evaluated as template code.
inline constexpr std::string_view PRESET_FIELD_VARIABLE = "preset_field";

// The action field a preset reads ("topic", "chat_id", "routing_key"), or none for presets without one.
std::optional<std::string_view> preset_field_name(std::string_view preset);

// The body template of the action's preset, or none when the action has no preset or an unknown one
// (names compare exactly). Presets with a field print it through PRESET_FIELD_VARIABLE.
std::optional<std::string> preset_body(const tolvane_core::RuleAction& action);

// The value of PRESET_FIELD_VARIABLE for the action's preset: the field written as a JSON string
// literal ("" for an absent field); none for presets without a field.
std::optional<std::string> preset_field_literal(const tolvane_core::RuleAction& action);

// A text as a JSON string literal: quotes and backslashes escaped, \b \t \n \f \r, other controls below
// U+0020 as \u00XX, everything else (solidus, U+007F, non-ASCII) unchanged.
std::string json_string_literal(std::string_view text);

// True when the text is empty or holds only Unicode White_Space characters.
bool is_blank(std::string_view text);

}  // namespace tolvane_rules
