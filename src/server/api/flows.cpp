/*
 * Serves flow summaries as JSON and deletes flows. The list and the single-flow route gather the
 * same inputs, stored flow records, recent runs, last completion, schedules and what the
 * active-run index holds, and both end in `summarize`, which computes the health verdict and is
 * then turned into text by `to_json`. The list reads its run data in batches keyed by flow id,
 * while the single route asks for one id. Deletion goes through the supervisor, store, index,
 * graph cache and live stream in that order, since later steps use what earlier ones collected.
 * The handlers hold the shared state weakly.
 */
#include "server/api/flows.hpp"

#include <chrono>
#include <span>
#include <string_view>

#include "core/expected.hpp"
#include "core/json/write.hpp"
#include "core/schedule/schedule.hpp"
#include "core/text.hpp"
#include "server/api/error.hpp"
#include "server/api/results.hpp"
#include "server/api/router.hpp"
#include "server/api/server_info.hpp"
#include "server/runs/health.hpp"
#include "server/http/extract.hpp"
#include "server/state.hpp"
#include "store/read/completions.hpp"
#include "store/read/filter.hpp"
#include "store/read/query.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server::api {

namespace json = tolvane_core::json;
namespace sched = tolvane_core::schedule;
using tolvane_core::Flow;
using tolvane_core::FlowOptions;
using tolvane_core::StateType;
using tolvane_store::StoreError;
using tolvane_store::read::RecentRunState;
using StartTimes = std::unordered_map<std::int64_t, std::optional<std::int64_t>>;

namespace {

constexpr std::int64_t kMicros = 1'000'000;
// 800 days in microseconds, 69,120,000 s or 6.912e13 µs, which bounds how far back `deadlines`
// searches for a fire time. A schedule that fired fewer than twice in that span has no deadline.
constexpr std::int64_t kLookBack = 800LL * 86'400 * kMicros;

// Wall-clock time, so it can jump when the system clock is set. A clock set before 1970 reads as 0
// instead of a negative time.
std::int64_t now_micros() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return us < 0 ? 0 : us;
}

ApiError flow_not_found() { return ApiError::not_found("flow not found"); }

// Tests whether an option is set, not its value: a `fresh_within` of 0 still counts, so such a
// flow gets a verdict although the freshness check skips it.
bool has_health_options(const FlowOptions& o) {
  return o.fresh_within || o.expect_by || o.expected_duration || o.overdue_factor;
}

// Raises the status and never lowers it, so the checks in `health_verdict` can run in whatever
// order: a WARN found after a FAIL leaves FAIL in place. A status outside the three known words
// ranks as PASS.
void worsen(FlowHealth& h, std::string_view to) {
  auto rank = [](std::string_view s) { return s == "FAIL" ? 2 : s == "WARN" ? 1 : 0; };
  if (rank(to) > rank(h.status)) h.status = std::string(to);
}

// Both values become doubles before the subtraction, so far-apart times cannot overflow a signed
// integer. 2,500,000 and 1,000,000 give 1.5; a `later` that is really earlier gives a negative
// result, which exceeds no positive limit.
double seconds_between(std::int64_t later, std::int64_t earlier) {
  return (static_cast<double>(later) - static_cast<double>(earlier)) / static_cast<double>(kMicros);
}

// The deadline in force for `expect_by`: the latest fire time at or before now, when the fire
// before it exists too (both within the look-back); second is that earlier fire.
std::optional<std::pair<std::int64_t, std::int64_t>> deadlines(const FlowOptions& o, std::int64_t now) {
  sched::Schedule s{sched::Cron{*o.expect_by, o.expect_by_tz, true}};
  // An expression that fails validation or compilation means no deadline, not an error, so a flow
  // with a bad `expect_by` still gets the rest of its verdict.
  if (!s.validate()) return std::nullopt;
  auto compiled = s.compile();
  if (!compiled) return std::nullopt;
  // The comparison comes first because `now - kLookBack` would overflow for a time near the lowest
  // 64-bit value.
  const std::int64_t floor_us = now > INT64_MIN + kLookBack ? now - kLookBack : INT64_MIN;
  sched::UtcDateTime at, floor;
  if (!sched::utc_from_micros(now, at) || !sched::utc_from_micros(floor_us, floor)) return std::nullopt;
  auto p1 = compiled->latest_at_or_before(at, floor);
  if (!p1) return std::nullopt;
  const std::int64_t p1_us = sched::to_micros(*p1);
  sched::UtcDateTime before;
  // One microsecond before the first hit, because the search includes its starting point and would
  // otherwise find the same fire time again. With a daily 06:00 schedule and now at Tuesday 09:00,
  // p1 is Tuesday 06:00 and p2 is Monday 06:00.
  if (!sched::utc_from_micros(p1_us - 1, before)) return std::nullopt;
  auto p2 = compiled->latest_at_or_before(before, floor);
  if (!p2) return std::nullopt;
  const std::int64_t p2_us = sched::to_micros(*p2);
  // The pair is checked again in microseconds: both times must lie within the look-back and
  // differ, so callers can rely on `second` being a distinct fire time.
  if (p1_us < floor_us || p2_us < floor_us || p1_us == p2_us) return std::nullopt;
  return std::pair{p1_us, p2_us};
}

