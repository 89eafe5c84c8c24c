// The artifact endpoints and the counts endpoint against a real server: upsert by run, task run
// and key, the 1 MiB bound on compact data, an unknown run answered 404 with nothing stored, the
// per-run and per-task-run lists, the browse page with its filters, limits and cursor, and the
// counts of the in-memory run index with and without a project.
#include <gtest/gtest.h>

#include <thread>

#include "flows_fixture.hpp"

namespace flows_test {
namespace {

// Requests travel over HTTP through post() and get(), while runs, bulk artifacts and the run
// deletion go straight into the store that the server reads, so the tests can set up many rows
// without a request for each. Change events are checked from the in-process stream backlog, not
// over the network. The artifact fixture starts its server during setup; the counts test calls
// serve() itself and then feeds the index by hand. Many answers are compared as whole text, so
// field order and wording are part of what is pinned.
const std::string kJson = "Content-Type: application/json";

class Artifacts : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    serve();
  }
  // Sends the JSON content type that the endpoint insists on. A test that wants it missing has to
  // use call() directly, as the 415 check does.
  testhttp::Reply post(const std::string& body) {
    return call("POST", "/api/artifacts", body, {"Host: 127.0.0.1", kJson});
  }
  // Writes through the store and sets no key, so repeated calls for one run add rows instead of
  // replacing one. The error text is built only when the expectation fails, so id.error() is not
  // touched on success; a failure is recorded and gives 0.
  std::int64_t add(std::int64_t run_id, std::string kind = "markdown", std::optional<std::int64_t> task = {}) {
    w::UpsertArtifact a;
    a.run_id = run_id;
    a.task_run_id = task;
    a.kind = std::move(kind);
    a.data = "{}";
    auto id = tolvane_store::upsert_artifact(*store, a);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  // Keeps the order of the answer, which lets callers check sorting and paging as well as
  // membership.
  std::vector<std::int64_t> ids_of(const json::Value& items) {
    std::vector<std::int64_t> out;
    for (const auto& i : items.as_array()) out.push_back(i.as_object().at("id").as_int());
    return out;
  }
  // Counts artifact.updated events still in the backlog. The event key is the artifact's id as
  // text, not the artifact's own key; without an argument the events of all artifacts count.
  std::size_t published(const std::string& key = "") {
    std::size_t n = 0;
    for (const auto& e : state->stream.backlog())
      if (e->kind == "artifact.updated" && (key.empty() || e->key == key)) ++n;
    return n;
  }
};

TEST_F(Artifacts, UpsertByRunTaskRunAndKey) {
  // The new variable hides the fixture method of the same name even inside its own initializer,
  // hence this->.
  const auto run = this->run(flow("p", "f"));
  const std::string r = std::to_string(run);
  auto first = post(R"({"run_id":)" + r + R"(,"kind":"table","key":"k","data":{"b":1,"a":2}})");
  ASSERT_EQ(first.status, 201) << first.body;
  auto a = parse(first.body).as_object();
  const std::string id = std::to_string(a.at("id").as_int());
  // The data was sent with b before a and must come back with a first, and the task_run_id that
  // was left out must come back as null.
  EXPECT_EQ(first.body, R"({"id":)" + id + R"(,"external_id":")" + a.at("external_id").as_string() +
                            R"(","run_id":)" + r + R"(,"task_run_id":null,"kind":"table","key":"k","data":{"a":2,"b":1},"created_at":)" +
                            std::to_string(a.at("created_at").as_int()) + R"(,"updated_at":)" +
                            std::to_string(a.at("updated_at").as_int()) + "}");

  // updated_at must be strictly greater after the replacement; without a pause both writes could
  // fall on the same clock tick.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // task_run_id 0 and absent address the same artifact; the replacement keeps id and creation.
  auto second = post(R"({"run_id":)" + r + R"(,"task_run_id":0,"kind":"link","key":"k","data":[1]})");
  ASSERT_EQ(second.status, 201);
  auto b = parse(second.body).as_object();
  EXPECT_EQ(b.at("id"), a.at("id"));
  EXPECT_EQ(b.at("external_id"), a.at("external_id"));
  EXPECT_EQ(b.at("created_at"), a.at("created_at"));
  EXPECT_GT(b.at("updated_at").as_int(), a.at("updated_at").as_int());
  EXPECT_EQ(b.at("kind").as_string(), "link");
  // Creating and replacing each publish one event under the same artifact id, which makes two.
  EXPECT_EQ(published(id), 2u);

  // The positional form; no key makes new rows; another task run is another artifact.
  EXPECT_EQ(post("[" + r + R"(,null,"progress",null,0.5])").status, 201);
  EXPECT_EQ(post("[" + r + R"(,null,"progress",null,0.6])").status, 201);
  EXPECT_EQ(post(R"({"run_id":)" + r + R"(,"task_run_id":7,"kind":"x","key":"k","data":1})").status, 201);
  EXPECT_EQ(post(R"({"run_id":)" + r + R"(,"task_run_id":8,"kind":"x","key":"k","data":1})").status, 201);
  auto list = parse(get("/api/runs/" + r + "/artifacts").body);
  auto ids = ids_of(list);
  // One row for key k without a task run, two keyless progress rows, and one each for task runs 7
  // and 8.
  EXPECT_EQ(ids.size(), 5u);
  // The per-run list is in ascending id order, the reverse of the browse page.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  auto of_task = parse(get("/api/task-runs/7/artifacts").body).as_array();
  ASSERT_EQ(of_task.size(), 1u);
  EXPECT_EQ(of_task[0].as_object().at("task_run_id").as_int(), 7);

  // An id that matches nothing gives an empty list, while one that is not a number is refused with
  // 400.
  EXPECT_EQ(get("/api/runs/999999/artifacts").body, "[]");
  EXPECT_EQ(get("/api/task-runs/999999/artifacts").body, "[]");
  EXPECT_EQ(get("/api/runs/abc/artifacts").status, 400);

  // A deleted run takes its artifacts out of every list.
  ASSERT_TRUE(tolvane_store::delete_run(*store, run));
  EXPECT_EQ(get("/api/runs/" + r + "/artifacts").body, "[]");
  EXPECT_EQ(get("/api/task-runs/7/artifacts").body, "[]");
  EXPECT_EQ(parse(get("/api/artifacts").body).as_object().at("items").as_array().size(), 0u);
}

