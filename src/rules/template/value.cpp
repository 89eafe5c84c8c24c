// Value semantics of the engine: truth, printing (Python's forms), compact JSON, equality and ordering,
// and the case mapping of the upper and lower filters.
#include "rules/template/internal.hpp"

#include "core/json/write.hpp"
#include "core/unicode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace tolvane_rules::tmpl::detail {

// Defines how values behave: truth, printing in Python's forms, compact JSON, equality, ordering,
// case mapping and conversion from parsed JSON. Printing, JSON writing and comparison recurse
// through lists and dicts, handing the same Budget and a growing depth down, so that large values
// run out of budget and deep ones stop at kMaxValueDepth. append_text and append_repr work as a
// pair: the first hands containers to the second, which hands scalars other than strings back.
// Errors leave through fail() and fail_undefined(), which do not return, so no caller checks a
// result for failure.
void Budget::spent(bool bytes, int line) const {
  // Bytes and steps are separate budgets, and the flag picks which limit the message quotes. With
  // the default limits the first text names 268435456 bytes, the second 10000000 steps.
  if (bytes) {
    fail(ErrorKind::LimitExceeded, "the render's budget of " + std::to_string(limits_.max_work) + " bytes of work is spent", line);
  }
  fail(ErrorKind::LimitExceeded, "the render's budget of " + std::to_string(limits_.max_steps) + " steps is spent", line);
}

void Budget::too_long(int line) const {
  fail(ErrorKind::LimitExceeded, "a string is longer than " + std::to_string(limits_.max_output) + " bytes", line);
}

// Builds the message from the expression that gave the undefined value, trying a conditional, then
// a filter, then the expression's display text, and leaves the detail empty when none applies. The
// value must hold Undef, since std::get throws otherwise, while origin may be null.
void fail_undefined(const Value& v, int line) {
  const Expr* origin = std::get<Undef>(v.v).origin;
  if (origin && origin->kind == ExprKind::Cond) {
    fail(ErrorKind::UndefinedValue, "a conditional expression without 'else' gave no value", line);
  }
  if (origin && origin->kind == ExprKind::Filter) {
    fail(ErrorKind::UndefinedValue, "the sequence given to '" + origin->name + "' is empty", line);
  }
  if (origin && !origin->display.empty()) {
    fail(ErrorKind::UndefinedValue, "'" + origin->display + "' is undefined", line);
  }
  fail(ErrorKind::UndefinedValue, "", line);
}

std::string type_name(const Value& v) {
  // The case numbers are positions in the value's variant. truthy, append_text, append_json and
  // equal use the same numbers, so reordering the alternatives means changing all of them.
  switch (v.v.index()) {
    case 0: return "undefined";
    case 1: return "none";
    case 2: return "boolean";
    case 3: return "integer";
    case 4: return "float";
    case 5: return "string";
    case 6: return "list";
    default: return "dict";
  }
}

bool truthy(const Value& v, int line) {
  switch (v.v.index()) {
    // No break is needed, because fail_undefined does not return.
    case 0: fail_undefined(v, line);
    case 1: return false;
    case 2: return v.b();
    case 3: return v.i() != 0;
    // Negative zero is false like 0.0, while NaN differs from 0.0 and so counts as true, as in
    // Python.
    case 4: return v.f() != 0.0;
    case 5: return !v.s().empty();
    case 6: return !v.list().empty();
    default: return !v.map().empty();
  }
}

