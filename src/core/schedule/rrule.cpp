/*
 * Turns recurrence text (DTSTART, RRULE, EXRULE, RDATE and EXDATE lines) into a set and finds its
 * first occurrence instant at or after a given one. Parsing gathers the lines, then reads each
 * rule, fills its gaps from DTSTART and works out where its COUNT ends; a rule has to pass through
 * these steps in that order before it is searched. A search walks each rule's periods in
 * wall-clock seconds, maps the hits to instants in the set's zone, merges them with the RDATEs and
 * drops excluded ones. Every walk draws on a work budget, and one that runs out simply stops.
 */
#include "core/schedule/rrule.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <string>
#include <utility>

#include "core/schedule/calendar.hpp"
#include "core/text.hpp"

namespace tolvane_core::schedule {

// A rule's FREQ. (Outside the file-local names because RecurrenceRule, declared in the header,
// holds one.)
enum Freq { kYearly, kMonthly, kWeekly, kDaily, kHourly, kMinutely, kSecondly };

namespace {

// Occurrence years: RFC 5545 writes four-digit years.
constexpr int64_t kLastYear = 9999;
// The work one query (or the counting of a COUNT) may do, in day checks, periods and occurrences:
// a few milliseconds at most. A search that reaches it ends as if the rule had ended there; a COUNT
// is counted up to kMaxCount occurrences. The counting of all the COUNTs of one set shares
// kSetCountBudget: each rule gets its even share of what is left, at most kRuleCountBudget.
constexpr int64_t kQueryBudget = 150'000;
constexpr int64_t kRuleCountBudget = 400'000;
constexpr int64_t kSetCountBudget = 1'000'000;
constexpr int64_t kMaxCount = 100'000;

using Error = RecurrenceSet::Error;
using EC = RecurrenceSet::ErrorClass;

// The two helpers differ only in the class they attach. The class depends on the rule part, not
// just on the kind of mistake: an unknown weekday is a Parse error in WKST but a Validation error
// in BYDAY.
std::unexpected<Error> parse_error(std::string d) { return std::unexpected(Error{EC::Parse, std::move(d)}); }
std::unexpected<Error> validation_error(std::string d) { return std::unexpected(Error{EC::Validation, std::move(d)}); }

// Rounds up for a positive b, also when a is negative: ceil_div(61, 60) is -floor_div(-61, 60) =
// 2.
int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

// Monday 0 .. Sunday 6, as RFC 5545 weekday names list them from MO.
int weekday_mon0(int64_t days) { return (weekday_from_days(days) + 6) % 7; }

// A work allowance passed by reference through nested walks. The last unit can still be spent (1
// becomes 0, true); the next call makes left negative, and callers test for that to tell an
// exhausted search from a finished one.
struct Budget {
  int64_t left;
  bool spend(int64_t n = 1) {
    left -= n;
    return left >= 0;
  }
};

}  // namespace

// One RRULE or EXRULE. parse_rule fills the BY lists, complete_rule adds defaults, masks and
// timeset, and count_rule sets last_wall. Apart from bynweekday, which is scanned, the lists must
// stay sorted because they are looked up by binary search or walked in ascending order.
struct RecurrenceRule {
  Freq freq = kDaily;
  int64_t interval = 1;
  std::optional<int64_t> count;
  // At most one of the two UNTIL forms is set. This one is compared with instants after zone
  // mapping, the wall form with wall times inside the walk.
  std::optional<int64_t> until_utc;   // UNTIL in UTC
  std::optional<int64_t> until_wall;  // UNTIL as a local time of the start's zone
  int wkst = 0;
  std::vector<int> bysetpos, bymonth, bymonthday, bynmonthday, byyearday, byweekno, byhour, byminute, bysecond;
  std::vector<int> byweekday;                  // plain weekdays, Monday 0
  std::vector<std::pair<int, int>> bynweekday;  // (weekday, n)
  uint32_t month_mask = 0;                     // bits 1..12, 0 = any
  // complete_rule fills these masks for all frequencies, but only walk_subdaily reads them;
  // coarser rules take their times from timeset.
  uint32_t hour_mask = 0;                      // limits for sub-daily rules, 0 = any
  uint64_t minute_mask = 0, second_mask = 0;
  // The time of day list for daily and coarser rules; minute/second expansions for hourly and
  // minutely ones.
  std::vector<int> timeset;
  // Filled after counting: the wall time of the COUNT-th occurrence.
  std::optional<int64_t> last_wall;
};

// Everything a parsed set knows. start_wall has no initial value, so parse must reject text
// without a DTSTART before anything reads it.
struct RecurrenceSet::Data {
  TimeZone zone;       // the zone of the start time
  int64_t start_wall;  // DTSTART as a wall-clock time of `zone`
  std::vector<RecurrenceRule> rules, exrules;
  std::vector<int64_t> rdates, exdates;  // instants, sorted
};

namespace {

// ---- text parsing ----

std::optional<int64_t> parse_int(std::string_view s) {
  // Accepts an optional sign followed by digits only; an empty string or a lone sign gives none.
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Twelve digits at most keep the value below 10^12, so the multiplication below cannot overflow.
  if (s.empty() || s.size() > 12) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

// A DATE or DATE-TIME value.
struct DateValue {
  CivilFields f;
  bool is_date = false;
  bool utc = false;
};

// Accepts three shapes: 19970902, 19970902T090000 and 19970902T090000Z, with the T and Z in either
// case. The length decides which one is being read, and other lengths are errors.
std::expected<DateValue, Error> parse_date_value(std::string_view v) {
  v = text::trim_ascii_space(v);
  DateValue out;
  // Reads n digits at pos, or gives none when the text is too short or holds another character, so
  // callers need no length check of their own.
  auto digits = [&](size_t pos, size_t n) -> std::optional<int> {
    if (pos + n > v.size()) return std::nullopt;
    int x = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (v[i] < '0' || v[i] > '9') return std::nullopt;
      x = x * 10 + (v[i] - '0');
    }
    return x;
  };
  auto bad = [&]() { return parse_error("invalid date or date-time `" + std::string(v) + "`"); };
  auto y = digits(0, 4), mo = digits(4, 2), d = digits(6, 2);
  if (!y || !mo || !d) return bad();
  // The time fields start at zero, so a bare date stands for midnight.
  out.f = {*y, *mo, *d, 0, 0, 0};
  if (v.size() == 8) {
    out.is_date = true;
  } else {
    if (v.size() < 15 || (v[8] != 'T' && v[8] != 't')) return bad();
    auto h = digits(9, 2), mi = digits(11, 2), s = digits(13, 2);
    if (!h || !mi || !s) return bad();
    out.f.hour = *h;
    out.f.minute = *mi;
    out.f.second = *s;
    if (v.size() == 16 && (v[15] == 'Z' || v[15] == 'z')) out.utc = true;
    else if (v.size() != 15) return bad();
  }
  // The month is tested before days_in_month is called with it. A year 0000 and a second of 60 are
  // both refused.
  if (out.f.year < 1 || out.f.month < 1 || out.f.month > 12 || out.f.day < 1 ||
      out.f.day > days_in_month(out.f.year, out.f.month) || out.f.hour > 23 || out.f.minute > 59 ||
      out.f.second > 59)
    return bad();
  return out;
}

struct Params {
  std::optional<std::string> tzid;
  bool value_date = false;
};

// Reads the parameters after a property name, as in DTSTART;TZID=Europe/Paris. Anything other than
// TZID or VALUE is an error, so that a parameter with an effect on the meaning is not silently
// dropped.
std::expected<Params, Error> parse_params(std::string_view name, const std::vector<std::string_view>& parts) {
  Params p;
  // parts[0] is the property name itself.
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string_view prm = parts[i];
    const size_t eq = prm.find('=');
    if (eq == std::string_view::npos) return parse_error("invalid parameter `" + std::string(prm) + "` of " + std::string(name));
    const std::string key = text::ascii_upper(prm.substr(0, eq));
    std::string_view val = prm.substr(eq + 1);
    if (key == "TZID") {
      // A quoted zone name is looked up without its quotes.
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      p.tzid = std::string(val);
    } else if (key == "VALUE") {
      const std::string u = text::ascii_upper(val);
      if (u == "DATE") p.value_date = true;
      else if (u != "DATE-TIME") return parse_error("unsupported VALUE=" + std::string(val) + " of " + std::string(name));
    } else {
      return parse_error("unsupported parameter " + key + " of " + std::string(name));
    }
  }
  return p;
}

// The instant and wall time of a date value: UTC values are instants; others are local times of
// their TZID zone, or of `fallback`.
struct Resolved {
  int64_t instant;
  int64_t wall;  // in the zone the value was read in
};

std::expected<TimeZone, Error> zone_of(const Params& p, const TimeZone& fallback) {
  if (!p.tzid) return fallback;
  auto z = load_zone(*p.tzid);
  if (!z) return parse_error("unknown TZID `" + *p.tzid + "`");
  return *z;
}

// Rule occurrences and local RDATE and EXDATE values are all converted here, so skipped and
// repeated hours are treated alike and a local EXDATE in the same zone meets the occurrence with
// the same wall time.
int64_t wall_to_instant(const TimeZone& z, int64_t wall) { return z.resolve(wall).first; }

// Reads a comma-separated list into sorted, distinct values. One bad or empty item fails the whole
// list.
std::expected<std::vector<int>, Error> int_list(std::string_view key, std::string_view val, int lo, int hi,
                                               bool allow_negative) {
  std::vector<int> out;
  for (std::string_view item : text::split(val, ',')) {
    auto v = parse_int(text::trim_ascii_space(item));
    // With negatives allowed the range is mirrored: 1 to 31 also admits -31 to -1. Zero is left to
    // the next line.
    const bool ok = v && ((*v >= lo && *v <= hi) || (allow_negative && *v <= -lo && *v >= -hi)) && *v != 0;
    // Zero counts only where the range starts at zero, so BYHOUR=0 is valid and BYMONTHDAY=0 is
    // not.
    const bool zero_ok = v && *v == 0 && lo == 0;
    if (!ok && !zero_ok)
      return validation_error("invalid " + std::string(key) + " value `" + std::string(item) + "`");
    out.push_back(static_cast<int>(*v));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Expects upper case, which parse_rule has already applied; gives -1 for an unknown code.
int weekday_code(std::string_view s) {
  static constexpr std::array<std::string_view, 7> kNames = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  for (int i = 0; i < 7; ++i)
    if (s == kNames[i]) return i;
  return -1;
}

// Reads the parts in whatever order they come. Checks that involve two parts wait until after the
// loop, when all of them are known.
std::expected<RecurrenceRule, Error> parse_rule(std::string_view value, const TimeZone& zone) {
  RecurrenceRule r;
  bool have_freq = false;
  std::vector<std::string> seen;
  // Kept as text because whether a numbered weekday is allowed depends on FREQ, which may come
  // later in the rule.
  std::optional<std::string> byday_text;
  for (std::string_view part : text::split(text::trim_ascii_space(value), ';')) {
    part = text::trim_ascii_space(part);
    // Tolerates a trailing or doubled semicolon.
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) return parse_error("invalid rule part `" + std::string(part) + "`");
    const std::string key = text::ascii_upper(text::trim_ascii_space(part.substr(0, eq)));
    const std::string val = text::ascii_upper(text::trim_ascii_space(part.substr(eq + 1)));
    // Without this check a repeated part would silently replace the first one.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return parse_error(key + " is given twice");
    seen.push_back(key);
    if (key == "FREQ") {
      static constexpr std::array<std::string_view, 7> kFreqs = {"YEARLY", "MONTHLY", "WEEKLY", "DAILY",
                                                                 "HOURLY", "MINUTELY", "SECONDLY"};
      auto it = std::find(kFreqs.begin(), kFreqs.end(), val);
      if (it == kFreqs.end()) return parse_error("invalid FREQ `" + val + "`");
      // The index is cast straight to Freq, so the names above must stay in the order of the enum.
      r.freq = static_cast<Freq>(it - kFreqs.begin());
      have_freq = true;
    } else if (key == "INTERVAL") {
      auto v = parse_int(val);
      if (!v || *v < 1) return validation_error("INTERVAL must be a whole number of at least 1");
      r.interval = *v;
    } else if (key == "COUNT") {
      auto v = parse_int(val);
      if (!v || *v < 1) return validation_error("COUNT must be a whole number of at least 1");
      r.count = *v;
    } else if (key == "UNTIL") {
      auto d = parse_date_value(val);
      if (!d) return std::unexpected(d.error());
      // A bare date gives midnight at its start: UNTIL=19971224 still admits 09:00 on the 23rd but
      // not 09:00 on the 24th.
      const int64_t secs = seconds_from_fields(d->f);
      if (d->utc) r.until_utc = secs;
      else r.until_wall = secs;
    } else if (key == "WKST") {
      const int w = weekday_code(val);
      if (w < 0) return parse_error("invalid WKST `" + val + "`");
      r.wkst = w;
    } else if (key == "BYDAY") {
      byday_text = val;
    } else {
      struct Spec {
        const char* name;
        std::vector<int>* out;
        int lo, hi;
        bool neg;
      };
      // One row per list part: its target, its range and whether counting from the end with
      // negative values is allowed.
      const Spec specs[] = {
          {"BYSECOND", &r.bysecond, 0, 59, false}, {"BYMINUTE", &r.byminute, 0, 59, false},
          {"BYHOUR", &r.byhour, 0, 23, false},     {"BYMONTHDAY", &r.bymonthday, 1, 31, true},
          {"BYYEARDAY", &r.byyearday, 1, 366, true}, {"BYWEEKNO", &r.byweekno, 1, 53, true},
          {"BYMONTH", &r.bymonth, 1, 12, false},   {"BYSETPOS", &r.bysetpos, 1, 366, true},
      };
      const Spec* spec = nullptr;
      for (const Spec& s : specs)
        if (key == s.name) spec = &s;
      if (!spec) return parse_error("unknown rule part " + key);
      auto list = int_list(key, val, spec->lo, spec->hi, spec->neg);
      if (!list) return std::unexpected(list.error());
      *spec->out = std::move(*list);
    }
  }
  if (!have_freq) return validation_error("FREQ is required");
  if (r.count && (r.until_utc || r.until_wall)) return validation_error("COUNT and UNTIL cannot both be given");
  if (byday_text) {
    for (std::string_view item : text::split(*byday_text, ',')) {
      item = text::trim_ascii_space(item);
      if (item.size() < 2) return validation_error("invalid BYDAY value `" + std::string(item) + "`");
      // The last two characters are the weekday and whatever precedes them is the number: -1FR
      // gives weekday 4 and n = -1.
      const int wd = weekday_code(item.substr(item.size() - 2));
      if (wd < 0) return validation_error("invalid BYDAY value `" + std::string(item) + "`");
      const std::string_view num = item.substr(0, item.size() - 2);
      if (num.empty()) {
        r.byweekday.push_back(wd);
        continue;
      }
      auto n = parse_int(num);
      if (!n || *n == 0 || *n > 53 || *n < -53) return validation_error("invalid BYDAY value `" + std::string(item) + "`");
      if (r.freq != kMonthly && r.freq != kYearly)
        return validation_error("BYDAY with an occurrence number needs FREQ=MONTHLY or FREQ=YEARLY");
      // No weekday falls more than five times in a month, while a year can hold 53.
      if (r.freq == kMonthly && (*n > 5 || *n < -5))
        return validation_error("invalid BYDAY value `" + std::string(item) + "` for FREQ=MONTHLY");
      r.bynweekday.emplace_back(wd, static_cast<int>(*n));
    }
    std::sort(r.byweekday.begin(), r.byweekday.end());
    r.byweekday.erase(std::unique(r.byweekday.begin(), r.byweekday.end()), r.byweekday.end());
  }
  if (!r.byweekno.empty() && r.freq != kYearly) return validation_error("BYWEEKNO needs FREQ=YEARLY");
  if (!r.byyearday.empty() && (r.freq == kMonthly || r.freq == kWeekly || r.freq == kDaily))
    return validation_error("BYYEARDAY cannot be used with FREQ=DAILY, WEEKLY or MONTHLY");
  if (!r.bymonthday.empty() && r.freq == kWeekly) return validation_error("BYMONTHDAY cannot be used with FREQ=WEEKLY");
  if (!r.bysetpos.empty() && r.bymonth.empty() && r.bymonthday.empty() && r.byyearday.empty() && r.byweekno.empty() &&
      !byday_text && r.byhour.empty() && r.byminute.empty() && r.bysecond.empty())
    return validation_error("BYSETPOS needs another BYxxx rule part");
  // Split BYMONTHDAY into positive and negative days.
  std::vector<int> pos, neg;
  // The input is sorted, so both halves stay sorted: -1,1,15 becomes {1, 15} and {-1}. The split
  // comes after the checks above, which look at the joint list.
  for (int d : r.bymonthday) (d > 0 ? pos : neg).push_back(d);
  r.bymonthday = pos;
  r.bynmonthday = neg;
  (void)zone;
  return r;
}

// ---- expansion ----

// Completes a rule with the defaults its start time gives (RFC 5545: missing parts are taken
// from DTSTART).
void complete_rule(RecurrenceRule& r, int64_t start_wall) {
  // Must run once per rule, after parsing, because it appends to timeset. With a start on Tuesday
  // 1997-09-02 and no day parts, a yearly rule gets month 9 and day 2, a monthly one day 2, and a
  // weekly one Tuesday.
  const CivilFields f = fields_from_seconds(start_wall);
  const int64_t sday = floor_div(start_wall, kSecondsPerDay);
  // A single part that selects days is enough to switch the defaults off; otherwise the start's
  // day would narrow the rule further.
  if (r.byweekno.empty() && r.byyearday.empty() && r.bymonthday.empty() && r.bynmonthday.empty() &&
      r.byweekday.empty() && r.bynweekday.empty()) {
    if (r.freq == kYearly) {
      if (r.bymonth.empty()) r.bymonth = {f.month};
      r.bymonthday = {f.day};
    } else if (r.freq == kMonthly) {
      r.bymonthday = {f.day};
    } else if (r.freq == kWeekly) {
      r.byweekday = {weekday_mon0(sday)};
    }
  }
  // These comparisons lean on the enum running from coarse to fine. A unit at or below the rule's
  // own frequency gets no default, as it would otherwise turn into a limit: an hourly rule must
  // not be tied to the start's hour.
  if (r.byhour.empty() && r.freq < kHourly) r.byhour = {f.hour};
  if (r.byminute.empty() && r.freq < kMinutely) r.byminute = {f.minute};
  if (r.bysecond.empty() && r.freq < kSecondly) r.bysecond = {f.second};
  // Bit numbers are the values themselves, so bit 0 of month_mask stays clear and a mask of zero
  // can mean no limit.
  for (int m : r.bymonth) r.month_mask |= 1u << m;
  for (int h : r.byhour) r.hour_mask |= 1u << h;
  for (int m : r.byminute) r.minute_mask |= uint64_t{1} << m;
  for (int s : r.bysecond) r.second_mask |= uint64_t{1} << s;
  // The expansion list of times within one period.
  if (r.freq <= kDaily) {
    // Seconds since midnight for each combination: BYHOUR=9,17 with BYMINUTE=0,30 and second 0
    // gives 32400, 34200, 61200 and 63000.
    for (int h : r.byhour)
      for (int m : r.byminute)
        for (int s : r.bysecond) r.timeset.push_back(h * 3600 + m * 60 + s);
  } else if (r.freq == kHourly) {
    // Here the entries are offsets from the start of the hour; BYHOUR acts as a limit in the walk
    // instead.
    for (int m : r.byminute)
      for (int s : r.bysecond) r.timeset.push_back(m * 60 + s);
  } else if (r.freq == kMinutely) {
    for (int s : r.bysecond) r.timeset.push_back(s);
  } else {
    // A single zero offset lets the shared loop emit the second itself.
    r.timeset.push_back(0);
  }
  std::sort(r.timeset.begin(), r.timeset.end());
}

// Needs v sorted in ascending order.
bool contains(const std::vector<int>& v, int x) { return std::binary_search(v.begin(), v.end(), x); }

// Week number (weeks starting on `wkst`, week 1 holding at least four days of its year) and the
// number of weeks of that week-year.
struct WeekNo {
  int64_t year;
  int week;
  int weeks_in_year;
};

// Gives the first day of week 1 as a day number.
int64_t week1_start(int64_t year, int wkst) {
  const int64_t jan1 = days_from_civil(year, 1, 1);
  const int wd = weekday_mon0(jan1);
  int64_t start = jan1 - ((wd - wkst + 7) % 7);  // the week start on or before Jan 1
  // 2021-01-01 is a Friday: with Monday weeks its week began four days earlier and holds only
  // three days of 2021, so week 1 starts on January 4.
  if (jan1 - start >= 4) start += 7;              // fewer than four days of the year in that week
  return start;
}

// A day near New Year may belong to the week-year before or after its calendar year, so both
// neighbours are tried. With Monday weeks 2021-01-01 lies before January 4, falls back to
// week-year 2020 and comes out as week 53 of 53.
WeekNo week_number(int64_t days, int wkst) {
  const CivilDate d = civil_from_days(days);
  int64_t wy = d.year;
  int64_t s = week1_start(wy, wkst);
  if (days < s) {
    --wy;
    s = week1_start(wy, wkst);
  } else {
    const int64_t next = week1_start(wy + 1, wkst);
    if (days >= next) {
      ++wy;
      s = next;
    }
  }
  const int64_t next = week1_start(wy + 1, wkst);
  return {wy, static_cast<int>((days - s) / 7 + 1), static_cast<int>((next - s) / 7)};
}

// Lists the occurrences of one completed rule in wall-clock order. Periods (years, months, weeks,
// days or sub-daily units) are numbered p = 0, 1, 2 from the one holding the start, INTERVAL units
// apart, which lets a walk begin near any time without replaying the earlier ones.
class Expander {
 public:
  Expander(const RecurrenceRule& r, int64_t start_wall) : r_(r), start_wall_(start_wall) {
    start_day_ = floor_div(start_wall, kSecondsPerDay);
    const CivilFields f = fields_from_seconds(start_wall);
    y0_ = f.year;
    // Months are counted from year 0, so that stepping by INTERVAL crosses year ends with plain
    // addition.
    m0_ = f.year * 12 + (f.month - 1);
    // The week start on or before the start day. For Tuesday 1997-09-02 this is September 1 with
    // Monday weeks and August 31 with Sunday weeks, which matters once INTERVAL skips weeks.
    ws0_ = start_day_ - ((weekday_mon0(start_day_) - r.wkst + 7) % 7);
    unit_ = r.freq == kHourly ? 3600 : r.freq == kMinutely ? 60 : 1;
    u0_ = floor_div(start_wall, unit_);
  }

  // Calls emit(wall) for every occurrence wall time >= max(`from_wall`, start) in ascending
  // order, until emit returns false, the rule ends or the budget runs out.
  template <typename Emit>
  void walk(int64_t from_wall, Budget& b, Emit&& emit) const {
    from_wall = std::max(from_wall, start_wall_);
    // A rule that has ended (its COUNT reached or its UNTIL passed) has nothing more to walk.
    if ((r_.last_wall && from_wall > *r_.last_wall) || (r_.until_wall && from_wall > *r_.until_wall)) return;
    // The last second of the year 9999.
    const int64_t end_wall = days_from_civil(kLastYear + 1, 1, 1) * kSecondsPerDay - 1;
    // Filters one candidate. True means go on, also for a time dropped for being too early; false
    // comes together with stop set and ends the whole walk.
    auto accept = [&](int64_t w, bool& stop) {
      // Early times are dropped here, after BYSETPOS has picked, so the positions do not shift
      // with the point a search starts from.
      if (w < from_wall) return true;
      if (w > end_wall || (r_.last_wall && w > *r_.last_wall) || (r_.until_wall && w > *r_.until_wall)) {
        stop = true;
        return false;
      }
      if (!emit(w)) {
        stop = true;
        return false;
      }
      return true;
    };
    if (r_.freq >= kHourly) return walk_subdaily(from_wall, end_wall, b, accept);
    int64_t p = first_period(from_wall);
    std::vector<int64_t> days;
    while (b.spend()) {
      int64_t first_day, last_day;
      if (!period_days(p, first_day, last_day)) return;
      if (first_day * kSecondsPerDay > end_wall) return;
      // first_period starts one period early, so a period that ends before from_wall is passed
      // over here.
      if (last_day * kSecondsPerDay + kSecondsPerDay - 1 < from_wall) {
        ++p;
        continue;
      }
      // Skip periods that no allowed month touches.
      if (r_.month_mask && (r_.freq == kWeekly || r_.freq == kDaily)) {
        // A week touches at most two months, so looking at its first and last day is enough.
        const CivilDate a = civil_from_days(first_day), z = civil_from_days(last_day);
        if (!((r_.month_mask >> a.month) & 1) && !((r_.month_mask >> z.month) & 1)) {
          int64_t y = a.year;
          int m = a.month + 1;
          // Ends because month_mask is not zero here; it wraps into the next year after December.
          while (true) {
            if (m > 12) {
              m = 1;
              ++y;
            }
            if ((r_.month_mask >> m) & 1) break;
            ++m;
          }
          const int64_t target = days_from_civil(y, m, 1);
          const int64_t span = r_.freq == kWeekly ? 7 * r_.interval : r_.interval;
          const int64_t base = r_.freq == kWeekly ? ws0_ : start_day_;
          // Rounding down lands on the last period that starts on or before the target, which for
          // a week may already contain it. The p + 1 guarantees progress when a long interval
          // rounds back to the current period.
          p = std::max(p + 1, (target - base) / span);
          continue;
        }
      }
      days.clear();
      for (int64_t dd = first_day; dd <= last_day;) {
        if (!b.spend()) return;
        if (r_.month_mask) {
          const CivilDate c = civil_from_days(dd);
          if (!((r_.month_mask >> c.month) & 1)) {
            // Goes to the first of the next month: from March 10 it adds 31 - 10 + 1 = 22 days.
            dd += days_in_month(c.year, c.month) - c.day + 1;
            continue;
          }
        }
        if (day_ok(dd)) days.push_back(dd);
        ++dd;
      }
      bool stop = false;
      const int64_t tn = static_cast<int64_t>(r_.timeset.size());
      if (!r_.bysetpos.empty()) {
        std::vector<int64_t> picked;
        // BYSETPOS numbers all day and time pairs of the period in order. With 3 days and 2 times
        // the total is 6, and -1 becomes index 5: the third day at the second time.
        const int64_t total = static_cast<int64_t>(days.size()) * tn;
        for (int pos : r_.bysetpos) {
          const int64_t idx = pos > 0 ? pos - 1 : total + pos;
          // A position the period does not have is skipped, and other positions still count.
          if (idx < 0 || idx >= total) continue;
          picked.push_back(days[idx / tn] * kSecondsPerDay + r_.timeset[idx % tn]);
        }
        std::sort(picked.begin(), picked.end());
        // A positive and a negative position can pick the same time, which would otherwise be
        // counted twice towards COUNT.
        picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
        for (int64_t w : picked)
          if (!accept(w, stop) && stop) return;
      } else {
        for (int64_t dd : days)
          for (int t : r_.timeset) {
            if (!b.spend()) return;
            if (!accept(dd * kSecondsPerDay + t, stop) && stop) return;
          }
      }
      ++p;
    }
  }

 private:
  // Estimates the period holding from_wall and steps one back, never below zero; the walk skips
  // what is too early. With a start in 1997, INTERVAL=2 and a search from 2024, 27 / 2 = 13 gives
  // p = 12, the year 2021.
  int64_t first_period(int64_t from_wall) const {
    const int64_t day = floor_div(from_wall, kSecondsPerDay);
    const CivilDate d = civil_from_days(day);
    int64_t p = 0;
    switch (r_.freq) {
      case kYearly: p = (d.year - y0_) / r_.interval; break;
      case kMonthly: p = (d.year * 12 + d.month - 1 - m0_) / r_.interval; break;
      case kWeekly: p = (day - ws0_) / (7 * r_.interval); break;
      case kDaily: p = (day - start_day_) / r_.interval; break;
      default: break;
    }
    return std::max<int64_t>(0, p - 1);
  }

  // Gives the first and last day of period p, or false once p lies past the calendar's end. The
  // 128-bit sums allow for very large intervals.
  bool period_days(int64_t p, int64_t& first, int64_t& last) const {
    switch (r_.freq) {
      case kYearly: {
        const __int128 y = static_cast<__int128>(y0_) + static_cast<__int128>(p) * r_.interval;
        if (y > kLastYear) return false;
        first = days_from_civil(static_cast<int64_t>(y), 1, 1);
        last = days_from_civil(static_cast<int64_t>(y) + 1, 1, 1) - 1;
        return true;
      }
      case kMonthly: {
        const __int128 m = static_cast<__int128>(m0_) + static_cast<__int128>(p) * r_.interval;
        if (m > (kLastYear + 1) * 12) return false;
        const int64_t mi = static_cast<int64_t>(m);
        const int64_t y = floor_div(mi, 12);
        const int mo = static_cast<int>(mi - y * 12) + 1;
        first = days_from_civil(y, mo, 1);
        last = first + days_in_month(y, mo) - 1;
        // An empty range makes the day loop do nothing while the walk still moves on to the next
        // month.
        if (r_.month_mask && !((r_.month_mask >> mo) & 1)) last = first - 1;  // empty
        return true;
      }
      case kWeekly: {
        const __int128 s = static_cast<__int128>(ws0_) + static_cast<__int128>(p) * 7 * r_.interval;
        if (s > days_from_civil(kLastYear + 1, 1, 1)) return false;
        first = static_cast<int64_t>(s);
        last = first + 6;
        // The first week begins at the start day, so BYSETPOS does not count days before it. First
        // months and years, by contrast, are numbered from their own first day.
        if (p == 0) first = start_day_;
        return true;
      }
      default: {
        const __int128 s = static_cast<__int128>(start_day_) + static_cast<__int128>(p) * r_.interval;
        if (s > days_from_civil(kLastYear + 1, 1, 1)) return false;
        first = last = static_cast<int64_t>(s);
        return true;
      }
    }
  }

  // Whether day `dd` passes the day-level rule parts, with the n-th weekday counted within the
  // period's year or month.
  bool day_ok(int64_t dd) const {
    // All the parts present must agree, while the values within one part are alternatives.
    // Negative values are tested by turning the day into its distance from the end.
    const CivilDate d = civil_from_days(dd);
    if (r_.month_mask && !((r_.month_mask >> d.month) & 1)) return false;
    const int wd = weekday_mon0(dd);
    // A day that misses the plain weekdays may still match a numbered one, so it is refused here
    // only when there are none.
    if (!r_.byweekday.empty() && !contains(r_.byweekday, wd)) {
      if (r_.bynweekday.empty()) return false;
    }
    if (!r_.bynweekday.empty()) {
      // Plain and numbered weekdays add up: BYDAY=MO,-1FR takes each Monday and also the last
      // Friday.
      bool plain = contains(r_.byweekday, wd);
      bool nth = false;
      int64_t first, last;
      // For a yearly rule 2MO means the second Monday of the year, unless BYMONTH is given; then
      // it is counted within each month.
      if (r_.freq == kYearly && r_.bymonth.empty()) {
        first = days_from_civil(d.year, 1, 1);
        last = days_from_civil(d.year + 1, 1, 1) - 1;
      } else {
        first = days_from_civil(d.year, d.month, 1);
        last = first + days_in_month(d.year, d.month) - 1;
      }
      for (const auto& [w, n] : r_.bynweekday) {
        if (w != wd) continue;
        // The 15th of a month gives 14 / 7 + 1 = 3, the third such weekday. From the end, the 25th
        // of a 31-day month gives 6 / 7 + 1 = 1, which matches -1.
        if (n > 0 && (dd - first) / 7 + 1 == n) nth = true;
        if (n < 0 && (last - dd) / 7 + 1 == -n) nth = true;
      }
      if (!plain && !nth) return false;
    }
    if (!r_.bymonthday.empty() || !r_.bynmonthday.empty()) {
      const int dim = days_in_month(d.year, d.month);
      // The last day of a month gives -1 (31 - 31 - 1). A month without the wanted day has no
      // occurrence; nothing is moved to a neighbouring day.
      if (!contains(r_.bymonthday, d.day) && !contains(r_.bynmonthday, d.day - dim - 1)) return false;
    }
    if (!r_.byyearday.empty()) {
      const int64_t jan1 = days_from_civil(d.year, 1, 1);
      const int yd = static_cast<int>(dd - jan1 + 1);
      const int ylen = is_leap_year(d.year) ? 366 : 365;
      if (!contains(r_.byyearday, yd) && !contains(r_.byyearday, yd - ylen - 1)) return false;
    }
    if (!r_.byweekno.empty()) {
      // The week comes from the day itself, so 2021-01-01 passes for BYWEEKNO=53, and for -1 as
      // well (53 - 53 - 1).
      const WeekNo w = week_number(dd, r_.wkst);
      if (!contains(r_.byweekno, w.week) && !contains(r_.byweekno, w.week - w.weeks_in_year - 1)) return false;
    }
    return true;
  }

  template <typename Accept>
  void walk_subdaily(int64_t from_wall, int64_t end_wall, Budget& b, Accept&& accept) const {
    const int64_t I = r_.interval;
    // Grid index p: unit u0 + p * I.
    int64_t p = std::max<int64_t>(0, floor_div(from_wall, unit_) - u0_) / I;
    // Begins one grid step early; the check against from_wall below moves it forward again.
    p = std::max<int64_t>(0, p - 1);
    std::vector<int64_t> picked;
    // A value no real day has, so the first unit always triggers a day check. The result is then
    // reused for all units of that day.
    int64_t cached_day = INT64_MIN;
    bool cached_ok = false;
    while (b.spend()) {
      const __int128 u128 = static_cast<__int128>(u0_) + static_cast<__int128>(p) * I;
      if (u128 * unit_ > end_wall) return;
      const int64_t u = static_cast<int64_t>(u128);
      const int64_t pstart = u * unit_;
      const int64_t day = floor_div(pstart, kSecondsPerDay);
      // Moves to the first grid point starting at or after wall, and always at least one step on.
      // It keeps the phase of the start: with u0 = 100, an interval of 7 and a target unit of 130,
      // p becomes 5, which is unit 135.
      auto jump_to = [&](int64_t wall) { p = std::max(p + 1, ceil_div(ceil_div(wall, unit_) - u0_, I)); };
      if (pstart + unit_ - 1 < from_wall) {
        // The earliest unit start that can still reach from_wall: for an hourly rule and 10:30:00
        // this is 09:30:01, which rounds up to the 10:00 unit.
        jump_to(from_wall - unit_ + 1);
        continue;
      }
      if (day != cached_day) {
        cached_day = day;
        cached_ok = day_ok(day);
      }
      if (!cached_ok) {
        jump_to((day + 1) * kSecondsPerDay);
        continue;
      }
      const int sod = static_cast<int>(pstart - day * kSecondsPerDay);
      const int h = sod / 3600, mi = sod / 60 % 60, s = sod % 60;
      if (r_.hour_mask && !((r_.hour_mask >> h) & 1)) {
        int nh = h + 1;
        while (nh < 24 && !((r_.hour_mask >> nh) & 1)) ++nh;
        // With no allowed hour left nh is 24, which is the next midnight.
        jump_to(day * kSecondsPerDay + nh * 3600);
        continue;
      }
      // Hourly rules skip this test because their minutes are already expanded in timeset. An nm
      // of 60 leads to the next hour.
      if (r_.freq >= kMinutely && r_.minute_mask && !((r_.minute_mask >> mi) & 1)) {
        int nm = mi + 1;
        while (nm < 60 && !((r_.minute_mask >> nm) & 1)) ++nm;
        jump_to(day * kSecondsPerDay + h * 3600 + nm * 60);
        continue;
      }
      if (r_.freq == kSecondly && r_.second_mask && !((r_.second_mask >> s) & 1)) {
        ++p;
        continue;
      }
      bool stop = false;
      // The day and the limits hold for the whole unit at this point, so BYSETPOS chooses among
      // the timeset entries alone.
      const int64_t tn = static_cast<int64_t>(r_.timeset.size());
      if (!r_.bysetpos.empty()) {
        picked.clear();
        for (int pos : r_.bysetpos) {
          const int64_t idx = pos > 0 ? pos - 1 : tn + pos;
          if (idx < 0 || idx >= tn) continue;
          picked.push_back(pstart + r_.timeset[idx]);
        }
        std::sort(picked.begin(), picked.end());
        picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
        for (int64_t w : picked)
          if (!accept(w, stop) && stop) return;
      } else {
        for (int t : r_.timeset) {
          if (!b.spend()) return;
          if (!accept(pstart + t, stop) && stop) return;
        }
      }
      ++p;
    }
  }

  // Held by reference: the rule must outlive the expander and stay unchanged during a walk.
  const RecurrenceRule& r_;
  int64_t start_wall_, start_day_, y0_, m0_, ws0_, unit_, u0_;
};

// The smallest and largest offsets in force within two days of `at`. A wall time maps to an
// instant with one of the offsets in force within a day of that instant (a skipped time takes the
// offset before its gap), so these bound the wall times that can stand for instants near `at`.
std::pair<int64_t, int64_t> offsets_near(const TimeZone& z, int64_t at) {
  // Starts from the offset in force two days earlier and widens the range with each transition up
  // to two days later. Without a transition both ends are equal.
  int64_t lo = z.offset_at(at - 2 * kSecondsPerDay), hi = lo;
  for (int64_t t = at - 2 * kSecondsPerDay;;) {
    auto tr = z.next_transition(t);
    if (!tr || tr->at > at + 2 * kSecondsPerDay) break;
    lo = std::min(lo, tr->off_after);
    hi = std::max(hi, tr->off_after);
    t = tr->at;
  }
  return {lo, hi};
}

// The smallest occurrence instant >= from of one rule. Wall times map to instants monotonically
// except around a skipped hour, so the walk starts early enough for a wall time in a gap just
// before `from` (it stands for an instant after the gap) or in the second pass of a repeated hour
// after it, and after the first hit goes on while a later wall time could still give an earlier
// instant.
std::optional<int64_t> rule_first_at_or_after(const RecurrenceRule& r, const RecurrenceSet::Data& d, int64_t from,
                                              Budget& b) {
  // Spares the walk when the UTC limit has already passed.
  if (r.until_utc && from > *r.until_utc) return std::nullopt;
  const TimeZone& z = d.zone;
  std::optional<int64_t> best;
  int64_t stop_wall = INT64_MAX;
  Expander ex(r, d.start_wall);
  // Adding the smallest offset gives the earliest wall time that can stand for from, so no
  // candidate is missed around a zone change.
  ex.walk(from + offsets_near(z, from).first, b, [&](int64_t w) {
    if (w > stop_wall) return false;
    const int64_t inst = wall_to_instant(z, w);
    if (r.until_utc && inst > *r.until_utc) return false;
    // The early start brings in wall times whose instants still lie before from.
    if (inst < from) return true;
    if (!best || inst < *best) {
      best = inst;
      // No wall time beyond best + the largest offset near it maps below best.
      stop_wall = inst + offsets_near(z, inst).second;
    }
    return true;
  });
  return best;
}

// Walks from the start while last_wall is still unset, so COUNT does not limit its own counting.
// Dates removed by EXDATE or EXRULE still use up the count, as does a time shared with another
// rule. If the budget or the calendar ends first, the last time reached becomes the rule's end.
void count_rule(RecurrenceRule& r, const RecurrenceSet::Data& d, Budget& b) {
  if (!r.count) return;
  int64_t n = 0;
  std::optional<int64_t> last;
  const int64_t want = std::min(*r.count, kMaxCount);
  Expander ex(r, d.start_wall);
  ex.walk(d.start_wall, b, [&](int64_t w) {
    last = w;
    return ++n < want;
  });
  // No occurrence at all within the limits: the rule has none.
  r.last_wall = last ? *last : d.start_wall - 1;
}

// Counts every COUNT of the set within one budget for the whole set.
void count_rules(RecurrenceSet::Data& d) {
  int64_t left = kSetCountBudget;
  int64_t rules = 0;
  for (auto* list : {&d.rules, &d.exrules})
    for (const RecurrenceRule& r : *list) rules += r.count ? 1 : 0;
  for (auto* list : {&d.rules, &d.exrules})
    for (RecurrenceRule& r : *list) {
      if (!r.count) continue;
      // Four counted rules start with a share of 250,000. If the first uses 10,000, the next gets
      // 990,000 / 3 = 330,000. The divisor includes the rule at hand, so it is never zero.
      const int64_t share = std::min(kRuleCountBudget, left / rules--);
      Budget b{share};
      count_rule(r, d, b);
      // An overrun leaves b.left negative; the clamp charges no more than the share.
      left -= share - std::max<int64_t>(b.left, 0);
    }
}

}  // namespace

// Works in two stages because DTSTART may come after the lines that depend on its zone and time.
// DTSTART is not itself an occurrence unless a rule or an RDATE yields it.
std::expected<RecurrenceSet, Error> RecurrenceSet::parse(std::string_view text, const TimeZone& zone) {
  auto data = std::make_shared<Data>();
  data->zone = zone;
  bool have_start = false;
  struct PendingRule {
    bool ex;
    std::string value;
  };
  std::vector<PendingRule> pending;
  struct PendingDates {
    bool ex;
    Params params;
    std::string value;
  };
  std::vector<PendingDates> dates;
  for (std::string_view line : text::split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim_ascii_space(line);
    if (line.empty()) continue;
    std::string_view head, value;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      // A line without a colon is taken as a bare rule, so FREQ=DAILY means the same as
      // RRULE:FREQ=DAILY.
      head = "RRULE";
      value = line;
    } else {
      head = line.substr(0, colon);
      value = line.substr(colon + 1);
    }
    const std::vector<std::string_view> parts = text::split(head, ';');
    const std::string name = text::ascii_upper(text::trim_ascii_space(parts[0]));
    auto params = parse_params(name, parts);
    if (!params) return std::unexpected(params.error());
    if (name == "DTSTART") {
      if (have_start) return parse_error("DTSTART is given twice");
      auto dv = parse_date_value(value);
      if (!dv) return std::unexpected(dv.error());
      const int64_t secs = seconds_from_fields(dv->f);
      if (dv->utc) {
        if (params->tzid) return parse_error("a UTC DTSTART cannot have a TZID");
        // A UTC start replaces the caller's zone for the whole set, including local RDATE and
        // EXDATE values without a TZID.
        data->zone = TimeZone();
        data->start_wall = secs;
      } else {
        auto z = zone_of(*params, zone);
        if (!z) return std::unexpected(z.error());
        data->zone = *z;
        data->start_wall = secs;
      }
      have_start = true;
    } else if (name == "RRULE" || name == "EXRULE") {
      if (parts.size() > 1) return parse_error(name + " takes no parameters");
      // Tested before adding, so exactly kMaxRuleLines are accepted, RRULE and EXRULE taken
      // together.
      if (pending.size() == kMaxRuleLines)
        return validation_error("a recurrence set holds at most " + std::to_string(kMaxRuleLines) +
                                " RRULE and EXRULE lines");
      pending.push_back({name == "EXRULE", std::string(value)});
    } else if (name == "RDATE" || name == "EXDATE") {
      dates.push_back({name == "EXDATE", *params, std::string(value)});
    } else {
      return parse_error("unsupported property `" + name + "`");
    }
  }
  if (!have_start) return parse_error("DTSTART is missing");
  for (const auto& pr : pending) {
    auto r = parse_rule(pr.value, data->zone);
    if (!r) return std::unexpected(r.error());
    complete_rule(*r, data->start_wall);
    (pr.ex ? data->exrules : data->rules).push_back(std::move(*r));
  }
  // Dates without a TZID are read in the zone of DTSTART, which is final by now. Each property may
  // carry several dates separated by commas.
  for (const auto& pd : dates) {
    for (std::string_view item : text::split(pd.value, ',')) {
      auto dv = parse_date_value(item);
      if (!dv) return std::unexpected(dv.error());
      const int64_t secs = seconds_from_fields(dv->f);
      int64_t inst;
      if (dv->utc) {
        inst = secs;
      } else {
        auto z = zone_of(pd.params, data->zone);
        if (!z) return std::unexpected(z.error());
        inst = wall_to_instant(*z, secs);
      }
      (pd.ex ? data->exdates : data->rdates).push_back(inst);
    }
  }
  // Exclusions alone produce nothing, so at least one source of occurrences is demanded.
  if (data->rules.empty() && data->rdates.empty()) return validation_error("an RRULE or an RDATE is required");
  std::sort(data->rdates.begin(), data->rdates.end());
  data->rdates.erase(std::unique(data->rdates.begin(), data->rdates.end()), data->rdates.end());
  // Sorted for the binary search in first_at_or_after; duplicates do no harm there.
  std::sort(data->exdates.begin(), data->exdates.end());
  // Comes last because counting needs completed rules, the start time and the zone.
  count_rules(*data);
  RecurrenceSet set;
  set.data_ = std::move(data);
  return set;
}

