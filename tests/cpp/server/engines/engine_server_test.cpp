// The engine pool wired into a real started server with a real store: runs queued by the
// lifecycle are handed to spawned engine processes (a shell engine speaking the protocol with
// curl, started through the configured interpreter), reported on, crashed when their engine is
// killed, failed when the engine cannot import its module, and requeued when an engine asks for
// work again without ending its run.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/id.hpp"
#include "core/json/json.hpp"
#include "fixture.hpp"
#include "server/runs/dispatch.hpp"
#include "server/engines/engine_host.hpp"
#include "server/server.hpp"
#include "server/state.hpp"
#include "server/engines/supervisor.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

extern char** environ;

namespace {

using namespace tolvane_server;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace w = tolvane_store::writer;
namespace json = tolvane_core::json;
using tolvane_core::State;
using tolvane_core::StateType;
using testsrv::wait_for;

// Started as "<python> -m tolvane.engine --engine-id ID --source-dir S --module M". Finds the
// server through the discovery file and appends what happens to $ENGINE_TEST_DIR/log.
// ENGINE_MODE: complete (report once per run, then wait until the test has ended the run with
// this engine's lease), hang (keep the run), stubborn (keep the run and outlive SIGTERM), fail
// (report an import
// failure and exit), reask (ask for work again without ending the run, then keep it).
const char* kEngine = R"SH(#!/bin/sh
id="$4"; src="$6"; mod="$8"
log="$ENGINE_TEST_DIR/log"
i=0
while [ ! -s "$TOLVANE_HOME/server.json" ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done
port=$(sed -n 's/.*"port": \([0-9]*\).*/\1/p' "$TOLVANE_HOME/server.json")
url="http://127.0.0.1:$port"
post() { curl -s -o "$ENGINE_TEST_DIR/$id.body" -w '%{http_code}' -H 'Content-Type: application/json' "$@"; }
if [ "$ENGINE_MODE" = fail ]; then
  code=$(post -d "{\"engine_id\":\"$id\",\"source_dir\":\"$src\",\"module\":\"$mod\",\"traceback\":\"Traceback (most recent call last):\\r\\n  File \\\"x.py\\\"\\r\\nImportError: no module named etl\\n\\n   \"}" "$url/api/engine/failed")
  echo "failed $code $(cat "$ENGINE_TEST_DIR/$id.body")" >> "$log"
  exit 1
fi
seen=""
while :; do
  ans=$(curl -s -H 'Content-Type: application/json' -d "{\"engine_id\":\"$id\",\"pid\":$$,\"source_dir\":\"$src\",\"module\":\"$mod\",\"wait_ms\":500}" "$url/api/engine/work") || exit 1
  case "$ans" in *'"exit":true'*) echo "exit $id" >> "$log"; exit 0;; esac
  run=$(echo "$ans" | sed -n 's/.*"run_id":\([0-9]*\).*/\1/p')
  lease=$(echo "$ans" | sed -n 's/.*"lease":\([0-9]*\).*/\1/p')
  [ -z "$run" ] && continue
  echo "handed $id $run $lease" >> "$log"
  printf '%s' "$ans" > "$ENGINE_TEST_DIR/item.$run"
  case "$ENGINE_MODE" in
    hang) sleep 60 & wait $!;;
    stubborn) trap 'echo "term $id" >> "$log"' TERM; while :; do sleep 60 & wait $!; done;;
    reask) if [ "$seen" = "$run" ]; then sleep 60 & wait $!; fi; seen="$run";;
    *) code=$(post -H "x-tolvane-lease: $lease" -d "{\"engine_id\":\"$id\",\"run_id\":$run,\"events\":[{\"kind\":\"custom\",\"seq\":1,\"name\":\"e2e.step\",\"payload\":{\"n\":1}}]}" "$url/api/engine/report")
       echo "reported $id $run $code $(cat "$ENGINE_TEST_DIR/$id.body")" >> "$log"
       # The test moves the run on with this engine's lease; the engine waits for that.
       i=0; while [ ! -e "$ENGINE_TEST_DIR/ended.$run" ] && [ $i -lt 750 ]; do sleep 0.02; i=$((i+1)); done;;
  esac
