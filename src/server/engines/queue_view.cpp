#include "server/engines/queue_view.hpp"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/json/write.hpp"
#include "core/time.hpp"
#include "server/engines/engine_host.hpp"
#include "server/engines/supervisor.hpp"
#include "server/runs/dispatch.hpp"
#include "server/runs/waits.hpp"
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
  if (r.state_name == "AwaitingRetry") return "retry";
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

std::expected<std::string, ApiError> build(const std::shared_ptr<AppState>& state) {
  auto pool = pool_of(*state);
  QueueSnapshot snap;
  if (pool) snap = pool->queue_snapshot(kLineLimit);
  const std::int64_t now = wall_now();
  const std::int64_t horizon = now > INT64_MAX - kHorizon ? INT64_MAX : now + kHorizon;
  std::vector<std::pair<std::int64_t, std::int64_t>> joining;
  if (pool) joining = pool->joining(now, horizon);
  auto retrying =
      state->store->retry_waiting_runs(std::nullopt, tolvane_core::sat_add(now, 1), horizon, kJoiningLimit);
  if (!retrying) return std::unexpected(waits::api_error(retrying.error()));

  std::vector<std::int64_t> ids;
  ids.reserve(snap.line.size() + joining.size());
  for (const auto& e : snap.line) ids.push_back(e.run_id);
  for (const auto& [id, _] : joining) ids.push_back(id);
  auto listed = state->store->queue_runs(ids);
  if (!listed) return std::unexpected(waits::api_error(listed.error()));
  auto stored = state->store->scheduled_runs_due(now, horizon, kJoiningLimit);
  if (!stored) return std::unexpected(waits::api_error(stored.error()));

  std::unordered_map<std::int64_t, QueueRun> rows;
  for (auto& r : *listed) rows.emplace(r.id, std::move(r));
  // A failed run waiting for its retry joins when its retry falls due, as stored with its state;
  // its scheduled time (a schedule's fire it has already run for) says nothing about that.
  for (const auto& r : *retrying) {
    if (rows.contains(r.id)) continue;
    joining.emplace_back(r.id, dispatch::retry_due(r.state));
    rows.emplace(r.id, queue_run_of(r));
  }
  for (auto& r : *stored) {
    if (rows.contains(r.id) || r.state_name == "AwaitingRetry") continue;
    joining.emplace_back(r.id, r.scheduled_time.value_or(0));
    rows.emplace(r.id, std::move(r));
  }
  if (joining.size() > 1) {
    std::sort(joining.begin(), joining.end(),
              [](const auto& a, const auto& b) { return std::tie(a.second, a.first) < std::tie(b.second, b.first); });
    const auto limit = static_cast<std::size_t>(kJoiningLimit);
    if (joining.size() > limit) joining.resize(limit);
  }

  // Paused loops, with their flows read only when there is one.
  std::vector<Scheduler::Row> loops;
  if (Scheduler* s = scheduler_of(*state)) loops = s->paused_loops();
  std::unordered_map<std::int64_t, tolvane_core::Flow> flows;
  if (!loops.empty()) {
    auto all = state->store->list_flows_filtered(std::nullopt, std::nullopt);
    if (!all) return std::unexpected(waits::api_error(all.error()));
    for (auto& f : *all) flows.emplace(f.id, std::move(f));
  }

  std::string source = "default";
  {
    auto sources = state->setting_sources();
    if (auto it = sources.find("server.max_engines"); it != sources.end()) source = it->second.source;
  }
  const unsigned count = pool ? pool->max_engines() : static_cast<unsigned>(state->config.max_engines);
  const unsigned cap = pool ? pool->cpu_cap() : count;
  std::optional<double> one_minute;
  double sample[1];
  if (::getloadavg(sample, 1) >= 1) one_minute = sample[0];
  const auto load = load_per_cpu(one_minute, cap);

  std::size_t listed_in_line = 0;
  std::string out = json::write_to_string([&](json::Writer& w) {
    w.begin_object();
    w.key("processors");
    w.begin_object();
    w.field("count", static_cast<std::uint64_t>(count));
    w.field("cap", static_cast<std::uint64_t>(cap));
    w.field("source", source);
    w.key("hosts");
    w.begin_array();
    std::uint64_t busy = 0;
    for (const auto& e : snap.engines)
      if (e.host == "server" && e.run_id) ++busy;
    w.begin_object();
    w.field("host", "server");
    w.field("count", static_cast<std::uint64_t>(count));
    w.field("busy", busy);
    w.field("state", "online");
    w.end_object();
    if (pool) {
      auto workers = pool->workers_snapshot();
      std::sort(workers.begin(), workers.end(), [](const WorkerRow& a, const WorkerRow& b) { return a.name < b.name; });
      for (const auto& wr : workers) {
        w.begin_object();
        w.field("host", wr.name);
        w.field("count", static_cast<std::uint64_t>(wr.processors));
        w.field("busy", static_cast<std::uint64_t>(wr.running));
        w.field("state", wr.state);
        w.end_object();
      }
    }
    w.end_array();
    w.field("load", load);
    w.key("items");
    w.begin_array();
    for (const auto& e : snap.engines) {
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
    w.end_object();

    w.key("in_line");
    w.begin_array();
    for (const auto& e : snap.line) {
      auto it = rows.find(e.run_id);
      if (it == rows.end()) continue;  // gone since the snapshot
      const QueueRun& r = it->second;
      ++listed_in_line;
      w.begin_object();
      w.field("run_id", e.run_id);
      w.field("run_name", r.name);
      w.field("flow", r.flow_name);
      w.field("project", r.project);
      w.field("module", e.module);
      w.field("trigger", trigger_of(r.created_by, r.backfill_id.has_value(), r.schedule_id.has_value()));
      w.field("priority", e.priority);
      w.field("position", e.position);
      w.field("waited_us", now > e.queue_time ? now - e.queue_time : std::int64_t{0});
      w.field("can_start", e.can_start);
      w.field("reason", e.reason);
      w.field("overtaken_by", e.overtaken);
      w.end_object();
    }
    w.end_array();
    w.field("more", static_cast<std::uint64_t>(snap.in_line > listed_in_line ? snap.in_line - listed_in_line : 0));

    w.key("joining");
    w.begin_array();
    for (const auto& [id, at] : joining) {
      auto it = rows.find(id);
      if (it == rows.end()) continue;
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

    w.key("paused_loops");
    w.begin_array();
    for (const auto& row : loops) {
      auto f = flows.find(row.flow_id);
      if (f == flows.end()) continue;
      w.begin_object();
      w.field("schedule_id", row.id);
      w.field("flow", f->second.name);
      w.field("project", f->second.project);
      w.field("reason", row.paused_reason);
      w.field("until", row.paused_until);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  });
  return out;
}

}  // namespace tolvane_server::queue_view