const TimeZone& RecurrenceSet::zone() const { return data_->zone; }

// Takes the earliest candidate of all rules and RDATEs, tests it against the exclusions and, if it
// is excluded, starts again one second later. An instant given by several sources is one
// occurrence.
std::optional<int64_t> RecurrenceSet::first_at_or_after(int64_t from) const {
  const Data& d = *data_;
  // Every occurrence lies within the years 1 to 9999; outside them only the bounds matter.
  const int64_t last = days_from_civil(kLastYear + 1, 1, 1) * kSecondsPerDay + kSecondsPerDay;
  if (from > last) return std::nullopt;
  from = std::max(from, min_calendar_second());
  Budget b{kQueryBudget};
  // Each excluded candidate moves the search on by one; the budget bounds the whole query.
  for (int guard = 0; guard < 100'000; ++guard) {
    std::optional<int64_t> best;
    for (const RecurrenceRule& r : d.rules) {
      auto t = rule_first_at_or_after(r, d, from, b);
      if (t && (!best || *t < *best)) best = t;
      // With the budget gone a rule may have been cut short, so best might be later than the true
      // answer; none is returned instead.
      if (b.left < 0) return std::nullopt;
    }
    auto it = std::lower_bound(d.rdates.begin(), d.rdates.end(), from);
    if (it != d.rdates.end() && (!best || *it < *best)) best = *it;
    if (!best) return std::nullopt;
    bool excluded = std::binary_search(d.exdates.begin(), d.exdates.end(), *best);
    for (size_t i = 0; i < d.exrules.size() && !excluded; ++i) {
      // The candidate is excluded if the first occurrence of the EXRULE at or after it is the
      // candidate itself.
      auto t = rule_first_at_or_after(d.exrules[i], d, *best, b);
      if (t && *t == *best) excluded = true;
      if (b.left < 0) return std::nullopt;
    }
    if (!excluded) return best;
    // Keeps the addition below from overflowing.
    if (*best == INT64_MAX) return std::nullopt;
    from = *best + 1;
    // Charges each round a fixed amount, so a long run of excluded RDATEs ends too. At 8 units a
    // round, 150,000 allow at most 18,750 rounds, fewer than the loop's own limit.
    if (!b.spend(8)) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tolvane_core::schedule
