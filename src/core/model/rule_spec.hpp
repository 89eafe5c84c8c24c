// A rule's specification (RuleSpec), a stored rule (RuleRow) and one recorded firing (RuleFiring), with
// their JSON forms and OpenAPI components.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/id.hpp"
#include "core/json/error.hpp"
#include "core/json/read.hpp"
#include "core/json/value.hpp"
#include "core/json/write.hpp"
#include "core/model/rule_action.hpp"
#include "core/model/rule_match.hpp"
#include "core/openapi.hpp"

namespace tolvane_core {

struct RuleSpec {
  RuleMatch when;
  std::vector<RuleAction> do_;  // "do" in JSON
  std::string once = "per_run";
  double cooldown_seconds = 0.0;
  std::int64_t max_per_minute = 60;
  bool allow_self = false;
  std::int64_t after_consecutive = 0;
  std::optional<RuleMatch> unless;
  std::optional<double> within;
  std::optional<RuleClock> at;

  bool operator==(const RuleSpec&) const = default;
};

struct RuleRow {
  std::int64_t id = 0;
  Id external_id;
  std::string name;
  bool enabled = true;
  std::string source;
  std::optional<std::string> module;
  RuleSpec spec;
  std::int64_t fire_count = 0;
  std::optional<std::int64_t> last_fired;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  // Set when the stored specification text could not be read (see apply_stored_spec); such a rule is
  // disabled and never fires. Not part of the JSON form.
  std::optional<std::string> spec_error;
};

struct RuleFiring {
  std::int64_t id = 0;
  std::int64_t rule_id = 0;
  std::optional<std::int64_t> event_id;
  std::optional<std::int64_t> run_id;
  std::int64_t timestamp = 0;
  std::vector<json::Value> outcomes;
};

// The members of a specification, in declared order; "unless", "within" and "at" only when present.
// Shared by the rule spec's own object and the flattened row object.
template <json::Sink S>
void write_spec_members(S& s, const RuleSpec& spec) {
  s.field("when", spec.when);
  s.field("do", spec.do_);
  s.field("once", spec.once);
  s.field("cooldown_seconds", spec.cooldown_seconds);
  s.field("max_per_minute", spec.max_per_minute);
  s.field("allow_self", spec.allow_self);
  s.field("after_consecutive", spec.after_consecutive);
  if (spec.unless) s.field("unless", *spec.unless);
  if (spec.within) s.field("within", *spec.within);
  if (spec.at) s.field("at", *spec.at);
}

template <json::Sink S>
void write_json(S& s, const RuleSpec& spec) {
  s.begin_object();
  write_spec_members(s, spec);
  s.end_object();
}

template <json::Sink S>
void write_json(S& s, const RuleRow& row) {
  s.begin_object();
  s.field("id", row.id);
  s.field("external_id", row.external_id.to_string());
  s.field("name", row.name);
  s.field("enabled", row.enabled);
  s.field("source", row.source);
  s.field("module", row.module);
  write_spec_members(s, row.spec);
  s.field("fire_count", row.fire_count);
  s.field("last_fired", row.last_fired);
  s.field("created_at", row.created_at);
  s.field("updated_at", row.updated_at);
  s.end_object();
}

template <json::Sink S>
void write_json(S& s, const RuleFiring& f) {
  s.begin_object();
  s.field("id", f.id);
  s.field("rule_id", f.rule_id);
  s.field("event_id", f.event_id);
  s.field("run_id", f.run_id);
  s.field("timestamp", f.timestamp);
  s.field("outcomes", f.outcomes);
  s.end_object();
}

// Reads a specification (object or positional form) with the record framework.
void read_json(json::Reader& r, RuleSpec& spec);

// Compact JSON text of a specification: the form kept in the rule table's spec column.
std::string rule_spec_to_json(const RuleSpec& spec);
// A specification from JSON text; errors carry the reader's message and position.
std::expected<RuleSpec, json::Error> rule_spec_from_json(std::string_view text);

// The result of reading a stored rule spec: that rule spec, or the default one together with
// the reader's error when the text cannot be read.
struct StoredSpec {
  RuleSpec spec;
  std::optional<std::string> error;
};
StoredSpec read_stored_spec(std::string_view text);

// Sets the row's specification from its stored text. Call it once the row's other columns are set. A
// text that cannot be read gives the default specification, marks the row (spec_error), turns it
// disabled so that it never fires, and says so on standard error.
void apply_stored_spec(RuleRow& row, std::string_view spec_text);

std::string rule_row_to_json(const RuleRow& row);
json::Value rule_row_to_value(const RuleRow& row);
std::string rule_firing_to_json(const RuleFiring& firing);

// OpenAPI components "RuleSpec", "RuleRow", "RuleFiring", and the components each refers to, in
// registration order.
openapi::Schema rule_spec_schema();
openapi::Schema rule_row_schema();
openapi::Schema rule_firing_schema();
openapi::NamedSchemas rule_spec_components();
openapi::NamedSchemas rule_row_components();
openapi::NamedSchemas rule_firing_components();

}  // namespace tolvane_core