TEST_F(Artifacts, SizeBoundUnknownRunAndBodyRefusals) {
  const std::string r = std::to_string(run(flow("p", "f")));
  // The size includes the two quotes: data_of(1'048'576) holds 1'048'574 letters and is exactly 1
  // MiB of JSON. Sizes below 2 would wrap the unsigned subtraction.
  auto data_of = [](std::size_t bytes) { return "\"" + std::string(bytes - 2, 'x') + "\""; };
  EXPECT_EQ(post(R"({"run_id":)" + r + R"(,"kind":"k","data":)" + data_of(1'048'576) + "}").status, 201);
  auto over = post(R"({"run_id":)" + r + R"(,"kind":"k","data":)" + data_of(1'048'577) + "}");
  EXPECT_EQ(over.status, 422);
  EXPECT_EQ(over.body, R"({"error":"artifact exceeds 1 MB"})");
  // White space beyond the bound does not count.
  EXPECT_EQ(post(R"({"run_id":)" + r + R"(,"kind":"k","data":[1)" + std::string(1'100'000, ' ') + "]}").status, 201);

  // The accepted posts above have already published events, so the refusal is compared with a
  // count taken just before it and not with zero.
  const std::size_t before = published();
  auto unknown = post(R"({"run_id":424242,"kind":"k","data":1})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"run not found"})");
  EXPECT_EQ(published(), before);
  EXPECT_EQ(get("/api/runs/424242/artifacts").body, "[]");

  struct Case {
    std::string body;
    std::string starts;
  };
  // Only the start of each message is compared, so any detail after it may vary. Arrays of three
  // and of four elements are both reported as length 4, the six-element one as 6.
  for (const Case& c : std::vector<Case>{
           {R"({"kind":"k","data":1})", "Failed to deserialize the JSON body into the target type: missing field `run_id`"},
           {R"({"run_id":1,"kind":"k"})", "Failed to deserialize the JSON body into the target type: missing field `data`"},
           {"[1,null,\"k\"]", "Failed to deserialize the JSON body into the target type: invalid length 4, expected struct ArtifactBody with 5 elements"},
           {"[1,null,\"k\",null]", "Failed to deserialize the JSON body into the target type: invalid length 4, expected struct ArtifactBody with 5 elements"},
           {"[1,null,\"k\",null,{},6]", "Failed to deserialize the JSON body into the target type: invalid length 6, expected struct ArtifactBody with 5 elements"},
           {R"({"run_id":"1","kind":"k","data":1})", "Failed to deserialize the JSON body into the target type: run_id: invalid type"},
       }) {
    auto res = post(c.body);
    EXPECT_EQ(res.status, 422) << c.body;
    EXPECT_EQ(res.body.substr(0, c.starts.size()), c.starts) << res.body;
  }
  auto no_type = call("POST", "/api/artifacts", R"({"run_id":1,"kind":"k","data":1})");
  EXPECT_EQ(no_type.status, 415);
}

