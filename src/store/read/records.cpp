/*
 * Converts checkpoints to and from JSON text, presents task state rows as a JSON value with a
 * matching schema, and adds up run counts. Reading a checkpoint list goes through read_json, which
 * relies on one shared record description of the fields.
 */
#include "store/read/records.hpp"

#include "core/json/json.hpp"

namespace tolvane_store::read {

namespace json = tolvane_core::json;
namespace openapi = tolvane_core::openapi;

namespace {

// Built once on first use and then shared by every read. The strings are the JSON member names, so
// renaming one breaks text already written. Only external_id may be absent.
const json::Record<Checkpoint>& checkpoint_record() {
  static const json::Record<Checkpoint> r(
      "Checkpoint",
      {
          json::field<&Checkpoint::dynamic_key>("dynamic_key", json::required),
          json::field<&Checkpoint::task_key>("task_key", json::required),
          json::field<&Checkpoint::input_hash>("input_hash", json::required),
          json::field<&Checkpoint::result_ref>("result_ref", json::required),
          json::field<&Checkpoint::run_id>("run_id", json::required),
          json::field<&Checkpoint::pass>("pass", json::required),
          json::field<&Checkpoint::external_id>("external_id"),
      },
      json::RecordOptions{.positional = false});
  return r;
}

}  // namespace

void read_json(json::Reader& r, Checkpoint& out) { r.read_record(checkpoint_record(), out); }

std::string checkpoints_to_json(const std::vector<Checkpoint>& list) {
  return json::write_to_string([&](json::Writer& w) { w.value(list); });
}

// Parse failures come back as message text, so callers need not know the JSON error type.
std::expected<std::vector<Checkpoint>, std::string> checkpoints_from_json(std::string_view text) {
  auto r = json::read_text<std::vector<Checkpoint>>(text);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

json::Value task_state_rows_to_value(const std::vector<TaskStateRow>& rows) {
  return json::build_value([&](json::ValueBuilder& b) { b.value(rows); });
}

openapi::Schema task_state_row_schema() {
  return openapi::Schema::object()
      .describe("One entry of a run's task state store.")
      .prop("scope",
            openapi::Schema::string().describe("The task's dynamic key, or empty for the flow body."),
            openapi::required)
      .prop("key", openapi::Schema::string(), openapi::required)
      .prop("value", openapi::Schema::any(), openapi::required)
      .prop("updated_at", openapi::Schema::int64(), openapi::required);
}

std::map<std::pair<int64_t, std::string>, int64_t> merge_run_counts(const std::vector<RunCount>& rows) {
  std::map<std::pair<int64_t, std::string>, int64_t> out;
  for (const auto& r : rows) {
    // A pair not seen before starts at 0, so rows with the same flow and state add up: 2 and 3
    // give 5.
    int64_t& n = out[{r.flow_id, r.state_type}];
    // Saturate rather than overflow (counts come from COUNT(*), so this is only a guard).
    n = (r.count > 0 && n > INT64_MAX - r.count) ? INT64_MAX : n + r.count;
  }
  return out;
}

}  // namespace tolvane_store::read
