/*
 * Reads the JSON bodies of schedule requests into their structs, writes the answers as compact
 * JSON, and builds the OpenAPI schemas that describe both. A reader passes a static table of
 * key-to-member bindings to the JSON reader; bodies with a schedule flattened into them also parse
 * the keys that table does not claim. The schemas are built by hand, apart from those tables, so a
 * key added to a struct has to be added to its table and its schema too. A schema refers to others
 * by name, and the matching components function supplies the definitions under exactly those
 * names.
 */
#include "server/schedule/schedule_bodies.hpp"

#include "core/json/write.hpp"
#include "core/model/schemas.hpp"

namespace tolvane_server::schedules {

namespace json = tolvane_core::json;
namespace openapi = tolvane_core::openapi;
using openapi::Schema;

namespace {

// The `schedule` member is left out of the bindings on purpose: its keys are the ones this table
// does not know, which `read_flattened` picks up. The table is a function-local static, built on
// the first call and shared by later ones.
const json::Record<ScheduleBody>& schedule_body_record() {
  using B = ScheduleBody;
  static const json::Record<B> r("ScheduleBody",
                                 {json::field<&B::catchup>("catchup"), json::field<&B::catchup_max>("catchup_max"),
                                  json::field<&B::catchup_window>("catchup_window"),
                                  json::field<&B::jitter>("jitter"),
                                  json::field<&B::start_deadline>("start_deadline"),
                                  json::field<&B::active>("active"), json::field<&B::persist>("persist")},
                                 {.positional = false});
  return r;
}

// Unlike the create body, this one names the keys of every schedule kind itself, because a change
// may give a single key that would not make a whole schedule. It has no `active`: pausing and
// resuming are operations of their own.
const json::Record<SchedulePatchBody>& patch_body_record() {
  using B = SchedulePatchBody;
  static const json::Record<B> r(
      "SchedulePatchBody",
      {json::field<&B::cron>("cron"), json::field<&B::timezone>("timezone"), json::field<&B::day_or>("day_or"),
       json::field<&B::interval>("interval"), json::field<&B::anchor>("anchor"), json::field<&B::rrule>("rrule"),
       json::field<&B::delay>("delay"), json::field<&B::catchup>("catchup"),
       json::field<&B::catchup_max>("catchup_max"), json::field<&B::catchup_window>("catchup_window"),
       json::field<&B::jitter>("jitter"), json::field<&B::start_deadline>("start_deadline"),
       json::field<&B::persist>("persist")});
  return r;
}

const json::Record<SkipBody>& skip_body_record() {
  using B = SkipBody;
  static const json::Record<B> r("SkipBody", {json::field<&B::fires>("fires"), json::field<&B::next>("next"),
                                              json::field<&B::by>("by")});
  return r;
}

const json::Record<PreviewBody>& preview_body_record() {
  using B = PreviewBody;
  static const json::Record<B> r("PreviewBody", {json::field<&B::count>("count")}, {.positional = false});
  return r;
}

// Splits one flat object in two. For `{"cron":"0 6 * * *","jitter":30}` read as a ScheduleBody,
// `jitter` lands in its member, while `cron` is left over in `rest` and becomes the schedule. The
// record must be read first, as that is what fills `rest`.
template <class B>
void read_flattened(json::Reader& r, const json::Record<B>& record, B& out) {
  std::vector<json::Content::Entry> rest;
  r.read_record(record, out, &rest);
  auto s = sc::read_flattened_schedule(rest);
  // An error of the schedule parser is reported through the reader like an error in the JSON
  // itself. The dereference on the next line relies on `raise` not returning.
  if (!s) r.raise(std::move(s.error()));
  out.schedule = std::move(*s);
}

// Used for projected fires only. The run branch of the upcoming list writes the same three keys by
// hand, so a change of a key here has to be made there as well.
void write_mark(json::Writer& w, const SkipMark& m) {
  w.field("skipped", m.skipped);
  w.field("skipped_by", m.by);
  w.field("skipped_at", m.at);
}

Schema nullable_int64() { return Schema::nullable(Schema::int64()); }
// An operation that uses this has to supply the CatchupPolicy component; the component lists of
// the create and change bodies both do.
Schema catchup_or_null() { return Schema::one_of({Schema::of_type("null"), Schema::ref("CatchupPolicy")}); }

}  // namespace

void read_json(json::Reader& r, ScheduleBody& out) { read_flattened(r, schedule_body_record(), out); }
void read_json(json::Reader& r, SchedulePatchBody& out) { r.read_record(patch_body_record(), out); }
void read_json(json::Reader& r, SkipBody& out) { r.read_record(skip_body_record(), out); }
void read_json(json::Reader& r, PreviewBody& out) { read_flattened(r, preview_body_record(), out); }

std::string to_json(const SkipResponse& r) {
  return json::write_to_string([&](json::Writer& w) {
    w.begin_object();
    w.key("schedule");
    sc::write_json(w, r.schedule);
    w.field("skipped", r.skipped);
    w.key("downstream");
    w.begin_array();
    for (const auto& d : r.downstream) {
      w.begin_object();
      w.field("flow", d.flow);
      w.field("project", d.project);
      w.field("fires", d.fires);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  });
}

std::string to_json(const PreviewResponse& r) {
  return json::write_to_string([&](json::Writer& w) {
    w.begin_object();
    w.field("next", r.next);
    w.field("timezone", r.timezone);
    w.end_object();
  });
}

// Both item forms share one array, and a client tells them apart by `projected`. The writer
// appends to `out`, which the run branch also edits directly.
std::string to_json(const std::vector<UpcomingItem>& items) {
  std::string out;
  // 160 bytes an item is only a first allocation to save regrowth; longer items still fit.
  out.reserve(items.size() * 160);
  json::Writer w(out);
  w.begin_array();
  for (const auto& item : items) {
    if (const auto* run = std::get_if<UpcomingRun>(&item)) {
      // The run's own keys at the top level, then the four keys of the list.
      tolvane_core::write_json(w, *run->run);
      // Reopens the run object just written by dropping its closing brace: `{"id":7}` becomes
      // `{"id":7`, then `,"skipped":false` and the rest follow, and the last append closes it
      // again. This needs the run's text to be in `out` already, to end in the brace and to hold
      // at least one key, or the comma would be wrong. The writer has finished the object by then,
      // so its own nesting and commas are not disturbed.
      out.pop_back();
      out += ",\"skipped\":";
      out += run->mark.skipped ? "true" : "false";
      out += ",\"skipped_by\":";
      if (run->mark.by)
        json::append_quoted(out, *run->mark.by);
      else
        out += "null";
      out += ",\"skipped_at\":";
      out += run->mark.at ? std::to_string(*run->mark.at) : "null";
      out += ",\"projected\":false}";
    } else {
      const auto& f = std::get<ProjectedFire>(item);
      w.begin_object();
      w.field("schedule_id", f.schedule_id);
      w.field("scheduled_time", f.scheduled_time);
      write_mark(w, f.mark);
      w.field("projected", true);
      w.end_object();
    }
  }
  w.end_array();
  return out;
}

std::string to_json(const std::vector<sc::ScheduleRow>& rows) {
  std::string out;
  sc::append_json(out, rows);
  return out;
}

// ---- OpenAPI ----

Schema schedule_body_schema() {
  Schema own = Schema::object()
                   .prop("catchup", catchup_or_null())
                   .prop("catchup_max", nullable_int64())
                   .prop("catchup_window", nullable_int64().describe(
                                               "Seconds; missed fires older than this are not caught up. 0 or absent is off."))
                   .prop("jitter", nullable_int64().describe("Seconds; each run is due up to this long after its fire time."))
                   .prop("start_deadline",
                         nullable_int64().describe(
                             "Seconds; a run not started this long after it was due is skipped. 0 or absent is off."))
                   .prop("active", Schema::nullable(Schema::boolean()))
                   .prop("persist", Schema::nullable(Schema::boolean()));
  // The `all_of` mirrors the flattened reading: one object has to satisfy the stored schedule's
  // schema and the settings next to it.
  return Schema::all_of({Schema::ref("Schedule"), own});
}

openapi::NamedSchemas schedule_body_components() {
  return {{"Schedule", sc::schedule_schema()},
          {"CatchupPolicy", sc::catchup_schema()},
          {"i64", openapi::i64_schema()}};
}

Schema schedule_patch_body_schema() {
  // A flat object without a reference to Schedule, so its component list needs the catch-up policy
  // alone.
  return Schema::object()
      .prop("cron", Schema::nullable(Schema::string()))
      .prop("timezone", Schema::nullable(Schema::string()))
      .prop("day_or", Schema::nullable(Schema::boolean()))
      .prop("interval", Schema::nullable(Schema::number()))
      .prop("anchor", nullable_int64())
      .prop("rrule", Schema::nullable(Schema::string()))
      .prop("delay", Schema::nullable(Schema::number()).describe("Seconds a continuous schedule waits after each run ends."))
      .prop("catchup", catchup_or_null())
      .prop("catchup_max", nullable_int64())
      .prop("catchup_window", nullable_int64())
      .prop("jitter", nullable_int64())
      .prop("start_deadline", nullable_int64())
      .prop("persist", Schema::nullable(Schema::boolean()));
}

openapi::NamedSchemas schedule_patch_body_components() { return {{"CatchupPolicy", sc::catchup_schema()}}; }

Schema preview_body_schema() {
  Schema own = Schema::object().prop("count", Schema::nullable(Schema::integer().minimum(0)));
  return Schema::all_of({Schema::ref("Schedule"), own});
}

openapi::NamedSchemas preview_body_components() {
  // Schedule is put in by hand, and the loop passes over an entry of that name so that it is not
  // listed twice.
  openapi::NamedSchemas out{{"Schedule", sc::schedule_schema()}};
  for (auto& c : sc::schedule_components())
    if (c.first != "Schedule") out.push_back(std::move(c));
  return out;
}

Schema preview_response_schema() {
  return Schema::object()
      .prop("next", Schema::array(Schema::int64()), true)
      .prop("timezone", Schema::string(), true);
}

Schema skip_body_schema() {
  // `fires` and `next` are alternatives, which the schema does not express; `add_skips_inner`
  // makes the choice, and `next` wins when both are given.
  return Schema::object()
      .prop("fires", Schema::array(Schema::int64())
                         .describe("Fire times to skip, in microseconds, as the upcoming list gives them."))
      .prop("next", Schema::nullable(Schema::integer().minimum(0)).describe("Skip the next N fires not already skipped instead."))
      .prop("by", Schema::nullable(Schema::string()).describe("Who asked: `ui` or `api` (the default)."));
}

Schema skip_response_schema() {
  return Schema::object()
      .prop("schedule", Schema::ref("ScheduleRow"), true)
      .prop("skipped", Schema::array(Schema::int64()).describe("The fires this request skipped."), true)
      .prop("downstream", Schema::array(Schema::ref("DownstreamSkip")), true);
}

openapi::NamedSchemas skip_response_components() {
  openapi::NamedSchemas out = sc::schedule_row_components();
  out.emplace_back("DownstreamSkip", downstream_skip_schema());
  return out;
}

Schema downstream_skip_schema() {
  return Schema::object()
      .describe("A flow that runs after the skipped one, directly or further down its chain.")
      .prop("flow", Schema::string(), true)
      .prop("project", Schema::string(), true)
      .prop("fires",
            Schema::array(Schema::int64()).describe("The skipped fires whose runs of this flow will be created Skipped."),
            true);
}

Schema upcoming_item_schema() {
  // The two forms exclude each other through `projected`, whose schema allows only false in a run
  // and only true in a fire. Without those one-value enums an entry might match both sides of the
  // `one_of`.
  return Schema::one_of({Schema::ref("UpcomingRun"), Schema::ref("ProjectedFire")})
      .describe("One entry of the upcoming list: a run, or with `projected=N` a fire without one.");
}

Schema upcoming_run_schema() {
  // Describes the four keys that the list writer splices onto the end of a run's own object, hence
  // the `all_of` with Run below.
  Schema own =
      Schema::object()
          .prop("skipped",
                Schema::boolean().describe(
                    "A person skipped this fire: the run ends Skipped at its time instead of starting."),
                true)
          .prop("skipped_by", Schema::nullable(Schema::string()).describe("Who skipped it (`ui`, `api`), when `skipped`."))
          .prop("skipped_at",
                nullable_int64().describe("When it was skipped, in microseconds, when `skipped`."))
          .prop("projected",
                std::move(Schema::boolean().describe("Always false: this fire has a run.").enum_values({json::Value(false)})),
                true);
  return Schema::all_of({Schema::ref("Run"), own}).describe("A materialized run in the upcoming list.");
}

Schema projected_fire_schema() {
  return Schema::object()
      .describe("A fire past the look-ahead, computed from the schedule; no run exists for it yet.")
      .prop("schedule_id", Schema::int64(), true)
      .prop("scheduled_time", Schema::int64(), true)
      .prop("skipped", Schema::boolean(), true)
      .prop("skipped_by", Schema::nullable(Schema::string()))
      .prop("skipped_at", nullable_int64())
      .prop("projected", std::move(Schema::boolean().describe("Always true.").enum_values({json::Value(true)})), true);
}

openapi::NamedSchemas upcoming_item_components() {
  // The run's components are added because UpcomingRun refers to Run.
  openapi::NamedSchemas out{{"UpcomingRun", upcoming_run_schema()}, {"ProjectedFire", projected_fire_schema()}};
  for (auto& c : tolvane_core::run_components()) out.push_back(std::move(c));
  return out;
}

}  // namespace tolvane_server::schedules
