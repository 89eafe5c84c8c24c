/*
 * Pins the event vocabulary and the error texts built from it. A name under a reserved prefix must
 * be a known one or a pattern; otherwise the check returns an error that carries either the
 * nearest known name or the list of names under that prefix. State names go through a similar
 * check, with one list for all of them. The nearest-name search and the quoting that these
 * messages rely on are then tested by themselves, so a changed message can be traced to its part.
 */
#include "core/events.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvane_core {
namespace {

// Folds both outcomes into one string, so a name that passes by mistake shows up as "<ok>" against
// the expected message.
std::string event_error(std::string_view name) {
  auto r = check_event_name(name);
  return r ? std::string("<ok>") : r.error().message;
}

TEST(EventVocabulary, TableShape) {
  // Asserted rather than expected, because the indexing below reaches 42, the last of 43 entries.
  ASSERT_EQ(ALL_EVENT_NAMES.size(), 43u);
  EXPECT_EQ(as_str(ALL_EVENT_NAMES[0]), "run.scheduled");
  EXPECT_EQ(as_str(ALL_EVENT_NAMES[40]), "run.local_path_on_worker");
  EXPECT_EQ(as_str(ALL_EVENT_NAMES[42]), "worker.offline");
  EXPECT_EQ(resource(EventName::ExpectationLapsed), "rule");
  EXPECT_TRUE(payload_fields(EventName::FlowEnabled).empty());
  auto late = payload_fields(EventName::RunLate);
  ASSERT_EQ(late.size(), 9u);
  EXPECT_EQ(late[7], "scheduled_time");
  EXPECT_EQ(payload_fields(EventName::ExpectationLapsed).back(), "expectation_id");
  EXPECT_EQ(when(EventName::FlowDisabled), "`disable_after` tripped; the flow's schedules are paused until `until`");
  // The round trip also catches two entries with the same spelling: the text parses to a single
  // enumerator, so the other one would fail.
  for (EventName e : ALL_EVENT_NAMES) {
    EXPECT_EQ(parse_event_name(as_str(e)), e);
    EXPECT_TRUE(reserved_prefix(as_str(e))) << as_str(e);
    EXPECT_FALSE(when(e).empty());
  }
}

// A bare "run" counts as its prefix although the dot is missing. The word must match up to the
// dot, which keeps "scheduler.x" apart from "schedule." and "runner.started" out of "run."; case
// counts too.
TEST(EventVocabulary, ReservedPrefix) {
  struct {
    const char* name;
    const char* prefix;
  } cases[] = {{"run", "run."},         {"run.x", "run."},           {"scheduler", "scheduler."},
               {"schedule", "schedule."}, {"scheduler.x", "scheduler."}, {"schedule.x", "schedule."},
               {"runner.started", nullptr}, {"Run.Completed", nullptr},  {"", nullptr},
               {"run..", "run."},      {"rule.action.x", "rule."}};
  for (const auto& c : cases) {
    auto p = reserved_prefix(c.name);
    if (c.prefix == nullptr) {
      EXPECT_FALSE(p) << c.name;
    } else {
      ASSERT_TRUE(p) << c.name;
      EXPECT_EQ(*p, c.prefix);
    }
  }
}

// Names outside the reserved prefixes pass as they are, "Run.Completed" among them because of its
// capital R. A trailing star makes a pattern, and "run.unknown*" passes even though no known name
// matches it.
TEST(CheckEventName, Passing) {
  for (const char* n : {"run.completed", "run.*", "ru*", "*", "order.created", "", "runner.started",
                        "Run.Completed", "run.unknown*"})
    EXPECT_TRUE(check_event_name(n)) << n;
}

TEST(CheckEventName, SuggestionsAndLists) {
  struct {
    const char* name;
    const char* suggestion;  // nullptr: the list form
  } cases[] = {{"run.Completed", "run.completed"}, {"scheduler.pause", "scheduler.paused"},
               {"worker.online", "worker.offline"}, {"run.pause", "run.paused"},
               {"run", nullptr},                   {"schedule", nullptr},
               {"flow.x", nullptr}};
  for (const auto& c : cases) {
    auto r = check_event_name(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().name, c.name);
    if (c.suggestion) {
      EXPECT_EQ(r.error().suggestion, std::optional<std::string>(c.suggestion)) << c.name;
    } else {
      // The streamed text is evaluated only when the expectation fails, which is when a suggestion
      // exists, so the dereference never meets an empty optional.
      EXPECT_FALSE(r.error().suggestion) << c.name << ": " << *r.error().suggestion;
    }
  }
  EXPECT_EQ(event_error("run.Completed"),
            "unknown event name \"run.Completed\": \"run.\" is a reserved prefix and nothing emits "
            "\"run.Completed\"; did you mean \"run.completed\"?");
  // The list is gathered by prefix and not cut from the table as one block:
  // run.local_path_on_worker is at index 40, yet only 15 names are listed.
  EXPECT_EQ(event_error("run"),
            "unknown event name \"run\": \"run.\" is a reserved prefix and nothing emits \"run\"; known names "
            "are run.scheduled, run.pending, run.running, run.completed, run.failed, run.crashed, "
            "run.cancelled, run.late, run.overdue, run.retrying, run.skipped, run.paused, run.resumed, "
            "run.report_rejected, run.local_path_on_worker, or use \"run.*\" to match them all");
  // None of the "scheduler." names may slip into this list, although they begin with the same
  // eight letters.
  EXPECT_EQ(event_error("schedule"),
            "unknown event name \"schedule\": \"schedule.\" is a reserved prefix and nothing emits "
            "\"schedule\"; known names are schedule.paused, schedule.resumed, schedule.catchup, "
            "schedule.skips_dropped, or use \"schedule.*\" to match them all");
  EXPECT_EQ(event_error("flow.x"),
            "unknown event name \"flow.x\": \"flow.\" is a reserved prefix and nothing emits \"flow.x\"; "
            "known names are flow.registered, flow.disabled, flow.enabled, flow.fan_in, flow.recovered, or "
            "use \"flow.*\" to match them all");
}

TEST(CheckStateName, Cases) {
  // Two state types and two sub-state names: both kinds are accepted by the same check.
  for (const char* ok : {"Late", "Running", "AwaitingTarget", "Cancelling"}) EXPECT_TRUE(check_state_name(ok));
  struct {
    const char* name;
    const char* suggestion;
  } cases[] = {{"completed", "Completed"}, {"timeout", "TimedOut"}, {"Cashed", "Cached"},
               {"Foo", nullptr},          {"Cancel", nullptr},     {"Awaiting", nullptr},
               {"", nullptr}};
  // The tail of the message when nothing is near enough. "Cancel" gets it because "Cancelled" is
  // three edits away, too many for six characters.
  const std::string list =
      "; expected a state type (Scheduled, Pending, Running, Completed, Failed, Cancelled, Crashed, "
      "Paused, Cancelling) or a sub-state name (Late, AwaitingRetry, AwaitingResource, Retrying, "
      "TimedOut, Cached, Replayed, Skipped, Sleeping, AwaitingEvent, AwaitingTarget)";
  for (const auto& c : cases) {
    auto r = check_state_name(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), r.error().message);
    if (c.suggestion) {
      EXPECT_EQ(r.error().suggestion, std::optional<std::string>(c.suggestion)) << c.name;
      EXPECT_EQ(r.error().message,
                "unknown state " + quoted_form(c.name) + "; did you mean \"" + c.suggestion + "\"?");
    } else {
      EXPECT_FALSE(r.error().suggestion) << c.name;
      EXPECT_EQ(r.error().message, "unknown state " + quoted_form(c.name) + list);
    }
  }
  EXPECT_TRUE(check_state_name("").error().message.starts_with("unknown state \"\";"));
}

