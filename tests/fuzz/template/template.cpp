// The template engine: any source compiles or is refused with a syntax or limit error, and any
// render over a firing's context ends with a value or a clear error within the engine's limits.
// Input: the source, then optionally a NUL and a JSON context, then a NUL and the JSON extra
// variables; without a context, one shaped like a rule firing's is used.
#include "core/json/parse.hpp"
#include "fuzz.hpp"
#include "rules/template/template.hpp"

namespace tolvane_fuzz {

namespace template_fuzz {

namespace json = tolvane_core::json;
namespace tmpl = tolvane_rules::tmpl;

const json::Value& firing_context() {
  static const json::Value context = *json::parse(R"({
    "event": {"id": "0195d3c4-0000-7000-8000-000000000001", "seq": 7, "name": "run.failed",
              "occurred": 1741500000000000, "external_id": "0195d3c4-0000-7000-8000-000000000002",
              "resource": {"kind": "run", "id": "42", "name": "nightly-42"},
              "related": [{"kind": "flow", "id": "3", "name": "etl"}], "run_id": 42, "flow_id": 3,
              "payload": {"note": "disk full on /var", "count": 3, "ratio": 0.25, "tags": ["a", "b"]}},
    "flow": {"id": 3, "name": "etl", "project": "data", "group": null, "tags": ["nightly"]},
    "parameters": {"day": "2025-03-08", "limit": 100, "dry": false, "items": [1, 2, 3],
                   "nested": {"k": "v", "list": [{"x": 1}, {"x": 2}]}},
    "payload": {"note": "disk full on /var", "count": 3, "ratio": 0.25, "tags": ["a", "b"]},
    "run": {"id": 42, "name": "nightly-42", "attempt": 2, "tags": ["x"], "unique_key": null},
    "state": {"type": "FAILED", "name": "Failed", "message": "exit 1", "timestamp": 1741500000000000}
  })");
  return context;
}

// The engine's limits with fewer loop iterations and evaluation steps than its own (1,000,000
// and 10,000,000): a render that spends those takes a tenth of a second in a release build but
// seconds under the sanitizers and the fuzzers' instrumentation, more than the target's time for
// one input. The template tests show what the engine does at its own limits.
tmpl::Limits fuzz_limits() {
  tmpl::Limits limits;
  limits.max_iterations = 10'000;
  limits.max_steps = 1'000'000;
  return limits;
}

// One input, split into its parts.
int run(const Parts& parts) {
  const std::string_view source = parts.text();
  json::Value context = firing_context();
  std::optional<json::Value> extra;
  if (const auto given = parts.at(1))
    if (auto v = json::parse(*given)) context = std::move(*v);
  if (const auto given = parts.at(2))
    if (auto v = json::parse(*given)) extra = std::move(*v);

  const tmpl::Limits limits = fuzz_limits();
  const auto compiled = tmpl::Template::compile(source, limits);
  if (!compiled) {
    const auto kind = compiled.error().kind;
    if (kind != tmpl::ErrorKind::Syntax && kind != tmpl::ErrorKind::LimitExceeded)
      fail("compile failed with a render error: " + compiled.error().message());
    return 0;
  }
  const auto out = compiled->render(context, extra ? &*extra : nullptr);
  if (!out) {
    if (compiled->render(context, extra ? &*extra : nullptr).has_value()) fail("a second render succeeds");
    return 0;
  }
  if (out->size() > limits.max_output) fail("the output exceeds max_output");
  if (out->size() <= 65536) {
    const auto again = compiled->render(context, extra ? &*extra : nullptr);
    if (!again || *again != *out) fail("two renders of one template over one context differ");
  }
  if (!tmpl::is_template(source)) {
    const auto plain = tmpl::render_text(source, context);
    if (!plain || *plain != source) fail("render_text changed a text without template marks");
  }
  return 0;
}

}  // namespace template_fuzz

int template_target(const std::uint8_t* data, std::size_t size) { return template_fuzz::run(Parts(data, size, 3)); }

}  // namespace tolvane_fuzz
