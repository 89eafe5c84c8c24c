// Event criteria (RuleMatch) and the cron clock (RuleClock) of a rule, with their JSON forms and
// OpenAPI components.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json/read.hpp"
#include "core/json/write.hpp"
#include "core/openapi.hpp"

namespace tolvane_core {

// A rule's match clause. Empty lists and an absent project place no condition.
struct RuleMatch {
  std::vector<std::string> events;  // names, or prefixes ending in "*"
  std::vector<std::string> flows;
  std::vector<std::string> tags;
  std::vector<std::string> states;  // state names or state-type names
  std::optional<std::string> project;

  bool operator==(const RuleMatch&) const = default;
};

// The clock of a clock-armed rule: a cron expression read in `tz` (absent: the machine's zone).
struct RuleClock {
  std::string cron;
  std::optional<std::string> tz;

  bool operator==(const RuleClock&) const = default;
};

// JSON: {"events":[],"flows":[],"tags":[],"states":[],"project":null} and {"cron":"","tz":null}, every
// member always written. Readers accept the object form (unknown keys skipped, repeated keys refused,
// missing keys defaulted) and the positional array form.
template <json::Sink S>
void write_json(S& s, const RuleMatch& m) {
  s.begin_object();
  s.field("events", m.events);
  s.field("flows", m.flows);
  s.field("tags", m.tags);
  s.field("states", m.states);
  s.field("project", m.project);
  s.end_object();
}

template <json::Sink S>
void write_json(S& s, const RuleClock& c) {
  s.begin_object();
  s.field("cron", c.cron);
  s.field("tz", c.tz);
  s.end_object();
}

void read_json(json::Reader& r, RuleMatch& m);
void read_json(json::Reader& r, RuleClock& c);

// The OpenAPI components "RuleMatch" and "RuleClock".
openapi::Schema rule_match_schema();
openapi::Schema rule_clock_schema();

}  // namespace tolvane_core
