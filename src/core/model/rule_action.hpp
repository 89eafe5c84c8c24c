// One action of a rule: a flat record of the text `kind` and the argument fields of every kind.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json/read.hpp"
#include "core/json/value.hpp"
#include "core/json/write.hpp"
#include "core/openapi.hpp"

namespace tolvane_core {

struct RuleAction {
  std::string kind;
  std::optional<std::string> flow;
  json::Object parameters;
  std::optional<std::string> state_type;
  std::optional<std::string> message;
  std::optional<std::string> url;
  std::optional<std::string> method;
  json::Object headers;
  std::optional<std::string> body;
  std::vector<std::string> to;
  std::optional<std::string> subject;
  std::optional<std::string> callable;
  std::optional<std::string> preset;
  std::optional<std::string> secret;
  std::optional<std::string> topic;
  std::optional<std::string> chat_id;
  std::optional<std::string> routing_key;
  std::vector<std::string> states;
  std::optional<double> delay;

  bool operator==(const RuleAction&) const = default;
};

// JSON: an object with all nineteen members in declared order; absent texts and delay as null, empty
// objects as {} and empty lists as []. The reader accepts the object form (unknown keys skipped,
// repeated keys refused, missing keys defaulted) and the positional array form.
template <json::Sink S>
void write_json(S& s, const RuleAction& a) {
  s.begin_object();
  s.field("kind", a.kind);
  s.field("flow", a.flow);
  s.field("parameters", a.parameters);
  s.field("state_type", a.state_type);
  s.field("message", a.message);
  s.field("url", a.url);
  s.field("method", a.method);
  s.field("headers", a.headers);
  s.field("body", a.body);
  s.field("to", a.to);
  s.field("subject", a.subject);
  s.field("callable", a.callable);
  s.field("preset", a.preset);
  s.field("secret", a.secret);
  s.field("topic", a.topic);
  s.field("chat_id", a.chat_id);
  s.field("routing_key", a.routing_key);
  s.field("states", a.states);
  s.field("delay", a.delay);
  s.end_object();
}

void read_json(json::Reader& r, RuleAction& a);

// Compact JSON text of one action.
std::string rule_action_to_json(const RuleAction& a);

// The OpenAPI component "RuleAction".
openapi::Schema rule_action_schema();

}  // namespace tolvane_core
