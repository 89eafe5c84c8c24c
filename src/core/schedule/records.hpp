// Schedule records: the schedules flow code declares (`ScheduleDecl`, with the schedule's keys
// flattened into it), stored schedule rows (`ScheduleRow`) and backfills (`Backfill`), with their JSON
// forms and OpenAPI components.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/id.hpp"
#include "core/json/value.hpp"
#include "core/schedule/schedule_json.hpp"

namespace tolvane_core::schedule {

struct ScheduleDecl {
  Schedule schedule;
  CatchupPolicy catchup = CatchupPolicy::Skip;
  int64_t catchup_max = 100;
  std::optional<int64_t> catchup_window;  // seconds
  int64_t jitter = 0;                     // seconds
  std::optional<int64_t> start_deadline;  // seconds
  std::optional<std::string> key;

  // The declaration's identity within its flow: `key` when given (even empty), otherwise
  // "code-" and its 0-based position in the flow's list.
  std::string code_key(size_t position) const;
  friend bool operator==(const ScheduleDecl&, const ScheduleDecl&) = default;
};

// One declaration (an object): its own keys first, the rest read as a flattened schedule.
void read_json(json::Reader& r, ScheduleDecl& out);
// The value found under `schedules` in flow options: an array of declaration objects. Fails as a
// whole on the first bad element.
std::expected<std::vector<ScheduleDecl>, json::Error> read_schedule_decls(const json::Value& v);

openapi::Schema schedule_decl_schema();
// "ScheduleDecl" and the components it registers: "Schedule", "CatchupPolicy", "i64".
openapi::NamedSchemas schedule_decl_components();

struct ScheduleRow {
  int64_t id = 0;
  Id external_id;
  int64_t flow_id = 0;
  Schedule schedule;
  CatchupPolicy catchup = CatchupPolicy::Skip;
  int64_t catchup_max = 100;
  std::optional<int64_t> catchup_window;  // seconds
  int64_t jitter = 0;                     // seconds
  std::optional<int64_t> start_deadline;  // seconds
  bool active = true;
  std::optional<std::string> paused_reason;
  std::optional<int64_t> paused_until;  // microseconds
  std::string source = "ui";
  std::optional<std::string> code_key;
  bool persist = false;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  // Worked out by the scheduler, not stored.
  std::optional<int64_t> next_fire;
  int64_t skipped = 0;
  std::optional<std::string> loop_state;

  friend bool operator==(const ScheduleRow&, const ScheduleRow&) = default;
};

template <json::Sink S>
void write_json(S& s, const ScheduleRow& r) {
  s.begin_object();
  s.field("id", r.id);
  s.field("external_id", r.external_id);
  s.field("flow_id", r.flow_id);
  s.field("schedule", r.schedule);
  s.field("catchup", r.catchup);
  s.field("catchup_max", r.catchup_max);
  s.field("catchup_window", r.catchup_window);
  s.field("jitter", r.jitter);
  s.field("start_deadline", r.start_deadline);
  s.field("active", r.active);
  s.field("paused_reason", r.paused_reason);
  s.field("paused_until", r.paused_until);
  s.field("source", r.source);
  s.field("code_key", r.code_key);
  s.field("persist", r.persist);
  s.field("created_at", r.created_at);
  s.field("updated_at", r.updated_at);
  s.field("next_fire", r.next_fire);
  s.field("skipped", r.skipped);
  s.field("loop_state", r.loop_state);
  s.end_object();
}

// Compact text in field order; a list as a JSON array in list order; the value tree (key order).
std::string to_json(const ScheduleRow& r);
void append_json(std::string& out, std::span<const ScheduleRow> rows);
json::Value to_value(const ScheduleRow& r);

openapi::Schema schedule_row_schema();
// "ScheduleRow" and, in order, "Id", "Schedule", "CatchupPolicy", "i64" (once per time property),
// then what "Schedule" adds.
openapi::NamedSchemas schedule_row_components();

struct Backfill {
  int64_t id = 0;
  Id external_id;
  int64_t flow_id = 0;
  std::string parameter;
  std::string start_value;
  std::string end_value;
  double interval_secs = 0;
  int64_t concurrency = 0;
  int64_t total = 0;
  json::Object extra_parameters;
  bool cancelled = false;
  int64_t created_at = 0;

  friend bool operator==(const Backfill&, const Backfill&) = default;
};

openapi::Schema backfill_schema();
// "Backfill", then "Id" and "i64".
openapi::NamedSchemas backfill_components();

}  // namespace tolvane_core::schedule
