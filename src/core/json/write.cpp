// JSON writing: number and string forms, value trees, content and the indented form.
#include "core/json/write.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json/content.hpp"

namespace tolvane_core::json {

namespace {

// Shortest round-trip digits of a finite, non-zero-or-zero double: digits (no point, no sign) and the decimal
// exponent of the first digit (value = 0.d1d2d3... * 10^(exp+1)).
struct Digits {
  // Not null-terminated: `len` counts the digits. The shortest form of a double has at most 17 of
  // them.
  char buf[32];
  int len = 0;
  int exp = 0;
  bool negative = false;
};

// Takes the scientific text apart: 1234.5 is printed as "1.2345e+03", giving digits "12345" and
// exp 3. Zero gives the single digit "0" with exp 0. `d` must be finite, because the parsing
// relies on an exponent being there; the callers sort out NaN and infinities first.
Digits shortest_digits(double d) {
  Digits r;
  char tmp[64];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, d, std::chars_format::scientific);
  const char* p = tmp;
  const char* end = res.ptr;
  // The sign is also printed for negative zero, so -0.0 is written as "-0.0" by append_f64.
  if (*p == '-') r.negative = true, ++p;
  while (p < end && *p != 'e') {
    if (*p != '.') r.buf[r.len++] = *p;
    ++p;
  }
  // Exponent: e[+-]dd
  ++p;
  bool neg = *p == '-';
  ++p;
  int e = 0;
  while (p < end) e = e * 10 + (*p++ - '0');
  r.exp = neg ? -e : e;
  return r;
}

// Positional layout of the digits; `whole_suffix` is appended when there is no fractional part.
void append_positional(std::string& out, const Digits& g, bool whole_suffix) {
  if (g.negative) out.push_back('-');
  if (g.exp >= 0) {
    // exp counts from the first digit, so exp + 1 digits stand before the point: "12345" with exp
    // 3 splits into "1234" and "345" less the shared digit, that is 1234.5.
    int int_len = g.exp + 1;
    if (g.len <= int_len) {
      out.append(g.buf, g.len);
      // Pads with zeros up to the units place: digits "12" with exp 3 become "1200", then ".0" if
      // the suffix is asked for.
      out.append(static_cast<std::size_t>(int_len - g.len), '0');
      if (whole_suffix) out.append(".0", 2);
    } else {
      out.append(g.buf, int_len);
      out.push_back('.');
      out.append(g.buf + int_len, g.len - int_len);
    }
  } else {
    out.append("0.", 2);
    // Zeros between the point and the first digit: 0.005 has digit "5" and exp -3, so two zeros
    // are added.
    out.append(static_cast<std::size_t>(-g.exp - 1), '0');
    out.append(g.buf, g.len);
  }
}

constexpr char kHex[] = "0123456789abcdef";

// Bytes that need escaping: '"', '\\' and < 0x20.
struct EscapeTable {
  bool t[256] = {};
  constexpr EscapeTable() {
    for (int i = 0; i < 0x20; ++i) t[i] = true;
    t[static_cast<unsigned char>('"')] = true;
    t[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr EscapeTable kEscape;

}  // namespace

void append_f64(std::string& out, double d) {
  // JSON has no text for NaN or the infinities, so they are written as null and do not read back
  // as numbers.
  if (!std::isfinite(d)) {
    out.append("null", 4);
    return;
  }
  Digits g = shortest_digits(d);
  // Bounds of the plain form: 1e15 is written "1000000000000000.0" and 1e16 as "1e16"; 0.00001
  // stays plain and 0.000001 becomes "1e-6". The ".0" suffix keeps a whole float from being read
  // back as an integer.
  if (g.exp >= -5 && g.exp <= 15) {
    append_positional(out, g, true);
    return;
  }
  if (g.negative) out.push_back('-');
  out.push_back(g.buf[0]);
  if (g.len > 1) {
    out.push_back('.');
    out.append(g.buf + 1, g.len - 1);
  }
  out.push_back('e');
  append_i64(out, g.exp);
}

std::string f64_json(double d) {
  std::string s;
  append_f64(s, d);
  return s;
}

// Text without an exponent and without ".0": 5.0 gives "5" and 1e20 gives a one with twenty zeros.
// The result can be "NaN" or "inf", so it is not fit for JSON output.
std::string f64_display(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s;
  append_positional(s, shortest_digits(d), false);
  return s;
}

std::string f64_unexpected(double d) {
  std::string s = f64_display(d);
  // Puts back the ".0" that f64_display leaves off, so 5.0 reads "5.0" while 2.5 is unchanged; NaN
  // and the infinities get no suffix.
  if (std::isfinite(d) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

namespace {
// Whether any of eight bytes is '"', '\\' or below 0x20.
inline bool needs_escape8(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  // Subtracting 1 from a zero byte borrows and sets its high bit, while `~v` rules out bytes that
  // had that bit already. XOR with a word full of quotes turns each quote into such a zero byte. A
  // borrow may also flag a neighbouring byte, but only when a real match lies below it, so the yes
  // or no for the whole word holds.
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  std::uint64_t quote = has_zero(w ^ (ones * '"'));
  std::uint64_t bslash = has_zero(w ^ (ones * '\\'));
  // The same trick with 0x20: 0x1F - 0x20 wraps to 0xFF and is flagged, while 0x20 - 0x20 is 0 and
  // is not.
  std::uint64_t ctrl = (w - ones * 0x20) & ~w & highs;
  // Bytes at or above 0x80 can set the high bit in the subtractions above; mask them out: they never need
  // escaping.
  return ((quote | bslash | ctrl) & ~w) != 0;
}

[[gnu::noinline]] void append_escaped_tail(std::string& out, const char* p, const char* end) {
  // `run` is the start of the bytes not yet copied. Plain stretches are appended in one piece when
  // an escape interrupts them, and the last one after the loop: a, newline, b goes out as "a", the
  // escape, then "b".
  const char* run = p;
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!kEscape.t[c]) {
      ++p;
      continue;
    }
    out.append(run, p);
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\t': out.append("\\t", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\r': out.append("\\r", 2); break;
      default: {
        // Control characters with no short form get four hex digits; 0x1F picks kHex[1] and
        // kHex[15], giving 001f.
        char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(e, 6);
      }
    }
    run = ++p;
  }
  out.append(run, end);
}
}  // namespace

// Looks for the first byte that needs an escape, in words of eight and then byte by byte, because
// a flagged word does not say which byte it was. Text without one is copied whole; otherwise the
// clean prefix is copied and append_escaped_tail does the rest. `s` must not point into `out`,
// whose buffer may move when it grows.
void append_quoted(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  const char* q = p;
  while (end - q >= 8) {
    std::uint64_t w;
    std::memcpy(&w, q, 8);
    if (needs_escape8(w)) break;
    q += 8;
  }
  while (q < end && !kEscape.t[static_cast<unsigned char>(*q)]) ++q;
  const std::size_t old = out.size();
  if (q == end) [[likely]] {
    // The size argument of the callback is not used: g++ 12's library may pass the grown capacity there.
    const std::size_t total = old + s.size() + 2;
    out.resize_and_overwrite(total, [&](char* d, std::size_t) {
      d[old] = '"';
      std::memcpy(d + old + 1, p, s.size());
      d[total - 1] = '"';
      return total;
    });
    return;
  }
  out.push_back('"');
  out.append(p, q);
  append_escaped_tail(out, q, end);
  out.push_back('"');
}

std::string quoted(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

// Compact form, with no spaces. It calls itself for each nested value, so stack use grows with the
// depth of the tree. Members come out in the map's byte order of keys.
void append_json(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out.append("null", 4); return;
    case Kind::Bool:
      if (v.as_bool())
        out.append("true", 4);
      else
        out.append("false", 5);
      return;
    case Kind::Int: append_i64(out, v.as_int()); return;
    case Kind::UInt: append_u64(out, v.as_uint()); return;
    case Kind::Float: append_f64(out, v.as_float()); return;
    case Kind::String: append_quoted(out, v.as_string()); return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_json(out, e);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_quoted(out, k);
        out.push_back(':');
        append_json(out, e);
      }
      out.push_back('}');
      return;
    }
  }
}

