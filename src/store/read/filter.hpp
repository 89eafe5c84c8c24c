// The list filters of the store's paged reads, and their readers: from an HTTP query string
// (application/x-www-form-urlencoded) and from JSON (an object, or an array of the keys in order).
// The readers check types only; the reads decide what a limit, sort or cursor means.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace tolvane_core::json {
class Reader;
}

namespace tolvane_store::read {

struct ListRunsFilter {
  std::optional<std::string> project;
  std::optional<std::string> group;
  std::optional<std::string> flow;
  std::optional<int64_t> flow_id;
  std::optional<std::string> state_type;
  std::optional<std::string> state_name;
  std::optional<std::string> name;
  std::vector<std::string> tags;
  std::vector<std::string> params;
  std::vector<std::string> attributes;
  std::optional<int64_t> start_after;
  std::optional<int64_t> start_before;
  std::optional<std::string> sort;
  std::optional<uint64_t> limit;
  std::optional<int64_t> cursor;
  std::optional<int64_t> schedule_id;
  std::optional<int64_t> backfill_id;
  std::optional<int64_t> scheduled_after;
  // `name` matches with "%" and "_" as themselves rather than as wildcards (not a query key).
  bool name_literal = false;
  friend bool operator==(const ListRunsFilter&, const ListRunsFilter&) = default;
};

struct ListTaskRunsFilter {
  std::optional<int64_t> run_id;
  std::optional<int64_t> pass;
  std::optional<std::string> project;
  std::optional<std::string> group;
  std::optional<std::string> flow;
  std::optional<std::string> state_type;
  std::optional<std::string> state_name;
  std::optional<std::string> name;
  std::optional<int64_t> start_after;
  std::optional<int64_t> start_before;
  std::optional<uint64_t> limit;
  std::optional<int64_t> cursor;
  friend bool operator==(const ListTaskRunsFilter&, const ListTaskRunsFilter&) = default;
};

struct EventFilter {
  std::optional<std::string> name;  // an event name, or a prefix ending in "*"
  std::optional<std::string> resource_kind;
  std::optional<std::string> resource_id;
  std::optional<int64_t> run_id;
  std::optional<int64_t> flow_id;
  std::optional<int64_t> after;
  std::optional<int64_t> before;
  std::optional<uint64_t> limit;
  std::optional<int64_t> cursor;
  bool ascending = false;
  friend bool operator==(const EventFilter&, const EventFilter&) = default;
};

struct LogFilter {
  std::optional<int64_t> run_id;
  std::optional<int64_t> task_run_id;
  std::optional<int64_t> after_id;
  std::optional<int32_t> min_level;
  std::optional<std::string> search;
  std::optional<uint64_t> limit;
  friend bool operator==(const LogFilter&, const LogFilter&) = default;
};

struct ArtifactFilter {
  std::optional<std::string> kind;
  std::optional<std::string> key;
  std::optional<std::string> flow;
  std::optional<std::string> project;
  std::optional<std::string> group;
  std::optional<int64_t> run_id;
  std::optional<int64_t> task_run_id;
  std::optional<uint64_t> limit;
  std::optional<int64_t> after;  // only artifacts with an id below this
  friend bool operator==(const ArtifactFilter&, const ArtifactFilter&) = default;
};

// A text list in its comma-separated form: split at ",", each piece trimmed of Unicode white
// space, empty pieces dropped.
std::vector<std::string> split_csv(std::string_view text);

// Query-string readers. The error text is the reader's message ("limit: ..." for a bad value,
// "duplicate field `k`" for a repeated key); the HTTP layer prefixes it.
std::expected<ListRunsFilter, std::string> list_runs_filter_from_query(std::string_view query);
std::expected<ListTaskRunsFilter, std::string> task_runs_filter_from_query(std::string_view query);
std::expected<EventFilter, std::string> event_filter_from_query(std::string_view query);
std::expected<ArtifactFilter, std::string> artifact_filter_from_query(std::string_view query);
std::expected<LogFilter, std::string> log_filter_from_query(std::string_view query);

// JSON readers (hooks of the record framework, so path tracking and positions work).
void read_json(tolvane_core::json::Reader& r, ListRunsFilter& out);
void read_json(tolvane_core::json::Reader& r, EventFilter& out);
void read_json(tolvane_core::json::Reader& r, LogFilter& out);
// One list-valued key: null, an array of strings (unchanged) or a string (comma-separated).
void read_list_or_csv(tolvane_core::json::Reader& r, std::vector<std::string>& out);

// Whole-text JSON readers; the error is the reader's text with its position.
std::expected<ListRunsFilter, std::string> list_runs_filter_from_json(std::string_view text);
std::expected<EventFilter, std::string> event_filter_from_json(std::string_view text);
std::expected<LogFilter, std::string> log_filter_from_json(std::string_view text);

// The OpenAPI query parameters of GET /api/runs (18) and GET /api/task-runs (12), in key order.
std::vector<tolvane_core::json::Value> list_runs_parameters();
std::vector<tolvane_core::json::Value> list_task_runs_parameters();

}  // namespace tolvane_store::read
