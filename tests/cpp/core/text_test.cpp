#include "core/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane_core::text {
namespace {

using namespace std::string_literals;

// A genuine U+FFFD is copied as written; only a malformed sequence becomes \u{fffd}.
TEST(Text, DebugQuote) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"plain é", R"("plain é")"},
      {"a\"b\\c\td\re\nf", R"("a\"b\\c\td\re\nf")"},
      {"\x01\x7f"s + "\0"s, R"("\u{1}\u{7f}\u{0}")"},
      {"\xC2\x85", R"("\u{85}")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"x\xFFy", R"("x\u{fffd}y")"},
      {"\xE2\x80", R"("\u{fffd}\u{fffd}")"},
      {"\xED\xA0\x80", R"("\u{fffd}\u{fffd}\u{fffd}")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_quote(in), out) << in;
}

TEST(Text, Utf8AndSpaceChecks) {
  struct Case {
    std::string in;
    bool utf8;
    bool control_or_space;
  };
  const Case cases[] = {
      {"", true, false},
      {"name-é", true, false},
      {"\xEF\xBF\xBD", true, false},
      {"\xF0\x9F\x98\x80", true, false},
      {"a b", true, true},
      {"a\xE3\x80\x80", true, true},  // ideographic space
      {"a\xC2\x9F", true, true},      // C1 control
      {"\xC0\xAF", false, false},     // overlong
      {"\xED\xA0\x80", false, false},  // surrogate
      {"\xF4\x90\x80\x80", false, false},  // past U+10FFFF
      {"\xE2\x80", false, false},          // cut short
      {"\xFF\t", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.in), c.utf8) << debug_quote(c.in);
    EXPECT_EQ(has_control_or_space(c.in), c.control_or_space) << debug_quote(c.in);
  }
}

TEST(Text, ParseI64) {
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"0", 0},
      {"+42", 42},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_i64(in), out) << in;
}

}  // namespace
}  // namespace tolvane_core::text
