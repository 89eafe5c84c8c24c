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
#include <sstream>
#include <thread>

#include "server/engines/supervisor.hpp"

extern char** environ;

using namespace tolvane_server;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/tolvane-engine-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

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

bool wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ok();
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
  bool await_resource(std::int64_t id, const std::string& msg, const std::string&) override {
    calls.push_back("awaiting " + std::to_string(id) + " " + msg);
    return true;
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
  void make(std::string python, std::optional<std::string> token, std::uint32_t engine_max_runs = 100) {
    kill_engines();
    SupervisorConfig c;
    c.engine_max_runs = engine_max_runs;
    c.python = std::move(python);
    c.home = (dir.path / "home").string();
    c.token = std::move(token);
    c.max_engines = 2;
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

}  // namespace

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

namespace {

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

}  // namespace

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
