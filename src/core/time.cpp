/*
 * Reads the system's real-time clock as microseconds and supplies 64-bit arithmetic that clamps
 * (sat_) or returns nothing (checked_) where plain operators would overflow. now_micros joins the
 * clock reading to a separate conversion that depends only on its argument.
 */
#include "core/time.hpp"

#include <cmath>
#include <ctime>
#include <limits>

namespace tolvane_core {

namespace {
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
}  // namespace

ClockReading read_wall_clock() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ClockReading{static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec)};
}

int64_t micros_from_clock(ClockReading r) noexcept {
  if (r.sec < 0) return 0;
  return sat_add(sat_mul(r.sec, 1'000'000), r.nsec / 1000);
}

int64_t now_micros() noexcept { return micros_from_clock(read_wall_clock()); }

int64_t sat_add(int64_t a, int64_t b) noexcept {
  int64_t r;
  // A sum overflows only when both operands share a sign, so the sign of `b` tells the direction.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}

int64_t sat_sub(int64_t a, int64_t b) noexcept {
  int64_t r;
  // Subtracting a negative can only overflow upwards: 0 - kMin gives kMax.
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
  return r;
}

int64_t sat_mul(int64_t a, int64_t b) noexcept {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return ((a < 0) != (b < 0)) ? kMin : kMax;
  return r;
}

std::optional<int64_t> checked_add(int64_t a, int64_t b) noexcept {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<int64_t> checked_mul(int64_t a, int64_t b) noexcept {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<int64_t> checked_div(int64_t a, int64_t b) noexcept {
  if (b == 0 || (a == kMin && b == -1)) return std::nullopt;
  return a / b;
}

int64_t secs_to_micros(double secs) noexcept {
  // NaN fails both range comparisons below and would reach the integer cast, which is undefined
  // for it.
  if (std::isnan(secs)) return 0;
  const double us = secs * 1e6;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  if (us >= 9223372036854775808.0) return kMax;
  if (us <= -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(us);  // truncates toward zero
}

}  // namespace tolvane_core
