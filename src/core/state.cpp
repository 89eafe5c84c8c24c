/*
 * Maps state types and sub-state names to and from text through constant tables indexed by
 * enumerator value, builds `State` records and reads both kinds of value from JSON. Writing,
 * parsing and the unknown-type error all draw on the same type table, so they accept and show the
 * same nine texts. The builders fill in the name and stamp the time through now_micros. Reading a
 * `State` from JSON fills the fields through a record description instead, without passing through
 * from_parts.
 */
#include "core/state.hpp"

#include "core/json/read.hpp"
#include "core/time.hpp"

namespace tolvane_core {

namespace {

// The position is the value of the enumerator, so the order must follow `StateType`: Failed has
// value 4 and entry 4 is "Failed".
constexpr std::array<std::string_view, 9> kTypeText = {
    "Scheduled", "Pending", "Running", "Completed", "Failed",
    "Cancelled", "Crashed", "Paused",  "Cancelling"};

constexpr std::array<std::string_view, 11> kNameText = {
    "Late",    "AwaitingRetry", "AwaitingResource", "Retrying",      "TimedOut",      "Cached",
    "Replayed", "Skipped",      "Sleeping",         "AwaitingEvent", "AwaitingTarget"};

// Runs parallel to kNameText: entry 4 gives TimedOut the type Failed, entries 5 to 7 give Cached,
// Replayed and Skipped the type Completed. A new sub-state needs an entry at the same position in
// both tables.
constexpr std::array<StateType, 11> kCanonical = {
    StateType::Scheduled, StateType::Scheduled, StateType::Scheduled, StateType::Running,
    StateType::Failed,    StateType::Completed, StateType::Completed, StateType::Completed,
    StateType::Paused,    StateType::Paused,    StateType::Paused};

}  // namespace

// The value is used directly as an index, so it must be a declared enumerator. The view points at
// a string literal and stays valid for the whole run.
std::string_view as_str(StateType t) noexcept { return kTypeText[static_cast<size_t>(t)]; }
std::string_view as_str(StateName n) noexcept { return kNameText[static_cast<size_t>(n)]; }

std::optional<StateType> parse_state_type(std::string_view text) noexcept {
  for (size_t i = 0; i < kTypeText.size(); ++i)
    if (kTypeText[i] == text) return static_cast<StateType>(i);
  return std::nullopt;
}

std::optional<StateName> parse_state_name(std::string_view text) noexcept {
  for (size_t i = 0; i < kNameText.size(); ++i)
    if (kNameText[i] == text) return static_cast<StateName>(i);
  return std::nullopt;
}

StateType canonical_type(StateName n) noexcept { return kCanonical[static_cast<size_t>(n)]; }

State State::make(StateType type) {
  State s;
  s.type = type;
  s.name = std::string(as_str(type));
  s.timestamp = now_micros();
  return s;
}

State State::named(StateName name) {
  State s;
  s.type = canonical_type(name);
  s.name = std::string(as_str(name));
  s.timestamp = now_micros();
  return s;
}

// The name decides first: Running with "TimedOut" becomes Failed, while Running with "Completed"
// stays Running, because a type's text is not a sub-state name.
State State::from_parts(StateType type, std::optional<std::string> name, std::optional<std::string> message,
                        json::Object details) {
  State s;
  if (!name || name->empty()) {
    s.type = type;
    s.name = std::string(as_str(type));
  } else if (auto sub = parse_state_name(*name)) {
    s.type = canonical_type(*sub);
    s.name = std::move(*name);
  } else {
    s.type = type;
    s.name = std::move(*name);
  }
  s.message = std::move(message);
  s.details = std::move(details);
  s.timestamp = now_micros();
  return s;
}

State State::with_message(std::string text) const& {
  State s = *this;
  s.message = std::move(text);
  return s;
}

// Called on a temporary, this moves the record out and spares the copy of name and details that
// the const overload makes.
State State::with_message(std::string text) && {
  message = std::move(text);
  return std::move(*this);
}

namespace {

// Callers dereference their empty optional right after this call, so they depend on `r.fail` not
// returning.
void fail_unknown_type(json::Reader& r, std::string_view text) {
  r.fail(json::unknown_variant(text, std::span<const std::string_view>(kTypeText)));
}

const json::Record<State>& state_record() {
  static const json::Record<State> rec("State", {
                                                    json::field<&State::type>("type", json::required),
                                                    json::field<&State::name>("name", json::required),
                                                    json::field<&State::message>("message"),
                                                    json::field<&State::details>("details"),
                                                    json::field<&State::timestamp>("timestamp", json::required),
                                                });
  return rec;
}

}  // namespace

void read_json(json::Reader& r, StateType& out) {
  switch (r.peek()) {
    case json::Next::String: {
      const std::string_view text = r.read_str();
      auto t = parse_state_type(text);
      if (!t) fail_unknown_type(r, text);
      out = *t;
      return;
    }
    case json::Next::Object: {
      // The externally tagged form of a unit variant: {"Failed": null}.
      if (!r.is_text() && r.current()->entries().size() != 1)
        r.fail_invalid_value("map", "map with a single key");
      // Text input gives no member count up front, so the callback counts and rejects a second key
      // before reading its value.
      size_t members = 0;
      r.read_object("string or map", [&](json::Reader& rr, std::string_view key) {
        if (members++ > 0) rr.fail_invalid_value("map", "map with a single key");
        auto t = parse_state_type(key);
        if (!t) fail_unknown_type(rr, key);
        if (!rr.read_null()) rr.fail_invalid_type("unit");
        out = *t;
      });
      // Catches `{}` in text, where the callback never ran and `out` was not set.
      if (members != 1) r.fail_invalid_value("map", "map with a single key");
      return;
    }
    default:
      if (r.is_text()) r.fail_at_next("expected value");
      r.fail_invalid_type("string or map");
  }
}

void read_json(json::Reader& r, State& out) { r.read_record(state_record(), out); }

}  // namespace tolvane_core
