/*
 * Exercises the schedule module from JSON text to computed fire times. Text goes through the
 * readers and back out through the writers, so one string comparison covers both directions, and
 * failures are compared as text with an "error: " prefix. Schedules built directly in C++ then go
 * through validate() and compile(), whose verdicts can differ, and schedule_fires() runs reading,
 * checking and firing end to end. The remaining tests cover catch-up policies, declarations from
 * code, stored rows and the OpenAPI schemas. Much of it is table driven, and a failing case prints
 * its input. State shared between tests is limited to the TZ environment variable, which the
 * machine zone test changes and puts back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/json/parse.hpp"
#include "core/schedule/records.hpp"
#include "core/schedule/schedule_json.hpp"

namespace ts = tolvane_core::schedule;
namespace json = tolvane_core::json;

namespace {

// Reads a schedule and writes it again, so the result is the normal form and not the input. A
// failed read comes back as a string too, which lets success and refusal tables use the same
// helper.
std::string read_back(const std::string& text) {
  auto s = ts::read_schedule_text(text);
  if (!s) return "error: " + s.error().description();
  return ts::to_json(*s);
}

// Flattens the result to "ok" or the error's message, so a table can hold the expected outcome as
// plain text.
std::string validate(const ts::Schedule& s) {
  auto v = s.validate();
  return v ? "ok" : v.error().message();
}

// Kept apart from validate() because the two check different things: an interval of 0 fails
// validate() and still compiles.
std::string compile(const ts::Schedule& s) {
  auto c = s.compile();
  return c ? "ok" : c.error().message();
}

}  // namespace

// Different spellings of a schedule must come out as one text: kind first, defaults filled in,
// optional fields written as null, and the interval and delay as floats, so 3600 becomes 3600.0.
// The normal form is compared byte for byte, so changing a field's order or a default breaks this
// test.
TEST(ScheduleJson, ReadsAndWritesTheOneForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Key order in the input does not matter, and keys that do not belong to the kind ("delay" and
  // "x" on a cron) are dropped. A timezone of null, "" or "local" is kept as given, not resolved
  // while reading. In the array form the tag comes first and the fields follow by position, so
  // ["interval", 60] leaves anchor and timezone null.
  const std::vector<Case> cases = {
      {R"({"kind": "cron", "cron": "0 * * * *"})", R"({"kind":"cron","cron":"0 * * * *","timezone":null,"day_or":true})"},
      {R"({"cron": "0 * * * *", "kind": "cron"})", R"({"kind":"cron","cron":"0 * * * *","timezone":null,"day_or":true})"},
      {R"({"kind": "interval", "interval": 3600})", R"({"kind":"interval","interval":3600.0,"anchor":null,"timezone":null})"},
      {R"({"kind": "continuous"})", R"({"kind":"continuous","delay":0.0})"},
      {R"({"kind": "cron", "cron": "0 * * * *", "delay": 5, "x": [1]})",
       R"({"kind":"cron","cron":"0 * * * *","timezone":null,"day_or":true})"},
      {R"({"kind": "cron", "cron": "0 * * * *", "timezone": null})",
       R"({"kind":"cron","cron":"0 * * * *","timezone":null,"day_or":true})"},
      {R"({"kind": "cron", "cron": "0 * * * *", "timezone": "local"})",
       R"({"kind":"cron","cron":"0 * * * *","timezone":"local","day_or":true})"},
      {R"({"kind": "rrule", "rrule": "DTSTART:20250101T000000Z\nRRULE:FREQ=DAILY", "timezone": ""})",
       R"({"kind":"rrule","rrule":"DTSTART:20250101T000000Z\nRRULE:FREQ=DAILY","timezone":""})"},
      {R"(["interval", 60])", R"({"kind":"interval","interval":60.0,"anchor":null,"timezone":null})"},
      {R"(["cron", "0 * * * *", "Europe/Berlin", false])",
       R"({"kind":"cron","cron":"0 * * * *","timezone":"Europe/Berlin","day_or":false})"},
      {R"(["continuous"])", R"({"kind":"continuous","delay":0.0})"},
      {R"( {"kind":"interval","interval":1e300,"anchor":-5} )",
       R"({"kind":"interval","interval":1e300,"anchor":-5,"timezone":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_back(c.in), c.out) << c.in;
}

// The exact wording is part of what is tested, so a change to a reader's message has to be made
// here as well.
TEST(ScheduleJson, RefusesWithTheReadersErrors) {
  struct Case {
    const char* in;
    const char* error;
  };
  // Null is refused for fields that have a default but are not optional, such as delay and day_or,
  // while a null timezone is fine. The anchor 9223372036854775808 is one more than an int64_t can
  // hold. Array lengths are counted in two ways: ["cron"] is length 0 because the tag is left out,
  // but the over-long interval array is length 5 against 4, tag included.
  const std::vector<Case> cases = {
      {R"({"kind": "Cron", "cron": "0 * * * *"})",
       "unknown variant `Cron`, expected one of `cron`, `interval`, `rrule`, `continuous` at line 1 column 15"},
      {R"({"kind": "interval", "interval": "3600"})", "invalid type: string \"3600\", expected f64"},
      {R"({"kind": "interval", "interval": 60, "anchor": 1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"kind": "interval", "interval": 60, "anchor": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"kind": "continuous", "delay": null})", "invalid type: null, expected f64"},
      {R"({"kind": "rrule", "timezone": "UTC"})", "missing field `rrule`"},
      {R"({"kind": "cron", "cron": "0 * * * *", "day_or": null})", "invalid type: null, expected a boolean"},
      {R"({"kind": "cron", "cron": null})", "invalid type: null, expected a string"},
      {R"({"kind": "cron", "cron": "a", "cron": "b"})", "duplicate field `cron`"},
      {R"({"kind": "cron", "kind": "cron"})", "duplicate field `kind` at line 1 column 25"},
      {R"({"cron": "0 * * * *"})", "missing field `kind` at line 1 column 21"},
      {R"({"kind": 1, "interval": 60})", "invalid type: integer `1`, expected variant identifier at line 1 column 10"},
      {R"(["cron"])", "invalid length 0, expected struct variant Schedule::Cron with 3 elements"},
      {R"(["interval", 60, null, null, 5])", "invalid length 5, expected 4 elements in sequence"},
      {R"([])", "missing field `kind` at line 1 column 2"},
      {R"("cron")", "invalid type: string \"cron\", expected internally tagged enum Schedule at line 1 column 6"},
      {R"({"kind": "continuous"} x)", "trailing characters at line 1 column 24"},
  };
  // Errors of the scan carry the reader's position (its exact column is the reader's own); errors of
  // a kind's fields carry none.
  for (const Case& c : cases) {
    const std::string want = std::string("error: ") + c.error;
    const std::string got = read_back(c.in);
    // Splits the expected text where the position starts. Without a position the whole message
    // must match.
    const size_t at = want.find(" at line ");
    if (at == std::string::npos) {
      EXPECT_EQ(got, want) << c.in;
    } else {
      EXPECT_EQ(got.substr(0, at), want.substr(0, at)) << c.in;
      EXPECT_EQ(got.substr(at, 18), " at line 1 column ") << c.in << " " << got;
    }
  }
}

// The tree form sorts its keys, unlike the text form, which puts kind first. Here delay comes
// before kind, and anchor before interval.
TEST(ScheduleJson, ValueFormIsKeyOrdered) {
  auto s = ts::read_schedule_text(R"({"kind":"continuous","delay":2.5})");
  ASSERT_TRUE(s);
  EXPECT_EQ(json::to_string(ts::to_value(*s)), R"({"delay":2.5,"kind":"continuous"})");
  // Positional initialisation: interval, then anchor, then timezone. Reordering the struct's
  // fields would change what this line means.
  ts::Schedule iv{ts::Interval{60, 5, std::string("UTC")}};
  EXPECT_EQ(json::to_string(ts::to_value(iv)), R"({"anchor":5,"interval":60.0,"kind":"interval","timezone":"UTC"})");
}

TEST(ScheduleJson, StoredScheduleThatDoesNotReadIsAnError) {
  // The row stays readable for its other fields, but the schedule is an error, never an hourly
  // interval that would start firing.
  auto s = ts::read_stored_schedule("{not json");
  ASSERT_FALSE(s);
  // rfind(text, 0) can only match at index 0, so this is a "starts with" check. It is used through
  // the rest of the tests where only the beginning of a message or JSON text is fixed.
  EXPECT_EQ(s.error().message().rfind("stored schedule cannot be read: ", 0), 0u) << s.error().message();
  EXPECT_TRUE(ts::read_stored_schedule(R"({"kind":"cron","cron":"0 9 * * *","timezone":null,"day_or":true})"));
}

// Each kind is one branch of a oneOf, with cron first. Fields with a default, such as day_or, are
// not in the required list, and a nullable anchor is written as a oneOf of null and a reference to
// i64, which is why i64 must be among the components.
TEST(ScheduleJson, OpenApiComponent) {
  const std::string s = ts::schedule_schema().to_json();
  EXPECT_NE(s.find(R"("required":["interval","kind"])"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("anchor":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/i64")"), std::string::npos) << s;
  EXPECT_EQ(s.rfind(R"({"oneOf":[{"type":"object","required":["cron","kind"])", 0), 0u) << s;
  const auto comps = ts::schedule_components();
  ASSERT_EQ(comps.size(), 2u);
  EXPECT_EQ(comps[1].first, "i64");
}

// Pins which error wins when a schedule has several, since validate() and compile() do not check
// in the same order.
TEST(ScheduleValidate, ErrorsAndOrder) {
  struct Case {
    ts::Schedule s;
    const char* validate;
    // Null means compile() is not checked for this case, not that it must succeed.
    const char* compile;
  };
  // The cases keep only pointers into this string, so it has to stay alive and unchanged for as
  // long as they are used.
  const std::string bad_cron = R"(invalid cron expression "* * * *": Invalid pattern: Pattern must have between 5 and 7 fields.)";
  // With both a bad pattern and a bad zone, validate() reports the zone and compile() the pattern.
  // Zone names match exactly, so another letter case, a leading space or a path such as
  // "../../../etc/passwd" is just an unknown zone. Cron accepts an optional seconds field and
  // macros in any case, as "@DAILY" shows. The sign checks on interval and delay belong to
  // validate() alone, while the zone of an interval is checked by both.
  const std::vector<Case> cases = {
      {{ts::Cron{"* * * *", std::string("UTC"), true}}, bad_cron.c_str(), bad_cron.c_str()},
      {{ts::Cron{"* * * *", std::string("Mars/Olympus"), true}}, R"(unknown timezone "Mars/Olympus")", bad_cron.c_str()},
      {{ts::Cron{"0 * * * *", std::string("europe/berlin"), true}}, R"(unknown timezone "europe/berlin")",
       R"(unknown timezone "europe/berlin")"},
      {{ts::Cron{"0 * * * *", std::string(" Europe/Berlin"), true}}, R"(unknown timezone " Europe/Berlin")",
       R"(unknown timezone " Europe/Berlin")"},
      {{ts::Cron{"0 * * * *", std::string("../../../etc/passwd"), true}}, R"(unknown timezone "../../../etc/passwd")",
       R"(unknown timezone "../../../etc/passwd")"},
      {{ts::Cron{"0 * * * *", std::string("posix/Europe/Berlin"), true}}, R"(unknown timezone "posix/Europe/Berlin")",
       R"(unknown timezone "posix/Europe/Berlin")"},
      {{ts::Cron{"*/15 * * * *", std::string("US/Samoa"), true}}, "ok", "ok"},
      {{ts::Cron{"0 */15 * * * *", std::nullopt, true}}, "ok", "ok"},
      {{ts::Cron{"@DAILY", std::string(""), true}}, "ok", "ok"},
      {{ts::Cron{"", std::nullopt, true}}, R"(invalid cron expression "": Pattern cannot be empty.)",
       R"(invalid cron expression "": Pattern cannot be empty.)"},
      {{ts::Cron{"0 0 32 * *", std::nullopt, true}},
       R"(invalid cron expression "0 0 32 * *": Component error: value 32 is out of range for the day of month field (1-31))",
       nullptr},
      {{ts::Cron{"0 0 * * 1$", std::nullopt, true}}, R"(invalid cron expression "0 0 * * 1$": Pattern contains illegal characters: `$`)",
       nullptr},
      {{ts::Cron{"0 0 * * FRI-MON", std::nullopt, true}},
       R"(invalid cron expression "0 0 * * FRI-MON": Component error: range `FRI-MON` in the day of week field runs backwards)",
       nullptr},
      {{ts::Cron{"*/0 * * * *", std::nullopt, true}},
       R"(invalid cron expression "*/0 * * * *": Component error: a step of 0 in the minutes field never advances)", nullptr},
      {{ts::Interval{0, std::nullopt, std::nullopt}}, "interval must be positive", "ok"},
      {{ts::Interval{-5, std::nullopt, std::nullopt}}, "interval must be positive", "ok"},
      {{ts::Interval{60, std::nullopt, std::string("Nowhere")}}, R"(unknown timezone "Nowhere")", R"(unknown timezone "Nowhere")"},
      {{ts::Continuous{0}}, "ok", "ok"},
      {{ts::Continuous{-1}}, "a continuous schedule's delay must be zero or more", "ok"},
      {{ts::RRule{"RRULE:FREQ=DAILY", std::nullopt}}, "invalid rrule: rrule must include DTSTART", nullptr},
      {{ts::RRule{"dtstart:20250101T090000\nRRULE:FREQ=DAILY", std::string("UTC")}}, "ok", "ok"},
      {{ts::RRule{"DTSTART:20250101T090000\nRRULE:FREQ=DAILY;COUNT=2;UNTIL=20250105T000000Z", std::nullopt}},
       "invalid rrule: RRule validation error: COUNT and UNTIL cannot both be given", nullptr},
      {{ts::RRule{"DTSTART:20250101T090000\nRRULE:FREQ=SOMETIMES", std::nullopt}},
       "invalid rrule: RRule parsing error: invalid FREQ `SOMETIMES`", nullptr},
      {{ts::RRule{"DTSTART:20250101T090000\nRRULE:FREQ=DAILY;BYHOUR=25", std::nullopt}},
       "invalid rrule: RRule validation error: invalid BYHOUR value `25`", nullptr},
      {{ts::RRule{"DTSTART;TZID=Mars/Olympus:20250101T090000\nRRULE:FREQ=DAILY", std::nullopt}},
       "invalid rrule: RRule parsing error: unknown TZID `Mars/Olympus`", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate(c.s), c.validate) << ts::to_json(c.s);
    if (c.compile) {
      EXPECT_EQ(compile(c.s), c.compile) << ts::to_json(c.s);
    }
  }
  // The kinds of the error carry what the text shows.
  auto e = ts::Schedule{ts::Cron{"a\"b", std::string("UTC"), true}}.validate();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, ts::ScheduleError::Kind::BadCron);
  EXPECT_EQ(e.error().subject, "a\"b");
  // The subject keeps the raw text, and quoting is added only when the message is built: the
  // stored a"b is shown as "a\"b".
  EXPECT_EQ(e.error().message().rfind(R"(invalid cron expression "a\"b": )", 0), 0u);
}

