/*
 * Parses cron text into bit masks, one bit per allowed value, and searches forwards or backwards
 * for a wall-clock second that fits them. Parsing splits the text into fields and their comma
 * lists; plain values, ranges and steps go through one shared routine, while the L, W and # day
 * forms get masks of their own, resolved against a concrete month when a day is tested. The
 * searches walk day by day but jump over years and months that are not allowed, then pick the time
 * of day from the masks. Years proved to hold no match are remembered by their place in the
 * 400-year cycle, so a pattern that can never match still ends the search.
 */
#include "core/schedule/cron.hpp"

#include <algorithm>
#include <bit>
#include <bitset>

#include "core/schedule/calendar.hpp"
#include "core/text.hpp"

namespace tolvane_core::schedule {

namespace {

constexpr int kMinCronYear = 1;
constexpr int kMaxCronYear = 9999;

enum class Field { Second, Minute, Hour, DayOfMonth, Month, DayOfWeek, Year };

// `lo` and `hi` are inclusive; `name` goes into the error messages.
struct FieldInfo {
  const char* name;
  int lo, hi;
};

FieldInfo info(Field f) {
  switch (f) {
    case Field::Second: return {"seconds", 0, 59};
    case Field::Minute: return {"minutes", 0, 59};
    case Field::Hour: return {"hours", 0, 23};
    case Field::DayOfMonth: return {"day of month", 1, 31};
    case Field::Month: return {"month", 1, 12};
    // Both 0 and 7 are accepted for Sunday; the callers fold 7 to 0 before setting a bit, so the
    // weekday masks use bits 0 to 6.
    case Field::DayOfWeek: return {"day of week", 0, 7};
    case Field::Year: return {"year", kMinCronYear, kMaxCronYear};
  }
  return {"", 0, 0};
}

constexpr const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                   "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr const char* kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

using Err = std::unexpected<std::string>;

Err component(std::string msg) { return Err("Component error: " + std::move(msg)); }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number or (for months and weekdays) a name. `range_end` makes SUN stand for 7.
std::expected<int, std::string> value(Field f, std::string_view s, bool range_end) {
  const FieldInfo fi = info(f);
  if (all_digits(s)) {
    // Six digits at most keeps the sum below far from overflowing an int; leading zeros count
    // towards the six.
    if (s.size() > 6) return component("value " + std::string(s) + " is out of range for the " + fi.name + " field");
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    if (v < fi.lo || v > fi.hi)
      return component("value " + std::to_string(v) + " is out of range for the " + fi.name + " field (" +
                       std::to_string(fi.lo) + "-" + std::to_string(fi.hi) + ")");
    return v;
  }
  if (f == Field::Month)
    for (int i = 0; i < 12; ++i)
      if (s == kMonths[i]) return i + 1;
  // SUN becomes 7 at the end of a range so that FRI-SUN reads as 5-7 and does not run backwards;
  // elsewhere it is 0.
  if (f == Field::DayOfWeek)
    for (int i = 0; i < 7; ++i)
      if (s == kDays[i]) return (i == 0 && range_end) ? 7 : i;
  return component("invalid value `" + std::string(s) + "` in the " + fi.name + " field");
}

std::expected<int, std::string> step_value(Field f, std::string_view s) {
  if (!all_digits(s) || s.size() > 6) return component("invalid step `" + std::string(s) + "` in the " + info(f).name + " field");
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  // A zero step would keep the loop in plain_item from ever ending.
  if (v == 0) return component(std::string("a step of 0 in the ") + info(f).name + " field never advances");
  return v;
}

// Calls `set(v)` for every value of one list item of a plain field (no L, W or #).
template <typename Set>
std::expected<void, std::string> plain_item(Field f, std::string_view item, Set&& set) {
  const FieldInfo fi = info(f);
  const int hi = f == Field::DayOfWeek ? 7 : fi.hi;
  auto parts = text::split(item, '/');
  if (parts.size() > 2) return component("invalid step in `" + std::string(item) + "`");
  int step = 1;
  const bool stepped = parts.size() == 2;
  if (stepped) {
    auto st = step_value(f, parts[1]);
    if (!st) return std::unexpected(st.error());
    step = *st;
  }
  const std::string_view base = parts[0];
  int lo, top;
  // `?` means the same as `*`, but is accepted in the two day fields alone; elsewhere it falls
  // through to value(), which rejects it.
  if (base == "*" || (base == "?" && (f == Field::DayOfMonth || f == Field::DayOfWeek))) {
    lo = fi.lo;
    top = f == Field::DayOfWeek ? 6 : hi;
  } else {
    auto range = text::split(base, '-');
    if (range.size() > 2 || range[0].empty()) return component("invalid range `" + std::string(base) + "` in the " + fi.name + " field");
    auto a = value(f, range[0], false);
    if (!a) return std::unexpected(a.error());
    lo = *a;
    if (range.size() == 2) {
      auto b = value(f, range[1], true);
      if (!b) return std::unexpected(b.error());
      top = *b;
      if (top < lo)
        return component("range `" + std::string(base) + "` in the " + fi.name + " field runs backwards");
    } else {
      // A single value with a step runs on to the end of the field: 10/20 in minutes gives 10, 30,
      // 50. Weekdays stop at 6, or 2/5 would go on from Tuesday to 7 and add Sunday.
      top = stepped ? (f == Field::DayOfWeek ? 6 : hi) : lo;
    }
  }
  // Weekday 7 is folded to 0 here, so 5-7 sets 5, 6 and 0.
  for (int v = lo; v <= top; v += step) set(f == Field::DayOfWeek && v == 7 ? 0 : v);
  return {};
}


// Lowest set bit at or above `from`, or nothing. With bits 0 and 30 set, from = 1 gives 30. The
// early return matters because shifting a 64-bit value by 64 is undefined.
std::optional<int> lowest_bit(uint64_t mask, int from) {
  if (from >= 64) return std::nullopt;
  const uint64_t m = from <= 0 ? mask : mask & (~uint64_t{0} << from);
  if (m == 0) return std::nullopt;
  return std::countr_zero(m);
}

// Highest set bit at or below `upto`, or nothing. The time loops pass -1 after using bit 0, which
// ends them; 63 and above take the whole mask, as the shift by upto + 1 would reach 64.
std::optional<int> highest_bit(uint64_t mask, int upto) {
  if (upto < 0) return std::nullopt;
  const uint64_t m = upto >= 63 ? mask : mask & ((uint64_t{1} << (upto + 1)) - 1);
  if (m == 0) return std::nullopt;
  return 63 - std::countl_zero(m);
}

// The weekday (Monday to Friday) nearest to `day` within its month.
int nearest_weekday(int64_t year, int month, int day) {
  // `day` must exist in the month: day_matches checks that before calling, since day 31 of a
  // 30-day month would be given the weekday of the next month's first day.
  const int dim = days_in_month(year, month);
  const int wd = weekday_from_days(days_from_civil(year, month, day));
  if (wd == 6) return day == 1 ? 3 : day - 1;     // Saturday: Friday before, or Monday after the 1st
  if (wd == 0) return day == dim ? day - 2 : day + 1;  // Sunday: Monday after, or Friday before the last
  return day;
}

// The Gregorian calendar, weekdays included, repeats every 400 years, so whether an allowed year
// holds a match depends only on its remainder modulo 400. A search marks the remainders of the
// allowed years it has scanned in full without a match: years with a marked remainder are passed
// over, and once all 400 are marked nothing can match. A search thus scans at most 401 years,
// however wide its range.
class BarrenYears {
 public:
  // `whole` is true when the search starts at the very edge of the year. After a start in mid-year
  // the part already behind it is unscanned and could hold a match, so that year must not be
  // marked.
  BarrenYears(int64_t year, bool whole) : year_(year), whole_(whole) {}
  int64_t year() const { return year_; }
  // The search moves on to `year`, leaving the current one (`allowed`: whether the year field
  // allows it) without a match. False when no year can match any more.
  bool move_to(int64_t year, bool allowed) {
    // Years the year field excludes are not marked, because they were skipped rather than scanned
    // and say nothing about allowed years with the same remainder.
    if (whole_ && allowed && !marked(year_)) {
      marked_.set(index(year_));
      ++count_;
    }
    year_ = year;
    whole_ = true;
    return count_ < kCycle;
  }
  bool marked(int64_t year) const { return marked_[index(year)]; }

