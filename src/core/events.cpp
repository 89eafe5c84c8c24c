/*
 * Holds the catalogue of event names and checks the event and state names that callers pass in.
 * One constant table, indexed by the enumerator's value, answers lookups from enumerator to text
 * and is scanned for the way back. The two checks accept a known name at once; for a rejected one
 * they search for the closest candidate by edit distance and build a message around it, quoting
 * the caller's text through the escaping function at the end. The tables are constant, so calls
 * share no changing state and need no order.
 */
#include "core/events.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "core/state.hpp"
#include "core/unicode.hpp"

namespace tolvane_core {

namespace {

using F = std::string_view;

// Payload key lists shared by several names.
constexpr F kRunState[] = {"state", "state_type", "message", "flow", "project", "parameters", "created_by"};
// The longer run lists repeat the seven keys of kRunState and append their own, so a change to the
// shared keys has to be made in kRunFailed, kRunLate, kRunRetrying and kRunSkipped as well.
constexpr F kRunFailed[] = {"state", "state_type", "message", "flow", "project", "parameters", "created_by",
                            "failures_in_a_row"};
constexpr F kRunLate[] = {"state", "state_type", "message", "flow", "project", "parameters", "created_by",
                          "scheduled_time", "name"};
constexpr F kRunRetrying[] = {"state", "state_type", "message", "flow", "project", "parameters", "created_by",
                              "details"};
// Carries none of the state, flow or project keys that the lists above begin with.
constexpr F kRunOverdue[] = {"expected_seconds", "elapsed_seconds", "basis"};
constexpr F kRunSkipped[] = {"state", "state_type", "message", "flow", "project", "parameters", "created_by",
                             "reason"};
constexpr F kRunReportRejected[] = {"seq", "kind", "reason"};
constexpr F kTaskRun[] = {"task", "dynamic_key", "state", "message", "flow", "project"};
constexpr F kFlowRegistered[] = {"flow", "project", "module"};
constexpr F kFlowDisabled[] = {"failures", "window_seconds", "until"};
constexpr F kFlowFanIn[] = {"key", "value", "upstream", "run_id"};
constexpr F kFlowRecovered[] = {"flow", "project", "failures", "run_id"};
constexpr F kBackfillCompleted[] = {"backfill_id", "counts"};
constexpr F kSchedulePaused[] = {"schedule_id", "reason"};
constexpr F kScheduleResumed[] = {"schedule_id"};
constexpr F kSchedulerPaused[] = {"reason", "until", "suppress_rules"};
constexpr F kSchedulerResumed[] = {"held", "schedules"};
constexpr F kScheduleCatchup[] = {"schedule_id", "policy", "missed", "created", "dropped"};
constexpr F kScheduleSkipsDropped[] = {"schedule_id", "dropped"};
constexpr F kResourceExhausted[] = {"resource"};
constexpr F kRuleFired[] = {"rule_id", "rule", "event", "event_id"};
constexpr F kRuleActionCompleted[] = {"rule_id", "action", "index", "detail"};
constexpr F kRuleActionFailed[] = {"rule_id", "action", "index", "error"};
constexpr F kExpectationArmed[] = {"id", "rule_id", "key", "run_id", "deadline"};
constexpr F kExpectationMet[] = {"id", "rule_id", "key"};
// The expectation's id is under "expectation_id" here, while the armed and met lists use "id".
constexpr F kExpectationLapsed[] = {"rule_id", "rule", "flow", "project", "run", "run_name",
                                    "expected", "deadline", "armed_at", "expectation_id"};
constexpr F kLocalPath[] = {"path", "host"};
constexpr F kWorkerRegistered[] = {"worker_id", "name", "version", "refused", "drift"};
constexpr F kWorkerOffline[] = {"worker_id", "name"};

// Only views: the names and texts point to string literals and the payload to the constant arrays
// above, so what the accessors hand out stays valid for the life of the process.
struct Info {
  F name;
  F resource;
  std::span<const F> payload;
  F when;
};

// Row i describes the enumerator whose value is i, so rows must stay in the enum's order; a
// swapped pair compiles and silently exchanges two events. Too many rows fail to compile, but a
// missing one leaves an empty last row, whose name would match empty text in parse_event_name. The
// resource is a column of its own because the name's prefix does not always give it:
// "expectation.armed" belongs to "rule".
const Info kInfo[EVENT_NAME_COUNT] = {
    {"run.scheduled", "run", kRunState, "The run is created, or re-enters Scheduled for a crash rerun"},
    {"run.pending", "run", kRunState, "An engine accepted the run"},
    {"run.running", "run", kRunState, "User code started"},
    {"run.completed", "run", kRunState, "The run finished without error"},
    {"run.failed", "run", kRunFailed, "The run raised, timed out, or was set failed"},
    {"run.crashed", "run", kRunFailed, "The engine died while the run was executing"},
    {"run.cancelled", "run", kRunState, "The run was cancelled"},
    {"run.late", "run", kRunLate, "The scheduled time passed 15 seconds ago and the run has not started"},
    {"run.overdue", "run", kRunOverdue,
     "A Running run outlasted its flow's expected duration or overdue factor; recorded once per run"},
    {"run.retrying", "run", kRunRetrying, "A retry attempt started"},
    {"run.skipped", "run", kRunSkipped,
     "The run ended Skipped: `on_overlap=\"skip\"`, a backfill value already done, a catch-up drop, a fire "
     "a person skipped (`reason` `user`), or an upstream run skipped that way (`reason` `upstream`)"},
    {"run.paused", "run", kRunState, "The run is waiting on `wait_for_input`"},
    {"run.resumed", "run", kRunState, "The run was answered and its next attempt scheduled"},
    {"run.report_rejected", "run", kRunReportRejected,
     "The store refused one event of an engine's report; the rest of that report still applied"},
    {"task_run.running", "task_run", kTaskRun, "The task started"},
    {"task_run.completed", "task_run", kTaskRun, "The task returned"},
    {"task_run.failed", "task_run", kTaskRun, "The task raised or timed out (after its retries)"},
    {"task_run.cancelled", "task_run", kTaskRun, "The task was cancelled with its run"},
    {"task_run.skipped", "task_run", kTaskRun, "The task's `output=` target already existed"},
    {"task_run.cached", "task_run", kTaskRun, "The task returned a persisted result"},
    {"task_run.replayed", "task_run", kTaskRun,
     "The task returned the checkpoint an earlier attempt of the run recorded, without executing"},
    {"flow.registered", "flow", kFlowRegistered, "The server registered the flow at start or on handoff"},
    {"flow.disabled", "flow", kFlowDisabled,
     "`disable_after` tripped; the flow's schedules are paused until `until`"},
    {"flow.enabled", "flow", {}, "The disable window ended and the schedules resumed"},
    {"flow.fan_in", "flow", kFlowFanIn,
     "Every upstream completed a run for the key value and the downstream run was created"},
    {"flow.recovered", "flow", kFlowRecovered,
     "A run completed after the flow's previous terminal run had failed or crashed"},
    {"backfill.completed", "backfill", kBackfillCompleted, "The last run of a backfill reached a terminal state"},
    {"schedule.paused", "schedule", kSchedulePaused,
     "A schedule was paused from the UI, the API, an MCP tool, a rule, or a disable window"},
    {"schedule.resumed", "schedule", kScheduleResumed, "A schedule was resumed"},
    {"scheduler.paused", "scheduler", kSchedulerPaused,
     "Every schedule was paused at once, for maintenance or an incident; running runs continue"},
    {"scheduler.resumed", "scheduler", kSchedulerResumed,
     "The global pause ended: held runs started and each schedule caught up under its own policy"},
    {"schedule.catchup", "schedule", kScheduleCatchup,
     "The server started and applied the catch-up policy to fires missed while it was down"},
    {"schedule.skips_dropped", "schedule", kScheduleSkipsDropped,
     "An edit, or a restart that restored a code declaration, left skipped fires the schedule no longer "
     "produces, and they were forgotten"},
    {"resource.exhausted", "resource", kResourceExhausted,
     "A run waited for a resource that had no capacity; recorded once per wait"},
    {"rule.fired", "rule", kRuleFired, "A rule matched an event and its actions started"},
    {"rule.action.completed", "rule", kRuleActionCompleted, "One action finished"},
    {"rule.action.failed", "rule", kRuleActionFailed, "One action failed, including a template that did not render"},
    {"expectation.armed", "rule", kExpectationArmed, "A proactive rule's `when` event armed an expectation"},
    {"expectation.met", "rule", kExpectationMet, "The expected event arrived before the deadline"},
    {"expectation.lapsed", "rule", kExpectationLapsed,
     "The deadline passed, or a clock-armed rule's tick found no matching event; the rule's actions run "
     "against this event"},
    {"run.local_path_on_worker", "run", kLocalPath,
     "A run on a remote worker used a `LocalTarget` outside the worker's shared paths, so the file is on "
     "that machine only"},
    {"worker.registered", "worker", kWorkerRegistered,
     "A remote worker registered, or registered again after a restart"},
    {"worker.offline", "worker", kWorkerOffline,
     "A remote worker missed three heartbeats; runs its engines held are crashed and rerun by their own "
     "heartbeats"},
};

// Casting each index gives a complete list only while the enumerators run from 0 without gaps, the
// same condition the table lookup relies on.
constexpr std::array<EventName, EVENT_NAME_COUNT> make_all() {
  std::array<EventName, EVENT_NAME_COUNT> a{};
  for (size_t i = 0; i < EVENT_NAME_COUNT; ++i) a[i] = static_cast<EventName>(i);
  return a;
}

// No range check: the value must be a real enumerator below EVENT_NAME_COUNT, or the read goes
// past the table.
const Info& info(EventName e) { return kInfo[static_cast<size_t>(e)]; }

// Characters of a text after ASCII-only lower-casing.
std::u32string lowered_chars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  // The loop has no increment of its own; decode_utf8 moves pos past the character it read.
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = decode_utf8(text, pos);
    // One character is replaced by one character, so lengths counted on the original text still
    // hold for the lowered one.
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    out.push_back(c);
  }
  return out;
}