// No zone, "" and "local" all mean the machine's zone, which is taken from TZ first. The test
// changes the environment of the whole process, so it must not run alongside other threads that
// read TZ.
TEST(ScheduleValidate, MachineZone) {
  const char* old = std::getenv("TZ");
  // Copied before the first setenv, because the pointer from getenv may no longer hold the old
  // value after that. Later on, old is used only to tell whether TZ was set at all.
  const std::string saved = old ? old : "";
  for (const char* name : {"", "local"}) {
    ::setenv("TZ", "Asia/Tokyo", 1);
    auto z = ts::resolve_tz(std::string_view(name));
    ASSERT_TRUE(z);
    EXPECT_EQ(z->name(), "Asia/Tokyo");
  }
  ::setenv("TZ", "Asia/Tokyo", 1);
  EXPECT_EQ(ts::resolve_tz(std::nullopt)->name(), "Asia/Tokyo");
  // Not a zone name: passed over for the link /etc/localtime, then UTC; never an error.
  ::setenv("TZ", ":Europe/Paris", 1);
  EXPECT_TRUE(ts::resolve_tz(std::nullopt));
  EXPECT_NE(ts::resolve_tz(std::nullopt)->name(), ":Europe/Paris");
  // "Local" is an ordinary name.
  EXPECT_FALSE(ts::resolve_tz(std::string_view("Local")));
  // A variable that was unset is removed again instead of being set to "", which is a different
  // state.
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  // Link names keep their own name.
  EXPECT_EQ(ts::resolve_tz(std::string_view("US/Samoa"))->name(), "US/Samoa");
  EXPECT_EQ(ts::resolve_tz(std::string_view("Zulu"))->name(), "Zulu");
}

