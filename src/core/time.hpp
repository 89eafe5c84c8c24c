// Microsecond time: the wall clock as signed 64-bit microseconds since the Unix epoch (UTC), and
// checked arithmetic for the places where outside input reaches time or count computations.
#pragma once

#include <cstdint>
#include <optional>

namespace tolvane_core {

// One reading of the wall clock: whole seconds since the epoch and nanoseconds within that second
// (0 to 999,999,999). A clock before the epoch has negative seconds.
struct ClockReading {
  int64_t sec = 0;
  int64_t nsec = 0;
};

// Reads CLOCK_REALTIME.
ClockReading read_wall_clock() noexcept;

// Microseconds of a clock reading: 0 for a reading before the epoch, otherwise
// sec * 1,000,000 + nsec / 1000 (saturating at the largest signed 64-bit value).
int64_t micros_from_clock(ClockReading r) noexcept;

// The wall clock in microseconds since the epoch; 0 when the clock reads before 1970.
int64_t now_micros() noexcept;

// Saturating signed 64-bit arithmetic: results clamp to INT64_MIN / INT64_MAX instead of overflowing.
int64_t sat_add(int64_t a, int64_t b) noexcept;
int64_t sat_sub(int64_t a, int64_t b) noexcept;
int64_t sat_mul(int64_t a, int64_t b) noexcept;

// Checked signed 64-bit arithmetic: none on overflow (and, for division, on a zero divisor or
// INT64_MIN / -1).
std::optional<int64_t> checked_add(int64_t a, int64_t b) noexcept;
std::optional<int64_t> checked_mul(int64_t a, int64_t b) noexcept;
std::optional<int64_t> checked_div(int64_t a, int64_t b) noexcept;

// Seconds as a float to whole microseconds, truncated toward zero and saturating at the signed
// 64-bit range; NaN gives 0.
int64_t secs_to_micros(double secs) noexcept;

}  // namespace tolvane_core
