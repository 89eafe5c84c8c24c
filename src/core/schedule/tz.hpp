// IANA time zones for schedules: names checked against the system's zone database, offsets at UTC
// instants, local wall-clock times resolved to the instants they stand for, and transitions.
// Instants and wall-clock times are whole seconds since the epoch (a wall-clock time counted as if
// it were UTC). The zone rules come from Abseil; its headers stay in tz.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane_core::schedule {

class TimeZone {
 public:
  // How a wall-clock time maps to instants.
  struct Local {
    enum class Kind { Unique, Skipped, Repeated };
    Kind kind;
    // Unique: all three equal. Repeated: `first` < `second`, the two instants that show the time.
    // Skipped: `first` is the instant with the offset in force before the gap (so 02:30 in a gap
    // from 02:00 to 03:00 gives 03:30 after it), `transition` the instant of the gap itself.
    int64_t first, transition, second;
  };
  struct Transition {
    int64_t at;          // the instant the offset changes
    int64_t off_before;  // seconds east of UTC
    int64_t off_after;
  };

  // UTC.
  TimeZone();

  const std::string& name() const;
  int64_t offset_at(int64_t utc_secs) const;
  int64_t local_seconds(int64_t utc_secs) const { return utc_secs + offset_at(utc_secs); }
  Local resolve(int64_t wall_secs) const;
  // The first offset change strictly after / the last one at or before `utc_secs`. A zone's
  // yearly daylight-saving rules go on for ever, in step with offset_at.
  std::optional<Transition> next_transition(int64_t utc_secs) const;
  std::optional<Transition> prev_transition(int64_t utc_secs) const;

  struct Impl;

 private:
  explicit TimeZone(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
  friend std::optional<TimeZone> load_zone(std::string_view name);
};

// True when `name` is exactly a canonical or link name of the system's zone database.
bool is_zone_name(std::string_view name);
// Loads a zone by its exact database name; none for any other text. A link name keeps its name.
std::optional<TimeZone> load_zone(std::string_view name);

}  // namespace tolvane_core::schedule