// The schedule's zone is written into DTSTART only when the start has none of its own. A trailing
// Z or an existing TZID wins, and a lower-case dtstart passes through unchanged.
TEST(ScheduleValidate, RecurrenceRewrite) {
  // The input holds a backslash followed by the letter n, not a line break. The rewrite turns that
  // pair into a real newline, so the rule ends up on its own line.
  EXPECT_EQ(ts::prepare_rrule_text("DTSTART:20250101T090000\\nRRULE:FREQ=DAILY;COUNT=3", "America/New_York"),
            "DTSTART;TZID=America/New_York:20250101T090000\nRRULE:FREQ=DAILY;COUNT=3");
  EXPECT_EQ(ts::prepare_rrule_text("DTSTART:20250101T090000Z\nRRULE:FREQ=DAILY", "America/New_York"),
            "DTSTART:20250101T090000Z\nRRULE:FREQ=DAILY");
  EXPECT_EQ(ts::prepare_rrule_text("DTSTART;TZID=Asia/Tokyo:20250101T090000\nRRULE:FREQ=DAILY", "UTC"),
            "DTSTART;TZID=Asia/Tokyo:20250101T090000\nRRULE:FREQ=DAILY");
  EXPECT_EQ(ts::prepare_rrule_text("dtstart:20250101T090000\nRRULE:FREQ=DAILY", "UTC"),
            "dtstart:20250101T090000\nRRULE:FREQ=DAILY");
  // A floating start means the schedule's zone; a VALUE=DATE start is midnight there.
  auto fires = ts::schedule_fires(
      R"({"kind":"rrule","rrule":"DTSTART:20250101T090000\\nRRULE:FREQ=DAILY;COUNT=2","timezone":"America/New_York"})",
      0, 5);
  ASSERT_TRUE(fires) << fires.error();
  // 09:00 in New York in January is 14:00 UTC, which gives 1735740000 seconds, here in
  // microseconds. The second fire is 86400 seconds later.
  EXPECT_EQ(*fires, (std::vector<int64_t>{1735740000000000, 1735826400000000}));
  fires = ts::schedule_fires(
      R"({"kind":"rrule","rrule":"DTSTART;VALUE=DATE:20250101\nRRULE:FREQ=WEEKLY;COUNT=2\nEXDATE;VALUE=DATE:20250108\nRDATE:20250103T120000Z","timezone":"Asia/Tokyo"})",
      0, 5);
  ASSERT_TRUE(fires) << fires.error();
  // Midnight on 1 January in Tokyo is 15:00 UTC on 31 December. COUNT=2 covers 1 and 8 January,
  // and EXDATE then removes the 8th without a replacement, so the second fire is the RDATE at
  // 12:00 UTC on 3 January.
  EXPECT_EQ(*fires, (std::vector<int64_t>{1735657200000000, 1735905600000000}));
}

