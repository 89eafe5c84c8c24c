/*
 * Lists projects with their run totals, previews what a deletion would remove, and carries the
 * deletion out. A deletion first takes the project's scheduled runs and schedules out of the
 * server's memory, then deletes logs and events in batches, checks again for activity, and removes
 * the rest in one store command. What was taken is recorded in Taken, and a failure on the way
 * hands it to restore. The index, timer and live stream are cleaned up only once the store has
 * confirmed the deletion.
 */
#include "server/projects/projects.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <variant>

#include "core/expected.hpp"
#include "core/json/write.hpp"
#include "core/model/rule_spec.hpp"
#include "server/engines/engine_host.hpp"
#include "server/engines/supervisor.hpp"
#include "server/runs/dispatch.hpp"
#include "server/schedule/scheduler.hpp"
#include "server/state.hpp"
#include "store/read/records.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server::projects {

namespace json = tolvane_core::json;
using tolvane_core::StateType;
using tolvane_store::StoreError;
using tolvane_store::manage::ProjectRow;
using tolvane_store::writer::DeletedCounts;
using StatePtr = std::shared_ptr<AppState>;

namespace {

// One live flow is enough; a project without flows is not served.
bool served(const AppState& state, const ProjectRow& p) {
  for (auto id : p.flow_ids)
    if (state.is_live(id)) return true;
  return false;
}

// Shared by the early check and the two late ones in remove, so a client sees the same
// "active_runs" reason whenever the refusal happens.
ApiError in_progress(std::string_view name, std::int64_t n) {
  return ApiError::conflict(json::Value::object(
      {{"active_runs", n},
       {"error", "project " + std::string(name) + " has " + std::to_string(n) +
                     " run(s) in progress; cancel them or let them finish first"},
       {"reason", "active_runs"}}));
}

std::int64_t wall_now() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 would give a negative time; it is reported as 0.
  return us < 0 ? 0 : us;
}

// The index entries of the project's flows.
std::vector<ActiveIndex::ActiveRun> runs_of(const AppState& state, const std::set<std::int64_t>& flows) {
  std::vector<ActiveIndex::ActiveRun> out;
  for (auto& r : state.index.active_runs())
    if (flows.contains(r.flow_id)) out.push_back(std::move(r));
  return out;
}

// What a deletion took out of the server's memory, so that a failed or refused deletion can put
// it back.
struct Taken {
  std::vector<std::int64_t> queued;    // Scheduled runs that stood in the run queue
  std::vector<std::int64_t> waiting;   // Scheduled runs that waited for their time
  std::vector<Scheduler::Row> schedules;
};

void take_runs(const StatePtr& state, const std::vector<ActiveIndex::ActiveRun>& runs, Taken& taken) {
  std::vector<std::int64_t> ids;
  // Whether a run is queued must be asked before the dequeue below, which would make the queued
  // ones look like waiting ones. Entries are appended, so remove can call this a second time for
  // runs that appeared later.
  for (const auto& r : runs) {
    (state->supervisor->run_queued(r.id) ? taken.queued : taken.waiting).push_back(r.id);
    ids.push_back(r.id);
  }
  if (auto pool = pool_of(*state))
    pool->dequeue_many(ids);
  else
    for (auto id : ids) state->supervisor->dequeue(id);
  for (auto id : ids) state->timer.remove_run_events(id);
}

void take_schedules(const StatePtr& state, const ProjectRow& p, Taken& taken) {
  Scheduler* s = scheduler_of(*state);
  if (!s) return;
  for (auto flow_id : p.flow_ids) {
    // Both removals use row.id, so the row is moved into taken only after them.
    for (auto& row : s->rows_for_flow(flow_id)) {
      s->remove(row.id);
      state->timer.remove_schedule_events(row.id);
      taken.schedules.push_back(std::move(row));
    }
  }
}

// Puts the project back to work after a deletion that did not happen.
void restore(const StatePtr& state, const Taken& taken) {
  // The row has to be back in the scheduler before materialize is called, since that gets only the
  // row's id.
  if (Scheduler* s = scheduler_of(*state)) {
    for (const auto& row : taken.schedules) {
      s->put(row);
      sched::materialize(state, row.id);
    }
  }
  for (auto id : taken.queued) {
    // The run is read again because it may have changed or vanished since it was taken. Only one
    // that is still Scheduled and whose flow can be read goes back into the queue.
    auto run = state->store->get_run(id);
    if (!run || !*run || (*run)->state.type != StateType::Scheduled) continue;
    auto flow = state->store->get_flow((*run)->flow_id);
    if (flow && *flow) dispatch::enqueue_run(state, **run, **flow);
  }
  if (!taken.waiting.empty()) {
    // A waiting run is armed for its stored time, but never earlier than now: with now = 1000, a
    // time of 800 becomes 1000 and a time of 5000 stays. If the marks cannot be read or hold no
    // time, the run is due at once.
    const std::int64_t now = wall_now();
    auto marks = state->store->run_marks(taken.waiting);
    for (auto id : taken.waiting) {
      std::int64_t due = now;
      if (marks)
        if (auto m = marks->find(id); m != marks->end() && m->second.scheduled_time)
          due = std::max(*m->second.scheduled_time, now);
      sched::arm_run(state, id, due);
    }
  }
}

}  // namespace