done
)SH";

std::vector<std::vector<std::string>> log_lines(const fs::path& p) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> ws;
    for (std::string wd; words >> wd;) ws.push_back(wd);
    if (!ws.empty()) out.push_back(std::move(ws));
  }
  return out;
}

struct ServedPool : ::testing::Test {
  testsrv::TempDir home, dir;
  std::shared_ptr<tolvane_store::Store> store;
  std::unique_ptr<Server> srv;
  std::int64_t flow_id = 0;

  void SetUp() override {
    auto opened = tolvane_store::Store::open(home.path);
    ASSERT_TRUE(opened);
    store = *opened;
    std::ofstream(dir.path / "python") << kEngine;
    fs::permissions(dir.path / "python", fs::perms::owner_all);
    ::setenv("ENGINE_TEST_DIR", dir.path.c_str(), 1);
  }
  void TearDown() override {
    if (!srv) return;
    auto pool = pool_of(*srv->state());
    for (auto& e : pool->engines_snapshot())
      if (e.child) (void)e.child->signal(SIGKILL);
    srv->stop();
    wait_for([&] { return pool->unreaped_children() == 0; }, 5s);
    ::unsetenv("ENGINE_MODE");
  }

  void make_flow(const std::string& options = "{}") {
    w::UpsertFlow f;
    f.project = "p";
    f.name = "f";
    f.module = "etl.daily";
    f.source_dir = (dir.path / "src").string();
    f.options = options;
    auto id = tolvane_store::upsert_flow_full(*store, f);
    ASSERT_TRUE(id);
    flow_id = *id;
  }
  // A due run in the store; the start-up reconciliation queues it.
  std::int64_t stored_run() {
    w::CreateRun r;
    r.flow_id = flow_id;
    r.name = "run";
    r.state = State::make(StateType::Scheduled);
    auto id = tolvane_store::create_run_full(*store, r);
    EXPECT_TRUE(id);
    return id ? id->first : 0;
  }
  void start(const char* mode, const std::function<void(ServeConfig&)>& configure = {}) {
    ::setenv("ENGINE_MODE", mode, 1);
    ServeConfig cfg;
    cfg.home = home.path.string();
    cfg.port = 0;
    cfg.python = (dir.path / "python").string();
    cfg.max_engines = 1;
    cfg.fast_crash_rerun = true;
    if (configure) configure(cfg);
    auto s = Server::start_with(std::move(cfg), store, nullptr, nullptr, nullptr);
    ASSERT_TRUE(s) << s.error().text();
    srv = std::move(*s);
  }
  AppState& state() { return *srv->state(); }
  tolvane_core::Run run(std::int64_t id) {
    auto r = store->get_run(id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : tolvane_core::Run{};
  }
  // Log lines starting with `what`.
  std::vector<std::vector<std::string>> lines(const std::string& what) {
    std::vector<std::vector<std::string>> out;
    for (auto& l : log_lines(dir.path / "log"))
      if (l[0] == what) out.push_back(l);
    return out;
  }
  testhttp::Reply post(const std::string& path, const std::string& body, std::vector<std::string> headers = {}) {
    headers.insert(headers.begin(), {"Host: 127.0.0.1", "Content-Type: application/json"});
    auto c = testhttp::Conn::tcp(srv->addr().port);
    c.send(testhttp::request("POST", path, headers, body));
    return c.read_reply(false, 35000);
  }
};

TEST_F(ServedPool, QueuedRunIsHandedToASpawnedEngineReportedOnAndCompleted) {
  make_flow();
  const auto id = stored_run();
  start("complete");
  ASSERT_TRUE(wait_for([&] { return !lines("reported").empty(); }));
  auto handed = lines("handed");
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0][2], std::to_string(id));
  EXPECT_EQ(handed[0][3], "1");
  auto reported = lines("reported")[0];
  EXPECT_EQ(reported[3], "200");
  EXPECT_EQ(reported[4], R"({"applied":1,"skipped":0,"last_seq":1,"cancel":false})");

  auto row = run(id);
  std::ifstream item(dir.path / ("item." + std::to_string(id)));
  std::stringstream text;
  text << item.rdbuf();
  EXPECT_EQ(text.str(), R"({"run":{"kind":"run","run_id":)" + std::to_string(id) + R"(,"run_name":"run","external_id":")" +
                            row.external_id.to_string() +
                            R"(","project":"p","flow":"f","parameters":{},"options":{},"cancel_requested":false,)"
                            R"("pass":0,"checkpoints":[],"force":false,"report_seq":0,"payload":null,"lease":1},)"
                            R"("exit":false})");
  EXPECT_EQ(row.engine_id, handed[0][1]);
  EXPECT_EQ(row.host, "server");
  EXPECT_EQ(row.processor, 1);
  EXPECT_EQ(row.lease, 1);
  EXPECT_EQ(row.report_seq, 1);

  // A stale lease, and no lease at all, cannot report on the run.
  const std::string body = R"({"engine_id":"other","run_id":)" + std::to_string(id) + R"(,"events":[]})";
  const std::string stale = R"({"error":"stale lease 0: run )" + std::to_string(id) +
                            R"x( was handed to another engine (lease 1)","stale_lease":true})x";
  for (const auto& headers : {std::vector<std::string>{"x-tolvane-lease: 0"}, std::vector<std::string>{}}) {
    auto r = post("/api/engine/report", body, headers);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, stale);
  }

  // The engine's own transitions carry its lease; an older one is refused inside the write.
  auto old = state().transition_run(id, State::make(StateType::Running), false, 0);
  ASSERT_TRUE(old);
  ASSERT_TRUE(std::holds_alternative<Rejected>(*old));
  EXPECT_EQ(std::get<Rejected>(*old).reason, "stale_lease");
  EXPECT_EQ(std::get<Rejected>(*old).stored_lease, 1);
  for (auto t : {StateType::Running, StateType::Completed}) {
    auto r = state().transition_run(id, State::make(t), false, 1);
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::holds_alternative<Applied>(*r));
  }
  EXPECT_EQ(run(id).state.type, StateType::Completed);
  std::ofstream(dir.path / ("ended." + std::to_string(id))) << "";
  auto pool = pool_of(state());
  ASSERT_TRUE(wait_for([&] {
    auto es = pool->engines_snapshot();
    return es.size() == 1 && !es[0].current_run && es[0].runs_done == 1;
  }));
}