namespace {
// Same text form as append_json, but entries are written as `c` lists them: this function neither
// sorts them nor drops repeated keys.
void append_content(std::string& out, const Content& c) {
  switch (c.kind()) {
    case Kind::Null: out.append("null", 4); return;
    case Kind::Bool:
      if (c.as_bool())
        out.append("true", 4);
      else
        out.append("false", 5);
      return;
    case Kind::Int: append_i64(out, c.as_int()); return;
    case Kind::UInt: append_u64(out, c.as_uint()); return;
    case Kind::Float: append_f64(out, c.as_float()); return;
    case Kind::String: append_quoted(out, c.as_string()); return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : c.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_content(out, e);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : c.entries()) {
        if (!first) out.push_back(',');
        first = false;
        append_quoted(out, k);
        out.push_back(':');
        append_content(out, e);
      }
      out.push_back('}');
      return;
    }
  }
}

void indent(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// `level` is the depth of the line on which the value starts: children go one level deeper and the
// closing bracket returns to `level`. Scalars take the compact form, and empty containers stay on
// one line.
void pretty_content(std::string& out, const Content& c, int level) {
  if (c.is_array()) {
    if (c.items().empty()) {
      out.append("[]");
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& e : c.items()) {
      if (!first) out.push_back(',');
      first = false;
      indent(out, level + 1);
      pretty_content(out, e, level + 1);
    }
    indent(out, level);
    out.push_back(']');
  } else if (c.is_object()) {
    if (c.entries().empty()) {
      out.append("{}");
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : c.entries()) {
      if (!first) out.push_back(',');
      first = false;
      indent(out, level + 1);
      append_quoted(out, k);
      out.append(": ");
      pretty_content(out, e, level + 1);
    }
    indent(out, level);
    out.push_back('}');
  } else {
    append_content(out, c);
  }
}

// Lays values out as pretty_content does, except that the map supplies the members with their keys
// sorted and unique.
void pretty_value(std::string& out, const Value& v, int level) {
  if (const Array* a = v.if_array()) {
    if (a->empty()) {
      out.append("[]");
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& e : *a) {
      if (!first) out.push_back(',');
      first = false;
      indent(out, level + 1);
      pretty_value(out, e, level + 1);
    }
    indent(out, level);
    out.push_back(']');
  } else if (const Object* o = v.if_object()) {
    if (o->empty()) {
      out.append("{}");
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : *o) {
      if (!first) out.push_back(',');
      first = false;
      indent(out, level + 1);
      append_quoted(out, k);
      out.append(": ");
      pretty_value(out, e, level + 1);
    }
    indent(out, level);
    out.push_back('}');
  } else {
    append_json(out, v);
  }
}
}  // namespace

