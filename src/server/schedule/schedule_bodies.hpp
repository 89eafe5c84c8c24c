// The request and answer records of the schedule operations: the create and change bodies
// (`ScheduleBody` with the schedule flattened into it, `SchedulePatchBody`), the skip body and
// answer, the preview body and answer and the upcoming-list items, with their readers and
// OpenAPI components. The HTTP endpoints and the MCP tools fill the same records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/read.hpp"
#include "core/model/run.hpp"
#include "core/openapi.hpp"
#include "core/schedule/records.hpp"
#include "core/schedule/schedule_json.hpp"

namespace tolvane_server::schedules {

namespace sc = tolvane_core::schedule;

// A new schedule: the schedule's own keys at the top level next to seven settings.
struct ScheduleBody {
  sc::Schedule schedule;
  std::optional<sc::CatchupPolicy> catchup;
  std::optional<std::int64_t> catchup_max;
  std::optional<std::int64_t> catchup_window;  // seconds; 0 is no window
  std::optional<std::int64_t> jitter;          // seconds
  std::optional<std::int64_t> start_deadline;  // seconds; 0 is no deadline
  std::optional<bool> active;
  std::optional<bool> persist;
};

// A change of a stored schedule; a null value is the same as an absent key.
struct SchedulePatchBody {
  std::optional<std::string> cron;
  std::optional<std::string> timezone;
  std::optional<bool> day_or;
  std::optional<double> interval;
  std::optional<std::int64_t> anchor;
  std::optional<std::string> rrule;
  std::optional<double> delay;
  std::optional<sc::CatchupPolicy> catchup;
  std::optional<std::int64_t> catchup_max;
  std::optional<std::int64_t> catchup_window;
  std::optional<std::int64_t> jitter;
  std::optional<std::int64_t> start_deadline;
  std::optional<bool> persist;
};

struct SkipBody {
  std::vector<std::int64_t> fires;
  std::optional<std::uint64_t> next;
  std::optional<std::string> by;
};

struct DownstreamSkip {
  std::string flow;
  std::string project;
  std::vector<std::int64_t> fires;
};

struct SkipResponse {
  sc::ScheduleRow schedule;
  std::vector<std::int64_t> skipped;
  std::vector<DownstreamSkip> downstream;
};

struct PreviewBody {
  sc::Schedule schedule;
  std::optional<std::uint64_t> count;
};

struct PreviewResponse {
  std::vector<std::int64_t> next;
  std::string timezone;
};

// Who skipped a fire, and when (microseconds).
struct SkipMark {
  bool skipped = false;
  std::optional<std::string> by;
  std::optional<std::int64_t> at;
};

// A waiting run of the upcoming list, or a fire computed past its runs. The run is held by
// pointer: a list holds up to 200 runs beside up to 100 fires per schedule.
struct UpcomingRun {
  std::shared_ptr<const tolvane_core::Run> run;
  SkipMark mark;
};
struct ProjectedFire {
  std::int64_t schedule_id = 0;
  std::int64_t scheduled_time = 0;
  SkipMark mark;
};
using UpcomingItem = std::variant<UpcomingRun, ProjectedFire>;

// ---- Readers (ADL hooks of the JSON reader) ----
void read_json(tolvane_core::json::Reader& r, ScheduleBody& out);
void read_json(tolvane_core::json::Reader& r, SchedulePatchBody& out);
void read_json(tolvane_core::json::Reader& r, SkipBody& out);
void read_json(tolvane_core::json::Reader& r, PreviewBody& out);

// ---- JSON texts of the answers (compact, keys in declaration order) ----
std::string to_json(const SkipResponse& r);
std::string to_json(const PreviewResponse& r);
std::string to_json(const std::vector<UpcomingItem>& items);
std::string to_json(const std::vector<sc::ScheduleRow>& rows);

// ---- OpenAPI: each record's schema and the components it refers to ----
tolvane_core::openapi::Schema schedule_body_schema();
tolvane_core::openapi::NamedSchemas schedule_body_components();
tolvane_core::openapi::Schema schedule_patch_body_schema();
tolvane_core::openapi::NamedSchemas schedule_patch_body_components();
tolvane_core::openapi::Schema preview_body_schema();
tolvane_core::openapi::NamedSchemas preview_body_components();
tolvane_core::openapi::Schema preview_response_schema();
tolvane_core::openapi::Schema skip_body_schema();
tolvane_core::openapi::Schema skip_response_schema();
tolvane_core::openapi::NamedSchemas skip_response_components();
tolvane_core::openapi::Schema downstream_skip_schema();
tolvane_core::openapi::Schema upcoming_item_schema();
tolvane_core::openapi::Schema upcoming_run_schema();
tolvane_core::openapi::Schema projected_fire_schema();
tolvane_core::openapi::NamedSchemas upcoming_item_components();

}  // namespace tolvane_server::schedules