TEST_F(ServedPool, KilledEngineCrashesItsRunWhichIsArmedForARerun) {
  make_flow();
  const auto id = stored_run();
  start("hang");
  ASSERT_TRUE(wait_for([&] { return !lines("handed").empty(); }));
  auto r = state().transition_run(id, State::make(StateType::Running), false, 1);
  ASSERT_TRUE(r && std::holds_alternative<Applied>(*r));
  auto pool = pool_of(state());
  auto engines = pool->engines_snapshot();
  ASSERT_EQ(engines.size(), 1u);
  ASSERT_TRUE(engines[0].child);
  ASSERT_TRUE(engines[0].child->signal(SIGKILL));

  ASSERT_TRUE(wait_for([&] { return run(id).state.type == StateType::Crashed; }));
  EXPECT_EQ(run(id).state.message, "engine process exited unexpectedly");
  // The index lets the run go right after the store's commit.
  EXPECT_TRUE(wait_for([&] { return !state().index.get(id); }));
  // The rerun is armed (0.2 s with fast crash reruns); the crash handling arms it right after
  // the transition.
  EXPECT_TRUE(wait_for([&] {
    auto due = state().timer.pop_due(tolvane_core::now_micros() + 1'000'000);
    return std::any_of(due.begin(), due.end(),
                       [&](const Timer::Due& d) { return d.second == TimerEvent{TimerKind::CrashRerun, id}; });
  }));
  EXPECT_TRUE(wait_for([&] { return pool->unreaped_children() == 0; }));
}

