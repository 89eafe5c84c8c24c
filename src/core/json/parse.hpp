// Parsing JSON text into a value tree or into buffered content.
//
// The parser is strict RFC 8259 over UTF-8: one value, optionally surrounded by white space (space, tab, line
// feed, carriage return); no comments, no trailing commas, no leading zeros, no lone surrogates, no raw control
// characters in strings, no invalid UTF-8. Nesting deeper than kMaxDepth (127) arrays/objects is refused.
// Numbers: an integer that fits int64/uint64 stays an integer; a larger integer becomes a float; a float whose
// magnitude overflows is refused with "number out of range"; "-0" reads as the float -0.0.
//
// Error texts (category Syntax unless noted; Eof ones are category Eof):
//   "EOF while parsing a value" / "... a list" / "... an object" / "... a string"   (Eof)
//   "expected value", "expected ident", "expected `:`", "expected `,` or `]`", "expected `,` or `}`",
//   "key must be a string", "trailing comma", "trailing characters", "invalid number", "number out of range",
//   "invalid escape", "invalid unicode code point", "lone leading surrogate in hex escape",
//   "unexpected end of hex escape", "control character (\u0000-\u001F) found while parsing a string",
//   "recursion limit exceeded" (nesting deeper than 127 levels).
// Every error has a position: line and column are 1-based, the column counting bytes on the line; the position
// is that of the last byte the reader examined (an empty text gives line 1 column 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json/content.hpp"
#include "core/json/error.hpp"
#include "core/json/value.hpp"

namespace tolvane_core::json {

// The deepest nesting of arrays and objects accepted; one level more is refused.
inline constexpr int kMaxDepth = 127;

// One JSON value from text. Objects are sorted; a repeated key keeps its last value.
std::expected<Value, Error> parse(std::string_view text);
// One JSON value from text as buffered content (entries in input order, repeated keys kept).
std::expected<Content, Error> parse_content(std::string_view text);
// Reformats one JSON text in the indented form (see to_pretty_string), keeping its key order.
std::expected<std::string, Error> prettify(std::string_view text);

// The 1-based line and the column (bytes since the last line feed) of byte offset `offset` of `text`.
struct Position {
  std::uint64_t line = 1;
  std::uint64_t column = 0;
};
Position position_of(std::string_view text, std::size_t offset) noexcept;

}  // namespace tolvane_core::json