namespace {
// memcpy for the short texts of keys and values, with fixed-size moves the compiler inlines.
inline void copy_small(char* d, const char* s, std::size_t n) {
  // Two fixed-size moves that may overlap cover a whole range of lengths without a loop: for n =
  // 11 they copy bytes 0-7 and 3-10, for n = 5 bytes 0-3 and 1-4. The source and destination must
  // not overlap each other.
  if (n <= 16) {
    if (n >= 8) {
      std::memcpy(d, s, 8);
      std::memcpy(d + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(d, s, 4);
      std::memcpy(d + n - 4, s + n - 4, 4);
    } else {
      for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
    }
    return;
  }
  std::memcpy(d, s, n);
}

// Whether a string needs no escaping at all (the common case for keys and values).
inline bool plain(std::string_view s) {
  const char* q = s.data();
  const char* end = q + s.size();
  // Texts under eight bytes go byte by byte, since the final load at `end - 8` would start before
  // the text.
  if (s.size() < 8) {
    while (q < end)
      if (kEscape.t[static_cast<unsigned char>(*q++)]) return false;
    return true;
  }
  std::uint64_t w;
  // Stops with one to eight bytes left, which the final load covers. For 20 bytes the words at 0
  // and 8 are checked here and bytes 12-19 after the loop.
  while (end - q > 8) {
    std::memcpy(&w, q, 8);
    if (needs_escape8(w)) return false;
    q += 8;
  }
  // The last eight bytes (overlapping what was checked already).
  std::memcpy(&w, end - 8, 8);
  return !needs_escape8(w);
}
}  // namespace

// Writes `s` unescaped, so it must be valid JSON text already. The spare byte is room for a comma,
// and the returned length cuts it off when none is needed. Setting comma_ makes the next key or
// value start with one.
void Writer::put_literal(const char* s, std::size_t n) {
  const bool c = comma_;
  const std::size_t old = out_->size();
  out_->resize_and_overwrite(old + n + 1, [&](char* d, std::size_t) {
    char* p = d + old;
    if (c) *p++ = ',';
    std::memcpy(p, s, n);
    return static_cast<std::size_t>(p + n - d);
  });
  comma_ = true;
}

void Writer::key(std::string_view k) {
  const bool c = comma_;
  // The value that follows must not write a comma after the colon, so the flag is cleared here;
  // that value sets it again for the next member.
  comma_ = false;
  if (plain(k)) [[likely]] {
    const std::size_t old = out_->size();
    // Four extra bytes at most: comma, two quotes and colon. Without the comma, the returned
    // length is one less.
    out_->resize_and_overwrite(old + k.size() + 4, [&](char* d, std::size_t) {
      char* p = d + old;
      if (c) *p++ = ',';
      *p++ = '"';
      copy_small(p, k.data(), k.size());
      p += k.size();
      *p++ = '"';
      *p++ = ':';
      return static_cast<std::size_t>(p - d);
    });
    return;
  }
  if (c) out_->push_back(',');
  append_quoted(*out_, k);
  out_->push_back(':');
}

void Writer::string_value(std::string_view s) {
  const bool c = comma_;
  comma_ = true;
  if (plain(s)) [[likely]] {
    const std::size_t old = out_->size();
    out_->resize_and_overwrite(old + s.size() + 3, [&](char* d, std::size_t) {
      char* p = d + old;
      if (c) *p++ = ',';
      *p++ = '"';
      copy_small(p, s.data(), s.size());
      p += s.size();
      *p++ = '"';
      return static_cast<std::size_t>(p - d);
    });
    return;
  }
  if (c) out_->push_back(',');
  append_quoted(*out_, s);
}

void Writer::int_value(std::int64_t v) {
  const bool c = comma_;
  comma_ = true;
  const std::size_t old = out_->size();
  // A comma and the 20 characters of the lowest int64 make 21 bytes, so to_chars has enough room
  // in 22. The string is then cut to what was written.
  out_->resize_and_overwrite(old + 22, [&](char* d, std::size_t) {
    char* p = d + old;
    if (c) *p++ = ',';
    return static_cast<std::size_t>(std::to_chars(p, d + old + 22, v).ptr - d);
  });
}

void Writer::uint_value(std::uint64_t v) {
  const bool c = comma_;
  comma_ = true;
  const std::size_t old = out_->size();
  out_->resize_and_overwrite(old + 22, [&](char* d, std::size_t) {
    char* p = d + old;
    if (c) *p++ = ',';
    return static_cast<std::size_t>(std::to_chars(p, d + old + 22, v).ptr - d);
  });
}

void Writer::tree_value(const Object& o) {
  sep();
  out_->push_back('{');
  // Commas inside the tree are tracked by `first`; comma_ only concerns the surroundings, and is
  // set once the whole object is written.
  bool first = true;
  for (const auto& [k, e] : o) {
    if (!first) out_->push_back(',');
    first = false;
    append_quoted(*out_, k);
    out_->push_back(':');
    append_json(*out_, e);
  }
  out_->push_back('}');
  comma_ = true;
}

void Writer::tree_value(const Array& a) {
  sep();
  out_->push_back('[');
  bool first = true;
  for (const auto& e : a) {
    if (!first) out_->push_back(',');
    first = false;
    append_json(*out_, e);
  }
  out_->push_back(']');
  comma_ = true;
}

void Writer::tree_value(const Value& v) {
  sep();
  append_json(*out_, v);
  comma_ = true;
}

void Writer::content_value(const Content& c) {
  sep();
  append_content(*out_, c);
  comma_ = true;
}

// ---- PrettyWriter ----

namespace {
// Appends the escaped form of `s` twice over: the bytes that quoting the once-escaped text would give,
// without its quotes.
[[gnu::noinline]] void append_escaped_twice(std::string& out, std::string_view s) {
  // Used for text inside a JSON document that is itself the content of a JSON string. A quote
  // becomes three backslashes and a quote, a newline two backslashes and an n. Plain stretches are
  // copied in one piece, as in append_escaped_tail.
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!kEscape.t[c]) continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"': out.append("\\\\\\\"", 4); break;
      case '\\': out.append("\\\\\\\\", 4); break;
      case '\b': out.append("\\\\b", 3); break;
      case '\t': out.append("\\\\t", 3); break;
      case '\n': out.append("\\\\n", 3); break;
      case '\f': out.append("\\\\f", 3); break;
      case '\r': out.append("\\\\r", 3); break;
      default: {
        char e[7] = {'\\', '\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(e, 7);
      }
    }
  }
  out.append(run, end);
}
}  // namespace

