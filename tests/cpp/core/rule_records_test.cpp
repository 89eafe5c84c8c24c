/*
 * Pins the JSON forms of rules: the match clause, clock, action, whole spec, stored row and firing
 * record, and their schemas. Most tests read a short text, write the record back and compare exact
 * strings, so defaults, member order and the treatment of null are fixed together. Two small local
 * structs stand in for request bodies, one to tell absent from null and one to collect the members
 * it does not know for a second read as a spec. The tests of stored text go through
 * apply_stored_spec, whose warnings depend on what was read earlier in the same process.
 */
#include <gtest/gtest.h>

#include "core/model/rule_spec.hpp"

namespace {

using namespace tolvane_core;

// Writes straight to text, with members in declared order; value_text_of goes through a value tree
// and gives sorted keys, so the two are not interchangeable in an expected string.
template <class T>
std::string text_of(const T& v) {
  return json::write_to_string([&](json::Writer& w) { w.value(v); });
}
template <class T>
std::string value_text_of(const T& v) {
  return json::build_value([&](json::ValueBuilder& b) { b.value(v); }).dump();
}
// The reader's error text for `text`, or "ok".
template <class T>
std::string error_of(std::string_view text, json::ReadOptions opts = {}) {
  // On failure the text includes the line and column, and with track_path set also the path to the
  // bad member in front.
  auto r = json::read_text<T>(text, opts);
  return r ? "ok" : r.error().to_string();
}

// What an empty match clause writes: the four lists as [] and the project as null, with no member
// left out.
constexpr const char* DEFAULT_MATCH = R"({"events":[],"flows":[],"tags":[],"states":[],"project":null})";

TEST(RuleMatchJson, ReadsAndWritesBack) {
  struct Case {
    const char* in;
    const char* out;
  };
  // An unknown member such as priority is dropped, and an array may stop early, with the missing
  // positions taking defaults. An empty project stays "" and is not turned into null. Event names
  // are kept exactly as given: spaces, capitals and repeats survive the read.
  const Case cases[] = {
      {"{}", DEFAULT_MATCH},
      {R"( {"events":["run.*"],"priority":3})",
       R"({"events":["run.*"],"flows":[],"tags":[],"states":[],"project":null})"},
      {R"({"events":["run.failed"],"flows":["a,b"]})",
       R"({"events":["run.failed"],"flows":["a,b"],"tags":[],"states":[],"project":null})"},
      {R"({"project":null})", DEFAULT_MATCH},
      {R"({"project":""})", R"({"events":[],"flows":[],"tags":[],"states":[],"project":""})"},
      {R"([["run.failed"]])", R"({"events":["run.failed"],"flows":[],"tags":[],"states":[],"project":null})"},
      {R"([[],["f"],["t"],["s"],"p"])",
       R"({"events":[],"flows":["f"],"tags":["t"],"states":["s"],"project":"p"})"},
      {R"({"events":[" Run.Failed ","run.*","run.*"],"extra":{"deep":[1,{"x":null}]}})",
       R"({"events":[" Run.Failed ","run.*","run.*"],"flows":[],"tags":[],"states":[],"project":null})"},
  };
  for (const auto& c : cases) {
    auto m = json::read_text<RuleMatch>(c.in);
    // The streamed m.error() is evaluated only when the assertion fails, so it is not called on a
    // successful result.
    ASSERT_TRUE(m) << c.in << ": " << m.error().to_string();
    EXPECT_EQ(text_of(*m), c.out) << c.in;
  }
}

TEST(RuleMatchJson, Refusals) {
  struct Case {
    const char* in;
    const char* error;
  };
  // The column is that of the last character of the offending token. In the first row {"events":
  // takes 10 characters and the string 12, giving 22. The duplicate is reported at column 17, the
  // end of the second key, before its value is read. Null is accepted for project but not for a
  // list.
  const Case cases[] = {
      {R"({"events":"run.failed"})",
       "invalid type: string \"run.failed\", expected a sequence at line 1 column 22"},
      {R"({"events":null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {R"({"events":[5]})", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"({"project":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"({"tags":[],"tags":["x"]})", "duplicate field `tags` at line 1 column 17"},
      {R"("run.failed")",
       "invalid type: string \"run.failed\", expected struct RuleMatch at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<RuleMatch>(c.in), c.error) << c.in;
  // Six values for five members; the wording of the error is left open here.
  EXPECT_NE(error_of<RuleMatch>(R"([[],[],[],[],null,[]])"), "ok");
}

TEST(RuleMatchJson, ValueFormSortsKeys) {
  RuleMatch m;
  m.project = "p";
  EXPECT_EQ(value_text_of(m), R"({"events":[],"flows":[],"project":"p","states":[],"tags":[]})");
}

// The reader takes cron as plain text with an empty default, so a clock without an expression is
// readable; tz is optional and, when unset, written as null.
TEST(RuleClockJson, ReadsAndWrites) {
  auto c = json::read_text<RuleClock>(R"({"cron":"0 9 * * *"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(text_of(*c), R"({"cron":"0 9 * * *","tz":null})");
  EXPECT_EQ(text_of(json::read_text<RuleClock>("{}").value()), R"({"cron":"","tz":null})");
  EXPECT_EQ(text_of(json::read_text<RuleClock>(R"(["* * * * *","UTC"])").value()),
            R"({"cron":"* * * * *","tz":"UTC"})");
  EXPECT_EQ(error_of<RuleClock>(R"({"cron":5})"),
            "invalid type: integer `5`, expected a string at line 1 column 9");
  // Two positions are known, so a third value is an error and not ignored as an unknown object
  // member would be.
  EXPECT_NE(error_of<RuleClock>(R"(["a","b","c"])"), "ok");
  EXPECT_EQ(error_of<RuleClock>("true"),
            "invalid type: boolean `true`, expected struct RuleClock at line 1 column 4");
}

// A patch body in the shape the rule endpoints read: `when` singly optional, `unless` and `at` doubly
// (absent: not given; null: remove; a value: replace).
struct Patch {
  std::optional<RuleMatch> when;
  // The outer optional says whether the member was given, the inner one whether it held a value.
  // Dereference the outer only after checking it.
  std::optional<std::optional<RuleMatch>> unless;
  std::optional<std::optional<RuleClock>> at;
  // The trailing underscore is there because do is a C++ keyword; the JSON name stays "do". With a
  // single optional, null and absent both come out empty.
  std::optional<std::vector<RuleAction>> do_;
};
// Stands in the same namespace as Patch, so that argument-dependent lookup can find it. The record
// description is static and built on the first call, then reused for later reads.
void read_json(json::Reader& r, Patch& p) {
  static const json::Record<Patch> rec("RulePatch", {
                                                        json::field<&Patch::when>("when"),
                                                        json::field<&Patch::unless>("unless"),
                                                        json::field<&Patch::at>("at"),
                                                        json::field<&Patch::do_>("do"),
                                                    });
  r.read_record(rec, p);
}

// Runs the same four members through absent, null and given, checking that only the doubly
// optional ones tell the first two apart.
TEST(RulePatchForms, ThreeOutcomes) {
  auto p = json::read_text<Patch>("{}").value();
  EXPECT_FALSE(p.when);
  EXPECT_FALSE(p.unless);
  EXPECT_FALSE(p.at);
  EXPECT_FALSE(p.do_);

  // Null leaves when and do_ empty, as if not given, but sets the outer optional of unless and at
  // with an empty inner one, which means remove.
  p = json::read_text<Patch>(R"({"when":null,"unless":null,"at":null,"do":null})").value();
  EXPECT_FALSE(p.when);
  ASSERT_TRUE(p.unless);
  EXPECT_FALSE(*p.unless);
  ASSERT_TRUE(p.at);
  EXPECT_FALSE(*p.at);
  EXPECT_FALSE(p.do_);

  // An empty do list counts as given: the optional is set and holds no actions, which differs from
  // leaving do out.
  p = json::read_text<Patch>(R"({"unless":{"events":["run.completed"]},"at":{"cron":"0 * * * *"},"do":[]})")
          .value();
  ASSERT_TRUE(p.unless && *p.unless);
  EXPECT_EQ((*p.unless)->events, std::vector<std::string>{"run.completed"});
  ASSERT_TRUE(p.at && *p.at);
  EXPECT_EQ((*p.at)->cron, "0 * * * *");
  ASSERT_TRUE(p.do_);
  EXPECT_TRUE(p.do_->empty());

  // The path is off by default, which is why the other expected errors begin with the message
  // itself.
  json::ReadOptions paths{.track_path = true};
  EXPECT_TRUE(error_of<Patch>(R"({"when":{"events":[5]}})", paths)
                  .starts_with("when.events[0]: invalid type: integer `5`, expected a string"));
  // Indexes in the path count from zero. The first action, {}, reads without error, so the fault
  // is at do[1].
  EXPECT_TRUE(error_of<Patch>(R"({"do":[{},{"delay":"30"}]})", paths)
                  .starts_with("do[1].delay: invalid type: string \"30\", expected f64"));
  EXPECT_TRUE(
      error_of<Patch>(R"({"do":{}})", paths).starts_with("do: invalid type: map, expected a sequence"));
}

// The full text of an action with only its kind set. Unset texts and delay are null, while maps
// and lists are written empty.
constexpr const char* CANCEL_RUN =
    R"({"kind":"cancel_run","flow":null,"parameters":{},"state_type":null,"message":null,"url":null,"method":null,)"
    R"("headers":{},"body":null,"to":[],"subject":null,"callable":null,"preset":null,"secret":null,"topic":null,)"
    R"("chat_id":null,"routing_key":null,"states":[],"delay":null})";

TEST(RuleActionJson, WritesAllNineteenMembers) {
  EXPECT_EQ(text_of(json::read_text<RuleAction>(R"({"kind":"cancel_run"})").value()), CANCEL_RUN);
  // Kind is not required by the reader; an action without it comes out with an empty kind, so the
  // check for a usable kind can't rely on reading alone.
  auto empty = json::read_text<RuleAction>("{}").value();
  EXPECT_EQ(empty, RuleAction{});
  EXPECT_TRUE(text_of(empty).starts_with(R"({"kind":"",)"));
}

TEST(RuleActionJson, Reading) {
  // A null url leaves the optional empty, while "" sets it to an empty text, and the difference
  // survives writing.
  auto a = json::read_text<RuleAction>(R"({"kind":"webhook","url":null})").value();
  EXPECT_FALSE(a.url);
  a = json::read_text<RuleAction>(R"({"kind":"webhook","url":""})").value();
  EXPECT_EQ(a.url, "");
  EXPECT_NE(text_of(a).find(R"("url":"")"), std::string::npos);

  // An integer is accepted for the floating-point delay and becomes 30.0. The sign is not checked
  // on reading, as the -2.5 below shows.
  a = json::read_text<RuleAction>(R"({"kind":"run_flow","flow":"report","delay":30})").value();
  EXPECT_EQ(a.delay, 30.0);
  EXPECT_EQ(json::read_text<RuleAction>(R"({"delay":-2.5})").value().delay, -2.5);
  // Member names are matched by case, so Kind is an unknown member and is skipped; were it the
  // same field, this would be a duplicate error.
  EXPECT_EQ(json::read_text<RuleAction>(R"({"kind":"call","Kind":"email"})").value().kind, "call");
  EXPECT_EQ(json::read_text<RuleAction>(R"({"kind":"notify"})").value().kind, "notify");

  // Inside a free-form map a repeated key is allowed and the last value wins, so a ends as 3; a
  // repeated member of the record itself is refused. The map is written sorted, and nested header
  // values are kept.
  a = json::read_text<RuleAction>(R"({"parameters":{"b":1,"a":2,"a":3},"headers":{"X":{"n":[1]}}})").value();
  EXPECT_NE(text_of(a).find(R"("parameters":{"a":3,"b":1})"), std::string::npos) << text_of(a);
  EXPECT_NE(text_of(a).find(R"("headers":{"X":{"n":[1]}})"), std::string::npos);

  // Two positions fill kind and flow; the other 17 members take their defaults.
  a = json::read_text<RuleAction>(R"(["run_flow","report"])").value();
  EXPECT_EQ(a.kind, "run_flow");
  EXPECT_EQ(a.flow, "report");
  EXPECT_TRUE(a.parameters.empty());
}

TEST(RuleActionJson, Refusals) {
  struct Case {
    const char* in;
    const char* error_start;
  };
  // Null is refused for members that are not optional: kind, to and the two maps. The last row has
  // 20 values for 19 members and an empty expected start, which matches any text, so there only
  // the failure itself is checked.
  const Case cases[] = {
      {R"({"kind":"email","to":null})", "invalid type: null, expected a sequence"},
      {R"({"kind":"email","to":"ops"})", "invalid type: string \"ops\", expected a sequence"},
      {R"({"kind":null})", "invalid type: null, expected a string"},
      {R"({"url":5})", "invalid type: integer `5`, expected a string"},
      {R"({"delay":"30"})", "invalid type: string \"30\", expected f64"},
      {R"({"parameters":null})", "invalid type: null, expected a map"},
      {R"({"headers":[]})", "invalid type: sequence, expected a map"},
      {R"({"kind":"call","kind":"email"})", "duplicate field `kind`"},
      {R"("webhook")", "invalid type: string \"webhook\", expected struct RuleAction"},
      {R"(["a",null,{},null,null,null,null,{},null,[],null,null,null,null,null,null,null,[],null,null])", ""},
  };
  for (const auto& c : cases) {
    auto e = error_of<RuleAction>(c.in);
    EXPECT_NE(e, "ok") << c.in;
    EXPECT_TRUE(e.starts_with(c.error_start)) << c.in << ": " << e;
  }
}

// Fills members whose content is easy to damage: a template text as a map value, a two-byte UTF-8
// letter, quotes, a newline and an empty list entry. The delay of 0.25 is exact in binary, so
// comparing the whole record is reliable.
TEST(RuleActionJson, RoundTripAndValueOrder) {
  RuleAction a;
  a.kind = "webhook";
  a.url = "https://hooks.example/x";
  a.headers.insert_or_assign("X-Token", json::Value("{{ payload.t }}"));
  a.body = "caf\xC3\xA9 \"quoted\"\n";
  a.to = {"a@example.com", ""};
  a.states = {"Running"};
  a.delay = 0.25;
  a.secret = "s";
  auto back = json::read_text<RuleAction>(text_of(a));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
  // In sorted order body comes first and url last, although kind leads in the direct text.
  auto v = value_text_of(a);
  EXPECT_TRUE(v.starts_with(R"({"body":)")) << v;
  EXPECT_TRUE(v.ends_with(R"("url":"https://hooks.example/x"})")) << v;
}

TEST(RuleActionJson, ListForms) {
  auto list = json::read_text<std::vector<RuleAction>>(R"([{"kind":"a"},{"kind":"b"}])").value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].kind, "b");
  // One bad element fails the whole list; the valid first action is not returned on its own.
  EXPECT_NE(error_of<std::vector<RuleAction>>(R"([{"kind":"a"},{"kind":5}])"), "ok");
  EXPECT_TRUE(error_of<std::vector<RuleAction>>("{}").starts_with("invalid type: map, expected a sequence"));
}

TEST(RuleSpecJson, DefaultsAndWriting) {
  // unless, within and at are missing here because the spec writer leaves them out when unset,
  // unlike the project inside when, which is written as null.
  const char* default_text =
      R"({"when":{"events":[],"flows":[],"tags":[],"states":[],"project":null},"do":[],"once":"per_run",)"
      R"("cooldown_seconds":0.0,"max_per_minute":60,"allow_self":false,"after_consecutive":0})";
  // An empty object, an empty array and explicit nulls for the three optional members must all
  // give the default spec and hence the same text.
  for (const char* in : {"{}", "[]", " {\"within\":null,\"unless\":null,\"at\":null} "}) {
    auto s = rule_spec_from_json(in);
    ASSERT_TRUE(s) << in;
    EXPECT_EQ(*s, RuleSpec{}) << in;
    EXPECT_EQ(rule_spec_to_json(*s), default_text);
  }
  // The reader checks types, not ranges, so a max_per_minute of -1 passes through. priority is
  // unknown to the spec and is gone after writing, and the whole number 30 is written as 30.0.
  auto s = rule_spec_from_json(R"({"once":"never","priority":5,"cooldown_seconds":30,"max_per_minute":-1})")
               .value();
  EXPECT_EQ(s.once, "never");
  EXPECT_EQ(s.max_per_minute, -1);
  auto text = rule_spec_to_json(s);
  EXPECT_NE(text.find(R"("cooldown_seconds":30.0)"), std::string::npos);
  EXPECT_EQ(text.find("priority"), std::string::npos);

  // The single array value lands in when, the first member, and the rest keep their defaults, such
  // as 60 per minute.
  s = rule_spec_from_json(R"([{"events":["run.failed"]}])").value();
  EXPECT_EQ(s.when.events, std::vector<std::string>{"run.failed"});
  EXPECT_EQ(s.max_per_minute, 60);

  // Sets the three optional members as well as an action, so the text can be checked for their
  // place at the end and for an exact round trip.
  RuleSpec full;
  full.do_.emplace_back().kind = "cancel_run";
  full.unless.emplace().events = {"run.completed"};
  full.within = 90;
  full.at = RuleClock{"0 9 * * *", "Europe/Oslo"};
  text = rule_spec_to_json(full);
  // Once set, unless, within and at follow after_consecutive in that order, and the 90 is written
  // as 90.0.
  EXPECT_TRUE(text.ends_with(
      R"("after_consecutive":0,"unless":{"events":["run.completed"],"flows":[],"tags":[],)"
      R"("states":[],"project":null},"within":90.0,"at":{"cron":"0 9 * * *","tz":"Europe/Oslo"}})"))
      << text;
  EXPECT_EQ(rule_spec_from_json(text).value(), full);
}

TEST(RuleSpecJson, Refusals) {
  // Integer members refuse any number written with a point or exponent, so 60.0 and 1e1 fail
  // although their values are whole, and allow_self does not take 1 for true. The long array has
  // 11 values for the ten members. Null fails for when and do, which have defaults but are not
  // optional.
  const char* cases[] = {
      "",
      "null",
      R"({"once":"a","once":"b"})",
      R"({"when":null})",
      R"({"do":null})",
      R"({"max_per_minute":2.5})",
      R"({"max_per_minute":60.0})",
      R"({"after_consecutive":1e1})",
      R"({"allow_self":1})",
      "{} x",
      R"([{},[],"per_run",0,60,false,0,null,null,null,1])",
      "\"spec\"",
  };
  for (const char* in : cases) EXPECT_FALSE(rule_spec_from_json(in)) << in;
  // The first pair with its comma ends at column 12 and the second key takes six more, so the
  // duplicate is reported at 18.
  EXPECT_EQ(rule_spec_from_json(R"({"once":"a","once":"b"})").error().to_string(),
            "duplicate field `once` at line 1 column 18");
  EXPECT_TRUE(rule_spec_from_json("5").error().to_string().starts_with(
      "invalid type: integer `5`, expected struct RuleSpec"));
}

// Text that can't be read must not stop the row from loading. The spec falls back to its defaults,
// the error is kept, and the rule is switched off so that it does not act on a default spec.
TEST(StoredSpec, UnreadableTextDisablesTheRule) {
  for (const char* in : {"", "null", "not json", "{} x", R"({"once":"a","once":"b"})"}) {
    auto stored = read_stored_spec(in);
    EXPECT_EQ(stored.spec, RuleSpec{}) << in;
    EXPECT_TRUE(stored.error) << in;

    RuleRow row;
    row.id = 3;
    // Starts enabled so that the check below proves the damaged text switched it off.
    row.enabled = true;
    apply_stored_spec(row, in);
    EXPECT_FALSE(row.enabled) << in;
    EXPECT_TRUE(row.spec_error) << in;
  }
  RuleRow row;
  row.enabled = true;
  // A readable spec leaves enabled as it was and records no error.
  apply_stored_spec(row, R"({"do":[{"kind":"cancel_run"}]})");
  EXPECT_TRUE(row.enabled);
  EXPECT_FALSE(row.spec_error);
  EXPECT_EQ(row.spec.do_.size(), 1u);
}

// The record of what was already warned about outlives each row, so the calls below depend on
// their order and on ids that no other test here pairs with the same text. The earlier stored-spec
// test uses id 3 for that reason too.
TEST(StoredSpec, DamagedRuleIsWarnedAboutOncePerText) {
  // Listings read every row again; the warning is written at the first read only.
  auto warnings = [](std::int64_t id, const char* text, int reads) {
    // Captures standard error around the reads only; the capture is ended by GetCapturedStderr, so
    // the two calls must stay paired.
    testing::internal::CaptureStderr();
    for (int i = 0; i < reads; ++i) {
      RuleRow row;
      row.id = id;
      row.name = "r";
      apply_stored_spec(row, text);
      // A fatal ASSERT can't be used here because the lambda returns a value.
      EXPECT_FALSE(row.enabled);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    std::size_t n = 0;
    // Counts the warnings by searching again from one character past each match, until nothing
    // more is found.
    for (auto p = err.find("warning: rule "); p != std::string::npos; p = err.find("warning: rule ", p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(warnings(901, "not json", 3), 1u);
  // Depends on the call above: the same id and text have been reported, so two more reads add
  // nothing.
  EXPECT_EQ(warnings(901, "not json", 2), 0u);
  EXPECT_EQ(warnings(902, "not json", 2), 1u);   // another rule
  EXPECT_EQ(warnings(901, "still not", 2), 1u);  // the same rule damaged again differently
}

// Leaves the spec at its defaults and module and last_fired unset, so the expected text shows how
// each of them is written when empty.
RuleRow sample_row() {
  RuleRow row;
  row.id = 12;
  row.external_id = parse_id("0190a5c2-7d3e-7b41-8f00-0123456789ab").value();
  row.name = "page on failure";
  row.enabled = true;
  row.source = "ui";
  row.fire_count = 4;
  row.created_at = 100;
  row.updated_at = 200;
  return row;
}

// The spec has no key of its own: its members stand at the top level between module and
// fire_count. Spec and row members therefore share one set of names, and a new one must not clash
// with the other side.
TEST(RuleRowJson, FlattenedForm) {
  RuleRow row = sample_row();
  EXPECT_EQ(
      rule_row_to_json(row),
      R"({"id":12,"external_id":"0190a5c2-7d3e-7b41-8f00-0123456789ab","name":"page on failure","enabled":true,)"
      R"("source":"ui","module":null,"when":{"events":[],"flows":[],"tags":[],"states":[],"project":null},)"
      R"("do":[],"once":"per_run","cooldown_seconds":0.0,"max_per_minute":60,"allow_self":false,)"
      R"("after_consecutive":0,"fire_count":4,"last_fired":null,"created_at":100,"updated_at":200})");
  // With the clock set, at appears in the row; it was absent from the text above. Its missing
  // timezone is null inside it.
  row.spec.at = RuleClock{"* * * * *", std::nullopt};
  // The value form sorts row and spec members together, so at falls between allow_self and
  // cooldown_seconds.
  auto keys = rule_row_to_value(row).dump();
  EXPECT_TRUE(
      keys.starts_with(R"({"after_consecutive":0,"allow_self":false,"at":{"cron":"* * * * *","tz":null},)"
                       R"("cooldown_seconds":0.0,"created_at":100,"do":[],"enabled":true,)"))
      << keys;
  EXPECT_TRUE(keys.ends_with(
      R"("source":"ui","updated_at":200,"when":{"events":[],"flows":[],"project":null,"states":[],"tags":[]}})"))
      << keys;
}

// Event and run are optional and written as null, while outcomes is a list of free-form JSON
// values that are written as they are, in the order added.
TEST(RuleFiringJson, Form) {
  RuleFiring f;
  f.id = 1;
  f.rule_id = 2;
  f.timestamp = 3;
  EXPECT_EQ(rule_firing_to_json(f),
            R"({"id":1,"rule_id":2,"event_id":null,"run_id":null,"timestamp":3,"outcomes":[]})");
  f.event_id = 9;
  f.outcomes.push_back(json::Value::object({{"status", "pending"}}));
  EXPECT_EQ(
      rule_firing_to_json(f),
      R"({"id":1,"rule_id":2,"event_id":9,"run_id":null,"timestamp":3,"outcomes":[{"status":"pending"}]})");
}

TEST(RuleSchemas, Components) {
  // Each property states the default the reader uses, so these texts and the defaults in the
  // reading tests have to change together.
  EXPECT_EQ(
      rule_match_schema().to_json(),
      R"({"type":"object","description":"Match clause of a rule.","properties":{)"
      R"("events":{"type":"array","items":{"type":"string"},"description":"Event names, or prefixes ending in `*`.","default":[]},)"
      R"("flows":{"type":"array","items":{"type":"string"},"default":[]},)"
      R"("project":{"type":["string","null"],"default":null},)"
      R"("states":{"type":"array","items":{"type":"string"},"default":[]},)"
      R"("tags":{"type":"array","items":{"type":"string"},"default":[]}}})");
  EXPECT_EQ(
      rule_clock_schema().to_json(),
      R"({"type":"object","description":"Clock of a clock-armed proactive rule: a cron expression in a timezone.",)"
      R"("properties":{"cron":{"type":"string","default":""},"tz":{"type":["string","null"],"default":null}}})");

  // Held in a local because props is a reference into it.
  auto spec = rule_spec_schema().to_value();
  const auto& props = spec.find("properties")->as_object();
  EXPECT_EQ(props.at("max_per_minute").dump(), R"({"default":60,"format":"int64","type":"integer"})");
  EXPECT_EQ(props.at("once").dump(),
            R"({"default":"per_run","description":"`per_run` or `never`.","type":"string"})");
  // The default is the empty match clause in full. It stands beside a oneOf with a single entry,
  // since the property refers to RuleMatch and does not describe it inline; unless adds null as a
  // second choice.
  EXPECT_EQ(
      props.at("when").dump(),
      R"({"default":{"events":[],"flows":[],"project":null,"states":[],"tags":[]},"oneOf":[{"$ref":"#/components/schemas/RuleMatch"}]})");
  EXPECT_EQ(props.at("unless").dump(),
            R"({"default":null,"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/RuleMatch"}]})");
  EXPECT_EQ(
      props.at("within").dump(),
      R"({"default":null,"description":"Seconds after the arming event (or look-back before a clock tick).","format":"double","type":["number","null"]})");
  // No member of a spec is required, in line with {} being readable, so the key is left out and
  // find returns a null pointer.
  EXPECT_EQ(spec.find("required"), nullptr);

  auto row = rule_row_schema().to_json();
  // The row's schema joins the spec by reference with an object for the row's own members, which
  // mirrors the flattened text. module and last_fired are not in the required list.
  EXPECT_TRUE(row.starts_with(
      R"({"allOf":[{"$ref":"#/components/schemas/RuleSpec"},{"type":"object","required":["id","external_id","name","enabled","source","fire_count","created_at","updated_at"],)"))
      << row;
  auto firing = rule_firing_schema().to_json();
  EXPECT_NE(firing.find(R"("required":["id","rule_id","timestamp","outcomes"])"), std::string::npos)
      << firing;
  EXPECT_NE(firing.find(R"("outcomes":{"type":"array","items":{"type":"object"}})"), std::string::npos)
      << firing;

  openapi::Components all;
  // Goes through the registry, so repeats are dropped and the names come out sorted, with i64
  // after the capitals.
  all.put_all(rule_row_components());
  std::vector<std::string> names;
  for (const auto& [n, _] : all.schemas()) names.push_back(n);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Id", "RuleAction", "RuleClock", "RuleMatch", "RuleSpec", "i64"}));
}

}  // namespace

namespace {

// A create body: the rule spec's members stand beside the body's own and are read afterwards from
// the collected leftovers.
struct Body {
  std::string name;
  bool enabled = true;
  // Holds the members that Body does not know, with repeats kept, so that the second read can
  // still notice a duplicate.
  std::vector<tolvane_core::json::Content::Entry> rest;
};
void read_json(tolvane_core::json::Reader& r, Body& b) {
  static const tolvane_core::json::Record<Body> rec("RuleBody",
                                                    {
                                                        tolvane_core::json::field<&Body::name>("name"),
                                                        tolvane_core::json::field<&Body::enabled>("enabled"),
                                                    });
  // The third argument makes the reader collect unknown members in rest; without it they would be
  // skipped, and the spec's members would be lost.
  r.read_record(rec, b, &b.rest);
}

TEST(RuleSpecJson, FromBufferedContent) {
  using namespace tolvane_core;
  // name is taken by the body itself, while when, x and do go to rest. x is unknown to the spec as
  // well and is dropped at the second read.
  auto body = json::read_text<Body>(
      R"({"name":"n","when":{"events":["run.failed"]},"x":1,"do":[{"kind":"cancel_run"}]})");
  ASSERT_TRUE(body);
  // Wraps the collected entries as an object and reads the spec from that without parsing text
  // again; members not given, such as max_per_minute, still get their defaults.
  auto spec = json::read_content<RuleSpec>(json::Content::object(body->rest));
  ASSERT_TRUE(spec) << spec.error().to_string();
  EXPECT_EQ(spec->when.events, std::vector<std::string>{"run.failed"});
  EXPECT_EQ(spec->do_.size(), 1u);
  EXPECT_EQ(spec->max_per_minute, 60);

  // The body read succeeds although once is given twice, since once is not one of its fields. The
  // duplicate is found when the spec is read from the leftovers, so a caller must check both
  // results.
  body = json::read_text<Body>(R"({"name":"n","once":"never","once":"per_run"})");
  ASSERT_TRUE(body);
  auto dup = json::read_content<RuleSpec>(json::Content::object(body->rest));
  ASSERT_FALSE(dup);
  // The message has no line and column here, unlike the same error when the spec is read from
  // text.
  EXPECT_EQ(dup.error().to_string(), "duplicate field `once`");
}

}  // namespace
