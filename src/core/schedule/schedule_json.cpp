/*
 * Reads schedules and catch-up policies from JSON, writes them back, describes them for OpenAPI
 * and lists upcoming fire times. Reading a schedule takes two steps, because the tag may come
 * after the fields it governs: a scan finds the tag and buffers the rest, then the buffered
 * content is decoded into the struct that the tag selects. Text, an open reader and a flattened
 * enclosing object each have their own entry point, and they meet again in the field decoders. The
 * tag travels between these steps as an index from 0 to 3, so the tables and switches must agree
 * on its order.
 */
#include "core/schedule/schedule_json.hpp"

#include <array>

#include "core/text.hpp"

namespace tolvane_core::schedule {

namespace {

using json::Content;
using json::Next;
using json::Reader;

// The position in this array is the kind number. The switches in both field decoders, the count
// tables in fields_from_items and the numeric `kind` of a flattened schedule all rely on this
// order, so a new or moved entry has to be carried through each of them.
constexpr std::array<std::string_view, 4> kKinds = {"cron", "interval", "rrule", "continuous"};
constexpr std::string_view kScheduleExpect = "internally tagged enum Schedule";

// Built on the first call and shared by later ones, as are the three records below. They serve the
// object form; positional arrays are decoded by fields_from_items, which keeps its own list of
// required fields.
const json::Record<Cron>& cron_record() {
  static const json::Record<Cron> r("Cron",
                                    {json::field<&Cron::cron>("cron", json::required),
                                     json::field<&Cron::timezone>("timezone"), json::field<&Cron::day_or>("day_or")},
                                    {.positional = false});
  return r;
}
const json::Record<Interval>& interval_record() {
  static const json::Record<Interval> r(
      "Interval",
      {json::field<&Interval::interval>("interval", json::required), json::field<&Interval::anchor>("anchor"),
       json::field<&Interval::timezone>("timezone")},
      {.positional = false});
  return r;
}
const json::Record<RRule>& rrule_record() {
  static const json::Record<RRule> r(
      "RRule", {json::field<&RRule::rrule>("rrule", json::required), json::field<&RRule::timezone>("timezone")},
      {.positional = false});
  return r;
}
const json::Record<Continuous>& continuous_record() {
  static const json::Record<Continuous> r("Continuous", {json::field<&Continuous::delay>("delay")},
                                          {.positional = false});
  return r;
}

// Reads the kind's fields from buffered object entries; errors carry no position.
std::expected<Schedule, json::Error> fields_from_entries(size_t kind, std::vector<Content::Entry> entries) {
  // Declared before the reader that works on it, so that it is destroyed after the reader.
  const Content obj = Content::object(std::move(entries));
  Reader r(obj);
  Schedule out;
  // A failed read inside the lambda does not return to it; run hands the failure back as
  // `ok.error()`. `out.kind` is therefore set only once the whole record has been read.
  auto ok = r.run([&](Reader& rr) {
    switch (kind) {
      case 0: {
        Cron c;
        rr.read_record(cron_record(), c);
        out.kind = std::move(c);
        break;
      }
      case 1: {
        Interval i;
        rr.read_record(interval_record(), i);
        out.kind = std::move(i);
        break;
      }
      case 2: {
        RRule x;
        rr.read_record(rrule_record(), x);
        out.kind = std::move(x);
        break;
      }
      // Stands for index 3, continuous. Callers pass an index already checked against kKinds, so
      // no other value gets here.
      default: {
        Continuous c;
        rr.read_record(continuous_record(), c);
        out.kind = c;
        break;
      }
    }
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// Reads the kind's fields from a positional array's elements after the tag.
std::expected<Schedule, json::Error> fields_from_items(size_t kind, const std::vector<Content>& items) {
  // These texts count the fields without the tag, whereas the too-long error below counts the tag
  // as well.
  static constexpr const char* kExpect[] = {"struct variant Schedule::Cron with 3 elements",
                                            "struct variant Schedule::Interval with 3 elements",
                                            "struct variant Schedule::RRule with 2 elements",
                                            "struct variant Schedule::Continuous with 1 element"};
  static constexpr size_t kCount[] = {3, 3, 2, 1};
  // Required fields come first in each kind, so a minimum length is enough to check them.
  // Continuous needs none: an array holding just its tag is accepted and the delay stays 0.
  static constexpr size_t kRequired[] = {1, 1, 1, 0};
  if (items.size() < kRequired[kind]) return std::unexpected(json::invalid_length(items.size(), kExpect[kind]));
  // The tag was taken off during the scan, so 1 is added back to both numbers. A cron array with
  // four elements after the tag is reported as length 5 where 4 are allowed.
  if (items.size() > kCount[kind])
    return std::unexpected(json::invalid_length(items.size() + 1, json::elements_in_sequence(kCount[kind] + 1)));
  Schedule out;
  auto ok = [&]() -> std::expected<void, json::Error> {
    auto at = [&](size_t i) -> const Content& { return items[i]; };
    // An index past the end is not an error: the destination keeps its default. With just the tag
    // and the cron text given, `timezone` stays empty and `day_or` stays true.
    auto read = [&]<class T>(size_t i, T& dst) -> std::expected<void, json::Error> {
      if (i >= items.size()) return {};
      auto v = json::read_content<T>(at(i));
      if (!v) return std::unexpected(v.error());
      dst = std::move(*v);
      return {};
    };
    std::expected<void, json::Error> e;
    switch (kind) {
      case 0: {
        Cron c;
        // The indexes fix the positional order of the fields. The `||` chain stops at the first
        // element that fails, and that element's error is the one returned.
        if (!(e = read(0, c.cron)) || !(e = read(1, c.timezone)) || !(e = read(2, c.day_or))) return e;
        out.kind = std::move(c);
        break;
      }
      case 1: {
        Interval i;
        if (!(e = read(0, i.interval)) || !(e = read(1, i.anchor)) || !(e = read(2, i.timezone))) return e;
        out.kind = std::move(i);
        break;
      }
      case 2: {
        RRule x;
        if (!(e = read(0, x.rrule)) || !(e = read(1, x.timezone))) return e;
        out.kind = std::move(x);
        break;
      }
      default: {
        Continuous c;
        if (!(e = read(0, c.delay))) return e;
        out.kind = c;
        break;
      }
    }
    return {};
  }();
  if (!ok) return std::unexpected(ok.error());
  return out;
}

// Gives the index of the tag in kKinds, matching the exact lower-case spelling. No return follows
// the last line because `fail` does not come back.
size_t read_tag(Reader& r) {
  if (r.peek() != Next::String) r.fail_invalid_type("variant identifier");
  const std::string_view s = r.read_str();
  for (size_t i = 0; i < kKinds.size(); ++i)
    if (s == kKinds[i]) return i;
  r.fail(json::unknown_variant(s, std::span<const std::string_view>(kKinds)));
}

// The scan: the tag and the held members (object form) or elements (positional form).
struct Scanned {
  size_t kind = 0;
  bool positional = false;
  std::vector<Content::Entry> entries;
  std::vector<Content> items;
};

// Reads one value to its end without decoding the schedule's fields. For {"interval": 60, "kind":
// "interval"} the first member is held in `entries`, then the tag sets `kind` to 1. Other members
// are kept in input order, repeated keys included, and are left for the record reader to judge.
Scanned scan(Reader& r) {
  Scanned sc;
  const Next n = r.peek();
  if (n == Next::Object) {
    bool have_kind = false;
    r.read_object(kScheduleExpect, [&](Reader& rr, std::string_view key) {
      if (key == "kind") {
        // Tested before the second tag is read, so a repeated `kind` is reported as a duplicate
        // even when its value is not a known kind.
        if (have_kind) rr.fail(json::duplicate_field("kind"));
        sc.kind = read_tag(rr);
        have_kind = true;
      } else {
        // The key is copied before the value is read, so the entry does not depend on a view
        // handed out by a reader that is about to move on.
        std::string k(key);
        sc.entries.emplace_back(std::move(k), rr.read_content());
      }
    });
    if (!have_kind) r.fail(json::missing_field("kind").message());  // with the reader's position
  } else if (n == Next::Array) {
    sc.positional = true;
    bool have_kind = false;
    r.read_array(kScheduleExpect, [&](Reader& rr, size_t i) {
      // Element 0 is the tag, so `items[0]` later means the first field. An empty array never gets
      // here and ends in the missing `kind` error.
      if (i == 0) {
        sc.kind = read_tag(rr);
        have_kind = true;
      } else {
        sc.items.push_back(rr.read_content());
      }
    });
    if (!have_kind) r.fail(json::missing_field("kind").message());  // with the reader's position
  } else {
    r.fail_invalid_type(kScheduleExpect);
  }
  return sc;
}

std::expected<Schedule, json::Error> finish_scan(Scanned&& sc) {
  return sc.positional ? fields_from_items(sc.kind, sc.items) : fields_from_entries(sc.kind, std::move(sc.entries));
}

}  // namespace

// Shares the write_json template with to_value, so a field added there appears in both forms.
std::string to_json(const Schedule& s) {
  return json::write_to_string([&](json::Writer& w) { write_json(w, s); });
}

json::Value to_value(const Schedule& s) {
  return json::build_value([&](json::ValueBuilder& b) { write_json(b, s); });
}

// `out` is assigned last, so a failed read leaves the caller's schedule as it was.
void read_json(Reader& r, Schedule& out) {
  auto s = finish_scan(scan(r));
  if (!s) r.fail(std::move(s.error()));
  out = std::move(*s);
}

// The check for trailing text runs before any field is decoded. A text with both trailing
// characters and a bad field therefore reports the trailing characters.
std::expected<Schedule, json::Error> read_schedule_text(std::string_view text) {
  Reader r(text);
  Scanned sc;
  auto ok = r.run([&](Reader& rr) {
    sc = scan(rr);
    rr.finish();
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return finish_scan(std::move(sc));
}

// Turns the JSON error into a ScheduleError of kind Other, so callers handle a single error type.
std::expected<Schedule, ScheduleError> read_stored_schedule(std::string_view text) {
  auto s = read_schedule_text(text);
  if (!s) return std::unexpected(ScheduleError::other("stored schedule cannot be read: " + s.error().description()));
  return std::move(*s);
}

// Unlike read_tag, this accepts a number for the tag: 2 selects rrule. The entries are const, so
// those other than `kind` are copied into `rest`, whatever their key, before the shared decoder
// runs.
std::expected<Schedule, json::Error> read_flattened_schedule(const std::vector<Content::Entry>& entries) {
  std::optional<size_t> kind;
  std::vector<Content::Entry> rest;
  for (const auto& [key, value] : entries) {
    if (key != "kind") {
      rest.emplace_back(key, value);
      continue;
    }
    if (kind) return std::unexpected(json::duplicate_field("kind"));
    if (value.is_string()) {
      const std::string& s = value.as_string();
      for (size_t i = 0; i < kKinds.size() && !kind; ++i)
        if (s == kKinds[i]) kind = i;
      if (!kind) return std::unexpected(json::unknown_variant(s, std::span<const std::string_view>(kKinds)));
    } else if (value.kind() == json::Kind::Int && value.as_int() >= 0) {
      if (value.as_int() >= 4)
        return std::unexpected(json::invalid_value(json::unexpected_int(value.as_int()), "variant index 0 <= i < 4"));
      kind = static_cast<size_t>(value.as_int());
    } else if (value.kind() == json::Kind::UInt) {
      return std::unexpected(json::invalid_value(json::unexpected_uint(value.as_uint()), "variant index 0 <= i < 4"));
    } else {
      return std::unexpected(json::invalid_type(value.unexpected(), "variant identifier"));
    }
  }
  if (!kind) return std::unexpected(json::missing_field("kind"));
  return fields_from_entries(*kind, std::move(rest));
}

// Describes the object form alone. Each variant requires a `kind` with a single allowed value,
// which is what tells the four apart under one_of. The tags are spelled out here again and must
// match kKinds.
openapi::Schema schedule_schema() {
  using openapi::Schema;
  auto kind = [](std::string_view tag) { return Schema::string().enum_values({json::Value(tag)}); };
  auto zone = [] { return Schema::nullable(Schema::string()); };
  Schema cron = Schema::object()
                    .prop("cron", Schema::string(), openapi::required)
                    .prop("timezone", zone())
                    .prop("day_or", Schema::boolean())
                    .prop("kind", kind("cron"), openapi::required);
  Schema interval =
      Schema::object()
          .prop("interval", Schema::number().describe("Seconds between fires."), openapi::required)
          .prop("anchor", Schema::nullable(openapi::i64_ref().describe(
                              "Anchor time in microseconds UTC; defaults to the schedule's creation.")))
          .prop("timezone", zone())
          .prop("kind", kind("interval"), openapi::required);
  Schema rrule = Schema::object()
                     .prop("rrule", Schema::string(), openapi::required)
                     .prop("timezone", zone())
                     .prop("kind", kind("rrule"), openapi::required);
  Schema continuous =
      Schema::object()
          .prop("delay", Schema::number().describe("Seconds from the end of one run to the next joining the line."))
          .prop("kind", kind("continuous"), openapi::required)
          .describe(
              "Runs again `delay` seconds after the last run ends, when a processor is\n"
              "free. It has no fire times of its own: the scheduler creates its one\n"
              "next run when the last one reaches a final state.");
  return Schema::one_of({cron, interval, rrule, continuous});
}

// "i64" is included because the anchor of the interval schema refers to it by reference.
openapi::NamedSchemas schedule_components() {
  return {{"Schedule", schedule_schema()}, {"i64", openapi::i64_schema()}};
}

// ---- CatchupPolicy ----

namespace {
// Indexed by the numeric value of CatchupPolicy and cast back to it, so the order must follow
// Skip, Latest, All.
constexpr std::array<std::string_view, 3> kPolicies = {"skip", "latest", "all"};
}

std::string_view to_string(CatchupPolicy p) { return kPolicies[static_cast<size_t>(p)]; }

// "LATEST" gives Latest, while " latest" gives nothing because spaces are not trimmed. Empty and
// unknown text both give nullopt, so the caller cannot tell them apart.
std::optional<CatchupPolicy> parse_catchup(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string folded = text::ascii_lower(text);
  for (size_t i = 0; i < kPolicies.size(); ++i)
    if (folded == kPolicies[i]) return static_cast<CatchupPolicy>(i);
  return std::nullopt;
}

void read_json(Reader& r, CatchupPolicy& out) {
  auto named = [&](Reader& rr, std::string_view s) {
    for (size_t i = 0; i < kPolicies.size(); ++i)
      if (s == kPolicies[i]) return static_cast<CatchupPolicy>(i);
    rr.fail(json::unknown_variant(s, std::span<const std::string_view>(kPolicies)));
  };
  const Next n = r.peek();
  if (n == Next::String) {
    const std::string s = r.read_string();
    out = named(r, s);
    return;
  }
  if (n == Next::Object) {
    int members = 0;
    r.read_object("string or map", [&](Reader& rr, std::string_view key) {
      // Counted before the name is looked up, so a second member fails on the count, whatever its
      // name. An empty object never runs this lambda and is caught by the check after it.
      if (++members > 1) rr.fail(json::invalid_value(json::unexpected_map(), "map with a single key"));
      out = named(rr, key);
      if (!rr.read_null()) rr.fail_invalid_type("unit");
    });
    if (members != 1) r.fail(json::invalid_value(json::unexpected_map(), "map with a single key"));
    return;
  }
  r.fail_invalid_type("string or map");
}

// Shows the string form; the single-key object that read_json also accepts is not described.
openapi::Schema catchup_schema() {
  return openapi::Schema::string().enum_values({json::Value("skip"), json::Value("latest"), json::Value("all")});
}

}  // namespace tolvane_core::schedule

namespace tolvane_core::schedule {

// The checks run in the order read, validate, reference time, compile, and the first failure is
// returned, even when `count` is 0. Each fire found then becomes the reference for the next query.
std::expected<std::vector<int64_t>, std::string> schedule_fires(std::string_view spec_json, int64_t after_micros,
                                                               uint64_t count) {
  auto s = read_schedule_text(spec_json);
  if (!s) return std::unexpected(s.error().description());
  if (auto v = s->validate(); !v) return std::unexpected(v.error().message());
  UtcDateTime t;
  if (!utc_from_micros(after_micros, t))
    return std::unexpected("reference time " + std::to_string(after_micros) + " is out of range");
  // Compiled once ahead of the loop, so the queries share one compiled schedule.
  auto c = s->compile();
  if (!c) return std::unexpected(c.error().message());
  std::vector<int64_t> out;  // grows with the fires found, never reserved for `count`
  for (uint64_t i = 0; i < count; ++i) {
    auto r = c->next_after(t);
    // An error part way through drops the times already found; the caller gets either a list or an
    // error.
    if (!r) return std::unexpected(r.error().message());
    // Ends the list when the schedule has no further fire. The second test also stops on a time
    // that does not advance, which keeps the result strictly ascending and prevents one instant
    // from being repeated up to `count` times.
    if (!*r || !(**r > t)) break;
    t = **r;
    out.push_back(to_micros(t));
  }
  return out;
}

}  // namespace tolvane_core::schedule
