// The engine pool with real child processes: a shell script stands in for the interpreter and
// records how it was started; the supervision pass reaps, crashes and escalates cancels.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "core/json/write.hpp"
#include "fixture.hpp"
#include "server/engines/supervisor.hpp"

extern char** environ;

using namespace tolvane_server;
using testsrv::TempDir;
using testsrv::wait_for;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The stand-in engine: writes its arguments, environment, standard input, process group and a
// probe for a leaked descriptor to <dir>/<engine id>, starts a child of its own, then waits.
// ENGINE_IGNORE_TERM makes it (and its child) ignore SIGTERM.
const char* kScript = R"SH(#!/bin/sh
out="$ENGINE_TEST_DIR/$TOLVANE_ENGINE_ID"
[ -n "$ENGINE_IGNORE_TERM" ] && trap '' TERM
sleep 60 &
kid=$!
{
  echo "args=$*"
  echo "token=${TOLVANE_TOKEN-<unset>}"
  echo "home=$TOLVANE_HOME"
  echo "id=$TOLVANE_ENGINE_ID"
  echo "unbuffered=$PYTHONUNBUFFERED"
  echo "stdin=$(readlink /proc/$$/fd/0)"
  echo "pgrp=$(cut -d' ' -f5 /proc/$$/stat)"
  echo "pid=$$"
  echo "kid=$kid"
  if [ -e /proc/$$/fd/200 ]; then echo "leak=yes"; else echo "leak=no"; fi
} > "$out.tmp"
mv "$out.tmp" "$out"
[ -n "$ENGINE_EXIT_AT_ONCE" ] && exit 0
wait $kid
)SH";

std::map<std::string, std::string> read_info(const fs::path& p) {
  std::map<std::string, std::string> m;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

bool process_gone(pid_t pid) {
  // A zombie still answers signal 0; look at its state as well.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(st, s);
  auto rp = s.rfind(')');
  return rp != std::string::npos && rp + 2 < s.size() && s[rp + 2] == 'Z';
}

bool is_zombie_child(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(st, s)) return false;
  auto rp = s.rfind(')');
  return rp != std::string::npos && s[rp + 2] == 'Z';
}

// The active-run index as far as the supervision pass reads and changes it.
struct FakeHost : SupervisionHost {
  std::map<std::int64_t, ActiveRunView> runs;
  std::vector<std::string> calls;

  std::optional<ActiveRunView> active_run(std::int64_t id) override {
    auto it = runs.find(id);
    if (it == runs.end()) return std::nullopt;
    return it->second;
  }
  std::vector<ActiveRunView> active_runs() override {
    std::vector<ActiveRunView> v;
    for (auto& [_, r] : runs) v.push_back(r);
    return v;
  }
  void cancel_run(std::int64_t id, std::optional<std::string> msg) override {
    calls.push_back("cancelled " + std::to_string(id) + " " + msg.value_or("-"));
    runs[id].type = tolvane_core::StateType::Cancelled;
  }
  void crash_run(std::int64_t id, const std::string& msg) override {
    calls.push_back("crashed " + std::to_string(id) + " " + msg);
    runs[id].type = tolvane_core::StateType::Crashed;
  }
  void requeue_run(std::int64_t id) override {
    calls.push_back("requeued " + std::to_string(id));
    runs[id].type = tolvane_core::StateType::Scheduled;
  }
  std::vector<bool> await_resources(const std::vector<ResourceWait>& waits) override {
    for (const auto& w : waits) calls.push_back("awaiting " + std::to_string(w.run_id) + " " + w.message);
    return std::vector<bool>(waits.size(), true);
  }
  void resource_exhausted(std::int64_t id, std::int64_t, const std::string& pool) override {
    calls.push_back("exhausted " + std::to_string(id) + " " + pool);
  }
  void mark_stop_sent(std::int64_t id, MonoTime at) override { runs[id].stop_sent_at = at; }
  void worker_offline(std::int64_t id, std::optional<std::string> name) override {
    calls.push_back("offline " + std::to_string(id) + " " + name.value_or("-"));
  }
};

struct ProcPool : ::testing::Test {
  TempDir dir;
  std::int64_t mono = 1'000'000'000'000;
  std::unique_ptr<Supervisor> sup;
  FakeHost host;
  const EngineKey k{"/srv/flows", "etl.daily", false, 5};

  void SetUp() override {
    const fs::path script = dir.path / "python";
    std::ofstream(script) << kScript;
    fs::permissions(script, fs::perms::owner_all);
    ::setenv("ENGINE_TEST_DIR", dir.path.c_str(), 1);
    ::unsetenv("ENGINE_IGNORE_TERM");
    ::unsetenv("ENGINE_EXIT_AT_ONCE");
    make(script.string(), "sekrit");
  }
  void TearDown() override { kill_engines(); }
  // Kills the engines of the current pool with their groups: an engine left behind would hold the
  // test's output open until its `sleep 60` ends.
  void kill_engines() {
    if (!sup) return;
    for (auto& e : sup->engines_snapshot())
      if (e.child) {
        ::kill(-e.child->pid(), SIGKILL);
        ::waitpid(e.child->pid(), nullptr, 0);
      }
  }
  void make(std::string python, std::optional<std::string> token, std::uint32_t engine_max_runs = 100,
            unsigned max_engines = 2) {
    kill_engines();
    SupervisorConfig c;
    c.engine_max_runs = engine_max_runs;
    c.python = std::move(python);
    c.home = (dir.path / "home").string();
    c.token = std::move(token);
    c.max_engines = max_engines;
    c.cpu_cap = 8;
    c.mono_clock = [this] { return mono; };
    sup = std::make_unique<Supervisor>(std::move(c));
  }
  QueuedRun queued(std::int64_t id) {
    QueuedRun r;
    r.run_id = id;
    r.flow_id = 1;
    r.key = k;
    return r;
  }
  // Starts one engine for run `id` and hands the run to it; answers the engine record.
  Engine start_and_hand_off(std::int64_t id) {
    sup->enqueue(queued(id));
    sup->ensure_capacity();
    auto engines = sup->engines_snapshot();
    EXPECT_EQ(engines.size(), 1u);
    const Engine e = engines.at(0);
    EXPECT_TRUE(wait_for([&] { return fs::exists(dir.path / e.id); }));
    auto d = sup->take_work(e.id, e.child->pid(), k);
    EXPECT_EQ(d.kind, WorkKind::Run);
    EXPECT_EQ(d.run_id, id);
    sup->handoff_done(id);
    ActiveRunView v;
    v.run_id = id;
    v.flow_id = 1;
    v.type = tolvane_core::StateType::Running;
    v.engine_id = e.id;
    v.engine_pid = e.child->pid();
    v.last_seen = mono;
    host.runs[id] = v;
    return e;
  }
};

