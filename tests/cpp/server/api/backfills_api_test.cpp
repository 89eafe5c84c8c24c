// The backfill endpoints over HTTP: answers, statuses, the frame's body refusals and not-found.
#include <gtest/gtest.h>

#include "../flows_fixture.hpp"
#include "core/schedule/records.hpp"

namespace {

using namespace flows_test;

// Creates backfills over a date parameter through a real server and follows them through reading,
// prefiltering and cancelling, then checks what is refused and in which order. Both tests start
// the server first and then call dated_flow(), which prepares a flow whose day parameter is a
// date. The expected counts build on each other, so the steps of the first test cannot be
// reordered freely. The second test ends by asking the store whether any refused request left a
// backfill behind.
class BackfillsApi : public ApiTest {
 protected:
  std::int64_t dated_flow(const std::string& options = "{}") {
    auto id = flow("p", "daily", options);
    // The schema is written straight into the flow row. Each failed step returns its error from
    // the callback, so the expectation below catches a failed prepare, bind or update alike.
    auto r = store->write([id](tolvane_store::Connection& c) -> std::expected<void, tolvane_store::StoreError> {
      auto st = c.prepare(
          "UPDATE flow SET parameter_schema = '{\"properties\":{\"day\":{\"format\":\"date\"}}}' WHERE id = ?1");
      if (!st) return std::unexpected(tolvane_store::StoreError(st.error()));
      if (auto b = st->bind(1, id); !b) return std::unexpected(tolvane_store::StoreError(b.error()));
      if (auto x = st->run(); !x) return std::unexpected(tolvane_store::StoreError(x.error()));
      return {};
    });
    EXPECT_TRUE(r);
    return id;
  }
  testhttp::Reply post(const std::string& target, const std::string& body) {
    return call("POST", target, body, {"Host: 127.0.0.1", "Content-Type: application/json"});
  }
};

TEST_F(BackfillsApi, CreateReadListPrefilterAndCancel) {
  serve();
  auto fid = dated_flow(R"({"has_bulk_complete":true})");
  const std::string base = "/api/flows/" + std::to_string(fid);
  auto created = post(base + "/backfill", R"({"parameter":"day","start":"2024-01-01","end":"2024-01-03"})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto v = parse(created.body);
  const auto id = v.find("id")->as_int();
  // Both ends of the range are included: 1, 2 and 3 January make three scheduled runs.
  EXPECT_EQ(v.find("counts")->dump(), R"({"Scheduled":3})");

  auto one = get("/api/backfills/" + std::to_string(id));
  EXPECT_EQ(one.status, 200);
  auto list = get(base + "/backfills");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(parse(list.body).as_array().size(), 1u);
  EXPECT_EQ(get("/api/flows/999/backfills").body, "[]");

  // The answer counts the entries sent, repeats and unknown values included, hence 3. Only
  // 2024-01-02 matches a run, as the single Skipped in the final counts shows. The extra field is
  // ignored.
  auto pre = post("/api/backfills/" + std::to_string(id) + "/prefilter", R"({"skip":["2024-01-02","x","x"],"more":1})");
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, R"({"skipped":3})");
  // The positional form: the outer array stands for the body, the inner one is its empty skip
  // list.
  auto arr = post("/api/backfills/" + std::to_string(id) + "/prefilter", R"([[]])");
  EXPECT_EQ(arr.status, 200) << arr.body;

  auto cancel = call("POST", "/api/backfills/" + std::to_string(id) + "/cancel");
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  auto c = parse(cancel.body);
  EXPECT_EQ(c.find("cancelled")->as_bool(), true);
  // Cancelling leaves the skipped run as it is and takes the other two of the three.
  EXPECT_EQ(c.find("counts")->dump(), R"({"Cancelled":2,"Skipped":1})");
}

TEST_F(BackfillsApi, Refusals) {
  serve();
  auto fid = dated_flow();
  const std::string target = "/api/flows/" + std::to_string(fid) + "/backfill";
  struct Case {
    std::string target, body;
    int status;
    std::string contains;
  };
  // The rows also pin the order of checks. An unknown flow gives 404 even though interval is a
  // boolean, whereas a prefilter body without skip gives 422 although no backfill exists here.
  const Case cases[] = {
      {target, R"({"start":"2024-01-01"})", 422, "missing field `parameter`"},
      {target, R"({"parameter":"day","start":null})", 422, "Failed to deserialize the JSON body"},
      {target, R"({"parameter":"day","parameter":"day"})", 422, "duplicate field `parameter`"},
      {target, R"("day")", 422, "struct BackfillBody"},
      {target, R"({"parameter":"day","interval":"1x","start":"2024-01-01","end":"2024-01-02"})", 422,
       R"({"error":"unknown interval unit \"x\""})"},
      {"/api/flows/999/backfill", R"({"parameter":"day","interval":true})", 404, R"({"error":"flow not found"})"},
      {"/api/backfills/999/prefilter", R"({"skip":[]})", 404, R"({"error":"backfill not found"})"},
      {"/api/backfills/1/prefilter", R"({})", 422, "missing field `skip`"},
  };
  for (const auto& c : cases) {
    auto r = post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.body << " -> " << r.body;
  }
  EXPECT_EQ(get("/api/backfills/999").status, 404);
  EXPECT_EQ(call("POST", "/api/backfills/999/cancel").status, 404);
  state->resetting = true;
  auto busy = post(target, R"({"parameter":"day","values":["2024-01-01"]})");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"error":"the database is being reset; try again in a moment"})");
  // The flow is looked up before the reset flag matters, so an unknown one still gets 404 and not
  // 503.
  EXPECT_EQ(post("/api/flows/999/backfill", R"({"parameter":"day"})").status, 404);
  state->resetting = false;
  // Read from the store without a flow filter, so a row left by any request above would show.
  auto none = store->list_backfills(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