namespace {
// Gives the shared writer a valid string to refer to while no lease is using it.
std::string g_unset_out;
thread_local PrettyWriter t_compact(g_unset_out, PrettyWriter::Form::Compact);
// Set while a lease holds this thread's shared writer, so that a second lease nested within the
// first does not redirect its output.
thread_local bool t_compact_busy = false;
}  // namespace

// own_ takes the flag as it stood before this lease: if the shared writer is taken, a separate one
// is allocated and deleted again by the destructor.
PrettyWriter::Lease::Lease(std::string& out) : own_(t_compact_busy) {
  if (own_) {
    w_ = new PrettyWriter(out, Form::Compact);
    return;
  }
  t_compact_busy = true;
  w_ = &t_compact;
  w_->out_ = &out;
  // The last user may have stopped halfway through an object, so open frames and recorded members
  // are dropped. Their buffers stay allocated, and the remembered key orders are kept for reuse.
  w_->stack_.clear();
  w_->entries_.clear();
  w_->keys_.clear();
}

PrettyWriter::Lease::~Lease() {
  if (own_) {
    delete w_;
    return;
  }
  // Lets go of the caller's string, which may not outlive the lease.
  w_->out_ = &g_unset_out;
  // A large record's buffers are not kept for the thread's life.
  constexpr std::size_t kKept = std::size_t{64} << 10;
  if (w_->scratch_.capacity() > kKept) std::string().swap(w_->scratch_);
  if (w_->keys_.capacity() > kKept) std::string().swap(w_->keys_);
  // The limit is in bytes, hence the division by the entry size. Swapping with an empty vector
  // releases the memory, which clear() would not do.
  if (w_->entries_.capacity() > kKept / sizeof(Entry)) std::vector<Entry>().swap(w_->entries_);
  t_compact_busy = false;
}

