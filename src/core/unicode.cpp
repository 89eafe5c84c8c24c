/*
 * Converts between UTF-8 and code points, and answers whether a code point is printable, a
 * grapheme extender or white space. The decoder steps through a string by moving a position the
 * caller owns; counting and trimming are loops over it. Bytes that do not decode give U+FFFD and
 * move the position by one, so such a loop also ends on malformed text. The three character
 * questions share one binary search over range tables.
 */
#include "core/unicode.hpp"

namespace tolvane_core {

namespace {

// Searches the half-open index window [lo, hi). The ranges must be sorted and must not overlap,
// since each miss discards half of them. Both ends belong to a range, and n of 0 gives false.
bool in_ranges(const CodeRange* r, size_t n, char32_t c) noexcept {
  size_t lo = 0, hi = n;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (c < r[mid].first)
      hi = mid;
    else if (c > r[mid].last)
      lo = mid + 1;
    else
      return true;
  }
  return false;
}

}  // namespace

// Requires pos < s.size(), as the first byte is read unchecked.
char32_t decode_utf8(std::string_view s, size_t& pos) noexcept {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t n;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  if (pos + n > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[pos + k]);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the last code point. C0 80 decodes to 0,
  // below its minimum of 0x80, so only C0 is consumed.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += n;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

size_t count_chars(std::string_view text) noexcept {
  size_t n = 0;
  for (size_t pos = 0; pos < text.size();) {
    decode_utf8(text, pos);
    ++n;
  }
  return n;
}

bool is_printable(char32_t c) noexcept {
  return !in_ranges(unicode_tables::not_printable, unicode_tables::not_printable_size, c);
}

bool is_grapheme_extend(char32_t c) noexcept {
  return in_ranges(unicode_tables::grapheme_extend, unicode_tables::grapheme_extend_size, c);
}

bool is_white_space(char32_t c) noexcept {
  return in_ranges(unicode_tables::white_space, unicode_tables::white_space_size, c);
}

std::string_view trim_white_space(std::string_view text) noexcept {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!is_white_space(decode_utf8(text, next))) break;
    begin = next;
  }
  // From the back: find the start of the last character by skipping continuation bytes.
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4)
      --start;
    size_t pos = start;
    const char32_t c = decode_utf8(text, pos);
    // A decode that does not end exactly at end means a malformed tail, which stays in the text.
    if (pos != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tolvane_core
