/*
 * Builds the JSON object that a rule's templates read. The event, run and flow are serialised
 * through the record writer, while payload and parameters are already JSON and are copied.
 */
#include "rules/context.hpp"

#include "core/json/write.hpp"
#include "core/model/flow.hpp"
#include "core/model/run.hpp"

namespace tolvane_rules {

namespace json = tolvane_core::json;

namespace {

template <class T>
json::Value to_value(const T& record) {
  return json::build_value([&](json::ValueBuilder& b) { b.value(record); });
}

}  // namespace

json::Value template_context(const tolvane_core::Event& event, const RunContext& context) {
  json::Object out;
  out.emplace("event", to_value(event));
  out.emplace("run", context.run ? to_value(*context.run) : json::Value());
  out.emplace("flow", context.flow ? to_value(*context.flow) : json::Value());
  // Taken from inside the run, so it is null exactly when "run" is.
  out.emplace("state", context.run ? to_value(context.run->state) : json::Value());
  out.emplace("payload", json::Value(event.payload));
  out.emplace("parameters", context.run ? json::Value(context.run->parameters) : json::Value(json::Object{}));
  return json::Value(std::move(out));
}

}  // namespace tolvane_rules