void write_flow_fields(json::Writer& w, const Flow& f) {
  w.field("id", f.id);
  w.field("external_id", f.external_id);
  w.field("project", f.project);
  w.field("name", f.name);
  w.field("module", f.module);
  w.field("source_dir", f.source_dir);
  w.field("description", f.description);
  w.field("tags", f.tags);
  w.field("group", f.group);
  w.field("parameter_schema", f.parameter_schema);
  w.field("options", f.options);
  w.field("error", f.error);
  w.field("created_at", f.created_at);
  w.field("last_seen_at", f.last_seen_at);
  w.field("live", f.live);
}

// A flow of which the index holds nothing.
const ActiveIndex::FlowActivity kNoActivity;

// What the index holds of the flows (or of `flow` alone), their Running runs copied: the summaries
// look at nothing else of a flow's unfinished runs.
std::unordered_map<std::int64_t, ActiveIndex::FlowActivity> activity_of(const AppState& state,
                                                                        std::optional<std::int64_t> flow) {
  return state.index.flow_activity({StateType::Running}, flow);
}

// Collects ids from `selected`, which `activity_of` has already narrowed to Running runs. The
// order follows the hash map and means nothing; the ids serve only to look up start times.
std::vector<std::int64_t> running_ids(const std::unordered_map<std::int64_t, ActiveIndex::FlowActivity>& activity) {
  std::vector<std::int64_t> out;
  for (const auto& [_, a] : activity)
    for (const auto& r : a.selected) out.push_back(r.id);
  return out;
}

std::vector<json::Value> schedules_of(AppState& state, std::int64_t flow_id) {
  std::vector<json::Value> out;
  for (auto& s : state.scheduler->for_flow(flow_id)) out.push_back(std::move(s.json));
  return out;
}

std::string summary_response_body(const FlowSummary& s) { return to_json(s); }

}  // namespace

std::string to_json(const FlowHealth& h) {
  return json::write_to_string([&](json::Writer& w) {
    w.begin_object();
    w.field("status", h.status);
    w.field("reasons", h.reasons);
    w.field("last_completed_at", h.last_completed_at);
    w.field("deadline", h.deadline);
    w.end_object();
  });
}

std::string to_json(const FlowSummary& s) {
  return json::write_to_string([&](json::Writer& w) {
    w.begin_object();
    write_flow_fields(w, s.flow);
    w.key("recent_runs");
    w.begin_array();
    for (const auto& r : s.recent_runs) {
      w.begin_array();
      w.int_value(r.id);
      w.string_value(r.state_type);
      w.string_value(r.state_name);
      // A run is written as a four-element array, id, state type, state name and run time, to be
      // read by position. A missing run time becomes null so that the array keeps its length.
      if (r.total_run_time)
        w.int_value(*r.total_run_time);
      else
        w.null_value();
      w.end_array();
    }
    w.end_array();
    w.field("triggers", s.triggers);
    w.field("triggered_by", s.triggered_by);
    w.field("upstreams", s.upstreams);
    w.field("batch_key", s.batch_key);
    w.key("schedules");
    w.begin_array();
    for (const auto& v : s.schedules) w.tree_value(v);
    w.end_array();
    w.key("health");
    if (s.health)
      w.raw_value(to_json(*s.health));
    else
      w.null_value();
    w.end_object();
  });
}