 private:
  static constexpr int kCycle = 400;
  // floor_mod keeps the index within 0 to 399 for negative years too.
  static size_t index(int64_t year) { return static_cast<size_t>(floor_mod(year, kCycle)); }
  std::bitset<kCycle> marked_;
  int count_ = 0;
  int64_t year_;
  bool whole_;  // the search has covered the current year from its start (or, going back, end)
};

}  // namespace

// Returns the pattern or the message of the first error met. Input is trimmed and upper-cased
// first, so names and nicknames work in either case. Five fields run from minutes to weekday, six
// put seconds in front, and seven add the year at the end.
std::expected<CronPattern, std::string> CronPattern::parse(std::string_view text, bool day_or) {
  std::string t = text::ascii_upper(text::trim_ascii_space(text));
  if (t.empty()) return Err("Pattern cannot be empty.");
  // Nicknames are expanded before the character check, which does not allow `@`.
  if (t[0] == '@') {
    if (t == "@YEARLY" || t == "@ANNUALLY") t = "0 0 1 1 *";
    else if (t == "@MONTHLY") t = "0 0 1 * *";
    else if (t == "@WEEKLY") t = "0 0 * * 0";
    else if (t == "@DAILY") t = "0 0 * * *";
    else if (t == "@HOURLY") t = "0 * * * *";
    else return Err("Invalid pattern: unknown nickname `" + t + "`.");
  }
  for (char c : t) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == ',' || c == '-' || c == '*' ||
                    c == '/' || c == '?' || c == '#' || text::is_ascii_space(c);
    if (!ok) return Err(std::string("Pattern contains illegal characters: `") + c + "`");
  }
  // The fields are views into `t`, so `t` must stay unchanged from here on.
  std::vector<std::string_view> fields;
  {
    std::string_view sv(t);
    size_t i = 0;
    while (i < sv.size()) {
      while (i < sv.size() && text::is_ascii_space(sv[i])) ++i;
      const size_t start = i;
      while (i < sv.size() && !text::is_ascii_space(sv[i])) ++i;
      if (i > start) fields.push_back(sv.substr(start, i - start));
    }
  }
  if (fields.size() < 5 || fields.size() > 7) return Err("Invalid pattern: Pattern must have between 5 and 7 fields.");
  // Without a seconds field the pattern fires at second 0: `30 9 * * 1` is read as `0 30 9 * * 1`.
  if (fields.size() == 5) fields.insert(fields.begin(), "0");

