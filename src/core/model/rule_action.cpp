/*
 * Binds RuleAction to its JSON and OpenAPI forms. Reading goes through one shared field table,
 * writing through the write_json template in the header, and the schema is built by hand. The
 * three hold the same nineteen names separately, so a new member has to be added to the struct and
 * to each of them.
 */
#include "core/model/rule_action.hpp"

namespace tolvane_core {

namespace {

// The table is built once, on first use. Its order matches write_json and sets the positions of
// the array form, so a new field belongs at the end. No entry is required and kind is plain text,
// so the table itself does not tie a kind to the arguments it needs.
const json::Record<RuleAction>& action_record() {
  static const json::Record<RuleAction> r("RuleAction",
                                          {
                                              json::field<&RuleAction::kind>("kind"),
                                              json::field<&RuleAction::flow>("flow"),
                                              json::field<&RuleAction::parameters>("parameters"),
                                              json::field<&RuleAction::state_type>("state_type"),
                                              json::field<&RuleAction::message>("message"),
                                              json::field<&RuleAction::url>("url"),
                                              json::field<&RuleAction::method>("method"),
                                              json::field<&RuleAction::headers>("headers"),
                                              json::field<&RuleAction::body>("body"),
                                              json::field<&RuleAction::to>("to"),
                                              json::field<&RuleAction::subject>("subject"),
                                              json::field<&RuleAction::callable>("callable"),
                                              json::field<&RuleAction::preset>("preset"),
                                              json::field<&RuleAction::secret>("secret"),
                                              json::field<&RuleAction::topic>("topic"),
                                              json::field<&RuleAction::chat_id>("chat_id"),
                                              json::field<&RuleAction::routing_key>("routing_key"),
                                              json::field<&RuleAction::states>("states"),
                                              json::field<&RuleAction::delay>("delay"),
                                          });
  return r;
}

}  // namespace

void read_json(json::Reader& r, RuleAction& a) { r.read_record(action_record(), a); }

// The lambda lets write_to_string supply the sink, so this text has the same members in the same
// order as an action nested in a rule.
std::string rule_action_to_json(const RuleAction& a) {
  return json::write_to_string([&](json::Writer& w) { write_json(w, a); });
}

// Describes the flat record as one object with no separate schema per kind, and marks no property
// as required. The defaults repeat what an untouched RuleAction holds.
openapi::Schema rule_action_schema() {
  using openapi::Schema;
  // Matches the std::optional<std::string> members, whose absent state is written as null. Each
  // call returns a new Schema, so a description chained onto one property does not reach the
  // others.
  auto text = [] { return Schema::nullable(Schema::string()).default_value(json::Value()); };
  // Matches the vector members, which have no absent state: their default is an empty array, not
  // null.
  auto list = [] { return Schema::array(Schema::string()).default_value(json::Value::array()); };
  Schema s = Schema::object();
  s.describe("One rule action. `kind` selects the variant; other fields are optional.");
  // Unlike the text properties below, kind is not nullable; its default is the empty string that a
  // new RuleAction starts with.
  s.prop("kind", Schema::string()
                     .describe("`run_flow`, `cancel_run`, `cancel_runs`, `set_state`, `pause_schedule`, "
                               "`resume_schedule`, `webhook`, `email`, `call`.")
                     .default_value(json::Value("")));
  s.prop("flow", text());
  s.prop("parameters", Schema::object());
  s.prop("state_type", text());
  s.prop("message", text());
  s.prop("url", text());
  s.prop("method", text());
  s.prop("headers", Schema::object());
  s.prop("body", text());
  s.prop("to", list());
  s.prop("subject", text());
  s.prop("callable", text().describe("Name of the Python callable for `call` actions (code rules)."));
  s.prop("preset",
         text().describe(
             "Webhook body preset: `slack`, `teams`, `discord`, `ntfy`, `telegram`, or `pagerduty`."));
  s.prop("secret", text().describe("Webhook signing secret (Standard Webhooks headers when set)."));
  s.prop("topic", text().describe("ntfy topic."));
  s.prop("chat_id", text().describe("Telegram chat id."));
  s.prop("routing_key", text().describe("PagerDuty Events API routing key."));
  s.prop("states",
         list().describe("`cancel_runs` selector: non-terminal state types; empty means all of them."));
  // A default of null keeps "no delay given" distinct from a delay of 0 seconds.
  s.prop("delay", Schema::nullable(Schema::number())
                      .describe("`run_flow`: seconds from the firing after which the run starts.")
                      .default_value(json::Value()));
  return s;
}

}  // namespace tolvane_core