void PrettyWriter::newline(std::size_t depth) {
  if (compact_) return;
  const std::size_t old = out_->size();
  // When the output is the body of a JSON string, a line break takes two characters, a backslash
  // and an n. The indentation is two spaces per level in either form.
  const std::size_t n = (body_ ? 2 : 1) + depth * 2;
  out_->resize_and_overwrite(old + n, [&](char* d, std::size_t) {
    char* p = d + old;
    if (body_) *p++ = '\\', *p++ = 'n';
    else *p++ = '\n';
    std::memset(p, ' ', depth * 2);
    return old + n;
  });
}

void PrettyWriter::quote() {
  if (body_) out_->push_back('\\');
  out_->push_back('"');
}

void PrettyWriter::put_string(std::string_view s) {
  if (plain(s)) [[likely]] {
    const std::size_t old = out_->size();
    // In a string body each quote is preceded by a backslash, so it takes two bytes; the text
    // itself is unchanged when it needs no escape.
    const std::size_t q = body_ ? 2 : 1;
    const std::size_t total = old + s.size() + 2 * q;
    out_->resize_and_overwrite(total, [&](char* d, std::size_t) {
      char* p = d + old;
      if (body_) *p++ = '\\';
      *p++ = '"';
      copy_small(p, s.data(), s.size());
      p += s.size();
      if (body_) *p++ = '\\';
      *p++ = '"';
      return total;
    });
    return;
  }
  quote();
  if (body_) {
    append_escaped_twice(*out_, s);
  } else {
    append_escaped_tail(*out_, s.data(), s.data() + s.size());
  }
  quote();
}

