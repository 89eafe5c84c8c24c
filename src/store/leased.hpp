// Lease-guarded writes of the engine protocol: an engine's report or run transition is applied
// only while the run still carries the lease the engine was handed. The lease is compared inside
// the same writer transaction as the write it guards, so a hand-off that raises the lease in
// between cannot be overtaken by the engine that lost the run. Beside them: the hand-off of a run
// to an engine, and the small reads the engine protocol makes of a run (its flow's source, its
// lease, its parameters and state).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/value.hpp"
#include "core/model/flow.hpp"
#include "core/model/run.hpp"
#include "store/commands/commands.hpp"
#include "store/read/records.hpp"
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

// What the work answer needs of a run handed to an engine, read back once the hand-off is
// committed: the run's own fields, its flow's and the claim's lease.
struct HandedRun {
  int64_t id = 0;
  tolvane_core::Id external_id;
  std::string name;
  tolvane_core::json::Object parameters;
  std::vector<std::string> tags;
  tolvane_core::StateType state_type = tolvane_core::StateType::Scheduled;
  int64_t report_seq = 0;
  int64_t lease = 0;  // the claim's
  std::string project;
  std::string flow;                      // the flow's name
  tolvane_core::json::Object options;    // the flow's
};

struct HandOff {
  // The run after the claim; none when it or its flow is gone. An ended run comes without the rest.
  std::optional<HandedRun> run;
  int64_t pass = 0;
  std::vector<read::Checkpoint> checkpoints;
};

struct HandOffRequest {
  int64_t run_id = 0;
  std::optional<int64_t> engine_pid;
  std::string engine_id;
  std::string host;
  std::optional<int64_t> processor;
  std::optional<std::string> source_hash;
};

// The hand-off of a run to an engine: one write command puts the engine on the run row and makes
// the claim (host, processor, source hash, the lease raised by one), then reads what the work
// answer needs of the run and its flow (with the claim's lease) and its next pass in one
// statement; once it is committed, its checkpoints are read on a reader (not for a run that
// statement finds without task runs, handed-down list or crash parent: it has none). A run that
// does not exist is not claimed: the hand-off comes back without a run, as for a run whose flow
// is gone.
writer::Result<HandOff> hand_off_run(Store& s, HandOffRequest request);

// ---- Reads of the engine protocol (each one statement on a borrowed reader) ----

// Where the code of a run's flow lives.
struct RunSource {
  std::string source_dir;
  std::string module;
};
// The source directory and module of the run's flow; none when there is no such run.
Store::Found<RunSource> run_source(Store& s, int64_t run_id);
// The run's stored lease; none when there is no such run.
Store::Found<int64_t> run_lease(Store& s, int64_t run_id);
// A run as the resource acquire endpoint reads it: its parameters for pool-name templates (a NULL
// column, text that does not read as JSON and JSON other than an object all give an empty object)
// and its state type (none for a run without a state).
struct RunForGrant {
  tolvane_core::json::Object parameters;
  std::optional<std::string> state_type;
};
// None when there is no such run.
Store::Found<RunForGrant> run_for_grant(Store& s, int64_t run_id);

}  // namespace tolvane_store
