// An engine's report that it could not import its module, and what the pool makes of it: an
// engine of a remote worker marks the module broken on that worker, whose runs of it then stay
// queued for other hosts; a local engine fails the queued runs of its kind with the import
// message. The report's diagnostics are written here too.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/engines/engine_port.hpp"
#include "server/engines/supervisor.hpp"

namespace tolvane_server {

// The engine's report, as the failed endpoint's body carries it.
struct FailedRequest {
  std::string engine_id;
  std::string source_dir;
  std::string module;
  std::string traceback;
  bool isolated = false;
  std::uint8_t nice = 0;
};

// What the report changed.
struct StartFailure {
  // The engine's worker, for an engine of a remote worker (its runs stay queued).
  std::optional<std::int64_t> worker;
  // The local runs that ended Failed, in queue order.
  std::vector<std::int64_t> failed_runs;
};

// A worker's engine: the module is marked broken on the worker, the engine is forgotten and a
// line on standard error says so. Any other engine id, one the pool knows or not: the queued runs
// of the report's key are taken off the queue and the engine's record (if any) removed, in one
// hold of the pool's lock, then `host.start_failed` fails those runs with the import message and
// gives the flows of the module and source directory that message as their error.
StartFailure record_start_failure(Supervisor& pool, EngineHost& host, const FailedRequest& report);

// The modules (source directory and module) whose local engine could not import, each with the
// import message its flows were given and when the report came. An engine of such a module that
// started after the report and asks for work has imported it since: its look takes the mark, and
// the flows whose error is still that message are cleared. Looking costs one atomic load while
// no module is marked.
class ImportFailures {
 public:
  void note(const std::string& source_dir, const std::string& module, std::string message, MonoTime at);
  bool empty() const { return count_.load(std::memory_order_acquire) == 0; }
  bool marked(const std::string& source_dir, const std::string& module) const;
  // The message of the module's mark, taken, for an engine that started at or after the report;
  // none (the mark kept) for an engine that started before it, which may hold the code from before
  // the failure.
  std::optional<std::string> take(const std::string& source_dir, const std::string& module, MonoTime engine_started);

 private:
  struct Mark {
    std::string message;
    MonoTime at = 0;
  };
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Mark> marks_;
  std::atomic<std::size_t> count_{0};
};

}  // namespace tolvane_server
