// The background loops of upkeep on the serving runtime: the overdue sweep (every 5 s, first pass
// after 5 s), the metrics sampler (a point at once, then every 5 s) and retention (every
// `retention_interval_secs`, first pass after one interval). Store work runs on the blocking
// pool, one pass at a time per loop; the loops end when the server is asked to stop (a pass
// under way runs to its end).
#pragma once

#include <memory>

#include "server/executor.hpp"

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::upkeep {

void start_loops(const std::shared_ptr<AppState>& state, Executor& rt);

}  // namespace tolvane_server::upkeep
