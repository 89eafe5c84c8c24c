/*
 * Holds the built-in templates and assembles a webhook body from a preset table. A preset body is
 * PRESET_LINE, which sets `line`, followed by the preset's JSON text; where the preset needs a
 * field of the action, the text only names a variable. The caller must render that body with
 * preset_field_literal's result bound to the variable, so both functions look up the same table
 * entry.
 */
#include "rules/presets.hpp"

#include <array>

#include "core/model/rule_action.hpp"
#include "core/unicode.hpp"

namespace tolvane_rules {

const std::string_view DEFAULT_EMAIL_SUBJECT =
    "[tolvane] {{ run.flow_name }} {{ state.name }}: {{ run.name }}";

const std::string_view DEFAULT_EMAIL_BODY =
    "Run {{ run.name }} of flow {{ run.project }}/{{ run.flow_name }} ended {{ state.name }}.\n"
    "\n"
    "Parameters:\n"
    "{% for k, v in parameters | dictsort %}  {{ k }} = {{ v }}\n"
    "{% endfor %}\n"
    "Message: {{ state.message }}\n"
    "\n"
    "{{ state.details.traceback | default('') }}";

const std::string_view DEFAULT_WEBHOOK_BODY = "{{ event | tojson }}";

// The dash between the event name and the state message is U+2014, spelled as UTF-8 bytes.
const std::string_view PRESET_LINE =
    "{% set line = (flow.name if flow.name else \"tolvane\") ~ \": \" ~ event.name ~ "
    "(\" \xE2\x80\x94 \" ~ state.message if state.message else \"\") ~ "
    "(\" \" ~ run.url if run.url else \"\") %}";

namespace {

// Kept apart from PRESETS, so a preset added to or renamed in one table must be changed in the
// other too.
constexpr std::array<std::string_view, 6> NAMES = {"slack", "teams",    "discord",
                                                   "ntfy",  "telegram", "pagerduty"};

struct Preset {
  std::string_view name;
  std::string_view field;   // action field spliced in as data, empty for none
  std::string_view before;  // text before the field (the whole text when there is no field)
  std::string_view after;   // text after the field
};

// For pagerduty, "flow.recovered" sends "resolve" and other events "trigger". Both build the same
// dedup_key, such as "tolvane-etl-daily" for project "etl" and flow "daily", which lets the
// recovery close the alert that the failure opened.
constexpr std::array<Preset, 6> PRESETS = {{
    {"slack", "", R"({"text": {{ line | tojson }}})", ""},
    {"teams", "",
     R"({"type": "message", "attachments": [{"contentType": "application/vnd.microsoft.card.adaptive", )"
     R"("content": {"type": "AdaptiveCard", "version": "1.4", "body": [{"type": "TextBlock", "wrap": true, )"
     R"("text": {{ line | tojson }}}]}}]})",
     ""},
    {"discord", "", R"({"content": {{ line | tojson }}})", ""},
    {"ntfy", "topic", R"({"topic": )",
     R"(, "title": {{ ((flow.name if flow.name else "tolvane") ~ ": " ~ event.name) | tojson }}, )"
     R"("message": {{ line | tojson }}, "click": {{ (run.url if run.url else "") | tojson }}})"},
    {"telegram", "chat_id", R"({"chat_id": )", R"(, "text": {{ line | tojson }}})"},
    {"pagerduty", "routing_key", R"({"routing_key": )",
     R"(, "event_action": "{% if event.name == 'flow.recovered' %}resolve{% else %}trigger{% endif %}", )"
     R"("dedup_key": {{ ("tolvane-" ~ (flow.project if flow.project else "") ~ "-" ~ )"
     R"((flow.name if flow.name else "")) | tojson }}, "payload": {"summary": {{ line | tojson }}, )"
     R"("severity": "error", "source": "tolvane", "custom_details": {"run_url": )"
     R"({{ (run.url if run.url else "") | tojson }}, "event": {{ event.name | tojson }}}}})"},
}};

const Preset* find_preset(const std::optional<std::string>& name) {
  if (!name) return nullptr;
  for (const auto& p : PRESETS)
    if (p.name == *name) return &p;
  return nullptr;
}

// Any name other than the first two yields the routing key, so a preset reading a new field needs
// its own branch here. The result refers into `action` and must not outlive it.
const std::optional<std::string>& field_of(const tolvane_core::RuleAction& action, std::string_view field) {
  if (field == "topic") return action.topic;
  if (field == "chat_id") return action.chat_id;
  return action.routing_key;
}

}  // namespace

std::span<const std::string_view> preset_names() { return NAMES; }

std::optional<std::string_view> preset_field_name(std::string_view preset) {
  for (const auto& p : PRESETS)
    if (p.name == preset) return p.field.empty() ? std::nullopt : std::optional<std::string_view>(p.field);
  return std::nullopt;
}

std::optional<std::string> preset_body(const tolvane_core::RuleAction& action) {
  const Preset* p = find_preset(action.preset);
  if (!p) return std::nullopt;
  std::string out(PRESET_LINE);
  out += p->before;
  // `after` is added only for presets with a field; the others must keep their whole text in
  // `before`. The variable stands without quotes because its literal brings its own, as in
  // {"topic": {{ preset_field }}, ...
  if (!p->field.empty()) {
    out += "{{ ";
    out += PRESET_FIELD_VARIABLE;
    out += " }}";
    out += p->after;
  }
  return out;
}

std::optional<std::string> preset_field_literal(const tolvane_core::RuleAction& action) {
  const Preset* p = find_preset(action.preset);
  if (!p || p->field.empty()) return std::nullopt;
  const auto& value = field_of(action, p->field);
  // An absent field becomes a pair of quotes rather than nothing, which keeps the rendered body
  // valid JSON.
  return json_string_literal(value ? std::string_view(*value) : std::string_view());
}

std::string json_string_literal(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    // Where char is signed, bytes of 0x80 and above are negative and would pass the `< 0x20` test
    // below; the cast keeps UTF-8 sequences out of the escapes.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += HEX[c >> 4];
          out += HEX[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// render_action relies on this to treat a webhook body of white space alone as not given.
bool is_blank(std::string_view text) { return tolvane_core::trim_white_space(text).empty(); }

}  // namespace tolvane_rules
