#include "server/engines/queue_view.hpp"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/expected.hpp"
#include "core/json/write.hpp"
#include "core/time.hpp"
#include "server/engines/engine_host.hpp"
#include "server/engines/supervisor.hpp"
#include "server/runs/dispatch.hpp"
#include "server/schedule/scheduler.hpp"
#include "server/state.hpp"
#include "store/row.hpp"
#include "store/store.hpp"

namespace tolvane_server::queue_view {

namespace json = tolvane_core::json;
using tolvane_store::row::QueueRun;

namespace {

std::int64_t wall_now() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return us < 0 ? 0 : us;
}

// The queue's view of a run read whole.
QueueRun queue_run_of(const tolvane_core::Run& r) {
  QueueRun q;
  q.id = r.id;
  q.name = r.name;
  q.flow_name = r.flow_name;
  q.project = r.project;
  q.state_name = r.state.name;
  q.created_by = r.created_by;
  q.backfill_id = r.backfill_id;
  q.schedule_id = r.schedule_id;
  q.scheduled_time = r.scheduled_time;
  return q;
}

std::string joining_kind(const QueueRun& r) {
  if (r.state_name == tolvane_core::as_str(tolvane_core::StateName::AwaitingRetry)) return "retry";
  if (r.created_by == "continuous") return "continuous";
  if (r.schedule_id) return "schedule";
  return "delayed";
}

}  // namespace

std::string trigger_of(const std::string& created_by, bool backfill, bool schedule) {
  if (backfill) return "backfill";
  if (schedule) return "schedule";
  if (created_by.starts_with("rule:")) return "rule";
  if (created_by.starts_with("run:")) return "dependency";
  if (created_by.starts_with("crash:")) return "crash rerun";
  return created_by;
}

std::optional<double> load_per_cpu(std::optional<double> one_minute, unsigned cpus) {
  if (!one_minute) return std::nullopt;
  return *one_minute / static_cast<double>(std::max(cpus, 1u));
}

