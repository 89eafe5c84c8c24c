// The queue view, the global scheduler pause and the project endpoints against a fully started
// server (real engine pool, scheduler and store; no engine process is ever started: every queued
// run here needs a pool with no room).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "fixture.hpp"
#include "server/engines/engine_host.hpp"
#include "server/engines/supervisor.hpp"
#include "server/schedule/scheduler.hpp"
#include "server/state.hpp"
#include "sql_helpers.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace {

using namespace tolvane_server;
namespace json = tolvane_core::json;
namespace w = tolvane_store::writer;
using tolvane_core::State;
using tolvane_core::StateType;

// A whole header line, because call() takes its headers as complete lines. The pause endpoint
// ignores a body sent without it, so tests that want a body read must send it.
const std::string kJsonType = "Content-Type: application/json";

// Microseconds since the epoch, the unit of the run times the tests store and compare, so an
// offset of 600'000'000 is ten minutes and 3'600'000'000 is an hour.
std::int64_t wall_now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs each test against a real server over a real store. A test adds flows and rows with flow(),
// run() and exec(), starts the server with serve(), and then makes requests. `state` is null until
// serve() has run, so track() and any direct look at the index, the pool or the scheduler must
// come after it. run() writes only to the store; track() is what makes the running server's index
// and queue know the run.
class Full : public testsrv::StoreServerTest {
 protected:
  // `live` holds the ids of the flows this server serves, and the project tests use it to make a
  // project count as served. The ASSERT in here returns from this helper only, not from the
  // calling test.
  void serve(std::vector<std::int64_t> live = {}) {
    ServeConfig cfg = config();
    cfg.python = "/nonexistent/python";
    // The pool "db" exists but has no units, so a run that needs one unit of it can never be
    // admitted. That is what keeps queued runs in line for as long as a test looks at them.
    cfg.resources = {{"db", 0}};
    cfg.live_flows = std::move(live);
    auto s = Server::start_with(cfg, store, nullptr, nullptr, nullptr);
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
    state = server->state();
  }
  // Opens a new connection for each request, so requests share nothing on the wire and the reader
  // thread of the large deletion test can use it too. Headers passed in replace the default list,
  // so a caller that adds a Content-Type must repeat Host.
  testhttp::Reply call(const std::string& method, const std::string& target, const std::string& body = "",
                       std::vector<std::string> headers = {"Host: 127.0.0.1"}) {
    auto c = testhttp::Conn::tcp(server->addr().port);
    return c.exchange(testhttp::request(method, target, headers, body));
  }
  testhttp::Reply get(const std::string& target) { return call("GET", target); }
  testhttp::Reply post_json(const std::string& target, const std::string& body) {
    return call("POST", target, body, {"Host: 127.0.0.1", kJsonType});
  }
  std::int64_t flow(const std::string& project, const std::string& name, const std::string& options = "{}") {
    return testsql::add_flow(*store, testsql::flow_record(project, name, options));
  }
  // Creates the run as Scheduled whatever `type` says, then moves it to `type` with a second store
  // write. Neither step goes through the server's state, so a run that has to be in the index
  // needs track() afterwards.
  std::int64_t run(std::int64_t flow_id, StateType type = StateType::Scheduled,
                   std::optional<std::int64_t> scheduled = {}, std::string created_by = "user") {
    w::CreateRun r;
    r.flow_id = flow_id;
    r.name = "run";
    r.scheduled_time = scheduled;
    r.created_by = std::move(created_by);
    r.state = State::make(StateType::Scheduled);
    auto id = tolvane_store::create_run_full(*store, r);
    EXPECT_TRUE(id) << id.error().message();
    if (type != StateType::Scheduled) {
      EXPECT_TRUE(tolvane_store::transition_run(*store, id->first, State::make(type), true));
    }
    return id->first;
  }
  // Registers a run in the index as creation does; `queued` also puts it in the run queue, where
  // it stays (it needs the empty pool "db").
  void track(std::int64_t run_id, bool queued = false) {
    // Two checks in one: the read succeeded, and it found a run. Everything below is copied from
    // this stored row, so changes made to the row by SQL must come before track().
    auto r = store->get_run(run_id);
    ASSERT_TRUE(r && *r);
    state->index.insert_run(**r, EngineKey{"/src", "m", false, 0});
    if (queued) {
      QueuedRun q;
      q.run_id = run_id;
      q.flow_id = (*r)->flow_id;
      // The place in line follows the creation time, as the run has not been resumed or retried.
      q.order_time = (*r)->created_at;
      q.key = EngineKey{"/src", "m", false, 0};
      q.needs = {{"db", 1}};
      state->supervisor->enqueue(q);
    }
  }
  void exec(const std::string& sql) {
    auto done = testsql::exec(*store, sql);
    ASSERT_TRUE(done) << done.error().message();
  }
  // Gives -1 when the read fails or returns no row, a value no COUNT(*) can have, so a broken
  // statement cannot pass for an expected count of 0.
  std::int64_t count(const std::string& sql) {
    auto r = testsql::read_rows(*store, sql);
    EXPECT_TRUE(r) << sql;
    return r && !r->empty() ? std::stoll(r->front().at(0)) : -1;
  }

