// Schedules: the four kinds (cron, interval, rrule, continuous), their checking and compiling in a
// time zone, and the next fire time strictly after an instant.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/schedule/calendar.hpp"
#include "core/schedule/cron.hpp"
#include "core/schedule/rrule.hpp"
#include "core/schedule/tz.hpp"

namespace tolvane_core::schedule {

// The one error of the schedule operations; `message()` is the text every caller shows.
struct ScheduleError {
  enum class Kind { BadCron, ZoneNotFound, IntervalNotPositive, BadRRule, Other };
  Kind kind;
  std::string subject;  // BadCron: the cron text; ZoneNotFound: the zone name
  std::string detail;   // BadCron: the parser's text; BadRRule and Other: the message

  static ScheduleError bad_cron(std::string text, std::string detail);
  static ScheduleError zone_not_found(std::string name);
  static ScheduleError interval_not_positive();
  static ScheduleError bad_rrule(std::string message);
  static ScheduleError other(std::string message);

  std::string message() const;
  friend bool operator==(const ScheduleError&, const ScheduleError&) = default;
};

struct Cron {
  std::string cron;
  std::optional<std::string> timezone;
  bool day_or = true;
  friend bool operator==(const Cron&, const Cron&) = default;
};

struct Interval {
  double interval = 0;
  std::optional<int64_t> anchor;  // microseconds since the epoch
  std::optional<std::string> timezone;
  friend bool operator==(const Interval&, const Interval&) = default;
};

struct RRule {
  std::string rrule;
  std::optional<std::string> timezone;
  friend bool operator==(const RRule&, const RRule&) = default;
};

struct Continuous {
  double delay = 0;
  friend bool operator==(const Continuous&, const Continuous&) = default;
};

class Compiled;

struct Schedule {
  using Kind = std::variant<Cron, Interval, RRule, Continuous>;
  Kind kind;

  // "cron", "interval", "rrule" or "continuous".
  std::string_view tag() const;

  std::expected<void, ScheduleError> validate() const;
  std::expected<Compiled, ScheduleError> compile() const;
  // Compiles, then answers as Compiled::next_after.
  std::expected<std::optional<UtcDateTime>, ScheduleError> next_after(const UtcDateTime& after) const;

  friend bool operator==(const Schedule&, const Schedule&) = default;
};

// A schedule compiled once for any number of fire-time queries. Immutable; safe to share.
class Compiled {
 public:
  struct CronPart {
    CronPattern pattern;
    TimeZone zone;
  };
  struct IntervalPart {
    double step;
    UtcDateTime anchor;
    TimeZone zone;
  };
  struct RRulePart {
    RecurrenceSet set;
    TimeZone zone;
  };
  struct ContinuousPart {};
  using Part = std::variant<CronPart, IntervalPart, RRulePart, ContinuousPart>;

  explicit Compiled(Part part) : part_(std::move(part)) {}
  const Part& part() const { return part_; }

  // The first fire time strictly later than `after`; none when the schedule has no further fire.
  // Errors: "interval must be positive", and an interval whose next fire lies outside the
  // calendar range.
  std::expected<std::optional<UtcDateTime>, ScheduleError> next_after(const UtcDateTime& after) const;

  // The latest fire time at or before `at` and at or after `floor` (cron schedules; other kinds
  // give none).
  std::optional<UtcDateTime> latest_at_or_before(const UtcDateTime& at, const UtcDateTime& floor) const;

 private:
  Part part_;
};

// The zone a schedule names; an absent or empty name, or "local", gives the machine's zone
// (TZ, then the link /etc/localtime, then UTC).
std::expected<TimeZone, ScheduleError> resolve_tz(std::optional<std::string_view> name);
std::expected<CronPattern, ScheduleError> parse_cron(std::string_view text, bool day_or);
std::expected<RecurrenceSet, ScheduleError> parse_rrule(std::string_view text, const TimeZone& zone);

// The rewrite applied to a recurrence text before it is parsed: literal "\n" sequences become
// line breaks and a start time that names no zone is bound to `zone_name`.
std::string prepare_rrule_text(std::string_view text, std::string_view zone_name);

}  // namespace tolvane_core::schedule