  CronPattern p;
  p.day_or_ = day_or;
  const Field order[] = {Field::Second, Field::Minute, Field::Hour, Field::DayOfMonth, Field::Month, Field::DayOfWeek};
  for (int fi = 0; fi < 6; ++fi) {
    const Field f = order[fi];
    const std::string_view text_f = fields[fi];
    if (f == Field::DayOfMonth) p.dom_star_ = text_f == "*" || text_f == "?";
    if (f == Field::DayOfWeek) p.dow_star_ = text_f == "*" || text_f == "?";
    for (std::string_view item : text::split(text_f, ',')) {
      if (item.empty()) return component(std::string("empty list element in the ") + info(f).name + " field");
      if (f == Field::DayOfMonth) {
        // Bit n of dom_last_off_ stands for n days before the end of the month, so L is bit 0 and
        // L-3 is bit 3, the 28th in a month of 31 days.
        if (item == "L") { p.dom_last_off_ |= 1; continue; }
        // This has to come before the W suffix test below, which would pass `L` to value() and
        // fail.
        if (item == "LW") { p.dom_last_weekday_ = true; continue; }
        if (item.size() > 2 && item.substr(0, 2) == "L-") {
          // At most two digits may follow `L-`, so stoi cannot overflow, and the limit of 30 below
          // keeps the shift inside 32 bits.
          if (!all_digits(item.substr(2)) || item.size() > 4) return component("invalid offset in `" + std::string(item) + "`");
          const int n = std::stoi(std::string(item.substr(2)));
          if (n > 30) return component("offset in `" + std::string(item) + "` is out of range (0-30)");
          p.dom_last_off_ |= 1u << n;
          continue;
        }
        if (item.size() > 1 && item.back() == 'W') {
          auto v = value(f, item.substr(0, item.size() - 1), false);
          if (!v) return std::unexpected(v.error());
          // 15W sets bit 15; which day that means is worked out per month in day_matches.
          p.dom_nearest_ |= 1u << *v;
          continue;
        }
      }
      if (f == Field::DayOfWeek) {
        if (const size_t h = item.find('#'); h != std::string_view::npos) {
          auto d = value(f, item.substr(0, h), false);
          if (!d) return std::unexpected(d.error());
          const std::string_view n = item.substr(h + 1);
          if (!all_digits(n) || n.size() != 1 || n[0] < '1' || n[0] > '5')
            return component("the occurrence in `" + std::string(item) + "` must be 1 to 5");
          // FRI#2 sets bit 2 in the entry for weekday 5. The remainder modulo 7 makes 7#1 and 0#1
          // the same Sunday.
          p.dow_nth_[*d % 7] |= static_cast<uint8_t>(1u << (n[0] - '0'));
          continue;
        }
        // 5L is the last Friday of the month. A lone L does not enter here and is rejected by
        // value() through plain_item.
        if (item.size() > 1 && item.back() == 'L') {
          auto d = value(f, item.substr(0, item.size() - 1), false);
          if (!d) return std::unexpected(d.error());
          p.dow_last_ |= static_cast<uint8_t>(1u << (*d % 7));
          continue;
        }
      }
      // Values are OR-ed into the masks, so overlapping items such as 1-5,3 do no harm. Seconds
      // and minutes reach 59 and need a 64-bit shift.
      auto r = plain_item(f, item, [&](int v) {
        switch (f) {
          case Field::Second: p.seconds_ |= uint64_t{1} << v; break;
          case Field::Minute: p.minutes_ |= uint64_t{1} << v; break;
          case Field::Hour: p.hours_ |= 1u << v; break;
          case Field::DayOfMonth: p.dom_ |= 1u << v; break;
          case Field::Month: p.months_ |= static_cast<uint16_t>(1u << v); break;
          case Field::DayOfWeek: p.dow_ |= static_cast<uint8_t>(1u << v); break;
          default: break;
        }
      });
      if (!r) return std::unexpected(r.error());
    }
  }
  if (fields.size() == 7 && fields[6] != "*" && fields[6] != "?") {
    p.any_year_ = false;
    for (std::string_view item : text::split(fields[6], ',')) {
      if (item.empty()) return component("empty list element in the year field");
      auto r = plain_item(Field::Year, item, [&](int v) { p.years_.push_back(v); });
      if (!r) return std::unexpected(r.error());
    }
    // year_ok, next_year and prev_year use binary searches, which need sorted years, and
    // last_wall_second takes the last entry as the greatest.
    std::sort(p.years_.begin(), p.years_.end());
    p.years_.erase(std::unique(p.years_.begin(), p.years_.end()), p.years_.end());
  }
  return p;
}

