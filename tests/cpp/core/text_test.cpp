/*
 * Runs the text helpers over tables of inputs and expected results: quoting for messages, UTF-8
 * and white-space checks, integer parsing, trimming, splitting and ASCII case mapping. Multi-byte
 * and malformed sequences recur, because a helper meant for ASCII has to leave other bytes as they
 * are. Several tests print a failing input through debug_quote, so look at a DebugQuote failure
 * first.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane_core::text {
namespace {

using namespace std::string_literals;

// A genuine U+FFFD is copied as written; only a malformed sequence becomes \u{fffd}.
TEST(Text, DebugQuote) {
  // Each byte of a broken sequence is replaced by itself: E2 80 gives two marks and the surrogate
  // ED A0 80 gives three. The s suffix keeps the NUL, where a plain literal would end at it.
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
  // The two answers are independent: "\xFF\t" is malformed and still reports its tab.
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
  // Values past either limit are refused, not wrapped: 18446744073709551616 is 2^64 and would
  // otherwise become 0. A leading plus is accepted, a leading space is not.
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

// ASCII white space only: no Unicode space (U+00A0, U+3000) and no NUL is trimmed.
TEST(Text, TrimAscii) {
  struct Case {
    std::string in;
    std::string ascii_space;
    std::string space_tab;  // trim_chars(in, " \t")
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", "\n\v\f\r"},
      {"\r\n a b \t", "a b", "\r\n a b"},
      {"\xC2\xA0x\xE3\x80\x80", "\xC2\xA0x\xE3\x80\x80", "\xC2\xA0x\xE3\x80\x80"},
      {" \0x\0 "s, "\0x\0"s, "\0x\0"s},
      {"\t \t", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_ascii_space(c.in), c.ascii_space) << debug_quote(c.in);
    EXPECT_EQ(trim_chars(c.in, " \t"), c.space_tab) << debug_quote(c.in);
  }
  // Goes through all 256 byte values, so the predicate and the kAsciiSpace set cannot drift apart.
  for (int c = 0; c < 256; ++c)
    EXPECT_EQ(is_ascii_space(static_cast<char>(c)), kAsciiSpace.find(static_cast<char>(c)) != std::string_view::npos) << c;
}

TEST(Text, SplitKeepsEmptyPieces) {
  // There is one piece more than there are separators: "a,,b," has three commas and gives four
  // pieces, and empty input gives one empty piece.
  const std::pair<std::string_view, std::vector<std::string_view>> cases[] = {
      {"", {""}},
      {",", {"", ""}},
      {"a", {"a"}},
      {"a,,b,", {"a", "", "b", ""}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(split(in, ','), out) << in;
}

// The bytes C3 89 and C3 A9, like "@" and "`", differ only in bit 0x20, the bit that separates
// ASCII cases. A fold that set it without checking for a letter would match them.
TEST(Text, AsciiCase) {
  EXPECT_EQ(ascii_lower("MiXeD-09 \xC3\x89"), "mixed-09 \xC3\x89");  // only A-Z change
  EXPECT_EQ(ascii_upper("MiXeD-09 \xC3\xA9"), "MIXED-09 \xC3\xA9");
  EXPECT_TRUE(iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(iequals("content-type", "content-typ"));
  EXPECT_FALSE(iequals("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(iequals("@", "`"));  // neighbours of the letter ranges do not fold
}

}  // namespace
}  // namespace tolvane_core::text
