// Pieces shared by the engine pool tests: a pool that starts no process and runs on clocks the test
// moves by hand, and the engine key of a module. (A temporary directory and a bounded wait are
// testsrv's, in fixture.hpp.)
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "server/engines/supervisor.hpp"

namespace engines_test {

inline tolvane_server::EngineKey key(std::string module, bool isolated = false, int nice = 0) {
  return tolvane_server::EngineKey{"/srv/flows", std::move(module), isolated, nice};
}

// A run of flow 1 for the queue, with its priority and order time.
inline tolvane_server::QueuedRun queued(std::int64_t id, std::int64_t priority, std::int64_t order_time,
                                        tolvane_server::EngineKey k = key("m"), tolvane_server::Needs needs = {}) {
  tolvane_server::QueuedRun r;
  r.run_id = id;
  r.flow_id = 1;
  r.priority = priority;
  r.order_time = order_time;
  r.key = std::move(k);
  r.needs = std::move(needs);
  return r;
}

// The pool under test through `->`; `mono` and `wall` are its clocks (microseconds).
struct Pool {
  std::int64_t mono = 1'000'000'000;
  std::int64_t wall = 1'700'000'000'000'000;
  std::unique_ptr<tolvane_server::Supervisor> sup;
  explicit Pool(unsigned max_engines = 4, std::map<std::string, double> resources = {},
                double heartbeat_secs = 5) {
    tolvane_server::SupervisorConfig c;
    c.python = "/nonexistent/python";  // nothing in these tests may start a process
    c.max_engines = max_engines;
    c.cpu_cap = 8;
    c.heartbeat_secs = heartbeat_secs;
    c.resources = std::move(resources);
    c.mono_clock = [this] { return mono; };
    c.wall_clock = [this] { return wall; };
    sup = std::make_unique<tolvane_server::Supervisor>(std::move(c));
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  tolvane_server::Supervisor* operator->() { return sup.get(); }
};

}  // namespace engines_test