TEST_F(ProcPool, SpawnsWithTheEngineContract) {
  // A descriptor without close-on-exec must still not reach the engine.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::dup2(fds[0], 200), 200);
  const Engine e = start_and_hand_off(1);
  ::close(200);
  ::close(fds[0]);
  ::close(fds[1]);

  auto info = read_info(dir.path / e.id);
  EXPECT_EQ(e.id, "engine-" + std::to_string(::getpid()) + "-0");
  EXPECT_EQ(info["args"], "-m tolvane.engine --engine-id " + e.id +
                              " --source-dir /srv/flows --module etl.daily --nice 5");
  EXPECT_EQ(info["token"], "sekrit");
  EXPECT_EQ(info["home"], (dir.path / "home").string());
  EXPECT_EQ(info["id"], e.id);
  EXPECT_EQ(info["unbuffered"], "1");
  EXPECT_EQ(info["stdin"], "/dev/null");
  EXPECT_EQ(info["pgrp"], info["pid"]);
  EXPECT_EQ(info["pid"], std::to_string(e.child->pid()));
  EXPECT_EQ(info["leak"], "no");
  EXPECT_EQ(e.slot, 1u);

  // A second planning pass with nothing new starts nothing.
  sup->ensure_capacity();
  EXPECT_EQ(sup->engines_snapshot().size(), 1u);
}

// An engine handed its last run before engine_max_runs has its successor started at once; it
// still retires after that run, and the successor takes the next one.
TEST_F(ProcPool, SuccessorStartsWhileAnEngineRunsItsLastRun) {
  make((dir.path / "python").string(), std::nullopt, 2);
  const Engine a = start_and_hand_off(1);
  sup->run_finished(1);
  EXPECT_EQ(sup->engines_snapshot().size(), 1u);  // one run done: no successor yet

  sup->enqueue(queued(2));
  auto d = sup->take_work(a.id, a.child->pid(), k);
  ASSERT_EQ(d.kind, WorkKind::Run);
  sup->handoff_done(2);
  auto engines = sup->engines_snapshot();
  ASSERT_EQ(engines.size(), 2u);
  const Engine b = engines[0].id == a.id ? engines[1] : engines[0];
  ASSERT_TRUE(b.child);
  EXPECT_EQ(b.key, k);
  EXPECT_TRUE(wait_for([&] { return fs::exists(dir.path / b.id); }));

  sup->run_finished(2);
  EXPECT_EQ(sup->take_work(a.id, a.child->pid(), k).kind, WorkKind::Exit);  // the limit stays
  sup->enqueue(queued(3));
  d = sup->take_work(b.id, b.child->pid(), k);
  EXPECT_EQ(d.kind, WorkKind::Run);
  EXPECT_EQ(d.run_id, 3);
  sup->handoff_done(3);
  EXPECT_EQ(sup->engines_snapshot().size(), 1u);  // no third engine
  ::kill(-a.child->pid(), SIGKILL);  // the retired engine's process (a real one exits by itself)
  ::waitpid(a.child->pid(), nullptr, 0);
}

// An engine started here runs the code its module's folder held just before its start: a change
// of the folder after that (it may have imported the module already) retires it at its first
// hand-off, and an engine of the new code is started for the run. A helper written again with
// what it held keeps the engine; the module file written again, even with what it held, retires it
// at its next look for work once the module's time is read again (at most once a second).
TEST_F(ProcPool, AnEngineStartedBeforeAChangeIsRetiredAtItsFirstHandOff) {
  const fs::path flows = dir.path / "flows";
  fs::create_directory(flows);
  std::ofstream(flows / "job.py") << "import helper\n";
  std::ofstream(flows / "helper.py") << "X = 1\n";
  // Written a while ago, so that the rewrites below get another modification time.
  for (const char* f : {"job.py", "helper.py"})
    fs::last_write_time(flows / f, fs::file_time_type::clock::now() - 10s);
  const EngineKey jk{flows.string(), "job", false, 0};
  QueuedRun r = queued(1);
  r.key = jk;
  sup->enqueue(r);
  sup->ensure_capacity();
  auto engines = sup->engines_snapshot();
  ASSERT_EQ(engines.size(), 1u);
  const Engine a = engines[0];
  EXPECT_EQ(a.code, fingerprint::compute(flows, "job"));
  ASSERT_TRUE(a.code);
  EXPECT_EQ(a.module_mtime, module_mtime(jk));
  ASSERT_TRUE(a.module_mtime);
  ASSERT_TRUE(wait_for([&] { return fs::exists(dir.path / a.id); }));

  std::ofstream(flows / "helper.py") << "X = 1\n";
  ASSERT_EQ(sup->fingerprints().get(flows.string(), "job"), a.code);
  auto d = sup->take_work(a.id, a.child->pid(), jk);
  ASSERT_EQ(d.kind, WorkKind::Run);
  auto same = sup->claim_holder(1, a.code);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->stale);
  sup->undo_handoff(1);

  std::ofstream(flows / "helper.py") << "X = 22\n";  // the module file itself keeps its time
  const auto now = sup->fingerprints().get(flows.string(), "job");
  ASSERT_TRUE(now);
  ASSERT_NE(now, a.code);
  d = sup->take_work(a.id, a.child->pid(), jk);
  ASSERT_EQ(d.kind, WorkKind::Run);
  auto h = sup->claim_holder(1, now);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->stale);
  sup->undo_handoff(1);
  sup->ensure_capacity();
  EXPECT_EQ(sup->take_work(a.id, a.child->pid(), jk).kind, WorkKind::Exit);
  engines = sup->engines_snapshot();
  ASSERT_EQ(engines.size(), 1u);
  const Engine b = engines[0];
  EXPECT_NE(b.id, a.id);
  EXPECT_EQ(b.code, now);
  ASSERT_TRUE(wait_for([&] { return fs::exists(dir.path / b.id); }));
  d = sup->take_work(b.id, b.child->pid(), jk);
  ASSERT_EQ(d.kind, WorkKind::Run);
  EXPECT_EQ(d.run_id, 1);
  EXPECT_FALSE(sup->claim_holder(1, now)->stale);
  sup->handoff_done(1);
  sup->run_finished(1);

  // The module file written again with what it held: within the second its cached time still
  // matches; after it, the engine is told to exit.
  std::ofstream(flows / "job.py") << "import helper\n";
  EXPECT_EQ(sup->take_work(b.id, b.child->pid(), jk).kind, WorkKind::Idle);
  mono += 1'000'000;
  EXPECT_EQ(sup->take_work(b.id, b.child->pid(), jk).kind, WorkKind::Exit);
  EXPECT_FALSE(sup->engine(b.id));
  for (const Engine& e : {a, b}) {
    ::kill(-e.child->pid(), SIGKILL);  // the retired engines' processes (real ones exit by themselves)
    ::waitpid(e.child->pid(), nullptr, 0);
  }
}