TEST_F(ServedPool, RunOfAnEngineKilledBeforeRunningGoesToTheNextEngine) {
  make_flow();
  const auto id = stored_run();
  start("hang");
  ASSERT_TRUE(wait_for([&] { return lines("handed").size() == 1; }));
  auto pool = pool_of(state());
  auto engines = pool->engines_snapshot();
  ASSERT_EQ(engines.size(), 1u);
  ASSERT_TRUE(engines[0].child->signal(SIGKILL));

  // The run never started: no crash, the next engine is handed it under the next lease.
  ASSERT_TRUE(wait_for([&] { return lines("handed").size() == 2; })) << "the run was not handed on";
  const auto handed = lines("handed");
  EXPECT_NE(handed[1][1], handed[0][1]);
  EXPECT_EQ(handed[1][2], std::to_string(id));
  EXPECT_EQ(handed[1][3], "2");
  const auto r = run(id);
  EXPECT_EQ(r.state.type, StateType::Scheduled);
  EXPECT_EQ(r.attempt, 0) << "counted as a crash";
}

TEST_F(ServedPool, CancelOfAStubbornEngineEscalatesFromTermToKill) {
  make_flow();
  const auto id = stored_run();
  start("stubborn", [](ServeConfig& c) { c.cancel_grace_secs = 1; });
  ASSERT_TRUE(wait_for([&] { return !lines("handed").empty(); }));
  auto r = state().transition_run(id, State::make(StateType::Running), false, 1);
  ASSERT_TRUE(r && std::holds_alternative<Applied>(*r));
  r = state().transition_run(id, State::make(StateType::Cancelling), false);
  ASSERT_TRUE(r && std::holds_alternative<Applied>(*r));
  ASSERT_TRUE(wait_for([&] { return run(id).state.type == StateType::Cancelled; }));
  EXPECT_EQ(run(id).state.message, "killed");
  EXPECT_EQ(lines("term").size(), 1u);  // one polite stop before the kill
  auto pool = pool_of(state());
  EXPECT_TRUE(wait_for([&] { return pool->engines_snapshot().empty() && pool->unreaped_children() == 0; }));
}

