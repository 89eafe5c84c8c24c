/*
 * Turns a schedule (cron, interval, rrule or continuous) into fire times. Schedule::validate
 * checks the settings and discards the result, while compile parses the pattern and resolves the
 * zone into a Compiled, which answers next_after and, for cron, latest_at_or_before. Cron searches
 * walk the zone from one offset change to the next, matching in wall-clock seconds and converting
 * back to UTC. Intervals are computed from their anchor, and rrules go to RecurrenceSet once the
 * text has been prepared. Failures travel as ScheduleError, whereas an empty optional means that
 * no fire time was found.
 */
#include "core/schedule/schedule.hpp"

#include "core/events.hpp"
#include "core/text.hpp"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>

namespace tolvane_core::schedule {

// ---- errors ----

ScheduleError ScheduleError::bad_cron(std::string text, std::string detail) {
  return {Kind::BadCron, std::move(text), std::move(detail)};
}
ScheduleError ScheduleError::zone_not_found(std::string name) { return {Kind::ZoneNotFound, std::move(name), {}}; }
ScheduleError ScheduleError::interval_not_positive() { return {Kind::IntervalNotPositive, {}, {}}; }
ScheduleError ScheduleError::bad_rrule(std::string message) { return {Kind::BadRRule, {}, std::move(message)}; }
ScheduleError ScheduleError::other(std::string message) { return {Kind::Other, {}, std::move(message)}; }

// Cron and zone errors quote the input held in subject, while rrule and other errors carry their
// whole explanation in detail.
std::string ScheduleError::message() const {
  switch (kind) {
    case Kind::BadCron: return "invalid cron expression " + quoted_form(subject) + ": " + detail;
    case Kind::ZoneNotFound: return "unknown timezone " + quoted_form(subject);
    case Kind::IntervalNotPositive: return "interval must be positive";
    case Kind::BadRRule: return "invalid rrule: " + detail;
    case Kind::Other: return detail;
  }
  return detail;
}

// ---- zones ----

namespace {

// Reads the lead byte to get n, the number of continuation bytes, with -1 for a byte that cannot
// start a character, then checks that each of them has the form 10xxxxxx.
bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const int n = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : -1;
    // Lead bytes 0xc0 and 0xc1 could only encode ASCII in two bytes, so they are refused. The
    // bound rejects a sequence cut off by the end: a two-byte lead at the last index gives i + 1
    // == size. For ASCII, n == 0 raises the limit by one so the last byte passes.
    if (n < 0 || (n == 1 && c < 0xc2) || i + n >= s.size() + (n == 0)) return false;
    for (int k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

// Tries TZ, then the target of /etc/localtime, then UTC. A value that does not load falls through
// to the next source instead of failing.
std::optional<TimeZone> machine_zone() {
  if (const char* tz = std::getenv("TZ"); tz && valid_utf8(tz))
    if (auto z = load_zone(tz)) return z;
  char buf[4096];
  // readlink writes no terminating zero, so the view below is built from the returned length. It
  // returns -1 when the path is not a symlink, and this source is then skipped.
  const ssize_t n = ::readlink("/etc/localtime", buf, sizeof buf);
  if (n > 0) {
    const std::string_view target(buf, static_cast<size_t>(n));
    // The zone name is what follows the 9 characters of the marker:
    // /usr/share/zoneinfo/Europe/Paris gives Europe/Paris.
    const size_t p = target.find("zoneinfo/");
    if (p != std::string_view::npos)
      if (auto z = load_zone(target.substr(p + 9))) return z;
  }
  return load_zone("UTC");
}

}  // namespace

// An absent name, an empty one and "local" mean the machine's zone. Any other name that fails to
// load is an error and never falls back, since a silent change of zone would move the fire times.
std::expected<TimeZone, ScheduleError> resolve_tz(std::optional<std::string_view> name) {
  if (name && !name->empty() && *name != "local") {
    if (auto z = load_zone(*name)) return *z;
    return std::unexpected(ScheduleError::zone_not_found(std::string(*name)));
  }
  if (auto z = machine_zone()) return *z;
  return TimeZone();
}

// ---- parsers ----

std::expected<CronPattern, ScheduleError> parse_cron(std::string_view text, bool day_or) {
  auto p = CronPattern::parse(text, day_or);
  if (!p) return std::unexpected(ScheduleError::bad_cron(std::string(text), p.error()));
  return std::move(*p);
}

// Turns each backslash followed by n into a real line break, then writes the zone into a floating
// start: with Europe/Paris, DTSTART:20240101T090000 becomes
// DTSTART;TZID=Europe/Paris:20240101T090000.
std::string prepare_rrule_text(std::string_view text, std::string_view zone_name) {
  std::string work;
  work.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      work += '\n';
      ++i;
    } else {
      work += text[i];
    }
  }
  bool rewrite = true;
  size_t start = 0;
  while (start <= work.size()) {
    size_t end = work.find('\n', start);
    if (end == std::string::npos) end = work.size();
    std::string_view line(work.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 7) {
      const std::string up = text::ascii_upper(line);
      if (up.rfind("DTSTART", 0) == 0) {
        // The first line that begins with DTSTART decides for the whole text. One that names a
        // TZID or ends in Z already fixes its instant, and adding a zone would contradict it.
        if (up.find("TZID=") != std::string::npos) {
          rewrite = false;
        } else {
          const std::string_view t = text::trim_ascii_space(line);
          if (!t.empty() && (t.back() == 'Z' || t.back() == 'z')) rewrite = false;
        }
        break;
      }
    }
    start = end + 1;
  }
  if (!rewrite) return work;
  // The replacement matches this exact upper-case form, although the scan above ignores case. A
  // start with parameters, such as DTSTART;VALUE=DATE:, therefore passes through unchanged.
  const std::string from = "DTSTART:";
  const std::string to = "DTSTART;TZID=" + std::string(zone_name) + ":";
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t p = work.find(from, pos);
    if (p == std::string::npos) break;
    out.append(work, pos, p - pos);
    out += to;
    pos = p + from.size();
  }
  out.append(work, pos, std::string::npos);
  return out;
}

