// Event names: the 43 reserved names with their resource kinds, descriptions and payload keys,
// the ten reserved prefixes, the event-name and state-name checks with their suggestions, and
// the quoted form in which messages show outside text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane_core {

enum class EventName : uint8_t {
  RunScheduled,
  RunPending,
  RunRunning,
  RunCompleted,
  RunFailed,
  RunCrashed,
  RunCancelled,
  RunLate,
  RunOverdue,
  RunRetrying,
  RunSkipped,
  RunPaused,
  RunResumed,
  RunReportRejected,
  TaskRunRunning,
  TaskRunCompleted,
  TaskRunFailed,
  TaskRunCancelled,
  TaskRunSkipped,
  TaskRunCached,
  TaskRunReplayed,
  FlowRegistered,
  FlowDisabled,
  FlowEnabled,
  FlowFanIn,
  FlowRecovered,
  BackfillCompleted,
  SchedulePaused,
  ScheduleResumed,
  SchedulerPaused,
  SchedulerResumed,
  ScheduleCatchup,
  ScheduleSkipsDropped,
  ResourceExhausted,
  RuleFired,
  RuleActionCompleted,
  RuleActionFailed,
  ExpectationArmed,
  ExpectationMet,
  ExpectationLapsed,
  RunLocalPathOnWorker,
  WorkerRegistered,
  WorkerOffline,
};

inline constexpr size_t EVENT_NAME_COUNT = 43;

// All reserved names in vocabulary order (the order of every list built from the vocabulary).
extern const std::array<EventName, EVENT_NAME_COUNT> ALL_EVENT_NAMES;

// The reserved prefixes in the order they are tried and listed; each ends in a dot.
inline constexpr std::array<std::string_view, 10> RESERVED_PREFIXES = {
    "run.",  "task_run.", "flow.",        "schedule.", "scheduler.",
    "resource.", "rule.", "expectation.", "backfill.", "worker."};

std::string_view as_str(EventName e) noexcept;
// The kind of thing the event concerns ("run", "task_run", "flow", ...).
std::string_view resource(EventName e) noexcept;
// One-line description of when the event is recorded.
std::string_view when(EventName e) noexcept;
// The keys of the event's payload, in order.
std::span<const std::string_view> payload_fields(EventName e) noexcept;
// Exact, case-sensitive lookup of a reserved name.
std::optional<EventName> parse_event_name(std::string_view text) noexcept;

// The error of both name checks. Its display form is `message`.
struct NameError {
  std::string name;                       // the name under test, unchanged
  std::string message;                    // the full message
  std::optional<std::string> suggestion;  // the suggested name, also inside the message
  const std::string& display() const noexcept { return message; }
};

// The reserved prefix the name falls under: it begins with the prefix, or equals the prefix
// without its trailing dot ("run", "scheduler").
std::optional<std::string_view> reserved_prefix(std::string_view name) noexcept;

// Patterns (ending in "*") and custom names pass; a name under a reserved prefix must be one of
// the 43 reserved names.
std::expected<void, NameError> check_event_name(std::string_view name);

// Passes a state type or sub-state name (exact, case-sensitive).
std::expected<void, NameError> check_state_name(std::string_view name);

// The candidate nearest to the name by Levenshtein distance over characters (after ASCII
// lower-casing both), within max(1, characters / 3); ties go to the shorter candidate in bytes,
// then to the earlier one. Cost stays bounded on long input: candidates whose length difference
// alone exceeds the bound are never compared.
std::optional<std::string> nearest(std::string_view name, std::span<const std::string_view> candidates);
std::optional<std::string> nearest(std::string_view name, std::span<const std::string> candidates);

// The quoted form: the text in double quotes with \" \\ \t \r \n \0 escapes, and \u{hex} for
// characters that are not printable or that extend a grapheme.
std::string quoted_form(std::string_view text);
void append_quoted_form(std::string& out, std::string_view text);

}  // namespace tolvane_core
