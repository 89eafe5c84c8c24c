/*
 * Converts rule specifications, stored rules and firings to and from JSON, and describes them for
 * OpenAPI. Stored text passes from apply_stored_spec through read_stored_spec to
 * rule_spec_from_json; on failure the row gets the default specification, an error text and
 * enabled set to false. Writers go through the header's templates, where a row's specification
 * members are laid flat among its own. The schema functions mirror that layout, and the component
 * functions list the schemas they refer to.
 */
#include "core/model/rule_spec.hpp"

#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

namespace tolvane_core {

namespace {

// The JSON name "do" maps to do_ because do is a C++ keyword. Entry order sets the positions of
// the array form, so keep it in step with write_spec_members.
const json::Record<RuleSpec>& spec_record() {
  static const json::Record<RuleSpec> r("RuleSpec",
                                        {
                                            json::field<&RuleSpec::when>("when"),
                                            json::field<&RuleSpec::do_>("do"),
                                            json::field<&RuleSpec::once>("once"),
                                            json::field<&RuleSpec::cooldown_seconds>("cooldown_seconds"),
                                            json::field<&RuleSpec::max_per_minute>("max_per_minute"),
                                            json::field<&RuleSpec::allow_self>("allow_self"),
                                            json::field<&RuleSpec::after_consecutive>("after_consecutive"),
                                            json::field<&RuleSpec::unless>("unless"),
                                            json::field<&RuleSpec::within>("within"),
                                            json::field<&RuleSpec::at>("at"),
                                        });
  return r;
}

// Builds a JSON tree directly from a value, without writing text and parsing it again. It serves
// both rule_row_to_value and the schema defaults.
template <class T>
json::Value as_value(const T& v) {
  return json::build_value([&](json::ValueBuilder& b) { b.value(v); });
}

}  // namespace

void read_json(json::Reader& r, RuleSpec& spec) { r.read_record(spec_record(), spec); }

std::string rule_spec_to_json(const RuleSpec& spec) {
  return json::write_to_string([&](json::Writer& w) { write_json(w, spec); });
}

std::expected<RuleSpec, json::Error> rule_spec_from_json(std::string_view text) {
  return json::read_text<RuleSpec>(text);
}

// Turns a failure into data instead of passing on the expected. Callers have to look at error,
// because the specification returned beside it is a usable-looking default with no actions and
// max_per_minute 60.
StoredSpec read_stored_spec(std::string_view text) {
  auto spec = rule_spec_from_json(text);
  if (spec) return StoredSpec{std::move(*spec), std::nullopt};
  return StoredSpec{RuleSpec{}, spec.error().to_string()};
}

// Needs row.id and row.name for the warning, and row.enabled must already hold its stored value:
// setting it afterwards would undo the disabling below. A text that reads well clears spec_error
// and leaves enabled alone.
void apply_stored_spec(RuleRow& row, std::string_view spec_text) {
  StoredSpec stored = read_stored_spec(spec_text);
  row.spec = std::move(stored.spec);
  row.spec_error = std::move(stored.error);
  if (row.spec_error) {
    // The default specification matches every event; such a rule must not fire.
    row.enabled = false;
    // Every read of the row comes through here (listings included): say it once per rule and
    // damaged text, not on every read.
    static std::mutex warned_mu;
    // Keyed by rule id and a hash of the text, and kept for the life of the process. Rule 7 read
    // three times with the same damaged text warns once; a different damaged text for rule 7
    // normally has another hash and warns again.
    static std::set<std::pair<std::int64_t, std::size_t>> warned;
    {
      // The lock guards only the shared set and is released before printing. The early return
      // skips just the message, since the row has been marked and disabled by then.
      std::lock_guard lk(warned_mu);
      if (!warned.emplace(row.id, std::hash<std::string_view>{}(spec_text)).second) return;
    }
    // The cast makes the id match %lld on platforms where std::int64_t is long rather than long
    // long.
    std::fprintf(stderr,
                 "warning: rule %lld (%s) has a specification that cannot be read (%s); it stays disabled "
                 "until it is saved again\n",
                 static_cast<long long>(row.id), json::quoted(row.name).c_str(), row.spec_error->c_str());
  }
}

std::string rule_row_to_json(const RuleRow& row) {
  return json::write_to_string([&](json::Writer& w) { write_json(w, row); });
}

json::Value rule_row_to_value(const RuleRow& row) { return as_value(row); }

std::string rule_firing_to_json(const RuleFiring& firing) {
  return json::write_to_string([&](json::Writer& w) { write_json(w, firing); });
}

// Marks no property as required. The writer leaves out unless, within and at when they are absent,
// and here those three default to null.
openapi::Schema rule_spec_schema() {
  using openapi::Schema;
  // Defaults are taken from a default-constructed RuleSpec, so changing an initializer in the
  // header, such as max_per_minute = 60, changes the published default with it.
  const RuleSpec d;
  auto opt_value = [](const auto& o) { return o ? as_value(*o) : json::Value(); };
  Schema s = Schema::object();
  // The one_of around a single reference gives the default a place on this property, apart from
  // the shared RuleMatch component.
  s.prop("when", Schema::one_of({Schema::ref("RuleMatch")}).default_value(as_value(d.when)));
  s.prop("do", Schema::array(Schema::ref("RuleAction")).default_value(as_value(d.do_)));
  s.prop("once", Schema::string().describe("`per_run` or `never`.").default_value(json::Value(d.once)));
  s.prop("cooldown_seconds", Schema::number().default_value(json::Value(d.cooldown_seconds)));
  s.prop("max_per_minute", Schema::int64().default_value(json::Value(d.max_per_minute)));
  s.prop("allow_self", Schema::boolean().default_value(json::Value(d.allow_self)));
  s.prop("after_consecutive",
         Schema::int64()
             .describe("Fire only on an event whose `failures_in_a_row` is at least this; 0 is off.")
             .default_value(json::Value(d.after_consecutive)));
  s.prop(
      "unless",
      Schema::one_of({Schema::of_type("null"), Schema::ref("RuleMatch")}).default_value(opt_value(d.unless)));
  s.prop("within", Schema::nullable(Schema::number())
                       .describe("Seconds after the arming event (or look-back before a clock tick).")
                       .default_value(d.within ? json::Value(*d.within) : json::Value()));
  s.prop("at",
         Schema::one_of({Schema::of_type("null"), Schema::ref("RuleClock")}).default_value(opt_value(d.at)));
  return s;
}

// Combines RuleSpec with the row's own properties through all_of, because the writer puts the
// specification members directly in the row object and not under a "spec" key. spec_error appears
// in neither form. The two nullable properties, module and last_fired, are the ones not marked
// required.
openapi::Schema rule_row_schema() {
  using openapi::Schema;
  Schema own = Schema::object();
  own.prop("id", Schema::int64(), openapi::required);
  own.prop("external_id", openapi::id_ref(), openapi::required);
  own.prop("name", Schema::string(), openapi::required);
  own.prop("enabled", Schema::boolean(), openapi::required);
  own.prop("source", Schema::string().describe("`ui` or `code`."), openapi::required);
  own.prop("module", Schema::nullable(Schema::string()));
  own.prop("fire_count", Schema::int64(), openapi::required);
  own.prop("last_fired", Schema::nullable(openapi::i64_ref()));
  own.prop("created_at", openapi::i64_ref(), openapi::required);
  own.prop("updated_at", openapi::i64_ref(), openapi::required);
  return Schema::all_of({Schema::ref("RuleSpec"), std::move(own)});
}

// A firing may lack an event or a run, so event_id and run_id are nullable and not required.
openapi::Schema rule_firing_schema() {
  using openapi::Schema;
  Schema s = Schema::object();
  s.prop("id", Schema::int64(), openapi::required);
  s.prop("rule_id", Schema::int64(), openapi::required);
  s.prop("event_id", Schema::nullable(Schema::int64()));
  s.prop("run_id", Schema::nullable(Schema::int64()));
  s.prop("timestamp", openapi::i64_ref(), openapi::required);
  s.prop("outcomes", Schema::array(Schema::object()), openapi::required);
  return s;
}

// The entries follow the references in rule_spec_schema: when, do, unless, at. RuleMatch is named
// by both when and unless, so it occurs twice, and code that takes this list must expect repeated
// names.
openapi::NamedSchemas rule_spec_components() {
  return {{"RuleMatch", rule_match_schema()},
          {"RuleAction", rule_action_schema()},
          {"RuleMatch", rule_match_schema()},
          {"RuleClock", rule_clock_schema()}};
}

openapi::NamedSchemas rule_row_components() {
  openapi::NamedSchemas out = {{"Id", openapi::id_schema()},
                               {"RuleSpec", rule_spec_schema()},
                               {"i64", openapi::i64_schema()},
                               {"i64", openapi::i64_schema()}};
  // RuleSpec refers to further components, so they are added as well. The temporary list lives
  // until the loop ends, which lets its elements be moved out.
  for (auto& c : rule_spec_components()) out.push_back(std::move(c));
  return out;
}

// Only timestamp uses a shared component; the other integers in the firing schema are declared
// inline.
openapi::NamedSchemas rule_firing_components() { return {{"i64", openapi::i64_schema()}}; }

}  // namespace tolvane_core
