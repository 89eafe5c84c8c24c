// Applying one engine report: every event at most once per run by its seq, per-event rejection,
// and the outcome the report endpoint answers and publishes from.
//
// A report may only write into its own run: log lines of another run, task runs of another run
// named by a transition, a log line or an artifact, and artifacts of another run named by external
// id are refused event by event. A task-run creation whose external id exists already answers that
// task run whichever run holds it (the engine may resend creations after a lost answer).
#include <algorithm>
#include <limits>
#include <set>
#include <unordered_set>

#include "core/json/parse.hpp"
#include "store/commands/commands.hpp"
#include "store/commands/util.hpp"

namespace tolvane_store::writer {

namespace json = tolvane_core::json;

namespace {

enum class End { Applied, Passed, Rejected };

struct Applier {
  Applier(Connection& conn, int64_t run) : c(conn), run_id(run) {}

  Connection& c;
  int64_t run_id;
  // The run's state columns as the report found them (the report does not move the run).
  struct RunColumns {
    std::optional<std::string> type, name, message, details;
    std::optional<int64_t> timestamp;
  } run_columns;
  ReportOutcome out;
  TaskRunCache cache;
  // Every task run this report created or read whole, by external id: its record as it stands
  // after the report's writes so far, its policy columns and its state type before the report.
  // The outcome is built from these, without reading the rows back.
  struct Known {
    tolvane_core::TaskRun record;
    TransitionRow row;
    std::optional<std::string> before;
    bool held = false;  // made by this report and not inserted yet
  };
  std::unordered_map<Id, Known> known;
  std::vector<Id> touched;
  std::unordered_set<Id> touched_set;
  std::unordered_map<int64_t, std::optional<int64_t>> run_of_task_run;  // row id -> its run
  // The run's own run and flow names, read once when first needed.
  std::optional<std::optional<TaskRunNames>> names_;
  // Writes held back to the end of the report and made there many rows per statement, in the
  // order the events gave them.
  std::vector<TaskRunStateRow> history;
  std::vector<LogRow> log_rows;
  // Task runs this report made, held back and inserted at the end as they then stand (one insert
  // with their last state instead of an insert and an update per move). They get the row ids the
  // database would have given them (one above the largest, in creation order); their (pass,
  // dynamic key) pairs are checked here, as the database cannot see them yet.
  std::vector<Id> held_order;
  std::set<std::pair<int64_t, std::string>> held_keys;
  std::optional<int64_t> next_id;
  bool hold_off = false;  // the ids have reached the top: the database picks them
  // The run's resource and related list for custom events, read once per report.
  std::optional<std::pair<tolvane_core::Resource, std::optional<int64_t>>> resource;
  std::optional<std::vector<tolvane_core::Resource>> related;

  static StoreError other_run(const char* what) { return StoreError(error::Invalid{what}); }

  void touch(const Id& id) {
    if (touched_set.insert(id).second) touched.push_back(id);
  }

  Result<const std::optional<TaskRunNames>*> names() {
    if (names_) return &*names_;
    TV_LET(auto st, c.cached("SELECT r.name, r.flow_id, f.name, f.project FROM run r JOIN flow f ON f.id = r.flow_id "
                             "WHERE r.id = ?1"));
    TV_TRY(st.bind(1, run_id));
    TV_LET(auto row, st.step());
    std::optional<TaskRunNames> n;
    if (row) {
      n = TaskRunNames{run_id, std::string(st.column_text(0)), st.column_int64(1), std::string(st.column_text(2)),
                       std::string(st.column_text(3))};
    }
    names_.emplace(std::move(n));
    return &*names_;
  }

  Result<std::optional<TaskRunRef>> lookup(const Id& id) {
    auto it = cache.find(id);
    if (it != cache.end()) return it->second;
    TV_LET(auto found, task_run_by_external(c, id));
    cache.emplace(id, found);
    return found;
  }

  void remember(LoadedTaskRun&& loaded) {
    const Id id = loaded.record.external_id;
    cache.insert_or_assign(id, TaskRunRef{loaded.record.id, loaded.record.run_id});
    // A row without a state yet (made by an earlier report, not moved since) is Pending, as the
    // task-run counts took it at its creation and as a start-up counts it.
    known.insert_or_assign(id, Known{std::move(loaded.record), std::move(loaded.row),
                                     std::move(loaded.stored_type).value_or("Pending")});
  }

