// The MCP run tools against a real store and state: run_flow, the per-flow tools, cancel, resume,
// messages and reruns, with their answers, notes, creators and failure texts.
#include <gtest/gtest.h>

#include "../lifecycle_fixture.hpp"
#include "core/time.hpp"
#include "store/store.hpp"
#include "tool_calls.hpp"

namespace {

using namespace lifecycle_test;
using mcp_test::at;
using mcp_test::Caller;
using mcp_test::keys;
namespace mcp = tolvane_server::mcp;

// The property is typed but not required, so a run without parameters is accepted by flows with
// this schema.
constexpr const char* kDaySchema = R"({"type":"object","properties":{"day":{"type":"string"}}})";

// The tools run on the lifecycle fixture's store, state and supervisor, so a test can compare a
// tool's answer with the stored run and with the queue.
class McpRunTools : public LifecycleTest {
 protected:
  // Without a user, runs are credited to the client, as "mcp:chat-desktop".
  Caller client() { return Caller{state, "chat-desktop", std::nullopt}; }
  // The client is the same, but the signed-in user takes precedence: such runs are credited to
  // "user:ana".
  Caller signed_in() { return Caller{state, "chat-desktop", "ana"}; }

  std::int64_t id_of(const json::Value& answer) { return at(at(answer, "run"), "id").as_int(); }

