// Lease-guarded writes of the engine protocol: an engine's report or run transition is applied
// only while the run still carries the lease the engine was handed. The lease is compared inside
// the same writer transaction as the write it guards, so a hand-off that raises the lease in
// between cannot be overtaken by the engine that lost the run.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "store/commands/commands.hpp"
#include "store/store.hpp"

namespace tolvane_store {

// The run carries another lease than the one the request holds.
struct StaleLease {
  int64_t stored = 0;
};

template <class T>
using Leased = writer::Result<std::variant<T, StaleLease>>;

namespace writer {
// The run's stored lease when it differs from `lease`; none when it matches or there is no run.
Result<std::optional<int64_t>> lease_mismatch(Connection& c, int64_t run_id, int64_t lease);
}  // namespace writer

// apply_report and transition_run behind the lease check. A run that does not exist is left to
// the guarded write (which reports it as not found).
Leased<writer::ReportOutcome> apply_report_leased(Store& s, int64_t run_id, int64_t lease,
                                                  std::vector<writer::ReportEvent> events);
Leased<tolvane_core::State> transition_run_leased(Store& s, int64_t run_id, tolvane_core::State state, bool force,
                                                  int64_t lease);

}  // namespace tolvane_store