// Searches the full project list, so a missing project gives "not found", while a failed read
// stays a store error.
std::expected<ProjectRow, ApiError> find(tolvane_store::Store& store, std::string_view name) {
  auto all = store.list_projects();
  if (!all) return std::unexpected(ApiError::from(all.error()));
  for (auto& p : *all)
    if (p.name == name) return std::move(p);
  return std::unexpected(ApiError::not_found("project " + std::string(name) + " not found"));
}

std::expected<std::vector<ProjectSummary>, ApiError> list(const StatePtr& state) {
  std::map<std::string, std::int64_t, std::less<>> totals_by_flow;  // flow id text -> runs
  // Adds up each flow's counts over all its states, so 3 in one state and 2 in another give 5. The
  // sum saturates instead of overflowing.
  for (const auto& [flow, counts] : state->index.counts(std::nullopt).flows) {
    std::int64_t sum = 0;
    for (const auto& [_, n] : counts) sum = tolvane_core::sat_add(sum, n);
    totals_by_flow[flow] = sum;
  }
  auto all = state->store->list_projects();
  if (!all) return std::unexpected(ApiError::from(all.error()));
  std::vector<ProjectSummary> out;
  for (const auto& p : *all) {
    ProjectSummary s;
    s.name = p.name;
    s.flows = p.flow_ids.size();
    // The index keys its counts by the id as text, hence the to_string. A flow without an entry
    // adds nothing to the runs.
    for (auto id : p.flow_ids) {
      if (state->is_live(id)) ++s.live_flows;
      if (auto it = totals_by_flow.find(std::to_string(id)); it != totals_by_flow.end())
        s.runs = tolvane_core::sat_add(s.runs, it->second);
    }
    s.last_run_at = p.last_run_at;
    s.served = s.live_flows > 0;
    out.push_back(std::move(s));
  }
  // Served projects come first, each group by name: with a not served and b and c served, the
  // order is b, c, a.
  std::stable_sort(out.begin(), out.end(), [](const ProjectSummary& a, const ProjectSummary& b) {
    if (a.served != b.served) return a.served;
    return a.name < b.name;
  });
  return out;
}

std::expected<ProjectPreview, ApiError> preview(const StatePtr& state, std::string_view name) {
  TV_LET(auto p, find(*state->store, name));
  auto counts = state->store->project_counts(name);
  if (!counts) return std::unexpected(ApiError::from(counts.error()));
  ProjectPreview out;
  out.name = std::string(name);
  out.counts = *counts;
  // A failed read of the rules does not fail the preview; matching_rules then stays 0. A rule that
  // names the project in both "when" and "unless" counts once.
  if (auto rules = state->store->list_rules()) {
    for (const auto& r : *rules) {
      const auto& spec = r.spec;
      if ((spec.when.project && *spec.when.project == name) ||
          (spec.unless && spec.unless->project && *spec.unless->project == name))
        ++out.matching_rules;
    }
  }
  out.served = served(*state, p);
  return out;
}

