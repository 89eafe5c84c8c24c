// Backfill value planning: the refusals, the value lists of ranges and explicit values, and the
// limits that keep huge or tiny intervals from crashing or flooding.
#include <gtest/gtest.h>

#include <cmath>

#include "../lifecycle_fixture.hpp"
#include "core/json/parse.hpp"
#include "server/backfill/plan.hpp"

namespace {

using namespace lifecycle_test;
namespace bf = tolvane_server::backfill;

// Each property takes a different way through the parameter check. "maybe" has its date branch
// last, behind null and a plain string, so all the branches have to be looked at. "mail" is a
// string with some other format and "n" has no format. "odd" has a string where anyOf needs a
// list, and must be refused like any other parameter that is not a date.
constexpr const char* kSchema = R"({"type":"object","properties":{
  "day":{"type":"string","format":"date"},
  "at":{"type":"string","format":"date-time"},
  "maybe":{"anyOf":[{"type":"null"},{"type":"string"},{"type":"string","format":"date"}]},
  "mail":{"type":"string","format":"email"},
  "n":{"type":"integer"},
  "odd":{"anyOf":"date"}}})";

class BackfillPlan : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    flow_id = flow("daily", "{}", kSchema);
    daily = load_flow(flow_id);
  }

  // Parses the body text, then plans against the stored flow. A body that does not parse is a
  // mistake in the test itself; the refusals under test come from the planner. That is why even an
  // interval of true, [] or {} has to get through the parser.
  std::expected<bf::Plan, ApiError> plan(const std::string& body_json) {
    auto body = json::read_text<bf::BackfillBody>(body_json);
    EXPECT_TRUE(body) << body_json;
    return bf::plan_backfill_with(*store, daily, *body);
  }
  // Returns only the value list. A refused plan is recorded as a failure and gives an empty list,
  // so callers can compare without a check of their own. EXPECT is used because the ASSERT macros
  // return without a value and do not compile in a function that returns one.
  std::vector<std::string> values(const std::string& body_json) {
    auto p = plan(body_json);
    EXPECT_TRUE(p) << body_json << ": " << (p ? "" : p.error().message());
    return p ? p->values : std::vector<std::string>{};
  }

  std::int64_t flow_id = 0;
  tolvane_core::Flow daily;
};

// Many bodies are wrong in two ways, which fixes the order of the checks. With start "a", end "b"
// and interval "10x" the interval is reported, so it is read before the dates. An interval is
// quoted trimmed and its unit in lower case, while a date is quoted as sent, blanks included. "1e"
// is read as the number 1 with unit "e". An end of blanks counts as missing.
TEST_F(BackfillPlan, EveryRefusalHasItsMessage) {
  struct Case {
    const char* body;
    // The whole message, compared for equality, so a change of wording in the planner has to be
    // made here too.
    const char* message;
  };
  const Case cases[] = {
      {R"({"parameter":"nope","start":"2024-01-01","end":"2024-01-02"})", R"(flow has no parameter "nope")"},
      {R"({"parameter":"mail","start":"2024-01-01","end":"2024-01-02"})",
       R"(parameter "mail" is not a date or datetime)"},
      {R"({"parameter":"n","start":"2024-01-01","end":"2024-01-02"})", R"(parameter "n" is not a date or datetime)"},
      {R"({"parameter":"odd","start":"2024-01-01","end":"2024-01-02"})",
       R"(parameter "odd" is not a date or datetime)"},
      {R"({"parameter":"day","start":"a","end":"b","interval":" abc "})", R"(invalid interval "abc")"},
      {R"({"parameter":"day","start":"a","end":"b","interval":""})", R"(invalid interval "")"},
      {R"({"parameter":"day","start":"a","end":"b","interval":"10x"})", R"(unknown interval unit "x")"},
      {R"({"parameter":"day","start":"a","end":"b","interval":"2 Seconds"})", R"(unknown interval unit "seconds")"},
      {R"({"parameter":"day","start":"a","end":"b","interval":"1e"})", R"(unknown interval unit "e")"},
      {R"({"parameter":"day","start":"a","end":"b","interval":0})", "interval must be positive"},
      {R"({"parameter":"day","start":"a","end":"b","interval":-5})", "interval must be positive"},
      {R"({"parameter":"day","start":"a","end":"b","interval":"0h"})", "interval must be positive"},
      {R"({"parameter":"day","start":"a","end":"b","interval":"-1d"})", "interval must be positive"},
      {R"({"parameter":"day","start":"a","end":"b","interval":true})",
       "interval must be a number of seconds or a duration like 1d"},
      {R"({"parameter":"day","start":"a","end":"b","interval":[]})",
       "interval must be a number of seconds or a duration like 1d"},
      {R"({"parameter":"day","start":"a","end":"b","interval":{}})",
       "interval must be a number of seconds or a duration like 1d"},
      // A range stepped by less than one microsecond would repeat its start value up to the limit.
      {R"({"parameter":"day","start":"2024-01-01","end":"2024-01-01","interval":1e-7})",
       "interval must be at least one microsecond"},
      {R"({"parameter":"day","start":" 2024-13-01","end":"2024-01-02"})",
       R"(cannot parse " 2024-13-01" as a date or datetime)"},
      {R"({"parameter":"day","start":"2024-01-01","end":"2024-01-02T10:00:00.5"})",
       R"(cannot parse "2024-01-02T10:00:00.5" as a date or datetime)"},
      {R"({"parameter":"day","values":["2024-01-01","x\"\n"]})", R"(cannot parse "x\"\n" as a date or datetime)"},
      {R"({"parameter":"day","start":"2024-01-01","end":"  "})", "give start and end, or values"},
      {R"({"parameter":"day","values":[]})", "give start and end, or values"},
      {R"({"parameter":"at","start":"2024-01-01T00:00:01Z","end":"2024-01-01"})", "end is before start"},
  };
  for (const auto& c : cases) {
    auto p = plan(c.body);
    // Stops the test if a plan came back, because error() may only be read when there is no value.
    ASSERT_FALSE(p) << c.body;
    EXPECT_EQ(p.error().kind(), ApiError::Kind::Unprocessable) << c.body;
    EXPECT_EQ(p.error().message(), c.message) << c.body;
  }
}

