// Resume, run input, messages with the atomic receive, attributes and task state over real HTTP:
// a server started with a store in a temporary home. Runs are created and moved with store calls
// and the run lifecycle, standing in for an engine.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <sqlite3.h>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "fixture.hpp"
#include "server/api/run_extras.hpp"
#include "server/server.hpp"
#include "server/state.hpp"
#include "server/runs/waits.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace {

namespace json = tolvane_core::json;
namespace w = tolvane_store::writer;
using tolvane_core::State;
using tolvane_core::StateType;
using namespace tolvane_server;
namespace runs = tolvane_server::api::runs;

// Fixture that runs a real server on a store the test holds too. Tests prepare runs through the
// store and the shared AppState, send requests with call, and check both the reply and what was
// stored. The helpers make a run, move it between states and read it back.
class RunExtras : public ::testing::Test {
 protected:
  // The store is opened first and handed to the server, so both work on the same data. Port 0 lets
  // the system pick a free port, which call reads back from the server. The flow comes last
  // because each run made later refers to its id.
  void SetUp() override {
    auto s = tolvane_store::Store::open(home.path);
    ASSERT_TRUE(s) << s.error().message();
    store = *s;
    ServeConfig cfg;
    cfg.home = home.path.string();
    cfg.port = 0;
    auto srv = Server::start_with(std::move(cfg), store, nullptr, nullptr, nullptr);
    ASSERT_TRUE(srv) << srv.error().text();
    server = std::move(*srv);
    state = server->state();
    flow_id = make_flow("f");
  }
  // Deliveries are waited for while the server is still up, and only then is it stopped. The null
  // checks matter because gtest calls TearDown even when an assertion in SetUp failed before the
  // server or state was set.
  void TearDown() override {
    if (state) waits::wait_deliveries_idle(*state);
    if (server) server->stop();
  }

  // Uses EXPECT rather than ASSERT because ASSERT can't be used in a function that returns a
  // value. A failure is recorded and the id becomes 0.
  std::int64_t make_flow(const std::string& name) {
    w::UpsertFlow f;
    f.project = "p";
    f.name = name;
    f.module = "flows";
    f.source_dir = "/src";
    auto id = tolvane_store::upsert_flow_full(*store, f);
    EXPECT_TRUE(id);
    return id.value_or(0);
  }

  // Makes a run in state Scheduled. The creator text and the parent id matter to the task state
  // tests, where together they decide whether a run continues another one. Returns 0 if the store
  // refuses.
  std::int64_t make_run(std::string created_by = "test", std::optional<std::int64_t> parent = std::nullopt) {
    w::CreateRun r;
    r.flow_id = flow_id;
    r.name = "run";
    r.created_by = std::move(created_by);
    r.parent_run_id = parent;
    r.state = State::make(StateType::Scheduled);
    auto id = tolvane_store::create_run_full(*store, r);
    EXPECT_TRUE(id) << id.error().message();
    return id ? id->first : 0;
  }

  // Moves a run through the lifecycle (what the engine's transition would do).
  void move(std::int64_t id, StateType t, json::Object details = {}, bool force = false) {
    // The transition can fail in two ways, and both are checked: the call itself may return an
    // error, or it may succeed and hold a Rejected with a reason. A failed ASSERT leaves just this
    // helper, so the calling test goes on with the run unmoved.
    State s = State::make(t);
    s.details = std::move(details);
    auto r = state->transition_run(id, std::move(s), force);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(std::holds_alternative<Applied>(*r)) << std::get<Rejected>(*r).reason;
  }

  // A run that its engine paused with the given wait details.
  std::int64_t paused(json::Object details = {}) {
    // Goes through Running, as a run does that reaches a question while it executes. The details
    // describe the wait: index, prompt, topic and schema. Without them the run waits on question 0
    // with no prompt, topic or schema.
    auto id = make_run();
    move(id, StateType::Running);
    move(id, StateType::Paused, std::move(details));
    return id;
  }

  // Unwraps both the store's result and the run inside it without a check, so use it only with the
  // id of an existing run.
  tolvane_core::Run load(std::int64_t id) { return **store->get_run(id); }

  // Returns the stored answer document as raw text, or nothing when no answer was ever stored.
  // Comparing the text pins its exact form, with the version number and the order of keys.
  std::optional<std::string> doc(std::int64_t id) {
    return *store->kv_get("run.input:" + std::to_string(id));
  }

  // Opens a new connection for each request, so threads can use it at the same time without
  // sharing one. Passing false for json_type leaves out the content type, which the 415 case
  // needs.
  testhttp::Reply call(const std::string& method, const std::string& target, const std::string& body = "",
                       bool json_type = true) {
    std::vector<std::string> h{"Host: 127.0.0.1"};
    if (json_type) h.push_back("Content-Type: application/json");
    auto c = testhttp::Conn::tcp(server->addr().port);
    return c.exchange(testhttp::request(method, target, h, body));
  }
  // A body that isn't JSON fails the test but still yields a JSON null, so the caller has a value
  // to go on with.
  static json::Value parse(const testhttp::Reply& r) {
    auto v = json::parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : json::Value(nullptr);
  }
  // Looks one or two levels deep and returns compact JSON text, so a string comes back with its
  // quotes, as in "\"Running\"". A missing field gives "<absent>", which is not valid JSON and so
  // can't be mistaken for a stored null.
  static std::string field(const testhttp::Reply& r, std::string_view path1, std::string_view path2 = {}) {
    auto v = parse(r);
    const json::Value* p = v.find(path1);
    if (p && !path2.empty()) p = p->find(path2);
    return p ? json::to_string(*p) : "<absent>";
  }

