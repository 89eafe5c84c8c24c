// Cron patterns: parsing (5, 6 or 7 fields, names, lists, ranges, steps, L, W, #, nicknames) and the
// search for matching wall-clock seconds, forward and backward, within explicit bounds.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane_core::schedule {

class CronPattern {
 public:
  // Parses `text` (case-insensitive, surrounding white space ignored). The error is the detail
  // text that follows "invalid cron expression "...": ".
  static std::expected<CronPattern, std::string> parse(std::string_view text, bool day_or);

  // The first matching wall-clock second in [from, until], or none. Wall-clock seconds are
  // counted from the epoch as if the local time were UTC.
  std::optional<int64_t> next_match(int64_t from, int64_t until) const;
  // The last matching wall-clock second in [lowest, from], or none.
  std::optional<int64_t> prev_match(int64_t from, int64_t lowest) const;
  bool matches(int64_t wall) const;

  // True when the hour field allows every hour: such a pattern keeps firing through both passes
  // of a repeated hour and simply has no fires in a skipped one.
  bool every_hour() const { return hours_ == kAllHours; }
  // The last wall-clock second that a year field allows (none without a year field).
  std::optional<int64_t> last_wall_second() const;

 private:
  static constexpr uint32_t kAllHours = (1u << 24) - 1;
  bool day_matches(int64_t year, int month, int day, int64_t days) const;
  bool year_ok(int64_t y) const;
  std::optional<int64_t> next_year(int64_t y) const;  // smallest allowed >= y
  std::optional<int64_t> prev_year(int64_t y) const;  // largest allowed <= y
  std::optional<int> next_time(int h, int m, int s) const;
  std::optional<int> prev_time(int h, int m, int s) const;

  uint64_t seconds_ = 0, minutes_ = 0;
  uint32_t hours_ = 0;
  uint32_t dom_ = 0;           // bits 1..31
  uint32_t dom_last_off_ = 0;  // bit n: the n-th day before the last (L is n = 0)
  uint32_t dom_nearest_ = 0;   // bits 1..31: nW
  bool dom_last_weekday_ = false;  // LW
  uint16_t months_ = 0;        // bits 1..12
  uint8_t dow_ = 0;            // bits 0..6, Sunday 0
  uint8_t dow_last_ = 0;       // bits 0..6: the last such weekday of the month (5L)
  uint8_t dow_nth_[7] = {};    // per weekday, bits 1..5: the n-th such weekday of the month (5#3)
  bool dom_star_ = true, dow_star_ = true;
  bool day_or_ = true;
  bool any_year_ = true;
  std::vector<int32_t> years_;  // sorted, when a year field restricts them
};

}  // namespace tolvane_core::schedule
