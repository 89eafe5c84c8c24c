#include "core/state.hpp"

namespace tolvane_core {

namespace {

constexpr std::array<std::string_view, 9> kTypeText = {
    "Scheduled", "Pending", "Running", "Completed", "Failed",
    "Cancelled", "Crashed", "Paused",  "Cancelling"};

constexpr std::array<std::string_view, 11> kNameText = {
    "Late",    "AwaitingRetry", "AwaitingResource", "Retrying",      "TimedOut",      "Cached",
    "Replayed", "Skipped",      "Sleeping",         "AwaitingEvent", "AwaitingTarget"};

constexpr std::array<StateType, 11> kCanonical = {
    StateType::Scheduled, StateType::Scheduled, StateType::Scheduled, StateType::Running,
    StateType::Failed,    StateType::Completed, StateType::Completed, StateType::Completed,
    StateType::Paused,    StateType::Paused,    StateType::Paused};

}  // namespace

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

}  // namespace tolvane_core