// Times are microseconds since 1970, and the reference time itself is excluded: an interval of 60
// seconds anchored at 0 first fires after 0 at 60000000.
TEST(ScheduleFires, ModuleFunctionSemantics) {
  struct Case {
    const char* spec;
    int64_t after;
    uint64_t count;
    std::string expected;  // fires joined by spaces, or "error: ..."
  };
  auto run = [](const Case& c) {
    auto r = ts::schedule_fires(c.spec, c.after, c.count);
    // A refusal becomes text, so a case that expects no fires ("") stays distinct from one that
    // expects an error.
    if (!r) return "error: " + r.error();
    std::string out;
    for (int64_t f : *r) out += (out.empty() ? "" : " ") + std::to_string(f);
    return out;
  };
  // The schedule is checked even when no fires are asked for, so interval 0 with count 0 is still
  // an error. A continuous schedule yields no fires here. The seven-field cron has seconds first
  // and the year last, and it fires once, 365 days after 1970, although ten were asked for.
  const std::vector<Case> cases = {
      {R"({"kind":"interval","interval":60,"anchor":0})", 0, 3, "60000000 120000000 180000000"},
      {R"({"kind":"interval","interval":60,"anchor":0})", 0, 0, ""},
      {R"({"kind":"interval","interval":0})", 0, 0, "error: interval must be positive"},
      {R"({"kind":"cron","cron":"0 * * * *","timezone":"Mars/Olympus"})", 0, 1, R"(error: unknown timezone "Mars/Olympus")"},
      {R"({"kind":"continuous"})", 0, 10, ""},
      {R"({"kind":"cron","cron":"0 0 0 1 1 * 1971","timezone":"UTC"})", 0, 10, "31536000000000"},
      {R"({"kind":"cron")", 0, 1, "error: EOF while parsing an object at line 1 column 14"},
      {R"({"kind":"interval","interval":60})", INT64_MAX, 1, "error: reference time 9223372036854775807 is out of range"},
      // Negative instants count backwards from 1970.
      {R"({"kind":"interval","interval":60,"anchor":-120000000})", -90000000, 2, "-60000000 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c), c.expected) << c.spec;
  // A huge count on an endless schedule grows with the fires found.
  auto r = ts::schedule_fires(R"({"kind":"cron","cron":"0 0 1 1 *","timezone":"UTC"})", 0, UINT64_MAX / 2);
  ASSERT_TRUE(r);
  // One fire a year starting in 1971, so more than 300 of them reach at least 2271. Reserving room
  // for the requested count up front would fail here.
  EXPECT_GT(r->size(), 300u);
}

// Two readers with different rules: parse_catchup ignores letter case but needs the whole word,
// while the JSON reader accepts only the lower-case names.
TEST(CatchupPolicy, LenientAndStrictReading) {
  using P = ts::CatchupPolicy;
  EXPECT_EQ(ts::parse_catchup("skip"), P::Skip);
  EXPECT_EQ(ts::parse_catchup("LATEST"), P::Latest);
  EXPECT_EQ(ts::parse_catchup("Latest"), P::Latest);
  EXPECT_EQ(ts::parse_catchup("ALL"), P::All);
  for (const char* t : {" skip", "skip ", "skipped", "al", ""}) EXPECT_FALSE(ts::parse_catchup(t)) << t;

  auto read = [](const char* text) -> std::string {
    auto p = json::read_text<P>(text);
    return p ? std::string(ts::to_string(*p)) : "error: " + p.error().description();
  };
  // A policy may also be written as a map with one key and a null value. The error checks below
  // compare only the beginning, leaving open whatever follows the message.
  EXPECT_EQ(read(R"("latest")"), "latest");
  EXPECT_EQ(read(R"({"latest": null})"), "latest");
  EXPECT_EQ(read(R"("Latest")").rfind("error: unknown variant `Latest`, expected one of `skip`, `latest`, `all`", 0), 0u);
  EXPECT_EQ(read(R"({"latest": 1})").rfind("error: invalid type: integer `1`, expected unit", 0), 0u);
  EXPECT_EQ(read(R"({"skip": null, "all": null})").rfind("error: invalid value: map, expected map with a single key", 0), 0u);
  EXPECT_EQ(read(R"({})").rfind("error: invalid value: map, expected map with a single key", 0), 0u);
  EXPECT_EQ(read("null").rfind("error: invalid type: null, expected string or map", 0), 0u);
  EXPECT_EQ(read("3").rfind("error: invalid type: integer `3`, expected string or map", 0), 0u);
  auto opt = json::read_text<std::optional<P>>("null");
  ASSERT_TRUE(opt);
  // Two layers: the assertion above says the read succeeded, and this one says the optional it
  // produced is empty.
  EXPECT_FALSE(*opt);
  EXPECT_EQ(json::write_to_string([](json::Writer& w) { w.value(ts::CatchupPolicy::Latest); }), R"("latest")");
  EXPECT_EQ(ts::catchup_schema().to_json(), R"({"type":"string","enum":["skip","latest","all"]})");
}

// A declaration holds its own keys and those of its schedule side by side in one object, so both
// readers work on the same set of keys.
TEST(ScheduleDecls, FlattenedReading) {
  auto decls = [](const char* text) -> std::string {
    auto v = json::parse(text);
    // Separates a typing mistake in the table from an error of the reader under test.
    if (!v) return "bad test input";
    auto d = ts::read_schedule_decls(*v);
    if (!d) return "error: " + d.error().description();
    std::string out;
    for (size_t i = 0; i < d->size(); ++i) {
      const auto& x = (*d)[i];
      // One declaration per " | " part: schedule, catchup, catchup_max, jitter, catchup_window,
      // start_deadline and key, with "-" for an absent optional. The position goes into code_key
      // because a declaration without a key is named after it, as in code-0.
      out += (i ? " | " : "") + ts::to_json(x.schedule) + " " + std::string(ts::to_string(x.catchup)) + " " +
             std::to_string(x.catchup_max) + " " + std::to_string(x.jitter) + " " +
             (x.catchup_window ? std::to_string(*x.catchup_window) : "-") + " " +
             (x.start_deadline ? std::to_string(*x.start_deadline) : "-") + " " + x.code_key(i);
    }
    return out;
  };
  struct Case {
    const char* in;
    const char* out;
  };
  // Unlike schedule text, a declaration accepts an index as kind: 1 is interval, 3 is continuous,
  // and 4 is past the end. An empty key counts as given, so it does not fall back to code-0. The
  // misspelt "jiter" is ignored and jitter stays 0. Null is allowed for catchup_window but refused
  // for jitter and catchup, which have defaults instead.
  const std::vector<Case> cases = {
      {"[]", ""},
      {"null", "error: invalid type: null, expected a sequence"},
      {"{}", "error: invalid type: map, expected a sequence"},
      {R"("x")", "error: invalid type: string \"x\", expected a sequence"},
      {R"([{"kind":"cron","cron":"0 9 * * *"}, "x"])", "error: invalid type: string \"x\", expected struct ScheduleDecl"},
      {R"([{"kind":"cron","cron":"0 9 * * *"}])",
       R"({"kind":"cron","cron":"0 9 * * *","timezone":null,"day_or":true} skip 100 0 - - code-0)"},
      {R"([{"kind":1,"interval":60,"jitter":5,"catchup":"all","catchup_window":null,"key":""},{"kind":3}])",
       R"({"kind":"interval","interval":60.0,"anchor":null,"timezone":null} all 100 5 - - )"
       R"( | {"kind":"continuous","delay":0.0} skip 100 0 - - code-1)"},
      {R"([{"kind":4,"interval":60}])", "error: invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"([{"kind":-1,"interval":60}])", "error: invalid type: integer `-1`, expected variant identifier"},
      {R"([{"kind":1.5,"interval":60}])", "error: invalid type: floating point `1.5`, expected variant identifier"},
      {R"([{"kind":true,"interval":60}])", "error: invalid type: boolean `true`, expected variant identifier"},
      {R"([{"kind":null,"interval":60}])", "error: invalid type: null, expected variant identifier"},
      {R"([{"kind":"Cron","cron":"x"}])",
       "error: unknown variant `Cron`, expected one of `cron`, `interval`, `rrule`, `continuous`"},
      {R"([{"cron":"0 9 * * *"}])", "error: missing field `kind`"},
      {R"([{"key":"a"}])", "error: missing field `kind`"},
      {R"([{"kind":"cron","interval":60}])", "error: missing field `cron`"},
      {R"([{"kind":"cron","cron":"x","day_or":"yes"}])", "error: invalid type: string \"yes\", expected a boolean"},
      {R"([{"kind":"interval","interval":"60"}])", "error: invalid type: string \"60\", expected f64"},
      {R"([{"kind":"cron","cron":"x","jitter":1.5}])", "error: invalid type: floating point `1.5`, expected i64"},
      {R"([{"kind":"cron","cron":"x","jitter":null}])", "error: invalid type: null, expected i64"},
      {R"([{"kind":"cron","cron":"x","catchup":null}])", "error: invalid type: null, expected string or map"},
      {R"([{"kind":"cron","cron":"x","jiter":7,"start_deadline":30,"catchup_max":0}])",
       R"({"kind":"cron","cron":"x","timezone":null,"day_or":true} skip 0 0 - 30 code-0)"},
      // An error in a declaration's own key comes before any error of its schedule.
      {R"([{"jitter":"x"}])", "error: invalid type: string \"x\", expected i64"},
  };
  for (const Case& c : cases) EXPECT_EQ(decls(c.in), c.out) << c.in;

  // From text, repeated keys reach the flattened reader in order.
  auto d = json::read_text<ts::ScheduleDecl>(R"({"kind":"cron","cron":"a","cron":"b"})");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "duplicate field `cron`");
  d = json::read_text<ts::ScheduleDecl>(R"({"kind":"cron","kind":"cron","cron":"a"})");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "duplicate field `kind`");

  // The allOf mirrors the flattened form: the schedule's own schema joined with an object for the
  // declaration's keys.
  const std::string schema = ts::schedule_decl_schema().to_json();
  EXPECT_EQ(schema.rfind(R"({"allOf":[{"$ref":"#/components/schemas/Schedule"},{"type":"object","properties":{"catchup":)", 0),
            0u)
      << schema;
  const auto comps = ts::schedule_decl_components();
  ASSERT_EQ(comps.size(), 4u);
  EXPECT_EQ(comps[1].first, "Schedule");
  EXPECT_EQ(comps[2].first, "CatchupPolicy");
  EXPECT_EQ(comps[3].first, "i64");
}

// Fields not set here show their defaults in the expected text, such as catchup "skip",
// catchup_max 100 and source "ui".
TEST(ScheduleRows, BothFormsAndComponents) {
  ts::ScheduleRow row;
  row.id = 7;
  row.flow_id = 3;
  row.schedule = {ts::Cron{"0 9 * * *", std::nullopt, true}};
  row.active = false;
  row.created_at = 10;
  row.updated_at = 20;
  const std::string text = ts::to_json(row);
  EXPECT_EQ(text,
            R"({"id":7,"external_id":"00000000-0000-0000-0000-000000000000","flow_id":3,)"
            R"("schedule":{"kind":"cron","cron":"0 9 * * *","timezone":null,"day_or":true},"catchup":"skip",)"
            R"("catchup_max":100,"catchup_window":null,"jitter":0,"start_deadline":null,"active":false,)"
            R"("paused_reason":null,"paused_until":null,"source":"ui","code_key":null,"persist":false,)"
            R"("created_at":10,"updated_at":20,"next_fire":null,"skipped":0,"loop_state":null})");
  const std::string tree = json::to_string(ts::to_value(row));
  EXPECT_EQ(tree.rfind(R"({"active":false,"catchup":"skip",)", 0), 0u) << tree;
  EXPECT_NE(tree.find(R"("schedule":{"cron":"0 9 * * *","day_or":true,"kind":"cron","timezone":null})"), std::string::npos);
  // 16 is the length of the expected ending. updated_at sorts last in the tree form, whereas the
  // text form ends with loop_state.
  EXPECT_EQ(tree.substr(tree.size() - 16), R"("updated_at":20})");

  std::string list;
  ts::append_json(list, {});
  EXPECT_EQ(list, "[]");
  // append_json adds to what the string already holds, so the "[]" from the empty list has to go
  // first.
  list.clear();
  const ts::ScheduleRow rows[] = {row, row};
  ts::append_json(list, rows);
  EXPECT_EQ(list, "[" + text + "," + text + "]");

  const auto schema = ts::schedule_row_schema();
  EXPECT_EQ(schema.required().size(), 11u);
  // Matches the 20 keys in the row's text above; a new column has to be added to both the writer
  // and the schema.
  EXPECT_EQ(schema.properties().size(), 20u);
  const auto comps = ts::schedule_row_components();
  std::vector<std::string> names;
  for (const auto& c : comps) names.push_back(c.first);
  // The list is not reduced to distinct names, so i64 appears five times, and the order is
  // compared as well.
  EXPECT_EQ(names, (std::vector<std::string>{"ScheduleRow", "Id", "Schedule", "CatchupPolicy", "i64", "i64", "i64", "i64", "i64"}));

  const auto bf = ts::backfill_schema();
  EXPECT_EQ(bf.required().size(), 11u);
  EXPECT_EQ(bf.properties().size(), 12u);
  EXPECT_EQ(ts::backfill_components().size(), 3u);
}
