// RFC 5545 recurrence sets: DTSTART (with TZID, in UTC, floating or as a date), RRULE, RDATE,
// EXRULE and EXDATE. Rules are expanded period by period in the start's wall-clock time and mapped
// to instants in its zone (a skipped local time takes the offset before the gap, a repeated one
// its first instant). Every query works within an explicit bound, so a rule that matches rarely
// or never answers quickly with "no occurrence".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/schedule/tz.hpp"

namespace tolvane_core::schedule {

struct RecurrenceRule;

class RecurrenceSet {
 public:
  enum class ErrorClass { Parse, Validation, Iterator };
  struct Error {
    ErrorClass cls;
    std::string detail;
  };

  // The most RRULE and EXRULE lines (together) one set may hold; a text with more is refused with
  // a validation error.
  static constexpr std::size_t kMaxRuleLines = 100;

  // Parses the multi-line text. Floating times (no TZID, no "Z") are read in `zone`.
  static std::expected<RecurrenceSet, Error> parse(std::string_view text, const TimeZone& zone);

  // The smallest occurrence (UTC seconds) at or after `from`, or none.
  std::optional<int64_t> first_at_or_after(int64_t from) const;

  const TimeZone& zone() const;

  struct Data;

 private:
  std::shared_ptr<const Data> data_;
};

}  // namespace tolvane_core::schedule
