// Backfill planning: the request body of a backfill and the pure computation that turns it and
// the flow's parameter schema into the ordered list of parameter values the backfill runs, with
// the step between values. The only store access is the optional read of the values that
// already have a completed run (`missing_only`). Every refusal is an Unprocessable ApiError.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/read.hpp"
#include "core/json/value.hpp"
#include "core/model/flow.hpp"
#include "server/error.hpp"

namespace tolvane_store {
class Store;
}

namespace tolvane_server::backfill {

// The backfill request. Keys are the field names; only `parameter` is required; the array form
// gives the fields in this order.
struct BackfillBody {
  std::string parameter;
  std::string start;
  std::string end;
  std::vector<std::string> values;
  tolvane_core::json::Value interval;  // null when absent: one day
  std::optional<std::int64_t> concurrency;
  tolvane_core::json::Object extra_parameters;
  bool missing_only = false;
  bool force = false;
  bool reverse = false;
};
void read_json(tolvane_core::json::Reader& r, BackfillBody& out);

enum class ValueKind { Date, DateTime };

struct Plan {
  std::vector<std::string> values;  // never empty
  double interval_secs = 86400;
};

// A UTC instant with nanosecond resolution: microseconds since the epoch plus the nanoseconds
// below them (0..999).
struct Instant {
  std::int64_t micros = 0;
  std::int32_t nanos = 0;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// At most this many values come from one range.
inline constexpr std::size_t kMaxValues = 100'000;

// The value kind of a parameter from the flow's parameter schema.
std::expected<ValueKind, ApiError> parameter_kind(const tolvane_core::json::Value& schema, std::string_view parameter);
// The interval in seconds (absent or null: one day). Below one microsecond is refused.
std::expected<double, ApiError> interval_seconds(const tolvane_core::json::Value& interval);
// One value text read as an instant (a date, an RFC 3339 date-time, or a date-time without offset).
std::optional<Instant> read_instant(std::string_view text);
// The canonical text of an instant for the kind.
std::string render(ValueKind kind, const Instant& at);
// The canonical values of one range, at most kMaxValues, reversed on request.
std::expected<std::vector<std::string>, ApiError> generate_values(ValueKind kind, std::string_view start,
                                                                  std::string_view end, double interval_secs,
                                                                  bool reverse);
// The whole plan: kind, interval, values (explicit or range), then the missing-only filter.
std::expected<Plan, ApiError> plan_backfill_with(tolvane_store::Store& store, const tolvane_core::Flow& flow,
                                                 const BackfillBody& body);

}  // namespace tolvane_server::backfill
