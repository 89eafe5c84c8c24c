// Helpers for the schedule tests: ISO-8601 UTC texts to date-times and back.
#pragma once

#include <cstdio>
#include <string>

#include "core/schedule/calendar.hpp"

namespace schedule_test {

namespace ts = tolvane_core::schedule;

// "2025-03-30T01:00:00Z", optionally with ".ffffff" microseconds before the Z.
inline ts::UtcDateTime utc(const std::string& text) {
  int y, mo, d, h, mi, s;
  unsigned us = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%6u", &y, &mo, &d, &h, &mi, &s, &us) < 6) return {};
  return {ts::seconds_from_fields({y, mo, d, h, mi, s}), us * 1000};
}

inline std::string iso(const ts::UtcDateTime& dt) {
  const ts::CivilFields f = ts::fields_from_seconds(dt.secs);
  char buf[64];
  if (dt.nanos)
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.%06uZ", static_cast<long long>(f.year), f.month,
                  f.day, f.hour, f.minute, f.second, dt.nanos / 1000);
  else
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02dZ", static_cast<long long>(f.year), f.month, f.day,
                  f.hour, f.minute, f.second);
  return buf;
}

}  // namespace schedule_test
