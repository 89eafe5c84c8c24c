// The schedule request records: reading (null as absent, exact types, the flattened schedule, the
// positional forms), and the OpenAPI components of the bodies, the skip answer and the upcoming
// list.
#include <gtest/gtest.h>

#include "core/json/write.hpp"
#include "server/schedule/schedule_bodies.hpp"

namespace {

namespace json = tolvane_core::json;
namespace sc = tolvane_core::schedule;
using namespace tolvane_server::schedules;

// JSON text goes through one typed reader into the schedule request records, and the tests check
// either the fields or the wording of the error. The second half turns the schema builders'
// results into JSON values and checks their keys, so that what is published agrees with what the
// reader accepts. The helper below is the shared way in: it gives the record or the error, and
// reads with path tracking on.
template <class T>
std::expected<T, json::Error> read(std::string_view text) {
  json::ReadOptions opts;
  opts.track_path = true;
  return json::read_text<T>(text, opts);
}

TEST(ScheduleBodies, ReadTypesOnlyAndTreatNullAsAbsent) {
  // The unknown key x is skipped along with its nested object, and a null catchup or jitter reads
  // as if the key were left out.
  auto cron = read<ScheduleBody>(R"({"kind":"cron","cron":"0 3 * * *","catchup":null,"jitter":null,"x":{"y":1}})");
  ASSERT_TRUE(cron) << cron.error().to_string();
  EXPECT_FALSE(cron->catchup);
  EXPECT_FALSE(cron->jitter);
  EXPECT_EQ(cron->schedule, (sc::Schedule{sc::Cron{"0 3 * * *", std::nullopt, true}}));
  // The kind may come after other keys, and the whole number 60 reads as a double. A negative
  // catchup_max is taken too: reading checks types, not ranges.
  auto iv = read<ScheduleBody>(R"({"catchup":"latest","kind":"interval","interval":60,"catchup_max":-5})");
  ASSERT_TRUE(iv);
  EXPECT_EQ(std::get<sc::Interval>(iv->schedule.kind).interval, 60.0);
  EXPECT_EQ(iv->catchup, sc::CatchupPolicy::Latest);
  EXPECT_EQ(iv->catchup_max, -5);

  struct Bad {
    std::string text;
    std::string needle;
  };
  // In order: a fraction where a whole number is due, a policy name in the wrong case, a repeated
  // key, an array, a bare string, and a missing kind. The needle is the part of the message that
  // must name the cause.
  for (const auto& b : std::vector<Bad>{{R"({"kind":"cron","cron":"x","jitter":1.5})", "jitter"},
                                        {R"({"kind":"cron","cron":"x","catchup":"Skip"})", "Skip"},
                                        {R"({"kind":"cron","cron":"x","jitter":1,"jitter":2})", "duplicate field `jitter`"},
                                        {R"(["cron","x"])", "struct ScheduleBody"},
                                        {R"("cron")", "struct ScheduleBody"},
                                        {R"({"cron":"x"})", "kind"}}) {
    auto r = read<ScheduleBody>(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_NE(r.error().to_string().find(b.needle), std::string::npos) << b.text << ": " << r.error().to_string();
  }

  // The patch: every key optional, unknown ones (kind, active) ignored, an array of the values in
  // order accepted with the trailing ones left out.
  auto empty = read<SchedulePatchBody>(R"({"kind":"cron","active":false})");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->cron || empty->timezone || empty->day_or || empty->interval || empty->anchor || empty->rrule ||
               empty->delay || empty->catchup || empty->catchup_max || empty->catchup_window || empty->jitter ||
               empty->start_deadline || empty->persist);
  // Values go by position: cron, timezone (null, so absent), day_or, interval. The keys after
  // interval are left out and stay empty.
  auto arr = read<SchedulePatchBody>(R"(["0 4 * * *",null,false,5])");
  ASSERT_TRUE(arr) << arr.error().to_string();
  EXPECT_EQ(arr->cron, "0 4 * * *");
  EXPECT_EQ(arr->day_or, false);
  EXPECT_EQ(arr->interval, 5.0);
  EXPECT_FALSE(arr->timezone);
  EXPECT_NE(read<SchedulePatchBody>(R"("x")").error().to_string().find("struct SchedulePatchBody"), std::string::npos);

  // The positions are fires, next, by; the null leaves next empty.
  auto skip = read<SkipBody>(R"([[1,2],null,"ui"])");
  ASSERT_TRUE(skip);
  EXPECT_EQ(skip->fires, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(skip->by, "ui");
  // next takes no negative number, which matches the minimum of 0 in its schema below.
  EXPECT_FALSE(read<SkipBody>(R"({"next":-1})"));
  EXPECT_NE(read<SkipBody>(R"({"by":"a","by":"b"})").error().to_string().find("duplicate field `by`"), std::string::npos);

  auto preview = read<PreviewBody>(R"({"count":4,"kind":"continuous","delay":1})");
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->count, 4u);
  // Like the schedule body, the preview carries a flattened schedule and so has no positional
  // form; the patch and the skip body do.
  EXPECT_FALSE(read<PreviewBody>(R"([{"kind":"continuous","delay":1}])"));
}

// Returns a reference into its argument, so the schema value must outlive it, and it must have a
// properties key.
const json::Value& props(const json::Value& schema) { return *schema.find("properties"); }

TEST(ScheduleBodies, OpenApiComponents) {
  // Kept in a local because members refers into it.
  auto body = schedule_body_schema().to_value();
  const auto& members = body.find("allOf")->as_array();
  ASSERT_EQ(members.size(), 2u);
  // The flattened schedule is published as a reference in the first part of allOf; the body's own
  // keys stand in the second, where none is required.
  EXPECT_EQ(json::to_string(members[0]), R"({"$ref":"#/components/schemas/Schedule"})");
  EXPECT_EQ(props(members[1]).as_object().size(), 7u);
  EXPECT_FALSE(members[1].find("required"));
  std::vector<std::string> names;
  for (const auto& [n, _] : schedule_body_components()) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Schedule", "CatchupPolicy", "i64"}));

  auto patch = schedule_patch_body_schema().to_value();
  std::size_t described = 0;
  // The comparison adds 1 for each property that has a description; the total of 1 and the check
  // on delay together show that no other has one.
  for (const auto& [n, p] : props(patch).as_object()) described += p.find("description") != nullptr;
  // The same thirteen keys that the empty patch above was checked for.
  EXPECT_EQ(props(patch).as_object().size(), 13u);
  EXPECT_EQ(described, 1u);
  EXPECT_TRUE(props(patch).find("delay")->find("description"));

  auto skip = skip_body_schema().to_value();
  EXPECT_FALSE(skip.find("required"));
  const auto* next = props(skip).find("next");
  EXPECT_NE(json::to_string(*next).find("\"minimum\":0"), std::string::npos) << json::to_string(*next);
  // next has a minimum but no format, while fires holds signed 64-bit numbers and names int64.
  EXPECT_EQ(json::to_string(*next).find("format"), std::string::npos);
  EXPECT_NE(json::to_string(*props(skip).find("fires")).find("int64"), std::string::npos);
  // The lists are compared as text, so the order of the required keys counts as well.
  EXPECT_EQ(json::to_string(*skip_response_schema().to_value().find("required")), R"(["schedule","skipped","downstream"])");
  EXPECT_EQ(json::to_string(*downstream_skip_schema().to_value().find("required")), R"(["flow","project","fires"])");

  auto upcoming = upcoming_item_schema().to_value();
  EXPECT_EQ(json::to_string(*upcoming.find("oneOf")),
            R"([{"$ref":"#/components/schemas/UpcomingRun"},{"$ref":"#/components/schemas/ProjectedFire"}])");
  auto preview = preview_body_schema().to_value();
  EXPECT_EQ(preview.find("allOf")->as_array().size(), 2u);
  EXPECT_EQ(json::to_string(*preview_response_schema().to_value().find("required")), R"(["next","timezone"])");
}

}  // namespace
