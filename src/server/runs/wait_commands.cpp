// The wait commands: resume, messages, receive and the input view of a run.
//
// Every path that decides whether to wake a paused run holds ANSWER_LOCK from its re-read of the
// run to the end of the wake, so each pause is answered at most once.
#include "server/runs/wait_commands.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "core/expected.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/state.hpp"
#include "server/runs/validate.hpp"
#include "server/runs/waits.hpp"
#include "store/message_queue.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server::waits {

namespace json = tolvane_core::json;
using tolvane_core::Run;
using tolvane_core::State;
using tolvane_core::StateType;

namespace {

json::Value state_value(const State& s) {
  return json::build_value([&](json::ValueBuilder& b) { b.value(s); });
}

std::expected<Run, ApiError> read_run(tolvane_store::Store& store, std::int64_t run_id) {
  auto r = store.get_run(run_id);
  if (!r) return std::unexpected(ApiError::from(r.error()));
  if (!*r) return std::unexpected(ApiError::not_found("run not found"));
  return std::move(**r);
}

bool terminal(StateType t) {
  return t == StateType::Completed || t == StateType::Failed || t == StateType::Cancelled ||
         t == StateType::Crashed;
}

// The wait's index as a signed integer (0 when absent or not an integer).
std::int64_t wait_index(const State& s) {
  auto it = s.details.find("index");
  if (it == s.details.end()) return 0;
  if (it->second.is_int()) return it->second.as_int();
  return 0;
}

std::optional<std::string_view> wait_topic(const State& s) {
  auto it = s.details.find("topic");
  if (it == s.details.end() || !it->second.is_string()) return std::nullopt;
  return std::string_view(it->second.as_string());
}

// 422 when the pause's question gave a schema (wait_for_input's) and the answer does not fit it.
// Checked against the pause first read, before ANSWER_LOCK (a check of a large answer against a
// large schema may take a while, and that lock serialises every wake); the answer is stored only
// when the state read under the lock is that same pause (its timestamp), so the check and the
// stored answer concern one question, and since every wake holds the lock, no other answer can
// come between them.
std::optional<ApiError> misfit(const State& s, const json::Value& input) {
  auto it = s.details.find("schema");
  if (it == s.details.end()) return std::nullopt;
  auto refusal = check_answer(it->second, input);
  if (!refusal) return std::nullopt;
  return ApiError::unprocessable(std::move(*refusal));
}

std::size_t compact_size(const json::Value& v) { return json::to_string(v).size(); }

// The claimed entry's JSON text as a value (a JSON string when it does not parse).
json::Value entry_value(const std::string& text) {
  auto v = json::parse(text);
  return v ? std::move(*v) : json::Value(text);
}

// 409 for a message sent to a run that has ended. A crashed run's crash rerun, once it is made,
// is named: it took the crashed run's answers and queued messages, and the message is for it.
ApiError terminal_run(tolvane_store::Store& store, const Run& run) {
  json::Object o;
  o.emplace("error", json::Value("run is terminal"));
  if (run.state.type == StateType::Crashed) {
    auto rerun = store.crash_rerun_of(run.id);
    if (rerun && *rerun)
      o.emplace("crash_rerun", json::Value::object({{"id", json::Value((*rerun)->first)},
                                                    {"name", json::Value((*rerun)->second)}}));
  }
  return ApiError::conflict(json::Value(std::move(o)));
}

std::expected<Run, ApiError> woken(std::expected<Woke, ApiError> w) {
  if (!w) return std::unexpected(std::move(w.error()));
  if (auto* n = std::get_if<NotWaiting>(&*w)) return std::unexpected(not_paused(n->run));
  return resumed(std::move(std::get<Resumed>(*w).result));
}

}  // namespace

ApiError not_paused(const Run& run) {
  std::string text = run.state.type == StateType::Paused
                         ? std::string("run is waiting on a different question now")
                         : "run is " + std::string(tolvane_core::as_str(run.state.type)) + ", not Paused";
  return ApiError::conflict(json::Value::object({{"current", state_value(run.state)}, {"error", json::Value(text)}}));
}

std::expected<Run, ApiError> resumed(TransitionResult outcome) {
  if (auto* a = std::get_if<Applied>(&outcome)) return std::move(a->run);
  auto& r = std::get<Rejected>(outcome);
  return std::unexpected(ApiError::conflict(json::Value::object({
      {"current", r.current ? state_value(*r.current) : json::Value(nullptr)},
      {"error", json::Value("cannot resume: " + r.reason)},
      {"reason", json::Value(r.reason)},
  })));
}

std::expected<Run, ApiError> resume_inner(const std::shared_ptr<AppState>& state, std::int64_t run_id,
                                          json::Value input) {
  if (compact_size(input) > MAX_ANSWER_BYTES) return std::unexpected(ApiError::unprocessable("input exceeds 1 MB"));
  TV_LET(auto first, read_run(*state->store, run_id));
  if (first.state.type != StateType::Paused) return std::unexpected(not_paused(first));
  auto refused = misfit(first.state, input);

  std::expected<Woke, ApiError> outcome = std::unexpected(ApiError::internal("unset"));
  {
    std::lock_guard lk(ANSWER_LOCK);
    TV_LET(auto fresh, read_run(*state->store, run_id));
    if (fresh.state.type != StateType::Paused || fresh.state.timestamp != first.state.timestamp)
      outcome = Woke(NotWaiting{std::move(fresh)});
    else if (refused)
      outcome = std::unexpected(std::move(*refused));
    else
      outcome = wake_locked(state, fresh, std::move(input));
  }
  return woken(std::move(outcome));
}

