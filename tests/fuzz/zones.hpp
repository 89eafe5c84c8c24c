// The zones and reference times that the schedule targets draw from the tail of an input: UTC
// and zones with the transitions that make fire times hard (gaps and repeats of an hour, a half
// hour, a whole day; rules that change; no transition at all).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/schedule/calendar.hpp"
#include "core/schedule/tz.hpp"
#include "fuzz.hpp"

namespace tolvane_fuzz {

inline constexpr std::array<std::string_view, 8> kFuzzZones = {
    "America/New_York", "UTC",           "Europe/London",    "Australia/Lord_Howe",
    "Pacific/Apia",     "Asia/Kathmandu", "America/St_Johns", "Africa/Casablanca"};

// 2025-03-09 06:00 UTC: an hour before New York's clocks move forward.
inline constexpr std::int64_t kFuzzDefaultSecs = 1741500000;

// A reference time from eight bytes: any second of the calendar range (the default when the bytes
// are missing).
inline std::int64_t fuzz_seconds(Bytes& b) {
  if (b.rest().size() < 8) return kFuzzDefaultSecs;
  namespace sc = tolvane_core::schedule;
  const std::uint64_t span = static_cast<std::uint64_t>(sc::max_calendar_second() - sc::min_calendar_second()) + 1;
  return sc::min_calendar_second() + static_cast<std::int64_t>(b.u64() % span);
}

// Reference times where fire times go wrong most easily: `at`, and the half hours around the
// zone's next offset change after it (inside a skipped or repeated hour among them).
inline std::vector<std::int64_t> fuzz_references(const tolvane_core::schedule::TimeZone& zone, std::int64_t at) {
  std::vector<std::int64_t> out = {at};
  if (const auto tr = zone.next_transition(at))
    for (const std::int64_t d : {-5400, -3600, -1800, -1, 0, 1800, 3600})
      if (tr->at + d > at) out.push_back(tr->at + d);
  return out;
}

}  // namespace tolvane_fuzz