namespace {

// A run joining the line and when it does (µs): (run id, time).
using JoinAt = std::pair<std::int64_t, std::int64_t>;

// The processors the page counts: the server's engines, their cap, where the count comes from,
// the load, and the workers by name.
struct Processors {
  unsigned count = 0;
  unsigned cap = 0;
  std::string source = "default";
  std::optional<double> load;
  std::vector<WorkerRow> workers;
};

// Everything the page shows, gathered before any of it is written.
struct Page {
  QueueSnapshot snap;  // the engines and the runs in line
  std::int64_t now = 0;
  std::vector<JoinAt> joining;                      // the nearest kJoiningLimit, by time and then id
  std::unordered_map<std::int64_t, QueueRun> rows;  // the runs in line and joining, by id
  std::vector<Scheduler::Row> loops;                // the paused continuous schedules
  std::unordered_map<std::int64_t, tolvane_core::Flow> flows;  // their flows
  Processors processors;
};

// ---- Gathering ----

// The engines and the runs in line as the pool holds them; nothing without a pool.
QueueSnapshot gather_line(Supervisor* pool) {
  if (!pool) return {};
  return pool->queue_snapshot(kLineLimit);
}

// The runs in line and those the pool holds back until a time, whose rows are read together.
std::vector<std::int64_t> listed_ids(const Page& page) {
  std::vector<std::int64_t> ids;
  ids.reserve(page.snap.line.size() + page.joining.size());
  for (const auto& e : page.snap.line) ids.push_back(e.run_id);
  for (const auto& [id, _] : page.joining) ids.push_back(id);
  return ids;
}

// A failed run waiting for its retry joins when its retry falls due, as stored with its state;
// its scheduled time (a schedule's fire it has already run for) says nothing about that.
void join_retrying(const std::vector<tolvane_core::Run>& retrying, Page& page) {
  for (const auto& r : retrying) {
    if (page.rows.contains(r.id)) continue;
    page.joining.emplace_back(r.id, dispatch::retry_due(r.state));
    page.rows.emplace(r.id, queue_run_of(r));
  }
}

// A stored scheduled run joins at its scheduled time.
void join_scheduled(std::vector<QueueRun>& stored, Page& page) {
  for (auto& r : stored) {
    if (page.rows.contains(r.id) || r.state_name == tolvane_core::as_str(tolvane_core::StateName::AwaitingRetry))
      continue;
    page.joining.emplace_back(r.id, r.scheduled_time.value_or(0));
    page.rows.emplace(r.id, std::move(r));
  }
}

// The nearest kJoiningLimit of the joining runs, by time and then id.
void keep_nearest(std::vector<JoinAt>& joining) {
  if (joining.size() <= 1) return;
  std::sort(joining.begin(), joining.end(),
            [](const auto& a, const auto& b) { return std::tie(a.second, a.first) < std::tie(b.second, b.first); });
  const auto limit = static_cast<std::size_t>(kJoiningLimit);
  if (joining.size() > limit) joining.resize(limit);
}

// The runs joining within the hour (held back by the pool, waiting for a retry, or scheduled),
// and the rows of those and of the runs in line.
std::expected<void, ApiError> gather_joining(tolvane_store::Store& store, Supervisor* pool, Page& page) {
  const std::int64_t now = page.now;
  const std::int64_t horizon = tolvane_core::sat_add(now, kHorizon);
  if (pool) page.joining = pool->joining(now, horizon, static_cast<std::size_t>(kJoiningLimit));
  auto retrying = store.retry_waiting_runs(std::nullopt, tolvane_core::sat_add(now, 1), horizon, kJoiningLimit);
  if (!retrying) return std::unexpected(ApiError::from(retrying.error()));
  auto listed = store.queue_runs(listed_ids(page));
  if (!listed) return std::unexpected(ApiError::from(listed.error()));
  auto stored = store.scheduled_runs_due(now, horizon, kJoiningLimit);
  if (!stored) return std::unexpected(ApiError::from(stored.error()));

  for (auto& r : *listed) page.rows.emplace(r.id, std::move(r));
  join_retrying(*retrying, page);
  join_scheduled(*stored, page);
  keep_nearest(page.joining);
  return {};
}

// The paused continuous schedules, with the flows read only when there is one.
std::expected<void, ApiError> gather_paused_loops(const AppState& state, Page& page) {
  if (Scheduler* s = scheduler_of(state)) page.loops = s->paused_loops();
  if (page.loops.empty()) return {};
  auto all = state.store->list_flows_filtered(std::nullopt, std::nullopt);
  if (!all) return std::unexpected(ApiError::from(all.error()));
  for (auto& f : *all) page.flows.emplace(f.id, std::move(f));
  return {};
}

// How many engines the server runs and where that number comes from, its cap, the load per CPU
// of the cap, and the pool's workers.
Processors gather_processors(const AppState& state, Supervisor* pool) {
  Processors p;
  {
    auto sources = state.setting_sources();
    if (auto it = sources.find("server.max_engines"); it != sources.end()) p.source = it->second.source;
  }
  p.count = pool ? pool->max_engines() : static_cast<unsigned>(state.config.max_engines);
  p.cap = pool ? pool->cpu_cap() : p.count;
  std::optional<double> one_minute;
  double sample[1];
  if (::getloadavg(sample, 1) >= 1) one_minute = sample[0];
  p.load = load_per_cpu(one_minute, p.cap);
  if (pool) {
    p.workers = pool->workers_snapshot();
    std::sort(p.workers.begin(), p.workers.end(),
              [](const WorkerRow& a, const WorkerRow& b) { return a.name < b.name; });
  }
  return p;
}

// ---- Writing ----

// The server, then each worker, with how many engines it runs and how many are busy.
void write_hosts(json::Writer& w, const Page& page) {
  w.key("hosts");
  w.begin_array();
  std::uint64_t busy = 0;
  for (const auto& e : page.snap.engines)
    if (e.host == "server" && e.run_id) ++busy;
  w.begin_object();
  w.field("host", "server");
  w.field("count", static_cast<std::uint64_t>(page.processors.count));
  w.field("busy", busy);
  w.field("state", "online");
  w.end_object();
  for (const auto& wr : page.processors.workers) {
    w.begin_object();
    w.field("host", wr.name);
    w.field("count", static_cast<std::uint64_t>(wr.processors));
    w.field("busy", static_cast<std::uint64_t>(wr.running));
    w.field("state", wr.state);
    w.end_object();
  }
  w.end_array();
}

void write_engines(json::Writer& w, const std::vector<EngineView>& engines) {
  w.key("items");
  w.begin_array();
  for (const auto& e : engines) {
    w.begin_object();
    w.field("id", e.id);
    w.field("host", e.host);
    w.field("slot", static_cast<std::uint64_t>(e.slot));
    w.field("status", e.status);
    w.field("module", e.module);
    w.field("run_id", e.run_id);
    w.field("since_secs", e.since_secs);
    w.end_object();
  }
  w.end_array();
}

void write_processors(json::Writer& w, const Page& page) {
  const Processors& p = page.processors;
  w.key("processors");
  w.begin_object();
  w.field("count", static_cast<std::uint64_t>(p.count));
  w.field("cap", static_cast<std::uint64_t>(p.cap));
  w.field("source", p.source);
  write_hosts(w, page);
  w.field("load", p.load);
  write_engines(w, page.snap.engines);
  w.end_object();
}

// The runs in line that still have a row, then how many more stand in line.
void write_in_line(json::Writer& w, const Page& page) {
  std::size_t listed = 0;
  w.key("in_line");
  w.begin_array();
  for (const auto& e : page.snap.line) {
    auto it = page.rows.find(e.run_id);
    if (it == page.rows.end()) continue;  // gone since the snapshot
    const QueueRun& r = it->second;
    ++listed;
    w.begin_object();
    w.field("run_id", e.run_id);
    w.field("run_name", r.name);
    w.field("flow", r.flow_name);
    w.field("project", r.project);
    w.field("module", e.module);
    w.field("trigger", trigger_of(r.created_by, r.backfill_id.has_value(), r.schedule_id.has_value()));
    w.field("priority", e.priority);
    w.field("position", e.position);
    w.field("waited_us", page.now > e.joined_at ? page.now - e.joined_at : std::int64_t{0});
    w.field("can_start", e.can_start);
    w.field("reason", e.reason);
    w.field("overtaken_by", e.overtaken);
    w.end_object();
  }
  w.end_array();
  const std::size_t in_line = page.snap.in_line;
  w.field("more", static_cast<std::uint64_t>(in_line > listed ? in_line - listed : 0));
}

void write_joining(json::Writer& w, const Page& page) {
  w.key("joining");
  w.begin_array();
  for (const auto& [id, at] : page.joining) {
    auto it = page.rows.find(id);
    if (it == page.rows.end()) continue;
    const QueueRun& r = it->second;
    w.begin_object();
    w.field("run_id", id);
    w.field("run_name", r.name);
    w.field("flow", r.flow_name);
    w.field("project", r.project);
    w.field("kind", joining_kind(r));
    w.field("schedule_id", r.schedule_id);
    w.field("at", at);
    w.end_object();
  }
  w.end_array();
}

void write_paused_loops(json::Writer& w, const Page& page) {
  w.key("paused_loops");
  w.begin_array();
  for (const auto& row : page.loops) {
    auto f = page.flows.find(row.flow_id);
    if (f == page.flows.end()) continue;
    w.begin_object();
    w.field("schedule_id", row.id);
    w.field("flow", f->second.name);
    w.field("project", f->second.project);
    w.field("reason", row.paused_reason);
    w.field("until", row.paused_until);
    w.end_object();
  }
  w.end_array();
}

std::string write_page(const Page& page) {
  return json::write_to_string([&](json::Writer& w) {
    w.begin_object();
    write_processors(w, page);
    write_in_line(w, page);
    write_joining(w, page);
    write_paused_loops(w, page);
    w.end_object();
  });
}

}  // namespace

std::expected<std::string, ApiError> build(const std::shared_ptr<AppState>& state) {
  const auto pool = pool_of(*state);
  Page page;
  page.snap = gather_line(pool.get());
  page.now = wall_now();
  TV_TRY(gather_joining(*state->store, pool.get(), page));
  TV_TRY(gather_paused_loops(*state, page));
  page.processors = gather_processors(*state, pool.get());
  return write_page(page);
}

}  // namespace tolvane_server::queue_view