// Both ends of a range are included and the step is one day when the interval is absent or null. A
// range keeps repeats: 12h steps from 2024-01-01 give midnight, noon and the next midnight,
// written as 01, 01, 02. Explicit values are trimmed and lose their repeats instead, keeping the
// first of each.
TEST_F(BackfillPlan, RangesAndExplicitValues) {
  struct Case {
    const char* body;
    // Compared as a list, so order and repeats count as well as content.
    std::vector<std::string> values;
  };
  // A start at noon on 01 steps to noon on 02; noon on 03 lies past the end at midnight, so two
  // values remain. For a date-time parameter the values are turned to UTC and lose their fraction:
  // 10:00:00+02:00 becomes 08:00:00Z and 10:00:00.750Z becomes 10:00:00Z. When values are given,
  // start is not parsed, so "junk" does no harm there.
  const Case cases[] = {
      {R"({"parameter":"day","start":"2024-01-01","end":"2024-01-03"})", {"2024-01-01", "2024-01-02", "2024-01-03"}},
      {R"({"parameter":"day","start":"2024-01-01","end":"2024-01-03","interval":null,"reverse":true})",
       {"2024-01-03", "2024-01-02", "2024-01-01"}},
      {R"({"parameter":"day","start":"2024-01-01","end":"2024-01-02","interval":"12h"})",
       {"2024-01-01", "2024-01-01", "2024-01-02"}},
      {R"({"parameter":"day","start":"2024-01-01T12:00:00","end":"2024-01-03"})", {"2024-01-01", "2024-01-02"}},
      {R"({"parameter":"maybe","start":"2024-02-28","end":"2024-03-01","interval":"1 D"})",
       {"2024-02-28", "2024-02-29", "2024-03-01"}},
      {R"({"parameter":"at","values":["2024-01-05","2024-01-05T10:00:00+02:00","2024-01-05T10:00:00.750Z"]})",
       {"2024-01-05T00:00:00Z", "2024-01-05T08:00:00Z", "2024-01-05T10:00:00Z"}},
      {R"({"parameter":"at","start":"2024-01-05T00:00:00Z","end":"2024-01-05T01:00:00Z","interval":"30m"})",
       {"2024-01-05T00:00:00Z", "2024-01-05T00:30:00Z", "2024-01-05T01:00:00Z"}},
      {R"({"parameter":"day","values":["2024-01-02"," 2024-01-02 ","2024-01-01"],"start":"junk"})",
       {"2024-01-02", "2024-01-01"}},
      {R"({"parameter":"day","values":["2024-01-02"," 2024-01-02 ","2024-01-01"],"reverse":true})",
       {"2024-01-01", "2024-01-02"}},
      // Huge steps and the last representable year end the range; nothing overflows.
      {R"({"parameter":"day","start":"2024-01-01","end":"9999-12-31","interval":1e300})", {"2024-01-01"}},
      {R"({"parameter":"day","start":"2024-01-01","end":"9999-12-31","interval":"1e400"})", {"2024-01-01"}},
      {R"({"parameter":"day","start":"9999-12-30","end":"9999-12-31T23:59:59Z","interval":"1w"})", {"9999-12-30"}},
      {R"({"parameter":"at","start":"9999-12-31T23:59:58Z","end":"9999-12-31T23:59:59.999Z","interval":1})",
       {"9999-12-31T23:59:58Z", "9999-12-31T23:59:59Z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(values(c.body), c.values) << c.body;

  auto p = plan(R"({"parameter":"day","start":"2024-01-01","end":"2024-01-02","interval":"1.5h"})");
  ASSERT_TRUE(p);
  // 1.5 hours times 3600 seconds: a fraction is kept, not cut to a whole hour.
  EXPECT_EQ(p->interval_secs, 5400);
  // Two weeks of 604800 seconds each; the unit may be a plural word set off by a blank.
  EXPECT_EQ(plan(R"({"parameter":"day","values":["2024-01-01"],"interval":"2 weeks"})")->interval_secs, 1209600);
  // Without a unit the number is in seconds. The exponent belongs to the number here, unlike "1e"
  // among the refusals, where no digit follows the e.
  EXPECT_EQ(plan(R"({"parameter":"day","values":["2024-01-01"],"interval":"1e5"})")->interval_secs, 100000);
  // Explicit values do not step: an interval below one microsecond is no reason to refuse them.
  for (std::string interval : {R"("0.0000001s")", "1e-9"}) {
    // The interval is pasted into the JSON as it stands, so an entry with its own quotes arrives
    // as a string and one without as a number.
    auto tiny = plan(R"({"parameter":"day","values":["2024-01-02","2024-01-01"],"interval":)" + interval + "}");
    ASSERT_TRUE(tiny) << interval << ": " << tiny.error().message();
    EXPECT_EQ(tiny->values, (std::vector<std::string>{"2024-01-02", "2024-01-01"}));
    // The tiny interval must not be rounded down to zero on its way into the plan.
    EXPECT_GT(tiny->interval_secs, 0) << interval;
  }
  // An interval too large for a number is the largest one: stored and answered as a number.
  for (std::string interval : {R"("1e400")", R"("1e305w")", "1e300"}) {
    // The three texts get large in different ways. "1e400" is already beyond a double, "1e305w"
    // fits until it is multiplied by 604800, and 1e300 fits as it is.
    auto big = plan(R"({"parameter":"day","values":["2024-01-01"],"interval":)" + interval + "}");
    ASSERT_TRUE(big) << interval;
    // JSON has no way to write infinity, so the stored interval has to be finite.
    EXPECT_TRUE(std::isfinite(big->interval_secs)) << interval;
    EXPECT_GE(big->interval_secs, 1e300) << interval;
  }
}

// Six years in steps of one second would be about 189 million values, far more than one plan may
// hold. The range is cut at the limit without an error.
TEST_F(BackfillPlan, OneRangeStopsAtTheValueLimit) {
  auto forward = values(R"({"parameter":"at","start":"2024-01-01T00:00:00Z","end":"2030-01-01T00:00:00Z","interval":1})");
  ASSERT_EQ(forward.size(), bf::kMaxValues);
  EXPECT_EQ(forward.front(), "2024-01-01T00:00:00Z");
  // The cut is made counting from the start, and only then is the list turned round. The reversed
  // plan therefore ends at the start value and begins with the last value of the forward plan, not
  // with the year 2030.
  auto back = values(
      R"({"parameter":"at","start":"2024-01-01T00:00:00Z","end":"2030-01-01T00:00:00Z","interval":1,"reverse":true})");
  ASSERT_EQ(back.size(), bf::kMaxValues);
  EXPECT_EQ(back.back(), "2024-01-01T00:00:00Z");
  EXPECT_EQ(back.front(), forward.back());
}

TEST_F(BackfillPlan, MissingOnlyLooksAtTheLatestRunOfEachValue) {
  // Both values get one failed and one completed run, in opposite order, so a check for any
  // completed run would wrongly drop 01. The value 03 has no run at all and stays in the plan.
  auto a1 = run(flow_id, R"({"day":"2024-01-01"})");
  move(a1.id, st(StateType::Completed));
  auto a2 = run(flow_id, R"({"day":"2024-01-01"})");
  move(a2.id, st(StateType::Failed));  // latest of 01 failed: 01 stays
  auto b1 = run(flow_id, R"({"day":"2024-01-02"})");
  move(b1.id, st(StateType::Failed));
  auto b2 = run(flow_id, R"({"day":"2024-01-02"})");
  move(b2.id, st(StateType::Completed));  // latest of 02 completed: 02 goes
  EXPECT_EQ(values(R"({"parameter":"day","start":"2024-01-01","end":"2024-01-03","missing_only":true})"),
            (std::vector<std::string>{"2024-01-01", "2024-01-03"}));
  // When the filter leaves nothing, the plan is refused rather than returned empty.
  auto none = plan(R"({"parameter":"day","values":["2024-01-02"],"missing_only":true})");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "every value already has a completed run");
}

}  // namespace