TEST_F(ServedPool, ReportsHeartbeatsAndLocalPathsOfAHandedRun) {
  make_flow();
  const auto id = stored_run();
  start("hang");
  ASSERT_TRUE(wait_for([&] { return !lines("handed").empty(); }));
  const std::string rid = std::to_string(id);
  const std::string task = tolvane_core::new_id().to_string();
  auto state_json = [](const char* type, const char* name) {
    return std::string(R"({"type":")") + type + R"(","name":")" + name + R"(","timestamp":1})";
  };
  const std::string report = R"({"engine_id":"e","run_id":)" + rid + R"(,"events":[)"
                             R"({"kind":"task_run_created","seq":1,"external_id":")" + task +
                             R"(","name":"load","task_key":"load","dynamic_key":"load-0"},)"
                             R"({"kind":"task_run_transition","seq":2,"external_id":")" + task + R"(","state":)" +
                             state_json("Pending", "Pending") + R"(},)"
                             R"({"kind":"task_run_transition","seq":3,"external_id":")" + task + R"(","state":)" +
                             state_json("Running", "Running") + R"(},)"
                             R"({"kind":"task_run_transition","seq":4,"external_id":")" + task + R"(","state":)" +
                             state_json("Completed", "Cached") + R"(}]})";
  auto first = post("/api/engine/report", report, {"x-tolvane-lease: 1"});
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"applied":4,"skipped":0,"last_seq":4,"cancel":false})");
  auto again = post("/api/engine/report", report, {"x-tolvane-lease: 1"});
  EXPECT_EQ(again.body, R"({"applied":0,"skipped":4,"last_seq":4,"cancel":false})");

  auto names = store->with_reader([&](tolvane_store::Connection& c) {
    std::vector<std::string> out;
    auto st = c.prepare("SELECT kind FROM event WHERE kind LIKE 'task_run.%' ORDER BY id");
    while (st && *st->step()) out.emplace_back(st->column_text(0));
    return std::expected<std::vector<std::string>, tolvane_store::StoreError>(out);
  });
  EXPECT_EQ(*names, (std::vector<std::string>{"task_run.running", "task_run.cached"}));
  auto counts = state().index.counts(std::nullopt);
  EXPECT_EQ(counts.task_runs["Completed"], 1);
  EXPECT_EQ(counts.task_runs["Running"], 0);

  auto beat = post("/api/engine/heartbeat", R"({"engine_id":"e","run_id":)" + rid + "}", {"x-tolvane-lease: 1"});
  EXPECT_EQ(beat.body, R"({"active":true,"cancel":false})");
  EXPECT_EQ(post("/api/engine/heartbeat", R"({"engine_id":"e","run_id":)" + rid + "}", {"x-tolvane-lease: 2"}).status,
            409);

  // The transition endpoint's check: no header passes without a lease, a stale one is refused.
  EXPECT_EQ(*check_lease(srv->state(), id, std::nullopt), std::nullopt);
  auto stale = check_lease(srv->state(), id, 3);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), ApiError::Kind::Conflict);
  EXPECT_EQ(stale.error().payload().dump(),
            R"j({"error":"stale lease 3: run )j" + std::to_string(id) +
                R"j( was handed to another engine (lease 1)","stale_lease":true})j");
  EXPECT_EQ(*check_lease(srv->state(), id, 1), 1);

  auto local = post("/api/engine/local-path", R"({"run_id":)" + rid + R"(,"path":"/data/out"})");
  EXPECT_EQ(local.status, 204);
  EXPECT_EQ(post("/api/engine/local-path", R"({"run_id":999999,"path":"/x"})").status, 204);
  auto payload = store->with_reader([&](tolvane_store::Connection& c) {
    auto st = c.prepare("SELECT payload FROM event WHERE kind = 'run.local_path_on_worker'");
    std::vector<std::string> out;
    while (st && *st->step()) out.emplace_back(st->column_text(0));
    return std::expected<std::vector<std::string>, tolvane_store::StoreError>(out);
  });
  ASSERT_EQ(payload->size(), 1u);
  EXPECT_NE((*payload)[0].find(R"("host":"server")"), std::string::npos);
  EXPECT_NE((*payload)[0].find(R"("path":"/data/out")"), std::string::npos);
}

TEST(ImportMessage, LastLineThatIsNotBlank) {
  struct Case {
    const char* traceback;
    const char* message;
  };
  for (Case c : {Case{"Traceback\n  File x\nImportError: no etl\n\n   ", "ImportError: no etl"},
                 Case{"Traceback\r\n  File x\r\nImportError: no etl\r\n", "ImportError: no etl"},
                 Case{"", "import failed"}, Case{" \n\t\n", "import failed"}, Case{"  one  ", "one"}})
    EXPECT_EQ(import_message(c.traceback), c.message) << c.traceback;
}

TEST_F(ServedPool, EngineThatCannotImportFailsTheQueuedRunsOfItsKey) {
  make_flow();
  const auto a = stored_run(), b = stored_run();
  start("fail");
  ASSERT_TRUE(wait_for([&] { return !lines("failed").empty(); }));
  auto l = lines("failed")[0];
  EXPECT_EQ(l[1], "200");
  EXPECT_EQ(l[2], R"({"failed_runs":[)" + std::to_string(a) + "," + std::to_string(b) + "]}");
  for (auto id : {a, b}) {
    auto row = run(id);
    EXPECT_EQ(row.state.type, StateType::Failed);
    EXPECT_EQ(row.state.message, "ImportError: no module named etl");
    ASSERT_TRUE(row.state.details.contains("traceback"));
  }
  auto f = store->get_flow(flow_id);
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->error, "ImportError: no module named etl");
  // The flow goes out on the live stream as the API shows it: its group defaults to the project.
  std::vector<std::string> published;
  for (const auto& e : state().stream.backlog())
    if (e->kind == "flow.registered" && e->key == std::to_string(flow_id)) published.push_back(e->data);
  ASSERT_EQ(published.size(), 1u);
  auto shown = json::parse(published[0]);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->find("group")->dump(), R"("p")");
  EXPECT_EQ(shown->find("live")->dump(), "false");
  EXPECT_EQ(shown->find("error")->dump(), R"("ImportError: no module named etl")");

  // A report naming an engine this pool does not know is one all the same: the flows of the
  // module get its message and go out again.
  ASSERT_TRUE(tolvane_store::set_flow_error(*store, flow_id, std::nullopt));
  auto reply = post("/api/engine/failed", R"({"engine_id":"engine-x-9","source_dir":")" + (dir.path / "src").string() +
                                              R"(","module":"etl.daily","traceback":"boom"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"failed_runs":[]})");
  f = store->get_flow(flow_id);
  EXPECT_EQ((*f)->error, "boom");
  published.clear();
  for (const auto& e : state().stream.backlog())
    if (e->kind == "flow.registered" && e->key == std::to_string(flow_id)) published.push_back(e->data);
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(json::parse(published[1])->find("error")->dump(), R"("boom")");
}