TEST_F(Artifacts, BrowsePagesNewestFirstWithFiltersAndCursor) {
  const auto f1 = flow("alpha", "one", "{}", std::string("grp"));
  const auto f2 = flow("beta", "two");
  const auto r1 = run(f1), r2 = run(f2);
  std::vector<std::int64_t> all;
  // Even i go to r1 and odd i to r2, 260 each. Every fifth artifact, 104 in all, is not of kind
  // md. The total of 520 exceeds the largest page, so the cap of 500 can be seen.
  for (int i = 0; i < 520; ++i) all.push_back(add(i % 2 ? r2 : r1, i % 5 == 0 ? "" : "md"));

  auto page = parse(get("/api/artifacts").body).as_object();
  auto ids = ids_of(page.at("items"));
  // Without a limit a page holds 50 items.
  ASSERT_EQ(ids.size(), 50u);
  EXPECT_EQ(ids.front(), all.back());
  EXPECT_EQ(page.at("next_cursor").as_int(), ids.back());
  // The newest artifact has i = 519, which is odd, so it belongs to r2 and shows the names of flow
  // two in project beta.
  auto item = page.at("items").as_array().front().as_object();
  EXPECT_EQ(item.at("run_name").as_string(), "run");
  EXPECT_EQ(item.at("flow_name").as_string(), "two");
  EXPECT_EQ(item.at("project").as_string(), "beta");

  // Limits out of range are clamped, not refused: 0 becomes 1 and 1000 becomes 500.
  EXPECT_EQ(ids_of(parse(get("/api/artifacts?limit=0").body).as_object().at("items")).size(), 1u);
  EXPECT_EQ(ids_of(parse(get("/api/artifacts?limit=1000").body).as_object().at("items")).size(), 500u);

  // Exactly n left after the cursor: n items and no cursor; n + 1 left: the n-th's id.
  const std::int64_t third = all[2];
  auto tail = parse(get("/api/artifacts?limit=2&after=" + std::to_string(third)).body).as_object();
  EXPECT_EQ(ids_of(tail.at("items")), (std::vector<std::int64_t>{all[1], all[0]}));
  EXPECT_TRUE(tail.at("next_cursor").is_null());
  // The cursor is exclusive: after all[3] three artifacts remain, the page shows all[2] and
  // all[1], and all[1] becomes the next cursor because all[0] is still to come.
  auto more = parse(get("/api/artifacts?limit=2&after=" + std::to_string(all[3])).body).as_object();
  EXPECT_EQ(more.at("next_cursor").as_int(), all[1]);

  // Filters: group falls back to the project; an empty text filters on the empty kind.
  auto by_group = ids_of(parse(get("/api/artifacts?group=grp&limit=500").body).as_object().at("items"));
  // Flow two was made without a group, so its project beta serves as one. Flow one has the group
  // grp, so asking for its project alpha as a group finds nothing.
  auto by_beta_group = ids_of(parse(get("/api/artifacts?group=beta&limit=500").body).as_object().at("items"));
  EXPECT_EQ(by_group.size(), 260u);
  EXPECT_EQ(by_beta_group.size(), 260u);
  EXPECT_EQ(ids_of(parse(get("/api/artifacts?group=alpha").body).as_object().at("items")).size(), 0u);
  auto empty_kind = ids_of(parse(get("/api/artifacts?kind=&limit=500").body).as_object().at("items"));
  EXPECT_EQ(empty_kind.size(), 104u);
  // Filters combine: of the 260 artifacts of r1, the 52 whose i is a multiple of 10 are not md,
  // which leaves 208.
  EXPECT_EQ(ids_of(parse(get("/api/artifacts?project=alpha&kind=md&run_id=" + std::to_string(r1) + "&limit=500").body)
                       .as_object()
                       .at("items"))
                .size(),
            208u);

  auto dup = get("/api/artifacts?kind=a&kind=b");
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.body, "Failed to deserialize query string: duplicate field `kind`");
  auto bad = get("/api/artifacts?limit=x");
  EXPECT_EQ(bad.status, 400);
  // rfind with position 0 tests for a prefix, leaving the parser's own detail open.
  EXPECT_EQ(bad.body.rfind("Failed to deserialize query string: ", 0), 0u);
}

