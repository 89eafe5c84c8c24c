// Argument readers and shared failure texts of the MCP tools.
#include <cstdio>

#include "core/expected.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "server/auth.hpp"
#include "server/mcp/tool.hpp"
#include "server/state.hpp"
#include "store/error.hpp"
#include "store/store.hpp"

namespace tolvane_server::mcp {

namespace text = tolvane_core::text;

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end: January and February belong
  // to the year before.
  y -= m <= 2;
  // Integer division truncates toward zero, so negative years are shifted first to round down:
  // January of year 0 becomes year -1 and lands in era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year. March is month 0 and April 1: (153 * 1 + 2) / 5 = 31, the days
  // before 1 April.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 moves day zero to 1970-01-01. For that date: era 4,
  // year 369 of the era, day 306, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A fixed run of digits at `pos`; advances it.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, unsigned& out) {
  // `pos` moves only on success, but `out` may hold a partial number after a failure, so callers
  // must check the result first.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  pos += n;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// "YYYY-MM-DDTHH:MM[:SS[.frac]][offset]". `with_offset`: an offset (Z or +hh:mm) is required and
// seconds too; without it the text must end after the minutes or the seconds (no fraction).
std::optional<std::int64_t> read_date_time(std::string_view s, bool with_offset, bool with_seconds) {
  std::size_t pos = 0;
  unsigned y, mo, d, h, mi, sec = 0;
  if (!digits(s, pos, 4, y) || !expect(s, pos, '-') || !digits(s, pos, 2, mo) || !expect(s, pos, '-') ||
      !digits(s, pos, 2, d))
    return std::nullopt;
  if (pos >= s.size()) return std::nullopt;
  char t = s[pos];
  // The lower-case t and the space are accepted as separators only in the form with an offset.
  if (t != 'T' && !(with_offset && (t == 't' || t == ' '))) return std::nullopt;
  ++pos;
  if (!digits(s, pos, 2, h) || !expect(s, pos, ':') || !digits(s, pos, 2, mi)) return std::nullopt;
  std::int64_t frac_us = 0;
  if (with_seconds) {
    if (!expect(s, pos, ':') || !digits(s, pos, 2, sec)) return std::nullopt;
    if (with_offset && pos < s.size() && s[pos] == '.') {
      ++pos;
      std::size_t start = pos, n = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Digits after the sixth are counted but dropped, not rounded: .1234567 gives 123456
        // microseconds.
        if (n < 6) frac_us = frac_us * 10 + (s[pos] - '0');
        ++n;
        ++pos;
      }
      if (pos == start) return std::nullopt;
      // Short fractions are scaled up to microseconds: .5 is read as 5 and needs five more zeros
      // to become 500000.
      for (std::size_t i = n; i < 6; ++i) frac_us *= 10;
    }
  }
  std::int64_t offset_s = 0;
  if (with_offset) {
    if (pos >= s.size()) return std::nullopt;
    char c = s[pos];
    if (c == 'Z' || c == 'z') {
      ++pos;
    } else if (c == '+' || c == '-') {
      ++pos;
      unsigned oh, om;
      if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om) || oh > 23 || om > 59)
        return std::nullopt;
      offset_s = (static_cast<std::int64_t>(oh) * 3600 + om * 60) * (c == '-' ? -1 : 1);
    } else {
      return std::nullopt;
    }
  }
  // Trailing text makes the whole value invalid, so parse_instant can try the next form.
  if (pos != s.size()) return std::nullopt;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays below.
  if (mo < 1 || mo > 12 || d < 1) return std::nullopt;
  unsigned dim = kDays[mo - 1] + (mo == 2 && leap(y) ? 1 : 0);
  if (d > dim || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  if (sec == 60) sec = 59;  // a leap second reads as the last second of its minute
  // The offset is subtracted to reach UTC: 1970-01-01T02:00:00+02:00 gives 7200 - 7200 = 0.
  // Without an offset the time counts as UTC.
  std::int64_t secs = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset_s;
  return secs * 1'000'000 + frac_us;
}

}  // namespace

std::string ToolCall::creator() const { return auth::run_creator(user, "mcp:" + client); }

// An absent argument, one of another type and an empty string all look the same to the caller.
std::optional<std::string> arg_str(const json::Value& args, std::string_view name) {
  const json::Value* v = args.find(name);
  if (!v) return std::nullopt;
  const std::string* s = v->if_string();
  if (!s || s->empty()) return std::nullopt;
  return *s;
}

// Only the test uses the trimmed text; a value such as " a " is returned with its spaces.
std::optional<std::string> arg_nonblank(const json::Value& args, std::string_view name) {
  auto s = arg_str(args, name);
  if (s && text::trim_ascii_space(*s).empty()) return std::nullopt;
  return s;
}

std::expected<std::int64_t, ToolError> arg_i64(const json::Value& args, std::string_view name) {
  const json::Value* v = args.find(name);
  if (v) {
    if (const auto* i = v->if_int()) return *i;
    // Integers written as decimal strings are accepted too, so "42" works like 42.
    if (const auto* s = v->if_string())
      if (auto n = decimal_i64(*s)) return *n;
  }
  return std::unexpected(ToolError::message(std::string(name) + " must be an integer"));
}

