#include "core/state.hpp"

#include <gtest/gtest.h>

namespace tolvane_core {
namespace {

TEST(StateType, TextsTerminalAndParse) {
  const char* texts[] = {"Scheduled", "Pending", "Running", "Completed", "Failed",
                         "Cancelled", "Crashed", "Paused",  "Cancelling"};
  const bool terminal[] = {false, false, false, true, true, true, true, false, false};
  for (size_t i = 0; i < ALL_STATE_TYPES.size(); ++i) {
    EXPECT_EQ(as_str(ALL_STATE_TYPES[i]), texts[i]);
    EXPECT_EQ(is_terminal(ALL_STATE_TYPES[i]), terminal[i]) << texts[i];
    EXPECT_EQ(parse_state_type(texts[i]), ALL_STATE_TYPES[i]);
  }
  for (const char* bad : {"running", " Running", "Running ", "", "Late"})
    EXPECT_FALSE(parse_state_type(bad)) << bad;
}

TEST(StateName, CanonicalTypes) {
  struct {
    const char* text;
    StateType type;
  } table[] = {{"Late", StateType::Scheduled},         {"AwaitingRetry", StateType::Scheduled},
               {"AwaitingResource", StateType::Scheduled}, {"Retrying", StateType::Running},
               {"TimedOut", StateType::Failed},        {"Cached", StateType::Completed},
               {"Replayed", StateType::Completed},     {"Skipped", StateType::Completed},
               {"Sleeping", StateType::Paused},        {"AwaitingEvent", StateType::Paused},
               {"AwaitingTarget", StateType::Paused}};
  for (size_t i = 0; i < ALL_STATE_NAMES.size(); ++i) {
    EXPECT_EQ(as_str(ALL_STATE_NAMES[i]), table[i].text);
    auto n = parse_state_name(table[i].text);
    ASSERT_TRUE(n);
    EXPECT_EQ(canonical_type(*n), table[i].type) << table[i].text;
  }
  EXPECT_FALSE(parse_state_name("late"));
  EXPECT_FALSE(parse_state_name("Running"));
}

}  // namespace
}  // namespace tolvane_core