  // Brings a new run to Paused by way of Running. The details say what the run waits for, a
  // question or a topic, and the returned run holds the state as it was paused, which a test can
  // compare later.
  tolvane_core::Run paused(std::int64_t f, json::Object details) {
    auto r = run(f);
    move(r.id, st(StateType::Running));
    State p = st(StateType::Paused);
    p.details = std::move(details);
    return move(r.id, std::move(p), false);
  }
};

TEST_F(McpRunTools, RunFlowCreatesTheRunWithTheCallersCreator) {
  flow("daily", "{}", kDaySchema);
  // Loosely typed arguments are tolerated. The number among the tags is dropped and the two
  // strings kept, and a delay of zero counts as starting now, so the note does not speak of a
  // later start.
  auto a = client().ok(mcp::tool_run_flow,
                       R"({"flow":"daily","parameters":[1],"tags":["a",3,"b"],"name":"first","delay_seconds":0})");
  EXPECT_EQ(keys(a), "conflict,note,run");
  EXPECT_EQ(at(a, "conflict"), json::Value(false));
  EXPECT_EQ(at(a, "note").as_string(), "created; follow it with get_run");
  // The run is read back from the store, so these checks cover what was saved and not just what
  // the tool answered.
  tolvane_core::Run r = load(id_of(a));
  EXPECT_EQ(r.created_by, "mcp:chat-desktop");
  EXPECT_EQ(r.name, "first");
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(r.parameters.empty());  // an array is no parameters object
  EXPECT_EQ(at(at(a, "run"), "created_by").as_string(), "mcp:chat-desktop");
  // Creating the run also puts it in the supervisor's queue, with no further call needed.
  EXPECT_EQ(sup->queued_ids(), std::vector<std::int64_t>{r.id});

  // The flow is named with its project, and "at" holds nothing but blanks, which counts as not
  // given. The note is therefore that of a run starting now.
  auto b = signed_in().ok(mcp::tool_run_flow, R"({"flow":"p/daily","parameters":{"day":"2026-01-01"},"at":"   "})");
  tolvane_core::Run rb = load(id_of(b));
  EXPECT_EQ(rb.created_by, "user:ana");
  EXPECT_EQ(json::to_string(json::Value(rb.parameters)), R"({"day":"2026-01-01"})");
  EXPECT_EQ(at(b, "note").as_string(), "created; follow it with get_run");
}

TEST_F(McpRunTools, RunFlowLaterAndHeldKeyNotes) {
  flow("later");
  auto a = client().ok(mcp::tool_run_flow, R"({"flow":"later","at":"2999-01-01T00:00:00Z"})");
  EXPECT_EQ(at(a, "note").as_string(), "created for later; it starts at scheduled_time");
  EXPECT_EQ(at(a, "conflict"), json::Value(false));
  // Stored times are microseconds since 1970. The first day of 2999 is day 375835, and times 86400
  // that gives 32472144000 seconds.
  EXPECT_EQ(load(id_of(a)).scheduled_time, std::optional<std::int64_t>(32472144000LL * 1'000'000));
  // A relative delay ends in the same note as an absolute time.
  auto d = client().ok(mcp::tool_run_flow, R"({"flow":"later","delay_seconds":3600})");
  EXPECT_EQ(at(d, "note").as_string(), "created for later; it starts at scheduled_time");

  // With "skip", a second call while the first run holds the key is no failure. It succeeds with
  // conflict set to true and answers the run that holds the key, so both ids are equal.
  flow("once", R"({"unique":{"on_conflict":"skip"}})");
  auto first = client().ok(mcp::tool_run_flow, R"({"flow":"once"})");
  auto again = client().ok(mcp::tool_run_flow, R"({"flow":"once"})");
  EXPECT_EQ(at(again, "conflict"), json::Value(true));
  EXPECT_EQ(at(again, "note").as_string(),
            "not created: this run already holds the flow's unique key; follow it with get_run");
  EXPECT_EQ(id_of(again), id_of(first));
}

TEST_F(McpRunTools, RunFlowRefusals) {
  flow("daily");
  // The same name in two projects makes the bare name ambiguous.
  flow("twin", "{}", "{}", "p");
  flow("twin", "{}", "{}", "q");
  flow("typed", "{}", R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})");
  struct Case {
    const char* args;
    const char* message;
  };
  // An empty name or one that is not a string is treated like a missing one. The last three rows
  // cover the start time: two ways of giving it at once, a negative delay, and text that is no ISO
  // 8601 time.
  const Case cases[] = {
      {R"({})", "flow is required"},
      {R"({"flow":""})", "flow is required"},
      {R"({"flow":7})", "flow is required"},
      {R"({"flow":"nope"})", "flow \"nope\" is not registered"},
      {R"({"flow":"twin"})", "flow \"twin\" exists in several projects; use project/flow"},
      {R"({"flow":"daily","at":"2026-09-01T08:00:00Z","delay_seconds":5})", "give scheduled_time or delay, not both"},
      {R"({"flow":"daily","delay_seconds":-1})", "delay must be zero or more seconds"},
      {R"({"flow":"daily","at":"next friday"})", "at: cannot parse \"next friday\" as ISO 8601"},
  };
  for (const auto& c : cases) EXPECT_EQ(client().fail(mcp::tool_run_flow, c.args), c.message) << c.args;
  // The flow's schema refuses the parameters through the shared creation path.
  EXPECT_FALSE(client().fail(mcp::tool_run_flow, R"({"flow":"typed","parameters":{"n":"x"}})").empty());
  // With the project given, the name that was refused above resolves to one flow.
  EXPECT_TRUE(client().ok(mcp::tool_run_flow, R"({"flow":"twin","project":"q"})").is_object());
  // The one run is the one just created. None of the nine refused calls, eight from the table and
  // one by schema, left a row behind.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM run")[0][0], "1");
}

