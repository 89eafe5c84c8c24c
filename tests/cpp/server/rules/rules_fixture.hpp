// Fixture of the rules-runtime tests: the scheduler fixture's store, fake engine pool and
// scheduler, with a real rules runtime installed and a recording code-rule dispatcher.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "../scheduler_fixture.hpp"
#include "core/json/write.hpp"
#include "server/rules/runtime.hpp"
#include "server/server.hpp"

namespace rules_test {

using namespace sched_test;
namespace rr = tolvane_server::rules;
using tolvane_server::RuleDispatcher;

// Answers {"called": callable}; "slow" sleeps first, "held" waits until `release`, "fail" fails.
class RecordingDispatcher final : public RuleDispatcher {
 public:
  std::mutex mu;
  std::condition_variable released_cv;
  bool released = false;
  std::vector<std::pair<std::string, json::Value>> calls;  // (callable, run)
  std::atomic<int> done{0};
  std::chrono::milliseconds slow{0};

  // The sleep and the wait come before the record, so a call shows up in `calls` and in both
  // counts only once it is past them: a "held" call counts as zero until it is released.
  std::expected<json::Value, std::string> call(const std::string& callable, const json::Value&,
                                               const json::Value& run) override {
    if (callable == "slow") std::this_thread::sleep_for(slow);
    if (callable == "held") {
      // The wait gives up `mu` while it blocks, so other calls can still be recorded and counted.
      // The 30 s cap lets the call go on even when nobody releases it.
      std::unique_lock lk(mu);
      released_cv.wait_for(lk, std::chrono::seconds(30), [&] { return released; });
    }
    {
      std::lock_guard lk(mu);
      calls.emplace_back(callable, run);
    }
    // Raised after the record and before the result, so failed calls count too; atomic, so a test
    // can poll it without `mu`.
    ++done;
    if (callable == "fail") return std::unexpected(std::string("it failed"));
    return json::Value::object({{"called", callable}});
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return calls.size();
  }
  std::size_t count(const std::string& callable) {
    std::lock_guard lk(mu);
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.first == callable; }));
  }
  void release() {
    {
      // The flag changes under `mu` so that a waiter cannot test it, miss the notify and then
      // sleep. It stays true, so later "held" calls pass straight through.
      std::lock_guard lk(mu);
      released = true;
    }
    released_cv.notify_all();
  }
};

class RulesTest : public SchedTest {
 protected:
  void SetUp() override {
    SchedTest::SetUp();
    dispatcher = std::make_shared<RecordingDispatcher>();
    // install() hands over `limits` as they are now, so a derived fixture must set them before
    // this SetUp runs.
    install();
  }
  void TearDown() override {
    // Held actions go free first; otherwise they could sit out their 30 s, longer than the 20 s
    // wait below, and still be running while the base tears down.
    if (dispatcher) dispatcher->release();
    if (runtime) runtime->wait_idle(std::chrono::seconds(20));
    SchedTest::TearDown();
  }

  void install() { runtime = rr::install(*state, dispatcher, limits); }

  // A stored rule, the rule set reloaded.
  std::int64_t rule(const std::string& spec, const std::string& name = "r", bool enabled = true) {
    tolvane_store::writer::RuleWrite w;
    w.name = name;
    w.enabled = enabled;
    w.spec = spec;
    auto id = tolvane_store::upsert_rule(*store, w);
    EXPECT_TRUE(id) << id.error().message();
    rr::load(state);
    return id.value_or(0);
  }

  // Expectations armed and paused runs woken by an event are visible when this returns; firings
  // run on pool threads and need settle() before their outcomes are read.
  std::int64_t emit(const std::string& name, std::optional<std::int64_t> run = std::nullopt,
                    std::optional<std::int64_t> flow_id = std::nullopt, json::Value payload = json::Value::object()) {
    auto id = state->record_event(name, run, flow_id, std::move(payload));
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }

  void settle() { ASSERT_TRUE(runtime->wait_idle(std::chrono::seconds(30))) << "rule firings did not settle in 30 s"; }

  // The outcome lists of a rule's firings, oldest first.
  std::vector<json::Value> outcomes(std::int64_t rule_id) {
    std::vector<json::Value> out;
    for (auto& r : rows("SELECT outcomes FROM rule_firing WHERE rule_id = " + std::to_string(rule_id) + " ORDER BY id"))
      out.push_back(*json::parse(r[0]));
    return out;
  }

  // The prefix becomes part of a LIKE pattern, so a `%` or `_` in it would act as a wildcard.
  std::vector<std::string> names_like(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& r : rows("SELECT kind FROM event WHERE kind LIKE '" + prefix + "%' ORDER BY id")) out.push_back(r[0]);
    return out;
  }

  std::vector<tolvane_server::StreamEventPtr> published(const std::string& kind) {
    std::vector<tolvane_server::StreamEventPtr> out;
    for (auto& e : state->stream.backlog())
      if (e->kind == kind) out.push_back(e);
    return out;
  }

  std::shared_ptr<RecordingDispatcher> dispatcher;
  rr::PoolLimits limits;
  std::shared_ptr<rr::RulesRuntime> runtime;
};

inline std::string text(const json::Value& v) { return json::to_string(v); }

}  // namespace rules_test
