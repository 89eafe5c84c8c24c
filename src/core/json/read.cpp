// The text reader (strict pull parser with positions), the content reader and the record core.
#include "core/json/read.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "core/expected.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"

namespace tolvane_core::json {

namespace {

// Reads JSON from text or from a buffered Content tree through one Reader and maps it onto values,
// content or records. For text, ReaderImpl works directly on the Reader's cursor; in content mode
// the Reader moves cur_ from node to node. A failure is thrown as ReadFailure, gets a position in
// members() if it has none, and becomes a std::expected in run(). Path segments are pushed before
// a value is read and popped only after success, so the path still names the failing value when
// run() looks at it. Without finish() after the value, trailing text goes unnoticed.
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";

// Bytes that end the fast scan of a string body: '"', '\\', control characters and non-ASCII.
struct StrTable {
  // Indexed by byte value, so callers cast to unsigned char first: a plain char may be negative.
  // DEL (0x7f) is not marked and passes as ordinary text.
  bool t[256] = {};
  constexpr StrTable() {
    for (int i = 0; i < 0x20; ++i) t[i] = true;
    for (int i = 0x80; i < 0x100; ++i) t[i] = true;
    t[static_cast<unsigned char>('"')] = true;
    t[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StrTable kStr;

// Eight bytes at a time (little-endian): a mask whose lowest set bit marks the first byte of `w` that is '"',
// '\\', below 0x20 or at least 0x80 (bits above it may be spurious), or 0 when there is none.
inline std::uint64_t swar_special(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  // A byte equal to the searched one is 0 after the XOR; subtracting 1 borrows and sets its high
  // bit, while ~v drops bytes whose high bit was set before. A borrow runs only upward from a real
  // match, so the lowest set bit is exact.
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  std::uint64_t quote = has_zero(w ^ (ones * '"'));
  std::uint64_t bslash = has_zero(w ^ (ones * '\\'));
  // Bytes below 0x20 borrow and get their high bit set: 0x1f - 0x20 gives 0xff, whereas 0x20 -
  // 0x20 gives 0. Bytes from 0x80 up are masked out here and added by the last term of the result.
  std::uint64_t ctrl = (w - ones * 0x20) & ~w & highs;
  return quote | bslash | ctrl | (w & highs);
}

// Whether the eight bytes at p are all ASCII digits, and their value (the usual SWAR conversion).
inline bool eight_digits(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  // A digit is 0x30 to 0x39: its high nibble is 3 and must still be 3 after adding 6, which rules
  // out 0x3a to 0x3f. The two tests combine to 0x33 per byte. Eight bytes must be readable at p.
  return (((v & 0xF0F0F0F0F0F0F0F0ULL) | (((v + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) ==
          0x3333333333333333ULL);
}
inline std::uint64_t parse_eight(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  // 2561 is 10 * 256 + 1, so a digit is multiplied by ten and added to its right neighbour. The
  // next two steps do the same with 100 and 10000: "12345678" becomes 12, 34, 56, 78, then 1234,
  // 5678, then 12345678. This needs the first character in the lowest byte, hence little-endian.
  v = ((v & 0x0F0F0F0F0F0F0F0FULL) * 2561) >> 8;
  v = ((v & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;
  return ((v & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32;
}

// Equality of two short byte strings without a library call for the common key lengths.
inline bool same_key(std::string_view a, std::string_view b) noexcept {
  std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  // The loads go through memcpy because neither string has to be aligned.
  while (n >= 8) {
    std::uint64_t u, v;
    std::memcpy(&u, x, 8);
    std::memcpy(&v, y, 8);
    if (u != v) return false;
    x += 8, y += 8, n -= 8;
  }
  while (n--)
    if (*x++ != *y++) return false;
  return true;
}

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is not a hex digit; hex4 tests for the negative value.
int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to 0x10FFFF that is not a surrogate, which string_slow has made sure of.
// For example 0x20AC takes the three-byte branch and gives e2 82 ac.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the valid UTF-8 sequence at p (lead byte >= 0x80), or 0 when invalid.
std::size_t utf8_seq(const unsigned char* p, const unsigned char* end) {
  unsigned char c = *p;
  std::size_t n;
  // These bounds are for the second byte only; later bytes have the plain range 0x80 to 0xBF. Lead
  // bytes 0xC0 and 0xC1 are refused below, as they could only start overlong forms.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // After 0xE0 a second byte below 0xA0 would encode a value under 0x800, which belongs in two
    // bytes.
    if (c == 0xE0) lo = 0xA0;
    // Keeps surrogates out: ED A0 80 would be U+D800.
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // Below 0x90 the value would be under 0x10000, again an overlong form.
    if (c == 0xF0) lo = 0x90;
    // F4 90 would start a value above 0x10FFFF, the end of Unicode.
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input counts as invalid. The test has to come before p[1]
  // is read.
  if (static_cast<std::size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n;
}

}  // namespace

Position position_of(std::string_view text, std::size_t offset) noexcept {
  if (offset > text.size()) offset = text.size();
  Position pos;
  std::size_t start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      start = i + 1;
    }
  }
  pos.column = offset - start;
  return pos;
}

// ---- The text scanner: every low-level step of the text reader ----

// A parsed JSON number.
struct Num {
  // Tells which member holds the number: i for Int, u for UInt, d for Float. A default Num is the
  // integer 0.
  Kind kind = Kind::Int;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
};

// Holds no state but the reference, so a new one can be made for each read and goes on where the
// last one left the Reader's cursor.
struct ReaderImpl {
  Reader& r;

  std::string_view text() const { return {r.begin_, static_cast<std::size_t>(r.end_ - r.begin_)}; }

  [[noreturn]] void throw_at(std::size_t offset, std::string msg, Error::Category cat) const {
    Position pos = position_of(text(), offset);
    throw ReadFailure{Error(cat, std::move(msg), pos.line, pos.column)};
  }
  // At the current index (the bytes consumed so far).
  [[noreturn]] void err(std::string msg, Error::Category cat = Error::Category::Syntax) const {
    throw_at(static_cast<std::size_t>(r.p_ - r.begin_), std::move(msg), cat);
  }
  // At the byte under the cursor (one past the current index, capped at the end).
  [[noreturn]] void peek_err(std::string msg, Error::Category cat = Error::Category::Syntax) const {
    std::size_t off = static_cast<std::size_t>(r.p_ - r.begin_);
    // Counting the unread byte makes the position point at it: in "[1 x]" the cursor is at offset
    // 3 when x is refused, and the error says column 4. At the end of the text there is no such
    // byte to count.
    if (r.p_ < r.end_) ++off;
    throw_at(off, std::move(msg), cat);
  }
  // Leaves an existing position alone, so the place nearest to the failure wins over the enclosing
  // containers.
  void fix_position(ReadFailure& f) const {
    if (!f.error.has_position()) {
      Position pos = position_of(text(), static_cast<std::size_t>(r.p_ - r.begin_));
      f.error.set_position(pos.line, pos.column);
    }
  }

  [[gnu::always_inline]] void skip_ws() {
    const char* p = r.p_;
    // A byte above the space cannot be white space, so compact JSON leaves here without entering
    // the loop.
    if (p < r.end_ && static_cast<unsigned char>(*p) > ' ') [[likely]]
      return;
    while (p < r.end_ && is_ws(*p)) ++p;
    r.p_ = p;
  }
  bool at_end() const { return r.p_ >= r.end_; }

  void enter() {
    // Counts before it tests, so 127 levels pass and the 128th fails while its bracket is still
    // under the cursor.
    if (++r.depth_ > kMaxDepth) peek_err("recursion limit exceeded");
  }
  void leave() { --r.depth_; }

  // Reads the members of the object or array whose bracket is under the cursor with `body`. A
  // failure that has no position yet skips to the closing bracket and takes the position there.
  template <class Body>
  void members(char open, Body&& body) {
    enter();
    ++r.p_;
    try {
      body();
    } catch (ReadFailure& f) {
      // Checks such as missing_field throw without a position. The call below steps over white
      // space and a closing bracket that comes next, which puts the error on that bracket: for
      // {"a":1} with a required b it says column 7. Members that are still unread are not skipped.
      // An inner failure that was placed already is just passed on.
      if (!f.error.has_position()) {
        open == '{' ? end_map(false) : end_seq(false);
        fix_position(f);
      }
      throw;
    }
    // The body stops in front of the closing bracket; this consumes it, or refuses what stands
    // there instead, such as surplus elements of a positional record.
    open == '{' ? end_map(true) : end_seq(true);
    leave();
  }

  // Consumes the literal `word` (null, true, false) when the input holds it in full; false otherwise.
  [[gnu::always_inline]] bool literal(const char* word, std::size_t n) {
    // The byte after the word is not looked at: "nullx" succeeds here, and the x is left for the
    // next step to refuse.
    if (static_cast<std::size_t>(r.end_ - r.p_) >= n && std::memcmp(r.p_, word, n) == 0) {
      r.p_ += n;
      return true;
    }
    return false;
  }

  // Expects the first letter to be consumed already. It tells a cut-off word from a wrong one:
  // "nu" gives the EOF error, "nux" gives "expected ident" with the x counted as consumed.
  void ident(const char* rest) {
    for (; *rest; ++rest) {
      if (r.p_ >= r.end_) err(kEofValue, Error::Category::Eof);
      char c = *r.p_++;
      if (c != *rest) err("expected ident");
    }
  }

  // Parses a string whose opening quote is under the cursor. The view points into the input when the string
  // has no escapes, else into `buf`.
  [[gnu::always_inline]] std::string_view string(std::string& buf) {
    ++r.p_;  // opening quote
    const char* start = r.p_;
    const char* p = r.p_;
    const char* end = r.end_;
    // Fast path: plain ASCII up to the closing quote, eight bytes at a time.
    for (;;) {
      // With fewer than eight bytes left, an eight-byte load would run past the input, so the
      // table finishes the scan.
      if (end - p < 8) {
        while (p < end && !kStr.t[static_cast<unsigned char>(*p)]) ++p;
        break;
      }
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (std::uint64_t m = swar_special(w)) {
        // A byte's flag is the top one of its eight bits: a hit on the third byte sets bit 23, and
        // 23 >> 3 is 2, the distance to it.
        p += __builtin_ctzll(m) >> 3;
        break;
      }
      p += 8;
    }
    if (p < end && *p == '"') [[likely]] {
      r.p_ = p + 1;
      return {start, static_cast<std::size_t>(p - start)};
    }
    return string_slow(buf, start, p);
  }

  // The rest of a string with escapes, non-ASCII bytes or errors; `p` is the first byte the fast scan
  // stopped at.
  [[gnu::noinline]] std::string_view string_slow(std::string& buf, const char* start, const char* p) {
    const char* end = r.end_;
    bool escaped = false;
    buf.clear();
    // Marks the first byte not yet copied to buf. It begins at start, not at p, so that the part
    // the fast scan has passed is copied too.
    const char* run = start;
    for (;;) {
      while (p < end && !kStr.t[static_cast<unsigned char>(*p)]) ++p;
      if (p >= end) {
        r.p_ = end;
        err(kEofString, Error::Category::Eof);
      }
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        r.p_ = p + 1;
        // Without an escape the raw bytes are the text, so nothing is copied. Otherwise the view
        // points into buf and is good only until that buffer is used again.
        if (!escaped) return {start, static_cast<std::size_t>(p - start)};
        buf.append(run, p);
        return buf;
      }
      if (c >= 0x80) {
        std::size_t n = utf8_seq(reinterpret_cast<const unsigned char*>(p),
                                 reinterpret_cast<const unsigned char*>(end));
        if (n == 0) {
          r.p_ = p + 1;
          err("invalid unicode code point");
        }
        // A valid multi-byte character stays in the current run and is copied together with its
        // neighbours.
        p += n;
        continue;
      }
      if (c < 0x20) {
        r.p_ = p + 1;
        err("control character (\\u0000-\\u001F) found while parsing a string");
      }
      // Backslash escape.
      if (!escaped) {
        escaped = true;
      }
      // Copies the plain bytes before the backslash. After the escape is decoded, run restarts
      // behind it, so the escape itself is not copied.
      buf.append(run, p);
      ++p;  // backslash
      if (p >= end) {
        r.p_ = end;
        err(kEofString, Error::Category::Eof);
      }
      char e = *p++;
      switch (e) {
        case '"': buf.push_back('"'); break;
        case '\\': buf.push_back('\\'); break;
        case '/': buf.push_back('/'); break;
        case 'b': buf.push_back('\b'); break;
        case 'f': buf.push_back('\f'); break;
        case 'n': buf.push_back('\n'); break;
        case 'r': buf.push_back('\r'); break;
        case 't': buf.push_back('\t'); break;
        case 'u': {
          std::uint32_t n1 = hex4(p);
          // A unit from DC00 to DFFF is valid only as the second half of a pair, which is read
          // further down together with its first half.
          if (n1 >= 0xDC00 && n1 <= 0xDFFF) {
            r.p_ = p;
            err("lone leading surrogate in hex escape");
          }
          if (n1 >= 0xD800 && n1 <= 0xDBFF) {
            if (p >= end) {
              r.p_ = end;
              err(kEofString, Error::Category::Eof);
            }
            if (*p != '\\') {
              r.p_ = p + 1;
              err("unexpected end of hex escape");
            }
            ++p;
            if (p >= end) {
              r.p_ = end;
              err(kEofString, Error::Category::Eof);
            }
            if (*p != 'u') {
              r.p_ = p + 1;
              err("unexpected end of hex escape");
            }
            ++p;
            std::uint32_t n2 = hex4(p);
            if (n2 < 0xDC00 || n2 > 0xDFFF) {
              r.p_ = p;
              err("lone leading surrogate in hex escape");
            }
            // Joins the two halves: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            n1 = 0x10000 + ((n1 - 0xD800) << 10) + (n2 - 0xDC00);
          }
          append_utf8(buf, n1);
          break;
        }
        default:
          r.p_ = p;
          err("invalid escape");
      }
      run = p;
    }
  }

  // Four hex digits at p (advanced past them).
  std::uint32_t hex4(const char*& p) {
    if (r.end_ - p < 4) {
      r.p_ = r.end_;
      err(kEofString, Error::Category::Eof);
    }
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_val(p[i]);
      if (h < 0) {
        // The position is put behind the four bytes, whichever of them was bad.
        r.p_ = p + 4;
        err("invalid escape");
      }
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    p += 4;
    return v;
  }

  // Parses a number whose first byte ('-' or a digit) is under the cursor.
  [[gnu::always_inline]] Num number() {
    // Fast path: a short non-negative integer ending in a structural byte.
    const char* p = r.p_;
    const char* end = r.end_;
    // A 0 is complete here only before a comma or a closing bracket; "0.5", "01" and a 0 at the
    // end of the text go on to number_slow.
    if (*p == '0' && p + 1 < end && (p[1] == ',' || p[1] == '}' || p[1] == ']')) {
      r.p_ = p + 1;
      return Num{};
    }
    if (*p >= '1' && *p <= '9') {
      std::uint64_t n = 0;
      const char* q = p;
      if (end - q >= 8 && eight_digits(q)) {
        n = parse_eight(q);
        q += 8;
        // Two blocks make 16 digits and the loop below stops at 18, so n stays under 10^18 and
        // fits an int64 without an overflow test.
        if (end - q >= 8 && eight_digits(q)) {
          n = n * 100000000ULL + parse_eight(q);
          q += 8;
        }
      }
      while (q < end && is_digit(*q) && q - p < 18) n = n * 10 + static_cast<std::uint64_t>(*q++ - '0');
      // The cursor moves only inside this branch. A number that ends in another way, such as
      // "12.5" or one followed by a space, is read again from its first digit by number_slow.
      if (q < end && (*q == ',' || *q == '}' || *q == ']')) {
        r.p_ = q;
        Num out;
        out.kind = Kind::Int;
        out.i = static_cast<std::int64_t>(n);
        return out;
      }
    }
    return number_slow();
  }

  [[gnu::noinline]] Num number_slow() {
    const char* start = r.p_;
    bool neg = false;
    if (*r.p_ == '-') {
      neg = true;
      ++r.p_;
    }
    // A minus sign at the end of the text is a cut-off value, not a malformed number.
    if (r.p_ >= r.end_) err(kEofValue, Error::Category::Eof);
    char c = *r.p_++;
    std::uint64_t n = 0;
    bool overflow = false;
    if (c == '0') {
      // Another digit after a leading zero is refused, and the error points at that digit.
      if (r.p_ < r.end_ && is_digit(*r.p_)) peek_err("invalid number");
    } else if (c >= '1' && c <= '9') {
      n = static_cast<std::uint64_t>(c - '0');
      constexpr std::uint64_t kLimit = UINT64_MAX / 10;  // 1844674407370955161
      const char* q = r.p_;
      const char* end = r.end_;
      while (q < end && is_digit(*q)) {
        std::uint64_t d = static_cast<std::uint64_t>(*q - '0');
        // UINT64_MAX ends in 5, so at n == kLimit a further digit up to 5 still fits and 6 does
        // not. Testing before the multiplication keeps n from wrapping.
        if (n >= kLimit && (n > kLimit || d > UINT64_MAX % 10)) {
          overflow = true;
          while (q < end && is_digit(*q)) ++q;
          break;
        }
        n = n * 10 + d;
        ++q;
      }
      r.p_ = q;
    } else {
      err("invalid number");
    }
    // An integer too large for uint64 is treated as a float. Its n is incomplete by then, so the
    // value is taken from the text at start instead.
    bool is_float = overflow;
    if (r.p_ < r.end_ && *r.p_ == '.') {
      ++r.p_;
      if (r.p_ >= r.end_) peek_err(kEofValue, Error::Category::Eof);
      if (!is_digit(*r.p_)) peek_err("invalid number");
      while (r.p_ < r.end_ && is_digit(*r.p_)) ++r.p_;
      is_float = true;
    }
    if (r.p_ < r.end_ && (*r.p_ == 'e' || *r.p_ == 'E')) {
      ++r.p_;
      if (r.p_ < r.end_ && (*r.p_ == '+' || *r.p_ == '-')) ++r.p_;
      if (r.p_ >= r.end_) err(kEofValue, Error::Category::Eof);
      char d = *r.p_++;
      if (!is_digit(d)) err("invalid number");
      while (r.p_ < r.end_ && is_digit(*r.p_)) ++r.p_;
      is_float = true;
    }
    Num out;
    if (!is_float) {
      if (!neg) {
        if (n <= static_cast<std::uint64_t>(INT64_MAX)) {
          out.kind = Kind::Int;
          out.i = static_cast<std::int64_t>(n);
        } else {
          out.kind = Kind::UInt;
          out.u = n;
        }
        return out;
      }
      // An integer cannot hold a negative zero, so "-0" becomes a float; as a result the integer
      // readers refuse it.
      if (n == 0) {
        out.kind = Kind::Float;
        out.d = -0.0;
        return out;
      }
      // One more than INT64_MAX is allowed because -9223372036854775808 exists. Subtracting in
      // uint64 avoids negating a signed value that would not fit.
      if (n <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        out.kind = Kind::Int;
        out.i = static_cast<std::int64_t>(0 - n);
        return out;
      }
      out.kind = Kind::Float;
      // Below the int64 range the integer is rounded to the nearest double, so low digits can be
      // lost.
      out.d = -static_cast<double>(n);
      return out;
    }
    out.kind = Kind::Float;
    auto res = std::from_chars(start, r.p_, out.d);
    // from_chars reports too large and too small in the same way, so overflows() has to tell them
    // apart: 1e400 fails, while 1e-400 becomes zero with its sign kept.
    if (res.ec == std::errc::result_out_of_range) {
      if (overflows(start, r.p_)) err("number out of range");
      out.d = neg ? -0.0 : 0.0;
    } else if (res.ec != std::errc()) {
      err("invalid number");
    }
    return out;
  }

  // Whether an out-of-range decimal text is too large (rather than too small) for a double.
  static bool overflows(const char* p, const char* end) {
    if (*p == '-') ++p;
    long long int_len = 0;
    const char* q = p;
    while (q < end && is_digit(*q)) ++q, ++int_len;
    long long first = -1;  // decimal exponent of the first non-zero digit, before the written exponent
    for (const char* s = p; s < q; ++s)
      if (*s != '0') {
        // The place of that digit as a power of ten: for 1230 it is 4 - 0 - 1 = 3.
        first = int_len - (s - p) - 1;
        break;
      }
    if (q < end && *q == '.') {
      ++q;
      long long j = 0;
      const char* f = q;
      while (q < end && is_digit(*q)) {
        if (first < 0 && *q != '0' && f) {
          // Places behind the point are negative: in 0.05 the 5 is met at j = 1, which gives -2.
          // Clearing f makes sure that later digits do not replace it.
          first = -(j + 1);
          f = nullptr;
        }
        ++q, ++j;
      }
      // Far below a real exponent, yet far enough from the int64 limit that adding e cannot
      // overflow.
      if (f && first < 0) first = INT64_MIN / 4;  // all zeros
    }
    long long e = 0;
    if (q < end && (*q == 'e' || *q == 'E')) {
      ++q;
      bool eneg = false;
      if (*q == '+' || *q == '-') eneg = *q++ == '-';
      while (q < end && is_digit(*q)) {
        // Stops growing once e has reached 100000000, so a very long exponent stays below 10^9 and
        // cannot overflow; the remaining digits are only skipped.
        if (e < 100000000) e = e * 10 + (*q - '0');
        ++q;
      }
      if (eneg) e = -e;
    }
    // The largest double is about 1.8e308, so among texts already found out of range a leading
    // power of 308 or more means too large. 1e309 has first = 0 and e = 309.
    return first + e >= 308;
  }

  // serde-style container stepping. Returns false at the closing byte (left unconsumed).
  bool next_element(bool& first) {
    skip_ws();
    if (at_end()) peek_err(kEofList, Error::Category::Eof);
    char c = *r.p_;
    if (c == ']') return false;
    // A comma straight after the opening bracket is not consumed. The call returns true with the
    // comma still under the cursor, and the value reader then fails with "expected value".
    if (c == ',' && !first) {
      ++r.p_;
      skip_ws();
      if (at_end()) peek_err(kEofValue, Error::Category::Eof);
      if (*r.p_ == ']') peek_err("trailing comma");
      return true;
    }
    if (!first) peek_err("expected `,` or `]`");
    first = false;
    return true;
  }

  // Reads the next key into a view (input or `buf`); false at '}'.
  [[gnu::always_inline]] bool next_key(bool& first, std::string_view& key, std::string& buf) {
    skip_ws();
    if (at_end()) peek_err(kEofObject, Error::Category::Eof);
    char c = *r.p_;
    if (c == '}') return false;
    if (c == ',' && !first) {
      ++r.p_;
      skip_ws();
      if (at_end()) peek_err(kEofValue, Error::Category::Eof);
      c = *r.p_;
    } else if (!first) {
      peek_err("expected `,` or `}`");
    }
    first = false;
    if (c == '"') {
      // The key may point into buf, so it is good only until the caller uses buf again.
      key = string(buf);
      return true;
    }
    // Reached only after a comma, because a closing brace met directly has already ended the
    // object above.
    if (c == '}') peek_err("trailing comma");
    peek_err("key must be a string");
  }

  // next_key for records: the key that usually comes next (field `hint`) is matched against the input bytes
  // directly; any other key is scanned and looked up. `idx` is the field index or npos.
  [[gnu::always_inline]] bool next_record_key(bool& first, const RecordBase& rec, std::size_t hint,
                                              std::string_view& key, std::size_t& idx, std::string& buf) {
    skip_ws();
    if (at_end()) peek_err(kEofObject, Error::Category::Eof);
    char c = *r.p_;
    if (c == '}') return false;
    if (c == ',' && !first) {
      ++r.p_;
      skip_ws();
      if (at_end()) peek_err(kEofValue, Error::Category::Eof);
      c = *r.p_;
    } else if (!first) {
      peek_err("expected `,` or `}`");
    }
    first = false;
    if (c != '"') {
      if (c == '}') peek_err("trailing comma");
      peek_err("key must be a string");
    }
    // The hint is one past the last field once the final field was read, so it has to be checked
    // before it is used as an index.
    if (hint < rec.size()) {
      std::string_view name = rec.field_name(hint);
      const std::size_t len = name.size();
      if (static_cast<std::size_t>(r.end_ - r.p_) > len + 1 && r.p_[len + 1] == '"' &&
          same_key(std::string_view(r.p_ + 1, len), name)) {
        r.p_ += len + 2;
        key = name;
        idx = hint;
        return true;
      }
    }
    key = string(buf);
    idx = rec.find(key, hint);
    return true;
  }

  [[gnu::always_inline]] void colon() {
    skip_ws();
    if (at_end()) peek_err(kEofObject, Error::Category::Eof);
    if (*r.p_ != ':') peek_err("expected `:`");
    ++r.p_;
  }

  // The closing steps after a sequence/map visit; they consume what they check even when they fail.
  void end_seq(bool report) {
    skip_ws();
    if (at_end()) {
      if (report) peek_err(kEofList, Error::Category::Eof);
      return;
    }
    char c = *r.p_;
    if (c == ']') {
      ++r.p_;
      return;
    }
    if (c == ',') {
      // Consuming the comma and the white space first makes the error point at the surplus
      // element, or at the bracket after a trailing comma.
      ++r.p_;
      skip_ws();
      if (!report) return;
      if (!at_end() && *r.p_ == ']') peek_err("trailing comma");
      peek_err("trailing characters");
    }
    if (report) peek_err("trailing characters");
  }
  void end_map(bool report) {
    skip_ws();
    if (at_end()) {
      if (report) peek_err(kEofObject, Error::Category::Eof);
      return;
    }
    char c = *r.p_;
    if (c == '}') {
      ++r.p_;
      return;
    }
    if (!report) return;
    // Unlike in end_seq the comma stays unread, so the error points at the comma itself.
    if (c == ',') peek_err("trailing comma");
    peek_err("trailing characters");
  }

  // Skips white space and fails at EOF ("EOF while parsing a value"); returns the next byte.
  [[gnu::always_inline]] char value_start() {
    skip_ws();
    if (at_end()) peek_err(kEofValue, Error::Category::Eof);
    return *r.p_;
  }

  // ---- Any value: as a Value, as Content, or skipped ----
  struct SkipTag {};

  template <class T>
  T any() {
    char c = value_start();
    switch (c) {
      case 'n':
        // When the whole word is not there, ident goes through it byte by byte to find which error
        // to raise and where.
        if (!literal("null", 4)) ++r.p_, ident("ull");
        if constexpr (std::is_same_v<T, SkipTag>) return {};
        else return T();
      case 't':
        if (!literal("true", 4)) ++r.p_, ident("rue");
        if constexpr (std::is_same_v<T, Value>) return Value(true);
        else if constexpr (std::is_same_v<T, Content>) return Content::boolean(true);
        else return {};
      case 'f':
        if (!literal("false", 5)) ++r.p_, ident("alse");
        if constexpr (std::is_same_v<T, Value>) return Value(false);
        else if constexpr (std::is_same_v<T, Content>) return Content::boolean(false);
        else return {};
      case '"': {
        // The view may lie in the shared scratch_, which the next string that leaves the fast path
        // overwrites.
        std::string_view s = string(r.scratch_);
        if constexpr (std::is_same_v<T, Value>) return Value(s);
        else if constexpr (std::is_same_v<T, Content>) return Content::string(std::string(s));
        else return {};
      }
      case '[': {
        // any, array_body and object_body call each other, so the depth counted here is what
        // bounds the call stack on deeply nested text.
        enter();
        ++r.p_;
        T out = array_body<T>();
        leave();
        return out;
      }
      case '{': {
        enter();
        ++r.p_;
        T out = object_body<T>();
        leave();
        return out;
      }
      default:
        if (c == '-' || is_digit(c)) {
          Num n = number();
          if constexpr (std::is_same_v<T, Value>) {
            if (n.kind == Kind::Int) return Value(n.i);
            if (n.kind == Kind::UInt) return Value(n.u);
            return Value(n.d);
          } else if constexpr (std::is_same_v<T, Content>) {
            if (n.kind == Kind::Int) return Content::integer(n.i);
            if (n.kind == Kind::UInt) return Content::unsigned_integer(n.u);
            return Content::floating(n.d);
          } else {
            return {};
          }
        }
        peek_err("expected value");
    }
  }

  template <class T>
  T array_body() {
    Array va;
    std::vector<Content> ca;
    bool first = true;
    std::size_t i = 0;
    const bool track = r.opts_.track_path;
    while (next_element(first)) {
      if (track) r.push_index(i);
      if constexpr (std::is_same_v<T, Value>) va.push_back(any<Value>());
      else if constexpr (std::is_same_v<T, Content>) ca.push_back(any<Content>());
      else any<SkipTag>();
      if (track) r.pop_path();
      ++i;
    }
    // next_element returns false only with the closing bracket under the cursor, so no further
    // check is needed.
    ++r.p_;  // ']'
    if constexpr (std::is_same_v<T, Value>) return Value(std::move(va));
    else if constexpr (std::is_same_v<T, Content>) return Content::array(std::move(ca));
    else return {};
  }

  template <class T>
  T object_body() {
    Object vo;
    std::vector<Content::Entry> co;
    bool first = true;
    std::string_view key;
    // A buffer of its own for each nesting level, so nested objects cannot overwrite this level's
    // key.
    std::string keybuf;
    const bool track = r.opts_.track_path;
    while (next_key(first, key, keybuf)) {
      colon();
      if (track) r.push_key(key);
      if constexpr (std::is_same_v<T, Value>) {
        // A key above the last one is appended at the end; an equal or lower one goes through
        // insert_or_assign, which replaces an older value. {"a":1,"b":2,"a":3} ends with a = 3.
        std::string k(key);
        Value v = any<Value>();
        // Keys often come sorted: try the end first.
        if (vo.empty() || vo.rbegin()->first < k)
          vo.emplace_hint(vo.end(), std::move(k), std::move(v));
        else
          vo.insert_or_assign(std::move(k), std::move(v));
      } else if constexpr (std::is_same_v<T, Content>) {
        std::string k(key);
        Content v = any<Content>();
        // Repeated keys are kept, which lets a later record read from this content report a
        // duplicate field.
        co.emplace_back(std::move(k), std::move(v));
      } else {
        any<SkipTag>();
      }
      if (track) r.pop_path();
    }
    ++r.p_;  // '}'
    if constexpr (std::is_same_v<T, Value>) return Value(std::move(vo));
    else if constexpr (std::is_same_v<T, Content>) return Content::object(std::move(co));
    else return {};
  }

  // The "found" text of the next value, consuming scalars (serde's peek_invalid_type).
  std::string describe_next() {
    char c = value_start();
    switch (c) {
      case 'n': ++r.p_, ident("ull"); return unexpected_null();
      case 't': ++r.p_, ident("rue"); return unexpected_bool(true);
      case 'f': ++r.p_, ident("alse"); return unexpected_bool(false);
      case '"': return unexpected_string(string(r.scratch_));
      // Containers are left unread while scalars are consumed, so the error that follows stands at
      // the end of a scalar but in front of a container.
      case '[': return unexpected_seq();
      case '{': return unexpected_map();
      default:
        if (c == '-' || is_digit(c)) {
          Num n = number();
          if (n.kind == Kind::Int) return unexpected_int(n.i);
          if (n.kind == Kind::UInt) return unexpected_uint(n.u);
          return unexpected_float(n.d);
        }
        peek_err("expected value");
    }
  }

  // Reads a number for a typed field, or fails as an invalid type of `expected`.
  [[gnu::always_inline]] Num typed_number(std::string_view expected) {
    char c = value_start();
    if (c == '-' || is_digit(c)) return number();
    std::string found = describe_next();
    // Only the message of the data error is used; err builds a new error that carries the
    // position.
    err(invalid_type(found, expected).message(), Error::Category::Data);
  }
};

// ---- Reader ----

Reader::Reader(std::string_view text, ReadOptions opts)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), text_mode_(true), opts_(opts) {}

// Keeps the address of the content, so the tree has to outlive the reader.
Reader::Reader(const Content& content, ReadOptions opts) : cur_(&content), text_mode_(false), opts_(opts) {}

namespace {
Next next_of(Kind k) {
  switch (k) {
    case Kind::Null: return Next::Null;
    case Kind::Bool: return Next::Bool;
    case Kind::Int:
    case Kind::UInt:
    case Kind::Float: return Next::Number;
    case Kind::String: return Next::String;
    case Kind::Array: return Next::Array;
    case Kind::Object: return Next::Object;
  }
  return Next::Other;
}
}  // namespace

// Consumes at most white space, so a read can follow as if peek had not been called. In text the
// first byte alone decides: "nope" gives Next::Null, and the read after it fails.
Next Reader::peek() {
  if (!text_mode_) return next_of(cur_->kind());
  ReaderImpl t{*this};
  t.skip_ws();
  if (t.at_end()) return Next::End;
  char c = *p_;
  switch (c) {
    case 'n': return Next::Null;
    case 't':
    case 'f': return Next::Bool;
    case '"': return Next::String;
    case '[': return Next::Array;
    case '{': return Next::Object;
    default: return (c == '-' || is_digit(c)) ? Next::Number : Next::Other;
  }
}

bool Reader::read_bool() {
  if (!text_mode_) {
    if (cur_->kind() != Kind::Bool) throw ReadFailure{invalid_type(cur_->unexpected(), "a boolean")};
    return cur_->as_bool();
  }
  ReaderImpl t{*this};
  char c = t.value_start();
  if (c == 't') {
    if (!t.literal("true", 4)) ++p_, t.ident("rue");
    return true;
  }
  if (c == 'f') {
    if (!t.literal("false", 5)) ++p_, t.ident("alse");
    return false;
  }
  fail_invalid_type("a boolean");
}

// The result is a bit pattern: in a signed range a negative number comes back wrapped to uint64,
// -1 as 0xFFFFFFFFFFFFFFFF, and the caller casts it back. Content and text first produce the same
// Num, so the range checks at the end serve both.
std::uint64_t read_int_range(Reader& r, std::string_view expected, bool is_signed, std::int64_t min,
                             std::uint64_t max) {
  Num n;
  if (!r.is_text()) {
    const Content& c = *r.current();
    switch (c.kind()) {
      case Kind::Int: n.kind = Kind::Int, n.i = c.as_int(); break;
      case Kind::UInt: n.kind = Kind::UInt, n.u = c.as_uint(); break;
      default: r.fail(invalid_type(c.unexpected(), expected));
    }
  } else {
    ReaderImpl t{r};
    n = t.typed_number(expected);
    if (n.kind == Kind::Int && n.i >= 0 && static_cast<std::uint64_t>(n.i) <= max) [[likely]]
      return static_cast<std::uint64_t>(n.i);
  }
  // A float is refused even when it is whole, so 5.0 is not read as 5. This also catches integers
  // beyond the 64-bit ranges, which number() delivers as floats.
  if (n.kind == Kind::Float) r.fail(invalid_type(unexpected_float(n.d), expected).message());
  if (n.kind == Kind::Int) {
    // The sign is tested before the comparison with max, because a negative number cast to uint64
    // would look like a huge one.
    bool ok = is_signed ? (n.i >= min && (n.i < 0 || static_cast<std::uint64_t>(n.i) <= max))
                        : (n.i >= 0 && static_cast<std::uint64_t>(n.i) <= max);
    if (!ok) r.fail(invalid_value(unexpected_int(n.i), expected).message());
    return static_cast<std::uint64_t>(n.i);
  }
  // UInt: above INT64_MAX.
  if (n.u > max) r.fail(invalid_value(unexpected_uint(n.u), expected).message());
  return n.u;
}

std::int64_t Reader::read_i64() {
  if (text_mode_) {
    ReaderImpl t{*this};
    char c = t.value_start();
    if (c == '-' || is_digit(c)) [[likely]] {
      const char* start = p_;
      Num n = t.number();
      if (n.kind == Kind::Int) [[likely]]
        return n.i;
      // number() has already consumed the text, so the cursor goes back to its first byte before
      // read_int_range reads it again and raises the error.
      p_ = start;  // re-read by the general path for its error
    }
  }
  return static_cast<std::int64_t>(read_int_range(*this, "i64", true, INT64_MIN, INT64_MAX));
}

std::uint64_t Reader::read_u64() { return read_int_range(*this, "u64", false, 0, UINT64_MAX); }

double Reader::read_f64() {
  if (!text_mode_) {
    switch (cur_->kind()) {
      // Integers are accepted as doubles; above 2^53 they may be rounded.
      case Kind::Int: return static_cast<double>(cur_->as_int());
      case Kind::UInt: return static_cast<double>(cur_->as_uint());
      case Kind::Float: return cur_->as_float();
      default: throw ReadFailure{invalid_type(cur_->unexpected(), "f64")};
    }
  }
  ReaderImpl t{*this};
  Num n = t.typed_number("f64");
  if (n.kind == Kind::Int) return static_cast<double>(n.i);
  if (n.kind == Kind::UInt) return static_cast<double>(n.u);
  return n.d;
}

std::string_view Reader::read_str() {
  if (!text_mode_) {
    if (cur_->kind() != Kind::String) throw ReadFailure{invalid_type(cur_->unexpected(), "a string")};
    return cur_->as_string();
  }
  ReaderImpl t{*this};
  char c = t.value_start();
  if (c != '"') fail_invalid_type("a string");
  // The view points into the input or into scratch_, so it has to be used or copied before the
  // next read.
  return t.string(scratch_);
}

std::string Reader::read_string() { return std::string(read_str()); }

bool Reader::read_null() {
  if (!text_mode_) return cur_->is_null();
  ReaderImpl t{*this};
  t.skip_ws();
  // False leaves the value unread, so the caller can go on with another read method. Once an n is
  // seen the result is either a null or an error.
  if (t.at_end() || *p_ != 'n') return false;
  if (t.literal("null", 4)) return true;
  ++p_;
  t.ident("ull");
  return true;
}

Value Reader::read_value() {
  if (!text_mode_) return cur_->to_value();
  ReaderImpl t{*this};
  return t.any<Value>();
}

Content Reader::read_content() {
  if (!text_mode_) return *cur_;
  ReaderImpl t{*this};
  return t.any<Content>();
}

void Reader::skip() {
  // Content has no cursor to advance: the container loops set cur_ for each entry themselves.
  if (!text_mode_) return;
  ReaderImpl t{*this};
  t.any<ReaderImpl::SkipTag>();
}

void read_json(Reader& r, Object& v) {
  // Earlier entries are dropped first. If a later member fails, v keeps the entries read up to
  // then.
  v.clear();
  r.read_object("a map", [&](Reader& rr, std::string_view k) {
    std::string key(k);
    Value e = rr.read_value();
    v.insert_or_assign(std::move(key), std::move(e));
  });
}

void Reader::read_array(std::string_view expected, FnRef<void(Reader&, std::size_t)> each) {
  if (!text_mode_) {
    if (!cur_->is_array()) throw ReadFailure{invalid_type(cur_->unexpected(), expected)};
    // cur_ is the reading state in content mode. It walks over the items and has to return to the
    // container afterwards, so that checks made after the loop see the container again.
    const Content* self = cur_;
    std::size_t i = 0;
    for (const Content& item : self->items()) {
      cur_ = &item;
      if (opts_.track_path) push_index(i);
      each(*this, i);
      if (opts_.track_path) pop_path();
      ++i;
    }
    cur_ = self;
    return;
  }
  ReaderImpl t{*this};
  char c = t.value_start();
  if (c != '[') fail_invalid_type(expected);
  t.members('[', [&] {
    bool first = true;
    std::size_t i = 0;
    while (t.next_element(first)) {
      if (opts_.track_path) push_index(i);
      // In text the callback has to read or skip exactly one value. If it reads none, next_element
      // finds the value where it expects a comma or the bracket.
      each(*this, i);
      if (opts_.track_path) pop_path();
      ++i;
    }
  });
}

void Reader::read_object(std::string_view expected, FnRef<void(Reader&, std::string_view)> each) {
  if (!text_mode_) {
    if (!cur_->is_object()) throw ReadFailure{invalid_type(cur_->unexpected(), expected)};
    const Content* self = cur_;
    for (const auto& [k, v] : self->entries()) {
      cur_ = &v;
      if (opts_.track_path) push_key(k);
      each(*this, k);
      if (opts_.track_path) pop_path();
    }
    cur_ = self;
    return;
  }
  ReaderImpl t{*this};
  char c = t.value_start();
  if (c != '{') fail_invalid_type(expected);
  t.members('{', [&] {
    bool first = true;
    std::string_view key;
    // A local buffer rather than scratch_, because the callback may read strings into scratch_
    // while key is still in use.
    std::string keybuf;
    while (t.next_key(first, key, keybuf)) {
      t.colon();
      if (opts_.track_path) push_key(key);
      each(*this, key);
      if (opts_.track_path) pop_path();
    }
  });
}

// ---- Records ----

RecordBase::RecordBase(std::string_view name, std::vector<std::string_view> names, std::vector<bool> required,
                       RecordOptions opts, std::vector<void (*)(Reader&, void*)> erased)
    : name_(name), names_(std::move(names)), required_(std::move(required)), opts_(opts), erased_(std::move(erased)) {
  // Field numbers index fixed bit arrays here and in Seen, so a larger record would write past
  // them.
  if (names_.size() > kMaxFields) throw std::length_error("json::Record: too many fields");
  for (std::size_t i = 0; i < required_.size(); ++i)
    if (required_[i]) required_mask[i >> 6] |= std::uint64_t{1} << (i & 63);
  // These texts end up in error messages: for a record named Foo with three fields they are
  // "struct Foo" and "struct Foo with 3 elements".
  expecting_ = "struct " + name_;
  expecting_len_ = expecting_ + " with ";
  append_u64(expecting_len_, names_.size());
  expecting_len_ += " elements";
}


// Tries the hinted field before the others, so keys that come in record order cost one comparison
// each. Otherwise the names are searched from the start, and npos means the record has no such
// field.
std::size_t RecordBase::find(std::string_view key, std::size_t hint) const noexcept {
  const std::size_t n = names_.size();
  if (hint < n && same_key(names_[hint], key)) return hint;
  for (std::size_t i = 0; i < n; ++i)
    if (same_key(names_[i], key)) return i;
  return npos;
}

namespace {
// One bit per field in the same layout as required_mask, so the two can be compared word by word:
// field 70 is bit 6 of word 1.
struct Seen {
  std::array<std::uint64_t, RecordBase::kMaxFields / 64> w{};
  bool test(std::size_t i) const { return (w[i >> 6] >> (i & 63)) & 1; }
  void set(std::size_t i) { w[i >> 6] |= std::uint64_t{1} << (i & 63); }
  // Whether every required field was seen.
  bool covers(const RecordBase& rec) const {
    // A bit that is required but not seen survives the mask, and a single one is enough to fail.
    for (std::size_t k = 0; k < w.size(); ++k)
      if ((rec.required_mask[k] & ~w[k]) != 0) return false;
    return true;
  }
};
}  // namespace

// One record read: the record, where its fields go, and the readers of the fields that have no
// erased reader of their own.
struct Reader::RecordCall {
  const RecordBase& rec;
  void* out;
  FnRef<void(Reader&, std::size_t)> typed_field;
  std::vector<Content::Entry>* leftovers;

  void read_field(Reader& r, std::size_t i) const {
    // A field's own erased reader is given the whole output object; without one, typed_field gets
    // the field number and decides where the value goes.
    if (auto* f = rec.erased(i))
      f(r, out);
    else
      typed_field(r, i);
  }
};

namespace {
// Fails on the first required field, in record order, that an object did not give.
void require_seen(const RecordBase& rec, const Seen& seen) {
  // The masks settle the good case quickly; the loop is needed only to find the name for the
  // message.
  if (seen.covers(rec)) return;
  for (std::size_t i = 0; i < rec.size(); ++i)
    if (rec.is_required(i) && !seen.test(i)) throw ReadFailure{missing_field(rec.field_name(i))};
}

// Fails when a sequence ended at position `from` while a required field was still to come.
void require_length(const RecordBase& rec, std::size_t from) {
  // Optional fields may be absent at the end. With a required, b optional, c required and one
  // element given, the loop passes over b and reports length 2.
  for (std::size_t j = from; j < rec.size(); ++j)
    if (rec.is_required(j)) throw ReadFailure{invalid_length(j, rec.expecting_len())};
}
}  // namespace

void Reader::read_record_impl(const RecordBase& rec, void* out, FnRef<void(Reader&, std::size_t)> typed_field,
                              std::vector<Content::Entry>* leftovers) {
  const RecordCall call{rec, out, typed_field, leftovers};
  if (!text_mode_) {
    if (cur_->is_object()) return record_from_content_object(call);
    // An array is accepted only for a positional record; for others it is an invalid type like a
    // scalar.
    if (cur_->is_array() && rec.positional()) return record_from_content_array(call);
    throw ReadFailure{invalid_type(cur_->unexpected(), rec.expecting())};
  }
  ReaderImpl t{*this};
  const char c = t.value_start();
  if (c == '{') return record_from_text_object(call, t);
  if (c == '[' && rec.positional()) return record_from_text_array(call, t);
  fail_invalid_type(rec.expecting());
}

void Reader::record_from_content_object(const RecordCall& call) {
  const RecordBase& rec = call.rec;
  const Content* self = cur_;
  Seen seen;
  std::size_t hint = 0;
  for (const auto& [k, v] : self->entries()) {
    std::size_t idx = rec.find(k, hint);
    if (idx == RecordBase::npos) {
      if (call.leftovers) call.leftovers->emplace_back(k, v);
      continue;
    }
    // Tested before the key is pushed and the value is read, so the error carries the record's own
    // path and the second value is not looked at.
    if (seen.test(idx)) throw ReadFailure{duplicate_field(rec.field_name(idx))};
    seen.set(idx);
    hint = idx + 1;
    cur_ = &v;
    if (opts_.track_path) push_key(k);
    call.read_field(*this, idx);
    if (opts_.track_path) pop_path();
  }
  cur_ = self;
  require_seen(rec, seen);
}

void Reader::record_from_content_array(const RecordCall& call) {
  const RecordBase& rec = call.rec;
  const std::size_t n = rec.size();
  const Content* self = cur_;
  const auto& items = self->items();
  for (std::size_t i = 0; i < n; ++i) {
    // The array is shorter than the record: acceptable if only optional fields are left, which
    // then are not touched.
    if (i >= items.size()) {
      require_length(rec, i);
      break;
    }
    cur_ = &items[i];
    if (opts_.track_path) push_index(i);
    call.read_field(*this, i);
    if (opts_.track_path) pop_path();
  }
  cur_ = self;
  // Surplus elements are noticed after the fields were read, so a bad field is reported first.
  // Four elements for two fields give "invalid length 4, expected 2 elements in sequence".
  if (items.size() > n) throw ReadFailure{invalid_length(items.size(), elements_in_sequence(n))};
}

void Reader::record_from_text_object(const RecordCall& call, ReaderImpl& t) {
  const RecordBase& rec = call.rec;
  t.members('{', [&] {
    Seen seen;
    std::size_t hint = 0;
    bool first = true;
    std::string_view key;
    std::size_t idx;
    while (t.next_record_key(first, rec, hint, key, idx, scratch_)) {
      if (idx == RecordBase::npos) {
        if (call.leftovers) {
          // key may point into scratch_, which reading the value can overwrite, so it is copied
          // first.
          std::string k(key);
          t.colon();
          if (opts_.track_path) push_key(k);
          Content v = t.any<Content>();
          if (opts_.track_path) pop_path();
          call.leftovers->emplace_back(std::move(k), std::move(v));
        } else {
          t.colon();
          if (opts_.track_path) push_key(key);
          t.any<ReaderImpl::SkipTag>();
          if (opts_.track_path) pop_path();
        }
        // hint stays unchanged, since after an unknown key the same field is still the likely next
        // one.
        continue;
      }
      // Thrown before the colon is read and without a position; members() then places it behind
      // the repeated key.
      if (seen.test(idx)) throw ReadFailure{duplicate_field(rec.field_name(idx))};
      seen.set(idx);
      hint = idx + 1;
      t.colon();
      if (opts_.track_path) push_key(rec.field_name(idx));
      call.read_field(*this, idx);
      if (opts_.track_path) pop_path();
    }
    // Runs while the closing brace is still unread, so members() can place a missing field on that
    // brace.
    require_seen(rec, seen);
  });
}

void Reader::record_from_text_array(const RecordCall& call, ReaderImpl& t) {
  const RecordBase& rec = call.rec;
  const std::size_t n = rec.size();
  t.members('[', [&] {
    bool first = true;
    bool ended = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!t.next_element(first)) {
        require_length(rec, i);
        ended = true;
        break;
      }
      if (opts_.track_path) push_index(i);
      call.read_field(*this, i);
      if (opts_.track_path) pop_path();
    }
    // Without this option surplus elements are left to end_seq, which reports "trailing
    // characters". With it they are skipped and counted, so five elements for three fields give
    // "invalid length 5".
    if (opts_.surplus_as_length && !ended) {
      std::size_t count = n;
      while (t.next_element(first)) {
        t.any<ReaderImpl::SkipTag>();
        ++count;
      }
      if (count > n) throw ReadFailure{invalid_length(count, rec.expecting_len())};
    }
  });
}

// ---- Tagged records ----

std::size_t Reader::read_variant(std::span<const std::string_view> variants) {
  auto by_name = [&](std::string_view name) -> std::size_t {
    for (std::size_t i = 0; i < variants.size(); ++i)
      if (variants[i] == name) return i;
    fail(unknown_variant(name, variants).message());
  };
  auto index_text = [&] {
    std::string s = "variant index 0 <= i < ";
    append_u64(s, variants.size());
    return s;
  };
  if (!text_mode_) {
    switch (cur_->kind()) {
      case Kind::String: return by_name(cur_->as_string());
      case Kind::Int:
        // A negative number cannot be an index, so it is reported as an invalid type rather than
        // an invalid value.
        if (cur_->as_int() < 0) break;
        if (static_cast<std::uint64_t>(cur_->as_int()) < variants.size())
          return static_cast<std::size_t>(cur_->as_int());
        fail(invalid_value(unexpected_int(cur_->as_int()), index_text()));
      case Kind::UInt: fail(invalid_value(unexpected_uint(cur_->as_uint()), index_text()));
      default: break;
    }
    fail(invalid_type(cur_->unexpected(), "variant identifier"));
  }
  ReaderImpl t{*this};
  // Text accepts only the variant's name; an index is taken from buffered content alone.
  if (t.value_start() != '"') fail_invalid_type("variant identifier");
  return by_name(t.string(scratch_));
}

Reader::Tagged Reader::read_tagged(std::string_view tag, std::span<const std::string_view> variants,
                                   std::string_view expecting) {
  Tagged out;
  Next next = peek();
  if (next == Next::Object) {
    // The tag may come after other members, so these are buffered in input order and handed back
    // in out.rest once the variant is known.
    std::vector<Content::Entry> rest;
    bool have = false;
    auto on_member = [&](Reader& r, std::string_view key) {
      if (key == tag) {
        if (have) {
          // Reported at the record's own path, before the repeated value is looked at.
          if (r.options().track_path) r.pop_path();
          // raise sets no position, which leaves it to members() around this callback when the
          // input is text.
          r.raise(duplicate_field(tag));
        }
        have = true;
        out.variant = r.read_variant(variants);
      } else {
        std::string k(key);
        rest.emplace_back(std::move(k), r.read_content());
      }
    };
    read_object(expecting, on_member);
    if (!have) {
      // In text the reader now stands after the closing brace, where this error is reported.
      fail(missing_field(tag));
    }
    out.rest = Content::object(std::move(rest));
    return out;
  }
  if (next == Next::Array) {
    out.positional = true;
    std::vector<Content> rest;
    bool have = false;
    read_array(expecting, [&](Reader& r, std::size_t i) {
      // The first element is the tag, so the buffered rest begins with the second one.
      if (i == 0) {
        have = true;
        out.variant = r.read_variant(variants);
      } else {
        rest.push_back(r.read_content());
      }
    });
    // Only an empty array gets here without a tag.
    if (!have) {
      fail(missing_field(tag));
    }
    out.rest = Content::array(std::move(rest));
    return out;
  }
  fail_invalid_type(expecting);
}

// ---- Errors ----

void Reader::fail(std::string message) {
  // Content has no positions, so line and column stay 0; in text the error stands at the last
  // consumed byte.
  if (!text_mode_) throw ReadFailure{Error::data(std::move(message))};
  ReaderImpl{*this}.err(std::move(message), Error::Category::Data);
}

void Reader::fail(Error error) {
  // A position that the error brings along is kept.
  if (text_mode_ && !error.has_position()) {
    Position pos = position_of(std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)),
                               static_cast<std::size_t>(p_ - begin_));
    error.set_position(pos.line, pos.column);
  }
  throw ReadFailure{std::move(error)};
}

// Throws the error as it is. In text an enclosing members() supplies the position; fail would fix
// it at the cursor straight away.
void Reader::raise(Error error) { throw ReadFailure{std::move(error)}; }

void Reader::fail_invalid_type(std::string_view expected) {
  if (!text_mode_) throw ReadFailure{invalid_type(cur_->unexpected(), expected)};
  ReaderImpl t{*this};
  // Describing the value may fail itself on malformed text, and that syntax error then takes the
  // place of the invalid type.
  std::string found = t.describe_next();
  t.err(invalid_type(found, expected).message(), Error::Category::Data);
}

void Reader::fail_invalid_value(std::string_view found, std::string_view expected) {
  fail(invalid_value(found, expected).message());
}

void Reader::fail_at_next(std::string message, Error::Category category) {
  if (!text_mode_) throw ReadFailure{Error(category, std::move(message))};
  ReaderImpl t{*this};
  // White space is skipped first so that the position is that of the next real byte.
  t.skip_ws();
  t.peek_err(std::move(message), category);
}

// ---- Paths ----

void Reader::push_key(std::string_view key) {
  // The key is copied because the view may point into a buffer that is reused. The index -1 marks
  // the segment as a key.
  path_.push_back(PathSeg{std::string(key), static_cast<std::size_t>(-1)});
}
void Reader::push_index(std::size_t index) { path_.push_back(PathSeg{std::string(), index}); }
void Reader::pop_path() noexcept {
  if (!path_.empty()) path_.pop_back();
}

std::string Reader::current_path() const {
  std::string s;
  bool first = true;
  for (const auto& seg : path_) {
    if (seg.index != static_cast<std::size_t>(-1)) {
      s += '[';
      append_u64(s, seg.index);
      s += ']';
    } else {
      // A dot goes before a key unless it is the first segment, and an index attaches directly:
      // when, events, 0, id become "when.events[0].id".
      if (!first) s += '.';
      s += seg.key;
    }
    first = false;
  }
  return s;
}

// Turns only ReadFailure into an error value; other exceptions, such as std::bad_alloc, pass
// through to the caller.
std::expected<void, Error> Reader::run(FnRef<void(Reader&)> fn) {
  try {
    fn(*this);
    return {};
  } catch (ReadFailure& f) {
    // A failure that already has a path keeps it. Otherwise the segments still on the stack show
    // where reading stopped.
    if (!f.path_set && opts_.track_path) {
      f.error.set_path(current_path());
      f.path_set = true;
    }
    return std::unexpected(std::move(f.error));
  }
}

void Reader::finish() {
  if (!text_mode_) return;
  ReaderImpl t{*this};
  t.skip_ws();
  if (!t.at_end()) t.peek_err("trailing characters");
}

// ---- Parsing entry points ----

std::expected<Value, Error> parse(std::string_view text) {
  Reader r(text);
  Value v;
  TV_TRY(r.run([&](Reader& rr) {
    v = rr.read_value();
    // Called inside run() so that trailing text also comes back as an error value and not as an
    // exception.
    rr.finish();
  }));
  return v;
}

std::expected<Content, Error> parse_content(std::string_view text) {
  Reader r(text);
  Content c;
  TV_TRY(r.run([&](Reader& rr) {
    c = rr.read_content();
    rr.finish();
  }));
  return c;
}

std::expected<std::string, Error> prettify(std::string_view text) {
  // Goes through Content because a Value would sort the keys and drop repeated ones.
  TV_LET(auto c, parse_content(text));
  return to_pretty_string(c);
}

}  // namespace tolvane_core::json
