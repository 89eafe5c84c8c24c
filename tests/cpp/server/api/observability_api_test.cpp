// The event, rule and vocabulary endpoints over real HTTP, with the rules runtime installed.
#include <gtest/gtest.h>

#include "../flows_fixture.hpp"
#include "core/json/write.hpp"
#include "server/api/openapi_doc.hpp"
#include "server/rules/runtime.hpp"

namespace flows_test {
namespace {

namespace rr = tolvane_server::rules;

// Each test sends requests to a served instance and checks status codes, answer text and the
// effects seen through later reads. Writes mostly go through send, which adds the JSON headers,
// while stored_rule puts a row straight into the store and reloads the runtime, for rules the
// endpoint would refuse. The fixture shares one runtime handle with the tests. Rules fire in the
// background after the posting request has been answered, so a test must wait for the runtime to
// be idle before it reads firings, and TearDown waits again before the server goes away.
class ObservabilityApi : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    serve();
  }
  // The rules runtime, installed and loaded before the routes are served.
  void prepared() override {
    // The handle is kept so that tests and TearDown can wait for background work; load comes
    // second because it needs the installed runtime.
    runtime = rr::install(*state);
    rr::load(state);
  }
  void TearDown() override {
    // Waiting comes before the base class takes its state down, so firings still in progress can
    // finish against it. The handle is null when set-up stopped before prepared() ran.
    if (runtime) runtime->wait_idle(std::chrono::seconds(20));
    ApiTest::TearDown();
  }

