/*
 * Turns a backfill request into the ordered list of parameter texts to run. plan_backfill_with
 * first learns from the flow's schema whether the parameter is a date or a datetime, then reads
 * the interval, then either normalises the explicit values or steps from start to end. Both paths
 * go through read_instant and render, so every accepted spelling of a moment becomes one UTC text,
 * which duplicate removal and the store lookup for completed runs compare. Bad input comes back as
 * an unprocessable error. Nothing is written to the store here, and the only lasting state is the
 * static field table for the body.
 */
#include "server/backfill/plan.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include "core/events.hpp"
#include "core/expected.hpp"
#include "core/schedule/calendar.hpp"
#include "core/text.hpp"
#include "store/store.hpp"

namespace tolvane_server::backfill {

namespace json = tolvane_core::json;
namespace text = tolvane_core::text;
using tolvane_core::quoted_form;

namespace {

constexpr std::int64_t kMicrosPerSec = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSec;
// Years 0000 to 9999: the four-digit years the value texts can name.
constexpr std::int64_t kMinYear = 0;
constexpr std::int64_t kMaxYear = 9999;

ApiError refuse(std::string m) { return ApiError::unprocessable(std::move(m)); }

bool is_blank(std::string_view s) { return text::trim_ascii_space(s).empty(); }

// First microsecond of year 0000, counted from 1970 and so negative. With max_micros it bounds
// what make_instant accepts, which keeps years at four digits in render.
std::int64_t min_micros() { return tolvane_core::schedule::days_from_civil(kMinYear, 1, 1) * kMicrosPerDay; }
std::int64_t max_micros() {
  // The start of the day after 9999-12-31 less one microsecond, so the whole last day is included.
  return (tolvane_core::schedule::days_from_civil(kMaxYear, 12, 31) + 1) * kMicrosPerDay - 1;
}

// ---- Reading value texts ----

struct Cursor {
  // A view, so the text read must outlive the cursor. A failed lit or digits moves nothing, but
  // the readers built on them may stop halfway; that is why each format below starts again with a
  // cursor of its own.
  std::string_view s;
  std::size_t i = 0;
  bool at_end() const { return i >= s.size(); }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Exactly n decimal digits.
  bool digits(int n, int& out) {
    // The length is checked before any character is read, and out is set only once all n digits
    // are good.
    if (i + static_cast<std::size_t>(n) > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + static_cast<std::size_t>(k)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += static_cast<std::size_t>(n);
    out = v;
    return true;
  }
};

bool read_date(Cursor& c, std::int64_t& days) {
  int y = 0, m = 0, d = 0;
  if (!c.digits(4, y) || !c.lit('-') || !c.digits(2, m) || !c.lit('-') || !c.digits(2, d)) return false;
  // The month test comes first, so days_in_month is only asked about months 1 to 12. 2023-02-29 is
  // refused here.
  if (m < 1 || m > 12 || d < 1 || d > tolvane_core::schedule::days_in_month(y, m)) return false;
  days = tolvane_core::schedule::days_from_civil(y, m, d);
  return true;
}

bool read_clock(Cursor& c, std::int64_t& secs) {
  int h = 0, mi = 0, s = 0;
  if (!c.digits(2, h) || !c.lit(':') || !c.digits(2, mi) || !c.lit(':') || !c.digits(2, s)) return false;
  // Second 60 is refused, so a leap second does not parse.
  if (h > 23 || mi > 59 || s > 59) return false;
  secs = h * 3600 + mi * 60 + s;
  return true;
}

// The fraction after a dot: at least one digit; digits past the ninth are dropped.
bool read_fraction(Cursor& c, std::int64_t& nanos) {
  nanos = 0;
  // No dot means no fraction, which succeeds with zero; a dot without digits fails below.
  if (!c.lit('.')) return true;
  std::size_t start = c.i;
  int taken = 0;
  while (!c.at_end() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
    if (taken < 9) {
      nanos = nanos * 10 + (c.s[c.i] - '0');
      ++taken;
    }
    // Digits past the ninth are still stepped over, so that the cursor reaches the offset that
    // follows.
    ++c.i;
  }
  if (c.i == start) return false;
  // Pads to nanoseconds: ".5" has one digit taken, 5, and eight rounds make it 500000000.
  for (; taken < 9; ++taken) nanos *= 10;
  return true;
}

// Joins the parts into UTC microseconds plus the leftover nanoseconds: 123456789 ns gives 123456
// µs and 789. The offset is subtracted, so 00:30 at +01:00 falls at 23:30 of the day before.
std::optional<Instant> make_instant(std::int64_t days, std::int64_t secs, std::int64_t nanos, std::int64_t offset_secs) {
  // Every operand is bounded by the four-digit year range, so nothing here can overflow.
  std::int64_t micros = days * kMicrosPerDay + (secs - offset_secs) * kMicrosPerSec + nanos / 1000;
  // An offset can push an in-range date over the edge: 0000-01-01T00:00:00+01:00 lies before year
  // 0000 in UTC and is refused.
  if (micros < min_micros() || micros > max_micros()) return std::nullopt;
  return Instant{micros, static_cast<std::int32_t>(nanos % 1000)};
}

std::optional<Instant> date_only(std::string_view t) {
  Cursor c{t};
  std::int64_t days = 0;
  if (!read_date(c, days) || !c.at_end()) return std::nullopt;
  return make_instant(days, 0, 0, 0);
}

// Needs a zone, either Z or a numeric offset. A lower-case t or z, or a space between date and
// time, is taken too.
std::optional<Instant> rfc3339(std::string_view t) {
  Cursor c{t};
  std::int64_t days = 0, secs = 0, nanos = 0;
  if (!read_date(c, days)) return std::nullopt;
  if (!(c.lit('T') || c.lit('t') || c.lit(' '))) return std::nullopt;
  if (!read_clock(c, secs) || !read_fraction(c, nanos)) return std::nullopt;
  std::int64_t offset = 0;
  if (c.lit('Z') || c.lit('z')) {
  } else {
    int sign = 0;
    if (c.lit('+')) sign = 1;
    else if (c.lit('-')) sign = -1;
    else return std::nullopt;
    int oh = 0, om = 0;
    if (!c.digits(2, oh) || !c.lit(':') || !c.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    // The sign is kept apart from the hours because "-00:30" has hour 0, which cannot carry one.
    // "+05:30" gives 19800 seconds.
    offset = sign * (oh * 3600 + om * 60);
  }
  if (!c.at_end()) return std::nullopt;
  return make_instant(days, secs, nanos, offset);
}

// A datetime without zone or fraction, read as UTC. Only a capital T separates date and time here.
std::optional<Instant> naive(std::string_view t) {
  Cursor c{t};
  std::int64_t days = 0, secs = 0;
  if (!read_date(c, days) || !c.lit('T') || !read_clock(c, secs) || !c.at_end()) return std::nullopt;
  return make_instant(days, secs, 0, 0);
}

// ---- Intervals ----

// A decimal number: optional sign, digits with an optional fraction, optional exponent.
bool decimal_syntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  // One digit on either side of the dot is enough, so "5." and ".5" pass while "." and the empty
  // text do not.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // The whole text must be used up. This keeps out forms strtod would read, such as hex, "inf" and
  // "nan".
  return i == s.size();
}

// The value of a checked decimal text; overflow gives infinity, underflow zero (strtod's
// reading, in the C locale the server runs under).
double decimal_value(std::string_view s) {
  std::string text(s);
  errno = 0;
  double v = std::strtod(text.c_str(), nullptr);
  return v;
}

// Expects the unit in lower case, as interval_seconds passes it. No unit means seconds, and "m" is
// minutes.
std::optional<double> unit_multiplier(std::string_view u) {
  static constexpr std::pair<std::string_view, double> units[] = {
      {"", 1},         {"s", 1},        {"sec", 1},     {"secs", 1},      {"m", 60},        {"min", 60},
      {"mins", 60},    {"h", 3600},     {"hr", 3600},   {"hour", 3600},   {"hours", 3600},  {"d", 86400},
      {"day", 86400},  {"days", 86400}, {"w", 604800},  {"week", 604800}, {"weeks", 604800},
  };
  for (const auto& [name, mult] : units)
    if (name == u) return mult;
  return std::nullopt;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An interval too large for a number (the text 1e400, or a large number times its unit) is the
// largest one, so that it is stored and answered as a number.
std::expected<double, ApiError> checked_step(double secs) {
  // Written as a negation so that NaN is refused along with zero and negatives.
  if (!(secs > 0)) return std::unexpected(refuse("interval must be positive"));
  return std::min(secs, std::numeric_limits<double>::max());
}

// A range refuses a step shorter than one microsecond: a zero step would repeat the start value
// up to the value limit. Explicit values do not step, so any positive interval serves them.
std::optional<ApiError> too_short_for_a_range(double secs) {
  if (secs * 1e6 < 1.0) return refuse("interval must be at least one microsecond");
  return std::nullopt;
}

// Step in whole microseconds: the fraction dropped, limited to the largest signed 64-bit value.
std::int64_t step_micros(double secs) {
  double us = secs * 1e6;
  // The bound is 2^63. Converting a double at or above it to a 64-bit integer is undefined, so the
  // test must precede the cast.
  if (!(us < 9.2233720368547758e18)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(us);
}

}  // namespace

// ---- Body ----

namespace {
// The table of body keys, built once on first use and shared by later reads. Only "parameter" is
// marked required; plan_backfill_with checks that there are values or a start and end.
const json::Record<BackfillBody>& body_record() {
  using B = BackfillBody;
  static const json::Record<B> r("BackfillBody", {
                                                     json::field<&B::parameter>("parameter", json::required),
                                                     json::field<&B::start>("start"),
                                                     json::field<&B::end>("end"),
                                                     json::field<&B::values>("values"),
                                                     json::field<&B::interval>("interval"),
                                                     json::field<&B::concurrency>("concurrency"),
                                                     json::field<&B::extra_parameters>("extra_parameters"),
                                                     json::field<&B::missing_only>("missing_only"),
                                                     json::field<&B::force>("force"),
                                                     json::field<&B::reverse>("reverse"),
                                                 });
  return r;
}
}  // namespace

void read_json(json::Reader& r, BackfillBody& out) { r.read_record(body_record(), out); }

// ---- Planning ----

std::expected<ValueKind, ApiError> parameter_kind(const json::Value& schema, std::string_view parameter) {
  auto no_parameter = [&] { return std::unexpected(refuse("flow has no parameter " + quoted_form(parameter))); };
  const json::Object* root = schema.if_object();
  if (!root) return no_parameter();
  auto props = root->find("properties");
  if (props == root->end() || !props->second.is_object()) return no_parameter();
  const json::Object& p = props->second.as_object();
  auto prop = p.find(parameter);
  if (prop == p.end() || !prop->second.is_object()) return no_parameter();
  const json::Object& o = prop->second.as_object();

  auto not_date = [&] {
    return std::unexpected(refuse("parameter " + quoted_form(parameter) + " is not a date or datetime"));
  };
  std::optional<std::string> format;
  if (auto f = o.find("format"); f != o.end() && f->second.is_string()) {
    format = f->second.as_string();
  } else if (auto any = o.find("anyOf"); any != o.end() && any->second.is_array()) {
    for (const auto& el : any->second.as_array()) {
      const json::Object* eo = el.if_object();
      if (!eo) continue;
      auto ef = eo->find("format");
      if (ef == eo->end() || !ef->second.is_string()) continue;
      format = ef->second.as_string();
      break;
    }
  }
  if (!format) return not_date();
  if (*format == "date") return ValueKind::Date;
  if (*format == "date-time") return ValueKind::DateTime;
  return not_date();
}

std::expected<double, ApiError> interval_seconds(const json::Value& interval) {
  // An interval left out or null means one day.
  if (interval.is_null()) return 86400.0;
  if (interval.is_number()) {
    double v = 0;
    (void)interval.get_f64(v);
    return checked_step(v);
  }
  if (interval.is_string()) {
    std::string_view t = text::trim_ascii_space(interval.as_string());
    std::size_t split = t.size();
    while (split > 0 && is_ascii_letter(t[split - 1])) --split;
    std::string_view number = text::trim_ascii_space(t.substr(0, split));
    const std::string unit = text::ascii_lower(t.substr(split));
    if (!decimal_syntax(number)) return std::unexpected(refuse("invalid interval " + quoted_form(t)));
    auto mult = unit_multiplier(unit);
    if (!mult) return std::unexpected(refuse("unknown interval unit " + quoted_form(unit)));
    double n = decimal_value(number);
    if (!(n > 0)) return std::unexpected(refuse("interval must be positive"));
    return checked_step(n * *mult);
  }
  return std::unexpected(refuse("interval must be a number of seconds or a duration like 1d"));
}

// Tries the three forms in turn. Each must consume the whole trimmed text, so no form can accept
// just the front of a longer one.
std::optional<Instant> read_instant(std::string_view text) {
  std::string_view t = text::trim_ascii_space(text);
  if (auto d = date_only(t)) return d;
  if (auto r = rfc3339(t)) return r;
  return naive(t);
}

std::string render(ValueKind kind, const Instant& at) {
  // Rounds down rather than towards zero, so moments before 1970 get the right day: -1 µs is day
  // -1 with 86399999999 µs into it, hence 1969-12-31T23:59:59Z.
  std::int64_t days = tolvane_core::schedule::floor_div(at.micros, kMicrosPerDay);
  std::int64_t in_day = at.micros - days * kMicrosPerDay;
  auto civil = tolvane_core::schedule::civil_from_days(days);
  char buf[40];
  // A Date keeps only the UTC day: 2024-03-01T23:30:00-02:00 renders as 2024-03-02. A DateTime is
  // written to the whole second.
  if (kind == ValueKind::Date) {
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(civil.year), civil.month, civil.day);
  } else {
    std::int64_t secs = in_day / kMicrosPerSec;
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02dZ", static_cast<long long>(civil.year),
                  civil.month, civil.day, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                  static_cast<int>(secs % 60));
  }
  return buf;
}

namespace {
std::expected<Instant, ApiError> read_or_refuse(std::string_view text) {
  auto at = read_instant(text);
  if (!at) return std::unexpected(refuse("cannot parse " + quoted_form(text) + " as a date or datetime"));
  return *at;
}
}  // namespace

std::expected<std::vector<std::string>, ApiError> generate_values(ValueKind kind, std::string_view start,
                                                                  std::string_view end, double interval_secs,
                                                                  bool reverse) {
  TV_LET(auto from, read_or_refuse(start));
  TV_LET(auto to, read_or_refuse(end));
  if (to < from) return std::unexpected(refuse("end is before start"));
  // A zero step would repeat the start value; planning refuses such intervals before this point,
  // and one microsecond is the least step taken here.
  const std::int64_t step = std::max<std::int64_t>(step_micros(interval_secs), 1);
  std::vector<std::string> out;
  Instant cur = from;
  // The end is included: 2024-01-01 to 2024-01-03 by one day gives three values. At kMaxValues the
  // list stops without an error.
  while (cur <= to && out.size() < kMaxValues) {
    out.push_back(render(kind, cur));
    // Checked advance: a step past the last representable instant ends the range.
    if (cur.micros > max_micros() - step) break;
    // The test above subtracts because this sum could overflow: step may be the largest 64-bit
    // value, while the difference from the positive max_micros() still fits.
    cur.micros += step;
  }
  // Reversal follows the limit, so a range that is cut short keeps its earliest values in either
  // direction.
  if (reverse) std::reverse(out.begin(), out.end());
  return out;
}

std::expected<Plan, ApiError> plan_backfill_with(tolvane_store::Store& store, const tolvane_core::Flow& flow,
                                                 const BackfillBody& body) {
  TV_LET(auto kind, parameter_kind(flow.parameter_schema, body.parameter));
  // Read before the values are looked at, so a bad interval is refused even when explicit values
  // make no use of it for stepping.
  auto interval = interval_seconds(body.interval);
  if (!interval) return std::unexpected(std::move(interval.error()));

  Plan plan;
  plan.interval_secs = *interval;
  // Explicit values win; start and end are then not looked at.
  if (!body.values.empty()) {
    std::unordered_set<std::string> seen;
    seen.reserve(body.values.size());
    for (const auto& v : body.values) {
      TV_LET(auto at, read_or_refuse(v));
      std::string text = render(kind, at);
      // Duplicates are judged by the rendered text, and the first place is kept: for a Date,
      // "2024-01-01" and "2024-01-01T08:00:00Z" are one value.
      if (seen.insert(text).second) plan.values.push_back(std::move(text));
    }
    if (body.reverse) std::reverse(plan.values.begin(), plan.values.end());
  } else {
    if (is_blank(body.start) || is_blank(body.end)) return std::unexpected(refuse("give start and end, or values"));
    if (auto short_step = too_short_for_a_range(*interval)) return std::unexpected(std::move(*short_step));
    TV_LET(auto values, generate_values(kind, body.start, body.end, *interval, body.reverse));
    plan.values = std::move(values);
  }

  // Runs on the final texts, since those are what the store is asked about. Erasing keeps the
  // order, so a reversed plan stays reversed.
  if (body.missing_only) {
    auto done = store.latest_completed_param_values(flow.id, body.parameter, plan.values);
    if (!done) return std::unexpected(ApiError::from(done.error()));
    if (!done->empty())
      std::erase_if(plan.values, [&](const std::string& v) { return done->contains(v); });
    // Refused rather than returned, so that a plan with nothing to run does not reach the caller.
    if (plan.values.empty()) return std::unexpected(refuse("every value already has a completed run"));
  }
  return plan;
}

}  // namespace tolvane_server::backfill