// Inverts the `after` option, which names upstreams, into a lookup from an upstream to its
// followers. If C in project P runs after A and B, the result holds (P, A) -> [C] and (P, B) ->
// [C]. Names under one key keep the order of `flows`.
TriggerMap triggers_by_upstream(const std::vector<Flow>& flows) {
  TriggerMap out;
  for (const auto& f : flows) {
    auto o = FlowOptions::from_map(f.options);
    if (!o.after) continue;
    for (const auto& up : o.after->upstreams()) {
      // A flow that names itself as upstream is not listed as its own follower.
      if (up == f.name) continue;
      // The key uses the follower's own project, so a flow of the same name in another project is
      // not matched.
      out[{f.project, up}].push_back(f.name);
    }
  }
  return out;
}

// Runs three independent checks, each adding its own reasons while `worsen` keeps the gravest
// status; with no finding the status stays PASS. The clock comes in as `now`, so one call measures
// everything against the same instant.
std::optional<FlowHealth> health_verdict(const Flow& flow, const FlowOptions& o, const ActiveIndex::FlowActivity& active,
                                         const std::vector<RecentRunState>& recent,
                                         std::optional<std::int64_t> last_completed, const StartTimes& starts,
                                         std::int64_t now) {
  if (!has_health_options(o)) return std::nullopt;
  FlowHealth h;
  h.last_completed_at = last_completed;

  // Freshness.
  if (o.fresh_within && *o.fresh_within > 0) {
    const double f = *o.fresh_within;
    if (last_completed) {
      const double age = seconds_between(now, *last_completed);
      if (age > f) {
        worsen(h, "FAIL");
        h.reasons.push_back("last completed " + health::human(age) + " ago, more than fresh_within " +
                            health::human(f));
      } else if (age > 0.75 * f) {
        worsen(h, "WARN");
        h.reasons.push_back("last completed " + health::human(age) + " ago, close to fresh_within " +
                            health::human(f));
      }
    } else if (seconds_between(now, flow.created_at) > f) {
      worsen(h, "FAIL");
      h.reasons.push_back("never completed in fresh_within " + health::human(f));
    }
  }

  // Deadline.
  if (o.expect_by && !tolvane_core::text::trim_ascii_space(*o.expect_by).empty()) {
    if (auto d = deadlines(o, now)) {
      // Set whenever a deadline was found, even if it was met, so a passing verdict can show it
      // too.
      h.deadline = d->first;
      // The completion must be later than the previous fire time. With deadlines Monday and
      // Tuesday 06:00, a run completed Monday 07:00 satisfies Tuesday's, while one completed
      // Monday 05:50 or exactly 06:00 does not.
      if (!last_completed || *last_completed <= d->second) {
        // An unfinished run may still deliver the result, so it softens the missed deadline from
        // FAIL to WARN.
        if (active.active == 0) {
          worsen(h, "FAIL");
          h.reasons.push_back("no completed run since the " + *o.expect_by + " deadline before this one");
        } else {
          worsen(h, "WARN");
          h.reasons.push_back("deadline " + *o.expect_by + " passed with a run still active");
        }
      }
    }
  }

  // Overdue runs.
  if (auto expected = health::expected_duration(o, recent)) {
    for (const auto& r : active.selected) {
      if (r.state.type != StateType::Running) continue;
      auto it = starts.find(r.id);
      // A run without a known start time has no elapsed time to compare and is passed over. The
      // index and the store are read separately, so the id may also be absent from the map.
      if (it == starts.end() || !it->second) continue;
      const double elapsed = seconds_between(now, *it->second);
      // `first` is the expected length in seconds and `second` the text shown in brackets. A run
      // at 90 s against 60 expected adds a WARN; this check does not produce a FAIL by itself.
      if (elapsed > expected->first) {
        worsen(h, "WARN");
        h.reasons.push_back("run " + std::to_string(r.id) + " has been running " + health::human(elapsed) +
                            " against " + health::human(expected->first) + " expected (" + expected->second + ")");
      }
    }
  }
  return h;
}

FlowSummary summarize(const AppState& state, Flow flow, const FlowOptions& options, std::vector<std::string> triggers,
                      const ActiveIndex::FlowActivity& active, std::vector<RecentRunState> recent,
                      std::vector<json::Value> schedules, std::optional<std::int64_t> last_completed,
                      const StartTimes& starts) {
  FlowSummary s;
  // Must come before the steps below: the verdict needs the whole `recent` list, which is then cut
  // to ten, and it reads `flow`, which is moved into `decorate` afterwards.
  s.health = health_verdict(flow, options, active, recent, last_completed, starts, now_micros());
  if (recent.size() > 10) recent.resize(10);
  s.recent_runs = std::move(recent);
  if (options.after) {
    s.triggered_by = options.after->flow;
    s.upstreams = options.after->upstreams();
    s.batch_key = options.after->key;
  }
  s.flow = flows::decorate(state, std::move(flow));
  s.triggers = std::move(triggers);
  s.schedules = std::move(schedules);
  return s;
}

