#include "server/runs/waits.hpp"

#include <cstdio>
#include <functional>
#include <limits>

#include "core/expected.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/time.hpp"
#include "server/runs/dispatch.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server::waits {

namespace json = tolvane_core::json;
using tolvane_core::Run;
using tolvane_core::State;
using tolvane_core::StateType;

std::recursive_mutex ANSWER_LOCK;

namespace {

std::int64_t answer_index(const State& s) {
  auto it = s.details.find("index");
  std::int64_t i = 0;
  if (it != s.details.end() && it->second.is_int()) i = it->second.as_int();
  else if (it != s.details.end() && it->second.is_uint() &&
           it->second.as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    i = static_cast<std::int64_t>(it->second.as_uint());
  return i;
}

json::Value detail(const State& s, std::string_view key) {
  auto it = s.details.find(key);
  return it == s.details.end() ? json::Value(nullptr) : it->second;
}

void deliver(const std::shared_ptr<AppState>& state, const Run& copy) {
  std::expected<void, ApiError> outcome{};
  {
    std::lock_guard lk(ANSWER_LOCK);
    auto r = state->store->get_run(copy.id);
    if (!r) {
      outcome = std::unexpected(ApiError::from(r.error()));
    } else if (!*r) {
      outcome = std::unexpected(ApiError::not_found("run not found"));
    } else {
      const Run& run = **r;
      if (run.state.type == StateType::Paused && run.state.timestamp == copy.state.timestamp) {
        auto topic = run.state.details.find("topic");
        if (topic != run.state.details.end() && topic->second.is_string()) {
          auto claimed = tolvane_store::run_message_claim(*state->store, run.id, topic->second.as_string(),
                                                          answer_index(run.state));
          if (claimed && *claimed) {
            auto v = json::parse(**claimed);
            json::Value payload = v ? std::move(*v) : json::Value(**claimed);
            json::Value input(nullptr);
            if (auto* o = payload.if_object())
              if (auto it = o->find("input"); it != o->end()) input = it->second;
            auto woke = wake_locked(state, run, std::move(input));
            if (!woke) outcome = std::unexpected(woke.error());
          }
        }
      }
    }
  }
  if (!outcome)
    std::fprintf(stderr, "tolvane: could not deliver a queued message to run %lld: %s\n",
                 static_cast<long long>(copy.id), outcome.error().debug().c_str());
}

}  // namespace

void arm(const std::shared_ptr<AppState>& state, const Run& run) {
  if (run.state.type != StateType::Paused) return;
  auto it = run.state.details.find("wake_at");
  if (it == run.state.details.end() || !it->second.is_int()) return;  // a uint above i64 max arms nothing
  std::int64_t at = std::max(it->second.as_int(), tolvane_core::now_micros());
  state->timer.push(at, TimerEvent{TimerKind::WaitWake, run.id});
}

std::expected<json::Object, ApiError> stored_answers(tolvane_store::Store& store, std::int64_t run_id) {
  auto text = store.kv_get("run.input:" + std::to_string(run_id));
  if (!text) return std::unexpected(ApiError::from(text.error()));
  if (!*text) return json::Object{};
  auto doc = json::parse(**text);
  if (!doc || !doc->is_object() || doc->as_object().empty()) return json::Object{};
  const json::Value* v = doc->find("v");
  std::int64_t version = 0;
  if (v && v->is_int()) version = v->as_int();
  else if (v && v->is_uint() && v->as_uint() <= 2) version = static_cast<std::int64_t>(v->as_uint());
  if (version != 1 && version != 2) return json::Object{};
  const json::Value* a = doc->find("answers");
  if (!a || !a->is_object() || a->as_object().empty()) return json::Object{};
  json::Object answers = a->as_object();
  if (version == 1)
    for (auto& [index, entry] : answers)
      if (auto* o = entry.if_object(); o && !o->contains("topic")) (*o)["topic"] = "input";
  return answers;
}

std::expected<Woke, ApiError> wake_locked(const std::shared_ptr<AppState>& state, const Run& run, json::Value input) {
  auto flow = state->store->get_flow(run.flow_id);
  if (!flow) return std::unexpected(ApiError::from(flow.error()));
  if (!*flow) return std::unexpected(ApiError::not_found("flow not found"));
  std::int64_t index = answer_index(run.state);
  json::Value prompt = detail(run.state, "prompt");
  json::Value topic = detail(run.state, "topic");
  TV_LET(auto answers, stored_answers(*state->store, run.id));
  json::Object entry;
  entry["input"] = std::move(input);
  entry["prompt"] = std::move(prompt);
  entry["topic"] = std::move(topic);
  answers[std::to_string(index)] = json::Value(std::move(entry));
  json::Object doc;
  doc["answers"] = json::Value(std::move(answers));
  doc["v"] = 2;
  if (auto w = tolvane_store::kv_set(*state->store, "run.input:" + std::to_string(run.id),
                                     json::to_string(json::Value(std::move(doc))));
      !w)
    return std::unexpected(ApiError::from(w.error()));
  State resuming = State::make(StateType::Scheduled);
  resuming.name = "Resuming";
  auto res = state->transition_run(run.id, std::move(resuming), false);
  if (!res) return std::unexpected(ApiError::from(res.error()));
  if (auto* a = std::get_if<Applied>(&*res)) dispatch::enqueue_run(state, a->run, **flow);
  return Woke(Resumed{std::move(*res)});
}

void deliver_queued(const std::shared_ptr<AppState>& state, const Run& run) {
  if (run.state.type != StateType::Paused || !run.state.details.contains("topic")) return;
  state->deliveries.submit([state, run] { deliver(state, run); });
}

void wait_deliveries_idle(AppState& state) { state.deliveries.wait_idle(); }

}  // namespace tolvane_server::waits