bool CronPattern::year_ok(int64_t y) const {
  return any_year_ || std::binary_search(years_.begin(), years_.end(), y);
}

// Smallest allowed year at or after `y`; nothing when the list is used up.
std::optional<int64_t> CronPattern::next_year(int64_t y) const {
  if (any_year_) return y;
  auto it = std::lower_bound(years_.begin(), years_.end(), y);
  if (it == years_.end()) return std::nullopt;
  return *it;
}

// Greatest allowed year at or before `y`: upper_bound finds the first later year, and the one
// before it is the answer.
std::optional<int64_t> CronPattern::prev_year(int64_t y) const {
  if (any_year_) return y;
  auto it = std::upper_bound(years_.begin(), years_.end(), y);
  if (it == years_.begin()) return std::nullopt;
  return *(it - 1);
}

// An upper bound for matches, not a match itself: with years 2025 and 2030 it is 2030-12-31
// 23:59:59. Nothing is returned when the years are open-ended.
std::optional<int64_t> CronPattern::last_wall_second() const {
  if (any_year_ || years_.empty()) return std::nullopt;
  return days_from_civil(years_.back() + 1, 1, 1) * 86400 - 1;
}

// `days` must be the day count of the same date, as the weekday is taken from it. The plain masks
// are tried first, and the month length is computed when a special form needs it.
bool CronPattern::day_matches(int64_t year, int month, int day, int64_t days) const {
  bool dom = (dom_ >> day) & 1;
  int dim = 0;
  if (!dom && (dom_last_off_ || dom_nearest_ || dom_last_weekday_)) {
    dim = days_in_month(year, month);
    if (dom_last_off_ && dim - day < 31 && ((dom_last_off_ >> (dim - day)) & 1)) dom = true;
    if (!dom && dom_nearest_) {
      // m &= m - 1 clears the lowest set bit, so each W target is tried in turn. A target the
      // month lacks, such as 31W in April, is passed over.
      for (uint32_t m = dom_nearest_; m && !dom; m &= m - 1) {
        const int target = std::countr_zero(m);
        if (target <= dim && nearest_weekday(year, month, target) == day) dom = true;
      }
    }
    if (!dom && dom_last_weekday_) dom = nearest_weekday(year, month, dim) == day;
  }
  const int wd = weekday_from_days(days);
  bool dow = (dow_ >> wd) & 1;
  // Days 1-7 are the first occurrence of their weekday, 8-14 the second: day 14 gives 13 / 7 + 1 =
  // 2 and day 15 gives 3.
  if (!dow && dow_nth_[wd] && ((dow_nth_[wd] >> ((day - 1) / 7 + 1)) & 1)) dow = true;
  if (!dow && ((dow_last_ >> wd) & 1)) {
    if (!dim) dim = days_in_month(year, month);
    // The weekday is the month's last when a week later falls outside it: in 30 days, the 24th
    // qualifies (31 > 30) and the 23rd does not.
    dow = day + 7 > dim;
  }
  // A starred field has to drop out before the OR, or its full mask would make every day match.
  // With both restricted, 13 and FRI mean the 13th or a Friday under day_or_, and otherwise just a
  // Friday the 13th.
  if (dom_star_ && dow_star_) return true;
  if (dom_star_) return dow;
  if (dow_star_) return dom;
  return day_or_ ? (dom || dow) : (dom && dow);
}