std::expected<Run, ApiError> send_message(const std::shared_ptr<AppState>& state, std::int64_t run_id,
                                          std::string_view topic, json::Value payload) {
  std::string text = json::to_string(payload);
  if (text.size() > MAX_ANSWER_BYTES) return std::unexpected(ApiError::unprocessable("payload exceeds 1 MB"));
  auto full = [] {
    return ApiError::conflict(json::Value::object(
        {{"error", json::Value("run has " + std::to_string(MAX_QUEUED_MESSAGES) + " messages waiting to be received")}}));
  };
  auto push = [&]() -> std::expected<void, ApiError> {
    auto pushed = tolvane_store::push_run_message_bounded(*state->store, run_id, topic, text, MAX_QUEUED_MESSAGES);
    if (!pushed) return std::unexpected(ApiError::from(pushed.error()));
    if (*pushed == tolvane_store::PushOutcome::NoRun) return std::unexpected(ApiError::not_found("run not found"));
    if (*pushed == tolvane_store::PushOutcome::Full) return std::unexpected(full());
    return {};
  };

  std::lock_guard lk(ANSWER_LOCK);
  TV_LET(auto run, read_run(*state->store, run_id));
  auto waiting_on = wait_topic(run.state);
  if (run.state.type == StateType::Paused && waiting_on && *waiting_on == topic) {
    // A message claimed for the wait before a stop of the server, not yet handed over, answers
    // it; the new one is queued behind it.
    TV_LET(auto given, answer_since_pause(*state->store, run));
    if (given) {
      TV_TRY(push());
      return woken(wake_locked(state, run, std::move(*given)));
    }
    // Messages on this topic that arrived before the pause go first: the new one joins the queue
    // and the oldest answers the wait, so per-topic order holds even when the delivery of queued
    // messages has not reached this run yet.
    auto older = tolvane_store::has_queued_message(*state->store, run_id, topic);
    if (!older) return std::unexpected(ApiError::from(older.error()));
    if (!*older) return woken(wake_locked(state, run, std::move(payload)));
    TV_TRY(push());
    auto claimed = tolvane_store::run_message_claim(*state->store, run_id, topic, wait_index(run.state));
    if (!claimed) return std::unexpected(ApiError::from(claimed.error()));
    json::Value answer(nullptr);
    if (*claimed) {
      json::Value entry = entry_value(**claimed);
      if (auto* o = entry.if_object(); o && o->contains("input")) answer = o->at("input");
    }
    return woken(wake_locked(state, run, std::move(answer)));
  }
  if (terminal(run.state.type)) return std::unexpected(terminal_run(*state->store, run));
  TV_TRY(push());
  return run;
}

std::expected<json::Value, ApiError> receive(const std::shared_ptr<AppState>& state, std::int64_t run_id,
                                             std::string_view topic, std::int64_t index) {
  TV_TRY(read_run(*state->store, run_id));
  auto claimed = tolvane_store::run_message_claim(*state->store, run_id, topic, index);
  if (!claimed) return std::unexpected(ApiError::internal(claimed.error().message()));
  if (!*claimed) return json::Value::object({{"answer", json::Value(nullptr)}, {"claimed", json::Value(false)}});
  return json::Value::object({{"answer", entry_value(**claimed)}, {"claimed", json::Value(true)}});
}

std::expected<json::Value, ApiError> run_input(const std::shared_ptr<AppState>& state, std::int64_t run_id,
                                               std::optional<std::int64_t> index) {
  TV_LET(auto run, read_run(*state->store, run_id));
  TV_LET(auto answers, stored_answers(*state->store, run_id));
  if (index) {
    auto it = answers.find(std::to_string(*index));
    return json::Value::object({{"answer", it == answers.end() ? json::Value(nullptr) : it->second}});
  }
  json::Value pending(nullptr);
  if (run.state.type == StateType::Paused) {
    const auto& d = run.state.details;
    auto get = [&](std::string_view k, json::Value dflt) {
      auto it = d.find(k);
      return it == d.end() ? std::move(dflt) : it->second;
    };
    pending = json::Value::object({{"index", get("index", json::Value(0))},
                                   {"prompt", get("prompt", json::Value(nullptr))},
                                   {"schema", get("schema", json::Value(nullptr))},
                                   {"fields", get("fields", json::Value(nullptr))}});
  }
  json::Value first(nullptr);
  if (auto it = answers.find("0"); it != answers.end())
    if (auto* o = it->second.if_object(); o && o->contains("input")) first = o->at("input");
  return json::Value::object(
      {{"answers", json::Value(std::move(answers))}, {"input", std::move(first)}, {"pending", std::move(pending)}});
}


}  // namespace tolvane_server::waits