// An engine whose runs are short next to the time it took to start has its successor started
// before its last run, so that the successor is ready when it retires; the limit stays.
TEST_F(ProcPool, ShortRunsStartTheSuccessorBeforeTheLastRun) {
  make((dir.path / "python").string(), std::nullopt, 3);
  sup->enqueue(queued(1));
  sup->ensure_capacity();
  auto engines = sup->engines_snapshot();
  ASSERT_EQ(engines.size(), 1u);
  const Engine a = engines.at(0);
  ASSERT_TRUE(wait_for([&] { return fs::exists(dir.path / a.id); }));
  mono += 200'000;  // it asks for work 200 ms after it was started
  ASSERT_EQ(sup->take_work(a.id, a.child->pid(), k).kind, WorkKind::Run);
  sup->handoff_done(1);
  mono += 1'000;  // and runs for 1 ms
  sup->run_finished(1);
  sup->enqueue(queued(2));
  ASSERT_EQ(sup->take_work(a.id, a.child->pid(), k).kind, WorkKind::Run);  // not its last run
  sup->handoff_done(2);
  engines = sup->engines_snapshot();
  ASSERT_EQ(engines.size(), 2u);
  const Engine b = engines[0].id == a.id ? engines[1] : engines[0];
  ASSERT_TRUE(b.child);
  sup->run_finished(2);
  sup->enqueue(queued(3));
  ASSERT_EQ(sup->take_work(a.id, a.child->pid(), k).kind, WorkKind::Run);  // its last run
  sup->handoff_done(3);
  EXPECT_EQ(sup->engines_snapshot().size(), 2u);  // one successor only
  sup->run_finished(3);
  EXPECT_EQ(sup->take_work(a.id, a.child->pid(), k).kind, WorkKind::Exit);
  for (const Engine& e : {a, b}) {
    ::kill(-e.child->pid(), SIGKILL);
    ::waitpid(e.child->pid(), nullptr, 0);
  }
}

// In a full pool the successor of an engine near its limit starts ahead, beyond the ceiling, and
// takes no work until that engine has served its runs and gone: no more engines hold runs than
// the ceiling, and the place is never without a started engine.
TEST_F(ProcPool, AFullPoolStartsTheSuccessorAheadAndItWaitsForItsPlace) {
  make((dir.path / "python").string(), std::nullopt, 3, 1);
  auto holding = [&] {
    std::size_t n = 0;
    for (const auto& e : sup->engines_snapshot()) n += e.current_run.has_value();
    return n;
  };
  auto serve = [&](const Engine& e, std::int64_t run) {
    sup->enqueue(queued(run));
    auto d = sup->take_work(e.id, e.child->pid(), k);
    EXPECT_EQ(d.kind, WorkKind::Run) << e.id << " run " << run;
    EXPECT_EQ(d.run_id, run);
    sup->handoff_done(run);
    EXPECT_LE(holding(), 1u);
    mono += 1'000;  // a run of 1 ms
  };
  sup->enqueue(queued(1));
  sup->ensure_capacity();
  auto engines = sup->engines_snapshot();
  ASSERT_EQ(engines.size(), 1u);
  const Engine a = engines.at(0);
  EXPECT_EQ(a.max_runs, 3u);  // alone in its pool: the whole limit
  ASSERT_TRUE(wait_for([&] { return fs::exists(dir.path / a.id); }));
  mono += 200'000;  // it took 200 ms to start
  ASSERT_EQ(sup->take_work(a.id, a.child->pid(), k).run_id, 1);
  sup->handoff_done(1);
  mono += 1'000;
  sup->run_finished(1);

  serve(a, 2);  // two runs left of 1 ms each: sooner done than a start
  engines = sup->engines_snapshot();
  ASSERT_EQ(engines.size(), 2u) << "no successor started ahead";
  const Engine b = engines[0].id == a.id ? engines[1] : engines[0];
  ASSERT_TRUE(b.child);
  EXPECT_EQ(b.max_runs, 3u);
  ASSERT_TRUE(wait_for([&] { return fs::exists(dir.path / b.id); }));
  mono += 200'000;
  EXPECT_EQ(sup->take_work(b.id, b.child->pid(), k).kind, WorkKind::Idle);  // a holds run 2
  sup->run_finished(2);
  sup->enqueue(queued(3));
  EXPECT_EQ(sup->take_work(b.id, b.child->pid(), k).kind, WorkKind::Idle);  // a's run 3 is a's
  EXPECT_EQ(sup->take_work(a.id, a.child->pid(), k).run_id, 3);
  sup->handoff_done(3);
  sup->run_finished(3);
  EXPECT_EQ(sup->engines_snapshot().size(), 2u);  // one successor only
  EXPECT_EQ(sup->take_work(a.id, a.child->pid(), k).kind, WorkKind::Exit);
  serve(b, 4);  // the successor's place now
  EXPECT_EQ(sup->engines_snapshot().size(), 1u);
  sup->run_finished(4);

  // With nothing to do for a second, an engine whose successor waits ready gives it its place.
  serve(b, 5);
  engines = sup->engines_snapshot();
  ASSERT_EQ(engines.size(), 2u);
  const Engine c = engines[0].id == b.id ? engines[1] : engines[0];
  ASSERT_TRUE(wait_for([&] { return fs::exists(dir.path / c.id); }));
  EXPECT_EQ(sup->take_work(c.id, c.child->pid(), k).kind, WorkKind::Idle);
  sup->run_finished(5);
  EXPECT_EQ(sup->take_work(b.id, b.child->pid(), k).kind, WorkKind::Idle);  // a pause in the work
  sup->supervise_once(host);
  EXPECT_EQ(sup->take_work(b.id, b.child->pid(), k).kind, WorkKind::Idle);
  mono += 1'000'000;
  sup->supervise_once(host);
  EXPECT_EQ(sup->take_work(b.id, b.child->pid(), k).kind, WorkKind::Exit);  // one run short of its limit
  serve(c, 6);
  EXPECT_EQ(sup->engines_snapshot().size(), 1u);
  for (const Engine& e : {a, b, c}) {
    ::kill(-e.child->pid(), SIGKILL);
    ::waitpid(e.child->pid(), nullptr, 0);
  }
}