// Earliest allowed second of the day at or after h:m:s. The minute and second limits hold only
// while the hour and minute are still the starting ones: from 10:45 with hours 10,12 and minutes
// 0,30, hour 10 has nothing left and the result is 12:00.
std::optional<int> CronPattern::next_time(int h, int m, int s) const {
  for (auto hh = lowest_bit(hours_, h); hh; hh = lowest_bit(hours_, *hh + 1)) {
    const int m0 = *hh == h ? m : 0;
    for (auto mm = lowest_bit(minutes_, m0); mm; mm = lowest_bit(minutes_, *mm + 1)) {
      const int s0 = (*hh == h && *mm == m) ? s : 0;
      if (auto ss = lowest_bit(seconds_, s0)) return *hh * 3600 + *mm * 60 + *ss;
    }
  }
  return std::nullopt;
}

// Mirror of next_time: latest allowed second at or before h:m:s, with minutes and seconds starting
// again from 59 once an earlier hour or minute is taken.
std::optional<int> CronPattern::prev_time(int h, int m, int s) const {
  for (auto hh = highest_bit(hours_, h); hh; hh = highest_bit(hours_, *hh - 1)) {
    const int m0 = *hh == h ? m : 59;
    for (auto mm = highest_bit(minutes_, m0); mm; mm = highest_bit(minutes_, *mm - 1)) {
      const int s0 = (*hh == h && *mm == m) ? s : 59;
      if (auto ss = highest_bit(seconds_, s0)) return *hh * 3600 + *mm * 60 + *ss;
    }
  }
  return std::nullopt;
}

bool CronPattern::matches(int64_t wall) const {
  const CivilFields f = fields_from_seconds(wall);
  return year_ok(f.year) && ((months_ >> f.month) & 1) && ((hours_ >> f.hour) & 1) &&
         ((minutes_ >> f.minute) & 1) && ((seconds_ >> f.second) & 1) &&
         day_matches(f.year, f.month, f.day, floor_div(wall, 86400));
}

