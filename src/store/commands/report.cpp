// Applying one engine report: every event at most once per run by its seq, per-event rejection,
// and the outcome the report endpoint answers and publishes from.
//
// A report may only write into its own run: log lines of another run, task runs of another run
// named by a transition, a log line or an artifact, and artifacts of another run named by external
// id are refused event by event. A task-run creation whose external id exists already answers that
// task run whichever run holds it (the engine may resend creations after a lost answer).
#include <unordered_set>

#include "core/json/parse.hpp"
#include "store/commands/commands.hpp"
#include "store/commands/util.hpp"

namespace tolvane_store::writer {

namespace json = tolvane_core::json;

namespace {

enum class End { Applied, Passed, Rejected };

struct Applier {
  Connection& c;
  int64_t run_id;
  ReportOutcome out;
  TaskRunCache cache;
  std::unordered_map<Id, std::optional<std::string>> prior;
  std::vector<Id> touched;
  std::unordered_set<Id> touched_set;
  std::unordered_map<int64_t, std::optional<int64_t>> run_of_task_run;  // row id -> its run
  // Task runs whose policy columns this report knows (it created or moved them).
  std::unordered_map<int64_t, TransitionRow> known_rows;
  // The run's resource and related list for custom events, read once per report.
  std::optional<std::pair<tolvane_core::Resource, std::optional<int64_t>>> resource;
  std::optional<std::vector<tolvane_core::Resource>> related;

  static StoreError other_run(const char* what) { return StoreError(error::Invalid{what}); }

  void touch(const Id& id) {
    if (touched_set.insert(id).second) touched.push_back(id);
  }

  void record_prior(const Id& id) {
    if (prior.contains(id)) return;
    std::optional<std::string> type;
    auto st = c.cached("SELECT state_type FROM task_run WHERE external_id = ?1");
    if (st && st->bind(1, detail::blob(id))) {
      auto row = st->step();
      if (row && *row && !st->column_is_null(0)) type = std::string(st->column_text(0));
    }
    prior.emplace(id, std::move(type));
  }

  Result<std::optional<TaskRunRef>> lookup(const Id& id) {
    auto it = cache.find(id);
    if (it != cache.end()) return it->second;
    TV_LET(found, task_run_by_external(c, id));
    cache.emplace(id, found);
    return found;
  }

  Result<End> created(const TaskRunCreated& e) {
    CreateTaskRun t{run_id, e.external_id, e.name, e.task_key, e.dynamic_key, e.parents, e.pass};
    bool inserted = false;
    auto made = create_task_run_ref(c, t, &inserted);
    // The state before the report: none for a row this event made; an existing row is left
    // unchanged by the creation, so reading it now gives what it was before.
    if (made && inserted) {
      prior.try_emplace(e.external_id, std::nullopt);
      known_rows.insert_or_assign(made->first.id, TransitionRow{});
    } else {
      record_prior(e.external_id);
    }
    TV_LET(r, std::move(made));
    cache.insert_or_assign(e.external_id, r.first);
    touch(e.external_id);
    return End::Applied;
  }

  // The policy columns of a task run this report has not written yet, read once: they give the
  // state before the report and spare the transition its own read.
  Result<bool> load_row(int64_t id, const Id& external_id, TransitionRow& row) {
    auto st = c.cached(
        "SELECT state_type, state_name, state_message, state_details, state_timestamp, failure_count, crash_count, "
        "start_time, end_time, total_run_time FROM task_run WHERE id = ?1");
    if (!st) return std::unexpected(StoreError(st.error()));
    TV_TRY(st->bind(1, id));
    TV_LET(found, st->step());
    if (!found) return false;
    auto type = st->column_opt_text(0);
    auto name = st->column_opt_text(1);
    auto message = st->column_opt_text(2);
    auto details = st->column_opt_text(3);
    row.state = state_from_columns(type, name, message, details, st->column_opt_int64(4));
    row.failure_count = static_cast<uint32_t>(st->column_int64(5));
    row.crash_count = static_cast<uint32_t>(st->column_int64(6));
    row.start_time = st->column_opt_int64(7);
    row.end_time = st->column_opt_int64(8);
    row.total_run_time = st->column_opt_int64(9);
    st->reset();
    // The state before the report, as its stored type text.
    prior.try_emplace(external_id, type ? std::optional<std::string>(*type) : std::nullopt);
    return true;
  }