TEST_F(ProcPool, NoTokenAndFailedStarts) {
  make((dir.path / "python").string(), std::nullopt);
  const Engine e = start_and_hand_off(1);
  EXPECT_EQ(read_info(dir.path / e.id)["token"], "<unset>");

  make((dir.path / "missing").string(), std::nullopt);
  sup->enqueue(queued(2));
  testing::internal::CaptureStderr();
  sup->ensure_capacity();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tolvane: failed to start engine: "), std::string::npos);
  EXPECT_TRUE(sup->engines_snapshot().empty());
  EXPECT_TRUE(sup->queued(2));
  // The failed start left no `starting` count: the next pass tries again.
  testing::internal::CaptureStderr();
  sup->ensure_capacity();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to start engine"), std::string::npos);
}

TEST_F(ProcPool, KilledEngineCrashesItsRunAndIsReaped) {
  const Engine e = start_and_hand_off(7);
  const auto kid = std::stoi(read_info(dir.path / e.id)["kid"]);
  ::kill(e.child->pid(), SIGKILL);
  ASSERT_TRUE(wait_for([&] { return process_gone(e.child->pid()); }));
  sup->supervise_once(host);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"crashed 7 engine process exited unexpectedly"}));
  EXPECT_TRUE(sup->engines_snapshot().empty());
  EXPECT_FALSE(is_zombie_child(e.child->pid()));
  ::kill(kid, SIGKILL);

  // The rerun goes to a fresh engine.
  host.runs.clear();
  host.calls.clear();
  const Engine again = start_and_hand_off(7);
  EXPECT_NE(again.id, e.id);
}

// An engine that dies with a work request still waiting: the request may look for work after
// the child exited (not reaped yet) or after the pass forgot the engine. Either way it takes
// nothing, and the run stays queued for another engine.
TEST_F(ProcPool, WaitingRequestOfAnEndedEngineIsHandedNothing) {
  sup->enqueue(queued(1));
  sup->ensure_capacity();
  const Engine e = sup->engines_snapshot().at(0);
  ASSERT_TRUE(wait_for([&] { return fs::exists(dir.path / e.id); }));
  e.child->signal(SIGKILL);
  ASSERT_TRUE(wait_for([&] { return is_zombie_child(e.child->pid()); }));

  EXPECT_EQ(sup->take_work(e.id, e.child->pid(), k).kind, WorkKind::Exit);
  EXPECT_TRUE(sup->queued(1));
  sup->supervise_once(host);  // reaps it and starts another engine for run 1
  EXPECT_FALSE(sup->engine(e.id));
  EXPECT_EQ(sup->take_work(e.id, e.child->pid(), k).kind, WorkKind::Exit);
  EXPECT_FALSE(sup->engine(e.id)) << "no record is made for an ended engine";
  EXPECT_TRUE(sup->queued(1));
  EXPECT_TRUE(host.calls.empty());
}

// The run of an engine that died: one it never started goes back to the queue, a started one is
// lost as a crash.
TEST_F(ProcPool, RunOfADeadEngineIsRequeuedUnlessItStarted) {
  using tolvane_core::StateType;
  const std::pair<StateType, const char*> cases[] = {
      {StateType::Pending, "requeued 7"},
      {StateType::Scheduled, "requeued 7"},
      {StateType::Running, "crashed 7 engine process exited unexpectedly"},
  };
  for (const auto& [type, call] : cases) {
    SCOPED_TRACE(call);
    host.runs.clear();
    host.calls.clear();
    const Engine e = start_and_hand_off(7);
    host.runs[7].type = type;
    e.child->signal(SIGKILL);
    ASSERT_TRUE(wait_for([&] { return process_gone(e.child->pid()); }));
    sup->supervise_once(host);
    EXPECT_EQ(host.calls, (std::vector<std::string>{call}));
  }
}

TEST_F(ProcPool, CancelledRunOfDeadEngineIsCancelled) {
  const Engine e = start_and_hand_off(3);
  host.runs[3].type = tolvane_core::StateType::Cancelling;
  host.runs[3].cancel_requested = true;
  host.runs[3].cancel_requested_at = mono;
  e.child->signal(SIGKILL);
  ASSERT_TRUE(wait_for([&] { return process_gone(e.child->pid()); }));
  sup->supervise_once(host);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"cancelled 3 cancelled"}));
}

