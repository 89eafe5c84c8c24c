// JSON errors: one error value for the text parser, the writer-side helpers and the record readers.
//
// An error carries its message (the reader's wording, e.g. "missing field `id`"), the 1-based line and column
// where the reader stood when it arose (0 when it has no position, as for errors found in buffered content or
// value trees) and, for readers that track it, the path of the offending value ("when.events[0]").
//
// Display forms:
//   description() -> "<message>" or "<message> at line L column C"
//   to_string()   -> "<path>: " + description() when a path is set, else description()
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace tolvane_core::json {

class Error {
 public:
  // Syntax and Eof come from the text itself (HTTP bodies answer 400 for these); Data errors are about the
  // shape or the values of otherwise well-formed JSON (HTTP bodies answer 422).
  enum class Category : std::uint8_t { Syntax, Eof, Data };

  Error() = default;
  Error(Category category, std::string message, std::uint64_t line = 0, std::uint64_t column = 0)
      : category_(category), message_(std::move(message)), line_(line), column_(column) {}

  // A data error without a position (the common constructor for record code).
  static Error data(std::string message) { return Error(Category::Data, std::move(message)); }

  Category category() const noexcept { return category_; }
  bool is_data() const noexcept { return category_ == Category::Data; }
  // True for errors of the text itself: syntax, nesting depth, premature end.
  bool is_syntax() const noexcept { return category_ != Category::Data; }

  const std::string& message() const noexcept { return message_; }
  std::uint64_t line() const noexcept { return line_; }      // 0 = no position
  std::uint64_t column() const noexcept { return column_; }  // 0 = no position
  bool has_position() const noexcept { return line_ != 0; }
  const std::string& path() const noexcept { return path_; }  // "" = none

  void set_position(std::uint64_t line, std::uint64_t column) noexcept { line_ = line, column_ = column; }
  void set_path(std::string path) { path_ = std::move(path); }
  // Prepends an outer path: prefix "when" on path "events[0]" gives "when.events[0]"; on "[2]" gives
  // "when[2]"; on "" gives "when".
  Error& with_path_prefix(std::string_view prefix);

  // "<message>" plus " at line L column C" when the error has a position.
  std::string description() const;
  // "<path>: <description>" when a path is set, else the description.
  std::string to_string() const;

 private:
  Category category_ = Category::Data;
  std::string message_;
  std::uint64_t line_ = 0;
  std::uint64_t column_ = 0;
  std::string path_;
};

// ---- Message builders: the standard texts of the record readers (no position, category Data). ----

// "missing field `x`"
Error missing_field(std::string_view field);
// "duplicate field `x`"
Error duplicate_field(std::string_view field);
// "unknown variant `x`, expected one of `a`, `b`, `c`" ("expected `a`" for one name, "expected `a` or `b`" for
// two, "there are no variants" for none).
Error unknown_variant(std::string_view found, std::span<const std::string_view> expected);
Error unknown_variant(std::string_view found, std::initializer_list<std::string_view> expected);
// "unknown field `x`, expected ..." (same list form as unknown_variant; "there are no fields" for none).
Error unknown_field(std::string_view found, std::span<const std::string_view> expected);
// "invalid type: <found>, expected <expected>"; `found` is an unexpected-form text (see below).
Error invalid_type(std::string_view found, std::string_view expected);
// "invalid value: <found>, expected <expected>"
Error invalid_value(std::string_view found, std::string_view expected);
// "invalid length <n>, expected <expected>"
Error invalid_length(std::uint64_t n, std::string_view expected);
// Any other data error with a message of its own.
inline Error custom(std::string message) { return Error::data(std::move(message)); }

// ---- The "found" texts of invalid-type and invalid-value errors. ----
std::string unexpected_null();                   // null
std::string unexpected_bool(bool b);             // boolean `true`
std::string unexpected_int(std::int64_t v);      // integer `5`
std::string unexpected_uint(std::uint64_t v);    // integer `18446744073709551615`
std::string unexpected_float(double v);          // floating point `1.5`, `5.0`, `inf`
std::string unexpected_string(std::string_view s);  // string "x" (debug-quoted)
inline std::string unexpected_map() { return "map"; }
inline std::string unexpected_seq() { return "sequence"; }

// The debug-quoted form used in messages: the text in double quotes; `"` `\` and \t \r \n \0 escaped with a
// backslash, other control characters (C0, DEL, C1) as \u{hex}; everything else raw.
std::string debug_quote(std::string_view s);

// The length list text of buffered sequences with surplus elements: "1 element in sequence",
// "3 elements in sequence".
std::string elements_in_sequence(std::uint64_t n);

}  // namespace tolvane_core::json