// The check for DTSTART ignores case and runs on the raw text, before any rewriting. The zone is
// used twice: its name goes into the text, and the zone itself is what the parser reads remaining
// floating times in.
std::expected<RecurrenceSet, ScheduleError> parse_rrule(std::string_view text, const TimeZone& zone) {
  {
    const std::string up = text::ascii_upper(text);
    if (up.find("DTSTART") == std::string::npos)
      return std::unexpected(ScheduleError::bad_rrule("rrule must include DTSTART"));
  }
  const std::string work = prepare_rrule_text(text, zone.name());
  auto set = RecurrenceSet::parse(work, zone);
  if (!set) {
    const char* prefix = set.error().cls == RecurrenceSet::ErrorClass::Parse        ? "RRule parsing error: "
                         : set.error().cls == RecurrenceSet::ErrorClass::Validation ? "RRule validation error: "
                                                                                    : "RRule iterator error: ";
    return std::unexpected(ScheduleError::bad_rrule(prefix + set.error().detail));
  }
  return std::move(*set);
}

// ---- schedule ----

std::string_view Schedule::tag() const {
  // Indexed by the variant's active alternative, so the order here must follow the order of the
  // alternatives in kind.
  static constexpr std::string_view kTags[] = {"cron", "interval", "rrule", "continuous"};
  return kTags[kind.index()];
}

namespace {

// The view points into the schedule's own string, so it must not outlive the schedule.
std::optional<std::string_view> zone_arg(const std::optional<std::string>& z) {
  if (!z) return std::nullopt;
  return std::string_view(*z);
}

}  // namespace