  std::shared_ptr<AppState> state;
};

// ---------------------------------------------------------------- queue view

TEST_F(Full, QueueViewOfAnIdleServerAndItsJoiningRunsAndPausedLoops) {
  const auto f = flow("p", "etl");
  serve();
  auto empty = get("/api/queue");
  ASSERT_EQ(empty.status, 200);
  // The answer is compared in three pieces, a head, a middle and a tail, which leaves out the
  // values after "cap" and "load". Those are the only parts the test does not pin down.
  const std::string head = R"({"processors":{"count":1,"cap":)";
  EXPECT_EQ(empty.body.substr(0, head.size()), head) << empty.body;
  EXPECT_NE(empty.body.find(R"(,"source":"default","hosts":[{"host":"server","count":1,"busy":0,"state":"online"}],"load":)"),
            std::string::npos);
  const std::string tail = R"(,"items":[]},"in_line":[],"more":0,"joining":[],"paused_loops":[]})";
  EXPECT_EQ(empty.body.substr(empty.body.size() - tail.size()), tail) << empty.body;

  // A run stored Scheduled within the hour joins; one beyond the hour does not; one in line is
  // listed once, in line.
  const auto now = wall_now();
  // Ten minutes ahead, so inside the hour, while the next run is two hours ahead. Neither is given
  // to track(), so the joining list has to find this one in the store.
  const auto soon = run(f, StateType::Scheduled, now + 600'000'000, "user");
  (void)run(f, StateType::Scheduled, now + 7'200'000'000, "user");
  // Due since one second, and created by "rule:5", which the view shortens to the trigger "rule".
  const auto queued = run(f, StateType::Scheduled, now - 1'000'000, "rule:5");
  track(queued, true);
  // The paused loop is handed straight to the scheduler. It is inactive and carries a reason, and
  // the view must show both that reason and the flow and project names that belong to flow_id.
  Scheduler::Row loop;
  loop.id = 77;
  loop.flow_id = f;
  loop.schedule.kind = tolvane_core::schedule::Continuous{};
  loop.active = false;
  loop.paused_reason = "paused";
  scheduler_of(*state)->put(loop);

  // `v` is a copy of the parsed object, so the references taken from it below stay valid after the
  // temporary reply and its parsed value are gone.
  auto v = parse(get("/api/queue").body).as_object();
  const auto& line = v.at("in_line").as_array();
  ASSERT_EQ(line.size(), 1u);
  auto e = line[0].as_object();
  EXPECT_EQ(e.at("run_id").as_int(), queued);
  EXPECT_EQ(e.at("trigger").as_string(), "rule");
  // The reason names the pool that has no room. Positions count from 1, so the only run in line is
  // at 1.
  EXPECT_EQ(e.at("reason").as_string(), "resource:db");
  EXPECT_EQ(e.at("position").as_int(), 1);
  EXPECT_FALSE(e.at("can_start").as_bool());
  const auto& joining = v.at("joining").as_array();
  ASSERT_EQ(joining.size(), 1u);
  // Text made by json::to_string has its keys in alphabetical order, whatever order the body used.
  // Expected strings for parsed values are therefore sorted, while those for raw bodies follow the
  // server's own order.
  EXPECT_EQ(json::to_string(joining[0]), R"({"at":)" + std::to_string(now + 600'000'000) +
                                              R"(,"flow":"etl","kind":"delayed","project":"p","run_id":)" +
                                              std::to_string(soon) + R"(,"run_name":"run","schedule_id":null})");
  EXPECT_EQ(json::to_string(v.at("paused_loops")),
            R"([{"flow":"etl","project":"p","reason":"paused","schedule_id":77,"until":null}])");
}

// A failed run waiting for its retry joins the line at the retry's time stored with its state,
// in the queue view and in its flow's upcoming list; its scheduled time (the fire it has run for,
// or one ahead) does not count for it.
TEST_F(Full, RunWaitingForItsRetryJoinsAtTheRetryTimeItsStateHolds) {
  const auto f = flow("p", "etl");
  serve();
  const auto now = wall_now();
  // Stores a run with one scheduled time and then moves it to AwaitingRetry with another time in
  // its details, so a test can tell which of the two the server reads. This goes to the store
  // only: nothing is put in the index or the queue.
  auto waiting_retry = [&](std::int64_t scheduled, std::int64_t retry_at) {
    const auto id = run(f, StateType::Scheduled, scheduled);
    auto retry = State::named(tolvane_core::StateName::AwaitingRetry);
    retry.details["retry_at"] = retry_at;
    EXPECT_TRUE(tolvane_store::transition_run(*store, id, retry, true));
    return id;
  };
  const auto retrying = waiting_retry(now - 5'000'000, now + 60'000'000);
  (void)waiting_retry(now - 5'000'000, now + 7'200'000'000);  // beyond the hour
  (void)waiting_retry(now + 30'000'000, now + 7'300'000'000);  // its fire is within the hour, its retry is not
  (void)waiting_retry(now - 5'000'000, now - 1'000'000);       // due: the retry timer's to queue
  // The fifth run created here. Ids are handed out in order, so the runs before it are retrying,
  // retrying + 1, retrying + 2 and retrying + 3, which the last check relies on.
  const auto soon = run(f, StateType::Scheduled, now + 600'000'000);

  auto v = parse(get("/api/queue").body).as_object();
  const auto& joining = v.at("joining").as_array();
  ASSERT_EQ(joining.size(), 2u) << json::to_string(v.at("joining"));
  // The time shown is one minute ahead, from retry_at, and not the scheduled time five seconds
  // ago. The kind is "retry", where a run that only waits for its scheduled time is "delayed".
  EXPECT_EQ(json::to_string(joining[0]), R"({"at":)" + std::to_string(now + 60'000'000) +
                                              R"(,"flow":"etl","kind":"retry","project":"p","run_id":)" +
                                              std::to_string(retrying) + R"(,"run_name":"run","schedule_id":null})");
  EXPECT_EQ(joining[1].as_object().at("run_id").as_int(), soon);
  EXPECT_EQ(joining[1].as_object().at("kind").as_string(), "delayed");

  // The upcoming list: by the time each run waits for, the retries beyond the hour included.
  auto upcoming = parse(get("/api/flows/" + std::to_string(f) + "/upcoming").body).as_array();
  std::vector<std::int64_t> ids;
  for (const auto& item : upcoming) ids.push_back(item.as_object().at("id").as_int());
  // By waiting time the order is 60 s (retrying), 600 s (soon), 7,200 s (retrying + 1) and 7,300 s
  // (retrying + 2). The last of these would come first by its scheduled time of 30 s. The run
  // already due, retrying + 3, is not upcoming and is left out.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{retrying, soon, retrying + 1, retrying + 2}));
}

// A run moved to wait for its retry through the transition endpoint waits until the time its
// state holds, the retry delay when the move gives none: the time is stored with the state, the
// run joins the line as a retry then, and the retry timer, not the move, queues it.
TEST_F(Full, MoveToAwaitingRetryJoinsTheLineAtItsRetryTime) {
  const auto f = flow("p", "etl", R"({"resources":{"db":1}})");
  serve();
  // Moves a run through the endpoint and returns the retry_at the answer holds. `details` is
  // pasted into the body as it stands, so it must be the text of a JSON object.
  auto move_to_retry = [&](std::int64_t id, const std::string& details) {
    auto moved = post_json("/api/runs/" + std::to_string(id) + "/transition",
                           R"({"type":"Scheduled","name":"AwaitingRetry","message":"boom","details":)" + details + "}");
    EXPECT_EQ(moved.status, 200) << moved.body;
    const auto answered = parse(moved.body);
    const auto& d = answered.as_object().at("state").as_object().at("details").as_object();
    EXPECT_TRUE(d.contains("retry_at")) << moved.body;
    // A missing time becomes 0 instead of an exception, and the callers' comparisons then fail
    // with a readable value.
    return d.contains("retry_at") ? d.at("retry_at").as_int() : 0;
  };
  // Looks through the pending timers for the one that will queue this run again, and gives the
  // time it is set for, or nothing when no such timer is armed. A waiting retry is armed under the
  // kind CrashRerun.
  auto armed_at = [&](std::int64_t id) -> std::optional<std::int64_t> {
    for (const auto& [at, ev] : state->timer.pending())
      if (ev == TimerEvent{TimerKind::CrashRerun, id}) return at;
    return std::nullopt;
  };

  const auto unsaid = run(f, StateType::Paused);
  track(unsaid);
  const auto before = wall_now();
  const auto delayed = move_to_retry(unsaid, "{}");
  // The queue is read before the clock. If `checked` is still earlier than the retry time, the
  // reading was too, and the run must not have been queued. On a slow machine the timer may
  // already have queued it, and then the check is skipped.
  const bool queued = state->supervisor->run_queued(unsaid);
  const auto checked = wall_now();
  // With no time given the server picks one, and it must be at least one second after the request
  // began. No upper bound is set.
  EXPECT_GE(delayed - before, 1'000'000);
  EXPECT_EQ((**store->get_run(unsaid)).state.details.at("retry_at").as_int(), delayed);
  if (checked < delayed) {
    EXPECT_FALSE(queued);
  }

  const auto later = run(f, StateType::Paused);
  track(later);
  // Thirty minutes ahead: within the hour, so the run is listed as joining, and far enough away
  // that its timer cannot fire during the test.
  const auto due = wall_now() + 1'800'000'000;
  EXPECT_EQ(move_to_retry(later, R"({"retry_at":)" + std::to_string(due) + "}"), due);
  EXPECT_FALSE(state->supervisor->run_queued(later));
  EXPECT_EQ(armed_at(later), std::optional<std::int64_t>(due));
  const auto v = parse(get("/api/queue").body).as_object();
  // Searches for the run by id instead of comparing the whole list, because the first run may
  // still be waiting or may have moved into line by now.
  bool listed = false;
  for (const auto& j : v.at("joining").as_array()) {
    const auto& o = j.as_object();
    if (o.at("run_id").as_int() != later) continue;
    listed = true;
    EXPECT_EQ(o.at("kind").as_string(), "retry");
    EXPECT_EQ(o.at("at").as_int(), due);
  }
  EXPECT_TRUE(listed) << json::to_string(v.at("joining"));
  for (const auto& e : v.at("in_line").as_array()) EXPECT_NE(e.as_object().at("run_id").as_int(), later);
}

// A resumed run waits from its resume, not from its creation: it joined the line again then.
TEST_F(Full, AResumedRunHasWaitedSinceItsResume) {
  const auto f = flow("p", "etl", R"({"resources":{"db":1}})");
  serve();
  const auto id = run(f, StateType::Scheduled);
  // Makes the run an hour old before track() reads the row. A wait counted from creation would
  // then be at least 3,600,000,000 microseconds, far above the bound checked at the end.
  exec("UPDATE run SET created_at = " + std::to_string(wall_now() - 3'600'000'000LL) +
       " WHERE id = " + std::to_string(id));
  track(id);
  auto paused = State::make(StateType::Paused);
  paused.details["index"] = 0;
  // Walks the run through Running to Paused, using the server's own transition and not the store
  // helper. Each step must be Applied, since the resume below needs a run that is really paused.
  for (auto s : {State::make(StateType::Running), paused}) {
    auto moved = state->transition_run(id, std::move(s), false);
    ASSERT_TRUE(moved && std::holds_alternative<Applied>(*moved));
  }
  // Shows that the run is out of line before the resume, so finding it queued afterwards is the
  // work of the resume.
  ASSERT_FALSE(state->supervisor->run_queued(id));

  // Taken before the resume is sent, while `asked` is taken after the view has been read. The true
  // wait lies within that span: if the two are 40 ms apart, waited_us may be at most 40,000.
  const auto resumed_at = wall_now();
  auto r = post_json("/api/runs/" + std::to_string(id) + "/resume", R"({"input":"go"})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(state->supervisor->run_queued(id));  // the empty pool "db" keeps it in line
  const auto v = parse(get("/api/queue").body).as_object();
  const auto asked = wall_now();
  const auto& line = v.at("in_line").as_array();
  ASSERT_EQ(line.size(), 1u) << json::to_string(v.at("in_line"));
  const auto& e = line[0].as_object();
  EXPECT_EQ(e.at("run_id").as_int(), id);
  EXPECT_GE(e.at("waited_us").as_int(), 0);
  EXPECT_LE(e.at("waited_us").as_int(), asked - resumed_at);
}

// ---------------------------------------------------------------- scheduler pause

TEST_F(Full, PauseEndpointsSetRenewAndEndTheGlobalPause) {
  const auto f = flow("p", "etl", R"({"resources":{"db":1}})");
  serve();
  // The complete answer of a scheduler that is not paused. The test compares with it after every
  // refusal and every end of a pause, so a leftover reason, end time or held count would show.
  const std::string idle = R"({"paused":false,"since":null,"reason":null,"until":null,"suppress_rules":false,"held":0})";
  EXPECT_EQ(get("/api/scheduler").body, idle);
  EXPECT_EQ(call("POST", "/api/scheduler/resume").body, idle);

  // Refusals leave the pause alone.
  auto text = call("POST", "/api/scheduler/pause", "x", {"Host: 127.0.0.1", "Content-Type: text/plain"});
  EXPECT_EQ(text.status, 415);
  auto blank = call("POST", "/api/scheduler/pause", "", {"Host: 127.0.0.1", kJsonType});
  EXPECT_EQ(blank.status, 400);
  // Zero and negative values are not times. A positive time in the past is accepted, as the pause
  // with until=1 further down shows.
  for (const std::string body : {R"({"until":0})", R"({"until":-5})"}) {
    auto r = post_json("/api/scheduler/pause", body);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, R"({"error":"until must be a time in microseconds"})");
  }
  auto twice = post_json("/api/scheduler/pause", R"({"reason":"a","reason":"b"})");
  EXPECT_EQ(twice.status, 422);
  EXPECT_NE(twice.body.find("duplicate field `reason`"), std::string::npos) << twice.body;
  // The array form gives the fields by position, as reason, until and suppress_rules, so a fourth
  // element belongs to no field.
  auto four = post_json("/api/scheduler/pause", R"(["a",null,true,1])");
  EXPECT_NE(four.status, 200) << four.body;
  EXPECT_EQ(get("/api/scheduler").body, idle);

  // No Content-Type: any body is ignored and the defaults apply.
  auto bare = call("POST", "/api/scheduler/pause", "{not json", {"Host: 127.0.0.1"});
  ASSERT_EQ(bare.status, 200) << bare.body;
  auto first = parse(bare.body).as_object();
  EXPECT_TRUE(first.at("paused").as_bool());
  EXPECT_TRUE(first.at("reason").is_null());

  // Held runs: Scheduled, due, without an engine and not skipped by a person.
  const auto now = wall_now();
  // Only this run is held. The others each miss one condition: one is ahead of its time, one has
  // no scheduled time, one was skipped, and one has an engine.
  const auto due = run(f, StateType::Scheduled, now - 60'000'000);
  const auto ahead = run(f, StateType::Scheduled, now + 600'000'000);
  const auto untimed = run(f);
  const auto skipped = run(f, StateType::Scheduled, now - 60'000'000);
  const auto engined = run(f, StateType::Scheduled, now - 60'000'000);
  auto skip_state = State::make(StateType::Scheduled);
  skip_state.details = json::Object{{"skip", json::Value("user")}};
  ASSERT_TRUE(tolvane_store::transition_run(*store, skipped, skip_state, true));
  for (auto id : {due, ahead, untimed, skipped, engined}) track(id);
  // No engine is started in these tests, so the pid is written into the index by hand. It has to
  // follow track(), which creates the entry being changed.
  state->index.with_write([&](ActiveIndex::Inner& in) { in.runs[engined].engine_pid = 4242; });

  // Renewing keeps `since` and takes the new fields; the array form and trimming.
  auto renewed = post_json("/api/scheduler/pause", R"(["  upgrade window ",null,true])");
  ASSERT_EQ(renewed.status, 200);
  // `since` is still the value from the first pause, the reason has lost its outer spaces, and
  // held is 1 for `due` alone.
  EXPECT_EQ(renewed.body, R"({"paused":true,"since":)" + std::to_string(first.at("since").as_int()) +
                              R"(,"reason":"upgrade window","until":null,"suppress_rules":true,"held":1})");
  // A reason of spaces only counts as none, and it replaces the earlier "upgrade window" instead
  // of keeping it. The unknown field does no harm.
  auto spaces = post_json("/api/scheduler/pause", R"({"reason":"   ","unknown":1})");
  EXPECT_TRUE(parse(spaces.body).as_object().at("reason").is_null());

  auto resumed = call("POST", "/api/scheduler/resume");
  EXPECT_EQ(resumed.body, idle);

  // A pause with an end ends by itself once the scheduler handles its end (one in the past as
  // soon as it can: the answer may already show it ended).
  auto past = post_json("/api/scheduler/pause", R"({"until":1})");
  ASSERT_EQ(past.status, 200);
  EXPECT_TRUE(past.body == idle || past.body.find(R"("until":1,)") != std::string::npos) << past.body;
  // Polls up to 200 times with 50 ms between, which makes 10 s. The scheduler ends the pause on
  // its own thread of work, so the test cannot know the exact moment.
  for (int i = 0; i < 200 && get("/api/scheduler").body != idle; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(get("/api/scheduler").body, idle) << "waited 10 s for the pause with until=1 to end";
  // One and a half seconds ahead: long enough for the answer to still show the pause, short enough
  // to wait for its end.
  const std::string until = std::to_string(wall_now() + 1'500'000);
  auto brief = post_json("/api/scheduler/pause", R"({"until":)" + until + "}");
  ASSERT_EQ(brief.status, 200);
  EXPECT_NE(brief.body.find(R"("paused":true)"), std::string::npos) << brief.body;
  EXPECT_NE(brief.body.find(R"("until":)" + until + ","), std::string::npos) << brief.body;
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = get("/api/scheduler").body == idle;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ended) << "waited 10 s for the pause with until=1 to end by itself";
}

// ---------------------------------------------------------------- projects

TEST_F(Full, ProjectListAndPreview) {
  serve();
  EXPECT_EQ(get("/api/projects").body, "[]");
  // The served flows are passed in when a server starts, so the first server is stopped and
  // dropped before another is started on the same store with project b served.
  server->stop();
  server.reset();

  const auto b = flow("b", "served");
  const auto a = flow("a", "x");
  const auto big_b = flow("B", "y");
  const auto foo = flow("foo", "z");
  serve({b});
  const auto started = run(a, StateType::Running);
  (void)run(big_b);
  track(started);
  // Three rules to tell which ones concern project foo: one names it under "when", one only under
  // "unless", and one names another project.
  EXPECT_TRUE(tolvane_store::upsert_rule(*store, {std::nullopt, "w", true, "ui", std::nullopt,
                                                  R"({"when":{"events":["run.failed"],"project":"foo"},"do":[]})"}));
  EXPECT_TRUE(tolvane_store::upsert_rule(*store, {std::nullopt, "u", true, "ui", std::nullopt,
                                                  R"({"when":{},"do":[],"unless":{"project":"foo"}})"}));
  EXPECT_TRUE(tolvane_store::upsert_rule(*store, {std::nullopt, "o", true, "ui", std::nullopt,
                                                  R"({"when":{"project":"other"},"do":[]})"}));

  auto list = parse(get("/api/projects").body).as_array();
  std::vector<std::string> names;
  for (const auto& p : list) names.push_back(p.as_object().at("name").as_string());
  // The served project b leads, and the others follow in byte order, where "B" (66) comes before
  // "a" (97). Sorting without regard to case would put a first.
  EXPECT_EQ(names, (std::vector<std::string>{"b", "B", "a", "foo"}));
  auto first = json::to_string(list[0]);
  EXPECT_EQ(first, R"({"flows":1,"last_run_at":null,"live_flows":1,"name":"b","runs":0,"served":true})");
  auto pa = list[2].as_object();
  EXPECT_FALSE(pa.at("last_run_at").is_null());
  EXPECT_EQ(pa.at("runs").as_int(), 1);

  // Project names are matched with their case, so Foo is not foo.
  auto missing = get("/api/projects/Foo");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"project Foo not found"})");
  // matching_rules is 2: the rule with foo under "when" and the one with foo under "unless". The
  // rule for project "other" is not counted.
  EXPECT_EQ(get("/api/projects/foo").body,
            R"({"name":"foo","flows":1,"runs":0,"schedules":0,"backfills":0,"events":0,"matching_rules":2,"served":false,"active_runs":0})");
  EXPECT_EQ(parse(get("/api/projects/a").body).as_object().at("active_runs").as_int(), 1);
  (void)foo;
}

TEST_F(Full, ProjectDeletionRefusalsAndTheRowsItRemoves) {
  const auto served = flow("srv", "f");
  const auto doomed = flow("gone", "etl", R"({"resources":{"db":1}})");
  const auto doomed2 = flow("gone", "load", R"({"resources":{"db":1}})");
  const auto kept = flow("keep", "etl");
  serve({served});

  // The project asked for does not exist, so a 503 here also shows that the reset is checked
  // before the project is looked up. The same request gives "not found" once the flag is cleared.
  state->resetting = true;
  auto reset = call("DELETE", "/api/projects/nope");
  EXPECT_EQ(reset.status, 503);
  EXPECT_EQ(reset.body, R"({"error":"the database is being reset; try again in a moment"})");
  state->resetting = false;
  EXPECT_EQ(call("DELETE", "/api/projects/nope").body, R"({"error":"project nope not found"})");
  auto s = call("DELETE", "/api/projects/srv");
  EXPECT_EQ(s.status, 409);
  EXPECT_EQ(s.body, R"({"error":"project srv is served by this server; serve another directory before removing it","reason":"served"})");

  const auto running = run(doomed, StateType::Running);
  track(running);
  const auto waiting1 = run(doomed), waiting2 = run(doomed2);
  track(waiting1, true);
  track(waiting2, true);
  auto busy = call("DELETE", "/api/projects/gone");
  EXPECT_EQ(busy.status, 409);
  // Only the Running run counts as in progress. The two Scheduled runs waiting in line do not
  // block a deletion, and the refusal must leave them in line.
  EXPECT_EQ(busy.body, R"({"active_runs":1,"error":"project gone has 1 run(s) in progress; cancel them or let them finish first","reason":"active_runs"})");
  EXPECT_TRUE(pool_of(*state)->queued(waiting1));

  // Done: only Scheduled runs left; 12,000 log lines go in three batches.
  ASSERT_TRUE(tolvane_store::transition_run(*store, running, State::make(StateType::Completed), true));
  // The transition above changed only the store, so the index is told by hand, under the state the
  // run had when it was tracked.
  state->index.remove_run(running, State::make(StateType::Running), doomed);
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
       "INSERT INTO log (run_id, level, logger, timestamp, message) SELECT " + std::to_string(waiting1) +
       ", 20, 'x', i, 'line' FROM n");
  // A run, a log line and a variable outside the project, which the deletion must leave alone.
  const auto kept_run = run(kept);
  exec("INSERT INTO log (run_id, level, logger, timestamp, message) VALUES (" + std::to_string(kept_run) +
       ", 20, 'x', 1, 'stays')");
  ASSERT_TRUE(tolvane_store::set_variable(*store, "v", "1", "[]", false));

  // The newest sequence number before the deletion. Every event still in the backlog afterwards
  // must be newer than this.
  const auto before_delete = state->stream.latest();
  auto done = call("DELETE", "/api/projects/gone");
  ASSERT_EQ(done.status, 200) << done.body;
  // Nothing from before the deletion stays replayable on the live stream.
  for (const auto& e : state->stream.backlog()) EXPECT_GT(e->seq, before_delete) << e->kind;
  // The supervision pass may have noted either waiting run as waiting for its resource before the
  // deletion (one run event each); whatever the runs had is removed with them.
  auto removed = parse(done.body);
  const auto events = removed.as_object().at("events").as_int();
  EXPECT_TRUE(events >= 0 && events <= 2) << done.body;
  // The number of events depends on timing, so it is checked as a range and then taken out, which
  // lets the rest be compared exactly. The 3 runs are the completed one and the two that were
  // waiting.
  removed.as_object().erase("events");
  EXPECT_EQ(json::to_string(removed), R"({"artifacts":0,"backfills":0,"flows":2,"logs":12000,"rules":0,"runs":3,"schedules":0,"task_runs":0,"variables":0})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM event WHERE flow_id IN (" + std::to_string(doomed) + "," + std::to_string(doomed2) + ")"), 0);
  EXPECT_FALSE(pool_of(*state)->queued(waiting1));
  EXPECT_FALSE(pool_of(*state)->queued(waiting2));
  EXPECT_EQ(count("SELECT COUNT(*) FROM flow WHERE project = 'gone'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM run WHERE flow_id IN (" + std::to_string(doomed) + "," + std::to_string(doomed2) + ")"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM log"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM variable"), 1);
  EXPECT_EQ(get("/api/projects/gone").status, 404);
  EXPECT_EQ(get("/api/projects/keep").status, 200);
  int published = 0;
  for (const auto& e : state->stream.backlog())
    if (e->kind == "flow.registered" && e->data.find(R"("deleted":true)") != std::string::npos) ++published;
  // One event for each of the two deleted flows, "etl" and "load".
  EXPECT_EQ(published, 2);
}