TEST_F(McpRunTools, FlowToolTakesTheWholeArgumentsObjectAsParameters) {
  auto f = flow("report", "{}", kDaySchema);
  // A per-flow tool has no "parameters" wrapper: the arguments object itself becomes the run's
  // parameters. The flow is passed by id, apart from the call.
  mcp::ToolCall call{state, "assistant", std::nullopt, *json::parse(R"({"day":"2026-03-01"})")};
  auto r = mcp::call_flow_tool(call, f);
  ASSERT_TRUE(r) << r.error().text;
  // Unlike the answer of run_flow, this one has no "conflict" key.
  EXPECT_EQ(keys(*r), "note,run");
  EXPECT_EQ(at(*r, "note").as_string(), "created; follow it with get_run");
  tolvane_core::Run made = load(id_of(*r));
  EXPECT_EQ(json::to_string(json::Value(made.parameters)), R"({"day":"2026-03-01"})");
  EXPECT_EQ(made.created_by, "mcp:assistant");
  // The same call on an id that no flow has fails with a message instead of creating a run.
  auto gone = mcp::call_flow_tool(call, 999'999);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "flow 999999 not found");
}

TEST_F(McpRunTools, CancelRun) {
  auto f = flow("daily");
  EXPECT_EQ(client().fail(mcp::tool_cancel_run, R"({"run_id":42})"), "run 42 not found");
  EXPECT_EQ(client().fail(mcp::tool_cancel_run, R"({"run_id":"x"})"), "run_id must be an integer");
  auto queued = run(f);
  // The id is sent as a string of digits and accepted, whereas "x" above is refused as no integer.
  auto a = client().ok(mcp::tool_cancel_run, R"({"run_id":")" + std::to_string(queued.id) + R"("})");
  EXPECT_EQ(keys(a), "run");
  // No engine has taken the run, so it is Cancelled in the store as soon as the call returns.
  EXPECT_EQ(load(queued.id).state.type, StateType::Cancelled);
  EXPECT_EQ(at(at(at(a, "run"), "state"), "type").as_string(), "Cancelled");

  auto done = run(f);
  move(done.id, st(StateType::Completed));
  // Cancelling a finished run succeeds and changes nothing. The equal timestamp shows that no new
  // state was written, which the type alone would not prove.
  tolvane_core::Run before = load(done.id);
  auto b = client().ok(mcp::tool_cancel_run, R"({"run_id":)" + std::to_string(done.id) + "}");
  EXPECT_EQ(at(at(at(b, "run"), "state"), "type").as_string(), "Completed");
  EXPECT_EQ(load(done.id).state.timestamp, before.state.timestamp);
}

TEST_F(McpRunTools, ResumeAndMessages) {
  auto f = flow("waits");
  // These details describe a pause on a question, in contrast to the topic used further down.
  json::Object ask;
  ask["index"] = 0;
  ask["prompt"] = "ok?";
  auto p = paused(f, ask);
  auto a = client().ok(mcp::tool_resume_run, R"({"run_id":)" + std::to_string(p.id) + "}");
  EXPECT_EQ(keys(a), "run");
  EXPECT_EQ(load(p.id).state.type, StateType::Scheduled);
  // The answer is kept under a key made from the run's id. A resume without input still stores
  // one, with null as its value.
  auto stored = store->kv_get("run.input:" + std::to_string(p.id));
  ASSERT_TRUE(stored && *stored);
  EXPECT_NE((*stored)->find(R"("input":null)"), std::string::npos) << **stored;

  EXPECT_EQ(client().fail(mcp::tool_resume_run, R"({"run_id":999})"), "run not found");
  // The first resume moved the run to Scheduled, so a repeated one is refused and cannot replace
  // the stored answer.
  EXPECT_EQ(client().fail(mcp::tool_resume_run, R"({"run_id":)" + std::to_string(p.id) + "}"),
            "run is Scheduled, not Paused");

  // A pause that waits for a message names a topic instead of a prompt.
  json::Object on_topic;
  on_topic["index"] = 0;
  on_topic["topic"] = "go";
  auto m = paused(f, on_topic);
  std::string id = std::to_string(m.id);
  // The refused call leaves the run paused, so the complete message that follows can still wake
  // it.
  EXPECT_EQ(client().fail(mcp::tool_send_message, R"({"run_id":)" + id + "}"), "topic is required");
  auto sent = client().ok(mcp::tool_send_message, R"({"run_id":)" + id + R"(,"topic":"go","payload":{"n":1}})");
  EXPECT_EQ(keys(sent), "run");
  EXPECT_EQ(load(m.id).state.type, StateType::Scheduled);

  // A run that has ended takes no messages, and its failure text differs from that of an unknown
  // run.
  auto done = run(f);
  move(done.id, st(StateType::Failed));
  EXPECT_EQ(client().fail(mcp::tool_send_message, R"({"run_id":999,"topic":"go"})"), "run not found");
  EXPECT_EQ(client().fail(mcp::tool_send_message, R"({"run_id":)" + std::to_string(done.id) + R"(,"topic":"go"})"),
            "run is terminal");
}

// resume_run checks the answer against the question's schema as the resume endpoint does.
TEST_F(McpRunTools, ResumeRefusesAnAnswerThatDoesNotFitTheSchema) {
  auto f = flow("ship");
  json::Object ask;
  ask["index"] = 0;
  ask["prompt"] = "ship?";
  // The schema is part of the pause details, so the tool can check the answer before it touches
  // the run.
  ask["schema"] = json::Value::object({{"type", json::Value("boolean")}});
  auto p = paused(f, ask);
  const std::string id = std::to_string(p.id);
  EXPECT_EQ(client().fail(mcp::tool_resume_run, R"({"run_id":)" + id + R"(,"input":"no"})"),
            R"(answer does not fit the question's schema: at input, "type": expects boolean, got string)");
  // Without an input the answer is null, which is no boolean either.
  EXPECT_EQ(client().fail(mcp::tool_resume_run, R"({"run_id":)" + id + "}"),
            R"(answer does not fit the question's schema: at input, "type": expects boolean, got null)");
  // A refused answer must leave no trace: the state and its timestamp are those of the pause, and
  // no input is stored. The question stays open for another try.
  EXPECT_EQ(load(p.id).state.type, StateType::Paused);
  EXPECT_EQ(load(p.id).state.timestamp, p.state.timestamp);
  EXPECT_FALSE(*store->kv_get("run.input:" + id));

  // false is a proper answer and must not be mistaken for a missing one.
  client().ok(mcp::tool_resume_run, R"({"run_id":)" + id + R"(,"input":false})");
  EXPECT_EQ(load(p.id).state.type, StateType::Scheduled);
}

TEST_F(McpRunTools, RerunFreshOrAsARetry) {
  auto f = flow("etl", "{}", kDaySchema);
  auto orig = run(f, R"({"day":"2026-01-02"})");
  // The tags are written to the row directly, so that the rerun has something to copy besides the
  // parameters.
  sql("UPDATE run SET tags = '[\"nightly\"]' WHERE id = " + std::to_string(orig.id));
  move(orig.id, st(StateType::Failed));
  std::string id = std::to_string(orig.id);

  // An empty "from" counts as not given and asks for a fresh run. It takes over parameters and
  // tags, but its creator is the present caller and it has no parent; the link to the original is
  // in rerun_of.
  auto fresh = signed_in().ok(mcp::tool_rerun_run, R"({"run_id":)" + id + R"(,"from":""})");
  EXPECT_EQ(keys(fresh), "note,rerun_of,run");
  EXPECT_EQ(at(fresh, "rerun_of").as_int(), orig.id);
  EXPECT_EQ(at(fresh, "note").as_string(), "created with the original run's parameters; follow it with get_run");
  tolvane_core::Run n = load(id_of(fresh));
  EXPECT_EQ(json::to_string(json::Value(n.parameters)), R"({"day":"2026-01-02"})");
  EXPECT_EQ(n.tags, std::vector<std::string>{"nightly"});
  EXPECT_EQ(n.created_by, "user:ana");
  EXPECT_EQ(n.parent_run_id, std::nullopt);

  // Blanks around the word are trimmed, as the "from" in the answer shows. The retry differs from
  // the fresh run in that the original becomes its parent.
  auto retry = client().ok(mcp::tool_rerun_run, R"({"run_id":)" + id + R"(,"from":"  failure  "})");
  EXPECT_EQ(keys(retry), "from,invalidated,note,replays,rerun_of,run");
  EXPECT_EQ(at(retry, "from").as_string(), "failure");
  // The original recorded no tasks, so there is nothing to replay.
  EXPECT_EQ(at(retry, "replays").as_int(), 0);
  EXPECT_EQ(at(retry, "note").as_string(),
            "created as a retry of the original: kept tasks replay from their checkpoints; follow it with get_run");
  tolvane_core::Run t = load(id_of(retry));
  EXPECT_EQ(t.parent_run_id, orig.id);
  EXPECT_EQ(t.created_by, "mcp:chat-desktop");

  EXPECT_EQ(client().fail(mcp::tool_rerun_run, R"({"run_id":4242})"), "run 4242 not found");
  // Text other than "failure" is taken as the name of a task, which must occur in the original's
  // last pass.
  EXPECT_EQ(client().fail(mcp::tool_rerun_run, R"({"run_id":)" + id + R"(,"from":"nope"})"),
            "run " + id + " recorded no task \"nope\" in its last pass");
}

}  // namespace
