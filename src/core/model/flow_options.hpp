// `FlowOptions`: the typed reading of a flow's stored `options` object, with `AfterSpec` (the
// `after` option) and the JSON reading of `UniqueSpec` (the `unique` option). The stored object
// stays the source of truth; every consumer reads it afresh with `FlowOptions::from_map`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json/error.hpp"
#include "core/json/value.hpp"
#include "core/model/unique_spec.hpp"

namespace tolvane_core::json {
class Reader;
}

namespace tolvane_core {

struct AfterSpec {
  std::string flow;                // the first upstream flow
  std::vector<std::string> flows;  // every upstream (fan-in); empty in older specifications
  std::optional<std::string> key;  // parameter that identifies a batch
  json::Object parameters;         // given to the downstream run; values may be templates

  // `flows` when it is not empty, else a list of `flow` alone.
  std::vector<std::string> upstreams() const;

  friend bool operator==(const AfterSpec&, const AfterSpec&) = default;
};

// (count, window_seconds, persist_seconds): a window of none counts failures in a row.
struct DisableAfter {
  int64_t count = 0;
  std::optional<int64_t> window_seconds;
  int64_t persist_seconds = 0;

  friend bool operator==(const DisableAfter&, const DisableAfter&) = default;
};

struct FlowOptions {
  bool isolated = false;
  bool log_prints = false;
  int64_t priority = 0;
  std::optional<int64_t> max_concurrent;
  std::string on_overlap;  // "skip", "cancel_new", "cancel_old", "buffer_one"; anything else enqueues
  json::Object resources;  // pool name -> amount (a JSON number)
  std::optional<int64_t> crash_retries;
  std::optional<double> timeout_seconds;
  int64_t retries = 0;
  std::optional<AfterSpec> after;
  std::optional<DisableAfter> disable_after;
  // The schedule declarations exactly as found under `schedules`: a JSON array whose elements are
  // objects (checked here). Their schedule keys and declaration keys are read by the schedule
  // module's declaration reader.
  json::Array schedules;
  bool has_bulk_complete = false;
  bool has_crash_hooks = false;
  std::optional<double> start_deadline;
  std::optional<std::string> runs_on;
  std::optional<UniqueSpec> unique;
  std::optional<double> fresh_within;
  std::optional<std::string> expect_by;
  std::optional<std::string> expect_by_tz;
  std::optional<double> expected_duration;
  std::optional<double> overdue_factor;

  // Reads a copy of the stored options object. Never fails: an object that does not read as a
  // whole gives the default options.
  static FlowOptions from_map(const json::Object& options);
  // The same reading with its failure kept, for callers that must not mistake options that do
  // not read for options that declare nothing (the schedule sync, before it removes schedules).
  static std::expected<FlowOptions, json::Error> try_from_map(const json::Object& options);

  friend bool operator==(const FlowOptions&, const FlowOptions&) = default;
};

// The readers behind `from_map` (object or positional array; see the header comment above).
void read_json(json::Reader& r, FlowOptions& out);
void read_json(json::Reader& r, AfterSpec& out);
void read_json(json::Reader& r, UniqueSpec& out);
void read_json(json::Reader& r, DisableAfter& out);

}  // namespace tolvane_core