  std::string run_path(std::int64_t id, const std::string& rest) {
    return "/api/runs/" + std::to_string(id) + rest;
  }

  // Members are destroyed in reverse order, so home must stay first: the temporary folder then
  // goes away after the state, the server and the store that use it.
  testsrv::TempDir home;
  std::shared_ptr<tolvane_store::Store> store;
  std::unique_ptr<Server> server;
  std::shared_ptr<AppState> state;
  std::int64_t flow_id = 0;
};

// ---- Resume ----

TEST_F(RunExtras, ResumedRunContinuesWithItsAnswerAndKeepsItWhenItEnds) {
  // The run is paused on its second question, index 1. The answer to question 0 is written
  // straight to the store, as if an earlier resume had left it there.
  json::Object d;
  d["index"] = 1;
  d["prompt"] = "ship it?";
  auto id = paused(d);
  ASSERT_TRUE(tolvane_store::kv_set(*store, "run.input:" + std::to_string(id),
                                    R"({"answers":{"0":{"input":"first","prompt":"a","topic":null}},"v":2})"));

  auto r = call("POST", run_path(id, "/resume"), R"({"input": "yes"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Resuming doesn't set the run to Running. It goes back to Scheduled under the name "Resuming"
  // and waits to be taken up again.
  EXPECT_EQ(field(r, "state", "type"), "\"Scheduled\"");
  EXPECT_EQ(field(r, "state", "name"), "\"Resuming\"");
  // The new answer joins the old one under its own index instead of replacing the document. Its
  // prompt is copied from the pause details, and its topic is null because the pause named none.
  EXPECT_EQ(doc(id), std::optional<std::string>(
                         R"({"answers":{"0":{"input":"first","prompt":"a","topic":null},)"
                         R"("1":{"input":"yes","prompt":"ship it?","topic":null}},"v":2})"));

  // The engine takes the run again and its replayed body finds both answers.
  move(id, StateType::Running);
  auto in = call("GET", run_path(id, "/input?index=1"));
  EXPECT_EQ(in.body, R"({"answer":{"input":"yes","prompt":"ship it?","topic":null}})");
  // Without an index the view shows all answers. Its "input" field is the answer to question 0,
  // not the latest one, and "pending" is null because the run is no longer paused.
  auto all = call("GET", run_path(id, "/input"));
  EXPECT_EQ(all.body, R"({"answers":{"0":{"input":"first","prompt":"a","topic":null},)"
                      R"("1":{"input":"yes","prompt":"ship it?","topic":null}},"input":"first","pending":null})");

  // The ended run keeps them: a rerun of it starts with them.
  move(id, StateType::Completed);
  EXPECT_EQ(call("GET", run_path(id, "/input")).body, all.body);
}

TEST_F(RunExtras, ResumeRefusals) {
  // One run in each relevant state: running and ended ones that can't be resumed, and a paused one
  // whose requests are themselves at fault.
  auto running = make_run();
  move(running, StateType::Running);
  auto done = make_run();
  move(done, StateType::Running);
  move(done, StateType::Completed);
  auto p = paused();

  struct Case {
    std::string target, body;
    bool json_type;
    int status;
    std::string contains;
  } cases[] = {
      {run_path(running, "/resume"), R"({"input":1})", true, 409, R"("error":"run is Running, not Paused")"},
      {run_path(done, "/resume"), R"({"input":1})", true, 409, R"("error":"run is Completed, not Paused")"},
      {"/api/runs/999999/resume", R"({"input":1})", true, 404, R"({"error":"run not found"})"},
      {"/api/runs/abc/resume", R"({"input":1})", true, 400, "Invalid URL"},
      {run_path(p, "/resume"), "{}", true, 422, "missing field `input`"},
      {run_path(p, "/resume"), R"({"input":1})", false, 415, "Content-Type: application/json"},
      {run_path(p, "/resume"), "{", true, 400, "Failed to parse the request body as JSON"},
      {run_path(p, "/resume"), R"({"input":")" + std::string(runs::MAX_ANSWER_BYTES, 'x') + R"("})", true, 422,
       R"({"error":"input exceeds 1 MB"})"},
  };
  // The oversized input has MAX_ANSWER_BYTES letters, and its two JSON quotes take it over the
  // bound. The other rows cover the run's state, its id, the content type and the shape of the
  // body.
  for (const auto& c : cases) {
    auto r = call("POST", c.target, c.body, c.json_type);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
  }
  // The 409 carries the run's current state; nothing was stored for any refusal.
  auto r = call("POST", run_path(running, "/resume"), R"({"input":1})");
  EXPECT_EQ(field(r, "current", "type"), "\"Running\"");
  // A run that simply isn't paused has no "reason" in its refusal. That field belongs to a wake
  // the lifecycle rejected, as RefusedWakeAndStalePause shows.
  EXPECT_FALSE(parse(r).find("reason"));
  EXPECT_EQ(doc(p), std::nullopt);
  EXPECT_EQ(load(p).state.type, StateType::Paused);

  // A null input is an answer like any other.
  auto ok = call("POST", run_path(p, "/resume"), R"({"input":null})");
  // The pause carried no index, so the answer is stored under "0". The stored null also shows that
  // an answer of null differs from having no document at all.
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(doc(p), std::optional<std::string>(R"({"answers":{"0":{"input":null,"prompt":null,"topic":null}},"v":2})"));
}

// An answer to a question that gave a schema is checked against it before it is stored: a misfit
// is refused with the path and the rule, and the run stays Paused on its question, which a
// fitting answer then takes. Without a schema (or with an empty one) any JSON is taken.
TEST_F(RunExtras, AnswerThatDoesNotFitItsQuestionsSchemaIsRefused) {
  // Each expected refusal is this prefix, then the path to the value that doesn't fit, the schema
  // keyword and the rule it broke.
  const std::string misfit = "answer does not fit the question's schema: at ";
  const std::string person = R"({"type":"object","required":["name"],)"
                             R"("properties":{"name":{"type":"string"},"notify":{"type":"boolean"}}})";
  struct Case {
    std::string schema, input;
    std::string refusal;  // the 422's text after "at ", or empty when the answer is taken
  } cases[] = {
      {R"({"type":"boolean"})", R"("no")", R"(input, "type": expects boolean, got string)"},
      {R"({"type":"boolean"})", "false", ""},
      {R"({"type":"integer"})", "3.5", R"(input, "type": expects integer, got number)"},
      {R"({"type":"number"})", R"("3")", R"(input, "type": expects number, got string)"},
      {R"({"type":"string"})", "null", R"(input, "type": expects string, got null)"},
      {R"({"type":["string","null"]})", "1", R"(input, "type": expects string or null, got integer)"},
      {R"({"type":["string","null"]})", "null", ""},
      {R"({"type":"string","enum":["dev","staging","prod"]})", R"("")",
       R"(input, "enum": must be one of ["dev","staging","prod"])"},
      {R"({"type":"string","enum":["dev","staging","prod"]})", R"("prod")", ""},
      {R"({"enum":[1,2]})", R"("2")", R"(input, "enum": must be one of [1,2])"},
      {R"({"enum":[1,2]})", "2.0", ""},
      {R"({"type":"integer","minimum":1,"maximum":10})", "12", R"(input, "maximum": 12 is above the maximum 10)"},
      {R"({"type":"integer","minimum":1,"maximum":10})", "0", R"(input, "minimum": 0 is below the minimum 1)"},
      {R"({"type":"number","maximum":1.5})", "1.5", ""},
      {R"({"type":"integer","maximum":9007199254740992})", "9007199254740993",
       R"(input, "maximum": 9007199254740993 is above the maximum 9007199254740992)"},
      {person, R"({"notify":true})", R"(input.name, "required": is missing)"},
      {person, R"({"name":"ann","notify":"yes"})", R"(input.notify, "type": expects boolean, got string)"},
      {person, R"({"name":"ann","extra":1})", ""},
      {person, R"(["ann"])", R"(input, "type": expects object, got array)"},
      {R"({"type":"array","items":{"type":"string"}})", R"(["a",2])", R"(input[1], "type": expects string, got integer)"},
      {R"({"properties":{"tags":{"type":"array","items":{"enum":["a","b"]}}}})", R"({"tags":["a","c"]})",
       R"(input.tags[1], "enum": must be one of ["a","b"])"},
      {R"({"properties":{"the day":{"type":"string"}}})", R"({"the day":1})",
       R"(input["the day"], "type": expects string, got integer)"},
      {R"({"anyOf":[{"type":"string"},{"type":"integer","minimum":0}]})", "-1",
       R"(input, "anyOf": matches none of the allowed schemas)"},
      {R"({"anyOf":[{"type":"string"},{"type":"integer","minimum":0}]})", "4", ""},
      {"{}", R"("anything")", ""},
      // The whole schema is checked: 2.0 is an integer, [0.0] equals [0], and an anyOf that
      // fits leaves the other keywords to check.
      {R"({"type":"integer"})", "2.0", ""},
      {R"({"enum":[[0],"a"]})", "[0.0]", ""},
      {R"({"anyOf":[{"type":"string"}],"minLength":2})", R"("a")", R"(input, "minLength": is shorter than 2 characters)"},
      {R"({"const":"yes"})", R"("no")", R"(input, "const": must be "yes")"},
      {R"({"$defs":{"n":{"type":"integer"}},"properties":{"a":{"$ref":"#/$defs/n"}}})", R"({"a":"1"})",
       R"(input.a, "type": expects integer, got string)"},
      {R"({"properties":{"a":{"type":"integer"}},"additionalProperties":false})", R"({"a":1,"b":2})",
       R"(input.b, "additionalProperties": is not allowed)"},
      {R"({"type":"array","uniqueItems":true})", "[1,2,1.0]", R"(input, "uniqueItems": items 0 and 2 are equal)"},
  };
  // Pauses a new run on a question with the given schema and answers it, so no case can affect
  // another. The input is pasted into the body as JSON text, which lets forms such as 2.0 and
  // 9007199254740993 reach the server exactly as written.
  auto answer = [&](const std::string& schema_text, const std::string& input) {
    auto schema = json::parse(schema_text);
    EXPECT_TRUE(schema) << schema_text;
    json::Object d;
    d["index"] = 0;
    d["prompt"] = "q?";
    d["schema"] = schema ? *schema : json::Value();
    const auto id = paused(d);
    const auto before = load(id).state;
    auto r = call("POST", run_path(id, "/resume"), R"({"input":)" + input + "}");
    if (r.status == 422) {
      // Nothing stored, nothing moved: the run is on the same question.
      EXPECT_EQ(doc(id), std::nullopt);
      EXPECT_EQ(load(id).state.type, StateType::Paused);
      // Comparing the timestamp as well catches a run that left the pause and came back to it,
      // which the state type alone would not show.
      EXPECT_EQ(load(id).state.timestamp, before.timestamp);
    }
    return r;
  };
  // Built with the JSON writer because the refusals contain quotes, which must be escaped just as
  // the server escapes them.
  auto error_body = [](const std::string& text) {
    return json::to_string(json::Value::object({{"error", json::Value(text)}}));
  };
  // Numbers are compared by exact value. 9007199254740993 is 2^53 + 1, which a double would round
  // down to the maximum of 9007199254740992 and let pass. In the same way 2.0 counts as the
  // integer 2, and 1 and 1.0 are equal items in a list that must be unique.
  for (const auto& c : cases) {
    auto r = answer(c.schema, c.input);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 200) << c.schema << " " << c.input << ": " << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 422) << c.schema << " " << c.input;
    EXPECT_EQ(r.body, error_body(misfit + c.refusal)) << c.schema << " " << c.input;
  }

  // A schema that is no schema takes no answer, saying why.
  const std::string invalid = "the question's schema is no valid JSON schema: at ";
  // Here the path starts with "#" and points into the schema, not into the input, because the
  // question is at fault. In "#/properties/a" it leads to the nested schema that holds the bad
  // keyword.
  const std::pair<std::string, std::string> invalid_cases[] = {
      {R"({"type":"strng"})", R"(#, "type": "strng" is no type name)"},
      {R"({"enum":"notalist"})", R"(#, "enum": must be an array)"},
      {R"({"properties":{"a":{"minLength":-1}}})", R"(#/properties/a, "minLength": must be a non-negative integer)"},
      {R"({"pattern":"a("})", R"(#, "pattern": "a(" is no valid regular expression: missing closing parenthesis at offset 2)"},
      {R"({"$ref":"other.json"})", R"(#, "$ref": "other.json" is not within the schema (remote references are not followed))"},
  };
  for (const auto& [schema, why] : invalid_cases) {
    // Goes through the same helper, so it also checks that a broken schema leaves the run paused
    // with nothing stored.
    auto r = answer(schema, "null");
    EXPECT_EQ(r.status, 422) << schema;
    EXPECT_EQ(r.body, error_body(invalid + why)) << schema;
  }

  // The check is against the question the run is paused on now: the next question's schema.
  json::Object first;
  // Two questions in a row with different schemas. The answer "a" fits the first one, so its
  // refusal at the second proves that the schema of the current pause is used and not the earlier
  // one.
  first["index"] = 0;
  first["schema"] = *json::parse(R"({"type":"string"})");
  const auto id = paused(first);
  ASSERT_EQ(call("POST", run_path(id, "/resume"), R"({"input":"a"})").status, 200);
  move(id, StateType::Running);
  json::Object second;
  second["index"] = 1;
  second["schema"] = *json::parse(R"({"type":"boolean"})");
  move(id, StateType::Paused, second);
  EXPECT_EQ(call("POST", run_path(id, "/resume"), R"({"input":"a"})").status, 422);
  auto ok = call("POST", run_path(id, "/resume"), R"({"input":true})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  // The refused attempt in between left no trace: each index holds just the answer that was
  // accepted.
  EXPECT_EQ(doc(id), std::optional<std::string>(R"({"answers":{"0":{"input":"a","prompt":null,"topic":null},)"
                                                R"("1":{"input":true,"prompt":null,"topic":null}},"v":2})"));
}

TEST(RunExtrasAnswers, RefusedWakeAndStalePause) {
  // These two refusals arise when a run changes between the check and the wake, which is hard to
  // time over HTTP. The functions that build the replies are therefore called directly, without a
  // server.
  Rejected rej{State::make(StateType::Cancelling), "cancelling", std::nullopt};
  auto r = runs::resumed(rej);
  ASSERT_FALSE(r);
  EXPECT_EQ(http_status(r.error()), 409);
  auto body = r.error().payload();
  // The lifecycle's reason appears twice, inside the readable message and alone in "reason", next
  // to the state the run is in now.
  EXPECT_EQ(json::to_string(*body.find("error")), "\"cannot resume: cancelling\"");
  EXPECT_EQ(json::to_string(*body.find("reason")), "\"cancelling\"");
  EXPECT_EQ(json::to_string(*body.find("current")->find("type")), "\"Cancelling\"");

  tolvane_core::Run run;
  run.state = State::make(StateType::Paused);
  // The run handed in is Paused, so the usual wording would read "run is Paused, not Paused". A
  // paused run gets a message of its own, saying that the question has changed.
  auto np = runs::not_paused(run);
  EXPECT_EQ(json::to_string(*np.payload().find("error")), "\"run is waiting on a different question now\"");
}

TEST_F(RunExtras, ConcurrentResumesAnswerThePauseOnce) {
  // Several rounds give the two threads a chance to meet in different orders.
  for (int round = 0; round < 5; ++round) {
    auto id = paused();
    // Both threads wait on one shared future, and set_value releases them together so that the
    // requests overlap as closely as possible.
    std::promise<void> go;
    auto gate = go.get_future().share();
    auto one = [&](std::string input) {
      // The launch policy forces a real thread; a deferred task would run inside get, one after
      // the other, and nothing would compete. The input is captured by copy because the parameter
      // is gone once the outer lambda returns.
      return std::async(std::launch::async, [&, gate, input] {
        gate.wait();
        return call("POST", run_path(id, "/resume"), R"({"input":")" + input + R"("})");
      });
    };
    auto a = one("a"), b = one("b");
    go.set_value();
    auto ra = a.get(), rb = b.get();
    // Exactly one success is required. Two would mean that one pause was answered twice, and none
    // that the requests blocked each other.
    ASSERT_EQ((ra.status == 200) + (rb.status == 200), 1) << ra.body << " / " << rb.body;
    const auto& lost = ra.status == 200 ? rb : ra;
    const auto& won = ra.status == 200 ? "a" : "b";
    EXPECT_EQ(lost.status, 409);
    // The loser finds the run already moved to Scheduled by the winner. The check below confirms
    // that the stored answer is the winner's and was not overwritten.
    EXPECT_NE(lost.body.find("run is Scheduled, not Paused"), std::string::npos) << lost.body;
    EXPECT_NE(doc(id)->find(std::string("\"input\":\"") + won + "\""), std::string::npos);
  }
}

// ---- Run input ----

TEST_F(RunExtras, InputViewsAndStoredDocumentVersions) {
  // A run that isn't paused has a null "pending". The paused run below gets an object there even
  // without any details, with index 0 and the other fields null.
  auto fresh = make_run();
  EXPECT_EQ(call("GET", run_path(fresh, "/input")).body, R"({"answers":{},"input":null,"pending":null})");
  EXPECT_EQ(call("GET", run_path(fresh, "/input?index=0")).body, R"({"answer":null})");

  auto by_person = paused();
  EXPECT_EQ(call("GET", run_path(by_person, "/input")).body,
            R"({"answers":{},"input":null,"pending":{"fields":null,"index":0,"prompt":null,"schema":null}})");

  struct Doc {
    std::string text, answers;
  } docs[] = {
      {R"({"answers":{"0":{"input":4,"prompt":"p"}},"v":1})", R"({"0":{"input":4,"prompt":"p","topic":"input"}})"},
      {R"({"answers":{"0":{"input":4,"topic":"t"}},"v":2})", R"({"0":{"input":4,"topic":"t"}})"},
      {R"({"answers":{"0":{"input":4}},"v":3})", "{}"},
      {R"({"answers":{"0":{"input":4}},"v":2.0})", "{}"},
      {R"({"answers":{"0":{"input":4}}})", "{}"},
      {R"({"answers":[1],"v":2})", "{}"},
      {"not json", "{}"},
  };
  // Version 1 documents are still read, with the topic "input" filled in where they have none, and
  // version 2 is shown as stored. An unknown or missing version, a version written as 2.0, answers
  // that are no object and text that is no JSON all read as no answers, not as an error.
  for (const auto& d : docs) {
    auto id = make_run();
    ASSERT_TRUE(tolvane_store::kv_set(*store, "run.input:" + std::to_string(id), d.text));
    auto r = call("GET", run_path(id, "/input"));
    EXPECT_EQ(field(r, "answers"), d.answers) << d.text;
  }

  struct Bad {
    std::string query, contains;
  } bad[] = {{"?index=abc", "field `index`: invalid digit found in string"},
             {"?index=1&index=2", "duplicate field `index`"},
             {"?index=99999999999999999999", "field `index`: number too large"}};
  // The last of these is too large for a signed 64-bit integer, whose maximum is
  // 9223372036854775807. It is refused with its own message and not wrapped or cut off.
  for (const auto& b : bad) {
    auto r = call("GET", run_path(fresh, "/input" + b.query));
    EXPECT_EQ(r.status, 400) << b.query;
    EXPECT_NE(r.body.find("Failed to deserialize query string: " + b.contains), std::string::npos) << r.body;
  }
  // A negative index is a valid number, so it passes the parser and simply finds no answer.
  EXPECT_EQ(call("GET", run_path(fresh, "/input?index=-1")).body, R"({"answer":null})");
  EXPECT_EQ(call("GET", "/api/runs/999999/input").status, 404);
}

// ---- Messages ----

TEST_F(RunExtras, MessagesQueueUntilReceivedInSendOrder) {
  auto id = make_run();
  move(id, StateType::Running);
  // The run isn't waiting for anything, so each message is queued and the state in the reply stays
  // Running.
  for (const char* p : {R"({"payload":{"n":1}})", R"({"payload":{"n":2}})", R"({"payload":null})"}) {
    auto r = call("POST", run_path(id, "/messages/go"), p);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(field(r, "state", "type"), "\"Running\"");
  }
  // The index names the receive call, not a place in the queue. Asking again with index 0 returns
  // the same message, so a replayed run gets what it got before, while an index not seen yet takes
  // the oldest message left. That is why even -1 gets the third one.
  auto recv = [&](const std::string& q) { return call("GET", run_path(id, "/receive?" + q)).body; };
  EXPECT_EQ(recv("topic=Go&index=0"), R"({"answer":null,"claimed":false})");  // topics are byte-exact
  EXPECT_EQ(recv("topic=go&index=0"), R"({"answer":{"input":{"n":1},"topic":"go"},"claimed":true})");
  EXPECT_EQ(recv("topic=go&index=0"), R"({"answer":{"input":{"n":1},"topic":"go"},"claimed":true})");
  EXPECT_EQ(recv("topic=go&index=1"), R"({"answer":{"input":{"n":2},"topic":"go"},"claimed":true})");
  EXPECT_EQ(recv("topic=go&index=-1"), R"({"answer":{"input":null,"topic":"go"},"claimed":true})");
  // The third message had a null payload, yet it came with an answer object and claimed true. An
  // empty queue has a null answer and claimed false, so the two can be told apart.
  EXPECT_EQ(recv("topic=go&index=2"), R"({"answer":null,"claimed":false})");

  // A finished run takes no messages but still hands out the ones queued before it ended.
  ASSERT_EQ(call("POST", run_path(id, "/messages/late"), R"({"payload":"x"})").status, 200);
  move(id, StateType::Completed);
  auto refused = call("POST", run_path(id, "/messages/late"), R"({"payload":"y"})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"run is terminal"})");
  // Index 5 works although no lower index was used for this topic, since indexes needn't be
  // consecutive.
  EXPECT_EQ(recv("topic=late&index=5"), R"({"answer":{"input":"x","topic":"late"},"claimed":true})");
  EXPECT_EQ(recv("topic=late&index=6"), R"({"answer":null,"claimed":false})");
}

TEST_F(RunExtras, MessageWakesOnlyARunWaitingOnThatTopic) {
  // One run waits on "go" at index 2, the other on a different topic. The same message is sent to
  // both.
  json::Object wait_go;
  wait_go["topic"] = "go";
  wait_go["index"] = 2;
  auto waiting = paused(wait_go);
  json::Object wait_other;
  wait_other["topic"] = "other";
  auto other = paused(wait_other);

  auto r = call("POST", run_path(other, "/messages/go"), R"({"payload":1})");
  EXPECT_EQ(r.status, 200);
  // The message is accepted, but it doesn't answer this question, so the run stays paused.
  EXPECT_EQ(load(other).state.type, StateType::Paused);

  r = call("POST", run_path(waiting, "/messages/go"), R"({"payload":{"ok":true}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(field(r, "state", "name"), "\"Resuming\"");
  // The payload becomes the answer to the question the run was paused on, so it is stored under
  // "2" in the same document that resume writes to.
  EXPECT_EQ(doc(waiting),
            std::optional<std::string>(R"({"answers":{"2":{"input":{"ok":true},"prompt":null,"topic":"go"}},"v":2})"));
  // The answer of the woken question is found by the replayed receive, without consuming more.
  EXPECT_EQ(call("GET", run_path(waiting, "/receive?topic=go&index=2")).body,
            R"({"answer":{"input":{"ok":true},"prompt":null,"topic":"go"},"claimed":true})");
}

TEST_F(RunExtras, MessageToAWaitingRunKeepsOlderMessagesFirst) {
  // A message queued before the pause, whose delivery has not reached the run yet.
  auto id = make_run();
  move(id, StateType::Running);
  // Message and pause are written straight to the store instead of through the API and move. The
  // run is thus paused with a matching message still in its queue, a state that otherwise lasts
  // just a moment.
  ASSERT_TRUE(tolvane_store::send_run_message(*store, id, "go", "\"older\""));
  State p = State::make(StateType::Paused);
  p.details["topic"] = "go";
  ASSERT_TRUE(tolvane_store::transition_run(*store, id, p, false));

  auto r = call("POST", run_path(id, "/messages/go"), R"({"payload":"newer"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(field(r, "state", "name"), "\"Resuming\"");
  // The new message wakes the run, but the older one becomes the answer to question 0. The newer
  // one stays queued and goes to the next receive, at index 1, so send order holds.
  EXPECT_NE(doc(id)->find(R"("input":"older")"), std::string::npos) << *doc(id);
  EXPECT_EQ(call("GET", run_path(id, "/receive?topic=go&index=1")).body,
            R"({"answer":{"input":"newer","topic":"go"},"claimed":true})");
}

TEST_F(RunExtras, MessageRefusals) {
  auto id = make_run();
  struct Case {
    std::string method, target, body;
    int status;
    std::string contains;
  } cases[] = {
      {"POST", "/api/runs/999999/messages/go", R"({"payload":1})", 404, R"({"error":"run not found"})"},
      {"GET", "/api/runs/999999/receive?topic=go&index=0", "", 404, R"({"error":"run not found"})"},
      {"POST", run_path(id, "/messages/go"), R"({"pay":1})", 422, "missing field `payload`"},
      {"POST", run_path(id, "/messages/go"), R"({"payload":")" + std::string(runs::MAX_ANSWER_BYTES, 'x') + R"("})",
       422, R"({"error":"payload exceeds 1 MB"})"},
      {"GET", run_path(id, "/receive?topic=go"), "", 400, "missing field `index`"},
      {"GET", run_path(id, "/receive?index=0"), "", 400, "missing field `topic`"},
      {"GET", run_path(id, "/receive?topic=go&index=x"), "", 400, "field `index`"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
  }
  // The refused payloads must not have been queued, so a proper receive at the end finds nothing.
  EXPECT_EQ(call("GET", run_path(id, "/receive?topic=go&index=0")).body, R"({"answer":null,"claimed":false})");
}

TEST_F(RunExtras, QueuedMessagesAreBoundedPerRun) {
  auto id = make_run();
  // Fills the queue to its limit with one SQL statement, which counts from 1 to
  // MAX_QUEUED_MESSAGES and inserts a row for each number. Sending that many requests would be
  // slow.
  auto fill = store->write([id](tolvane_store::Connection& c) -> std::expected<void, tolvane_store::StoreError> {
    std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(runs::MAX_QUEUED_MESSAGES) +
        ") INSERT INTO run_message (run_id, topic, payload, created_at) SELECT " + std::to_string(id) +
        ", 't', '1', 0 FROM n";
    if (sqlite3_exec(c.handle(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      return std::unexpected(tolvane_store::StoreError(tolvane_store::error::SqliteError{1, "fill"}));
    return {};
  });
  ASSERT_TRUE(fill);
  // The queue is full of messages on topic "t" and this one is for "other", so the refusal shows
  // that the limit counts all topics of a run together.
  auto r = call("POST", run_path(id, "/messages/other"), R"({"payload":1})");
  EXPECT_EQ(r.status, 409);
  EXPECT_NE(r.body.find("messages waiting to be received"), std::string::npos) << r.body;
  // One received message makes room for one more.
  EXPECT_EQ(field(call("GET", run_path(id, "/receive?topic=t&index=0")), "claimed"), "true");
  EXPECT_EQ(call("POST", run_path(id, "/messages/other"), R"({"payload":1})").status, 200);
  // The message just accepted took the one free place, so the limit applies again at once.
  EXPECT_EQ(call("POST", run_path(id, "/messages/other"), R"({"payload":1})").status, 409);
}

TEST_F(RunExtras, ConcurrentReceivesClaimOneMessageOnce) {
  for (int round = 0; round < 10; ++round) {
    auto id = make_run();
    // The run was never started, and its messages are accepted all the same; it is an ended run
    // that refuses them.
    ASSERT_EQ(call("POST", run_path(id, "/messages/go"), R"({"payload":"only"})").status, 200);
    std::promise<void> go;
    auto gate = go.get_future().share();
    auto one = [&](int index) {
      return std::async(std::launch::async, [&, gate, index] {
        gate.wait();
        return call("GET", run_path(id, "/receive?topic=go&index=" + std::to_string(index)));
      });
    };
    // The indexes must differ. Two receives with the same index are meant to get the same message,
    // so they would both succeed and prove nothing.
    auto a = one(0), b = one(1);
    go.set_value();
    auto ra = a.get(), rb = b.get();
    ASSERT_EQ(ra.status, 200);
    ASSERT_EQ(rb.status, 200);
    const std::string got = R"({"answer":{"input":"only","topic":"go"},"claimed":true})";
    const std::string none = R"({"answer":null,"claimed":false})";
    // Either request may win. What must not happen is that both get the message or that neither
    // does.
    EXPECT_TRUE((ra.body == got && rb.body == none) || (ra.body == none && rb.body == got))
        << ra.body << " / " << rb.body;
  }
}

// ---- Attributes ----

TEST_F(RunExtras, AttributesMergeAndPublish) {
  auto id = make_run();
  // The first request uses PATCH and the second POST, and both merge into what is stored.
  ASSERT_EQ(call("PATCH", run_path(id, "/attributes"), R"({"region":"us","owner":"x","cfg":{"a":1,"b":2},"l":[1]})")
                .status,
            200);
  // Remembers the stream's latest position, so the check after the second request proves that a
  // new event was published and not that an old one was found.
  auto before = state->stream.latest();
  auto r = call("POST", run_path(id, "/attributes"), R"({"region":"eu","rows":12,"owner":null,"cfg":{"b":null,"c":3},"l":[2]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Objects merge at depth and null removes a name: "owner" goes, and "cfg" loses b, keeps a and
  // gains c. Arrays are not merged, so [2] replaces [1] whole.
  EXPECT_EQ(field(r, "attributes"), R"({"cfg":{"a":1,"c":3},"l":[2],"region":"eu","rows":12})");
  auto events = state->stream.backlog();
  ASSERT_GT(state->stream.latest(), before);
  EXPECT_EQ(events.back()->kind, "run.updated");
  EXPECT_EQ(events.back()->key, std::to_string(id));

  // The bound is on the patch's compact text: {"k":"..."} of exactly 16 KB passes.
  std::string exact = R"({"k":")" + std::string(runs::MAX_ATTRIBUTES_BYTES - 8, 'v') + R"("})";
  // The text around the letters takes 8 bytes, six in front and two behind, which is why the
  // filler is MAX_ATTRIBUTES_BYTES - 8 long.
  ASSERT_EQ(exact.size(), runs::MAX_ATTRIBUTES_BYTES);
  EXPECT_EQ(call("PATCH", run_path(id, "/attributes"), exact).status, 200);
  // Cuts off the first six bytes and puts them back with one more "v", so this patch is a single
  // byte over the bound.
  EXPECT_EQ(call("PATCH", run_path(id, "/attributes"), R"({"k":"v)" + exact.substr(6)).body,
            R"({"error":"attributes exceed 16 KB"})");
}

TEST_F(RunExtras, AttributeNamesAndRefusals) {
  auto id = make_run();
  // A name may begin with a digit or an underscore. The last case shows that the rule covers
  // top-level names alone, since a nested key may hold spaces, dots and dashes.
  for (const char* ok : {R"({"_":1})", R"({"1a":1})", R"({"a_B9":1})", R"({"n":{"any key.-":1}})"})
    EXPECT_EQ(call("PATCH", run_path(id, "/attributes"), ok).status, 200) << ok;
  // The last name is an accented letter in UTF-8, so "letters" in the message means ASCII letters.
  for (const char* bad : {R"({"":1})", R"({"a-b":1})", R"({"a.b":1})", R"({"a b":1})", "{\"\xc3\xa9\":1}"}) {
    auto r = call("PATCH", run_path(id, "/attributes"), bad);
    EXPECT_EQ(r.status, 422) << bad;
    EXPECT_EQ(r.body, R"({"error":"attribute names are letters, digits, and underscores"})");
  }
  EXPECT_EQ(call("PATCH", "/api/runs/999999/attributes", R"({"a":1})").body, R"({"error":"run not found"})");
  EXPECT_EQ(call("PATCH", "/api/runs/x/attributes", R"({"a":1})").status, 400);
  EXPECT_EQ(call("PATCH", run_path(id, "/attributes"), "[1]").status, 422);
}

// ---- Task state ----

TEST_F(RunExtras, TaskStateNotesFollowTheAttemptChain) {
  auto parent = make_run();
  // The creator text "crash:" plus the parent's id is what makes this run a further attempt of its
  // parent. The parent id by itself isn't enough, as the third run shows.
  auto rerun = make_run("crash:" + std::to_string(parent), parent);
  auto stranger = make_run("test", parent);  // has a parent but does not continue it
  auto set = [&](std::int64_t id, const std::string& body) { return call("POST", run_path(id, "/state"), body); };
  auto get = [&](std::int64_t id, const std::string& q) { return call("GET", run_path(id, "/state" + q)).body; };

  EXPECT_EQ(get(rerun, ""), "[]");
  ASSERT_EQ(set(parent, R"({"key":"job","value":"p-1"})").body, R"({"ok":true})");
  // The rerun has no such note itself, so the lookup goes on to the run it continues. The stranger
  // has the same parent but can't see the note.
  EXPECT_EQ(get(rerun, "?key=job"), R"({"found":true,"value":"p-1"})");
  EXPECT_EQ(get(stranger, "?key=job"), R"({"found":false,"value":null})");

  ASSERT_EQ(set(rerun, R"({"key":"  job ","value":{"id":2}})").status, 200);  // stored under the trimmed key
  // The rerun's own note now hides the parent's under the same key.
  EXPECT_EQ(get(rerun, "?key=job"), R"({"found":true,"value":{"id":2}})");
  // Keys are trimmed when stored but not when looked up, so asking with the spaces finds nothing.
  EXPECT_EQ(get(rerun, "?key=%20%20job%20"), R"({"found":false,"value":null})");
  ASSERT_EQ(set(rerun, R"({"key":"job","delete":true})").status, 200);
  // Deleting removes the rerun's own note and leaves the parent's, which shows through again.
  // Deleting a key that doesn't exist also succeeds, so the request can be repeated.
  EXPECT_EQ(get(rerun, "?key=job"), R"({"found":true,"value":"p-1"})");
  EXPECT_EQ(set(rerun, R"({"key":"never","delete":true})").body, R"({"ok":true})");

  // The list holds the run's own notes of every scope, by scope then key; no value stores null.
  ASSERT_EQ(set(rerun, R"({"scope":"t[1]","key":"b"})").status, 200);
  ASSERT_EQ(set(rerun, R"({"key":"a","value":[1]})").status, 200);
  // A scope without a key doesn't filter the list: "zzz" matches no note, yet both come back. The
  // parent's "job" is missing because the list, unlike a lookup by key, doesn't follow the chain.
  auto list = parse(call("GET", run_path(rerun, "/state?scope=zzz")));
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.as_array().size(), 2u);
  EXPECT_EQ(json::to_string(*list.as_array()[0].find("key")), "\"a\"");
  EXPECT_EQ(json::to_string(*list.as_array()[1].find("value")), "null");
  // The brackets of the scope are percent-encoded in the query. A note saved without a value is
  // still found, with null as its value, which differs from found being false.
  EXPECT_EQ(get(rerun, "?scope=t%5B1%5D&key=b"), R"({"found":true,"value":null})");
  auto text = call("GET", run_path(rerun, "/state")).body;
  // Just the beginning is compared, since the update time that follows changes with each run.
  EXPECT_EQ(text.find(R"([{"scope":"","key":"a","value":[1],"updated_at":)"), 0u) << text;
}

TEST_F(RunExtras, TaskStateBounds) {
  auto id = make_run();
  std::string two_byte;
  // Adds a hundred accented letters of two bytes each, so the key is 200 bytes long in UTF-8 and
  // still accepted.
  for (int i = 0; i < 100; ++i) two_byte += "\xc3\xa9";
  std::string value_exact(runs::MAX_NOTE_VALUE_BYTES - 2, 'v');  // plus its two quotes
  struct Case {
    std::string target, body;
    int status;
    std::string answer;
  } cases[] = {
      {run_path(id, "/state"), R"({"key":"   "})", 422, R"({"error":"key must be 1 to 200 characters"})"},
      {run_path(id, "/state"), R"({"key":"   ","delete":true})", 422, R"({"error":"key must be 1 to 200 characters"})"},
      {run_path(id, "/state"), R"({"key":")" + std::string(200, 'k') + R"("})", 200, R"({"ok":true})"},
      {run_path(id, "/state"), R"({"key":")" + std::string(201, 'k') + R"("})", 422,
       R"({"error":"key must be 1 to 200 characters"})"},
      {run_path(id, "/state"), R"({"key":")" + two_byte + R"("})", 200, R"({"ok":true})"},
      {run_path(id, "/state"), R"({"key":"v","value":")" + value_exact + R"("})", 200, R"({"ok":true})"},
      {run_path(id, "/state"), R"({"key":"v","value":")" + value_exact + R"(x"})", 422,
       R"({"error":"value exceeds 64 KB"})"},
      {run_path(id, "/state"), R"({"scope":")" + std::string(runs::MAX_NOTE_SCOPE_BYTES + 1, 's') + R"(","key":"k"})",
       422, R"({"error":"scope exceeds 4 KB"})"},
      {"/api/runs/999999/state", R"({"key":"k","value":1})", 404, R"({"error":"run not found"})"},
      {"/api/runs/999999/state", R"({"key":"k","delete":true})", 404, R"({"error":"run not found"})"},
  };
  // The limits are tested at the edge and just past it: keys of 200 and 201 letters, and a value
  // of exactly the bound and one byte more. A delete gets the same checks of key and run as a
  // write.
  for (const auto& c : cases) {
    auto r = call("POST", c.target, c.body);
    // The failure message is cut to 60 characters because some of these bodies are as large as the
    // value bound.
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(r.body, c.answer) << c.body.substr(0, 60);
  }
  EXPECT_NE(call("POST", run_path(id, "/state"), R"({"value":1})").body.find("missing field `key`"), std::string::npos);
  EXPECT_EQ(call("GET", "/api/runs/999999/state").body, R"({"error":"run not found"})");
  // A repeated parameter is refused; neither the first nor the last value is picked.
  EXPECT_EQ(call("GET", run_path(id, "/state?key=a&key=b")).status, 400);
}

}  // namespace
