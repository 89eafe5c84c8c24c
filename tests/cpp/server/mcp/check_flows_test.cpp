// The flow check runner with small shell scripts standing in for the interpreter: reports, exit
// codes, missing programs, large output, the time limit, processes left holding the pipes, one
// check at a time, and what the tool hands the child.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "../lifecycle_fixture.hpp"
#include "server/mcp/check_flows.hpp"
#include "tool_calls.hpp"

namespace {

using namespace lifecycle_test;
namespace check = tolvane_server::mcp::check;
namespace mcp = tolvane_server::mcp;

class McpCheckFlows : public LifecycleTest {
 protected:
  // An executable shell script standing in for the interpreter.
  std::string script(const std::string& name, const std::string& body) {
    fs::path p = home.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  std::string path(const std::string& name) { return (home.path() / name).string(); }

  check::Command command(const std::string& python) { return {python, "/srv/flows", "/home/t"}; }

  static check::Limits quick() {
    check::Limits l;
    l.time = std::chrono::seconds(1);
    l.drain = std::chrono::milliseconds(300);
    return l;
  }

  // The pid a script wrote into a file, once it is there.
  pid_t pid_in(const std::string& file) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(file);
      pid_t pid = 0;
      if (in >> pid && pid > 0) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no pid in " << file;
    return 0;
  }

  // Whether a process ends (or is only a zombie) within a few seconds.
  static bool gone(pid_t pid) {
    if (pid <= 0) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) return true;
      auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST_F(McpCheckFlows, ReportsExitCodesAndStartFailures) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> report;  // the answer as compact JSON, else the failure below
    std::string failure;
  };
  // A descriptor the server opened without close-on-exec still does not reach the child.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  const std::string fd = std::to_string(leaky);
  const std::vector<Case> cases = {
      {"report",
       "read -r line; if [ -e /proc/$$/fd/" + fd + " ]; then fd=open; else fd=closed; fi; " +
           R"(printf '{"args":"%s","fd":"%s","home":"%s","stdin":"%s"}\n' "$*" "$fd" "$TOLVANE_HOME" "$line"; exit 1)",
       R"({"args":"-m tolvane check --json /srv/flows","fd":"closed","home":"/home/t","stdin":""})", ""},
      {"noreport", "echo 'cannot import flows' >&2; exit 2", std::nullopt,
       "tolvane check exited with 2 and produced no report: cannot import flows"},
      {"partial", "echo '{\"a\":' ; echo '  bad  ' >&2", std::nullopt,
       "tolvane check exited with 0 and produced no report: bad"},
      {"signal", "kill -9 $$", std::nullopt, "tolvane check exited with -1 and produced no report: "},
      {"noisy", "head -c 5000000 /dev/zero | tr '\\0' x >&2; echo ' [1, 2] '", "[1,2]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check::run(command(script(c.name, c.body)), quick());
    if (c.report) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(json::to_string(*r), *c.report);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.failure);
    }
  }
  ::close(leaky);
  auto missing = check::run(command(path("no-such-python")), quick());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "could not start " + path("no-such-python") + ": No such file or directory");
}

TEST_F(McpCheckFlows, TheTimeLimitKillsTheWholeGroup) {
  // The child and a grandchild holding standard output both sleep past the limit.
  auto python = script("slow", "sleep 30 & echo $! > " + path("slow.pid") + "; sleep 30");
  auto r = check::run(command(python), quick());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "tolvane check did not finish within 1 s");
  EXPECT_TRUE(gone(pid_in(path("slow.pid")))) << "the grandchild outlived the check";
}

TEST_F(McpCheckFlows, ProcessesLeftHoldingThePipesDoNotKeepTheCallWaiting) {
  // Left in the child's group: killed with it. Moved to a session of its own: the pipes are given
  // up after the drain time and the report printed before counts.
  auto stays = script("stays", "sleep 30 & echo $! > " + path("stays.pid") + "; echo '{\"n\":1}'");
  auto r = check::run(command(stays), quick());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(json::to_string(*r), R"({"n":1})");
  EXPECT_TRUE(gone(pid_in(path("stays.pid"))));

  // The child ends only once the grandchild has left its group (it writes its pid after setsid),
  // so the group kill cannot catch it on the way out.
  const std::string pid_file = path("escapes.pid");
  auto escapes = script("escapes", "setsid sh -c 'echo $$ > " + pid_file + ".tmp; mv " + pid_file + ".tmp " +
                                       pid_file + "; exec sleep 30' & "
                                       "while [ ! -s " + pid_file + " ]; do sleep 0.01; done; "
                                       "echo '{\"n\":2}'");
  check::Limits patient = quick();
  patient.time = std::chrono::seconds(30);
  auto e = check::run(command(escapes), patient);
  ASSERT_TRUE(e) << e.error().text;
  EXPECT_EQ(json::to_string(*e), R"({"n":2})");
  // A pid of 0 (no file) would signal the test's own process group.
  if (pid_t escaped = pid_in(path("escapes.pid")); escaped > 0) ::kill(escaped, SIGKILL);
}

TEST_F(McpCheckFlows, OneCheckAtATime) {
  // The first check runs until the test lets it go.
  auto python = script("busy", "echo started > " + path("busy.mark") + "; while [ ! -e " + path("busy.go") +
                                   " ]; do sleep 0.02; done; echo '{\"first\":true}'");
  check::Limits patient = quick();
  patient.time = std::chrono::seconds(60);
  std::optional<mcp::ToolResult> first;
  std::thread t([&] { first = check::run(command(python), patient); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(path("busy.mark")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(path("busy.mark"))) << "the first check never started";
  auto second = check::run(command(script("quick", "echo '{}'")), quick());
  std::ofstream(path("busy.go")) << "go";
  t.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "a check is already running; try again when it has finished");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(json::to_string(**first), R"({"first":true})");
  // Once it has ended, the next check runs.
  EXPECT_TRUE(check::run(command(path("quick")), quick()));
}

TEST_F(McpCheckFlows, TheToolChecksTheServedDirectory) {
  mcp_test::Caller plain{state, "chat-desktop", std::nullopt};
  EXPECT_EQ(plain.fail(mcp::tool_check_flows, "{}"),
            "this server was started from a script without a served directory, so there is no directory to check");

  ServeConfig cfg;
  cfg.home = home.path().string();
  cfg.served_dir = home.path().string();
  cfg.python = script("tool", R"(printf '{"dir":"%s","home":"%s"}' "$5" "$TOLVANE_HOME")");
  auto served = std::make_shared<AppState>(cfg, store, BoundAddr{"127.0.0.1", 4200}, AppParts{});
  served->set_self(served);
  auto a = mcp_test::Caller{served, "chat-desktop", std::nullopt}.ok(mcp::tool_check_flows, R"({"ignored":"--help"})");
  EXPECT_EQ(json::to_string(a),
            json::to_string(json::Value::object({{"dir", home.path().string()}, {"home", home.path().string()}})));
}

}  // namespace