std::expected<std::vector<FlowSummary>, StoreError> flow_summaries(AppState& state, const FlowsQuery& query) {
  auto& store = *state.store;
  TV_LET(auto all, store.list_flows_filtered(std::nullopt, std::nullopt));
  // Built from the unfiltered list, because a follower may belong to a group that the query leaves
  // out. It has to precede the move of `all` below.
  const TriggerMap triggers = triggers_by_upstream(all);

  std::vector<Flow> listed;
  if (query.project || query.group) {
    TV_LET(auto some, store.list_flows_filtered(query.project ? std::optional<std::string_view>(*query.project)
                                                              : std::nullopt,
                                                query.group ? std::optional<std::string_view>(*query.group)
                                                            : std::nullopt));
    listed = std::move(some);
  } else {
    listed = std::move(all);
  }

  const auto active = activity_of(state, std::nullopt);
  const std::vector<std::int64_t> running = running_ids(active);

  std::vector<std::int64_t> ids;
  ids.reserve(listed.size());
  for (const auto& f : listed) ids.push_back(f.id);

  TV_LET(auto recent, store.recent_run_states_many(ids));
  TV_LET(auto completed, tolvane_store::read::last_completed_end_times(store, ids));
  auto starts = store.run_start_times(running);
  const StartTimes no_starts;
  // If the start times cannot be read, an empty map takes their place: the summaries are still
  // returned, without overdue findings. `no_starts` is a named local so that the reference stays
  // valid through the loop.
  const StartTimes& start_map = starts ? *starts : no_starts;

  std::vector<FlowSummary> out;
  out.reserve(listed.size());
  for (auto& f : listed) {
    // Whatever is needed from `f` is read before the call to `summarize`, which takes the record
    // by move.
    const FlowOptions options = FlowOptions::from_map(f.options);
    std::vector<std::string> t;
    if (auto it = triggers.find({f.project, f.name}); it != triggers.end()) t = it->second;
    auto a = active.find(f.id);
    std::vector<RecentRunState> r;
    if (auto it = recent.find(f.id); it != recent.end()) r = std::move(it->second);
    std::optional<std::int64_t> last;
    if (auto it = completed.find(f.id); it != completed.end()) last = it->second;
    auto schedules = schedules_of(state, f.id);
    const std::int64_t id = f.id;
    out.push_back(summarize(state, std::move(f), options, std::move(t), a == active.end() ? kNoActivity : a->second,
                            std::move(r), std::move(schedules), last, start_map));
    (void)id;
  }
  return out;
}

namespace {

std::expected<FlowsQuery, http::Response> read_flows_query(const http::Request& req) {
  TV_LET(auto pairs, http::query_pairs(req));
  FlowsQuery q;
  for (auto& [k, v] : pairs) {
    // Other parameter names are ignored, and the last value wins when a name is repeated.
    if (k == "project") q.project = std::move(v);
    else if (k == "group") q.group = std::move(v);
  }
  return q;
}

ApiResult list_flows(AppState& state, http::Request& req) {
  auto q = read_flows_query(req);
  // A bad query already carries a complete response, so it is returned as a normal result; store
  // failures go out as an `ApiError`.
  if (!q) return std::move(q.error());
  auto list = flow_summaries(state, *q);
  if (!list) return std::unexpected(ApiError::from(list.error()));
  std::string body = "[";
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i) body += ',';
    body += summary_response_body((*list)[i]);
  }
  body += ']';
  return http::Response::json(200, std::move(body));
}