// Refusals before the runs are taken return directly, since nothing has changed yet. From then on
// each error return has to go through fail, or the project's schedules and scheduled runs would
// stay out of the server's memory.
std::expected<DeletedCounts, ApiError> remove(const StatePtr& state, std::string_view name) {
  if (state->resetting.load())
    return std::unexpected(ApiError::unavailable("the database is being reset; try again in a moment"));
  TV_LET(auto p, find(*state->store, name));
  if (served(*state, p))
    return std::unexpected(ApiError::conflict(json::Value::object(
        {{"error", "project " + std::string(name) +
                       " is served by this server; serve another directory before removing it"},
         {"reason", "served"}})));
  const std::set<std::int64_t> flows(p.flow_ids.begin(), p.flow_ids.end());
  auto kept = runs_of(*state, flows);
  // Scheduled runs do not stand in the way, as they can be taken from the queue or timer. Two
  // Scheduled runs and one in another state give n = 1 and a refusal.
  std::int64_t n = 0;
  for (const auto& r : kept)
    if (r.state.type != StateType::Scheduled) ++n;
  if (n > 0) return std::unexpected(in_progress(name, n));

  Taken taken;
  take_runs(state, kept, taken);
  take_schedules(state, p, taken);
  // This puts back only what the server held in memory; log and event rows deleted by earlier
  // batches stay deleted.
  auto fail = [&](ApiError e) -> std::expected<DeletedCounts, ApiError> {
    restore(state, taken);
    return std::unexpected(std::move(e));
  };

  // Logs and events, the largest tables, in batches that never hold the writer long.
  std::int64_t logs = 0, events = 0;
  for (auto kind : {tolvane_store::writer::FlowRowKind::Logs, tolvane_store::writer::FlowRowKind::Events}) {
    while (true) {
      auto done = tolvane_store::delete_flow_rows(*state->store, kind, p.flow_ids, kBatch);
      if (!done) return fail(ApiError::from(done.error()));
      // These rows are gone before the final command counts its own, so they are tallied here and
      // added to its result.
      auto& total = kind == tolvane_store::writer::FlowRowKind::Logs ? logs : events;
      total += static_cast<std::int64_t>(*done);
      // A batch that is not full was the last one. When the rows are an exact multiple of kBatch,
      // one more pass deletes 0 and ends the loop.
      if (static_cast<std::int64_t>(*done) < kBatch) break;
      if (auto v = state->store->incremental_vacuum(); !v) return fail(ApiError::from(v.error()));
    }
  }

  // Runs created meanwhile leave the queue too; one that an engine already holds stops the
  // deletion, as does one the store shows in progress inside the deleting transaction.
  auto now_kept = runs_of(*state, flows);
  std::vector<ActiveIndex::ActiveRun> fresh;
  // Runs already in taken are left out, since recording them twice would make restore put them
  // back twice.
  for (const auto& r : now_kept) {
    const bool known = std::find(taken.queued.begin(), taken.queued.end(), r.id) != taken.queued.end() ||
                       std::find(taken.waiting.begin(), taken.waiting.end(), r.id) != taken.waiting.end();
    if (!known && r.state.type == StateType::Scheduled) fresh.push_back(r);
  }
  take_runs(state, fresh, taken);
  // A run may still read Scheduled in this snapshot although an engine already holds it, so the
  // state alone does not decide and run_held is asked too.
  n = 0;
  for (const auto& r : now_kept)
    if (r.state.type != StateType::Scheduled || state->supervisor->run_held(r.id)) ++n;
  if (n > 0) return fail(in_progress(name, n));

  // The last command refuses, inside the writer's transaction, when a run of the flows has
  // started since the checks.
  auto final = tolvane_store::delete_flows_if_idle(*state->store, p.flow_ids);
  if (!final) return fail(ApiError::from(final.error()));
  if (auto* busy = std::get_if<tolvane_store::writer::BusyFlows>(&*final))
    return fail(in_progress(name, busy->active_runs));
  DeletedCounts counts = std::get<DeletedCounts>(*final);
  counts.logs = tolvane_core::sat_add(counts.logs, logs);
  counts.events = tolvane_core::sat_add(counts.events, events);

  // Reached only after the store has deleted the flows; from here on there is nothing to restore.
  state->dep_graph_cache.invalidate();
  // Nothing of the deleted flows stays replayable on the live stream (as after a flow deletion).
  state->stream.clear_backlog();
  // A run an engine took in the last moment lost its row: tell the engine to stop and free its
  // slot and grants, as a flow deletion does.
  for (const auto& r : runs_of(*state, flows)) {
    if (r.engine_id || r.engine_pid || state->supervisor->run_held(r.id))
      state->supervisor->stop_deleted_run(r.id, r.engine_id);
    else
      state->supervisor->run_finished(r.id);
    state->timer.remove_run_events(r.id);
  }
  state->index.remove_task_runs(counts.task_run_states);
  // Comes after the loop over runs_of, which finds the last runs through the index entries of
  // these same flows.
  for (auto id : p.flow_ids) {
    state->index.remove_flow(id);
    // Published after the backlog was cleared, so these deletion notices are not wiped along with
    // it.
    state->stream.publish("flow.registered", std::to_string(id), json::Value::object({{"deleted", true}, {"id", id}}));
  }
  return counts;
}

// The fields are written by hand, so a new member of ProjectSummary reaches clients only when it
// is added here. An empty list gives an empty array.
std::string to_json(const std::vector<ProjectSummary>& list) {
  return json::write_to_string([&](json::Writer& w) {
    w.begin_array();
    for (const auto& s : list) {
      w.begin_object();
      w.field("name", s.name);
      w.field("flows", s.flows);
      w.field("live_flows", s.live_flows);
      w.field("runs", s.runs);
      w.field("last_run_at", s.last_run_at);
      w.field("served", s.served);
      w.end_object();
    }
    w.end_array();
  });
}

// Puts the store's counts and the preview's own fields side by side in one flat object.
std::string to_json(const ProjectPreview& p) {
  return json::write_to_string([&](json::Writer& w) {
    w.begin_object();
    w.field("name", p.name);
    w.field("flows", p.counts.flows);
    w.field("runs", p.counts.runs);
    w.field("schedules", p.counts.schedules);
    w.field("backfills", p.counts.backfills);
    w.field("events", p.counts.events);
    w.field("matching_rules", p.matching_rules);
    w.field("served", p.served);
    w.field("active_runs", p.counts.active_runs);
    w.end_object();
  });
}

}  // namespace tolvane_server::projects
