/*
 * Gives RuleMatch and RuleClock their JSON readers and OpenAPI schemas. Each reader passes a
 * shared static field table to the record reader, and each schema function builds a fresh object
 * with matching names and defaults. The writers are templates in the header, so a changed member
 * has to be changed there as well.
 */
#include "core/model/rule_match.hpp"

namespace tolvane_core {

namespace {

// Entry order follows write_json and gives the positions of the array form: events comes first,
// project last.
const json::Record<RuleMatch>& match_record() {
  static const json::Record<RuleMatch> r("RuleMatch", {
                                                          json::field<&RuleMatch::events>("events"),
                                                          json::field<&RuleMatch::flows>("flows"),
                                                          json::field<&RuleMatch::tags>("tags"),
                                                          json::field<&RuleMatch::states>("states"),
                                                          json::field<&RuleMatch::project>("project"),
                                                      });
  return r;
}

// Neither entry is required, so a clock without cron reads as an empty expression; nothing here
// checks that the expression is valid.
const json::Record<RuleClock>& clock_record() {
  static const json::Record<RuleClock> r("RuleClock", {
                                                          json::field<&RuleClock::cron>("cron"),
                                                          json::field<&RuleClock::tz>("tz"),
                                                      });
  return r;
}

openapi::Schema string_list() { return openapi::Schema::array(openapi::Schema::string()); }

}  // namespace

void read_json(json::Reader& r, RuleMatch& m) { r.read_record(match_record(), m); }
void read_json(json::Reader& r, RuleClock& c) { r.read_record(clock_record(), c); }

// The defaults are those of an untouched RuleMatch: four empty lists and a null project, which
// together place no condition on an event.
openapi::Schema rule_match_schema() {
  using openapi::Schema;
  Schema s = Schema::object();
  s.describe("Match clause of a rule.");
  s.prop(
      "events",
      string_list().describe("Event names, or prefixes ending in `*`.").default_value(json::Value::array()));
  s.prop("flows", string_list().default_value(json::Value::array()));
  s.prop("tags", string_list().default_value(json::Value::array()));
  s.prop("states", string_list().default_value(json::Value::array()));
  s.prop("project", Schema::nullable(Schema::string()).default_value(json::Value()));
  return s;
}

openapi::Schema rule_clock_schema() {
  using openapi::Schema;
  Schema s = Schema::object();
  s.describe("Clock of a clock-armed proactive rule: a cron expression in a timezone.");
  s.prop("cron", Schema::string().default_value(json::Value("")));
  // Null stands for an absent tz, which is a different value from an empty string.
  s.prop("tz", Schema::nullable(Schema::string()).default_value(json::Value()));
  return s;
}

}  // namespace tolvane_core