ApiResult get_flow(AppState& state, std::int64_t id) {
  auto& store = *state.store;
  auto flow = store.get_flow(id);
  if (!flow) return std::unexpected(ApiError::from(flow.error()));
  // The outer check covers a failed read, this one a successful read that found no such flow.
  if (!*flow) return std::unexpected(flow_not_found());
  // Followers are recorded only in their own options, so even a single summary needs the full flow
  // list.
  auto all = store.list_flows_filtered(std::nullopt, std::nullopt);
  if (!all) return std::unexpected(ApiError::from(all.error()));
  std::vector<std::string> triggers;
  {
    auto map = triggers_by_upstream(*all);
    if (auto it = map.find({(*flow)->project, (*flow)->name}); it != map.end()) triggers = std::move(it->second);
  }
  const FlowOptions options = FlowOptions::from_map((*flow)->options);
  const auto activity = activity_of(state, id);
  const auto found = activity.find(id);
  const ActiveIndex::FlowActivity& active = found == activity.end() ? kNoActivity : found->second;
  // Up to 40 runs are asked for so that the verdict can draw on more history than the ten that
  // `summarize` keeps for the answer.
  auto recent = store.recent_run_states(id, 40);
  if (!recent) return std::unexpected(ApiError::from(recent.error()));
  auto schedules = schedules_of(state, id);

  std::optional<std::int64_t> last;
  {
    tolvane_store::read::ListRunsFilter f;
    f.flow_id = id;
    f.state_type = "Completed";
    f.sort = "created_desc";
    f.limit = 1;
    auto page = store.list_runs(f);
    if (page && !page->items.empty()) last = page->items.front().end_time;
  }
  StartTimes starts;
  if (auto s = store.run_start_times(running_ids(activity))) starts = std::move(*s);

  auto summary = summarize(state, std::move(**flow), options, std::move(triggers), active, std::move(*recent),
                           std::move(schedules), last, starts);
  return http::Response::json(200, to_json(summary));
}

ApiResult delete_flow(AppState& state, std::int64_t id) {
  auto& store = *state.store;
  auto flow = store.get_flow(id);
  if (!flow) return std::unexpected(ApiError::from(flow.error()));
  if (!*flow) return std::unexpected(flow_not_found());
  if (state.is_live(id))
    return std::unexpected(ApiError::conflict(json::Value::object(
        {{"error", "flow is registered by the running server; stop serving it before deleting"}})));

  // Taken before anything is removed, because the engine clean-up further down still needs these
  // runs after their rows are gone.
  const auto active = state.index.active_runs_of(id);
  for (const auto& r : active) state.supervisor->dequeue(r.id);

  tolvane_store::writer::TaskRunStates task_runs;
  // Fills `task_runs` with what the index must then forget.
  auto deleted = tolvane_store::delete_flow(store, id, &task_runs);
  if (!deleted) return std::unexpected(ApiError::from(deleted.error()));
  state.index.remove_task_runs(task_runs);

  // Runs that an engine still executes lose their rows here, and with them every way a cancel
  // mark could reach the engine: tell the engine to stop now and give the run's engine slot and
  // resource grants back to the pool.
  for (const auto& r : active) {
    if (r.engine_id || r.engine_pid)
      state.supervisor->stop_deleted_run(r.id, r.engine_id);
    else
      state.supervisor->run_finished(r.id);
  }
  state.index.remove_flow(id);
  state.dep_graph_cache.invalidate();
  // The live stream's replay would hand out the deleted runs' updates and events: a client that
  // comes back with an older `since` is told to resync instead, as after a reset.
  state.stream.clear_backlog();
  // Comes after the backlog is cleared, otherwise the notice of this deletion would be wiped with
  // it.
  state.stream.publish("flow.registered", std::to_string(id),
                       json::Value::object({{"deleted", true}, {"id", id}}));
  return http::Response::empty(204);
}

}  // namespace

void register_flows_routes(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  register_server_info_routes(handlers, state);
  register_results_routes(handlers, state);
  std::weak_ptr<AppState> weak = state;
  // Takes a plain function pointer, so only lambdas without captures fit. It locks the weak
  // pointer per request, which keeps the routes from prolonging the life of the state.
  auto with_state = [weak](ApiResult (*fn)(AppState&, http::Request&)) {
    return blocking(api::with_state(
        weak, [fn](const std::shared_ptr<AppState>& st, http::Request& req) { return fn(*st, req); },
        kTheServerIsStopping));
  };
  handlers.set("GET", "/api/flows", with_state([](AppState& st, http::Request& req) { return list_flows(st, req); }));
  handlers.set("GET", "/api/flows/{id}", with_state([](AppState& st, http::Request& req) {
                 return get_flow(st, path_id(req));
               }));
  handlers.set("DELETE", "/api/flows/{id}", with_state([](AppState& st, http::Request& req) {
                 return delete_flow(st, path_id(req));
               }));
}

}  // namespace tolvane_server::api