// Every value goes through here before it is written. In an array it writes the comma from the
// second item on, then the line break; at the top level it writes nothing.
void PrettyWriter::before_value() {
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (f.object) return;  // the key wrote the member's head
  if (f.count++ > 0) out_->push_back(',');
  newline(level());
}

void PrettyWriter::literal(std::string_view text) {
  before_value();
  out_->append(text);
}

void PrettyWriter::int_value(std::int64_t v) {
  before_value();
  append_i64(*out_, v);
}

void PrettyWriter::uint_value(std::uint64_t v) {
  before_value();
  append_u64(*out_, v);
}

void PrettyWriter::float_value(double d) {
  before_value();
  append_f64(*out_, d);
}

void PrettyWriter::string_value(std::string_view s) {
  before_value();
  put_string(s);
}

void PrettyWriter::begin_object() {
  // Must come before the push: it separates this object from its siblings in the parent, and would
  // otherwise act on the new frame. The frame then notes the position just after the brace and the
  // sizes of entries_ and keys_, to which end_object cuts back.
  before_value();
  out_->push_back('{');
  stack_.push_back(Frame{true, out_->size(), entries_.size(), keys_.size()});
}

void PrettyWriter::begin_array() {
  before_value();
  out_->push_back('[');
  stack_.push_back(Frame{false, out_->size(), entries_.size(), keys_.size()});
}

void PrettyWriter::key(std::string_view k) {
  if (stack_.empty() || !stack_.back().object) return;  // a key outside an object names nothing
  Frame& f = stack_.back();
  const bool comma = f.count++ > 0;
  // The previous member ends where this one's comma will go. Nested objects have removed their own
  // entries by now, so the last entry is the previous member of this same object.
  if (comma) entries_.back().end = out_->size();
  // The span starts after the comma and takes in the line break and indentation, so end_object can
  // move members about and put fresh commas between them. Its end is not known yet.
  entries_.push_back(Entry{keys_.size(), k.size(), out_->size() + (comma ? 1 : 0), 0});
  // The raw key is kept, not its escaped form, so sorting compares the bytes of the key itself.
  keys_.append(k);
  const std::size_t depth = level();
  if (compact_) {
    if (comma) out_->push_back(',');
    put_string(k);
    out_->push_back(':');
    return;
  }
  if (plain(k)) [[likely]] {
    // ",\n" + indent + "\"key\": " in one step (with the escaped line break and quotes in a string body).
    const std::size_t q = body_ ? 2 : 1;
    const std::size_t old = out_->size();
    // For a second member "id" at depth 1 in a string body: 1 for the comma, 2 for the line break,
    // 2 spaces, 2 + 2 + 2 for the quoted key and 2 for colon and space, 13 in all.
    const std::size_t total = old + (comma ? 1 : 0) + q + depth * 2 + q + k.size() + q + 2;
    out_->resize_and_overwrite(total, [&](char* d, std::size_t) {
      char* p = d + old;
      if (comma) *p++ = ',';
      if (body_) *p++ = '\\', *p++ = 'n';
      else *p++ = '\n';
      std::memset(p, ' ', depth * 2);
      p += depth * 2;
      if (body_) *p++ = '\\';
      *p++ = '"';
      copy_small(p, k.data(), k.size());
      p += k.size();
      if (body_) *p++ = '\\';
      *p++ = '"';
      *p++ = ':';
      *p++ = ' ';
      return total;
    });
    return;
  }
  if (comma) out_->push_back(',');
  newline(depth);
  put_string(k);
  out_->append(": ", 2);
}