  // Returns the reply whatever its status, so the same helper serves accepted and refused bodies.
  testhttp::Reply send(const std::string& method, const std::string& target, const std::string& body) {
    return call(method, target, body, {"Host: 127.0.0.1", "Content-Type: application/json"});
  }
  // Creates a rule over HTTP and returns its id. A wrong status is recorded without stopping the
  // test, and an answer with no id gives 0.
  std::int64_t create(const std::string& body) {
    auto r = send("POST", "/api/rules", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return parse(r.body).find("id") ? parse(r.body).find("id")->as_int() : 0;
  }
  // Skips the endpoint's validation, which is how a test gets a rule with source "code" or one
  // whose action list is empty. The reload afterwards is what tells the runtime about a row it did
  // not see being written.
  std::int64_t stored_rule(const std::string& spec, const std::string& source = "ui") {
    w::RuleWrite rw;
    rw.name = "stored";
    rw.source = source;
    rw.spec = spec;
    auto id = tolvane_store::upsert_rule(*store, rw);
    EXPECT_TRUE(id);
    rr::load(state);
    return *id;
  }
  // Keeps the backlog's order, so callers take back() as the latest event of that kind.
  std::vector<tolvane_server::StreamEventPtr> published(const std::string& kind) {
    std::vector<tolvane_server::StreamEventPtr> out;
    for (auto& e : state->stream.backlog())
      if (e->kind == kind) out.push_back(e);
    return out;
  }

  std::shared_ptr<rr::RulesRuntime> runtime;
};

// A bare key and value without surrounding braces, to be spliced into a larger JSON object. The
// caller supplies the braces and the comma before it.
const char* kAction = R"("do":[{"kind":"set_state","state_type":"Completed"}])";

TEST_F(ObservabilityApi, EmitEventsAndTheirRefusals) {
  auto r = send("POST", "/api/events", R"({"name":"deploy.finished"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto ev = parse(r.body);
  EXPECT_EQ(ev.find("id")->as_int(), ev.find("seq")->as_int());
  // With no resource in the body, the event describes itself: kind "custom", an empty id and the
  // event's own name.
  EXPECT_NE(r.body.find(R"("resource":{"kind":"custom","id":"","name":"deploy.finished"},"related":[])"), std::string::npos)
      << r.body;
  EXPECT_EQ(json::to_string(*ev.find("payload")), "{}");
  // Reading the event back must give the same bytes as the answer to the POST, so both paths have
  // to serialise alike.
  EXPECT_EQ(get("/api/events/" + std::to_string(ev.find("id")->as_int())).body, r.body);

  // A reserved prefix is no obstacle when the full name is one the server knows. The pattern-like
  // "run.*" is accepted too, while the near miss "run.complete" is refused below.
  EXPECT_EQ(send("POST", "/api/events", R"({"name":"run.completed"})").status, 201);
  EXPECT_EQ(send("POST", "/api/events", R"({"name":"run.*"})").status, 201);
  EXPECT_EQ(send("POST", "/api/events", R"({"name":"  my.event  ","payload":{"a":1}})").status, 201);

  auto f = flow("p", "etl");
  auto run_id = run(f);
  // A run id alone is enough to fill in the context: the resource becomes the run, and the flow
  // id, the project in the payload and the related flow "p/etl" are derived from it.
  auto ctx = parse(send("POST", "/api/events", R"({"name":"deploy.done","run_id":)" + std::to_string(run_id) + "}").body);
  EXPECT_EQ(ctx.find("resource")->find("kind")->as_string(), "run");
  EXPECT_EQ(ctx.find("flow_id")->as_int(), f);
  EXPECT_EQ(ctx.find("payload")->find("project")->as_string(), "p");
  EXPECT_EQ(ctx.find("related")->as_array()[0].find("id")->as_string(), "p/etl");
  // A resource given by the caller wins over the one derived from the run, and its absent name
  // becomes an empty string. The related entry 1 is not an object and is dropped, leaving an empty
  // list, while flow_id still comes from the run.
  auto given_text = send("POST", "/api/events",
                         R"({"name":"deploy.done","run_id":)" + std::to_string(run_id) +
                             R"(,"resource":{"kind":"svc","id":"api"},"related":[1]})")
                        .body;
  auto given = parse(given_text);
  EXPECT_NE(given_text.find(R"("resource":{"kind":"svc","id":"api","name":""})"), std::string::npos) << given_text;
  EXPECT_EQ(json::to_string(*given.find("related")), "[]");
  EXPECT_EQ(given.find("flow_id")->as_int(), f);

  struct Case {
    std::string body;
    int status;
    std::string start;
  };
  // Well-formed JSON with an unacceptable value gives 422; JSON text that is cut off gives 400. An
  // absent payload becomes {} but an explicit null is refused.
  const std::vector<Case> refusals = {
      {R"({"name":"   "})", 422, R"({"error":"event name is required"})"},
      // White space is Unicode's: a no-break space alone is no name, an em space does not hide one.
      {R"({"name":"\u00a0"})", 422, R"({"error":"event name is required"})"},
      {R"({"name":"\u2003run.complete"})", 422,
       R"({"error":"unknown event name \"run.complete\": \"run.\" is a reserved prefix and nothing emits \"run.complete\"; did you mean \"run.completed\"?"})"},
      {R"({"name":"run.complted"})", 422,
       R"({"error":"unknown event name \"run.complted\": \"run.\" is a reserved prefix and nothing emits \"run.complted\"; did you mean \"run.completed\"?"})"},
      {R"({"name":"flow"})", 422, R"({"error":"unknown event name \"flow\")"},
      {R"({"name":"x","payload":null})", 422, "Failed to deserialize the JSON body into the target type: "},
      {R"({"name":"x","resource":{"kind":"k"}})", 422, "Failed to deserialize the JSON body into the target type: "},
      {R"({"payload":{}})", 422, "Failed to deserialize the JSON body into the target type: "},
      {R"({"name":)", 400, "Failed to parse the request body as JSON: "},
  };
  for (const auto& c : refusals) {
    auto a = send("POST", "/api/events", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
    // rfind with position 0 can only match at the start, so this is a prefix check. The cases can
    // then leave the tail of the parser's message open.
    EXPECT_EQ(a.body.rfind(c.start, 0), 0u) << a.body;
  }
  // A body may also be an array, read by position: the name first, the payload second, and null
  // for the three optional fields left.
  EXPECT_EQ(send("POST", "/api/events", R"(["array.form",{"n":1},null,null,null])").status, 201);
  EXPECT_EQ(get("/api/events/999999").body, R"({"error":"event not found"})");
  EXPECT_EQ(get("/api/events/abc").status, 400);
}

TEST_F(ObservabilityApi, EventPagesFiltersAndPrefixesWithLiteralWildcards) {
  // In an SQL LIKE pattern an underscore matches any one character, so "myXev.y" is the decoy that
  // an unescaped "my_ev.*" would also return.
  for (const char* n : {"my_ev.x", "myXev.y", "other.z", "my_ev.w"}) send("POST", "/api/events", std::string(R"({"name":")") + n + R"("})");
  auto names = [&](const std::string& q) {
    std::vector<std::string> out;
    auto page = parse(get("/api/events" + q).body);
    // A refused query has no items and comes out as an empty list, so the comparison fails instead
    // of dereferencing null.
    if (!page.find("items")) return out;
    for (const auto& e : page.find("items")->as_array()) out.push_back(e.find("name")->as_string());
    return out;
  };
  // Without an ascending parameter the newest event comes first, hence "my_ev.w", posted last,
  // before "my_ev.x".
  EXPECT_EQ(names("?name=my_ev.*"), (std::vector<std::string>{"my_ev.w", "my_ev.x"}));
  EXPECT_EQ(names("?name=other.z"), (std::vector<std::string>{"other.z"}));
  EXPECT_EQ(get("/api/events?limit=-1").status, 400);
  EXPECT_EQ(get("/api/events?ascending=yes").status, 400);

  // Pages while events are appended between requests: neither repeats nor gaps.
  for (bool asc : {true, false}) {
    // With ids 1 to 4 stored, the ascending walk reads 1 and 2, then 5 is appended, and the next
    // page must still be 3 and 4. Descending, it reads 4 and 3, 5 is appended, and the next page
    // must be 2 and 1, with 5 left out.
    std::vector<std::int64_t> seen;
    std::optional<std::int64_t> cursor;
    std::int64_t max_before = 0;
    // The bound ends the walk even if the cursor never becomes null.
    for (int i = 0; i < 100; ++i) {
      std::string q = "?limit=2&ascending=" + std::string(asc ? "true" : "false");
      if (cursor) q += "&cursor=" + std::to_string(*cursor);
      auto page = parse(get("/api/events" + q).body);
      for (const auto& e : page.find("items")->as_array()) {
        seen.push_back(e.find("id")->as_int());
        max_before = std::max(max_before, e.find("id")->as_int());
      }
      // Only the first three rounds append, so the ascending walk can catch up with the end of the
      // list.
      if (i < 3) send("POST", "/api/events", R"({"name":"more.events"})");
      if (page.find("next_cursor")->is_null()) break;
      cursor = page.find("next_cursor")->as_int();
    }
    auto sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "no repeats";
    // Relies on event ids being consecutive: 3, 4, 5, 6 gives 6 - 3 + 1 = 4, equal to the count,
    // whereas losing 5 would give 4 against 3.
    EXPECT_EQ(sorted.back() - sorted.front() + 1, static_cast<std::int64_t>(sorted.size())) << "no gaps";
    // Ascending over the reversed iterators means descending in page order.
    if (asc) EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    else EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend()));
  }
}

