/*
 * Parses signed decimal text strictly: the sign is taken off, the rest must be digits only, and
 * the magnitude is range-checked as unsigned before the sign is applied.
 */
#include "core/decimal.hpp"

#include <charconv>
#include <limits>

namespace tolvane_core {

std::optional<std::int64_t> decimal_i64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Read the magnitude as unsigned so that the most negative value is accepted.
  std::uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!neg) {
    if (mag > max) return std::nullopt;
    return static_cast<std::int64_t>(mag);
  }
  // The negative side reaches one further: magnitude 9223372036854775808 has no positive int64
  // counterpart, so the minimum is returned directly rather than by negation.
  if (mag > max + 1) return std::nullopt;
  if (mag == max + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(mag);
}

}  // namespace tolvane_core
