#include "core/unique.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/model/unique_spec.hpp"

namespace tolvane_core {
namespace {

TEST(UniqueSpec, DefaultsAndCountingStates) {
  const UniqueSpec spec;
  EXPECT_FALSE(spec.key);
  EXPECT_FALSE(spec.period);
  EXPECT_EQ(spec.on_conflict, "skip");
  EXPECT_EQ(spec.counting_states(),
            (std::vector<std::string>{"Scheduled", "Pending", "Running", "Paused", "Cancelling"}));
  UniqueSpec twice;
  twice.states = {"Running", "Running"};
  EXPECT_EQ(twice.counting_states(), (std::vector<std::string>{"Running", "Running"}));
}

TEST(UniqueKey, Buckets) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct {
    std::optional<double> period;
    int64_t now;
    const char* want;
  } cases[] = {
      {std::nullopt, 7'200'000'000, "flow:7|a|"},
      {3600.0, 7'200'000'000, "flow:7|a|2"},
      {1.5, 3'000'000, "flow:7|a|2"},
      {1.5, 2'999'999, "flow:7|a|1"},
      {0.0, 7'200'000'000, "flow:7|a|"},
      {-5.0, 7'200'000'000, "flow:7|a|"},
      {nan, 7'200'000'000, "flow:7|a|"},
      {inf, 1'700'000'000'000'000, "flow:7|a|0"},
      {1.0, -1'500'000, "flow:7|a|-1"},
      // Below one microsecond: a one-microsecond window, never a division by zero.
      {1e-9, 12345, "flow:7|a|12345"},
      {std::numeric_limits<double>::denorm_min(), -3, "flow:7|a|-3"},
  };
  for (const auto& c : cases) EXPECT_EQ(unique_key(7, "a", c.period, c.now), c.want);
  EXPECT_EQ(unique_key(-2, "x|y", std::nullopt, 0), "flow:-2|x|y|");
}

}  // namespace
}  // namespace tolvane_core