TEST_F(ObservabilityApi, RuleCreationReadsAndAFiringFromAPostedEvent) {
  auto r = send("POST", "/api/rules", std::string(R"({"name":"r","when":{"events":["deploy.*"]},)") + kAction + "}");
  ASSERT_EQ(r.status, 201) << r.body;
  auto row = parse(r.body);
  const auto id = row.find("id")->as_int();
  // None of these fields was in the body, so the values checked here are the defaults for a rule
  // made over HTTP.
  EXPECT_EQ(row.find("source")->as_string(), "ui");
  EXPECT_TRUE(row.find("module")->is_null());
  EXPECT_EQ(row.find("max_per_minute")->as_int(), 60);
  EXPECT_EQ(row.find("once")->as_string(), "per_run");
  EXPECT_EQ(get("/api/rules/" + std::to_string(id)).body, r.body);
  EXPECT_EQ(parse(get("/api/rules").body).as_array().size(), 1u);

  struct Case {
    std::string body;
    int status;
    std::string start;
  };
  // One bad action refuses the whole rule: the second case pairs a valid set_state with a call and
  // must store neither.
  const std::vector<Case> refusals = {
      {R"({"name":"x"})", 422, R"({"error":"a rule needs at least one action"})"},
      {R"({"name":"x","do":[{"kind":"set_state","state_type":"Completed"},{"kind":"call","callable":"m:f"}]})", 422,
       R"({"error":"call actions are only available to code rules"})"},
      {R"({"name":5,"do":[]})", 422, "Failed to deserialize the JSON body into the target type: name: "},
      {R"({"name":"x","enabled":null})", 422, "Failed to deserialize the JSON body into the target type: enabled: "},
      {R"({"name":"x","when":{"events":5}})", 422, "Failed to deserialize the JSON body into the target type: "},
      {R"([])", 422, "Failed to deserialize the JSON body into the target type: invalid type: sequence"},
  };
  for (const auto& c : refusals) {
    auto a = send("POST", "/api/rules", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
    EXPECT_EQ(a.body.rfind(c.start, 0), 0u) << a.body;
  }
  EXPECT_EQ(parse(get("/api/rules").body).as_array().size(), 1u) << "refused bodies store nothing";

  // An event posted over HTTP fires the rule; its firing is listed.
  auto f = flow("p", "etl");
  auto run_id = run(f);
  index_run(run_id);
  ASSERT_EQ(send("POST", "/api/events", R"({"name":"deploy.done","run_id":)" + std::to_string(run_id) + "}").status, 201);
  // The POST answers before the rule has run, so reading the firings without this wait would race
  // with the runtime.
  ASSERT_TRUE(runtime->wait_idle(std::chrono::seconds(30))) << "waited 30 s for the firing";
  auto firings_v = parse(get("/api/rules/" + std::to_string(id) + "/firings").body);
  auto firings = firings_v.as_array();
  ASSERT_EQ(firings.size(), 1u);
  EXPECT_EQ(firings[0].find("run_id")->as_int(), run_id);
  EXPECT_EQ(firings[0].find("outcomes")->as_array()[0].find("status")->as_string(), "completed");
  EXPECT_EQ(parse(get("/api/rules/" + std::to_string(id)).body).find("fire_count")->as_int(), 1);
  // Firings of an unknown rule are an empty list with no error, unlike the rule itself, which
  // answers "rule not found" below.
  EXPECT_EQ(get("/api/rules/424242/firings").body, "[]");

  // The dry run renders against the newest matching event without running anything.
  auto dry = parse(send("POST", "/api/rules/" + std::to_string(id) + "/test", "").body);
  EXPECT_EQ(dry.find("event")->find("name")->as_string(), "deploy.done");
  EXPECT_EQ(dry.find("actions")->as_array()[0].find("rendered")->find("state_type")->as_string(), "Completed");
  // The count is still 1, from the real firing; the dry run adds nothing to it.
  EXPECT_EQ(parse(get("/api/rules/" + std::to_string(id)).body).find("fire_count")->as_int(), 1);
  EXPECT_EQ(send("POST", "/api/rules/999/test", "").body, R"({"error":"rule not found"})");
  EXPECT_EQ(get("/api/rules/999").body, R"({"error":"rule not found"})");
  EXPECT_EQ(get("/api/rules/abc").status, 400);
}

TEST_F(ObservabilityApi, RuleChangeMergesAndGuardsCodeRules) {
  // The rule starts with every part the patch will touch, including a flows filter that the patch
  // does not mention.
  auto id = create(std::string(R"({"name":"r","within":30,"unless":{"events":["b"]},"when":{"events":["a"],"flows":["x"]},)") +
                   kAction + "}");
  const std::string p = "/api/rules/" + std::to_string(id);
  // Merging is per top-level key. The new "when" replaces the old one whole, so flows goes from
  // ["x"] back to []; null clears a key; and a key left out, such as "do", keeps its value.
  auto r = send("PATCH", p, R"({"when":{"events":["c"]},"unless":null,"within":null,"after_consecutive":9})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto row = parse(r.body);
  EXPECT_NE(r.body.find(R"("when":{"events":["c"],"flows":[],"tags":[],"states":[],"project":null})"), std::string::npos)
      << r.body;
  // A cleared field is absent from the answer, not present as null.
  EXPECT_FALSE(row.find("within"));
  EXPECT_FALSE(row.find("unless"));
  // The earlier patch cleared within, so unless on its own has nothing to arm it. Validation looks
  // at the merged rule, not just the patch.
  EXPECT_EQ(send("PATCH", p, R"({"unless":{"events":["b"]}})").body,
            R"x({"error":"unless needs within (event-armed) or at (clock-armed)"})x");
  // The patch sent 9 for after_consecutive, and the rule still shows 0.
  EXPECT_EQ(row.find("after_consecutive")->as_int(), 0);
  EXPECT_EQ(send("PATCH", p, R"({"do":[]})").body, R"({"error":"a rule needs at least one action"})");
  EXPECT_EQ(send("PATCH", p, R"({"do":[{"kind":"call","callable":"m:f"}]})").status, 422);
  EXPECT_EQ(send("PATCH", p, "{}").status, 200);
  // A patch may be a positional array as well, with the name first and the missing tail treated as
  // unchanged.
  EXPECT_EQ(parse(send("PATCH", p, R"(["renamed"])").body).find("name")->as_string(), "renamed");
  EXPECT_EQ(send("PATCH", p, R"([null,null,null,null,null,null,null,null,null,null,null,null])").status, 422);
  EXPECT_EQ(send("PATCH", p, R"({"name":5})").status, 422);
  EXPECT_EQ(send("PATCH", "/api/rules/999", "{}").body, R"({"error":"rule not found"})");

  // Switching off cancels open expectations.
  tolvane_store::writer::NewExpectation e;
  // Armed directly in the store, so no triggering event has to be posted and processed first.
  e.rule_id = id;
  e.key = "k";
  e.deadline = 1;
  ASSERT_TRUE(tolvane_store::arm_expectation(*store, e));
  EXPECT_EQ(parse(get(p + "/expectations").body).as_array().size(), 1u);
  EXPECT_EQ(parse(send("PATCH", p, R"({"enabled":false})").body).find("enabled")->as_bool(), false);
  EXPECT_EQ(get(p + "/expectations").body, "[]");
  // The plain listing shows open expectations only, so the cancelled one needs open=false. A limit
  // of 0 still returns the row, while a negative limit is refused.
  auto all = parse(get(p + "/expectations?open=false&limit=0").body).as_array();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].find("status")->as_string(), "cancelled");
  EXPECT_EQ(get(p + "/expectations?limit=-1").status, 400);

  // Rules from code accept a change of enabled and nothing else; both a rename and a DELETE are
  // answered with an explanation.
  auto code = stored_rule(std::string("{") + kAction + "}", "code");
  const std::string cp = "/api/rules/" + std::to_string(code);
  EXPECT_EQ(send("PATCH", cp, R"({"name":"new"})").body, R"({"error":"code rules are read-only; only enabled can change"})");
  EXPECT_EQ(send("PATCH", cp, R"({"enabled":false})").status, 200);
  EXPECT_EQ(call("DELETE", cp).body, R"({"error":"code rules are removed by deleting the decorator"})");

  // A stored rule whose specification no longer validates can still be switched off and deleted.
  auto broken = stored_rule(R"({"do":[]})");
  const std::string bp = "/api/rules/" + std::to_string(broken);
  // Changing only enabled must not validate the stored specification, or this rule with its empty
  // action list could never be switched off.
  auto off = send("PATCH", bp, R"({"enabled":false})");
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(call("DELETE", bp).status, 204);
  EXPECT_EQ(get(bp).status, 404);
  EXPECT_EQ(get(bp + "/expectations").status, 404);
  EXPECT_EQ(get(bp + "/firings").body, "[]");
  // Deletion is announced under the same kind as a change; the deleted flag tells them apart, and
  // the data carries only that flag and the id.
  auto deleted = published("rule.updated");
  EXPECT_EQ(deleted.back()->data, R"({"deleted":true,"id":)" + std::to_string(broken) + "}");
}

