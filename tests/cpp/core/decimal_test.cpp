/*
 * Runs a table of texts through the signed 64-bit decimal parser, which takes digits with one
 * optional sign and gives no value for other text.
 */
#include "core/decimal.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(Decimal, SignedDigitsWithinRangeOnly) {
  using L = std::numeric_limits<std::int64_t>;
  // Both limits pass and one step beyond each fails; 18446744073709551616 is 2^64, which
  // arithmetic wrapping at 64 bits would read as 0.
  const struct {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"0", 0},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"9223372036854775807", L::max()},
      {"-9223372036854775808", L::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tolvane_core::decimal_i64(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
