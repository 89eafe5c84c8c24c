/*
 * Quotes, case-folds, trims, splits, checks and parses strings without consulting the locale. The
 * functions that need whole characters share decode_one, whose -1 for malformed input each treats
 * its own way: debug_quote substitutes, valid_utf8 rejects and has_control_or_space passes over
 * it. The rest work on single bytes, which is enough because the bytes of multi-byte UTF-8
 * characters are all 0x80 or above and match no ASCII test. Trimming and splitting return views
 * into the caller's text, which must outlive them.
 */
#include "core/text.hpp"

#include <cstdio>

#include "core/unicode.hpp"

namespace tolvane_core::text {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i, or returns -1 and
// advances by one byte on an invalid sequence (a real U+FFFD takes three bytes).
long decode_one(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  const char32_t c = decode_utf8(s, i);
  if (c == 0xFFFD && i == start + 1) return -1;
  return static_cast<long>(c);
}

// Printable for the debug form: not a control character (C0, DEL, C1).
bool printable(long cp) { return !(cp < 0x20 || (cp >= 0x7F && cp < 0xA0)); }

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    long cp = decode_one(s, i);
    if (cp < 0) {
      // decode_one moved on by one byte, so two stray 0xFF bytes give two escapes.
      out += "\\u{fffd}";
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (printable(cp)) {
          // Copies the source bytes of the character, so nothing has to be encoded again.
          out.append(s.substr(start, i - start));
        } else {
          char buf[32];
          std::snprintf(buf, sizeof buf, "\\u{%lx}", cp);
          out += buf;
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string simple_quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string json_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test
    // below; unsigned, they are copied unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_chars(std::string_view s, std::string_view chars) noexcept {
  const std::size_t first = s.find_first_not_of(chars);
  // Empty input or nothing but `chars` ends here, so the search from the back below is sure to
  // find a character.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t p = s.find(sep, start);
    // After a trailing separator `start` equals the size, which substr allows: "a," gives "a" and
    // then an empty piece.
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

bool visible_ascii(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\t') continue;
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size())
    if (decode_one(s, i) < 0) return false;
  return true;
}

bool has_control_or_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    long cp = decode_one(s, i);
    // The sign test must come first, since printable(-1) is false and a malformed byte would
    // otherwise count as a control character.
    if (cp >= 0 && (!printable(cp) || is_white_space(static_cast<char32_t>(cp)))) return true;
  }
  return false;
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return std::nullopt;
  // The magnitude is gathered unsigned because that of INT64_MIN, 2^63, does not fit the signed
  // type.
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so `v` cannot wrap: with v = 1844674407370955161 a next digit 5
    // just fits and 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (neg) {
    if (v > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // 2^63 gets its own branch, as it cannot be cast to a positive signed value and then negated.
    return v == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(v);
  }
  if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

}  // namespace tolvane_core::text
