/*
 * Reads a `Run` from JSON by way of one static table that ties each JSON name to a struct member.
 * `read_run` takes a complete text and hands it to the shared text reader, while `read_json` fills
 * a `Run` from a reader that is already in use. Writing does not go through the table:
 * `write_json` in the header lists the same fields by hand, so a new field has to be added in both
 * places.
 */
#include "core/model/run.hpp"

#include "core/json/read.hpp"

namespace tolvane_core {

namespace {

// The table is a function-local static, so it is built once, on the first call, and that step is
// thread-safe. Callers share it by const reference.
const json::Record<Run>& run_record() {
  using json::field;
  using json::required;
  // The order is part of the format, because a run may also arrive as a positional array: `group`
  // is the sixth value and `created_at` the fourteenth. Inserting or moving an entry would shift
  // the meaning of each later position. `group`, `parameters`, `tags` and `attributes` are
  // optional by name but still hold their places.
  static const json::Record<Run> rec("Run", {
                                                field<&Run::id>("id", required),
                                                field<&Run::external_id>("external_id", required),
                                                field<&Run::flow_id>("flow_id", required),
                                                field<&Run::flow_name>("flow_name", required),
                                                field<&Run::project>("project", required),
                                                field<&Run::group>("group"),
                                                field<&Run::name>("name", required),
                                                field<&Run::parameters>("parameters"),
                                                field<&Run::tags>("tags"),
                                                field<&Run::attributes>("attributes"),
                                                field<&Run::state>("state", required),
                                                field<&Run::failure_count>("failure_count", required),
                                                field<&Run::crash_count>("crash_count", required),
                                                field<&Run::created_at>("created_at", required),
                                                field<&Run::start_time>("start_time"),
                                                field<&Run::end_time>("end_time"),
                                                field<&Run::total_run_time>("total_run_time"),
                                                field<&Run::engine_pid>("engine_pid"),
                                                field<&Run::engine_id>("engine_id"),
                                                field<&Run::created_by>("created_by"),
                                                field<&Run::report_seq>("report_seq"),
                                                field<&Run::schedule_id>("schedule_id"),
                                                field<&Run::scheduled_time>("scheduled_time"),
                                                field<&Run::priority>("priority"),
                                                field<&Run::parent_run_id>("parent_run_id"),
                                                field<&Run::attempt>("attempt"),
                                                field<&Run::backfill_id>("backfill_id"),
                                                field<&Run::task_counts>("task_counts"),
                                                field<&Run::unique_key>("unique_key"),
                                                field<&Run::host>("host"),
                                                field<&Run::processor>("processor"),
                                                field<&Run::lease>("lease"),
                                                field<&Run::source_hash>("source_hash"),
                                            });
  return rec;
}

}  // namespace

// Fills the caller's `Run` in place and returns nothing; `read_run` is the form that gives a
// failure back as a value.
void read_json(json::Reader& r, Run& out) { r.read_record(run_record(), out); }

std::expected<Run, json::Error> read_run(std::string_view text) { return json::read_text<Run>(text); }

}  // namespace tolvane_core
