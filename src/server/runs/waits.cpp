/*
 * Hands paused runs their answers and puts them back in line to run. deliver_queued submits
 * deliver to the delivery pool; deliver re-reads the run under ANSWER_LOCK, prefers an answer
 * stored since the pause to claiming a queued message, and passes what it finds to wake_locked.
 * That merges the answer into the run's stored document, commits it together with the move to
 * Scheduled and enqueues the run. arm serves waits that end at a point in time by pushing a timer
 * event.
 */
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

// Guards the answers document too: wake_locked loads it whole, adds one entry and writes it all
// back, so two unserialised wakes of one run could each lose the other's entry.
std::recursive_mutex ANSWER_LOCK;

// An unsigned index is taken only when it fits a signed 64-bit integer, so the cast cannot turn
// negative. Anything else, the string "3" included, reads as question 0.
std::int64_t answer_index(const State& s) {
  auto it = s.details.find("index");
  std::int64_t i = 0;
  if (it != s.details.end() && it->second.is_int()) i = it->second.as_int();
  else if (it != s.details.end() && it->second.is_uint() &&
           it->second.as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    i = static_cast<std::int64_t>(it->second.as_uint());
  return i;
}

namespace {

json::Value detail(const State& s, std::string_view key) {
  auto it = s.details.find(key);
  return it == s.details.end() ? json::Value(nullptr) : it->second;
}

// The topic an answer was given for, or that a wait takes its answer from: "input" for every
// wait that is no receive.
std::string_view answer_topic(const json::Value* topic) {
  // A missing topic and a null both read as "input". wake_locked stores null for a wait without a
  // topic, so such an entry still matches its own wait in answer_since_pause.
  return topic && topic->is_string() ? std::string_view(topic->as_string()) : std::string_view("input");
}

// The answers of a run's stored answers text (none when it is not one of ours).
json::Object answers_of(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object() || doc->as_object().empty()) return json::Object{};
  const json::Value* v = doc->find("v");
  std::int64_t version = 0;
  if (v && v->is_int()) version = v->as_int();
  else if (v && v->is_uint() && v->as_uint() <= 2) version = static_cast<std::int64_t>(v->as_uint());
  if (version != 1 && version != 2) return json::Object{};
  const json::Value* a = doc->find("answers");
  if (!a || !a->is_object() || a->as_object().empty()) return json::Object{};
  json::Object answers = a->as_object();
  // wake_locked writes the loaded entries back under "v": 2, where this step no longer runs, so
  // the topic has to be filled in now. An entry that already has one keeps it.
  if (version == 1)
    for (auto& [index, entry] : answers)
      if (auto* o = entry.if_object(); o && !o->contains("topic")) (*o)["topic"] = "input";
  return answers;
}

}  // namespace

std::expected<std::optional<json::Value>, ApiError> answer_since_pause(tolvane_store::Store& store, const Run& run) {
  auto text = store.kv_get_since("run.input:" + std::to_string(run.id), run.state.timestamp);
  if (!text) return std::unexpected(ApiError::from(text.error()));
  if (!*text) return std::optional<json::Value>{};
  const json::Object answers = answers_of(**text);
  auto it = answers.find(std::to_string(answer_index(run.state)));
  if (it == answers.end() || !it->second.is_object()) return std::optional<json::Value>{};
  // The index alone does not identify the question: an answer stored at index 2 for topic "orders"
  // is passed over when the run now waits at index 2 without a topic, which reads as "input".
  auto waits_on = run.state.details.find("topic");
  if (answer_topic(it->second.find("topic")) !=
      answer_topic(waits_on == run.state.details.end() ? nullptr : &waits_on->second))
    return std::optional<json::Value>{};
  const json::Value* input = it->second.find("input");
  return std::optional<json::Value>(input ? *input : json::Value(nullptr));
}

namespace {

void deliver(const std::shared_ptr<AppState>& state, const Run& copy) {
  std::expected<void, ApiError> outcome{};
  {
    std::lock_guard lk(ANSWER_LOCK);
    auto r = state->store->get_run(copy.id);
    if (!r) {
      outcome = std::unexpected(ApiError::from(r.error()));
    } else if (!*r) {
      // A run deleted since its pause: only a wait for a message had something to deliver.
      if (copy.state.details.contains("topic")) outcome = std::unexpected(ApiError::not_found("run not found"));
    } else {
      const Run& run = **r;
      // The timestamp tells one pause from the next: a run answered and paused again since this
      // delivery was queued is Paused too, but that later pause is not the one to answer here.
      if (run.state.type == StateType::Paused && run.state.timestamp == copy.state.timestamp) {
        auto topic = run.state.details.find("topic");
        // Comes before the claim so that a question already answered since the pause resumes the
        // run without touching its message queue.
        auto given = answer_since_pause(*state->store, run);
        if (!given) {
          outcome = std::unexpected(given.error());
        } else if (*given) {
          auto woke = wake_locked(state, run, std::move(**given));
          if (!woke) outcome = std::unexpected(woke.error());
        } else if (topic != run.state.details.end() && topic->second.is_string()) {
          auto claimed = tolvane_store::run_message_claim(*state->store, run.id, topic->second.as_string(),
                                                          answer_index(run.state));
          if (claimed && *claimed) {
            auto v = json::parse(**claimed);
            json::Value payload = v ? std::move(*v) : json::Value(**claimed);
            // The answer is the message's "input" member: {"input": 5} wakes the run with 5, an
            // object without that member wakes it with null.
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
  // A time already past becomes now: with "wake_at" 1,000 and the clock at 5,000 the event is
  // pushed for 5,000.
  std::int64_t at = std::max(it->second.as_int(), tolvane_core::now_micros());
  state->timer.push(at, TimerEvent{TimerKind::WaitWake, run.id});
}

std::expected<json::Object, ApiError> stored_answers(tolvane_store::Store& store, std::int64_t run_id) {
  auto text = store.kv_get("run.input:" + std::to_string(run_id));
  if (!text) return std::unexpected(ApiError::from(text.error()));
  if (!*text) return json::Object{};
  return answers_of(**text);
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
  State resuming = State::make(StateType::Scheduled);
  resuming.name = "Resuming";
  // The answer and the resume in one commit: a stop of the server leaves either both or neither,
  // never an answer stored for a run that nothing queues again.
  auto res = state->transition_run_writing(
      run.id, std::move(resuming),
      [key = "run.input:" + std::to_string(run.id),
       text = json::to_string(json::Value(std::move(doc)))](tolvane_store::Connection& c) {
        return tolvane_store::writer::kv_set(c, key, text);
      });
  if (!res) return std::unexpected(ApiError::from(res.error()));
  // Only an applied transition is enqueued. Other results still travel back inside Resumed, so a
  // caller must look at its result before taking the run as moved on.
  if (auto* a = std::get_if<Applied>(&*res)) dispatch::enqueue_run(state, a->run, **flow);
  return Woke(Resumed{std::move(*res)});
}

void deliver_queued(const std::shared_ptr<AppState>& state, const Run& run) {
  if (run.state.type != StateType::Paused) return;
  state->deliveries.submit([state, run] { deliver(state, run); });
}

// Must not be called while holding ANSWER_LOCK: a pending delivery needs that lock on another
// thread, and neither side could go on.
void wait_deliveries_idle(AppState& state) { state.deliveries.wait_idle(); }

}  // namespace tolvane_server::waits