TEST_F(ProcPool, CancelEscalatesToTermThenKillTheWholeGroup) {
  ::setenv("ENGINE_IGNORE_TERM", "1", 1);
  const Engine e = start_and_hand_off(4);
  const auto kid = std::stoi(read_info(dir.path / e.id)["kid"]);
  auto& r = host.runs[4];
  r.type = tolvane_core::StateType::Cancelling;
  r.cancel_requested = true;
  r.cancel_requested_at = mono;

  mono += 10'000'000;  // exactly the grace: nothing yet
  sup->supervise_once(host);
  EXPECT_FALSE(host.runs[4].stop_sent_at);
  mono += 1;
  host.runs[4].last_seen = mono;
  sup->supervise_once(host);
  ASSERT_TRUE(host.runs[4].stop_sent_at);  // SIGTERM sent (and ignored)
  const auto sent = *host.runs[4].stop_sent_at;
  mono += 1'000'000;
  sup->supervise_once(host);
  EXPECT_EQ(*host.runs[4].stop_sent_at, sent);  // only once
  EXPECT_FALSE(process_gone(e.child->pid()));
  EXPECT_TRUE(host.calls.empty());

  mono += 10'000'000;  // past twice the grace
  host.runs[4].last_seen = mono;
  sup->supervise_once(host);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"cancelled 4 killed"}));
  EXPECT_TRUE(wait_for([&] { return process_gone(e.child->pid()); }));
  EXPECT_TRUE(wait_for([&] { return process_gone(kid); }));  // the flow's own child too
  sup->run_finished(4);
  sup->supervise_once(host);
  EXPECT_TRUE(sup->engines_snapshot().empty());
  EXPECT_FALSE(is_zombie_child(e.child->pid()));
}

TEST_F(ProcPool, EnginesToldToExitAreReapedToo) {
  const Engine e = start_and_hand_off(5);
  sup->run_finished(5);
  sup->set_max_engines(1);
  // Retire it: its record goes at the Exit answer, the process is still reaped once it ends.
  sup->forget_engine(e.id);
  EXPECT_EQ(sup->unreaped_children(), 1u);
  e.child->signal(SIGKILL);
  ASSERT_TRUE(wait_for([&] { return sup->unreaped_children() == 0; }));
  EXPECT_FALSE(is_zombie_child(e.child->pid()));
}

TEST_F(ProcPool, ChildReapedByAnotherWaiterCountsAsExited) {
  const Engine e = start_and_hand_off(6);
  const auto kid = std::stoi(read_info(dir.path / e.id)["kid"]);
  ::kill(e.child->pid(), SIGKILL);
  // Someone else in the host process waits for every child first.
  ASSERT_EQ(::waitpid(e.child->pid(), nullptr, 0), e.child->pid());
  sup->supervise_once(host);
  EXPECT_TRUE(sup->engines_snapshot().empty());
  EXPECT_EQ(host.calls, (std::vector<std::string>{"crashed 6 engine process exited unexpectedly"}));
  ::kill(kid, SIGKILL);
}

TEST_F(ProcPool, SilentRunsOfForeignPidsAreLostOwnChildrenTrusted) {
  const Engine e = start_and_hand_off(8);
  const auto kid = std::stoi(read_info(dir.path / e.id)["kid"]);
  // Our own live child: trusted while silent.
  mono += 60'000'000;
  sup->supervise_once(host);
  EXPECT_TRUE(host.calls.empty());

  // A run whose recorded pid is some live process that is not our engine (a reused pid after
  // a restart): lost once it is silent, not kept Running forever.
  ActiveRunView v;
  v.run_id = 9;
  v.flow_id = 1;
  v.type = tolvane_core::StateType::Running;
  v.engine_id = "engine-1-0";
  v.engine_pid = kid;  // alive, but not an engine of ours
  v.last_seen = mono;
  host.runs[9] = v;
  mono += 16'000'000;
  host.runs[8].last_seen = mono;
  sup->supervise_once(host);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"crashed 9 engine process exited unexpectedly"}));
  ::kill(kid, SIGKILL);
}

TEST_F(ProcPool, WaitReasonsMoveRunsToAwaitingResource) {
  make("/nonexistent/python", std::nullopt);
  sup->set_total("gpu", 1);
  QueuedRun r = queued(11);
  r.needs = {{"gpu", 2}};
  sup->enqueue(r);
  ActiveRunView v;
  v.run_id = 11;
  v.type = tolvane_core::StateType::Scheduled;
  host.runs[11] = v;
  // Run 12 waits as well in the queue's view, but an engine has been handed it meanwhile (it
  // has not reported Running yet): it waits for nothing.
  QueuedRun held = queued(12);
  held.needs = {{"gpu", 2}};
  sup->enqueue(held);
  v.run_id = 12;
  v.engine_id = "engine-1-0";
  host.runs[12] = v;
  sup->supervise_once(host);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"awaiting 11 waiting for gpu", "exhausted 11 gpu"}));
  host.calls.clear();
  sup->supervise_once(host);  // same reason: no change
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(sup->wait_reason(11), std::optional<std::string>("gpu"));
}

TEST_F(ProcPool, SilentWorkersGoOfflineOnce) {
  make("/nonexistent/python", std::nullopt);
  sup->sync_worker(3, "box", 1, "online", {});
  mono += 15'000'001;
  sup->supervise_once(host);
  sup->supervise_once(host);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"offline 3 box"}));
  EXPECT_EQ(sup->workers_snapshot().at(0).state, "offline");
}

// An interpreter that takes its time: it records its pid, then either never speaks (it sleeps
// as a slow start would) or ends at once without ever asking for work, as an engine does that
// cannot find its server.
const char* kSlowScript = R"SH(#!/bin/sh
echo "pid=$$" > "$ENGINE_TEST_DIR/$TOLVANE_ENGINE_ID.tmp"
mv "$ENGINE_TEST_DIR/$TOLVANE_ENGINE_ID.tmp" "$ENGINE_TEST_DIR/$TOLVANE_ENGINE_ID"
[ -n "$ENGINE_EXIT_AT_ONCE" ] && exit 1
exec sleep 30
)SH";

