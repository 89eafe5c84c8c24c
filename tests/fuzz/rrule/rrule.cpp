// RFC 5545 recurrence sets: any text parses or is refused with a clear error, and the first
// occurrence at or after an instant does not depend on when one asks (asking from any instant
// up to an occurrence gives that occurrence), also around the zone's offset changes. Input: the
// recurrence text (a literal "\n" also breaks lines), then optionally a NUL and a byte whose bits
// 1-3 choose the zone and eight bytes of a reference time.
#include "core/schedule/schedule.hpp"
#include "fuzz.hpp"
#include "zones.hpp"

namespace tolvane_fuzz {

namespace rrule_fuzz {

namespace sc = tolvane_core::schedule;

std::string shown(std::optional<std::int64_t> t) { return t ? std::to_string(*t) : std::string("none"); }

void check_set(const sc::RecurrenceSet& set, std::int64_t from) {
  const auto first = set.first_at_or_after(from);
  if (!first) return;
  if (*first < from) return fail("first_at_or_after gives an earlier instant");
  for (const std::int64_t again_from : {*first, from + (*first - from) / 2, *first - 1}) {
    if (again_from < from) continue;
    const auto again = set.first_at_or_after(again_from);
    if (again != first)
      fail("the next occurrence depends on when one asks: from " + std::to_string(from) + " it is " +
           shown(first) + ", from " + std::to_string(again_from) + " it is " + shown(again));
  }
  (void)set.first_at_or_after(*first + 1);
}

// One input, split into its parts.
int run(const Parts& parts) {
  Bytes tail(parts.bytes(1));
  const std::string_view zone = kFuzzZones[(tail.u8() >> 1) & 7];
  const std::int64_t at = fuzz_seconds(tail);

  const sc::Schedule schedule{sc::RRule{std::string(parts.text()), std::string(zone)}};
  const auto compiled = schedule.compile();
  if (!compiled) return 0;
  const auto* part = std::get_if<sc::Compiled::RRulePart>(&compiled->part());
  if (!part) {
    fail("an rrule schedule compiles to another kind");
    return 0;
  }
  for (const std::int64_t from : fuzz_references(part->zone, at)) check_set(part->set, from);
  const auto next = compiled->next_after(sc::UtcDateTime{at, 0});
  if (!next) fail("next_after failed on an rrule schedule: " + next.error().message());
  return 0;
}

}  // namespace rrule_fuzz

int rrule_target(const std::uint8_t* data, std::size_t size) { return rrule_fuzz::run(Parts(data, size, 2)); }

}  // namespace tolvane_fuzz