namespace {

// Shortest round-trip digits and decimal exponent of a finite, non-zero |d|: d = 0.DIGITS * 10^point.
void shortest_digits(double d, std::string& digits, int& point) {
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double. For
  // 150.0 that is "1.5e+02", which becomes digits "15" and point 3, as 0.15 * 10^3 is 150.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  (void)ec;
  std::string_view s(buf, static_cast<size_t>(end - buf));
  size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars accepts a leading minus but not a plus, so a plus is stepped over: "e+02" is read
  // from "02", "e-05" from "-05".
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Scientific form has one digit before its decimal point, while `point` counts from in front of
  // the first digit, hence the one more.
  point = exp + 1;
}

// Digits with the decimal point at `point` (may lie outside the digits), always with a fraction.
std::string fixed_form(const std::string& digits, int point) {
  std::string out;
  // The point lies before, after or within the digits. "1" with point -2 gives "0.001", "15" with
  // point 3 gives "150.0", and "125" with point 1 gives "1.25".
  if (point <= 0) {
    out = "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

// A single digit gets no decimal point, so 1e+16 does not become 1.0e+16, while "15" turns into
// "1.5".
std::string mantissa(const std::string& digits) {
  return digits.size() == 1 ? digits : digits.substr(0, 1) + "." + digits.substr(1);
}

void append_repr_string(std::string& out, const std::string& s) {
  // Single quotes are the rule. Double quotes are used only when the text holds a single quote and
  // no double one, so it's prints as "it's"; with both kinds present, the single quotes are
  // escaped.
  char quote = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
  out += quote;
  size_t plain = 0;  // start of the bytes that need no escape, not yet written
  const char* data = s.data();
  for (size_t i = 0, n = s.size(); i < n; ++i) {
    auto c = static_cast<unsigned char>(data[i]);
    // Bytes from 0x80 up pass through untouched, which keeps multi-byte UTF-8 characters whole.
    if (c >= 0x20 && c != 0x7F && c != '\\' && c != static_cast<unsigned char>(quote)) continue;
    out.append(s, plain, i - plain);
    plain = i + 1;
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  // Writes the run after the last escape. When the text ends in an escaped byte, `plain` equals
  // the size, which append accepts and adds nothing for.
  out.append(s, plain, std::string::npos);
  out += quote;
}

// The form of a value inside a printed list or dict, as Python's repr gives it. Each element is charged and
// the text's size checked as it is written, so a list that holds one large value many times stops early,
// not once the whole text is built.
void append_repr(std::string& out, const Value& v, Budget& budget, int line, int depth) {
  if (depth > kMaxValueDepth) fail(ErrorKind::LimitExceeded, "a value nests deeper than " + std::to_string(kMaxValueDepth) + " levels", line);
  budget.step(line);
  if (v.is_str()) {
    budget.bytes(v.s().size(), line);
    append_repr_string(out, v.s());
  } else if (v.is_list()) {
    out += '[';
    bool first = true;
    for (const Value& x : v.list()) {
      if (!first) out += ", ";
      first = false;
      append_repr(out, x, budget, line, depth + 1);
      // The size checked is that of the whole buffer, including what the caller had written to it
      // before this value.
      budget.check_size(out.size(), line);
    }
    out += ']';
  } else if (v.is_map()) {
    out += '{';
    bool first = true;
    for (const auto& [k, x] : v.map()) {
      if (!first) out += ", ";
      first = false;
      budget.bytes(k.size(), line);
      append_repr_string(out, k);
      out += ": ";
      append_repr(out, x, budget, line, depth + 1);
      budget.check_size(out.size(), line);
    }
    out += '}';
  } else {
    // Only undefined, none, booleans and numbers get here, and append_text deals with those
    // itself, so the two functions cannot call each other without end.
    append_text(out, v, budget, line);
  }
}

// A JSON string as the JSON writer escapes it, with "<", ">", "&" and "'" also escaped so that the text
// is safe to embed in HTML and in single-quoted contexts.
void append_json_string(std::string& out, std::string_view s) {
  std::string quoted = tolvane_core::json::quoted(s);
  size_t plain = 0;  // start of the bytes that need no escape, not yet written
  const char* data = quoted.data();
  for (size_t i = 0, n = quoted.size(); i < n; ++i) {
    const char* escape = nullptr;
    switch (data[i]) {
      case '<': escape = "\\u003c"; break;
      case '>': escape = "\\u003e"; break;
      case '&': escape = "\\u0026"; break;
      case '\'': escape = "\\u0027"; break;
      // This continues the loop over the bytes, whereas the breaks above only leave the switch and
      // go on to write the escape.
      default: continue;
    }
    out.append(quoted, plain, i - plain);
    out += escape;
    plain = i + 1;
  }
  out.append(quoted, plain, std::string::npos);
}

}  // namespace

std::string python_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Zero must be handled before shortest_digits, which needs a non-zero value. Since -0.0 == 0
  // holds, only the sign bit tells the two zeros apart.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  std::string digits;
  int point;
  shortest_digits(d, digits, point);
  std::string out = d < 0 ? "-" : "";
  int exp = point - 1;
  // Python's repr uses the fixed form for exponents from -4 to 15: 0.0001 stays as it is and
  // 0.00001 becomes 1e-05, while 1e15 prints as 1000000000000000.0 and 1e16 as 1e+16.
  if (exp >= -4 && exp < 16) {
    out += fixed_form(digits, point);
  } else {
    out += mantissa(digits);
    char buf[16];
    // The sign is written separately, so the exponent is passed without it and padded to at least
    // two digits, as in 1e-05 or 1e+100.
    std::snprintf(buf, sizeof buf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += buf;
  }
  return out;
}

void append_text(std::string& out, const Value& v, Budget& budget, int line) {
  switch (v.v.index()) {
    case 0: fail_undefined(v, line);
    case 1: out += "None"; break;
    case 2: out += v.b() ? "True" : "False"; break;
    case 3: out += std::to_string(v.i()); break;
    case 4: out += python_float(v.f()); break;
    case 5:
      budget.bytes(v.s().size(), line);
      // A string printed on its own has no quotes or escapes, unlike one inside a container: "a"
      // prints as a, but a list holding it prints as ['a'].
      out += v.s();
      break;
    default: append_repr(out, v, budget, line, 0);
  }
}

std::string to_text(const Value& v, Budget& budget, int line) {
  std::string out;
  append_text(out, v, budget, line);
  return out;
}

void append_json(std::string& out, const Value& v, Budget& budget, int line, int depth) {
  if (depth > kMaxValueDepth) fail(ErrorKind::LimitExceeded, "a value nests deeper than " + std::to_string(kMaxValueDepth) + " levels", line);
  budget.step(line);
  switch (v.v.index()) {
    case 0: fail_undefined(v, line);
    case 1: out += "null"; break;
    case 2: out += v.b() ? "true" : "false"; break;
    case 3: out += std::to_string(v.i()); break;
    case 4: tolvane_core::json::append_f64(out, v.f()); break;
    case 5:
      budget.bytes(2 * v.s().size(), line);  // quoted, then escaped
      append_json_string(out, v.s());
      break;
    case 6: {
      out += '[';
      bool first = true;
      for (const Value& x : v.list()) {
        if (!first) out += ',';
        first = false;
        append_json(out, x, budget, line, depth + 1);
        budget.check_size(out.size(), line);
      }
      out += ']';
      break;
    }
    default: {
      out += '{';
      bool first = true;
      for (const auto& [k, x] : v.map()) {
        if (!first) out += ',';
        first = false;
        budget.bytes(2 * k.size(), line);
        append_json_string(out, k);
        out += ':';
        append_json(out, x, budget, line, depth + 1);
        budget.check_size(out.size(), line);
      }
      out += '}';
    }
  }
}

namespace {

// Booleans count as numbers, so true equals both 1 and 1.0, as in Python.
bool numeric(const Value& v) { return v.is_int() || v.is_float() || v.is_bool(); }

// Compares two numbers exactly, as Python does for int and float; NaN compares unordered (returns 2).
int compare_numbers(const Value& a, const Value& b) {
  auto as_int = [](const Value& v) { return v.is_bool() ? int64_t{v.b()} : v.i(); };
  if (!a.is_float() && !b.is_float()) {
    int64_t x = as_int(a), y = as_int(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_float() && b.is_float()) {
    double x = a.f(), y = b.f();
    if (std::isnan(x) || std::isnan(y)) return 2;
    return x < y ? -1 : x > y ? 1 : 0;
  }
  // For one integer and one float, x takes the float and y the integer. Converting y to double
  // could lose digits: 9007199254740993 would seem equal to 9007199254740992.0, whereas comparing
  // as integers finds the float smaller.
  bool flip = !a.is_float();
  double x = flip ? b.f() : a.f();
  int64_t y = flip ? as_int(a) : as_int(b);
  int r;
  if (std::isnan(x)) return 2;
  // These bounds are 2^63 and -2^63, and both tests must precede the cast, since converting a
  // double outside the int64 range is undefined behaviour. They settle the infinities too. -2^63
  // itself fits, so the lower test is strict.
  if (x >= 9223372036854775808.0) r = 1;
  else if (x < -9223372036854775808.0) r = -1;
  else {
    double t = std::trunc(x);
    auto ti = static_cast<int64_t>(t);
    // Truncation goes towards zero, and the dropped fraction matters only when the whole parts are
    // equal. 2.5 against 2 gives 1, and -2.5 against -2 gives -1.
    if (ti != y) r = ti < y ? -1 : 1;
    else r = x > t ? 1 : x < t ? -1 : 0;
  }
  // r tells how the float stands to the integer, so it is negated when the integer was the first
  // argument. The unordered result 2 has returned earlier and is never negated.
  return flip ? -r : r;
}

}  // namespace

bool equal(const Value& a, const Value& b, Budget& budget, int line, int depth) {
  if (a.is_undef()) fail_undefined(a, line);
  if (b.is_undef()) fail_undefined(b, line);
  if (depth > kMaxValueDepth) fail(ErrorKind::LimitExceeded, "a value nests deeper than " + std::to_string(kMaxValueDepth) + " levels", line);
  budget.step(line);
  // Numbers are compared before the types are, or 1 and 1.0 would differ. NaN yields 2 here and so
  // equals nothing, itself included.
  if (numeric(a) && numeric(b)) return compare_numbers(a, b) == 0;
  // Values of different types are simply unequal; compare fails for such a pair instead.
  if (a.v.index() != b.v.index()) return false;
  // Undefined has failed by now and booleans, integers and floats were settled as numbers, which
  // leaves none, strings, lists and dicts.
  switch (a.v.index()) {
    case 1: return true;
    case 5: {
      const std::string &x = a.s(), &y = b.s();
      if (&x == &y) return true;  // one shared text
      if (x.size() != y.size()) return false;
      budget.bytes(x.size(), line);
      return x == y;
    }
    case 6: {
      const List &x = a.list(), &y = b.list();
      if (x.size() != y.size()) return false;
      for (size_t k = 0; k < x.size(); ++k) {
        if (!equal(x[k], y[k], budget, line, depth + 1)) return false;
      }
      return true;
    }
    case 7: {
      const Map &x = a.map(), &y = b.map();
      if (x.size() != y.size()) return false;
      // Walking both maps in step relies on their giving equal key sets in the same order. The
      // sizes match, so testing only i for the end also keeps j in range.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        budget.bytes(std::min(i->first.size(), j->first.size()), line);
        if (i->first != j->first || !equal(i->second, j->second, budget, line, depth + 1)) return false;
      }
      return true;
    }
  }
  return false;
}

// Returns -1, 0 or 1. Numbers, strings and lists can be ordered, each with its own sort; any other
// pair, two dicts or two nones included, ends in the error at the bottom.
int compare(const Value& a, const Value& b, Budget& budget, int line, int depth) {
  if (a.is_undef()) fail_undefined(a, line);
  if (b.is_undef()) fail_undefined(b, line);
  if (depth > kMaxValueDepth) fail(ErrorKind::LimitExceeded, "a value nests deeper than " + std::to_string(kMaxValueDepth) + " levels", line);
  budget.step(line);
  if (numeric(a) && numeric(b)) {
    int r = compare_numbers(a, b);
    // The result 2 must not reach a caller, who would take it for "greater".
    if (r == 2) fail(ErrorKind::InvalidOperation, "cannot order nan", line);
    return r;
  }
  if (a.is_str() && b.is_str()) {
    budget.bytes(std::min(a.s().size(), b.s().size()), line);
    // std::string compares bytes as unsigned, which for valid UTF-8 is the order of the code
    // points, so "é" comes after "z".
    int r = a.s().compare(b.s());
    return r < 0 ? -1 : r > 0 ? 1 : 0;
  }
  if (a.is_list() && b.is_list()) {
    const List &x = a.list(), &y = b.list();
    for (size_t k = 0; k < x.size() && k < y.size(); ++k) {
      int r = compare(x[k], y[k], budget, line, depth + 1);
      if (r != 0) return r;
    }
    // The first unequal pair has decided already, so here one list is a prefix of the other or
    // both are equal: [1, 2] sorts before [1, 2, 0].
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  }
  fail(ErrorKind::InvalidOperation, "cannot compare " + type_name(a) + " with " + type_name(b), line);
}

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  // Counts the bytes that do not have the form 10xxxxxx, which in valid UTF-8 is one per
  // character. "é" is C3 A9 and counts as 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

namespace {

// Decodes one code point; malformed bytes come back as themselves with cp = ~0u.
uint32_t decode(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The leading bits give the length: 110 starts two bytes, 1110 three and 11110 four. A
  // continuation byte cannot start a character and gets 0.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // A bad or cut-off sequence moves i by one byte only, so the next byte is tried as a start of
  // its own. In C3 followed by "a", C3 is malformed and "a" still decodes. As i grows on every
  // path, map_case's loop ends.
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return ~0u;
  }
  uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return ~0u;
    }
    // Each continuation byte adds six bits: for C3 A9, 0x03 shifted by six is 0xC0, and adding
    // 0x29 gives 0xE9.
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += static_cast<size_t>(len);
  return cp;
}

// Simple one-to-one case mapping for ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic; other code
// points are left as they are.
uint32_t lower_cp(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0xC0) return c;
  // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case.
  if (c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    // In this block the two cases are neighbours, with the capital mostly on the even code point:
    // 0x100 pairs with 0x101. In these two ranges it is on the odd one, so 0x141 pairs with 0x142.
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (c == 0x178) return 0xFF;
    if (odd_upper) return (c & 1) ? c + 1 : c;
    return (c & 1) ? c : c + 1;
  }
  // 0x3A2 is an unassigned gap among the Greek capitals.
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

uint32_t upper_cp(uint32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  // This also returns 0xDF, the German sharp s, unchanged, since its usual upper case is two
  // letters and the mapping is one to one.
  if (c < 0xE0) return c;
  if (c <= 0xFE && c != 0xF7) return c - 32;
  // The capital of 0xFF lies outside Latin-1, so it needs its own case, the reverse of the one in
  // lower_cp.
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F || c == 0x178) return c;
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_upper) return (c & 1) ? c : c - 1;
    return (c & 1) ? c - 1 : c;
  }
  // Must come before the range below, where subtracting 32 would turn 0x3C2 into the unassigned
  // 0x3A2. Lowering the result gives the ordinary sigma 0x3C3, not the final one.
  if (c == 0x3C2) return 0x3A3;  // final sigma
  if (c >= 0x3B1 && c <= 0x3CB) return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

