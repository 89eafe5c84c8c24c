// The engine report wire format: both forms, defaults, and the exact errors with their paths.
#include <gtest/gtest.h>

#include "store/commands/report_read.hpp"

namespace {

namespace w = tolvane_store::writer;
constexpr const char* ID = "018f0000-0000-7000-8000-000000000001";

// The events text goes in unchanged between the brackets, so a caller can pass one event, several
// joined by commas, or a value that is no event at all, such as `7`.
std::string body(const std::string& events) { return R"({"run_id":1,"events":[)" + events + "]}"; }

// Gives the error text without its position. A body that is accepted gives `<ok>`, so a case that
// should fail but parses shows up as a plain text mismatch.
std::string err(const std::string& events) {
  auto r = w::read_report_events(body(events));
  if (r) return "<ok>";
  // The position is the reader's own; only its form is checked here.
  std::string s = r.error().to_string();
  // Searching from the end cuts only the trailing position, even if the message itself quotes the
  // same words. An error without a position comes back whole.
  auto at = s.rfind(" at line ");
  return at == std::string::npos ? s : s.substr(0, at);
}

TEST(ReportRead, ObjectAndArrayFormsWithDefaults) {
  // The same event four ways: `kind` before, between and after the other fields, then the array
  // form, which has no names and so depends on order: kind, seq, logs.
  for (const char* ev : {R"({"seq":1,"kind":"logs","logs":[]})", R"({"kind":"logs","logs":[],"seq":1})",
                         R"({"logs":[],"seq":1,"kind":"logs"})", R"(["logs",1,[]])"}) {
    auto r = w::read_report_events(body(ev));
    ASSERT_TRUE(r) << ev << ": " << r.error().to_string();
    ASSERT_EQ(r->size(), 1u);
    auto* l = std::get_if<w::Logs>(&(*r)[0]);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->seq, 1);
    EXPECT_TRUE(l->logs.empty());
  }
  // Each event leaves something out or adds something: the creation has no `parents` or `pass`,
  // the custom event no `payload`, and the unknown keys `extra` and `junk` must be ignored rather
  // than refused.
  auto r = w::read_report_events(body(std::string(R"({"kind":"task_run_created","seq":2,"external_id":")") + ID +
                                      R"(","name":"n","task_key":"k","dynamic_key":"k-0","extra":{"x":[1]}},)" +
                                      R"({"kind":"custom","seq":3,"name":"e"},)" +
                                      R"({"kind":"artifact","seq":4,"external_id":")" + ID +
                                      R"(","artifact_kind":"md","data":null},)" +
                                      R"({"kind":"logs","seq":5,"logs":[{"run_id":1,"level":20,"logger":"l",)" +
                                      R"("timestamp":3,"message":"m","junk":1}]})"));
  ASSERT_TRUE(r) << r.error().to_string();
  auto& c = std::get<w::TaskRunCreated>((*r)[0]);
  EXPECT_TRUE(c.parents.empty());
  EXPECT_EQ(c.pass, 0);
  EXPECT_TRUE(std::get<w::Custom>((*r)[1]).payload.is_null());
  // An explicit null is a value here; leaving `data` out altogether is an error, as the next test
  // shows.
  EXPECT_TRUE(std::get<w::Artifact>((*r)[2]).data.is_null());
  EXPECT_EQ(std::get<w::Logs>((*r)[3]).logs.at(0).message, "m");
}