// First match in the inclusive range from..until. `days`, `d` and `sod` describe one position and
// must move together; after each jump `sod` returns to 0, since only the first day may start
// partway through.
std::optional<int64_t> CronPattern::next_match(int64_t from, int64_t until) const {
  // An empty month mask would make countr_zero below return the mask's width instead of a month.
  if (from > until || months_ == 0) return std::nullopt;
  int64_t days = floor_div(from, 86400);
  int sod = static_cast<int>(from - days * 86400);
  CivilDate d = civil_from_days(days);
  const int64_t last_day = floor_div(until, 86400);
  BarrenYears barren(d.year, d.month == 1 && d.day == 1 && sod == 0);
  while (days <= last_day) {
    if (d.year != barren.year()) {
      // For 30 February from mid-2024, the years 2025 to 2424 get marked, and the move to 2425
      // finds all 400 remainders used and stops.
      if (!barren.move_to(d.year, year_ok(barren.year()))) return std::nullopt;
      if (barren.marked(d.year)) {
        auto y = next_year(d.year + 1);
        while (y && barren.marked(*y)) y = next_year(*y + 1);
        if (!y) return std::nullopt;
        d = {*y, 1, 1};
        days = days_from_civil(d.year, 1, 1);
        sod = 0;
        continue;
      }
    }
    if (!year_ok(d.year)) {
      auto y = next_year(d.year + 1);
      if (!y) return std::nullopt;
      d = {*y, 1, 1};
      days = days_from_civil(d.year, 1, 1);
      sod = 0;
      continue;
    }
    if (!((months_ >> d.month) & 1)) {
      auto mo = lowest_bit(months_, d.month + 1);
      // With months 3 and 9, a position in October finds no later month and moves to 1 March of
      // the next year.
      d = mo ? CivilDate{d.year, *mo, 1} : CivilDate{d.year + 1, std::countr_zero(months_), 1};
      days = days_from_civil(d.year, d.month, 1);
      sod = 0;
      continue;
    }
    if (day_matches(d.year, d.month, d.day, days)) {
      // No time left on a matching day is no failure: the search goes on with the next day from
      // midnight.
      if (auto t = next_time(sod / 3600, sod / 60 % 60, sod % 60)) {
        const int64_t w = days * 86400 + *t;
        // Days and times are visited in rising order, so if this match lies past `until`, all
        // later ones do too.
        return w <= until ? std::optional<int64_t>(w) : std::nullopt;
      }
    }
    ++days;
    sod = 0;
    if (++d.day > days_in_month(d.year, d.month)) {
      d.day = 1;
      if (++d.month > 12) d = {d.year + 1, 1, 1};
    }
  }
  return std::nullopt;
}

// Last match in the inclusive range lowest..from, walking backwards. Jumps land on the last day of
// a year or month with `sod` at 86399, so that the whole day is still open to prev_time.
std::optional<int64_t> CronPattern::prev_match(int64_t from, int64_t lowest) const {
  if (from < lowest || months_ == 0) return std::nullopt;
  int64_t days = floor_div(from, 86400);
  int sod = static_cast<int>(from - days * 86400);
  CivilDate d = civil_from_days(days);
  const int64_t first_day = floor_div(lowest, 86400);
  BarrenYears barren(d.year, d.month == 12 && d.day == 31 && sod == 86399);
  while (days >= first_day) {
    if (d.year != barren.year()) {
      if (!barren.move_to(d.year, year_ok(barren.year()))) return std::nullopt;
      if (barren.marked(d.year)) {
        auto y = prev_year(d.year - 1);
        while (y && barren.marked(*y)) y = prev_year(*y - 1);
        if (!y) return std::nullopt;
        d = {*y, 12, 31};
        days = days_from_civil(d.year, 12, 31);
        sod = 86399;
        continue;
      }
    }
    if (!year_ok(d.year)) {
      auto y = prev_year(d.year - 1);
      if (!y) return std::nullopt;
      d = {*y, 12, 31};
      days = days_from_civil(d.year, 12, 31);
      sod = 86399;
      continue;
    }
    if (!((months_ >> d.month) & 1)) {
      auto mo = highest_bit(months_, d.month - 1);
      // Without an earlier allowed month in this year, the year before is entered at its highest
      // allowed month: with months 3 and 9, February 2025 leads to 30 September 2024.
      const int64_t y = (mo && *mo >= 1) ? d.year : d.year - 1;
      const int m = (mo && *mo >= 1) ? *mo : 63 - std::countl_zero(static_cast<uint64_t>(months_));
      d = {y, m, days_in_month(y, m)};
      days = days_from_civil(d.year, d.month, d.day);
      sod = 86399;
      continue;
    }
    if (day_matches(d.year, d.month, d.day, days)) {
      if (auto t = prev_time(sod / 3600, sod / 60 % 60, sod % 60)) {
        const int64_t w = days * 86400 + *t;
        return w >= lowest ? std::optional<int64_t>(w) : std::nullopt;
      }
    }
    --days;
    sod = 86399;
    // Stepping below day 1 enters the previous month at its last day, so 1 March 2024 is followed
    // by 29 February.
    if (--d.day < 1) {
      if (--d.month < 1) d = {d.year - 1, 12, 31};
      else d.day = days_in_month(d.year, d.month);
    }
  }
  return std::nullopt;
}

}  // namespace tolvane_core::schedule
