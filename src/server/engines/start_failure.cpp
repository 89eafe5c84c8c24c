/*
 * Handles an engine's failed import by where the engine ran, which its id tells: a worker's
 * failure touches the pool alone, a local one also ends runs through the host. `ImportFailures`
 * separately remembers failed modules until an engine started late enough takes the mark. Its map
 * is guarded by `mu_`, with the size mirrored in `count_` so that `empty` needs no lock.
 */
#include "server/engines/start_failure.hpp"

#include <cstdio>

namespace tolvane_server {

namespace {

StartFailure worker_failed(Supervisor& pool, std::int64_t worker, const FailedRequest& report) {
  pool.mark_broken(worker, report.module);
  pool.forget_engine(report.engine_id);
  const std::string name = pool.worker_name(worker).value_or("");
  std::fprintf(stderr, "tolvane: worker %s could not import %s; its runs stay queued for other hosts\n",
               name.c_str(), report.module.c_str());
  return StartFailure{worker, {}};
}

// The report's key names the kind of engine that failed, whether or not the pool knows the
// engine (the removal of its record then finds nothing).
StartFailure local_failed(Supervisor& pool, EngineHost& host, const FailedRequest& report) {
  const EngineKey key{report.source_dir, report.module, report.isolated, report.nice};
  StartFailure out;
  // Taking the runs and dropping the record is one call into the pool; the host is told
  // afterwards, with the runs already off the queue.
  out.failed_runs = pool.take_queued_and_forget(key, report.engine_id);
  host.start_failed(out.failed_runs, import_message(report.traceback), report.traceback, report.source_dir,
                    report.module);
  return out;
}

}  // namespace

StartFailure record_start_failure(Supervisor& pool, EngineHost& host, const FailedRequest& report) {
  const Location loc = Location::of_engine(report.engine_id);
  if (loc.worker) return worker_failed(pool, *loc.worker, report);
  return local_failed(pool, host, report);
}

void ImportFailures::note(const std::string& source_dir, const std::string& module, std::string message,
                          MonoTime at) {
  std::lock_guard lk(mu_);
  // A second report for the same module replaces message and time, so an engine started between
  // the two reports can no longer take the mark.
  marks_.insert_or_assign({source_dir, module}, Mark{std::move(message), at});
  count_.store(marks_.size(), std::memory_order_release);
}

bool ImportFailures::marked(const std::string& source_dir, const std::string& module) const {
  if (empty()) return false;
  std::lock_guard lk(mu_);
  return marks_.contains({source_dir, module});
}

std::optional<std::string> ImportFailures::take(const std::string& source_dir, const std::string& module,
                                                MonoTime engine_started) {
  std::lock_guard lk(mu_);
  auto it = marks_.find({source_dir, module});
  // With a report at 500, an engine started at 499 leaves the mark in place and one started at 500
  // takes it.
  if (it == marks_.end() || engine_started < it->second.at) return std::nullopt;
  std::string message = std::move(it->second.message);
  marks_.erase(it);
  count_.store(marks_.size(), std::memory_order_release);
  return message;
}

}  // namespace tolvane_server