// Levenshtein distance between a and b, or any value above `bound` once the distance is known to
// exceed it (every row's minimum only grows, so the scan stops early).
size_t distance_within(const std::u32string& a, const std::u32string& b, size_t bound) {
  // Two rows are enough, since a cell needs only the row above and the cell to its left. Row 0 is
  // the cost of building each prefix of b from nothing: 0, 1, 2 and so on.
  const size_t m = b.size();
  std::vector<size_t> prev(m + 1), cur(m + 1);
  for (size_t j = 0; j <= m; ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    size_t row_min = cur[0];
    for (size_t j = 1; j <= m; ++j) {
      // Substitution is free when the characters match; in the next line the other two terms are a
      // deletion from a and an insertion into it.
      const size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
      row_min = std::min(row_min, cur[j]);
    }
    // With "abc", "xyz" and bound 1, the row minimum is 1 after the first row and 2 after the
    // second, so the result is 2 without looking at the third. Callers may test the result against
    // the bound, but must not read a larger value as the true distance.
    if (row_min > bound) return bound + 1;
    std::swap(prev, cur);
  }
  return prev[m];
}

// Finds the candidate with the smallest case-insensitive distance to the name, tightening the
// bound with every improvement. For "Runing" among the state names the threshold is 2: "Scheduled"
// is skipped on length, "Pending" fails at distance 3, and "Running" wins at distance 1, after
// which only candidates within 1 are considered.
template <class S>
std::optional<std::string> nearest_impl(std::string_view name, std::span<const S> candidates) {
  const size_t n_chars = count_chars(name);
  // About one edit per three characters, and at least one: 2 characters allow 1 edit, 11 allow 3.
  const size_t threshold = std::max<size_t>(1, n_chars / 3);
  std::optional<std::u32string> lowered;  // built only when some candidate is close enough in length
  size_t best_d = std::numeric_limits<size_t>::max();
  const S* best = nullptr;
  for (const S& cand : candidates) {
    const std::string_view c{cand};
    const size_t c_chars = count_chars(c);
    const size_t gap = n_chars > c_chars ? n_chars - c_chars : c_chars - n_chars;
    // The distance is at least the length difference; a candidate that cannot reach the
    // threshold, or cannot tie the best so far, is never compared.
    const size_t bound = std::min(threshold, best_d);
    // A candidate exactly at the bound must go on, because it can still win a tie by being
    // shorter.
    if (gap > bound) continue;
    if (!lowered) lowered = lowered_chars(name);
    const size_t d = distance_within(*lowered, lowered_chars(c), bound);
    if (d > bound) continue;
    // On equal distance the candidate with fewer bytes wins, and on equal length too the earlier
    // one stays, so the order of the candidates can decide the suggestion.
    if (best == nullptr || d < best_d || (d == best_d && c.size() < std::string_view{*best}.size())) {
      best = &cand;
      best_d = d;
    }
  }
  if (best == nullptr) return std::nullopt;
  // The result is a copy in the candidate's own spelling, not the lowered form, and does not
  // depend on the candidates' lifetime.
  return std::string(std::string_view{*best});
}