struct SlowPool : ProcPool {
  void SetUp() override {
    ProcPool::SetUp();
    const fs::path script = dir.path / "slow-python";
    std::ofstream(script) << kSlowScript;
    fs::permissions(script, fs::perms::owner_all);
    make(script.string(), std::nullopt);
  }
  void TearDown() override {
    for (const auto& pid : started()) ::kill(pid, SIGKILL);
    ProcPool::TearDown();
    for (int i = 0; i < 200 && sup->unreaped_children() > 0; ++i) std::this_thread::sleep_for(10ms);
  }
  // The pids of every engine process started so far (each wrote its file).
  std::vector<pid_t> started() {
    std::vector<pid_t> out;
    for (const auto& f : fs::directory_iterator(dir.path)) {
      const auto name = f.path().filename().string();
      if (name.rfind("engine-", 0) != 0 || name.ends_with(".tmp")) continue;
      auto info = read_info(f.path());
      if (!info["pid"].empty()) out.push_back(std::stoi(info["pid"]));
    }
    return out;
  }
  std::size_t live() {
    std::size_t n = 0;
    for (auto pid : started())
      if (!process_gone(pid)) ++n;
    return n;
  }
  QueuedRun queued_for(std::int64_t id, const EngineKey& key) {
    QueuedRun r = queued(id);
    r.key = key;
    return r;
  }
};

TEST_F(SlowPool, EnginesStillStartingCountAgainstTheCeiling) {
  // Two keys want engines while the ones already started are still starting: the pool hands
  // the ceiling between the keys but never holds more processes than it allows.
  const EngineKey other{"/srv/flows", "etl.hourly", false, 0};
  sup->enqueue(queued_for(1, k));
  sup->enqueue(queued_for(2, k));
  sup->enqueue(queued_for(3, other));
  std::size_t most = 0;
  for (int pass = 0; pass < 12; ++pass) {
    sup->supervise_once(host);
    mono += 500'000;
    const std::size_t spawned = sup->engines_snapshot().size() + sup->unreaped_children();
    ASSERT_TRUE(wait_for([&] { return started().size() >= std::min<std::size_t>(spawned, 2); }))
        << "waited for the started engines to write their pid files";
    most = std::max(most, live());
  }
  EXPECT_LE(most, 2u);
  EXPECT_LE(started().size(), 2u) << "engines were started beyond the ceiling";
}

TEST_F(SlowPool, EnginesThatEndBeforeSpeakingAreReplacedWithBackOff) {
  ::setenv("ENGINE_EXIT_AT_ONCE", "1", 1);
  sup->enqueue(queued_for(1, k));
  // Ten seconds of pool time in half-second passes, each after the last engine has ended.
  for (int pass = 0; pass < 20; ++pass) {
    sup->supervise_once(host);
    for (const auto& e : sup->engines_snapshot())
      if (e.child) {
        const pid_t child = e.child->pid();
        ASSERT_TRUE(wait_for([&] { return process_gone(child); })) << "waited for engine " << e.id << " to end";
      }
    mono += 500'000;
  }
  // Back-off of 1, 2, 4 and 8 s: a handful of starts, not one per pass.
  const auto n = started().size();
  EXPECT_GE(n, 3u);
  EXPECT_LE(n, 6u) << "engines that cannot reach their server were replaced at once";
  EXPECT_TRUE(sup->queued(1));
}

// A local engine this server did not start (one that asked for work with some pid, or one
// adopted from a run row after a restart) is never signalled: the cancel reaches it through its
// heartbeat answers, and one that does not stop in time is given up, its run Cancelled as lost.
TEST_F(ProcPool, CancelOfEnginesNotStartedHereSignalsNothing) {
  for (const bool adopted : {false, true}) {
    SCOPED_TRACE(adopted ? "adopted" : "asked for work");
    pid_t stranger = 0;
    const char* argv[] = {"sleep", "30", nullptr};
    ASSERT_EQ(::posix_spawnp(&stranger, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    const std::int64_t id = adopted ? 21 : 20;
    const std::string engine = adopted ? "engine-old-1" : "engine-x";
    if (adopted) {
      AdoptedEngine a;
      a.id = engine;
      a.key = k;
      a.pid = stranger;
      a.run_id = id;
      sup->adopt_engine(a);
    } else {
      sup->enqueue(queued(id));
      ASSERT_EQ(sup->take_work(engine, stranger, k).kind, WorkKind::Run);
      sup->handoff_done(id);
    }
    ActiveRunView v;
    v.run_id = id;
    v.flow_id = 1;
    v.type = tolvane_core::StateType::Cancelling;
    v.engine_id = engine;
    v.engine_pid = stranger;
    v.cancel_requested = true;
    v.cancel_requested_at = mono;
    host.runs = {{id, v}};
    host.calls.clear();

    EXPECT_FALSE(sup->own_engine(id));
    EXPECT_FALSE(sup->signal_own_engine(id, SIGTERM));
    mono += 10'000'001;  // past the grace
    host.runs[id].last_seen = mono;
    sup->supervise_once(host);
    EXPECT_TRUE(host.calls.empty());
    mono += 10'000'000;  // past twice the grace
    host.runs[id].last_seen = mono;
    sup->supervise_once(host);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"cancelled " + std::to_string(id) + " cancelled"}));
    EXPECT_FALSE(sup->engine(engine));
    EXPECT_EQ(sup->take_work(engine, stranger, k).kind, WorkKind::Exit);  // asked to stop

    int status = 0;
    EXPECT_EQ(::waitpid(stranger, &status, WNOHANG), 0) << "the process was signalled";
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, &status, 0);
  }
}