std::string map_case(std::string_view s, uint32_t (*f)(uint32_t)) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    uint32_t cp = decode(s, i);
    // A malformed byte is copied as it was. decode has already moved i on, so the byte is taken
    // from `start`.
    if (cp == ~0u) out += s[start];
    else tolvane_core::append_utf8(out, static_cast<char32_t>(f(cp)));
  }
  return out;
}

}  // namespace

std::string to_lower(std::string_view s) { return map_case(s, lower_cp); }
std::string to_upper(std::string_view s) { return map_case(s, upper_cp); }

Value from_json(const tolvane_core::json::Value& j, int line, int depth) {
  using tolvane_core::json::Kind;
  // Checked before any child is visited, which bounds the recursion on a deeply nested document.
  if (depth > kMaxValueDepth) {
    fail(ErrorKind::LimitExceeded, "a value nests deeper than " + std::to_string(kMaxValueDepth) + " levels", line);
  }
  switch (j.kind()) {
    case Kind::Null: return None{};
    case Kind::Bool: return j.as_bool();
    case Kind::Int: return j.as_int();
    case Kind::UInt: return static_cast<double>(j.as_uint());  // beyond int64: the nearest float
    case Kind::Float: return j.as_float();
    case Kind::String: return j.as_string();
    case Kind::Array: {
      List items;
      items.reserve(j.as_array().size());
      for (const auto& x : j.as_array()) items.push_back(from_json(x, line, depth + 1));
      return make_list(std::move(items));
    }
    case Kind::Object: {
      Map m;
      // The end hint makes insertion cheap when members arrive in key order, and a wrong hint
      // costs only time. emplace_hint does not overwrite, so for a repeated key the first value
      // would stay.
      for (const auto& [k, x] : j.as_object()) m.emplace_hint(m.end(), k, from_json(x, line, depth + 1));
      return make_map(std::move(m));
    }
  }
  return None{};
}

}  // namespace tolvane_rules::tmpl::detail
