/*
 * Pins the vocabulary of state types and names, how the State builders settle type and name, and
 * the JSON that is written, accepted and refused. Written forms and error messages are compared as
 * full strings, so a changed word or member order fails here. Values are read by two routes,
 * straight from text and from content parsed beforehand, and the routes word some errors
 * differently. The schema test at the end fixes the published shape of the same record.
 */
#include "core/state.hpp"

#include "core/time.hpp"

#include <gtest/gtest.h>

#include "core/json/content.hpp"
#include "core/model/schemas.hpp"
#include "model_test_util.hpp"

namespace tolvane_core {
namespace {

// Both arrays are matched to ALL_STATE_TYPES by index and the loop takes its bound from there, so
// a type added or moved in that list needs the same change in both arrays.
TEST(StateType, TextsTerminalAndParse) {
  const char* texts[] = {"Scheduled", "Pending", "Running", "Completed", "Failed",
                         "Cancelled", "Crashed", "Paused",  "Cancelling"};
  // The terminal ones are Completed, Failed, Cancelled and Crashed. Cancelling is still under way
  // and Paused can go on, so neither is terminal.
  const bool terminal[] = {false, false, false, true, true, true, true, false, false};
  for (size_t i = 0; i < ALL_STATE_TYPES.size(); ++i) {
    EXPECT_EQ(as_str(ALL_STATE_TYPES[i]), texts[i]);
    EXPECT_EQ(is_terminal(ALL_STATE_TYPES[i]), terminal[i]) << texts[i];
    EXPECT_EQ(parse_state_type(texts[i]), ALL_STATE_TYPES[i]);
  }
  // Parsing is exact, with no trimming and no case folding. "Late" is refused because it is a
  // state name, not a type.
  for (const char* bad : {"running", " Running", "Running ", "", "Late"})
    EXPECT_FALSE(parse_state_type(bad)) << bad;
}

TEST(StateName, CanonicalTypes) {
  // Rows follow the order of ALL_STATE_NAMES, since the loop pairs them by index. Several names
  // share one type, so the way from name to type cannot be reversed.
  struct {
    const char* text;
    StateType type;
  } table[] = {{"Late", StateType::Scheduled},         {"AwaitingRetry", StateType::Scheduled},
               {"AwaitingResource", StateType::Scheduled}, {"Retrying", StateType::Running},
               {"TimedOut", StateType::Failed},        {"Cached", StateType::Completed},
               {"Replayed", StateType::Completed},     {"Skipped", StateType::Completed},
               {"Sleeping", StateType::Paused},        {"AwaitingEvent", StateType::Paused},
               {"AwaitingTarget", StateType::Paused}};
  for (size_t i = 0; i < ALL_STATE_NAMES.size(); ++i) {
    EXPECT_EQ(as_str(ALL_STATE_NAMES[i]), table[i].text);
    auto n = parse_state_name(table[i].text);
    ASSERT_TRUE(n);
    EXPECT_EQ(canonical_type(*n), table[i].type) << table[i].text;
  }
  // Names are case-sensitive, and the text of a type is not a name: "Running" parses as a type
  // only.
  EXPECT_FALSE(parse_state_name("late"));
  EXPECT_FALSE(parse_state_name("Running"));
}

using testing_util::read_error;
using testing_util::read_message;

// from_parts lets a recognised name decide the type. A name that parse_state_name does not know is
// kept as written, together with the type passed in.
TEST(State, Builders) {
  // Taken before the build, so the new timestamp can be equal but not smaller.
  const int64_t before = now_micros();
  State s = State::from_parts(StateType::Scheduled, std::nullopt, std::nullopt, {});
  EXPECT_EQ(s.name, "Scheduled");
  EXPECT_GE(s.timestamp, before);
  // An empty name counts as no name, and the text of the type takes its place.
  EXPECT_EQ(State::from_parts(StateType::Scheduled, "", std::nullopt, {}).name, "Scheduled");
  // "Late" belongs to Scheduled, which overrides the Completed passed here.
  s = State::from_parts(StateType::Completed, "Late", "m", json::Object{{"forced", json::Value(true)}});
  EXPECT_EQ(s.type, StateType::Scheduled);
  EXPECT_EQ(s.name, "Late");
  EXPECT_EQ(s.message, "m");
  EXPECT_EQ(s.details.at("forced"), json::Value(true));
  s = State::from_parts(StateType::Running, "TimedOut", std::nullopt, {});
  EXPECT_EQ(s.type, StateType::Failed);
  // The lower-case form is not a known name, so nothing is overridden and Running stays.
  s = State::from_parts(StateType::Running, "late", std::nullopt, {});
  EXPECT_EQ(s.type, StateType::Running);
  EXPECT_EQ(s.name, "late");
  // "Failed" is the text of a type, not one of the known names, so it does not change the type
  // either.
  s = State::from_parts(StateType::Running, "Failed", std::nullopt, {});
  EXPECT_EQ(s.type, StateType::Running);
  EXPECT_EQ(State::named(StateName::Skipped).type, StateType::Completed);
  EXPECT_EQ(State::named(StateName::AwaitingEvent).type, StateType::Paused);
  EXPECT_EQ(State::named(StateName::AwaitingEvent).name, "AwaitingEvent");
  const State base = State::make(StateType::Failed);
  EXPECT_EQ(base.name, "Failed");
  EXPECT_FALSE(base.message);
  // with_message replaces an earlier message and keeps type and timestamp, so rewording a state
  // does not make it look newer. The base state is const and stays as it was.
  const State msg = base.with_message("boom").with_message("again");
  EXPECT_EQ(msg.message, "again");
  EXPECT_EQ(msg.timestamp, base.timestamp);
  EXPECT_EQ(msg.type, base.type);
}

TEST(State, WrittenForms) {
  State s;
  s.type = StateType::Failed;
  s.name = "TimedOut";
  // Given as b, a on purpose: the output below has a, b, which shows that keys are sorted rather
  // than kept in order of insertion.
  s.details = json::Object{{"b", json::Value(1)}, {"a", json::Value(2)}};
  s.timestamp = 7;
  // The record itself is written in the order type, name, message, details, timestamp, and a
  // missing message appears as null instead of being left out.
  EXPECT_EQ(testing_util::same_content(s),
            R"({"type":"Failed","name":"TimedOut","message":null,"details":{"a":2,"b":1},"timestamp":7})");
  // Through a value tree the outer members are sorted by key as well, so the same state has two
  // texts that differ in order only.
  EXPECT_EQ(testing_util::tree(s).dump(),
            R"({"details":{"a":2,"b":1},"message":null,"name":"TimedOut","timestamp":7,"type":"Failed"})");
  EXPECT_EQ(testing_util::direct(StateType::Cancelling), R"("Cancelling")");
  // Written and read back.
  auto back = json::read_text<State>(testing_util::direct(s));
  ASSERT_TRUE(back) << back.error().description();
  EXPECT_EQ(*back, s);
}

// Five spellings of one state. Message may be absent or null, details may be absent or empty, and
// an unknown member is skipped whatever its nesting. The type may also be a map with one key and a
// null value, and the whole record may be an array in member order.
TEST(State, ReadAccepts) {
  State want;
  want.type = StateType::Failed;
  want.name = "TimedOut";
  want.timestamp = 5;
  for (const char* text : {R"({"type":"Failed","name":"TimedOut","timestamp":5})",
                           R"({"type":"Failed","name":"TimedOut","timestamp":5,"message":null})",
                           R"({"foo":[1,{"x":2}],"type":"Failed","name":"TimedOut","timestamp":5,"details":{}})",
                           R"({"type":{"Failed":null},"name":"TimedOut","timestamp":5})",
                           R"(["Failed","TimedOut",null,{},5])"}) {
    auto got = json::read_text<State>(text);
    ASSERT_TRUE(got) << text << ": " << got.error().description();
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(State, ReadErrors) {
  // The list follows the order of ALL_STATE_TYPES, so a new type changes this text too.
  const std::string variants =
      "expected one of `Scheduled`, `Pending`, `Running`, `Completed`, `Failed`, `Cancelled`, `Crashed`, "
      "`Paused`, `Cancelling`";
  // For arrays the length in the message is the index of the first required element that is
  // absent. ["Failed","x"] reports 4, not 2, because message and details at indexes 2 and 3 have
  // defaults and timestamp at index 4 has none; ["Failed"] reports 1, where name is due. Null is
  // fine for message but refused for details, and 1.0 is not taken as an integer.
  struct {
    const char* text;
    std::string message;
  } cases[] = {
      {R"({"type":"Done","name":"x","timestamp":1})", "unknown variant `Done`, " + variants},
      {R"({"type":{"Done":null},"name":"x","timestamp":1})", "unknown variant `Done`, " + variants},
      {R"({"name":"x"})", "missing field `type`"},
      {R"({"type":"Failed","name":"x"})", "missing field `timestamp`"},
      {R"({"type":"Failed","timestamp":1})", "missing field `name`"},
      {R"({"type":"Failed","type":"Failed","name":"x","timestamp":1})", "duplicate field `type`"},
      {R"(["Failed","x"])", "invalid length 4, expected struct State with 5 elements"},
      {R"([])", "invalid length 0, expected struct State with 5 elements"},
      {R"(["Failed"])", "invalid length 1, expected struct State with 5 elements"},
      {R"(["Failed","x",null,{},5,6])", "trailing characters"},
      {R"({"type":5,"name":"x","timestamp":1})", "expected value"},
      {R"({"type":null,"name":"x","timestamp":1})", "expected value"},
      {R"({"type":["Failed"],"name":"x","timestamp":1})", "expected value"},
      {R"({"type":{"Failed":1},"name":"x","timestamp":1})", "invalid type: integer `1`, expected unit"},
      {R"({"type":{"Failed":null,"Running":null},"name":"x","timestamp":1})",
       "invalid value: map, expected map with a single key"},
      {R"("Failed")", "invalid type: string \"Failed\", expected struct State"},
      {R"({"type":"Failed","name":"x","timestamp":1,"details":null})", "invalid type: null, expected a map"},
      {R"({"type":"Failed","name":null,"timestamp":1})", "invalid type: null, expected a string"},
      {R"({"type":"Failed","name":"x","timestamp":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"type":"Failed","name":"x","timestamp":"1"})", "invalid type: string \"1\", expected i64"},
      {R"({"type":"Failed","name":"x","message":5,"timestamp":1})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message<State>(c.text), c.message) << c.text;
  // Text errors carry the reader's position.
  EXPECT_TRUE(read_error<State>(R"({"name":"x"})").starts_with("missing field `type` at line 1 column "));
}

// Covers the second route, where the JSON is parsed first and the type is read from the result.
// Wrong kinds are described in full here: 5 gives "invalid type: integer `5`, expected string or
// map", while the text route says only "expected value".
TEST(State, ReadStateTypeFromBufferedContent) {
  // Returns either the text of the type or the error description, so good and bad inputs share one
  // form of check.
  auto read = [](const char* text) -> std::string {
    auto c = json::parse_content(text);
    EXPECT_TRUE(c);
    auto r = json::read_content<StateType>(*c);
    return r ? std::string(as_str(*r)) : r.error().description();
  };
  EXPECT_EQ(read(R"("Paused")"), "Paused");
  EXPECT_EQ(read(R"({"Crashed":null})"), "Crashed");
  EXPECT_EQ(read(R"({})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(read(R"({"Failed":null,"Crashed":null})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(read(R"(5)"), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(read(R"(null)"), "invalid type: null, expected string or map");
  EXPECT_EQ(read(R"([1])"), "invalid type: sequence, expected string or map");
  EXPECT_EQ(read(R"({"Failed":true})"), "invalid type: boolean `true`, expected unit");
  // A state inside buffered content follows the same record rules, without positions.
  auto c = json::parse_content(R"(["Failed","x"])");
  ASSERT_TRUE(c);
  auto st = json::read_content<State>(*c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().description(), "invalid length 4, expected struct State with 5 elements");
}

TEST(State, Schemas) {
  EXPECT_EQ(state_type_schema().to_json(),
            R"({"type":"string","enum":["Scheduled","Pending","Running","Completed","Failed","Cancelled",)"
            R"("Crashed","Paused","Cancelling"]})");
  // The required list leaves out details and message, in line with the defaults the reader
  // applies. Properties come out sorted by name.
  EXPECT_EQ(state_schema().to_json(),
            R"({"type":"object","required":["type","name","timestamp"],"properties":{"details":{"type":"object"},)"
            R"("message":{"type":["string","null"]},"name":{"type":"string"},)"
            R"("timestamp":{"$ref":"#/components/schemas/i64"},"type":{"$ref":"#/components/schemas/StateType"}}})");
  // These are the two schemas that state_schema refers to by $ref, so a further reference there
  // needs its component here.
  auto comps = state_components();
  ASSERT_EQ(comps.size(), 2u);
  EXPECT_EQ(comps[0].first, "StateType");
  EXPECT_EQ(comps[1].first, "i64");
}

}  // namespace
}  // namespace tolvane_core