// Stricter than arg_i64 in what it reads but silent: a string or other type counts as absent.
std::optional<std::int64_t> arg_opt_i64(const json::Value& args, std::string_view name) {
  const json::Value* v = args.find(name);
  if (!v) return std::nullopt;
  if (const auto* i = v->if_int()) return *i;
  return std::nullopt;
}

std::optional<double> arg_opt_f64(const json::Value& args, std::string_view name) {
  const json::Value* v = args.find(name);
  double d;
  if (v && v->get_f64(d)) return d;
  return std::nullopt;
}

// Reads the "limit" argument and clamps it to 1..maximum, the fallback included. With a maximum of
// 200, 0 gives 1 and 500 gives 200; a negative or non-integer value uses the fallback.
std::size_t arg_usize(const json::Value& args, std::size_t fallback, std::size_t maximum) {
  std::size_t n = fallback;
  if (const json::Value* v = args.find("limit")) {
    if (const auto* i = v->if_int(); i && *i >= 0)
      n = static_cast<std::size_t>(*i);
    else if (const auto* u = v->if_uint())
      n = static_cast<std::size_t>(*u);
  }
  if (maximum < 1) maximum = 1;
  return n < 1 ? 1 : (n > maximum ? maximum : n);
}

std::expected<std::optional<std::int64_t>, ToolError> arg_cursor(const json::Value& args) {
  const json::Value* v = args.find("cursor");
  // Absent and null both mean no cursor; any other value that is not an integer is an error
  // instead of being ignored.
  if (!v || v->is_null()) return std::nullopt;
  TV_LET(auto cursor, arg_i64(args, "cursor"));
  return cursor;
}

// None means that the argument is no array; an empty array gives an empty list. Elements that are
// not strings are skipped.
std::optional<std::vector<std::string>> arg_str_list(const json::Value& args, std::string_view name) {
  const json::Value* v = args.find(name);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v->as_array())
    if (const auto* s = e.if_string()) out.push_back(*s);
  return out;
}

std::vector<std::string> comma_list(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    auto comma = text.find(',');
    // C++ ignores variables when it looks up a name before `::`, so `text::` still means the
    // namespace although the parameter hides it elsewhere. Empty pieces are dropped: "a, ,b,"
    // gives a and b.
    auto piece = text::trim_ascii_space(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::expected<std::string, ToolError> arg_required(const json::Value& args, std::string_view name,
                                                   std::string_view message) {
  if (auto s = arg_str(args, name)) return std::move(*s);
  return std::unexpected(ToolError::message(std::string(message)));
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    // decode_utf8 moves `pos` past the character, so start to pos are its source bytes and the
    // loop relies on that progress.
    const char32_t c = tolvane_core::decode_utf8(text, pos);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Controls (C0, DEL, C1) and the other characters that do not print, NUL included.
        if (!tolvane_core::is_printable(c)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else if (c == 0xFFFD && pos - start == 1) {
          // The byte count separates the two cases: a real U+FFFD takes three bytes in UTF-8 and
          // is copied below.
          out += "\xEF\xBF\xBD";  // a malformed byte shows as the replacement character
        } else {
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out += '"';
  return out;
}

std::expected<std::int64_t, ToolError> parse_instant(std::string_view name, std::string_view text) {
  std::string_view t = text::trim_ascii_space(text);
  // The forms are tried in turn: with offset, without offset, then without seconds.
  // "2024-01-02T03:04Z" fits none, because an offset requires seconds.
  if (auto v = read_date_time(t, true, true)) return *v;
  if (auto v = read_date_time(t, false, true)) return *v;
  if (auto v = read_date_time(t, false, false)) return *v;
  return std::unexpected(
      ToolError::message(std::string(name) + ": cannot parse " + debug_quoted(text) + " as ISO 8601"));
}

ToolError run_not_found(std::int64_t id) { return ToolError::message("run " + std::to_string(id) + " not found"); }
ToolError flow_not_found(std::int64_t id) { return ToolError::message("flow " + std::to_string(id) + " not found"); }

std::string api_error_message(const ApiError& e) {
  switch (e.kind()) {
    case ApiError::Kind::Conflict:
      // A conflict carries its text in the payload; without a string under "error" the whole
      // payload is shown as JSON.
      if (const auto* err = e.payload().find("error"))
        if (const auto* s = err->if_string()) return *s;
      return e.payload().dump();
    case ApiError::Kind::Internal: return "internal error: " + e.message();
    default: return e.message();
  }
}

ToolError from_api(const ApiError& e) { return ToolError::message(api_error_message(e)); }

// Going through ApiError gives store failures the same wording as API failures.
ToolError from_store(const tolvane_store::StoreError& e) { return from_api(ApiError::from(e)); }

std::expected<tolvane_core::Run, ToolError> load_run(const AppState& state, std::int64_t id) {
  auto run = state.store->get_run(id);
  // The outer check is a failed read, the next one a run that does not exist; the double
  // dereference after them needs both.
  if (!run) return std::unexpected(from_store(run.error()));
  if (!*run) return std::unexpected(run_not_found(id));
  return std::move(**run);
}

}  // namespace tolvane_server::mcp
