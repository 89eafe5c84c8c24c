// Error display and the standard message builders of the record readers.
#include "core/json/error.hpp"

#include <cstdio>

#include "core/json/write.hpp"

namespace tolvane_core::json {

// Builds the wording of JSON data errors and turns an error value into display text. The builders
// take an offending name or a found text from the unexpected_ helpers, assemble one message and
// hand it to Error::data, so the result starts without position or path. A reader can add both
// later: with_path_prefix grows the path outward, one outer part per call, and to_string puts that
// path in front of description, which adds the position.
Error& Error::with_path_prefix(std::string_view prefix) {
  if (prefix.empty()) return *this;
  if (path_.empty()) {
    path_.assign(prefix);
  } else if (path_.front() == '[') {
    path_.insert(0, prefix);
  } else {
    // The dot goes in first so that the prefix, inserted at 0 afterwards, lands in front of it.
    path_.insert(0, 1, '.');
    path_.insert(0, prefix);
  }
  return *this;
}

std::string Error::description() const {
  if (line_ == 0) return message_;
  std::string s = message_;
  s += " at line ";
  append_u64(s, line_);
  s += " column ";
  append_u64(s, column_);
  return s;
}

std::string Error::to_string() const {
  if (path_.empty()) return description();
  std::string s = path_;
  s += ": ";
  s += description();
  return s;
}

namespace {
std::string backquoted(std::string_view prefix, std::string_view name) {
  std::string s(prefix);
  s += '`';
  s += name;
  s += '`';
  return s;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
void append_one_of(std::string& s, std::span<const std::string_view> names) {
  if (names.size() == 1) {
    s += '`', s += names[0], s += '`';
  } else if (names.size() == 2) {
    s += '`', s += names[0], s += "` or `", s += names[1], s += '`';
  } else {
    s += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) s += ", ";
      s += '`', s += names[i], s += '`';
    }
  }
}
}  // namespace

Error missing_field(std::string_view field) { return Error::data(backquoted("missing field ", field)); }
Error duplicate_field(std::string_view field) { return Error::data(backquoted("duplicate field ", field)); }

Error unknown_variant(std::string_view found, std::span<const std::string_view> expected) {
  std::string s = backquoted("unknown variant ", found);
  // An empty list needs its own wording, because append_one_of would print a bare "one of " with
  // nothing after it.
  if (expected.empty()) {
    s += ", there are no variants";
  } else {
    s += ", expected ";
    append_one_of(s, expected);
  }
  return Error::data(std::move(s));
}
Error unknown_variant(std::string_view found, std::initializer_list<std::string_view> expected) {
  // The span refers to the list's own array without copying it, which is enough since the message
  // is finished before the call returns.
  return unknown_variant(found, std::span<const std::string_view>(expected.begin(), expected.size()));
}

Error unknown_field(std::string_view found, std::span<const std::string_view> expected) {
  std::string s = backquoted("unknown field ", found);
  if (expected.empty()) {
    s += ", there are no fields";
  } else {
    s += ", expected ";
    append_one_of(s, expected);
  }
  return Error::data(std::move(s));
}

Error invalid_type(std::string_view found, std::string_view expected) {
  std::string s = "invalid type: ";
  s += found, s += ", expected ", s += expected;
  return Error::data(std::move(s));
}
Error invalid_value(std::string_view found, std::string_view expected) {
  std::string s = "invalid value: ";
  s += found, s += ", expected ", s += expected;
  return Error::data(std::move(s));
}
Error invalid_length(std::uint64_t n, std::string_view expected) {
  std::string s = "invalid length ";
  append_u64(s, n);
  s += ", expected ", s += expected;
  return Error::data(std::move(s));
}

std::string unexpected_null() { return "null"; }
std::string unexpected_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string unexpected_int(std::int64_t v) {
  std::string s = "integer `";
  append_i64(s, v);
  s += '`';
  return s;
}
std::string unexpected_uint(std::uint64_t v) {
  std::string s = "integer `";
  append_u64(s, v);
  s += '`';
  return s;
}
std::string unexpected_float(double v) {
  std::string s = "floating point `";
  s += f64_unexpected(v);
  s += '`';
  return s;
}
std::string unexpected_string(std::string_view v) { return "string " + debug_quote(v); }

std::string debug_quote(std::string_view in) {
  std::string s;
  // Room for the text and its two quotes; escapes can make the string grow past this.
  s.reserve(in.size() + 2);
  s += '"';
  for (std::size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    switch (c) {
      // Each continue moves on to the next input byte, so these short escapes skip the control
      // character test below.
      case '"': s += "\\\""; continue;
      case '\\': s += "\\\\"; continue;
      case '\t': s += "\\t"; continue;
      case '\r': s += "\\r"; continue;
      case '\n': s += "\\n"; continue;
      case '\0': s += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      s += buf;
    } else if (c == 0xc2 && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(in[i + 1]) <= 0x9f) {
      // C1 control characters U+0080..U+009F.
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(in[i + 1]));
      s += buf;
      // Skips the second byte, which would otherwise be copied raw after its escape.
      ++i;
    } else {
      s += static_cast<char>(c);
    }
  }
  s += '"';
  return s;
}

std::string elements_in_sequence(std::uint64_t n) {
  std::string s;
  append_u64(s, n);
  s += n == 1 ? " element in sequence" : " elements in sequence";
  return s;
}

}  // namespace tolvane_core::json