  // Inserts the held task runs (before anything that needs them in the database).
  Result<void> insert_held() {
    if (held_order.empty()) return {};
    std::vector<HeldTaskRun> rows;
    rows.reserve(held_order.size());
    for (const auto& id : held_order) {
      const Known& k = known.at(id);
      rows.push_back(HeldTaskRun{&k.record, &k.row});
    }
    TV_TRY(insert_task_run_rows(c, rows));
    for (const auto& id : held_order) known.at(id).held = false;
    held_order.clear();
    held_keys.clear();
    return {};
  }

  // A row id for a new task run to be held back; none when it must go in now.
  Result<std::optional<int64_t>> held_id(const TaskRunCreated& e) {
    if (hold_off) return std::optional<int64_t>{};
    if (held_keys.contains({e.pass, e.dynamic_key})) return std::optional<int64_t>{};
    TV_LET(auto taken, task_run_key_taken(c, run_id, e.pass, e.dynamic_key));
    if (taken) return std::optional<int64_t>{};  // the insert gives the database's own refusal
    if (!next_id) {
      TV_LET(auto top, max_task_run_id(c));
      if (top == std::numeric_limits<int64_t>::max()) {
        hold_off = true;
        return std::optional<int64_t>{};
      }
      next_id = top + 1;
    }
    const int64_t id = *next_id;
    if (id == std::numeric_limits<int64_t>::max()) {
      hold_off = true;  // the last id: any later task run is the database's to place
    } else {
      next_id = id + 1;
    }
    return std::optional<int64_t>(id);
  }

  Result<End> created(const TaskRunCreated& e) {
    if (!known.contains(e.external_id)) {
      // A creation naming an existing external id (whichever run holds it) answers that task
      // run, left unchanged.
      TV_LET(auto existing, load_task_run(c, e.external_id));
      if (existing) {
        remember(std::move(*existing));
        touch(e.external_id);
        return End::Applied;
      }
      const int64_t created_at = detail::now();
      TV_LET(auto held, held_id(e));
      std::optional<int64_t> made = held;
      if (!held) {
        // Inserted now: the held ones first, so that the database sees every row before it.
        TV_TRY(insert_held());
        CreateTaskRun t{run_id, e.external_id, e.name, e.task_key, e.dynamic_key, e.parents, e.pass};
        TV_LET(auto inserted, insert_task_run(c, t, e.external_id, created_at));
        made = inserted;
        if (made && next_id) {
          if (*made == std::numeric_limits<int64_t>::max()) {
            hold_off = true;
          } else {
            next_id = *made + 1;
          }
        }
      }
      if (made) {
        // The record as the row stands; a task run with no state reads as Pending at 0.
        tolvane_core::TaskRun r;
        r.id = *made;
        r.external_id = e.external_id;
        r.run_id = run_id;
        r.name = e.name;
        r.task_key = e.task_key;
        r.dynamic_key = e.dynamic_key;
        r.pass = e.pass;
        r.state = State::make(StateType::Pending);
        r.state.timestamp = 0;
        r.created_at = created_at;
        r.parents = e.parents;
        cache.insert_or_assign(e.external_id, TaskRunRef{r.id, run_id});
        known.insert_or_assign(e.external_id, Known{std::move(r), TransitionRow{}, std::nullopt, held.has_value()});
        if (held) {
          held_order.push_back(e.external_id);
          held_keys.emplace(e.pass, e.dynamic_key);
        }
      } else {
        // Not inserted although the external id was free a moment ago: answer what holds it.
        TV_LET(auto found, load_task_run(c, e.external_id));
        if (!found) return std::unexpected(StoreError(error::NotFound{"task run"}));
        remember(std::move(*found));
      }
    }
    touch(e.external_id);
    return End::Applied;
  }