TEST_F(Full, AFailedOrRefusedDeletionLeavesTheProjectWholeAndWorking) {
  const auto f = flow("p", "etl", R"({"resources":{"db":1}})");
  serve();
  const auto queued = run(f);
  track(queued, true);
  const auto later = run(f, StateType::Scheduled, wall_now() + 3'600'000'000);
  track(later);
  Scheduler::Row row;
  // This schedule and the queued run are what the server holds in memory for the project. Both are
  // looked up again after each deletion that does not go through.
  row.id = 5;
  row.flow_id = f;
  row.schedule.kind = tolvane_core::schedule::Continuous{};
  row.active = false;
  scheduler_of(*state)->put(row);
  exec("INSERT INTO log (run_id, level, logger, timestamp, message) VALUES (" + std::to_string(queued) +
       ", 20, 'x', 1, 'a')");

  // The last command fails: nothing of the project is lost from memory.
  exec("CREATE TRIGGER no_flow_delete BEFORE DELETE ON flow BEGIN SELECT RAISE(ABORT, 'flows are kept'); END");
  auto failed = call("DELETE", "/api/projects/p");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"flows are kept"})");
  EXPECT_TRUE(pool_of(*state)->queued(queued)) << "the Scheduled run in line was not queued again";
  EXPECT_TRUE(scheduler_of(*state)->get_row(5)) << "the schedule was not loaded again";
  EXPECT_EQ(count("SELECT COUNT(*) FROM run WHERE flow_id = " + std::to_string(f)), 2);
  exec("DROP TRIGGER no_flow_delete");

  // A run that starts while the deletion runs (here: when its logs go) refuses it inside the
  // deleting transaction.
  exec("INSERT INTO log (run_id, level, logger, timestamp, message) VALUES (" + std::to_string(queued) +
       ", 20, 'x', 2, 'b')");
  // The trigger fires only if a log row is deleted, hence the fresh line inserted just before: the
  // first attempt may already have removed the older one. It turns `later` into a Running run
  // after the deletion has begun.
  exec("CREATE TRIGGER start_meanwhile AFTER DELETE ON log BEGIN UPDATE run SET state_type = 'Running' WHERE id = " +
       std::to_string(later) + "; END");
  auto refused = call("DELETE", "/api/projects/p");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"active_runs":1,"error":"project p has 1 run(s) in progress; cancel them or let them finish first","reason":"active_runs"})");
  // The flow and both runs are still there, so finding a run in progress undid the removal of
  // these rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM flow WHERE project = 'p'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM run WHERE flow_id = " + std::to_string(f)), 2);
  EXPECT_TRUE(pool_of(*state)->queued(queued));
  EXPECT_TRUE(scheduler_of(*state)->get_row(5));
}