  Result<End> transitioned(const TaskRunTransition& e) {
    std::optional<TaskRunRef> ref;
    auto it = cache.find(e.external_id);
    if (it != cache.end() && it->second) {
      ref = it->second;
    } else {
      TV_LET(found, task_run_by_external(c, e.external_id));
      if (!found) {
        record_prior(e.external_id);
        return End::Passed;
      }
      cache.insert_or_assign(e.external_id, found);
      ref = found;
    }
    if (ref->run_id != run_id) {
      record_prior(e.external_id);
      return std::unexpected(other_run("task run of another run"));
    }
    auto [row, fresh] = known_rows.try_emplace(ref->id);
    bool known = !fresh;
    if (!known) {
      // Not written by this report yet: one read gives both the prior state and the columns.
      auto loaded = load_row(ref->id, e.external_id, row->second);
      if (!loaded) {
        known_rows.erase(ref->id);
        return std::unexpected(std::move(loaded.error()));
      }
      known = *loaded;
      if (!known) record_prior(e.external_id);  // gone meanwhile: the transition reports it
    } else {
      record_prior(e.external_id);  // recorded when this report first wrote the row
    }
    auto r = transition(c, Target::TaskRun, ref->id, e.state, e.force, row->second, known);
    if (r) {
      out.transitions.emplace_back(e.external_id, std::move(*r));
    } else {
      auto k = r.error().kind();
      if (k != error::Kind::Rejected && k != error::Kind::RejectedWith) {
        // A write that failed part-way: the row is no longer known.
        known_rows.erase(ref->id);
        return std::unexpected(std::move(r.error()));
      }
      if (!known) known_rows.erase(ref->id);
      // A move the policy refuses is not applied: it is handed back as a rejected event, so the
      // engine's count and the run's events show it instead of it vanishing.
      touch(e.external_id);
      return std::unexpected(std::move(r.error()));
    }
    touch(e.external_id);
    return End::Applied;
  }

  Result<std::optional<int64_t>> run_of(int64_t task_run_id) {
    auto it = run_of_task_run.find(task_run_id);
    if (it != run_of_task_run.end()) return it->second;
    auto st = c.cached("SELECT run_id FROM task_run WHERE id = ?1");
    if (!st) return std::unexpected(StoreError(st.error()));
    TV_TRY(st->bind(1, task_run_id));
    TV_LET(row, st->step());
    std::optional<int64_t> run;
    if (row) run = st->column_int64(0);
    run_of_task_run.emplace(task_run_id, run);
    return run;
  }

  Result<End> logs(const Logs& e) {
    // Check every line before writing any, so that a refused event leaves no line behind.
    for (const auto& line : e.logs) {
      if (line.run_id != run_id) return std::unexpected(other_run("log line of another run"));
      if (line.task_run_id) {
        TV_LET(owner, run_of(*line.task_run_id));
        if (owner && *owner != run_id) return std::unexpected(other_run("log line of a task run of another run"));
      } else if (line.task_run_external_id) {
        TV_LET(ref, lookup(*line.task_run_external_id));
        if (ref && ref->run_id != run_id) {
          return std::unexpected(other_run("log line of a task run of another run"));
        }
      }
    }
    TV_LET(n, append_logs_with_map(c, e.logs, cache));
    out.logs_appended += n;
    if (n > 0) out.last_log_id = c.last_insert_rowid();
    return End::Applied;
  }