// The error a start failure gave a module's flows is cleared when an engine of that module and
// folder, started after the failure, asks for work: it has imported the module since. An engine
// that started before the failure proves nothing, another folder's failure stays, and so does an
// error of another kind set since (a schedule's); the mark is taken once.
TEST_F(ServedPool, AnEngineStartedAfterAStartFailureClearsItsImportError) {
  make_flow();
  const std::string src = (dir.path / "src").string(), other = (dir.path / "other").string();
  auto flow_in = [&](const std::string& name, const std::string& source_dir) {
    w::UpsertFlow f;
    f.project = "p";
    f.name = name;
    f.module = "etl.daily";
    f.source_dir = source_dir;
    auto id = tolvane_store::upsert_flow_full(*store, f);
    EXPECT_TRUE(id);
    return id ? *id : 0;
  };
  const auto scheduled = flow_in("g", src), elsewhere = flow_in("h", other);
  start("complete", [](ServeConfig& c) { c.max_engines = 4; });  // room for the engines below
  auto ask = [&](const std::string& engine_id) {
    auto r = post("/api/engine/work", R"({"engine_id":")" + engine_id + R"(","pid":4242,"source_dir":")" + src +
                                          R"(","module":"etl.daily","wait_ms":0})");
    EXPECT_EQ(r.body, R"({"run":null,"exit":false})") << engine_id;
  };
  auto fail = [&](const std::string& source_dir) {
    auto r = post("/api/engine/failed", R"({"engine_id":"engine-x-9","source_dir":")" + source_dir +
                                            R"(","module":"etl.daily","traceback":"Traceback\nSyntaxError: '(' was never closed\n"})");
    EXPECT_EQ(r.status, 200) << r.body;
  };
  auto error_of = [&](std::int64_t id) {
    auto f = store->get_flow(id);
    return f && *f ? (*f)->error : std::optional<std::string>("(no flow)");
  };
  auto published = [&](std::int64_t id) {
    std::size_t n = 0;
    for (const auto& e : state().stream.backlog()) n += e->kind == "flow.registered" && e->key == std::to_string(id);
    return n;
  };
  const std::optional<std::string> syntax = "SyntaxError: '(' was never closed";

  ask("engine-before");  // its engine record dates from before the failure
  fail(src);
  fail(other);
  ASSERT_TRUE(tolvane_store::set_flow_error(*store, scheduled, std::string("schedule: bad cron")));
  EXPECT_EQ(error_of(flow_id), syntax);
  ask("engine-before");
  EXPECT_EQ(error_of(flow_id), syntax);
  const auto before = published(flow_id);

  ask("engine-after");
  EXPECT_EQ(error_of(flow_id), std::nullopt);
  EXPECT_EQ(published(flow_id), before + 1);
  EXPECT_EQ(error_of(scheduled), "schedule: bad cron");
  EXPECT_EQ(error_of(elsewhere), syntax);
  ask("engine-after");
  ask("engine-later");
  EXPECT_EQ(published(flow_id), before + 1);
  EXPECT_EQ(error_of(elsewhere), syntax);
}

