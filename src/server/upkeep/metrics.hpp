// Metrics: the in-memory load history of the dashboard (one point every 5 seconds, the last hour)
// and the text page of GET /api/metrics in the exposition format 0.0.4 (help and type lines, then
// samples, families in a fixed order), with the label escaping, the number layout and the
// histogram writer it uses.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/openapi.hpp"
#include "server/upkeep/samples.hpp"

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::metrics {

// Takes one point from the active index and the engine pool (memory only; never fails).
Sample sample(const AppState& state);

// {"interval_secs":5,"samples":[{"at":..,"queued":..,"running":..,"engines_busy":..},...]}
std::string history_json(const std::vector<Sample>& samples);

// The OpenAPI components of the history answer: "MetricsHistory" and "Sample".
tolvane_core::openapi::NamedSchemas history_components();

// The whole metrics page. Store failures leave their families without samples (or at 0).
std::string render(const AppState& state);

// Label-value escaping: backslash, double quote and line feed, in that order.
std::string escape(std::string_view value);
// Numbers: integers in decimal; floats in their shortest round-trip digits, positional, without
// ".0" for whole values, NaN / inf / -inf for the special values.
void append_int(std::string& out, std::int64_t v);
void append_uint(std::string& out, std::uint64_t v);
void append_float(std::string& out, double v);

using Labels = std::span<const std::pair<std::string_view, std::string_view>>;
// One sample line with at least one label.
void line(std::string& out, std::string_view name, Labels labels, std::int64_t value);
void line(std::string& out, std::string_view name, Labels labels, std::uint64_t value);
void line(std::string& out, std::string_view name, Labels labels, double value);
// One whole histogram family: help, type, a bucket line per (bound, cumulative count), "+Inf",
// sum (seconds) and count.
void histogram(std::string& out, std::string_view name, std::string_view help,
               std::span<const std::pair<double, std::uint64_t>> buckets, std::uint64_t count, double sum);

}  // namespace tolvane_server::metrics