TEST_F(ObservabilityApi, RuleBodiesRefuseRepeatedKeysAndNameThePathOfABadValue) {
  auto id = create(std::string(R"({"name":"r","when":{"events":["a"]},)") + kAction + "}");
  const std::string p = "/api/rules/" + std::to_string(id);
  const std::string before = get(p).body;
  const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
  // A valid first action, so that the faulty one after it sits at index 1 and the error has to
  // name do[1].
  const std::string hook = R"({"kind":"webhook","url":"http://127.0.0.1:9/h"})";
  struct Case {
    std::string method, body, start;
  };
  // The two methods report differently: a repeated "events" inside "when" is named bare on POST,
  // but PATCH puts the path in front, as in "when: duplicate field". Indexes in paths count from
  // zero.
  const std::vector<Case> cases = {
      {"POST", std::string(R"({"name":"a","name":"b",)") + kAction + "}", prefix + "duplicate field `name`"},
      {"POST", std::string(R"({"name":"a",)") + kAction + "," + kAction + "}", prefix + "duplicate field `do`"},
      {"POST", R"({"name":"a","do":[{"kind":"webhook","kind":"cancel_run","url":"http://127.0.0.1:9/h"}]})",
       prefix + "duplicate field `kind`"},
      {"POST", std::string(R"({"name":"a","when":{"events":["x"],"events":["y"]},)") + kAction + "}",
       prefix + "duplicate field `events`"},
      {"POST", std::string(R"({"name":"a","enabled":true,"enabled":false,)") + kAction + "}",
       prefix + "duplicate field `enabled`"},
      {"PATCH", R"({"name":"a","name":"b"})", prefix + "duplicate field `name`"},
      {"PATCH", R"({"when":{"events":["x"],"events":["y"]}})", prefix + "when: duplicate field `events`"},
      {"PATCH", R"({"do":[)" + hook + R"(,{"kind":"webhook","kind":"cancel_run"}]})", prefix + "do[1]: duplicate field `kind`"},
      {"PATCH", R"({"do":[)" + hook + R"(,{"kind":"run_flow","flow":"f","delay":"x"}]})",
       prefix + "do[1].delay: invalid type: string \"x\", expected f64"},
      {"PATCH", R"({"when":{"events":[1]}})", prefix + "when.events[0]: invalid type: integer `1`, expected a string"},
      {"PATCH", R"({"unless":{"events":["b"]},"unless":null})", prefix + "duplicate field `unless`"},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.method == "POST" ? "/api/rules" : p, c.body);
    EXPECT_EQ(r.status, 422) << c.body << " -> " << r.body;
    EXPECT_EQ(r.body.rfind(c.start, 0), 0u) << c.body << " -> " << r.body;
  }
  EXPECT_EQ(parse(get("/api/rules").body).as_array().size(), 1u) << "refused bodies store nothing";
  // Comparing the whole body also catches a refused patch that was applied in part.
  EXPECT_EQ(get(p).body, before);
  // Keys that the bodies ignore may repeat.
  EXPECT_EQ(send("PATCH", p, R"({"x":1,"x":2,"name":"n"})").status, 200);
  EXPECT_EQ(send("POST", "/api/rules", std::string(R"({"name":"b","x":1,"x":2,)") + kAction + "}").status, 201);
}