TEST_F(ServedPool, EngineAskingAgainWithoutEndingItsRunGetsItRequeuedWithoutLeakingUnits) {
  make_flow(R"({"max_concurrent":1})");
  const auto id = stored_run();
  start("reask");
  ASSERT_TRUE(wait_for([&] { return lines("handed").size() >= 2; }));
  auto handed = lines("handed");
  EXPECT_EQ(handed[0][2], std::to_string(id));
  EXPECT_EQ(handed[1][2], std::to_string(id));
  EXPECT_EQ(handed[0][3], "1");
  EXPECT_EQ(handed[1][3], "2");
  auto pool = pool_of(state());
  EXPECT_NEAR(pool->free_units("flow:p/f"), 0.0, 1e-9);  // held once, not twice
  EXPECT_EQ(run(id).state.type, StateType::Scheduled);
  EXPECT_EQ(pool->engine_for_run(id)->first, handed[1][1]);
}

// Without a token anyone may ask for work naming any pid: a cancel of the run it took never
// signals that pid. The cancel is asked through the engine protocol; an engine that does not
// stop the run in time is given up (its next work request is told to exit) and the run Cancelled.
TEST_F(ServedPool, CancelOfARunTakenWithSomeoneElsesPidSignalsNothing) {
  make_flow();
  pid_t other = 0;
  const char* argv[] = {"sleep", "30", nullptr};
  ASSERT_EQ(::posix_spawnp(&other, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  const auto id = stored_run();
  start("hang", [](ServeConfig& c) {
    c.cancel_grace_secs = 1;
    c.python = "/nonexistent/python";  // no engine of its own takes the run
    // Room for the pool's own start attempts beside the stranger: at a ceiling of one, a start
    // under way would make the stranger one engine too many, and it would be told to exit.
    c.max_engines = 2;
  });
  const std::string ask = R"({"engine_id":"engine-x","pid":)" + std::to_string(other) + R"(,"source_dir":")" +
                          (dir.path / "src").string() + R"(","module":"etl.daily","wait_ms":5000})";
  auto work = post("/api/engine/work", ask);
  ASSERT_EQ(work.status, 200);
  ASSERT_NE(work.body.find(R"("run_id":)" + std::to_string(id)), std::string::npos) << work.body;
  auto moved = state().transition_run(id, State::make(StateType::Running), false, 1);
  ASSERT_TRUE(moved && std::holds_alternative<Applied>(*moved));
  auto cancel = post("/api/runs/" + std::to_string(id) + "/cancel", "{}");
  ASSERT_LT(cancel.status, 300) << cancel.body;

  EXPECT_TRUE(wait_for([&] { return run(id).state.type == StateType::Cancelled; }));
  EXPECT_EQ(run(id).state.message, std::optional<std::string>("cancelled"));
  EXPECT_EQ(post("/api/engine/work", ask).body, R"({"run":null,"exit":true})");
  int status = 0;
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "the process was signalled";
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

TEST_F(ServedPool, RunOfAReusedPidThatStaysSilentIsCrashed) {
  make_flow();
  // A live process that is no engine of this server stands for a pid reused after a restart.
  pid_t other = 0;
  const char* argv[] = {"sleep", "30", nullptr};
  ASSERT_EQ(::posix_spawnp(&other, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  const auto id = stored_run();
  ASSERT_TRUE(tolvane_store::transition_run(*store, id, State::make(StateType::Running), false));
  ASSERT_TRUE(tolvane_store::set_run_engine(*store, id, other, "engine-1-0"));
  start("hang", [](ServeConfig& c) { c.heartbeat_secs = 1; });
  EXPECT_TRUE(wait_for([&] { return run(id).state.type == StateType::Crashed; }));
  // The process does not name the run's engine: the run is not adopted at all.
  EXPECT_EQ(run(id).state.message, std::optional<std::string>("server restarted while run was in progress"));
  EXPECT_EQ(::kill(other, 0), 0);  // the unrelated process was left alone
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

}  // namespace
