// The worker wire records: body readers (defaults, null refusals, positional form) and the
// component schemas.
#include <gtest/gtest.h>

#include "core/json/read.hpp"
#include "server/workers/records.hpp"

using namespace tolvane_server::workers;
namespace json = tolvane_core::json;

namespace {

// Feeds JSON text straight to the record readers and compares what the writers and schema builders
// produce as text, with no server or store involved. Refused bodies go through one helper that
// turns the error into text, with path tracking on so that a message names the place, such as
// flows[0]. A body accepted by mistake yields "ok", which contains none of the expected parts, so
// the check fails. Schemas are picked by name from a component list and compared whole, by prefix
// or by a part.
template <class T>
std::string refusal(std::string_view text) {
  json::ReadOptions o;
  o.track_path = true;
  auto r = json::read_text<T>(text, o);
  return r ? std::string("ok") : r.error().to_string();
}

// An unknown name gives an empty string, so the comparison that uses it fails instead of the
// lookup crashing.
std::string schema_of(const tolvane_core::openapi::NamedSchemas& list, std::string_view name) {
  for (const auto& [n, s] : list)
    if (n == name) return s.to_json();
  return "";
}

}  // namespace

TEST(WorkerRecords, BodiesTakeDefaultsAndRefuseNullAndBadShapes) {
  // The unknown key "extra" is skipped, and processors falls back to 1 although cpus is 2: the
  // default does not follow the CPU count.
  auto reg = json::read_text<RegisterBody>(R"({"name":"n","version":"3","cpus":2,"extra":[1]})");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->processors, 1);
  EXPECT_TRUE(reg->flows.empty());
  // The positional form assigns values by field order, so 4 lands in processors. Four of the eight
  // elements are enough here, while two, which stop before cpus, are refused below.
  auto positional = json::read_text<RegisterBody>(R"(["n","3",2,4])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->processors, 4);
  // A null list reads as no list at all and [] as a list that is present but empty; the two must
  // stay distinguishable.
  auto hb = json::read_text<HeartbeatBody>(R"({"flows":null})");
  ASSERT_TRUE(hb);
  EXPECT_FALSE(hb->flows);
  auto empty = json::read_text<HeartbeatBody>(R"({"flows":[]})");
  ASSERT_TRUE(empty && empty->flows);
  EXPECT_TRUE(empty->flows->empty());

  // A field with a default may be left out but not sent as null, as the processors case shows.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"cpus":1})", "missing field `name`"},
      {R"({"name":"n","version":"3","cpus":1,"processors":null})", "processors: invalid type: null"},
      {R"(["n","3"])", "invalid length 2, expected struct RegisterBody with 8 elements"},
      {R"({"name":"n","version":"3","cpus":1,"flows":[{"project":"p","flow":"f","module":"m"}]})",
       "flows[0]: missing field `module_hash`"},
      {R"({"name":"n","version":"3","cpus":1,"flows":[["p","f"]]})", "struct WorkerFlow with 4 elements"},
  };
  for (const auto& [text, part] : cases)
    EXPECT_NE(refusal<RegisterBody>(text).find(part), std::string::npos) << text << " -> " << refusal<RegisterBody>(text);
  EXPECT_NE(refusal<HeartbeatBody>(R"({"meta":null})").find("meta: invalid type: null"), std::string::npos);
  EXPECT_NE(refusal<WorkerPatch>("{}").find("missing field `processors`"), std::string::npos);
  EXPECT_NE(refusal<WorkerPatch>("[]").find("struct WorkerPatch with 1 elements"), std::string::npos);
  EXPECT_NE(refusal<WorkerPatch>("true").find("expected struct WorkerPatch"), std::string::npos);
}

TEST(WorkerRecords, AnswersWriteEveryKeyAndLeaveOutMissingStats) {
  HeartbeatResponse r;
  r.state = "online";
  EXPECT_EQ(to_json(r), R"({"commands":[],"state":"online","drift":[]})");
  // The two empty braces are the engine's run and flow; unlike missing stats, they are written as
  // null.
  r.stats = HeartbeatStats{5, {FlowStats{"f", 1, 0, 0, 0, 0, std::nullopt}}, {EngineStats{"w1-1", 1, "m", "idle", {}, {}, 3}}};
  EXPECT_EQ(to_json(r),
            R"({"commands":[],"state":"online","drift":[],"stats":{"since":5,"by_flow":[{"flow":"f","completed":1,)"
            R"("failed":0,"crashed":0,"cancelled":0,"running":0,"last_completed_at":null}],"engines":[{"engine_id":)"
            R"("w1-1","slot":1,"module":"m","status":"idle","run_id":null,"flow":null,"since_secs":3}]}})");
}

TEST(WorkerRecords, Schemas) {
  EXPECT_EQ(schema_of(worker_patch_components(), "WorkerPatch"),
            R"({"type":"object","required":["processors"],"properties":{"processors":{"type":"integer","format":"int64",)"
            R"("description":"Engines the worker may run at once, 1 up to its CPU count."}}})");
  auto hb = heartbeat_response_components();
  ASSERT_EQ(hb.size(), 4u);
  EXPECT_NE(schema_of(hb, "HeartbeatResponse")
                .find(R"("stats":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/HeartbeatStats"}],)"
                      R"("description":"What ran on the worker since it started, for its status page."})"),
            std::string::npos)
      << schema_of(hb, "HeartbeatResponse");
  EXPECT_NE(schema_of(hb, "EngineStats").find(R"("slot":{"type":"integer","description":"The processor slot, from 1.","minimum":0})"),
            std::string::npos)
      << schema_of(hb, "EngineStats");
  auto view = worker_view_components();
  // The record itself comes first in its component list and the schemas it refers to follow, so
  // these positions matter.
  EXPECT_EQ(view[0].first, "WorkerView");
  EXPECT_EQ(view[1].first, "Worker");
  EXPECT_EQ(schema_of(view, "WorkerView").rfind(R"({"allOf":[{"$ref":"#/components/schemas/Worker"},)", 0), 0u);
  EXPECT_NE(schema_of(heartbeat_body_components(), "HeartbeatBody").find(R"("flows":{"type":["array","null"])"),
            std::string::npos)
      << schema_of(heartbeat_body_components(), "HeartbeatBody");
  EXPECT_EQ(register_body_components()[1].first, "WorkerFlow");
  EXPECT_EQ(timeline_components()[1].first, "TimelineRun");
}
