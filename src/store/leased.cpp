#include "store/leased.hpp"

#include "core/json/read.hpp"
#include "core/state.hpp"
#include "store/commands/util.hpp"
#include "store/read/exec.hpp"
#include "store/read/on_connection.hpp"
#include "store/row.hpp"

namespace tolvane_store {

namespace {

constexpr char SQL_RUN_LEASE[] = "SELECT lease FROM run WHERE id = ?1";
constexpr char SQL_RUN_SOURCE[] = "SELECT f.source_dir, f.module FROM run r JOIN flow f ON f.id = r.flow_id WHERE r.id = ?1";
constexpr char SQL_RUN_FOR_GRANT[] = "SELECT parameters, state_type FROM run WHERE id = ?1";
// Only the columns the work answer takes; the next pass and whether the run is a crash rerun
// (whose checkpoints come down its chain of parents) in the same statement, and whether the run
// has anything its own checkpoints are made of (a task run, a handed-down list): a run without
// either, and without a crash parent, has none, and their reads are left out.
constexpr char SQL_HANDED_RUN[] =
    "SELECT r.id, r.external_id, r.name, r.parameters, r.tags, r.state_type, r.report_seq, f.project, f.name, "
    "f.options, (SELECT COALESCE(MAX(t.pass), -1) + 1 FROM task_run t WHERE t.run_id = r.id), "
    "COALESCE(r.parent_run_id IS NOT NULL AND r.created_by LIKE 'crash:%', 0), "
    "EXISTS (SELECT 1 FROM task_run t WHERE t.run_id = r.id) "
    "OR EXISTS (SELECT 1 FROM kv WHERE kv.key = 'run.checkpoints:' || r.id) "
    "FROM run r JOIN flow f ON f.id = r.flow_id WHERE r.id = ?1";

// The row mappings take the columns as they are: these reads hand values on, they check nothing.
row::RowResult<RunSource> source_from_row(const Statement& st) {
  return RunSource{std::string(st.column_text(0)), std::string(st.column_text(1))};
}

row::RowResult<int64_t> lease_from_row(const Statement& st) { return st.column_int64(0); }

row::RowResult<RunForGrant> for_grant_from_row(const Statement& st) {
  namespace json = tolvane_core::json;
  RunForGrant out;
  if (!st.column_is_null(0)) {
    auto parsed = json::read_text<json::Value>(st.column_text(0));
    if (parsed && parsed->is_object()) out.parameters = parsed->as_object();
  }
  out.state_type = st.column_opt_text(1);
  return out;
}

struct HandedRow {
  HandedRun run;
  int64_t pass = 0;
  bool crash_rerun = false;
  bool own_checkpoint_rows = true;  // a task run or a handed-down list of the run itself
};

// As the run's and the flow's full mappings read these columns: a state type that does not read
// is Scheduled, JSON that does not read is empty.
row::RowResult<HandedRow> handed_from_row(const Statement& st) {
  HandedRow out;
  HandedRun& r = out.run;
  std::optional<std::string> js;
  TV_ASSIGN(r.id, row::get_i64(st, 0));
  TV_ASSIGN(r.external_id, row::get_id(st, 1));
  TV_ASSIGN(r.name, row::get_text(st, 2));
  TV_ASSIGN(js, row::get_opt_text(st, 3));
  r.parameters = row::json_map(js ? std::optional<std::string_view>(*js) : std::nullopt);
  TV_ASSIGN(js, row::get_opt_text(st, 4));
  r.tags = row::json_list(js ? std::optional<std::string_view>(*js) : std::nullopt);
  TV_ASSIGN(js, row::get_opt_text(st, 5));
  if (js) r.state_type = tolvane_core::parse_state_type(*js).value_or(tolvane_core::StateType::Scheduled);
  TV_ASSIGN(r.report_seq, row::get_i64(st, 6));
  TV_ASSIGN(r.project, row::get_text(st, 7));
  TV_ASSIGN(r.flow, row::get_text(st, 8));
  TV_ASSIGN(js, row::get_opt_text(st, 9));
  r.options = row::json_map(js ? std::optional<std::string_view>(*js) : std::nullopt);
  TV_ASSIGN(out.pass, row::get_i64(st, 10));
  TV_ASSIGN(out.crash_rerun, row::get_flag(st, 11));
  TV_ASSIGN(out.own_checkpoint_rows, row::get_flag(st, 12));
  return out;
}

}  // namespace

namespace writer {

Result<std::optional<int64_t>> lease_mismatch(Connection& c, int64_t run_id, int64_t lease) {
  TV_LET(auto st, c.cached(SQL_RUN_LEASE));
  TV_TRY(st.bind_all(run_id));
  TV_LET(auto row, st.step());
  if (!row) return std::optional<int64_t>{};
  const int64_t stored = st.column_int64(0);
  st.reset();
  if (stored == lease) return std::optional<int64_t>{};
  return std::optional<int64_t>(stored);
}

}  // namespace writer

Leased<writer::ReportOutcome> apply_report_leased(Store& s, int64_t run_id, int64_t lease,
                                                  std::vector<writer::ReportEvent> events) {
  using Out = std::variant<writer::ReportOutcome, StaleLease>;
  return s.write([run_id, lease, events = std::move(events)](Connection& c) -> writer::Result<Out> {
    TV_LET(auto stale, writer::lease_mismatch(c, run_id, lease));
    if (stale) return Out(StaleLease{*stale});
    TV_LET(auto outcome, writer::apply_report(c, run_id, events));
    return Out(std::move(outcome));
  });
}

Leased<tolvane_core::State> transition_run_leased(Store& s, int64_t run_id, tolvane_core::State state, bool force,
                                                  int64_t lease) {
  using Out = std::variant<tolvane_core::State, StaleLease>;
  return s.write([run_id, lease, state = std::move(state), force](Connection& c) mutable -> writer::Result<Out> {
    TV_LET(auto stale, writer::lease_mismatch(c, run_id, lease));
    if (stale) return Out(StaleLease{*stale});
    TV_LET(auto written, writer::transition(c, writer::Target::Run, run_id, state, force));
    return Out(std::move(written));
  }, writer::Placement::NoSavepoint);
}

writer::Result<HandOff> hand_off_run(Store& s, HandOffRequest request) {
  const int64_t run_id = request.run_id;
  // The claim and the read of what the engine is handed in one command: the claim has just
  // brought the run's pages into the writer's cache, where a reader would begin with an empty
  // cache after every commit (SQLite drops a connection's pages when another one has written) and
  // read each page again. A claim fails only before it writes (one statement); the read after it
  // fails only as a statement does, so the command needs no savepoint of its own.
  // None: nothing was claimed (a run deleted since it was queued) or its flow is gone.
  TV_LET(auto claimed, s.write([req = std::move(request)](Connection& c) -> writer::Result<std::optional<HandedRow>> {
    TV_LET(auto lease, writer::claim_run_for_engine(
                           c, req.run_id, req.engine_pid, std::optional<std::string_view>(req.engine_id), req.host,
                           req.processor,
                           req.source_hash ? std::optional<std::string_view>(*req.source_hash) : std::nullopt));
    if (!lease) return std::optional<HandedRow>{};
    TV_LET(auto handed, read::detail::lookup_on(c, SQL_HANDED_RUN, handed_from_row, req.run_id));
    // The lease is the claim's own: the engine holds the run under it.
    if (handed) handed->run.lease = *lease;
    return handed;
  }, writer::Placement::NoSavepoint));
  HandOff out;
  if (!claimed) return out;
  HandedRow& handed = *claimed;
  out.run = std::move(handed.run);
  if (tolvane_core::is_terminal(out.run->state_type)) return out;
  out.pass = handed.pass;
  if (!handed.crash_rerun && !handed.own_checkpoint_rows) return out;
  // The checkpoints (a crash rerun's come down its chain of parents) are read once the claim is
  // committed, on a reader: only a run with task runs or a handed-down list has any.
  return s.with_reader([&](Connection& c) -> writer::Result<HandOff> {
    TV_LET(auto checkpoints, read::checkpoints_on(c, run_id, handed.crash_rerun));
    out.checkpoints = std::move(checkpoints);
    return std::move(out);
  });
}

Store::Found<RunSource> run_source(Store& s, int64_t run_id) {
  return read::detail::lookup(s, SQL_RUN_SOURCE, source_from_row, run_id);
}

Store::Found<int64_t> run_lease(Store& s, int64_t run_id) {
  return read::detail::lookup(s, SQL_RUN_LEASE, lease_from_row, run_id);
}

Store::Found<RunForGrant> run_for_grant(Store& s, int64_t run_id) {
  return read::detail::lookup(s, SQL_RUN_FOR_GRANT, for_grant_from_row, run_id);
}

}  // namespace tolvane_store