  Result<void> load_resources() {
    if (resource) return {};
    {
      auto st = c.cached("SELECT external_id, name, flow_id FROM run WHERE id = ?1");
      if (!st) return std::unexpected(StoreError(st.error()));
      TV_TRY(st->bind(1, run_id));
      TV_LET(row, st->step());
      tolvane_core::Resource res;
      std::optional<int64_t> flow;
      if (row) {
        res.kind = "run";
        if (auto id = detail::id_from_blob(st->column_blob(0))) res.id = id->to_string();
        res.name = std::string(st->column_text(1));
        flow = st->column_int64(2);
      }
      resource.emplace(std::move(res), flow);
    }
    auto st = c.cached("SELECT f.name, f.project, r.tags FROM run r JOIN flow f ON f.id = r.flow_id WHERE r.id = ?1");
    if (!st) return std::unexpected(StoreError(st.error()));
    TV_TRY(st->bind(1, run_id));
    TV_LET(row, st->step());
    std::vector<tolvane_core::Resource> rel;
    if (row) {
      std::string name(st->column_text(0));
      std::string project(st->column_text(1));
      rel.push_back({"flow", project + "/" + name, name});
      auto tags = json::parse(st->column_text(2));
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
    TV_LET(r, append_event(c, ev));
    out.event_seqs.push_back(r.first.seq);
    return End::Applied;
  }

  Result<End> artifact(const Artifact& e) {
    std::optional<int64_t> task_run;
    if (e.task_run_external_id) {
      TV_LET(ref, lookup(*e.task_run_external_id));
      if (ref) {
        if (ref->run_id != run_id) return std::unexpected(other_run("artifact of a task run of another run"));
        task_run = ref->id;
      }
    }
    {
      // An external id already stored for another run's artifact would overwrite that artifact.
      auto st = c.cached("SELECT run_id FROM artifact WHERE external_id = ?1");
      if (!st) return std::unexpected(StoreError(st.error()));
      TV_TRY(st->bind(1, detail::blob(e.external_id)));
      TV_LET(row, st->step());
      if (row && st->column_int64(0) != run_id) return std::unexpected(other_run("artifact of another run"));
    }
    UpsertArtifact a{run_id, task_run, e.artifact_kind, e.key, detail::compact(e.data), e.external_id};
    TV_LET(id, upsert_artifact(c, a));
    out.artifact_ids.push_back(id);
    return End::Applied;
  }

  Result<End> apply(const ReportEvent& ev) {
    switch (ev.index()) {
      case 0: return created(std::get<0>(ev));
      case 1: return transitioned(std::get<1>(ev));
      case 2: return logs(std::get<2>(ev));
      case 3: return custom(std::get<3>(ev));
      default: return artifact(std::get<4>(ev));
    }
  }
};

bool rejectable(const StoreError& e) {
  auto k = e.kind();
  return k == error::Kind::NotFound || k == error::Kind::Invalid || k == error::Kind::Rejected ||
         k == error::Kind::RejectedWith || detail::is_constraint(e);
}

}  // namespace

Result<ReportOutcome> apply_report(Connection& c, int64_t run_id, const std::vector<ReportEvent>& events) {
  int64_t stored = 0;
  {
    auto st = c.cached("SELECT report_seq FROM run WHERE id = ?1");
    if (!st) return std::unexpected(StoreError(st.error()));
    TV_TRY(st->bind(1, run_id));
    TV_LET(row, st->step());
    if (!row) return std::unexpected(StoreError(error::NotFound{"run"}));
    stored = st->column_int64(0);
  }
  Applier a{c, run_id, {}, {}, {}, {}, {}, {}, {}, {}};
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
  if (mark != stored) {
    auto st = c.cached("UPDATE run SET report_seq = ?1 WHERE id = ?2");
    if (!st) return std::unexpected(StoreError(st.error()));
    TV_TRY(st->bind_all(mark, run_id));
    TV_TRY(st->run());
  }
  a.out.last_seq = mark;
  a.out.task_runs.reserve(a.touched.size());
  // The report's own run and flow names, read once for the task runs of this run.
  std::optional<TaskRunNames> names;
  if (!a.touched.empty()) {
    auto st = c.cached("SELECT r.name, r.flow_id, f.name, f.project FROM run r JOIN flow f ON f.id = r.flow_id "
                       "WHERE r.id = ?1");
    if (!st) return std::unexpected(StoreError(st.error()));
    TV_TRY(st->bind(1, run_id));
    TV_LET(row, st->step());
    if (row) {
      names = TaskRunNames{run_id, std::string(st->column_text(0)), st->column_int64(1),
                           std::string(st->column_text(2)), std::string(st->column_text(3))};
    }
  }
  for (const auto& id : a.touched) {
    std::optional<tolvane_core::TaskRun> t;
    auto cached = a.cache.find(id);
    if (names && cached != a.cache.end() && cached->second && cached->second->run_id == run_id) {
      TV_LET(own, read_task_run_of(c, cached->second->id, *names));
      t = std::move(own);
    }
    if (!t) {
      TV_LET(any, read_task_run(c, id));
      t = std::move(any);
    }
    if (!t) continue;
    const std::string current(tolvane_core::as_str(t->state.type));
    const auto& before = a.prior[id];
    if (!before || *before != current) a.out.state_changes.emplace_back(before, current);
    a.out.task_runs.push_back(std::move(*t));
  }
  return std::move(a.out);
}

}  // namespace tolvane_store::writer