// An engine that outlived the server before this one is adopted with its run: it keeps that run
// while its process lives, takes no new work once the run is done, and a process that ended
// without being reaped (a zombie: no server is its parent any more) counts as gone.
TEST_F(ProcPool, AnAdoptedEngineFinishesItsRunTakesNoNewWorkAndEndsWithItsProcess) {
  auto spawn_sleep = [] {
    pid_t pid = 0;
    const char* argv[] = {"sleep", "30", nullptr};
    EXPECT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    return pid;
  };
  auto adopt = [&](const std::string& engine, pid_t pid, std::int64_t run) {
    AdoptedEngine a;
    a.id = engine;
    a.key = k;
    a.pid = pid;
    a.run_id = run;
    sup->adopt_engine(a);
    ActiveRunView v;
    v.run_id = run;
    v.flow_id = 1;
    v.type = tolvane_core::StateType::Running;
    v.engine_id = engine;
    v.engine_pid = pid;
    v.last_seen = mono;
    host.runs[run] = v;
  };

  const pid_t busy = spawn_sleep();
  adopt("engine-old-2", busy, 31);
  sup->supervise_once(host);
  EXPECT_TRUE(host.calls.empty());
  ASSERT_TRUE(sup->engine("engine-old-2"));
  EXPECT_EQ(sup->engine("engine-old-2")->current_run, std::optional<std::int64_t>(31));
  sup->run_finished(31);
  sup->enqueue(queued(32));
  EXPECT_EQ(sup->take_work("engine-old-2", busy, k).kind, WorkKind::Exit);
  EXPECT_TRUE(sup->queued(32));
  EXPECT_FALSE(sup->engine("engine-old-2"));
  ASSERT_TRUE(sup->dequeue_run(32));

  const pid_t ended = spawn_sleep();
  adopt("engine-old-3", ended, 33);
  ASSERT_EQ(::kill(ended, SIGKILL), 0);
  ASSERT_TRUE(wait_for([&] { return is_zombie_child(ended); }));
  host.calls.clear();
  sup->supervise_once(host);
  EXPECT_FALSE(sup->engine("engine-old-3"));
  EXPECT_EQ(host.calls, (std::vector<std::string>{"crashed 33 engine process exited unexpectedly"}));

  // Adopted from an earlier server of this same process: a new engine gets an id of its own.
  const std::string same_process = "engine-" + std::to_string(::getpid()) + "-0";
  adopt(same_process, busy, 34);
  sup->enqueue(queued(35));
  sup->ensure_capacity();
  const auto engines = sup->engines_snapshot();
  ASSERT_EQ(engines.size(), 2u);
  for (const auto& e : engines) EXPECT_EQ(e.id == same_process, !e.child) << e.id;

  int status = 0;
  ::kill(busy, SIGKILL);
  ::waitpid(busy, &status, 0);
  ::waitpid(ended, &status, 0);
}

// A mix of flow modules for the pool to serve: per module the runs it has queued and how long
// its import takes (an engine asks for its first work that long after it was started).
struct Mix {
  std::string name;
  unsigned ceiling;
  std::vector<std::pair<int, MonoTime>> modules;  // (runs, import time)
  bool shuffled = true;                           // else queued module by module
};

struct MixOutcome {
  std::size_t completed = 0, total = 0;
  std::size_t most_alive = 0;    // engine processes alive at once, at most
  std::size_t started = 0;       // engine processes started
  std::size_t never_worked = 0;  // of those, engines that ended or are left without taking a run
  MonoTime took = 0;             // pool time until the last run completed
};