  // A report that reaches its run after the run's end (it was on its way when the run crashed or
  // was cancelled) leaves none of the run's task runs unfinished: a task run it created or moved
  // on ends as the run's end ended the others. Their records and state moves follow.
  Result<void> end_with_ended_run() {
    const bool open = std::any_of(known.begin(), known.end(), [&](const auto& k) {
      return k.second.record.run_id == run_id && !tolvane_core::is_terminal(k.second.record.state.type);
    });
    if (!open || !run_columns.type) return {};
    // Only a run that has ended, or waits for its retry, ends task runs.
    const auto type = tolvane_core::parse_state_type(*run_columns.type);
    if (!type || !(tolvane_core::is_terminal(*type) || *type == StateType::Scheduled)) return {};
    std::optional<State> run_state = state_from_columns(run_columns.type, run_columns.name, run_columns.message,
                                                        run_columns.details, run_columns.timestamp);
    if (!run_state) return {};
    auto end = task_run_end_for(*run_state);
    if (!end) return {};
    EndedTaskRuns ended;
    TV_TRY(end_task_runs(c, run_id, *end, &ended));
    std::unordered_map<int64_t, Known*> by_row;
    for (auto& [_, k] : known)
      if (k.record.run_id == run_id) by_row.emplace(k.record.id, &k);
    for (auto& e : ended) {
      auto it = by_row.find(e.id);
      if (it == by_row.end()) {
        // Not this report's: its move is counted here all the same.
        out.state_changes.emplace_back(std::move(e.before), std::string(tolvane_core::as_str(e.row.state->type)));
        continue;
      }
      tolvane_core::TaskRun& rec = it->second->record;
      rec.state = *e.row.state;
      rec.end_time = e.row.end_time;
      rec.total_run_time = e.row.total_run_time;
      it->second->row = std::move(e.row);
      touch(rec.external_id);
    }
    return {};
  }

  // The task run `id` as this report knows it, read whole the first time it is named; nullptr
  // when no task run has that id, an error when it is another run's.
  Result<Known*> known_of(const Id& id) {
    if (auto it = known.find(id); it != known.end()) return &it->second;
    TV_LET(auto ref, lookup(id));
    if (!ref) return static_cast<Known*>(nullptr);
    if (ref->run_id != run_id) return std::unexpected(other_run("task run of another run"));
    TV_LET(auto n, names());
    std::optional<LoadedTaskRun> found;
    if (*n) {
      TV_LET(auto loaded, load_task_run_of(c, ref->id, **n));
      found = std::move(loaded);
    }
    if (!found) return std::unexpected(StoreError(error::NotFound{"task run"}));
    remember(std::move(*found));
    return &known.find(id)->second;
  }

  Result<End> transitioned(const TaskRunTransition& e) {
    TV_LET(Known* named, known_of(e.external_id));
    if (!named) return End::Passed;
    Known& k = *named;
    if (k.record.run_id != run_id) return std::unexpected(other_run("task run of another run"));
    const bool first = !k.row.state;
    bool have = true;
    auto r = transition(c, k.record.id, e.state, e.force, k.row, have, history, !k.held);
    if (!r) {
      auto kind = r.error().kind();
      // A move the policy refuses (a task that ends after its run was cancelled, a repeated
      // state) is dropped: the event counts as applied and the task run is listed as it stands.
      if (kind != error::Kind::Rejected && kind != error::Kind::RejectedWith)
        return std::unexpected(std::move(r.error()));
      touch(e.external_id);
      return End::Applied;
    }
    // The record follows the row update.
    tolvane_core::TaskRun& rec = k.record;
    rec.state = *r;
    rec.failure_count = k.row.failure_count;
    rec.crash_count = k.row.crash_count;
    rec.start_time = k.row.start_time;
    rec.end_time = k.row.end_time;
    rec.total_run_time = k.row.total_run_time;
    if (first && rec.created_at > r->timestamp) rec.created_at = r->timestamp;
    if (auto cp = checkpoint_of(r->details)) {
      rec.result_ref = std::move(cp->first);
      rec.input_hash = std::move(cp->second);
    }
    out.transitions.emplace_back(e.external_id, std::move(*r));
    touch(e.external_id);
    return End::Applied;
  }

  // A replay counts on the task run of this run that it replayed, which must have completed.
  Result<End> replayed(const TaskRunReplayed& e) {
    TV_LET(Known* named, known_of(e.external_id));
    if (!named) return std::unexpected(StoreError(error::NotFound{"task run"}));
    Known& k = *named;
    if (k.record.run_id != run_id) return std::unexpected(other_run("task run of another run"));
    if (k.record.state.type != StateType::Completed) {
      return std::unexpected(StoreError(error::Invalid{"a replay of a task run that has not completed"}));
    }
    if (k.held) TV_TRY(insert_held());
    TV_LET(auto st, c.cached("UPDATE task_run SET replays = replays + 1, replayed_pass = "
                             "MAX(COALESCE(replayed_pass, ?2), ?2) WHERE id = ?1"));
    TV_TRY(st.bind_all(k.record.id, e.pass));
    TV_TRY(st.run());
    ++k.record.replays;
    touch(e.external_id);
    return End::Applied;
  }

