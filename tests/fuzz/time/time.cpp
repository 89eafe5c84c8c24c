// Time and zone parsing: zone names from outside text, the instants that zones, the calendar and
// the checked arithmetic give, and the date and date-time texts of backfills and of the MCP tools.
// A zone shows each instant at a wall-clock time that resolves back to it, transitions lie where
// the offsets change, calendar conversions and saturating arithmetic agree with exact arithmetic,
// and a date-time read from text renders to text that reads as the same instant. Input: a text (a
// zone name, a date or date-time), then optionally a NUL and a second text (a range's end), then a
// NUL and the bytes of the numbers.
#include "core/schedule/schedule.hpp"
#include "core/time.hpp"
#include "fuzz.hpp"
#include "server/backfill/plan.hpp"
#include "server/mcp/tool.hpp"
#include "zones.hpp"

namespace tolvane_fuzz {

namespace time_fuzz {

namespace core = tolvane_core;
namespace sc = tolvane_core::schedule;
namespace bf = tolvane_server::backfill;

void check_zone_name(std::string_view name) {
  const bool known = sc::is_zone_name(name);
  const auto zone = sc::load_zone(name);
  if (known != zone.has_value()) return fail("is_zone_name and load_zone disagree");
  if (zone && zone->name() != name) fail("a loaded zone has another name");
  if (known) {
    const auto resolved = sc::resolve_tz(name);
    if (!resolved || resolved->name() != name) fail("resolve_tz refuses a zone name that loads");
  }
}

// Every instant shows as a wall-clock time that resolves back to it; the transitions around it
// are where the offset changes.
void check_zone(const sc::TimeZone& zone, std::int64_t t) {
  const std::int64_t wall = zone.local_seconds(t);
  const auto local = zone.resolve(wall);
  using K = sc::TimeZone::Local::Kind;
  if (local.kind == K::Skipped) return fail("a wall-clock time that an instant shows resolves as skipped");
  if (local.kind == K::Unique && local.first != t) fail("a unique wall-clock time resolves to another instant");
  if (local.kind == K::Repeated && local.first != t && local.second != t)
    fail("a repeated wall-clock time resolves to neither instant");
  const std::int64_t offset = zone.offset_at(t);
  if (const auto next = zone.next_transition(t)) {
    if (next->at <= t) fail("next_transition is not later");
    if (zone.offset_at(next->at) != next->off_after || zone.offset_at(next->at - 1) != next->off_before)
      fail("the offsets around a transition are not those it names");
    if (offset != next->off_before) fail("an offset changes before the next transition");
  }
  if (const auto prev = zone.prev_transition(t)) {
    if (prev->at > t) fail("prev_transition is later");
    if (offset != prev->off_after)
      fail("the offset at " + std::to_string(t) + " is not the one that the transition before it set");
  }
}

void check_calendar(std::int64_t secs) {
  const auto fields = sc::fields_from_seconds(secs);
  if (sc::seconds_from_fields(fields) != secs) fail("fields_from_seconds does not round-trip");
  const std::int64_t days = sc::floor_div(secs, 86400);
  const auto date = sc::civil_from_days(days);
  if (sc::days_from_civil(date.year, date.month, date.day) != days) fail("civil_from_days does not round-trip");
  if (date.day < 1 || date.day > sc::days_in_month(date.year, date.month)) fail("a day outside its month");
  const int wd = sc::weekday_from_days(days);
  if (wd < 0 || wd > 6) fail("a weekday outside 0..6");
}

void check_micros(std::int64_t us) {
  sc::UtcDateTime dt;
  if (!sc::utc_from_micros(us, dt)) return;
  if (sc::to_micros(dt) != us) fail("utc_from_micros does not round-trip");
  if (!(sc::from_micros(us) == dt)) fail("from_micros and utc_from_micros differ");
}

std::int64_t clamp128(__int128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

void check_arithmetic(std::int64_t a, std::int64_t b, double secs) {
  const __int128 sum = static_cast<__int128>(a) + b, diff = static_cast<__int128>(a) - b,
                 prod = static_cast<__int128>(a) * b;
  if (core::sat_add(a, b) != clamp128(sum) || core::sat_sub(a, b) != clamp128(diff) ||
      core::sat_mul(a, b) != clamp128(prod))
    fail("saturating arithmetic differs from exact arithmetic");
  if (core::checked_add(a, b).has_value() != (clamp128(sum) == sum) ||
      core::checked_mul(a, b).has_value() != (clamp128(prod) == prod))
    fail("checked arithmetic misses an overflow or refuses a result");
  if (const auto q = core::checked_div(a, b); q && *q != a / b) fail("checked_div gives another quotient");
  (void)core::secs_to_micros(secs);
  (void)core::micros_from_clock(core::ClockReading{a, b});
}

// A date or date-time read from text renders to text that reads as the same instant.
void check_instant_text(std::string_view text) {
  (void)tolvane_server::mcp::parse_instant("at", text);
  const auto at = bf::read_instant(text);
  if (!at) return;
  for (const auto kind : {bf::ValueKind::Date, bf::ValueKind::DateTime}) {
    const std::string shown = bf::render(kind, *at);
    const auto again = bf::read_instant(shown);
    if (!again || bf::render(kind, *again) != shown) fail("a rendered instant does not read back: " + shown);
  }
}

// A range's values, with an interval as planning takes it (a number of seconds; the texts are
// tried too): the step planning hands on is positive and at least a microsecond.
void check_range(std::string_view start, std::string_view end, double secs, bool reverse) {
  (void)bf::interval_seconds(tolvane_core::json::Value(start));
  (void)bf::interval_seconds(tolvane_core::json::Value(end));
  const auto interval = bf::interval_seconds(tolvane_core::json::Value(secs));
  if (!interval) return;
  const auto values = bf::generate_values(reverse ? bf::ValueKind::Date : bf::ValueKind::DateTime, start, end,
                                          *interval, reverse);
  if (!values) return;
  if (values->size() > bf::kMaxValues) fail("a range gives more values than its bound");
  for (const auto& v : *values)
    if (!bf::read_instant(v)) return fail("a range value does not read: " + v);
}

// One input, split into its parts.
int run(const Parts& parts) {
  const std::string_view text = parts.text();
  Bytes numbers(parts.bytes(2));
  const std::uint8_t flags = numbers.u8();
  const std::int64_t secs = fuzz_seconds(numbers);
  const std::int64_t a = numbers.i64(), b = numbers.i64();
  const double d = numbers.f64();

  check_zone_name(text);
  auto zone = sc::load_zone(text);
  if (!zone) zone = sc::load_zone(kFuzzZones[(flags >> 1) & 7]);
  if (zone) check_zone(*zone, secs);
  check_calendar(secs);
  check_micros(a);
  check_arithmetic(a, b, d);
  check_instant_text(text);
  if (const auto end = parts.at(1)) check_range(text, *end, d, flags & 1);
  return 0;
}

}  // namespace time_fuzz

int time_target(const std::uint8_t* data, std::size_t size) { return time_fuzz::run(Parts(data, size, 3)); }

}  // namespace tolvane_fuzz