// Plays the engines of a mix against the pool, in 100 ms steps of pool time, the way the server
// drives it: runs are queued in a shuffled order (each admission plans capacity), an engine asks
// for work once its import is done and again after each run (a run takes one step), an engine
// told to exit ends at once, every ended run plans capacity, and the supervision pass runs every
// half second. The engine processes are real children (they only sleep), so the pool reaps them.
struct MixPool : SlowPool {
  MixOutcome play(const Mix& mix, MonoTime limit = 600'000'000) {
    make((dir.path / "slow-python").string(), std::nullopt);
    sup->set_max_engines(mix.ceiling);
    std::vector<EngineKey> keys;
    std::map<std::string, MonoTime> import_time;
    std::vector<std::size_t> order;
    for (std::size_t m = 0; m < mix.modules.size(); ++m) {
      keys.push_back(EngineKey{"/srv/flows", "flows.m" + std::to_string(m), false, 0});
      import_time[keys.back().module] = mix.modules[m].second;
      for (int i = 0; i < mix.modules[m].first; ++i) order.push_back(m);
    }
    std::mt19937 rng(7);
    if (mix.shuffled) std::shuffle(order.begin(), order.end(), rng);
    MixOutcome out;
    out.total = order.size();
    std::set<pid_t> seen, worked;
    auto observe = [&] {
      for (const auto& e : sup->engines_snapshot())
        if (e.child) seen.insert(e.child->pid());
      std::size_t alive = 0;
      for (auto pid : seen)
        if (!process_gone(pid)) ++alive;
      out.most_alive = std::max(out.most_alive, alive);
    };
    const MonoTime begin = mono;
    for (std::size_t i = 0; i < order.size(); ++i) {
      sup->enqueue(queued_for(static_cast<std::int64_t>(i + 1), keys[order[i]]));
      sup->ensure_capacity();
      observe();
    }
    for (int step = 1; out.completed < out.total && mono - begin < limit; ++step) {
      mono += 100'000;
      for (const auto& e : sup->engines_snapshot()) {
        if (!e.child || !sup->engine(e.id)) continue;
        if (e.current_run) {
          if (mono - *e.run_since < 100'000) continue;
          sup->run_finished(*e.current_run);
          ++out.completed;
          out.took = mono - begin;
          sup->ensure_capacity();
          observe();
          continue;
        }
        if (mono - e.started < import_time[e.key.module]) continue;  // still importing
        const auto d = sup->take_work(e.id, e.child->pid(), e.key);
        observe();
        if (d.kind == WorkKind::Run) {
          sup->handoff_done(d.run_id);
          worked.insert(e.child->pid());
        } else if (d.kind == WorkKind::Exit) {
          e.child->signal(SIGKILL);
          EXPECT_TRUE(wait_for([&] { return process_gone(e.child->pid()); }));
        }
      }
      if (step % 5 == 0) {
        sup->supervise_once(host);
        observe();
      }
    }
    out.started = seen.size();
    for (auto pid : seen)
      if (!worked.contains(pid)) ++out.never_worked;
    return out;
  }
};

std::string describe(const MixOutcome& o) {
  std::ostringstream s;
  s << o.completed << "/" << o.total << " completed in " << o.took / 1000 << " ms, " << o.started
    << " engines started, " << o.never_worked << " without work, at most " << o.most_alive << " alive";
  return s.str();
}

// Two modules, one slow to import, more runs than engine places: every run completes within a
// few engine start times, the pool never holds more processes than its ceiling, and no engine is
// started only to be retired before it took work.
TEST_F(MixPool, AKindWithASlowImportAndAnotherShareAFullCeiling) {
  // Six runs of the slow module are queued first, then one of the other.
  const MixOutcome o = play({"slow then fast", 2, {{6, 1'500'000}, {1, 100'000}}, false}, 30'000'000);
  SCOPED_TRACE(describe(o));
  EXPECT_EQ(o.completed, 7u);
  EXPECT_LE(o.took, 10'000'000) << "the runs took longer than a few engine starts";
  EXPECT_LE(o.most_alive, 2u);
  EXPECT_LE(o.started, 3u) << "two engines for the slow module and one for the other";
  EXPECT_EQ(o.never_worked, 0u) << "an engine was started only to be retired";
}

// Mixes of modules, ceilings and run counts, some modules slow to import.
TEST_F(MixPool, EveryMixCompletesWithinTheCeiling) {
  std::vector<Mix> mixes;
  const MonoTime fast = 100'000, slow = 1'500'000;
  for (unsigned ceiling : {1u, 2u, 8u})
    for (std::size_t modules : {2u, 3u, 5u})
      for (int runs : {1, 8}) {
        Mix m{std::to_string(modules) + " modules of " + std::to_string(runs) + " runs, ceiling " +
                  std::to_string(ceiling),
              ceiling, {}};
        for (std::size_t i = 0; i < modules; ++i) m.modules.emplace_back(runs, i % 2 == 0 ? slow : fast);
        mixes.push_back(std::move(m));
      }
  for (const auto& mix : mixes) {
    SCOPED_TRACE(mix.name);
    const MixOutcome o = play(mix);
    SCOPED_TRACE(describe(o));
    EXPECT_EQ(o.completed, o.total);
    EXPECT_LE(o.most_alive, mix.ceiling);
    // Engines are started for the kinds, not for every run: where kinds alternate in line and
    // the ceiling is below their number, a place changes kind only after its engine has served
    // about as long as it took to start. Only engines started for runs that an engine already
    // there took first go unused, at most a pool's worth.
    const std::size_t places = mix.modules.size() + mix.ceiling;
    EXPECT_LE(o.started, std::min(o.total, 2 * places) + mix.ceiling);
    EXPECT_LE(o.never_worked, mix.ceiling);
    kill_engines();
    for (const auto& pid : started()) ::kill(pid, SIGKILL);
    for (int i = 0; i < 200 && sup->unreaped_children() > 0; ++i) std::this_thread::sleep_for(10ms);
    for (const auto& f : fs::directory_iterator(dir.path))
      if (f.path().filename().string().rfind("engine-", 0) == 0) fs::remove(f.path());
  }
}

// A job (a backfill's bulk completion) for a kind without an engine, the ceiling taken by idle
// engines of another kind: one of them is retired, no second one for the same place, and once
// it has ended the job's kind gets the place, though no run waits in the queue.
TEST_F(SlowPool, AJobGetsThePlaceAnIdleEngineOfAnotherKindGivesUp) {
  const EngineKey other{"/srv/flows", "etl.backfilled", false, 0};
  sup->enqueue(queued_for(1, k));
  sup->enqueue(queued_for(2, k));
  sup->ensure_capacity();
  auto idle = sup->engines_snapshot();
  ASSERT_EQ(idle.size(), 2u);
  std::vector<std::int64_t> held;
  for (const auto& e : idle) {
    const auto d = sup->take_work(e.id, e.child->pid(), k);
    ASSERT_EQ(d.kind, WorkKind::Run);
    sup->handoff_done(d.run_id);
    held.push_back(d.run_id);
  }
  for (auto r : held) sup->run_finished(r);
  for (const auto& e : idle) ASSERT_EQ(sup->take_work(e.id, e.child->pid(), k).kind, WorkKind::Idle);

  sup->enqueue_job(other, tolvane_core::json::Value::object({{"backfill_id", 9}, {"flow_id", 3}, {"kind", "bulk_complete"}}));
  sup->ensure_capacity();
  sup->ensure_capacity();  // the retirement is pending: nothing more is retired
  std::vector<Engine> retired, kept;
  for (const auto& e : sup->engines_snapshot()) (e.exit_requested ? retired : kept).push_back(e);
  ASSERT_EQ(retired.size(), 1u);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].key, k);

  // The kept engine has no work of its own and the job is not its kind: it waits.
  EXPECT_EQ(sup->take_work(kept[0].id, kept[0].child->pid(), k).kind, WorkKind::Idle);
  ASSERT_EQ(sup->take_work(retired[0].id, retired[0].child->pid(), k).kind, WorkKind::Exit);
  sup->ensure_capacity();  // still alive: its place is not free yet
  EXPECT_EQ(sup->engines_snapshot().size(), 1u);
  retired[0].child->signal(SIGKILL);
  ASSERT_TRUE(wait_for([&] { return process_gone(retired[0].child->pid()); }));

  mono += 500'000;
  sup->supervise_once(host);  // reaps it, and plans for the waiting job
  std::optional<Engine> fresh;
  for (const auto& e : sup->engines_snapshot())
    if (e.key == other) fresh = e;
  ASSERT_TRUE(fresh) << "no engine was started for the job's kind";
  EXPECT_FALSE(sup->engine(kept[0].id)->exit_requested);
  EXPECT_LE(live(), 2u);
  const auto d = sup->take_work(fresh->id, fresh->child->pid(), other);
  ASSERT_EQ(d.kind, WorkKind::Job);
  EXPECT_EQ(tolvane_core::json::to_string(d.job), R"({"backfill_id":9,"flow_id":3,"kind":"bulk_complete"})");
}

}  // namespace