// The cases also fix which error wins. A bad `kind` is reported before a repeated `seq` that
// precedes it; once the kind is known, fields fail in the order they are written, so `name` 5 is
// named before `seq` "x". Only errors about the value of `kind` extend the path; a fault inside a
// log line still reads `events[0]`.
TEST(ReportRead, ErrorsNameTheirPathAndMessage) {
  const std::string id = ID;
  struct Case {
    std::string events;
    std::string want;
  } cases[] = {
      {R"({"seq":1,"logs":[]})", "events[0]: missing field `kind`"},
      {R"({"kind":"logs","seq":1,"kind":"logs","logs":[]})", "events[0]: duplicate field `kind`"},
      {R"({"seq":1,"kind":"Logs"})",
       "events[0].kind: unknown variant `Logs`, expected one of `task_run_created`, `task_run_transition`, `logs`, "
       "`custom`, `artifact`, `task_run_replayed`"},
      {R"({"seq":1,"seq":1,"kind":"nope"})",
       "events[0].kind: unknown variant `nope`, expected one of `task_run_created`, `task_run_transition`, `logs`, "
       "`custom`, `artifact`, `task_run_replayed`"},
      {R"({"kind":2})", "events[0].kind: invalid type: integer `2`, expected variant identifier"},
      {R"({},{"kind":"task_run_created"})", "events[0]: missing field `kind`"},
      {R"({"kind":"logs","logs":[]},1)", "events[0]: missing field `seq`"},
      {R"({"kind":"task_run_created","name":"n"})", "events[0]: missing field `seq`"},
      {R"({"kind":"task_run_created","seq":1,"seq":2})", "events[0]: duplicate field `seq`"},
      {R"({"kind":"custom","name":5,"seq":"x"})", "events[0]: invalid type: integer `5`, expected a string"},
      {R"({"kind":"logs","seq":5.0,"logs":[]})", "events[0]: invalid type: floating point `5.0`, expected i64"},
      {R"({"kind":"logs","seq":9223372036854775808,"logs":[]})",
       "events[0]: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"kind":"task_run_transition","seq":1,"external_id":")" + id +
           R"(","state":{"type":"Running","name":"Running","timestamp":1},"force":1})",
       "events[0]: invalid type: integer `1`, expected a boolean"},
      {R"({"kind":"task_run_created","seq":1,"external_id":")" + id +
           R"(","name":"n","task_key":"k","dynamic_key":"d","parents":null})",
       "events[0]: invalid type: null, expected a sequence"},
      {R"({"kind":"artifact","seq":1,"external_id":")" + id + R"(","artifact_kind":"md"})",
       "events[0]: missing field `data`"},
      {R"({"kind":"logs","seq":1,"logs":[{"run_id":1,"level":1,"logger":"l","timestamp":1,"message":"a"},)"
       R"({"run_id":1,"level":1,"logger":"l","timestamp":1,"message":"b"},)"
       R"({"run_id":1,"level":1,"logger":"l","timestamp":1}]})",
       "events[0]: missing field `message`"},
      {R"(["logs",7])", "events[0]: invalid length 1, expected struct Logs with 2 elements"},
      {R"(7)", "events[0]: invalid type: integer `7`, expected internally tagged enum ReportEvent"},
  };
  // In the array form the length leaves out the kind: `["logs",7]` has length 1 where 2 are
  // expected.
  for (const auto& c : cases) EXPECT_EQ(err(c.events), c.want) << c.events;

  // The array form with a surplus element is refused (the wording is the reader's).
  EXPECT_NE(err(R"(["logs",7,[],1])"), "<ok>");
  // Errors carry a position.
  auto r = w::read_report_events(body(R"({"seq":1})"));
  ASSERT_FALSE(r);
  // The body holds no newline, so the line is 1; the column is left open.
  EXPECT_NE(r.error().to_string().find(" at line 1 column "), std::string::npos);
}

TEST(ReportRead, NestingLimitAndBodyAnswers) {
  // 127 levels in the whole body: the body object, the events array, the event and 124 in the payload.
  auto nested = [](int depth) {
    std::string s = R"({"kind":"custom","seq":1,"name":"n","payload":)";
    // A depth of 2 gives `[[]]`: the empty innermost array counts as a level too.
    s += std::string(depth, '[') + std::string(depth, ']') + "}";
    return s;
  };
  // 3 + 124 = 127 levels is the deepest body accepted; one more array makes 128 and is refused.
  EXPECT_TRUE(w::read_report_events(body(nested(124))));
  auto deep = w::read_report_events(body(nested(125)));
  ASSERT_FALSE(deep);
  auto [status, text] = w::body_error_answer(deep.error());
  // Too deep a body is answered as unparsable JSON, 400, whereas well-formed JSON of the wrong
  // shape gets 422 below.
  EXPECT_EQ(status, 400);
  // `rfind` with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the text free.
  EXPECT_EQ(text.rfind("Failed to parse the request body as JSON: ", 0), 0u) << text;

  auto bad = w::read_report_events(body(R"({"seq":1})"));
  ASSERT_FALSE(bad);
  auto [s2, t2] = w::body_error_answer(bad.error());
  EXPECT_EQ(s2, 422);
  EXPECT_EQ(t2.rfind("Failed to deserialize the JSON body into the target type: events[0]: missing field `kind`", 0),
            0u)
      << t2;
}

}  // namespace
