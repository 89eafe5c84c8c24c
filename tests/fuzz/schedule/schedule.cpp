// Schedule JSON and fire times: a schedule read from outside text (as its own object, positional
// array or flattened into a declaration) writes back to text that reads as itself, and the fire
// times of the module's function rise, come after the reference time and agree with the compiled
// schedule. Input: the schedule's JSON, then optionally a NUL, eight bytes of a reference time in
// microseconds and a count byte.
#include "core/json/parse.hpp"
#include "core/schedule/schedule_json.hpp"
#include "fuzz.hpp"

namespace tolvane_fuzz {

namespace schedule_fuzz {

namespace json = tolvane_core::json;
namespace sc = tolvane_core::schedule;

void check_forms(const sc::Schedule& s) {
  const auto from_text = sc::read_schedule_text(sc::to_json(s));
  if (!from_text || !(*from_text == s)) fail("a schedule does not read back from its own text: " + sc::to_json(s));
  const auto from_value = json::read_value<sc::Schedule>(sc::to_value(s));
  if (!from_value || !(*from_value == s)) fail("a schedule does not read back from its value tree");
}

void check_fires(std::string_view text, const sc::Schedule& s, std::int64_t after, std::uint64_t count) {
  const auto fires = sc::schedule_fires(text, after, count);
  if (!fires) return;
  if (fires->size() > count) return fail("schedule_fires gives more fires than asked for");
  std::int64_t last = after;
  for (const std::int64_t f : *fires) {
    if (f <= last) return fail("schedule_fires gives fires that do not rise");
    last = f;
  }
  if (fires->empty()) return;
  // An interval's anchor outside the calendar range counts from the current time, which moves
  // between the two computations.
  if (const auto* i = std::get_if<sc::Interval>(&s.kind); i && i->anchor) {
    sc::UtcDateTime anchor;
    if (!sc::utc_from_micros(*i->anchor, anchor)) return;
  }
  sc::UtcDateTime from;
  if (!sc::utc_from_micros(after, from)) return fail("schedule_fires accepts a reference time out of range");
  const auto next = s.next_after(from);
  if (!next || !*next || sc::to_micros(**next) != fires->front())
    fail("schedule_fires and next_after give different first fires");
}

// One input, split into its parts.
int run(const Parts& parts) {
  const std::string_view text = parts.text();
  Bytes tail(parts.bytes(1));
  const std::int64_t after = tail.empty() ? 1741500000000000 : tail.i64();
  const std::uint64_t count = tail.empty() ? 3 : tail.u8() % 8;

  (void)sc::read_stored_schedule(text);
  if (const auto content = json::parse_content(text); content && content->is_object())
    (void)sc::read_flattened_schedule(content->entries());
  const auto s = sc::read_schedule_text(text);
  if (!s) return 0;
  check_forms(*s);
  if (s->validate()) check_fires(text, *s, after, count);
  return 0;
}

}  // namespace schedule_fuzz

int schedule_target(const std::uint8_t* data, std::size_t size) { return schedule_fuzz::run(Parts(data, size, 2)); }

}  // namespace tolvane_fuzz