  Result<std::optional<int64_t>> run_of(int64_t task_run_id) {
    auto it = run_of_task_run.find(task_run_id);
    if (it != run_of_task_run.end()) return it->second;
    TV_LET(auto st, c.cached("SELECT run_id FROM task_run WHERE id = ?1"));
    TV_TRY(st.bind(1, task_run_id));
    TV_LET(auto row, st.step());
    std::optional<int64_t> run;
    if (row) run = st.column_int64(0);
    run_of_task_run.emplace(task_run_id, run);
    return run;
  }

  Result<End> logs(const Logs& e) {
    // Check every line before writing any, so that a refused event leaves no line behind.
    for (const auto& line : e.logs) {
      if (line.run_id != run_id) return std::unexpected(other_run("log line of another run"));
      if (line.task_run_id) {
        TV_LET(auto owner, run_of(*line.task_run_id));
        if (owner && *owner != run_id) return std::unexpected(other_run("log line of a task run of another run"));
      } else if (line.task_run_external_id) {
        TV_LET(auto ref, lookup(*line.task_run_external_id));
        if (ref && ref->run_id != run_id) {
          return std::unexpected(other_run("log line of a task run of another run"));
        }
      }
    }
    for (const auto& line : e.logs) {
      std::optional<int64_t> task_run = line.task_run_id;
      if (!task_run && line.task_run_external_id) {
        TV_LET(auto ref, lookup(*line.task_run_external_id));
        if (ref) task_run = ref->id;
      }
      log_rows.push_back(LogRow{&line, task_run});
    }
    out.logs_appended += e.logs.size();
    return End::Applied;
  }

  Result<void> load_resources() {
    if (resource) return {};
    {
      TV_LET(auto st, c.cached("SELECT external_id, name, flow_id FROM run WHERE id = ?1"));
      TV_TRY(st.bind(1, run_id));
      TV_LET(auto row, st.step());
      tolvane_core::Resource res;
      std::optional<int64_t> flow;
      if (row) {
        res.kind = "run";
        if (auto id = detail::id_from_blob(st.column_blob(0))) res.id = id->to_string();
        res.name = std::string(st.column_text(1));
        flow = st.column_int64(2);
      }
      resource.emplace(std::move(res), flow);
    }
    TV_LET(auto st, c.cached("SELECT f.name, f.project, r.tags FROM run r JOIN flow f ON f.id = r.flow_id WHERE r.id = ?1"));
    TV_TRY(st.bind(1, run_id));
    TV_LET(auto row, st.step());
    std::vector<tolvane_core::Resource> rel;
    if (row) {
      std::string name(st.column_text(0));
      std::string project(st.column_text(1));
      rel.push_back({"flow", project + "/" + name, name});
      auto tags = json::parse(st.column_text(2));
      if (tags && tags->is_array()) {
        std::vector<tolvane_core::Resource> tag_rel;
        bool ok = true;
        for (const auto& t : tags->as_array()) {
          if (!t.is_string()) {
            ok = false;
            break;
          }
          tag_rel.push_back({"tag", t.as_string(), t.as_string()});
        }
        if (ok) rel.insert(rel.end(), tag_rel.begin(), tag_rel.end());
      }
    }
    related = std::move(rel);
    return {};
  }

  Result<End> custom(const Custom& e) {
    TV_TRY(load_resources());
    NewEvent ev;
    ev.name = e.name;
    ev.payload = e.payload;
    ev.resource = resource->first;
    ev.related = *related;
    if (e.task_run_external_id) ev.related.push_back({"task_run", e.task_run_external_id->to_string(), ""});
    ev.run_id = run_id;
    ev.flow_id = resource->second;
    if (!ev.flow_id) {
      // No run row: no flow either (and no look-up by the appender).
      ev.flow_id.reset();
    }
    TV_LET(auto r, append_event(c, std::move(ev)));
    out.event_seqs.push_back(r.first.seq);
    return End::Applied;
  }

