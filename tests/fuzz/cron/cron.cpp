// Cron expressions: any text parses or is refused with a detail; a parsed pattern's forward and
// backward searches agree with its matcher, and a schedule's next fire time does not depend on
// when one asks (asking from any instant before a fire gives that fire), also around the zone's
// offset changes. Input: the expression, then optionally a NUL and a flags byte (bit 0: day_or
// off; bits 1-3: the zone) and eight bytes of a reference time.
#include "core/schedule/schedule.hpp"
#include "fuzz.hpp"
#include "zones.hpp"

namespace tolvane_fuzz {

namespace cron_fuzz {

namespace sc = tolvane_core::schedule;

// The wall-clock searches within a few years of `from`.
void check_pattern(const sc::CronPattern& p, std::int64_t from) {
  constexpr std::int64_t kWindow = 4 * 366 * 86400;
  const std::int64_t until = from < sc::max_calendar_second() - kWindow ? from + kWindow : sc::max_calendar_second();
  if (const auto m = p.next_match(from, until)) {
    if (*m < from || *m > until || !p.matches(*m)) return fail("next_match gives a second that does not match");
    if (p.prev_match(*m, from) != m) fail("prev_match misses the match that next_match found");
    if (*m > from && p.prev_match(*m - 1, from)) fail("next_match skipped an earlier match");
  }
  const std::int64_t lowest = from > sc::min_calendar_second() + kWindow ? from - kWindow : sc::min_calendar_second();
  if (const auto m = p.prev_match(from, lowest)) {
    if (*m > from || *m < lowest || !p.matches(*m)) fail("prev_match gives a second that does not match");
  }
}

// A fire found from `after` is the fire found from any instant between them.
void check_schedule(const sc::Compiled& c, std::int64_t after) {
  const auto next = c.next_after(sc::UtcDateTime{after, 0});
  if (!next) return fail("next_after failed on a cron schedule: " + next.error().message());
  if (!*next) return;
  const std::int64_t fire = (*next)->secs;
  if (fire <= after) return fail("next_after gives a time that is not later");
  for (const std::int64_t from : {after + (fire - after) / 2, fire - 1}) {
    const auto again = c.next_after(sc::UtcDateTime{from, 0});
    if (!again || !*again || (*again)->secs != fire)
      fail("the next fire depends on when one asks: from " + std::to_string(after) + " it is " +
           std::to_string(fire) + ", from " + std::to_string(from) + " it is " +
           (again && *again ? std::to_string((*again)->secs) : std::string("none")));
  }
  const auto latest = c.latest_at_or_before(sc::UtcDateTime{fire, 0}, sc::UtcDateTime{after, 0});
  if (!latest || latest->secs != fire) fail("latest_at_or_before misses the fire that next_after found");
  (void)c.next_after(sc::UtcDateTime{fire, 0});
}

// One input, split into its parts.
int run(const Parts& parts) {
  Bytes tail(parts.bytes(1));
  const std::uint8_t flags = tail.u8();
  const bool day_or = (flags & 1) == 0;
  const std::string_view zone = kFuzzZones[(flags >> 1) & 7];
  const std::int64_t at = fuzz_seconds(tail);

  const auto pattern = sc::CronPattern::parse(parts.text(), day_or);
  if (!pattern) return 0;
  check_pattern(*pattern, at);
  const sc::Schedule schedule{sc::Cron{std::string(parts.text()), std::string(zone), day_or}};
  const auto compiled = schedule.compile();
  if (!compiled) {
    fail("a cron text that parses does not compile: " + compiled.error().message());
    return 0;
  }
  const auto& part = std::get<sc::Compiled::CronPart>(compiled->part());
  for (const std::int64_t from : fuzz_references(part.zone, at)) check_schedule(*compiled, from);
  return 0;
}

}  // namespace cron_fuzz

int cron_target(const std::uint8_t* data, std::size_t size) { return cron_fuzz::run(Parts(data, size, 2)); }

}  // namespace tolvane_fuzz
