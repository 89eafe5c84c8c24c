#include "store/leased.hpp"

#include "store/commands/util.hpp"

namespace tolvane_store {

namespace writer {

Result<std::optional<int64_t>> lease_mismatch(Connection& c, int64_t run_id, int64_t lease) {
  auto st = c.cached("SELECT lease FROM run WHERE id = ?1");
  if (!st) return std::unexpected(StoreError(st.error()));
  TV_TRY(st->bind_all(run_id));
  TV_LET(row, st->step());
  if (!row) return std::optional<int64_t>{};
  const int64_t stored = st->column_int64(0);
  st->reset();
  if (stored == lease) return std::optional<int64_t>{};
  return std::optional<int64_t>(stored);
}

}  // namespace writer

Leased<writer::ReportOutcome> apply_report_leased(Store& s, int64_t run_id, int64_t lease,
                                                  std::vector<writer::ReportEvent> events) {
  using Out = std::variant<writer::ReportOutcome, StaleLease>;
  return s.write([run_id, lease, events = std::move(events)](Connection& c) -> writer::Result<Out> {
    TV_LET(stale, writer::lease_mismatch(c, run_id, lease));
    if (stale) return Out(StaleLease{*stale});
    TV_LET(outcome, writer::apply_report(c, run_id, events));
    return Out(std::move(outcome));
  });
}

Leased<tolvane_core::State> transition_run_leased(Store& s, int64_t run_id, tolvane_core::State state, bool force,
                                                  int64_t lease) {
  using Out = std::variant<tolvane_core::State, StaleLease>;
  return s.write([run_id, lease, state = std::move(state), force](Connection& c) mutable -> writer::Result<Out> {
    TV_LET(stale, writer::lease_mismatch(c, run_id, lease));
    if (stale) return Out(StaleLease{*stale});
    TV_LET(written, writer::transition(c, writer::Target::Run, run_id, state, force));
    return Out(std::move(written));
  });
}

}  // namespace tolvane_store