// The zone is checked before the pattern, whereas compile parses a cron pattern first. A cron
// schedule with both wrong thus reports its zone here and its pattern there.
std::expected<void, ScheduleError> Schedule::validate() const {
  if (const auto* c = std::get_if<Cron>(&kind)) {
    auto z = resolve_tz(zone_arg(c->timezone));
    if (!z) return std::unexpected(z.error());
    auto p = parse_cron(c->cron, c->day_or);
    if (!p) return std::unexpected(p.error());
    return {};
  }
  if (const auto* i = std::get_if<Interval>(&kind)) {
    auto z = resolve_tz(zone_arg(i->timezone));
    if (!z) return std::unexpected(z.error());
    // Written as a negated comparison so that NaN is refused too; the delay check below does the
    // same.
    if (!(i->interval > 0)) return std::unexpected(ScheduleError::interval_not_positive());
    return {};
  }
  if (const auto* r = std::get_if<RRule>(&kind)) {
    auto z = resolve_tz(zone_arg(r->timezone));
    if (!z) return std::unexpected(z.error());
    auto s = parse_rrule(r->rrule, *z);
    if (!s) return std::unexpected(s.error());
    return {};
  }
  const auto& c = std::get<Continuous>(kind);
  if (!(c.delay >= 0)) return std::unexpected(ScheduleError::other("a continuous schedule's delay must be zero or more"));
  return {};
}

std::expected<Compiled, ScheduleError> Schedule::compile() const {
  if (const auto* c = std::get_if<Cron>(&kind)) {
    auto p = parse_cron(c->cron, c->day_or);
    if (!p) return std::unexpected(p.error());
    auto z = resolve_tz(zone_arg(c->timezone));
    if (!z) return std::unexpected(z.error());
    return Compiled(Compiled::CronPart{std::move(*p), std::move(*z)});
  }
  if (const auto* i = std::get_if<Interval>(&kind)) {
    // A missing anchor counts as microsecond 0, so the steps are counted from there. The step is
    // copied unchecked, and interval_next refuses one that is not positive.
    const UtcDateTime anchor = from_micros(i->anchor.value_or(0));
    auto z = resolve_tz(zone_arg(i->timezone));
    if (!z) return std::unexpected(z.error());
    return Compiled(Compiled::IntervalPart{i->interval, anchor, std::move(*z)});
  }
  if (const auto* r = std::get_if<RRule>(&kind)) {
    auto z = resolve_tz(zone_arg(r->timezone));
    if (!z) return std::unexpected(z.error());
    auto s = parse_rrule(r->rrule, *z);
    if (!s) return std::unexpected(s.error());
    return Compiled(Compiled::RRulePart{std::move(*s), std::move(*z)});
  }
  return Compiled(Compiled::ContinuousPart{});
}

// Compiles afresh on each call; for repeated queries, keep the result of compile() and ask that.
std::expected<std::optional<UtcDateTime>, ScheduleError> Schedule::next_after(const UtcDateTime& after) const {
  auto c = compile();
  if (!c) return std::unexpected(c.error());
  return c->next_after(after);
}

// ---- fire times ----