TEST(Nearest, ThresholdCountsCharactersAndTiesPreferShorter) {
  // Six characters each, so the threshold is 2 in both; "é" is two bytes.
  const std::string_view cands[] = {"abcdef"};
  // Two replaced characters just meet the threshold. The next line has two as well, but counted in
  // bytes it would be four edits; "abcxyz" needs three and gets nothing.
  EXPECT_EQ(nearest("abcdxy", cands), "abcdef");
  EXPECT_EQ(nearest("abcd\xC3\xA9\xC3\xA9", cands), "abcdef");
  EXPECT_FALSE(nearest("abcxyz", cands));
  // Equal distance: fewer bytes wins, then list order.
  const std::string_view tie[] = {"abcx", "abc", "abd"};
  // Each candidate is one edit away: "abcx" by a replacement, "abc" and "abd" by a deletion. The
  // two shorter ones beat "abcx", and "abc" comes first in the list.
  EXPECT_EQ(nearest("abcd", tie), "abc");
  const std::string_view order[] = {"abx", "aby"};
  EXPECT_EQ(nearest("abz", order), "abx");
  EXPECT_FALSE(nearest("x", std::span<const std::string_view>{}));
  // Spelled as in the list.
  const std::string_view cased[] = {"TimedOut"};
  // Six letters differ in case, far over the threshold for eight characters, so the match has to
  // ignore case while the result keeps the list's spelling.
  EXPECT_EQ(nearest("TIMEDOUT", cased), "TimedOut");
}

TEST(Nearest, LongInputStaysCheap) {
  // A name of 8 MiB under "run." finds no suggestion; no candidate is within reach of its length,
  // so no edit distance is computed (a full pass would take minutes here).
  std::string name = "run." + std::string(8 << 20, 'x');
  auto r = check_event_name(name);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().suggestion);
  EXPECT_TRUE(r.error().message.ends_with("or use \"run.*\" to match them all"));
  // Near the bound the result is unchanged: 36 characters still reach a 24-character name.
  const std::string_view cands[] = {"run.local_path_on_worker"};
  // The numbers fit a threshold of a third of the name's length: 36 / 3 = 12 covers the 12 added
  // characters, while 37 / 3 is still 12 and leaves the 13th out of reach.
  EXPECT_EQ(nearest("run.local_path_on_worker" + std::string(12, 'x'), cands), "run.local_path_on_worker");
  EXPECT_FALSE(nearest("run.local_path_on_worker" + std::string(13, 'x'), cands));
}

TEST(Quoted, Escapes) {
  // Strings rather than char pointers, so that the case with an explicit length of 8 keeps its
  // zero byte. The no-break space literal is split because the "b" after it would otherwise be
  // read as another hex digit of the escape.
  struct {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"it's", "\"it's\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("t\tr\rn\nz\0", 8), "\"t\\tr\\rn\\nz\\0\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"e\xCC\x81", "\"e\\u{301}\""},      // combining acute accent
      {"\xE2\x80\xA8", "\"\\u{2028}\""},    // line separator
      {"a\xC2\xA0" "b c", "\"a\\u{a0}b c\""},  // no-break space; the plain space stays
      {"\xE2\x80\x8B", "\"\\u{200b}\""},    // zero-width space (format)
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_form(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tolvane_core
