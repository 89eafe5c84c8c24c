/*
 * Supplies the JSON and OpenAPI side of schedule declarations, stored rows and backfills. A
 * declaration is read in two passes: its own keys go through a field table, and the entries left
 * over are read as the schedule itself. Rows go the other way, through the one write_json
 * template, which feeds either a text writer or a value builder. The schema functions describe the
 * same shapes by hand, so a field added to a struct has to be added to its schema and field list
 * too.
 */
#include "core/schedule/records.hpp"

namespace tolvane_core::schedule {

// Without a key the identity depends on list order: the third declaration is "code-2", and moving
// it in the list gives it another identity.
std::string ScheduleDecl::code_key(size_t position) const {
  if (key) return *key;
  return "code-" + std::to_string(position);
}

namespace {

// Binds the JSON names to members once, on first use, and shares the table between reads. The
// schedule member is left out on purpose: its keys sit beside these in the same object and have to
// fall through to the caller's leftovers.
const json::Record<ScheduleDecl>& decl_record() {
  static const json::Record<ScheduleDecl> r(
      "ScheduleDecl",
      {json::field<&ScheduleDecl::catchup>("catchup"), json::field<&ScheduleDecl::catchup_max>("catchup_max"),
       json::field<&ScheduleDecl::catchup_window>("catchup_window"), json::field<&ScheduleDecl::jitter>("jitter"),
       json::field<&ScheduleDecl::start_deadline>("start_deadline"), json::field<&ScheduleDecl::key>("key")},
      {.positional = false});
  return r;
}

}  // namespace

// Members whose keys are absent keep the defaults of the struct, for example catchup_max 100.
void read_json(json::Reader& r, ScheduleDecl& out) {
  std::vector<json::Content::Entry> rest;
  // Entries that the table does not name are collected in rest instead of being bound to a member.
  r.read_record(decl_record(), out, &rest);
  auto s = read_flattened_schedule(rest);
  // This relies on fail not coming back, because the next line dereferences s.
  if (!s) r.fail(std::move(s.error()));
  out.schedule = std::move(*s);
}

std::expected<std::vector<ScheduleDecl>, json::Error> read_schedule_decls(const json::Value& v) {
  const json::Content c = json::Content::from_value(v);
  if (!c.is_array()) return std::unexpected(json::invalid_type(c.unexpected(), "a sequence"));
  std::vector<ScheduleDecl> out;
  for (const json::Content& item : c.items()) {
    // Checked before the element is read, so that a wrong kind of element gets an error naming the
    // struct it should have been.
    if (!item.is_object()) return std::unexpected(json::invalid_type(item.unexpected(), "struct ScheduleDecl"));
    auto d = json::read_content<ScheduleDecl>(item);
    if (!d) return std::unexpected(std::move(d.error()));
    out.push_back(std::move(*d));
  }
  return out;
}

// The all_of mirrors the flattened form: one object that satisfies both the Schedule schema and
// these extra properties. None of the extras is marked required, since each has a default or is
// optional in the struct.
openapi::Schema schedule_decl_schema() {
  using openapi::Schema;
  Schema own = Schema::object()
                   .prop("catchup", Schema::ref("CatchupPolicy"))
                   .prop("catchup_max", Schema::int64())
                   .prop("catchup_window", Schema::nullable(Schema::int64()))
                   .prop("jitter", Schema::int64())
                   .prop("key", Schema::nullable(Schema::string()))
                   .prop("start_deadline", Schema::nullable(Schema::int64()));
  return Schema::all_of({Schema::ref("Schedule"), own});
}

// Holds an entry for each schema that schedule_decl_schema refers to by name, next to the
// declaration itself.
openapi::NamedSchemas schedule_decl_components() {
  return {{"ScheduleDecl", schedule_decl_schema()},
          {"Schedule", schedule_schema()},
          {"CatchupPolicy", catchup_schema()},
          {"i64", openapi::i64_schema()}};
}

std::string to_json(const ScheduleRow& r) {
  return json::write_to_string([&](json::Writer& w) { write_json(w, r); });
}

// An empty span still writes a complete array, "[]".
void append_json(std::string& out, std::span<const ScheduleRow> rows) {
  json::Writer w(out);
  w.begin_array();
  for (const ScheduleRow& r : rows) write_json(w, r);
  w.end_array();
}

// Uses the same write_json as the text form, so the two cannot drift apart in their fields.
json::Value to_value(const ScheduleRow& r) {
  return json::build_value([&](json::ValueBuilder& b) { write_json(b, r); });
}

// The properties without req are the nullable ones plus jitter and skipped. The property order
// follows write_json and should be kept in step with it.
openapi::Schema schedule_row_schema() {
  using openapi::Schema;
  const bool req = openapi::required;
  return Schema::object()
      .describe("A stored schedule row: the schedule itself plus policy and bookkeeping.")
      .prop("id", Schema::int64(), req)
      .prop("external_id", openapi::id_ref(), req)
      .prop("flow_id", Schema::int64(), req)
      .prop("schedule", Schema::ref("Schedule"), req)
      .prop("catchup", Schema::ref("CatchupPolicy"), req)
      .prop("catchup_max", Schema::int64(), req)
      .prop("catchup_window", Schema::nullable(Schema::int64()).describe(
                                  "Seconds: missed fires older than this are not caught up. None is off."))
      .prop("jitter", Schema::int64().describe("Seconds: each run becomes due up to this long after its fire time."))
      .prop("start_deadline", Schema::nullable(Schema::int64()).describe(
                                  "Seconds: a run that has not started this long after it was due is skipped."))
      .prop("active", Schema::boolean(), req)
      .prop("paused_reason", Schema::nullable(Schema::string()))
      .prop("paused_until", Schema::nullable(openapi::i64_ref()))
      .prop("source",
            Schema::string().describe("`code` for schedules declared on the flow, `ui` for ones created in the\n"
                                      "interface, `mcp` for ones created by an agent. Startup reconciliation\n"
                                      "singles out `code` alone; every other value is left as it is."),
            req)
      .prop("code_key", Schema::nullable(Schema::string()))
      .prop("persist", Schema::boolean(), req)
      .prop("created_at", openapi::i64_ref(), req)
      .prop("updated_at", openapi::i64_ref(), req)
      .prop("next_fire", Schema::nullable(openapi::i64_ref())
                             .describe("Next fire that will run, computed by the scheduler (not stored)."))
      .prop("skipped",
            Schema::int64().describe("Future fires skipped by a person, counted by the scheduler (not stored)."))
      .prop("loop_state", Schema::nullable(Schema::string())
                              .describe("For a continuous schedule, where its loop is: `waiting`, `in_line`,\n"
                                        "`running`, or `paused` (not stored)."));
}

openapi::NamedSchemas schedule_row_components() {
  openapi::NamedSchemas out = {{"ScheduleRow", schedule_row_schema()},
                               {"Id", openapi::id_schema()},
                               {"Schedule", schedule_schema()},
                               {"CatchupPolicy", catchup_schema()}};
  // One entry for each i64_ref in the row schema: paused_until, created_at, updated_at and
  // next_fire. Adding or removing such a property changes this count.
  for (int i = 0; i < 4; ++i) out.emplace_back("i64", openapi::i64_schema());
  // Schedule is already in the list above, so only what it brings along is appended, in its own
  // order.
  for (auto& c : schedule_components())
    if (c.first != "Schedule") out.push_back(std::move(c));
  return out;
}

// Only extra_parameters may be absent; all the other properties are required.
openapi::Schema backfill_schema() {
  using openapi::Schema;
  const bool req = openapi::required;
  return Schema::object()
      .prop("id", Schema::int64(), req)
      .prop("external_id", openapi::id_ref(), req)
      .prop("flow_id", Schema::int64(), req)
      .prop("parameter", Schema::string(), req)
      .prop("start_value", Schema::string(), req)
      .prop("end_value", Schema::string(), req)
      .prop("interval_secs", Schema::number(), req)
      .prop("concurrency", Schema::int64(), req)
      .prop("total", Schema::int64(), req)
      .prop("extra_parameters", Schema::object())
      .prop("cancelled", Schema::boolean(), req)
      .prop("created_at", openapi::i64_ref(), req);
}

openapi::NamedSchemas backfill_components() {
  return {{"Backfill", backfill_schema()}, {"Id", openapi::id_schema()}, {"i64", openapi::i64_schema()}};
}

}  // namespace tolvane_core::schedule