class Counts : public ApiTest {};

TEST_F(Counts, AnswerFromTheIndexForAllOrOneProject) {
  serve();
  EXPECT_EQ(get("/api/counts").body, R"({"runs":{},"flows":{},"task_runs":{},"active":0})");
  const auto fa = flow("a", "one"), fb = flow("b", "two"), fe = flow("", "three");
  // The index is told each flow's project here, with the same names the flows were created with;
  // the project filter below depends on them.
  state->index.set_flow_project(fa, std::make_shared<const std::string>("a"));
  state->index.set_flow_project(fb, std::make_shared<const std::string>("b"));
  state->index.set_flow_project(fe, std::make_shared<const std::string>(""));
  index_run(run(fa));
  index_run(run(fa, StateType::Running));
  index_run(run(fb));
  index_run(run(fe));

  auto all = parse(get("/api/counts").body).as_object();
  // Scheduled and Running runs both count as active: three of the first and one of the second.
  EXPECT_EQ(all.at("active").as_int(), 4);
  EXPECT_EQ(all.at("flows").as_object().size(), 3u);
  // A query parameter the endpoint does not know is ignored, while a repeated known one is refused
  // below.
  auto a = parse(get("/api/counts?project=a&unknown=1").body).as_object();
  EXPECT_EQ(a.at("active").as_int(), 2);
  EXPECT_EQ(json::to_string(a.at("flows")),
            "{\"" + std::to_string(fa) + R"(":{"Running":1,"Scheduled":1}})");
  EXPECT_EQ(json::to_string(a.at("runs")), R"({"Running":1,"Scheduled":1})");
  // Choosing a project is expected to leave task_runs equal to the unfiltered answer.
  EXPECT_EQ(a.at("task_runs"), all.at("task_runs"));
  // A project parameter that is present but blank is still a filter, unlike a missing one: it
  // selects only flow fe.
  auto empty = parse(get("/api/counts?project=").body).as_object();
  EXPECT_EQ(empty.at("active").as_int(), 1);
  EXPECT_EQ(json::to_string(empty.at("flows")), "{\"" + std::to_string(fe) + R"(":{"Scheduled":1}})");
  // An unknown project gives empty counts, not a 404.
  EXPECT_EQ(get("/api/counts?project=zzz").body, R"({"runs":{},"flows":{},"task_runs":{},"active":0})");
  auto dup = get("/api/counts?project=a&project=b");
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.body, "Failed to deserialize query string: duplicate field `project`");
}

}  // namespace
}  // namespace flows_test