  Result<End> artifact(const Artifact& e) {
    std::optional<int64_t> task_run;
    if (e.task_run_external_id) {
      TV_LET(auto ref, lookup(*e.task_run_external_id));
      if (ref) {
        if (ref->run_id != run_id) return std::unexpected(other_run("artifact of a task run of another run"));
        task_run = ref->id;
      }
    }
    {
      // An external id already stored for another run's artifact would overwrite that artifact.
      TV_LET(auto st, c.cached("SELECT run_id FROM artifact WHERE external_id = ?1"));
      TV_TRY(st.bind(1, detail::blob(e.external_id)));
      TV_LET(auto row, st.step());
      if (row && st.column_int64(0) != run_id) return std::unexpected(other_run("artifact of another run"));
    }
    UpsertArtifact a{run_id, task_run, e.artifact_kind, e.key, detail::compact(e.data), e.external_id};
    TV_LET(auto id, upsert_artifact(c, a));
    out.artifact_ids.push_back(id);
    return End::Applied;
  }

  Result<End> apply(const ReportEvent& ev) {
    switch (ev.index()) {
      case 0: return created(std::get<0>(ev));
      case 1: return transitioned(std::get<1>(ev));
      case 2: return logs(std::get<2>(ev));
      case 3: return custom(std::get<3>(ev));
      case 4: return artifact(std::get<4>(ev));
      default: return replayed(std::get<5>(ev));
    }
  }
};

bool rejectable(const StoreError& e) {
  auto k = e.kind();
  return k == error::Kind::NotFound || k == error::Kind::Invalid || detail::is_constraint(e);
}

}  // namespace

Result<ReportOutcome> apply_report(Connection& c, int64_t run_id, const std::vector<ReportEvent>& events) {
  int64_t stored = 0;
  Applier a{c, run_id};
  {
    TV_LET(auto st, c.cached("SELECT report_seq, state_type, state_name, state_message, state_details, "
                             "state_timestamp FROM run WHERE id = ?1"));
    TV_TRY(st.bind(1, run_id));
    TV_LET(auto row, st.step());
    if (!row) return std::unexpected(StoreError(error::NotFound{"run"}));
    stored = st.column_int64(0);
    a.run_columns = {st.column_opt_text(1), st.column_opt_text(2), st.column_opt_text(3), st.column_opt_text(4),
                     st.column_opt_int64(5)};
    st.reset();
  }
  int64_t mark = stored;
  for (const auto& ev : events) {
    const int64_t seq = seq_of(ev);
    if (seq <= mark) {
      ++a.out.skipped;
      continue;
    }
    auto r = a.apply(ev);
    if (r) {
      if (*r == End::Applied) ++a.out.applied;
      else ++a.out.skipped;
    } else if (rejectable(r.error())) {
      a.out.rejected.push_back(RejectedEvent{seq, std::string(kind_of(ev)), r.error().message()});
    } else {
      return std::unexpected(std::move(r.error()));
    }
    mark = seq;
  }
  // The held-back writes, in event order (so the row ids are those of one insert per row).
  TV_TRY(a.insert_held());
  TV_TRY(insert_task_run_states(c, a.history));
  TV_TRY(a.end_with_ended_run());
  if (!a.log_rows.empty()) {
    TV_TRY(insert_log_rows(c, a.log_rows));
    a.out.last_log_id = c.last_insert_rowid();
  }
  if (mark != stored) {
    TV_LET(auto st, c.cached("UPDATE run SET report_seq = ?1 WHERE id = ?2"));
    TV_TRY(st.bind_all(mark, run_id));
    TV_TRY(st.run());
  }
  a.out.last_seq = mark;
  a.out.task_runs.reserve(a.touched.size());
  for (const auto& id : a.touched) {
    auto it = a.known.find(id);
    if (it == a.known.end()) continue;
    auto& k = it->second;
    if (k.record.run_id == run_id) {
      // Records this report made carry no names yet: its run's, read once.
      TV_LET(auto n, a.names());
      if (!*n) continue;
      k.record.run_name = (*n)->run_name;
      k.record.flow_id = (*n)->flow_id;
      k.record.flow_name = (*n)->flow_name;
      k.record.project = (*n)->project;
    }
    const std::string current(tolvane_core::as_str(k.record.state.type));
    if (!k.before || *k.before != current) a.out.state_changes.emplace_back(k.before, current);
    a.out.task_runs.push_back(std::move(k.record));
  }
  return std::move(a.out);
}

}  // namespace tolvane_store::writer