void PrettyWriter::colon() {
  if (compact_)
    out_->push_back(':');
  else
    out_->append(": ", 2);
}

namespace {
// Byte order of two keys, settling most pairs on their first byte.
inline bool key_less(std::string_view a, std::string_view b) {
  // Compared as unsigned, so bytes from 0x80 up sort after ASCII, in agreement with string_view's
  // own comparison and with the order of Object's keys.
  if (!a.empty() && !b.empty() && a[0] != b[0])
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  return a < b;
}
}  // namespace

// Members are written as they arrive and put in key order only here, by rearranging their finished
// text. Nested objects have been closed before, so their spans are already sorted inside. The
// common case of keys that arrive ascending moves nothing.
void PrettyWriter::end_object() {
  if (stack_.empty()) return;
  const Frame f = stack_.back();
  stack_.pop_back();
  if (f.count == 0) {
    out_->push_back('}');
    return;
  }
  // No further key will close the last member's span, so it is closed here.
  entries_.back().end = out_->size();
  const std::size_t first = f.first_entry, n = entries_.size() - first;
  auto key_at = [&](std::size_t i) { return key_of(entries_[first + i]); };
  // Whether `order` lists the members with their keys strictly ascending: then it is the sorted
  // order and no key repeats.
  auto ascending = [&](const std::vector<std::uint32_t>& order) {
    for (std::size_t i = 1; i < n; ++i)
      if (!key_less(key_at(order[i - 1]), key_at(order[i]))) return false;
    return true;
  };
  bool in_order = true;
  // The comparison is strict, so two equal neighbours also count as out of order and the repeat is
  // removed below.
  for (std::size_t i = 1; i < n && in_order; ++i) in_order = key_less(key_at(i - 1), key_at(i));
  if (!in_order) {
    // Records of one type write their keys in one order: the order found for the last object with
    // as many members is tried first, and kept when it sorts this one too.
    // (Only records' sizes are remembered; a larger object is sorted on its own.)
    constexpr std::size_t kRemembered = 64;
    std::vector<std::uint32_t> own;
    // orders_ is indexed by the number of members, hence n + 1 slots. It must grow before the
    // reference below is taken, since resizing would leave that dangling.
    if (n <= kRemembered && orders_.size() <= n) orders_.resize(n + 1);
    std::vector<std::uint32_t>& order = n <= kRemembered ? orders_[n] : own;
    // A kept order is a full permutation of n members, so finding the keys strictly ascending
    // through it proves it right for this object, in n - 1 comparisons and without a sort.
    const bool cached = order.size() == n && ascending(order);
    std::size_t kept = n;
    if (!cached) {
      order.resize(n);
      for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
      std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const std::string_view ka = key_at(a), kb = key_at(b);
        // Equal keys stay in the order of writing, so the last of each group is the one written
        // last.
        return ka != kb ? key_less(ka, kb) : a < b;
      });
      // A repeated key keeps its last value: drop the earlier ones (this order is then not kept).
      std::size_t w = 0;
      // Keys b, a, b sort to positions 1, 0, 2. Position 0 is followed by an equal key and is
      // dropped, leaving 1, 2: a, then the second b.
      for (std::size_t i = 0; i < n; ++i)
        if (i + 1 == n || key_at(order[i]) != key_at(order[i + 1])) order[w++] = order[i];
      kept = w;
    }
    // The spans lie in the very text being replaced, so the new order is put together aside, and
    // the output is cut back to just after the brace only once all of them are copied.
    scratch_.clear();
    for (std::size_t i = 0; i < kept; ++i) {
      const Entry& e = entries_[first + order[i]];
      if (i > 0) scratch_.push_back(',');
      scratch_.append(*out_, e.begin, e.end - e.begin);
    }
    // A shortened order no longer covers n members, so it must not be tried on the next object.
    if (kept != n) order.clear();
    out_->resize(f.start);
    out_->append(scratch_);
  }
  // Removes this object's records, so that the parent's current member is the last entry again
  // when its next key or its end closes the span.
  entries_.resize(first);
  keys_.resize(f.key_start);
  newline(level());
  out_->push_back('}');
}

