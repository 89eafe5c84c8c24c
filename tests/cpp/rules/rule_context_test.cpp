/*
 * Checks the JSON object that template_context builds from an event and a RunContext for templates
 * to read. The tests use the same sample event with neither run nor flow, with a flow alone and
 * with a run alone, and then look the results up by key. The top-level names are there even when
 * nothing stands behind them, and payload, state and parameters repeat parts of the event and the
 * run.
 */
#include <gtest/gtest.h>

#include "core/json/write.hpp"
#include "rules/context.hpp"

namespace {

using namespace tolvane_core;
using tolvane_rules::RunContext;
using tolvane_rules::template_context;

// The payload keys go in unsorted, so the dumps below also show that they come out in order.
Event sample_event() {
  Event e;
  e.id = 5;
  e.name = "custom.thing";
  e.payload.insert_or_assign("z", json::Value(1));
  e.payload.insert_or_assign("a", json::Value::object({{"y", 1}, {"b", 2}}));
  return e;
}

TEST(TemplateContext, WithoutRunOrFlow) {
  json::Value ctx = template_context(sample_event(), RunContext{});
  const auto& o = ctx.as_object();
  std::vector<std::string> keys;
  for (const auto& [k, _] : o) keys.push_back(k);
  // All six names exist without a run or flow. Absent run, flow and state are null, while
  // parameters is an empty object, so a template can loop over it without a check.
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "flow", "parameters", "payload", "run", "state"}));
  EXPECT_TRUE(o.at("run").is_null());
  EXPECT_TRUE(o.at("flow").is_null());
  EXPECT_TRUE(o.at("state").is_null());
  EXPECT_EQ(o.at("parameters"), json::Value::object());
  EXPECT_EQ(o.at("payload").dump(), R"({"a":{"b":2,"y":1},"z":1})");
  EXPECT_EQ(*o.at("event").find("payload"), o.at("payload"));
  EXPECT_EQ(o.at("event").find("name")->as_string(), "custom.thing");

  Event empty;
  empty.name = "x";
  // An event without payload still gives an object, not null.
  EXPECT_EQ(template_context(empty, {}).find("payload")->dump(), "{}");
}

TEST(TemplateContext, FlowWithoutRun) {
  Flow f;
  f.name = "etl";
  f.options.insert_or_assign("retries", json::Value(2));
  json::Value ctx = template_context(sample_event(), RunContext{std::nullopt, f});
  EXPECT_EQ(ctx.find("flow")->find("name")->as_string(), "etl");
  // An unset field is written as null rather than left out.
  EXPECT_TRUE(ctx.find("flow")->find("description")->is_null());
  EXPECT_TRUE(ctx.find("run")->is_null());
  EXPECT_TRUE(ctx.find("state")->is_null());
  // The flow's options, here retries, do not turn up as parameters; those come from a run.
  EXPECT_EQ(*ctx.find("parameters"), json::Value::object());
}

TEST(TemplateContext, WithRun) {
  tolvane_core::Run run;
  run.id = 9;
  run.name = "brave-otter";
  run.parameters.insert_or_assign("day", json::Value("2024-01-01"));
  run.state = State::make(StateType::Failed);
  run.state.message = "boom";
  json::Value ctx = template_context(sample_event(), RunContext{run, std::nullopt});
  const json::Value& r = *ctx.find("run");
  EXPECT_EQ(r.find("name")->as_string(), "brave-otter");
  // Counts the members of the run's JSON, unset ones included, so a member added or dropped there
  // changes this number.
  EXPECT_EQ(r.size(), 33u);
  EXPECT_TRUE(r.find("start_time")->is_null());
  EXPECT_TRUE(r.find("engine_pid")->is_null());
  // A null pointer means that the key is absent, unlike start_time above, which is present with a
  // null value. The context built here carries no address for the run.
  EXPECT_EQ(r.find("url"), nullptr);
  EXPECT_EQ(*ctx.find("state"), *r.find("state"));
  EXPECT_EQ(ctx.find("state")->find("type")->as_string(), "Failed");
  EXPECT_EQ(*ctx.find("parameters"), *r.find("parameters"));
  EXPECT_EQ(ctx.find("parameters")->dump(), R"({"day":"2024-01-01"})");
}

}  // namespace
