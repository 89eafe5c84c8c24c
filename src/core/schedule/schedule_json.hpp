// JSON forms of schedules and catch-up policies: the compact and value-tree writers, the readers
// (object with `kind` anywhere, positional array, flattened into an enclosing object) and the
// OpenAPI components "Schedule" and "CatchupPolicy".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/content.hpp"
#include "core/json/error.hpp"
#include "core/json/read.hpp"
#include "core/json/value.hpp"
#include "core/json/write.hpp"
#include "core/openapi.hpp"
#include "core/schedule/schedule.hpp"

namespace tolvane_core::schedule {

// ---- Schedule ----

template <json::Sink S>
void write_json(S& s, const Schedule& sch) {
  s.begin_object();
  s.field("kind", sch.tag());
  if (const auto* c = std::get_if<Cron>(&sch.kind)) {
    s.field("cron", c->cron);
    s.field("timezone", c->timezone);
    s.field("day_or", c->day_or);
  } else if (const auto* i = std::get_if<Interval>(&sch.kind)) {
    s.field("interval", i->interval);
    s.field("anchor", i->anchor);
    s.field("timezone", i->timezone);
  } else if (const auto* r = std::get_if<RRule>(&sch.kind)) {
    s.field("rrule", r->rrule);
    s.field("timezone", r->timezone);
  } else {
    s.field("delay", std::get<Continuous>(sch.kind).delay);
  }
  s.end_object();
}

// Compact text: `kind` first, then the kind's fields in declaration order, nothing omitted.
std::string to_json(const Schedule& s);
// The value tree (members in key order when written).
json::Value to_value(const Schedule& s);

// Reads a schedule (object or positional form). Errors of the scan (syntax, `kind`) carry a position
// in text; errors about a kind's own fields do not.
void read_json(json::Reader& r, Schedule& out);
// Reads a whole text as one schedule; only white space may follow it.
std::expected<Schedule, json::Error> read_schedule_text(std::string_view text);
// Reads a schedule stored as text. A stored text that does not read is an error the caller sees
// ("stored schedule cannot be read: ..."), never a different schedule that would fire.
std::expected<Schedule, ScheduleError> read_stored_schedule(std::string_view text);

// Reads a schedule flattened into an enclosing object, from the entries that object's own reader
// left over (in their order). `kind` may also be the kind's position 0 to 3.
std::expected<Schedule, json::Error> read_flattened_schedule(const std::vector<json::Content::Entry>& entries);

openapi::Schema schedule_schema();
// "Schedule" and the components it refers to ("i64").
openapi::NamedSchemas schedule_components();

// ---- CatchupPolicy ----

enum class CatchupPolicy { Skip, Latest, All };

std::string_view to_string(CatchupPolicy p);
// The lenient reading of stored text: ASCII letters in any case, nothing else tolerated.
std::optional<CatchupPolicy> parse_catchup(std::string_view text);

template <json::Sink S>
void write_json(S& s, CatchupPolicy p) {
  s.value(to_string(p));
}
// Strict: the lower-case string, or an object {"latest": null}.
void read_json(json::Reader& r, CatchupPolicy& out);

openapi::Schema catchup_schema();

}  // namespace tolvane_core::schedule

namespace tolvane_core::schedule {

// The next `count` fire times (microseconds since the epoch, ascending) of the schedule given as
// JSON text, strictly after `after_micros`; the schedule is validated first. The error is the text
// the caller shows: the JSON reader's error, the schedule error, or "reference time {} is out of
// range". A schedule that ends gives fewer than `count`; count 0 gives none after the checks.
std::expected<std::vector<int64_t>, std::string> schedule_fires(std::string_view spec_json, int64_t after_micros,
                                                               uint64_t count);

}  // namespace tolvane_core::schedule