namespace {

// 400 * 366 is 146,400 days, 303 more than the 146,097 of a full cycle.
constexpr int64_t kCronHorizonSecs = 400 * 366 * kSecondsPerDay;  // one Gregorian cycle and a margin
// Bounds the loops of cron_next and cron_prev; running out of segments is reported as no fire
// time.
constexpr int64_t kMaxSegments = 4096;

ScheduleError out_of_range() {
  return ScheduleError::other("the next fire time lies beyond the supported calendar range");
}

// The smallest cron fire instant >= a (whole seconds), searching the zone's segments of constant
// offset. A wall-clock time in a repeated hour fires in both passes when the pattern allows every
// hour, otherwise only in the first. A match inside a skipped hour fires once at the end of the gap
// when the pattern restricts the hour; otherwise the skipped times simply do not occur.
std::optional<int64_t> cron_next(const CronPattern& p, const TimeZone& z, int64_t a) {
  // Compares before adding, so the sum cannot pass the end of the calendar. A pattern with a known
  // last time can push the horizon further out, never closer.
  int64_t horizon = a > max_calendar_second() - kCronHorizonSecs ? max_calendar_second() : a + kCronHorizonSecs;
  if (auto last = p.last_wall_second())
    horizon = std::min(max_calendar_second(), std::max(horizon, *last + 2 * kSecondsPerDay));
  const bool every_hour = p.every_hour();
  int64_t s = a;
  bool jumped = false;
  for (int64_t iter = 0; iter < kMaxSegments; ++iter) {
    if (s > horizon) return std::nullopt;
    if (jumped) {
      // Skip the stretch in which the pattern cannot match at all: no wall-clock time before the
      // first match W0 can fire, and no instant before W0 - 2 days can show W0.
      const int64_t from_wall = z.local_seconds(s) - 2 * kSecondsPerDay;
      auto w0 = p.next_match(from_wall, horizon + 2 * kSecondsPerDay);
      if (!w0) return std::nullopt;
      s = std::max(s, *w0 - 2 * kSecondsPerDay);
      if (s > horizon) return std::nullopt;
    }
    jumped = true;
    const int64_t off = z.offset_at(s);
    int64_t wall_from = s + off;
    // After clocks go back, the new segment starts by repeating wall times already searched. Going
    // from +7200 to +3600 at T, it would begin at wall T + 3600; raising the start to T + 7200
    // leaves out the second pass.
    if (!every_hour) {
      if (auto prev = z.prev_transition(s); prev && prev->off_before > prev->off_after)
        wall_from = std::max(wall_from, prev->at + prev->off_before);
    }
    // On the first pass a transition exactly at `a` still counts: a match inside its gap fires
    // at `a` itself.
    const auto tr = z.next_transition(iter == 0 ? s - 1 : s);
    // A zone's first transition can lie far beyond the horizon (for a start long before it).
    const bool last_segment = !tr || tr->at > horizon;
    const int64_t seg_end = last_segment ? horizon : tr->at - 1;
    // The offset is constant up to seg_end, so subtracting it turns the wall match back into an
    // instant.
    if (auto w = p.next_match(wall_from, seg_end + off)) return *w - off;
    if (last_segment) return std::nullopt;
    // Wall times from at + off_before to at + off_after - 1 never occur. Going from +3600 to +7200
    // at 02:00 local, a daily 02:30 lies in that range and fires at the transition, when clocks
    // read 03:00. This comes after the segment search because any match there is earlier.
    if (!every_hour && tr->off_after > tr->off_before &&
        p.next_match(tr->at + tr->off_before, tr->at + tr->off_after - 1))
      return tr->at;
    s = tr->at;
  }
  return std::nullopt;
}

// The largest cron fire instant <= b and >= lowest; the mirror image of cron_next.
std::optional<int64_t> cron_prev(const CronPattern& p, const TimeZone& z, int64_t b, int64_t lowest) {
  const bool every_hour = p.every_hour();
  int64_t s = b;
  bool jumped = false;
  for (int64_t iter = 0; iter < kMaxSegments; ++iter) {
    if (s < lowest) return std::nullopt;
    if (jumped) {
      // Mirrors the jump in cron_next: the two days of slack on either side cover the difference
      // between wall time and UTC.
      auto w0 = p.prev_match(z.local_seconds(s) + 2 * kSecondsPerDay, lowest - 2 * kSecondsPerDay);
      if (!w0) return std::nullopt;
      s = std::min(s, *w0 + 2 * kSecondsPerDay);
      if (s < lowest) return std::nullopt;
    }
    jumped = true;
    const int64_t off = z.offset_at(s);
    const auto prev = z.prev_transition(s);
    const int64_t seg_start = prev ? std::max(prev->at, lowest) : lowest;
    int64_t wall_lo = seg_start + off;
    // If s lies inside the second pass, this lower bound exceeds s + off and nothing matches here;
    // the loop then moves to the segment before, where the first pass is found.
    if (!every_hour && prev && prev->off_before > prev->off_after)
      wall_lo = std::max(wall_lo, prev->at + prev->off_before);
    if (auto w = p.prev_match(s + off, wall_lo)) return *w - off;
    // A transition exactly at lowest still goes on to the gap test, because a fire at that instant
    // is within bounds.
    if (!prev || prev->at < lowest) return std::nullopt;
    if (!every_hour && prev->off_after > prev->off_before &&
        p.next_match(prev->at + prev->off_before, prev->at + prev->off_after - 1))
      return prev->at;
    s = prev->at - 1;
  }
  return std::nullopt;
}

// Checked instant: seconds within the calendar range.
std::expected<std::optional<UtcDateTime>, ScheduleError> instant(int64_t secs, uint32_t nanos) {
  if (!in_calendar(secs)) return std::unexpected(out_of_range());
  return std::optional<UtcDateTime>(UtcDateTime{secs, nanos});
}

std::expected<std::optional<UtcDateTime>, ScheduleError> interval_next(const Compiled::IntervalPart& iv,
                                                                       const UtcDateTime& after) {
  const double s = iv.step;
  if (!(s > 0)) return std::unexpected(ScheduleError::interval_not_positive());
  const UtcDateTime& A = iv.anchor;
  // The anchor is itself a fire. Once it is not later than the given time, the search starts from
  // the steps after it.
  if (A > after) return std::optional<UtcDateTime>(A);

  // Shorter steps count elapsed time and ignore the zone. From one day up, the step is rounded to
  // whole days: 36 hours is 1.5 days and becomes 2.
  if (s < 86400.0) {
    // Fires are A + trunc(k * s * 1e6) microseconds, k >= 1; the answer is the first of them
    // later than `after`, i.e. whose offset exceeds D (after - A, in whole microseconds).
    const __int128 d128 = static_cast<__int128>(to_micros(after)) - to_micros(A);
    const double step_us = s * 1e6;
    auto offset = [&](double k) -> std::optional<int64_t> {
      const double v = std::trunc(k * step_us);
      // The limit lies just below INT64_MAX, so the cast stays defined; the negated test also
      // catches NaN.
      if (!(v < 9.2e18)) return std::nullopt;
      return static_cast<int64_t>(v);
    };
    int64_t off_us;
    if (step_us < 1.0) {
      // Every microsecond carries a fire: the next one is one microsecond on.
      if (d128 >= INT64_MAX) return std::unexpected(out_of_range());
      off_us = static_cast<int64_t>(d128) + 1;
    } else {
      const double e = static_cast<double>(d128) / 1e6;
      // With a 10 s step and 25 s elapsed, floor(2.5) + 1 gives k = 3, a fire at 30 s. At exactly
      // 30 s it gives 4, since the answer must be strictly later.
      double k = std::floor(e / s) + 1;
      auto o = offset(k);
      if (!o) return std::unexpected(out_of_range());
      // Floating-point rounding can land k one step off either way; settle on the first fire
      // later than `after`.
      for (int i = 0; i < 4 && *o <= d128; ++i) {
        k += 1;
        o = offset(k);
        if (!o) return std::unexpected(out_of_range());
      }
      if (*o <= d128) return std::unexpected(ScheduleError::other("no interval fire time could be computed"));
      // Steps back while the fire before is also later than the given time, otherwise that earlier
      // fire would be skipped. k stays at 1 or more because the anchor was handled above.
      for (int i = 0; i < 4 && k > 1; ++i) {
        auto lower = offset(k - 1);
        if (!lower || *lower <= d128) break;
        k -= 1;
        o = lower;
      }
      off_us = *o;
    }
    const __int128 total = static_cast<__int128>(to_micros(A)) + off_us;
    if (total > INT64_MAX) return std::unexpected(out_of_range());
    UtcDateTime out;
    if (!utc_from_micros(static_cast<int64_t>(total), out)) return std::unexpected(out_of_range());
    return std::optional<UtcDateTime>(out);
  }

  // Whole days in the zone, keeping the anchor's local time of day.
  const double rounded = std::round(s / 86400.0);
  const int64_t d = rounded >= 9.2e18 ? INT64_MAX : std::max<int64_t>(1, static_cast<int64_t>(rounded));
  const TimeZone& z = iv.zone;
  const int64_t a_wall = z.local_seconds(A.secs);
  // Floor division keeps the time of day non-negative before 1970: a wall time of -3600 gives day
  // -1 and 82,800 s, or 23:00.
  const int64_t d0 = floor_div(a_wall, kSecondsPerDay);
  const int64_t tod = a_wall - d0 * kSecondsPerDay;
  const int64_t d1 = floor_div(z.local_seconds(after.secs), kSecondsPerDay);
  // Starts at the last step on or before the current local day. With the anchor on day 100, a step
  // of 7 and today 115, k = 2 gives day 114; if that fire has passed, the loop tries 121.
  int64_t k = (d1 - d0) / d;
  if (k < 0) k = 0;
  UtcDateTime prev = A;
  // The Part allows four candidates; a zone that skips whole days can need a few more, and the
  // answer must be later than `after`, so the loop goes on (bounded) until one is.
  for (int tries = 0; tries < 16; ++tries, ++k) {
    __int128 day = static_cast<__int128>(d0) + static_cast<__int128>(k) * d;
    const __int128 wall = day * kSecondsPerDay + tod;
    if (wall > max_calendar_second() || wall < min_calendar_second()) return std::unexpected(out_of_range());
    const int64_t w = static_cast<int64_t>(wall);
    std::optional<int64_t> inst;
    // A local time inside a gap moves on minute by minute to the first one that exists, so 02:30
    // in a gap from 02:00 to 03:00 becomes 03:00.
    for (int minute = 0; minute <= 180 && !inst; ++minute) {
      const TimeZone::Local loc = z.resolve(w + minute * 60);
      if (loc.kind != TimeZone::Local::Kind::Skipped) inst = loc.first;
    }
    // When three hours of minutes are all skipped, the previous candidate stands in. It is not
    // later than the given time, so the loop goes on to the next step.
    UtcDateTime cand = inst ? UtcDateTime{*inst, A.nanos} : prev;
    if (!in_calendar(cand.secs)) return std::unexpected(out_of_range());
    if (cand > after) return std::optional<UtcDateTime>(cand);
    prev = cand;
  }
  return std::unexpected(ScheduleError::other("no interval fire time could be computed"));
}

}  // namespace