TEST_F(Full, DeletingALargeProjectRemovesEveryRowWhileTheServerAnswers) {
  const auto big = flow("big", "etl");
  const auto other = flow("other", "etl");
  // Rows are inserted by SQL before the server starts: 10,000 finished runs, then ten log lines
  // for each run, then one event for each run.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
       "INSERT INTO run (external_id, flow_id, name, parameters, tags, state_type, state_name, state_timestamp, "
       "created_at, start_time) SELECT randomblob(16), " + std::to_string(big) +
       ", 'r', '{}', '[]', 'Completed', 'Completed', 1, 1, i FROM n");
  exec("INSERT INTO log (run_id, level, logger, timestamp, message) SELECT r.id, 20, 'x', k.i, 'line' FROM run r, "
       "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) SELECT i FROM n) k "
       "WHERE r.flow_id = " + std::to_string(big));
  exec("INSERT INTO event (external_id, kind, timestamp, flow_id, payload) SELECT randomblob(16), "
       "'custom.x', 1, " + std::to_string(big) + ", '{}' FROM run WHERE flow_id = " + std::to_string(big));
  const auto keep = run(other, StateType::Completed);
  exec("INSERT INTO log (run_id, level, logger, timestamp, message) VALUES (" + std::to_string(keep) + ", 20, 'x', 1, 'k')");
  serve();
  // 10,000 runs with ten lines each, and the one line of the project that stays.
  ASSERT_EQ(count("SELECT COUNT(*) FROM log"), 100'001);

  std::atomic<bool> deleting{true};
  std::atomic<int> answered{0}, wrong{0};
  // Keeps asking for the other project until the deletion has been answered. No ASSERT may stand
  // between here and join(): it would leave the test with the thread still joinable, which ends
  // the whole program.
  std::thread reader([&] {
    while (deleting.load()) {
      auto r = get("/api/projects/other");
      (r.status == 200 ? answered : wrong)++;
    }
  });
  // A generous bound for a loaded machine: the deletion is many committed batches.
  auto dc = testhttp::Conn::tcp(server->addr().port);
  testhttp::Reply done;
  // Waits up to 120,000 ms for the reply. If sending fails, `done` keeps its initial value and the
  // status check after the join reports it.
  if (dc.send(testhttp::request("DELETE", "/api/projects/big"))) done = dc.read_reply(false, 120'000);
  // Must be cleared before join(), or the reader would never leave its loop.
  deleting = false;
  reader.join();
  ASSERT_EQ(done.status, 200) << done.body;
  auto counts = parse(done.body).as_object();
  EXPECT_EQ(counts.at("runs").as_int(), 10'000);
  EXPECT_EQ(counts.at("logs").as_int(), 100'000);
  EXPECT_EQ(counts.at("events").as_int(), 10'000);
  // At least one request was answered while the reader ran, and none got a status other than 200,
  // so the deletion did not shut out other requests.
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM run"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM log"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM event WHERE flow_id = " + std::to_string(big)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM flow"), 1);
}

}  // namespace