// The order matters: check_state_name lists the first nine, up to "Cancelling", as state types and
// the rest as sub-state names. A new state type must go among the first nine's group, and both the
// 9s there must change with it.
constexpr std::string_view kStateCandidates[] = {
    "Scheduled", "Pending", "Running",  "Completed", "Failed",        "Cancelled",     "Crashed",
    "Paused",    "Cancelling", "Late",  "AwaitingRetry", "AwaitingResource", "Retrying", "TimedOut",
    "Cached",    "Replayed", "Skipped", "Sleeping",  "AwaitingEvent", "AwaitingTarget"};

std::string join(std::span<const std::string_view> items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

const std::array<EventName, EVENT_NAME_COUNT> ALL_EVENT_NAMES = make_all();

std::string_view as_str(EventName e) noexcept { return info(e).name; }
std::string_view resource(EventName e) noexcept { return info(e).resource; }
std::string_view when(EventName e) noexcept { return info(e).when; }
std::span<const std::string_view> payload_fields(EventName e) noexcept { return info(e).payload; }

// Exact, case-sensitive comparison over the table; the row's index is the enumerator's value.
std::optional<EventName> parse_event_name(std::string_view text) noexcept {
  for (size_t i = 0; i < EVENT_NAME_COUNT; ++i)
    if (kInfo[i].name == text) return static_cast<EventName>(i);
  return std::nullopt;
}

std::optional<std::string_view> reserved_prefix(std::string_view name) noexcept {
  for (std::string_view p : RESERVED_PREFIXES) {
    // Trailing dots are dropped so that the bare word counts as reserved too: for a prefix "run.",
    // both "run.x" and "run" match, but "runner" does not. The prefix is returned with its dot.
    std::string_view bare = p;
    while (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
    if (name.starts_with(p) || name == bare) return p;
  }
  return std::nullopt;
}

std::optional<std::string> nearest(std::string_view name, std::span<const std::string_view> candidates) {
  return nearest_impl(name, candidates);
}

std::optional<std::string> nearest(std::string_view name, std::span<const std::string> candidates) {
  return nearest_impl(name, candidates);
}

// Rejects only names under a reserved prefix that are not in the table; names outside those
// prefixes pass, so callers can use their own.
std::expected<void, NameError> check_event_name(std::string_view name) {
  // A trailing star marks a pattern, which is accepted before any lookup and is not compared with
  // the known names.
  if (!name.empty() && name.back() == '*') return {};
  const auto prefix = reserved_prefix(name);
  if (!prefix) return {};
  if (parse_event_name(name)) return {};
  // Suggestions come only from names sharing the prefix, so a misspelt name is never steered to
  // another family. "run.complete" gets "run.completed" at distance 1, while a bare "run" is too
  // short to be near anything and gets the whole list instead.
  std::vector<std::string_view> known;
  for (const Info& i : kInfo)
    if (i.name.starts_with(*prefix)) known.push_back(i.name);
  auto suggestion = nearest(name, std::span<const std::string_view>(known));
  std::string msg = "unknown event name ";
  append_quoted_form(msg, name);
  msg += ": ";
  append_quoted_form(msg, *prefix);
  msg += " is a reserved prefix and nothing emits ";
  append_quoted_form(msg, name);
  if (suggestion) {
    msg += "; did you mean ";
    append_quoted_form(msg, *suggestion);
    msg += "?";
  } else {
    msg += "; known names are ";
    msg += join(known);
    msg += ", or use \"";
    msg += *prefix;
    msg += "*\" to match them all";
  }
  // The suggestion is moved out last, after the message has used its text; the error owns all its
  // strings and outlives the caller's view.
  return std::unexpected(NameError{std::string(name), std::move(msg), std::move(suggestion)});
}

// Accepts either a state type or a sub-state name. The candidate list serves only the suggestion
// and the message, so a state added to the parsers alone is accepted but never suggested.
std::expected<void, NameError> check_state_name(std::string_view name) {
  if (parse_state_type(name) || parse_state_name(name)) return {};
  auto suggestion = nearest(name, std::span<const std::string_view>(kStateCandidates));
  std::string msg = "unknown state ";
  append_quoted_form(msg, name);
  if (suggestion) {
    msg += "; did you mean ";
    append_quoted_form(msg, *suggestion);
    msg += "?";
  } else {
    msg += "; expected a state type (";
    msg += join(std::span<const std::string_view>(kStateCandidates).first(9));
    msg += ") or a sub-state name (";
    msg += join(std::span<const std::string_view>(kStateCandidates).subspan(9));
    msg += ")";
  }
  return std::unexpected(NameError{std::string(name), std::move(msg), std::move(suggestion)});
}

// Appends the text in double quotes with escapes, leaving what out already holds. The text must
// not be a view into out, because growing out can move its storage.
void append_quoted_form(std::string& out, std::string_view text) {
  out.push_back('"');
  out.reserve(out.size() + text.size() + 1);
  for (size_t pos = 0; pos < text.size();) {
    // Printable ASCII other than the quote and the backslash is copied in runs.
    size_t run = pos;
    // Bytes from 0x80 up end the run as well, so multi-byte characters reach the decoder whole.
    while (run < text.size()) {
      const auto b = static_cast<unsigned char>(text[run]);
      if (b < 0x20 || b > 0x7E || b == '"' || b == '\\') break;
      ++run;
    }
    if (run > pos) {
      out.append(text.substr(pos, run - pos));
      pos = run;
      continue;
    }
    const size_t start = pos;
    const char32_t c = decode_utf8(text, pos);
    // Each continue here goes on with the outer loop, skipping the general handling below the
    // switch.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (!is_printable(c) || is_grapheme_extend(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else if (c == 0xFFFD && pos - start == 1) {
      out += "\xEF\xBF\xBD";  // a malformed byte shows as the replacement character
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out.push_back('"');
}

std::string quoted_form(std::string_view text) {
  std::string out;
  append_quoted_form(out, text);
  return out;
}

}  // namespace tolvane_core