std::expected<std::optional<UtcDateTime>, ScheduleError> Compiled::next_after(const UtcDateTime& after) const {
  if (const auto* c = std::get_if<CronPart>(&part_)) {
    if (after.secs >= max_calendar_second()) return std::optional<UtcDateTime>();
    // Cron fires fall on whole seconds, so the first one strictly later than either 10.0 or 10.5
    // is at 11 or after. The guard above keeps this addition inside the calendar.
    auto t = cron_next(c->pattern, c->zone, after.secs + 1);
    if (!t) return std::optional<UtcDateTime>();
    return instant(*t, 0);
  }
  if (const auto* i = std::get_if<IntervalPart>(&part_)) return interval_next(*i, after);
  if (const auto* r = std::get_if<RRulePart>(&part_)) {
    if (after.secs >= max_calendar_second()) return std::optional<UtcDateTime>();
    auto t = r->set.first_at_or_after(after.secs + 1);
    if (!t) return std::optional<UtcDateTime>();
    return instant(*t, 0);
  }
  // A continuous schedule has no fire time of its own, so the answer is none and not an error.
  return std::optional<UtcDateTime>();
}

std::optional<UtcDateTime> Compiled::latest_at_or_before(const UtcDateTime& at, const UtcDateTime& floor) const {
  const auto* c = std::get_if<CronPart>(&part_);
  if (!c) return std::nullopt;
  // Rounds a fractional floor up: with a floor of 100.5, second 100 is too early and 101 is the
  // lowest allowed. The upper end needs no such care, as dropping the fraction of at never goes
  // past it.
  const int64_t lowest = floor.nanos ? floor.secs + 1 : floor.secs;
  auto t = cron_prev(c->pattern, c->zone, at.secs, lowest);
  if (!t) return std::nullopt;
  return UtcDateTime{*t, 0};
}

}  // namespace tolvane_core::schedule
