/*
 * Turns a flow's stored options object into typed structs. try_from_map hands the object to the
 * JSON reader, which works through the read_json overload for FlowOptions and its field table; the
 * nested after, unique and disable_after values have overloads of their own here. Three of the
 * four readers go by a field table, while DisableAfter is read by position. from_map takes the
 * same path but swaps a failure for default options. The tables are function-local statics, built
 * on first use and then shared.
 */
#include "core/model/flow_options.hpp"

#include "core/json/read.hpp"

namespace tolvane_core {

namespace {

// The flow entry is the one marked json::required, even though flows takes precedence in
// upstreams. Entry order also gives the positions of the array form, so moving an entry changes
// how such arrays are read.
const json::Record<AfterSpec>& after_record() {
  using json::field;
  static const json::Record<AfterSpec> rec("AfterSpec", {
                                                            field<&AfterSpec::flow>("flow", json::required),
                                                            field<&AfterSpec::flows>("flows"),
                                                            field<&AfterSpec::key>("key"),
                                                            field<&AfterSpec::parameters>("parameters"),
                                                        });
  return rec;
}

const json::Record<UniqueSpec>& unique_record() {
  using json::field;
  static const json::Record<UniqueSpec> rec("UniqueSpec", {
                                                              field<&UniqueSpec::key>("key"),
                                                              field<&UniqueSpec::period>("period"),
                                                              field<&UniqueSpec::states>("states"),
                                                              field<&UniqueSpec::on_conflict>("on_conflict"),
                                                              field<&UniqueSpec::debounce>("debounce"),
                                                              field<&UniqueSpec::max_wait>("max_wait"),
                                                          });
  return rec;
}

// The declaration list must be an array of objects; the declarations themselves are read by the
// schedule module.
void read_schedules(json::Reader& r, FlowOptions& out) {
  // The callback below only appends, so anything already in the list would otherwise stay in front
  // of the declarations read now.
  out.schedules.clear();
  r.read_array("a sequence", [&](json::Reader& rr, size_t) {
    // Peeking looks at the kind of the next element before read_value consumes it, so in [{}, 5]
    // the second element is reported as a wrong type instead of being stored.
    if (rr.peek() != json::Next::Object) rr.fail_invalid_type("struct ScheduleDecl");
    out.schedules.push_back(rr.read_value());
  });
}

// The schedules entry goes through a reader function because its elements need a check that a
// plain member pointer has no place for. No entry is required, so an empty object leaves the
// struct's own initial values.
const json::Record<FlowOptions>& options_record() {
  using json::field;
  using O = FlowOptions;
  static const json::Record<FlowOptions> rec("FlowOptions", {
                                                                field<&O::isolated>("isolated"),
                                                                field<&O::log_prints>("log_prints"),
                                                                field<&O::priority>("priority"),
                                                                field<&O::max_concurrent>("max_concurrent"),
                                                                field<&O::on_overlap>("on_overlap"),
                                                                field<&O::resources>("resources"),
                                                                field<&O::crash_retries>("crash_retries"),
                                                                field<&O::timeout_seconds>("timeout_seconds"),
                                                                field<&O::retries>("retries"),
                                                                field<&O::after>("after"),
                                                                field<&O::disable_after>("disable_after"),
                                                                field<O>("schedules", &read_schedules),
                                                                field<&O::has_bulk_complete>("has_bulk_complete"),
                                                                field<&O::has_crash_hooks>("has_crash_hooks"),
                                                                field<&O::start_deadline>("start_deadline"),
                                                                field<&O::runs_on>("runs_on"),
                                                                field<&O::unique>("unique"),
                                                                field<&O::fresh_within>("fresh_within"),
                                                                field<&O::expect_by>("expect_by"),
                                                                field<&O::expect_by_tz>("expect_by_tz"),
                                                                field<&O::expected_duration>("expected_duration"),
                                                                field<&O::overdue_factor>("overdue_factor"),
                                                            });
  return rec;
}

}  // namespace

// The two members are not merged: flow "a" with flows ["b", "c"] gives ["b", "c"], while flow "a"
// with empty flows gives ["a"]. If both are empty the result still has one element, an empty
// string.
std::vector<std::string> AfterSpec::upstreams() const {
  if (!flows.empty()) return flows;
  return {flow};
}

void read_json(json::Reader& r, AfterSpec& out) { r.read_record(after_record(), out); }
void read_json(json::Reader& r, UniqueSpec& out) { r.read_record(unique_record(), out); }
void read_json(json::Reader& r, FlowOptions& out) { r.read_record(options_record(), out); }

// The value is an array of exactly three elements, so [3, null, 600] gives count 3, no window and
// persist_seconds 600. Members are filled as elements arrive, so a failed read can leave out
// partly written.
void read_json(json::Reader& r, DisableAfter& out) {
  size_t n = 0;
  r.read_array("a sequence", [&](json::Reader& rr, size_t i) {
    switch (i) {
      case 0: out.count = rr.read_i64(); break;
      // The window is optional, so it goes through the overload for optionals; the array may not
      // be shortened to leave it out.
      case 1: json::read_json(rr, out.window_seconds); break;
      case 2: out.persist_seconds = rr.read_i64(); break;
      default: rr.fail(json::invalid_length(i + 1, "a tuple of size 3"));
    }
    n = i + 1;
  });
  // The default case above catches arrays that are too long; this check catches short ones. For
  // [3, 60] n ends at 2, and for an empty array the callback never runs and n stays 0.
  if (n != 3) r.fail(json::invalid_length(n, "a tuple of size 3"));
}

// Wrapping the object in a json::Value copies it, so the caller's stored options are left as they
// were.
std::expected<FlowOptions, json::Error> FlowOptions::try_from_map(const json::Object& options) {
  return json::read_value<FlowOptions>(json::Value(options));
}

// One bad member discards the good ones too: priority 5 beside a two-element disable_after comes
// back as priority 0. The caller cannot tell this from options that declare nothing.
FlowOptions FlowOptions::from_map(const json::Object& options) {
  auto read = try_from_map(options);
  if (!read) return FlowOptions{};
  return std::move(*read);
}

}  // namespace tolvane_core
