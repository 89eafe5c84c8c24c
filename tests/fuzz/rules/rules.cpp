// Rule specifications and matching: a specification read from outside text is validated, its
// clauses are matched against events with and without a run, its guards are consulted, and the
// module's match function agrees with the matcher. Input: the specification (or a lone match
// clause), then optionally a NUL and an event, then a NUL and a run, each as JSON; without them a
// few events of the kinds rules see are used.
#include "core/json/json.hpp"
#include "core/model/model.hpp"
#include "core/model/rule_spec.hpp"
#include "fuzz.hpp"
#include "rules/context.hpp"
#include "rules/functions.hpp"
#include "rules/guards.hpp"
#include "rules/matching.hpp"
#include "rules/validation.hpp"

namespace tolvane_fuzz {

namespace rules_fuzz {

namespace json = tolvane_core::json;
namespace core = tolvane_core;

const std::vector<std::string>& default_events() {
  static const std::vector<std::string> events = {
      R"({"id":1,"seq":1,"external_id":"0195d3c4-0000-7000-8000-000000000001","name":"run.failed",)"
      R"("occurred":1741500000000000,"resource":{"kind":"run","id":"42","name":"nightly-42"},)"
      R"("related":[{"kind":"flow","id":"3","name":"etl"},{"kind":"tag","id":"nightly","name":"nightly"}],)"
      R"("run_id":42,"flow_id":3,"payload":{"state":"Failed","state_type":"FAILED","project":"data"}})",
      R"({"id":2,"seq":2,"external_id":"0195d3c4-0000-7000-8000-000000000003","name":"orders.created",)"
      R"("occurred":1741500000000001,"resource":{"kind":"custom","id":"o-1","name":""},"related":[],)"
      R"("run_id":null,"flow_id":null,"payload":{"project":"shop","state":"Crashed","note":"x"}})",
  };
  return events;
}

const std::string& default_run() {
  static const std::string run =
      R"({"id":42,"external_id":"0195d3c4-0000-7000-8000-000000000004","flow_id":3,"flow_name":"etl",)"
      R"("project":"data","group":"data","name":"nightly-42","parameters":{"day":"2025-03-08"},)"
      R"("tags":["nightly"],"attributes":{},"state":{"type":"FAILED","name":"Failed","message":"exit 1",)"
      R"("timestamp":1741500000000000},"failure_count":1,"crash_count":0,"created_at":1741490000000000})";
  return run;
}

// The matcher over one event, with and without the run, against the module's function.
void check_match(const core::RuleMatch& clause, const std::string& event_text, const core::Event& event,
                 const std::optional<core::Run>& run, const std::string& run_text) {
  tolvane_rules::RunContext context;
  const bool without_run = tolvane_rules::matches(clause, event, context);
  context.run = run;
  const bool with_run = tolvane_rules::matches(clause, event, context);
  const std::string clause_text = json::write_to_string([&](json::Writer& w) { w.value(clause); });
  const auto by_function =
      tolvane_rules::rule_matches(clause_text, event_text, run ? run_text : std::string("null"));
  if (!by_function) return fail("rule_matches refuses a clause and event that read: " + by_function.error().message);
  if (*by_function != (run ? with_run : without_run)) fail("rule_matches and matches disagree");
  (void)tolvane_rules::template_context(event, context);
}

void check_guards(const core::RuleSpec& spec, const core::Event& event, const std::optional<core::Run>& run) {
  core::RuleRow row;
  row.id = 1;
  row.spec = spec;
  tolvane_rules::RunContext context;
  context.run = run;
  tolvane_rules::GuardState guard;
  std::int64_t now = 1741500000000000;
  for (int i = 0; i < 3; ++i, now += 500000) {
    if (!tolvane_rules::check_guards(row, &event.payload, context, guard, now))
      tolvane_rules::GuardState::record(guard, event.run_id, now);
  }
}

// One input, split into its parts.
int run(const Parts& parts) {
  core::RuleSpec spec;
  if (auto read = core::rule_spec_from_json(parts.text())) {
    spec = std::move(*read);
    (void)tolvane_rules::validate_spec(spec);
    const auto again = core::rule_spec_from_json(core::rule_spec_to_json(spec));
    if (!again || !(*again == spec)) fail("a rule spec does not read back from its own text");
  } else if (auto clause = json::read_text<core::RuleMatch>(parts.text())) {
    spec.when = std::move(*clause);
  } else {
    return 0;
  }
  (void)tolvane_rules::validate_match(spec.when, "when");
  if (spec.unless) (void)tolvane_rules::validate_match(*spec.unless, "unless");

  std::vector<std::string> events;
  if (const auto given = parts.at(1))
    events.emplace_back(*given);
  else
    events = default_events();
  const std::string run_text(parts.at(2).value_or(default_run()));
  std::optional<core::Run> run;
  if (auto r = core::read_run(run_text)) run = std::move(*r);

  for (const auto& event_text : events) {
    const auto event = json::read_text<core::Event>(event_text);
    if (!event) continue;
    check_match(spec.when, event_text, *event, run, run_text);
    if (spec.unless) check_match(*spec.unless, event_text, *event, run, run_text);
    check_guards(spec, *event, run);
  }
  return 0;
}

}  // namespace rules_fuzz

int rules_target(const std::uint8_t* data, std::size_t size) { return rules_fuzz::run(Parts(data, size, 3)); }

}  // namespace tolvane_fuzz
