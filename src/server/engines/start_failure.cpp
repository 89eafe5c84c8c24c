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

}  // namespace tolvane_server