void PrettyWriter::end_array() {
  if (stack_.empty()) return;
  const Frame f = stack_.back();
  stack_.pop_back();
  // An empty array skips the line break and closes as "[]".
  if (f.count > 0) newline(level());
  out_->push_back(']');
}

// Writes a finished tree without opening frames: the depth is passed down instead, and no members
// are recorded, because the map holds them sorted and unique already.
void PrettyWriter::tree_at(const Value& v, std::size_t depth) {
  switch (v.kind()) {
    case Kind::String: put_string(v.as_string()); return;
    case Kind::Array: array_at(v.as_array(), depth); return;
    case Kind::Object: object_at(v.as_object(), depth); return;
    default: append_json(*out_, v); return;  // numbers and literals need no escaping
  }
}

void PrettyWriter::object_at(const Object& o, std::size_t depth) {
  if (o.empty()) {
    out_->append("{}", 2);
    return;
  }
  out_->push_back('{');
  bool first = true;
  for (const auto& [k, e] : o) {
    if (!first) out_->push_back(',');
    first = false;
    newline(depth + 1);
    put_string(k);
    colon();
    tree_at(e, depth + 1);
  }
  newline(depth);
  out_->push_back('}');
}

void PrettyWriter::array_at(const Array& a, std::size_t depth) {
  if (a.empty()) {
    out_->append("[]", 2);
    return;
  }
  out_->push_back('[');
  bool first = true;
  for (const auto& e : a) {
    if (!first) out_->push_back(',');
    first = false;
    newline(depth + 1);
    tree_at(e, depth + 1);
  }
  newline(depth);
  out_->push_back(']');
}

void PrettyWriter::tree_value(const Value& v) {
  before_value();
  // before_value has placed the comma and line break, so the tree starts at the current level and
  // its nested lines are indented from there.
  tree_at(v, level());
}

void PrettyWriter::tree_value(const Object& o) {
  before_value();
  object_at(o, level());
}

void PrettyWriter::tree_value(const Array& a) {
  before_value();
  array_at(a, level());
}

void PrettyWriter::content_value(const Content& c) {
  // Content keeps its entries in stored order: going through the sink calls sorts them.
  switch (c.kind()) {
    case Kind::Array:
      begin_array();
      for (const auto& e : c.items()) content_value(e);
      end_array();
      return;
    case Kind::Object:
      begin_object();
      // Because end_object sorts and removes repeats, a key that occurs twice in the content keeps
      // its last value here, unlike in append_content.
      for (const auto& [k, e] : c.entries()) {
        key(k);
        content_value(e);
      }
      end_object();
      return;
    case Kind::String: string_value(c.as_string()); return;
    default:
      before_value();
      append_content(*out_, c);
      return;
  }
}

// Stores a value in the innermost open container, or as the root when none is open, and returns
// where it now lives. Appending to an array may move its items, so a pointer to one holds only
// until that array grows.
Value* ValueBuilder::put(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  Value* top = stack_.back();
  if (Array* a = top->if_array()) {
    a->push_back(std::move(v));
    return &a->back();
  }
  Object& o = top->as_object();
  // A repeated key replaces the earlier value, the same rule as in PrettyWriter::end_object.
  auto [it, inserted] = o.insert_or_assign(key_, std::move(v));
  (void)inserted;
  return &it->second;
}

void ValueBuilder::content_value(const Content& c) { put(c.to_value()); }

std::string to_string(const Value& v) {
  std::string s;
  append_json(s, v);
  return s;
}

std::string to_string(const Content& c) {
  std::string s;
  append_content(s, c);
  return s;
}

std::string to_pretty_string(const Value& v) {
  std::string s;
  // Starts at level 0, so the closing bracket stands at the left margin; no line break follows it.
  pretty_value(s, v, 0);
  return s;
}

std::string to_pretty_string(const Content& c) {
  std::string s;
  pretty_content(s, c, 0);
  return s;
}

}  // namespace tolvane_core::json
