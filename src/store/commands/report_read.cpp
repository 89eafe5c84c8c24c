// Reading engine report events and log lines.
#include "store/commands/report_read.hpp"

#include <array>

#include "core/expected.hpp"

namespace tolvane_store::writer {

namespace json = tolvane_core::json;
using json::field;
using json::required;

// Every alternative of ReportEvent must have a seq of the same type, or the visit does not
// compile. apply_report compares this number with the highest one already handled, so an event
// whose seq is not above that mark is skipped.
int64_t seq_of(const ReportEvent& e) {
  return std::visit([](const auto& v) { return v.seq; }, e);
}

// The text comes from the variant's index, so the names must stand in the order of ReportEvent's
// alternatives: an event holding Logs has index 2 and gives "logs". The result also labels
// rejected events and is the "kind" that write_json emits.
std::string_view kind_of(const ReportEvent& e) {
  static constexpr std::array<std::string_view, 6> names = {"task_run_created", "task_run_transition", "logs",
                                                            "custom", "artifact", "task_run_replayed"};
  return names[e.index()];
}

namespace {

// The position of a name here is the number read_json switches on. The order must match the list
// in kind_of, or an event would be read as one kind and named as another.
constexpr std::array<std::string_view, 6> kKinds = {"task_run_created", "task_run_transition", "logs", "custom",
                                                    "artifact", "task_run_replayed"};

// The record is a function-local static, built on the first call and shared by later ones. Both
// task run members may be missing: the applier prefers the row id, falls back to the external id,
// and with neither keeps the line for the run alone.
const json::Record<NewLog>& new_log_record() {
  static const json::Record<NewLog> r("NewLog", {
                                                    field<&NewLog::run_id>("run_id", required),
                                                    field<&NewLog::task_run_id>("task_run_id"),
                                                    field<&NewLog::task_run_external_id>("task_run_external_id"),
                                                    field<&NewLog::level>("level", required),
                                                    field<&NewLog::logger>("logger", required),
                                                    field<&NewLog::timestamp>("timestamp", required),
                                                    field<&NewLog::message>("message", required),
                                                });
  return r;
}

// The order of the fields is part of the format, since an event may also come as an array: seq
// follows the kind, then external_id, and so on. A field put in the middle would shift the later
// ones for senders of arrays.
const json::Record<TaskRunCreated>& created_record() {
  static const json::Record<TaskRunCreated> r("TaskRunCreated", {
                                                                    field<&TaskRunCreated::seq>("seq", required),
                                                                    field<&TaskRunCreated::external_id>("external_id", required),
                                                                    field<&TaskRunCreated::name>("name", required),
                                                                    field<&TaskRunCreated::task_key>("task_key", required),
                                                                    field<&TaskRunCreated::dynamic_key>("dynamic_key", required),
                                                                    field<&TaskRunCreated::parents>("parents"),
                                                                    field<&TaskRunCreated::pass>("pass"),
                                                                });
  return r;
}

const json::Record<TaskRunTransition>& transition_record() {
  static const json::Record<TaskRunTransition> r("TaskRunTransition",
                                                 {
                                                     field<&TaskRunTransition::seq>("seq", required),
                                                     field<&TaskRunTransition::external_id>("external_id", required),
                                                     field<&TaskRunTransition::state>("state", required),
                                                     field<&TaskRunTransition::force>("force"),
                                                 });
  return r;
}

const json::Record<TaskRunReplayed>& replayed_record() {
  static const json::Record<TaskRunReplayed> r("TaskRunReplayed",
                                               {
                                                   field<&TaskRunReplayed::seq>("seq", required),
                                                   field<&TaskRunReplayed::external_id>("external_id", required),
                                                   field<&TaskRunReplayed::pass>("pass"),
                                               });
  return r;
}

// The lines carry no seq of their own. The batch has one, so it is applied, skipped or refused as
// a whole.
const json::Record<Logs>& logs_record() {
  static const json::Record<Logs> r("Logs", {
                                                field<&Logs::seq>("seq", required),
                                                field<&Logs::logs>("logs", required),
                                            });
  return r;
}

const json::Record<Custom>& custom_record() {
  static const json::Record<Custom> r("Custom", {
                                                    field<&Custom::seq>("seq", required),
                                                    field<&Custom::name>("name", required),
                                                    field<&Custom::payload>("payload"),
                                                    field<&Custom::task_run_external_id>("task_run_external_id"),
                                                });
  return r;
}

// external_id is required because the applier uses it to find an artifact already stored and to
// refuse one that belongs to another run.
const json::Record<Artifact>& artifact_record() {
  static const json::Record<Artifact> r("Artifact", {
                                                        field<&Artifact::seq>("seq", required),
                                                        field<&Artifact::external_id>("external_id", required),
                                                        field<&Artifact::task_run_external_id>("task_run_external_id"),
                                                        field<&Artifact::artifact_kind>("artifact_kind", required),
                                                        field<&Artifact::key>("key"),
                                                        field<&Artifact::data>("data", required),
                                                    });
  return r;
}

// Reads the members left over after the kind into a T and stores it in the event. The kind may
// come after the fields, so they are held as content first and read by a second reader once T is
// known.
template <class T>
void read_variant_fields(json::Reader& outer, const json::Content& rest, const json::Record<T>& rec,
                         ReportEvent& out) {
  T value{};
  json::Reader fields(rest);
  // Running the nested read this way hands its failure back as a value, which can then be raised
  // on the outer reader.
  auto r = fields.run([&](json::Reader& f) { f.read_record(rec, value); });
  // Field errors are reported at the event's own path and position.
  if (!r) outer.raise(std::move(r.error()));
  // The type T selects the alternative, and with it the index that kind_of and the applier's
  // dispatch go by.
  out = std::move(value);
}

struct Body {
  std::vector<ReportEvent> events;
};

const json::Record<Body>& body_record() {
  // Unlike an event, the body itself is not accepted as an array of its fields.
  static const json::Record<Body> r("ReportBody", {field<&Body::events>("events", required)},
                                    json::RecordOptions{.positional = false});
  return r;
}

void read_json(json::Reader& r, Body& b) { r.read_record(body_record(), b); }

}  // namespace

void read_json(json::Reader& r, NewLog& out) { r.read_record(new_log_record(), out); }

// The tag is resolved first and gives an index into kKinds, and the matching record then reads the
// rest. The default branch takes index 5, the replay, so a further kind needs its own case here as
// well as its name in both lists.
void read_json(json::Reader& r, ReportEvent& out) {
  auto head = r.read_tagged("kind", std::span<const std::string_view>(kKinds),
                            "internally tagged enum ReportEvent");
  switch (head.variant) {
    case 0: read_variant_fields(r, head.rest, created_record(), out); break;
    case 1: read_variant_fields(r, head.rest, transition_record(), out); break;
    case 2: read_variant_fields(r, head.rest, logs_record(), out); break;
    case 3: read_variant_fields(r, head.rest, custom_record(), out); break;
    case 4: read_variant_fields(r, head.rest, artifact_record(), out); break;
    default: read_variant_fields(r, head.rest, replayed_record(), out); break;
  }
}

// One malformed event fails the whole body and none of its events are returned. This differs from
// apply_report, which can reject a single well-formed event and carry on with the next.
std::expected<std::vector<ReportEvent>, json::Error> read_report_events(std::string_view body) {
  TV_LET(auto b, json::read_text<Body>(body, json::ReadOptions{.track_path = true}));
  return std::move(b.events);
}

// The status depends only on whether the error is one of syntax: a body cut off in the middle gets
// 400, while valid JSON with an event lacking its seq gets 422.
std::pair<int, std::string> body_error_answer(const json::Error& e) {
  if (e.is_syntax()) return {400, "Failed to parse the request body as JSON: " + e.to_string()};
  return {422, "Failed to deserialize the JSON body into the target type: " + e.to_string()};
}

}  // namespace tolvane_store::writer
