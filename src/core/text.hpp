// Small text helpers shared by the server and its rooms: the quoted debug form of strings used in
// messages, JSON string quoting for fixed bodies, ASCII case helpers, ASCII trimming and splitting,
// UTF-8 checks and strict integer parsing. Trimming of Unicode white space is `trim_white_space`
// in core/unicode.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane_core::text {

// "..." with \" \\ \t \r \n escaped and other control characters (C0, DEL, C1) as \u{XX}; a
// malformed UTF-8 sequence stands as \u{fffd}. (Unlike json::debug_quote, NUL is \u{0} and bytes
// that are not UTF-8 are not copied.)
std::string debug_quote(std::string_view s);

// The short quoted form used by the host guard and the custom-route check: a backslash before
// every double quote and backslash, a tab as \t; everything else unchanged.
std::string simple_quote(std::string_view s);

// A JSON string literal (with the quotes) for s, escaping as the JSON writer does.
std::string json_quote(std::string_view s);

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool iequals(std::string_view a, std::string_view b);

// The ASCII white space: space, tab, line feed, vertical tab, form feed, carriage return (what
// std::isspace takes in the C locale).
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

constexpr bool is_ascii_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// s without the characters of `chars` at either end.
std::string_view trim_chars(std::string_view s, std::string_view chars) noexcept;
// s without ASCII white space at either end.
inline std::string_view trim_ascii_space(std::string_view s) noexcept { return trim_chars(s, kAsciiSpace); }

// The pieces of s between the separators, empty ones kept: "a,,b" gives "a", "", "b" and ""
// gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep);

// True when every byte is in 0x20..0x7E or is a tab.
bool visible_ascii(std::string_view s);

bool valid_utf8(std::string_view s);

// True when s holds a control character or Unicode white space.
bool has_control_or_space(std::string_view s);

// Decimal signed 64-bit integer with an optional sign; nothing else allowed.
std::optional<std::int64_t> parse_i64(std::string_view s);

}  // namespace tolvane_core::text