TEST_F(ObservabilityApi, SecretsAreMaskedOnTheStreamButKeptForTheOwner) {
  auto id = create(R"({"name":"hook","when":{"events":["x.y"]},"do":[{"kind":"webhook","url":"http://127.0.0.1:1/",
      "secret":"s3cret","headers":{"X-Key":"k3y"}}]})");
  // The event published by the creation above; both the secret and the header value must be
  // missing from it.
  auto shown = published("rule.updated").back()->data;
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("k3y"), std::string::npos) << shown;
  EXPECT_NE(get("/api/rules/" + std::to_string(id)).body.find("s3cret"), std::string::npos);
  // Gives the dry run an event to render against. It also matches the live rule, whose webhook
  // points at a local port.
  send("POST", "/api/events", R"({"name":"x.y"})");
  auto dry = send("POST", "/api/rules/" + std::to_string(id) + "/test", "").body;
  EXPECT_EQ(dry.find("s3cret"), std::string::npos) << dry;
  // The dry run masks the secret as well, although reading the rule returns it in full.
  EXPECT_NE(dry.find(R"("secret":"********")"), std::string::npos) << dry;
}

TEST(ObservabilitySchemas, ComponentsOfTheBodiesAndAnswers) {
  const auto doc = api::openapi_doc::build();
  std::vector<std::string> names;
  for (const auto& [name, schema] : doc.components.schemas()) names.push_back(name);
  // A count of exactly one catches both a missing component and one registered twice.
  for (const char* want : {"EmitEventBody", "Resource", "RuleBody", "RuleSpec", "RuleMatch", "RuleAction", "RuleClock",
                           "RulePatch", "Vocabulary", "EventEntry", "StateEntry"})
    EXPECT_EQ(std::count(names.begin(), names.end(), want), 1) << want;
}

TEST_F(ObservabilityApi, Vocabulary) {
  const std::string text = get("/api/vocabulary").body;
  auto v = parse(text);
  const auto& events = v.find("events")->as_array();
  // Stops the test on a wrong size, because entry 40 is indexed below. Adding an event changes
  // this count.
  ASSERT_EQ(events.size(), 43u);
  // Matching the entry as text fixes its key order as well as its values.
  EXPECT_NE(text.find(R"({"name":"flow.registered","resource":"flow","when":"The server registered the flow at start or on handoff","payload_fields":["flow","project","module"]})"),
            std::string::npos);
  EXPECT_EQ(events[40].find("name")->as_string(), "run.local_path_on_worker");
  EXPECT_EQ(v.find("reserved_prefixes")->as_array().size(), 10u);
  const auto& states = v.find("states")->as_array();
  ASSERT_EQ(states.size(), 20u);
  EXPECT_EQ(states[9].find("name")->as_string(), "Late");
  EXPECT_NE(text.find(R"({"name":"Late","state_type":"Scheduled","is_sub_state":true})"), std::string::npos);
  // The closing brackets in the text fix AwaitingTarget as the last state and the states list as
  // the last key of the answer.
  EXPECT_NE(text.find(R"({"name":"AwaitingTarget","state_type":"Paused","is_sub_state":true}]})"), std::string::npos);
}

}  // namespace
}  // namespace flows_test
