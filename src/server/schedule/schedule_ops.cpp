/*
 * Carries out the schedule requests: creating, changing, deleting, firing, skipping, pausing,
 * previewing and listing what comes next. A create or change is checked in full, written to the
 * store, then taken over by the scheduler through `sched::rebuild` and announced last. Rows in
 * answers pass through `decorate`, which adds the live next fire and, for continuous schedules, a
 * loop state worked out from the newest unfinished run. Skips are store rows plus marks on waiting
 * runs; when the marks cannot be set, the rows are put back as they were. Most operations also
 * work without a running scheduler, with the wall clock in place of its clock.
 */
#include "server/schedule/schedule_ops.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "core/expected.hpp"
#include "core/json/write.hpp"
#include "core/model/flow_options.hpp"
#include "core/time.hpp"
#include "server/runs/dispatch.hpp"
#include "server/schedule/scheduler.hpp"
#include "server/state.hpp"
#include "store/read/filter.hpp"
#include "store/read/query.hpp"
#include "store/read/records.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server::schedules {

namespace json = tolvane_core::json;
namespace w = tolvane_store::writer;
using tolvane_core::Flow;
using tolvane_core::FlowOptions;
using tolvane_core::Run;
using tolvane_core::StateType;
using tolvane_store::StoreError;

namespace {

// The limit of each of the two run queries in `upcoming_inner`, not of their sum. The projected
// cap below counts fires per schedule.
constexpr std::size_t kUpcomingRuns = 200;
constexpr std::uint64_t kProjectedCap = 100;

// The scheduler's clock comes first, so that a fire judged past or ahead here is judged the same
// way by the scheduler.
std::int64_t clock_now(const AppState& state) {
  if (Scheduler* s = scheduler_of(state)) return s->now();
  return tolvane_core::now_micros();
}

ApiError schedule_not_found() { return ApiError::not_found("schedule not found"); }

ApiError conflict(std::string message) {
  return ApiError::conflict(json::Value::object({{"error", std::move(message)}}));
}

bool is_continuous(const sc::Schedule& s) { return std::holds_alternative<sc::Continuous>(s.kind); }

// The stored row, or 404 "schedule not found".
Result<Row> stored_row(AppState& state, std::int64_t id) {
  // Two layers are unwrapped: the outer one is empty on a store error, the inner one when no such
  // row exists. Only the second is a 404.
  auto row = state.store->get_schedule(id);
  if (!row) return std::unexpected(ApiError::from(row.error()));
  if (!*row) return std::unexpected(schedule_not_found());
  return std::move(**row);
}

// Reads the row again, so an answer built after a write shows what was stored and not what was
// asked for.
Result<Row> decorated_row(AppState& state, std::int64_t id) {
  TV_LET(auto row, stored_row(state, id));
  return decorate(state, std::move(row));
}

// Plain decimal, the fewest digits that read back the same, no fraction when whole.
std::string plain_number(double v) {
  // The longest fixed spelling of a finite double is under 330 characters, so 400 hold any of
  // them. 90.0 gives "90" and 0.5 gives "0.5".
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc{}) return std::to_string(v);
  return std::string(buf, p);
}

// The sign checks shared by creation and change, in their order.
std::optional<ApiError> check_signs(std::optional<std::int64_t> window, std::optional<std::int64_t> jitter,
                                    std::optional<std::int64_t> deadline) {
  if (window && *window < 0) return ApiError::unprocessable("catchup_window must be zero or more");
  if (jitter && *jitter < 0) return ApiError::unprocessable("jitter must be zero or more");
  if (deadline && *deadline < 0) return ApiError::unprocessable("start_deadline must be zero or more");
  return std::nullopt;
}

// The fit of the numbers to the kind: an interval's jitter below the interval; a continuous
// schedule without catch-up settings.
std::optional<ApiError> check_kind(const sc::Schedule& s, std::optional<std::int64_t> jitter,
                                   std::optional<sc::CatchupPolicy> catchup, std::optional<std::int64_t> catchup_max,
                                   std::optional<std::int64_t> window) {
  if (const auto* iv = std::get_if<sc::Interval>(&s.kind)) {
    // With a jitter below the interval, a fire's run is due before the next fire. For an interval
    // of 60 s, 59 passes and 60 is refused. The negated comparison also refuses an interval that
    // is not a number, as any comparison with one is false.
    if (jitter && *jitter > 0 && !(static_cast<double>(*jitter) < iv->interval))
      return ApiError::unprocessable("jitter (" + std::to_string(*jitter) + " s) must be shorter than the interval (" +
                                     plain_number(iv->interval) + " s)");
  } else if (is_continuous(s)) {
    // Values that mean "off" are let through: an explicit Skip policy and a window of 0.
    // `catchup_max` has no such value, so its mere presence is refused.
    if ((catchup && *catchup != sc::CatchupPolicy::Skip) || catchup_max || (window && *window > 0))
      return ApiError::unprocessable(
          "a continuous schedule has no fires to catch up; leave catchup, catchup_max and catchup_window unset");
  }
  return std::nullopt;
}

// A window or deadline as stored: a value above 0, else none.
std::optional<std::int64_t> positive(std::optional<std::int64_t> v) {
  if (v && *v > 0) return v;
  return std::nullopt;
}

// An interval is counted from its anchor. Storing the moment of creation or change fixes that
// point, so later calculations do not each start from their own now. An anchor that is already set
// stays.
void anchor_now(sc::Schedule& s, std::int64_t now) {
  if (auto* iv = std::get_if<sc::Interval>(&s.kind); iv && !iv->anchor) iv->anchor = now;
}

std::optional<std::string> zone_of(const sc::Schedule& s) {
  if (const auto* c = std::get_if<sc::Cron>(&s.kind)) return c->timezone;
  if (const auto* i = std::get_if<sc::Interval>(&s.kind)) return i->timezone;
  if (const auto* r = std::get_if<sc::RRule>(&s.kind)) return r->timezone;
  return std::nullopt;
}

// (schedule id, fire time) -> (created at, created by).
using SkipIndex = std::map<std::pair<std::int64_t, std::int64_t>, std::pair<std::int64_t, std::string>>;

std::expected<SkipIndex, StoreError> read_skip_index(tolvane_store::Store& store,
                                                     const std::vector<std::int64_t>& schedule_ids) {
  TV_LET(auto rows, store.skip_rows(schedule_ids));
  SkipIndex out;
  // Keyed by schedule and fire time together, since two schedules may fire at the same moment.
  for (auto& r : rows) out[{r.schedule_id, r.fire_time}] = {r.created_at, std::move(r.created_by)};
  return out;
}

SkipMark mark_of(const SkipIndex& index, std::int64_t schedule_id, std::int64_t fire) {
  SkipMark m;
  if (auto it = index.find({schedule_id, fire}); it != index.end()) {
    m.skipped = true;
    m.at = it->second.first;
    m.by = it->second.second;
  }
  return m;
}

}  // namespace

// ---- Decoration ----

Row decorate_with(const AppState& state, Row row, std::vector<Run> runs) {
  // The scheduler's value replaces the stored one even when it is empty. A schedule that is not
  // loaded keeps what the row came with.
  if (Scheduler* s = scheduler_of(state))
    if (auto loaded = s->get_row(row.id)) row.next_fire = loaded->next_fire;
  if (!is_continuous(row.schedule)) return row;
  if (!row.active) {
    row.loop_state = "paused";
    return row;
  }
  // Callers also pass an empty list when the runs could not be read, so "waiting" covers that case
  // too.
  if (runs.empty()) {
    row.loop_state = "waiting";
    return row;
  }
  // Relies on the callers passing the runs with the newest last.
  const Run& newest = runs.back();
  // A run may still be in Scheduled while an engine has already put its process id on it; that
  // counts as running.
  if (newest.state.type != StateType::Scheduled || newest.engine_pid) {
    row.loop_state = "running";
    return row;
  }
  if (state.supervisor->run_queued(newest.id)) {
    row.loop_state = "in_line";
    return row;
  }
  // Taken from the line by an engine that has not written itself onto the run yet. Asked after
  // the queue: the pool moves a run from the one to the other in one step.
  if (state.supervisor->run_held(newest.id)) {
    row.loop_state = "running";
    return row;
  }
  row.loop_state = "waiting";
  if (newest.scheduled_time) {
    // The due time the scheduler arms for the waiting run: its time plus the jitter offset.
    const std::int64_t t = *newest.scheduled_time;
    const std::int64_t due = tolvane_core::sat_add(t, sched::jitter_offset(row.id, t, row.jitter));
    // A due time already reached is no next fire, so the value is cleared, including one taken
    // from the scheduler above. With a scheduled time of 1,000,000 and an offset of 2,000,000
    // microseconds the run is due at 3,000,000, which is shown only while the clock is below that.
    if (due > clock_now(state))
      row.next_fire = due;
    else
      row.next_fire.reset();
  }
  return row;
}

Row decorate(const AppState& state, Row row) {
  std::vector<Run> runs;
  // Only an active continuous schedule needs its runs read; for others `decorate_with` returns
  // before looking at them. A failed read is not reported and leaves the list empty.
  if (is_continuous(row.schedule) && row.active)
    if (auto a = state.store->active_runs_of_schedule(row.id)) runs = std::move(*a);
  return decorate_with(state, std::move(row), std::move(runs));
}

// Does the work of `decorate` for many rows with one run query per chunk of ids instead of one per
// row. The rows keep their order.
std::vector<Row> decorate_all(const AppState& state, std::vector<Row> rows) {
  std::vector<std::int64_t> ids;
  for (const auto& r : rows)
    if (is_continuous(r.schedule) && r.active) ids.push_back(r.id);
  std::unordered_map<std::int64_t, std::vector<Run>> by_schedule;
  bool failed = false;
  for (std::size_t at = 0; at < ids.size(); at += kDecorateChunk) {
    const std::size_t n = std::min(ids.size() - at, kDecorateChunk);
    auto r = state.store->active_runs_of_schedules(std::span(ids).subspan(at, n));
    // One failing chunk drops them all: the rows are decorated as if no run were unfinished.
    if (!r) {
      failed = true;
      break;
    }
    // Appending keeps the store's order within each schedule, on which `decorate_with` depends to
    // find the newest run.
    for (auto& run : *r)
      if (run.schedule_id) by_schedule[*run.schedule_id].push_back(std::move(run));
  }
  if (failed) by_schedule.clear();
  for (auto& row : rows) {
    std::vector<Run> runs;
    if (auto it = by_schedule.find(row.id); it != by_schedule.end()) runs = std::move(it->second);
    row = decorate_with(state, std::move(row), std::move(runs));
  }
  return rows;
}

// ---- Create, change, delete, list ----

Result<std::int64_t> insert_schedule_inner(const StatePtr& state, std::int64_t flow_id, const ScheduleBody& body,
                                           std::string_view source) {
  // All checks come before the first write, so a refused body leaves nothing behind. The flow is
  // looked up first, and a missing one is a 404 whatever the body holds.
  auto flow = state->store->get_flow(flow_id);
  if (!flow) return std::unexpected(ApiError::from(flow.error()));
  if (!*flow) return std::unexpected(ApiError::not_found("flow not found"));
  if (auto v = body.schedule.validate(); !v) return std::unexpected(ApiError::unprocessable(v.error().message()));
  if (auto e = check_signs(body.catchup_window, body.jitter, body.start_deadline)) return std::unexpected(*e);
  if (auto e = check_kind(body.schedule, body.jitter, body.catchup, body.catchup_max, body.catchup_window))
    return std::unexpected(*e);

  sc::Schedule schedule = body.schedule;
  // The body is const, so the anchor goes into a copy, and only after validation has accepted the
  // schedule as it was sent.
  anchor_now(schedule, clock_now(*state));
  w::ScheduleWrite write;
  write.flow_id = flow_id;
  write.spec = sc::to_json(schedule);
  write.catchup = std::string(sc::to_string(body.catchup.value_or(sc::CatchupPolicy::Skip)));
  write.catchup_max = body.catchup_max.value_or(100);
  // Here a 0 and an absent key end up the same, as no window; `start_deadline` is treated likewise
  // below.
  write.catchup_window = positive(body.catchup_window);
  write.jitter = body.jitter.value_or(0);
  write.start_deadline = positive(body.start_deadline);
  write.active = body.active.value_or(true);
  write.persist = body.persist.value_or(true);
  write.source = std::string(source);
  auto id = tolvane_store::upsert_schedule(*state->store, std::move(write));
  if (!id) return std::unexpected(ApiError::from(id.error()));
  // Needs the stored row, and has to precede the announcement, whose form depends on whether the
  // scheduler has the schedule loaded.
  sched::rebuild(state, *id);
  state->publish_schedule(*id);
  return *id;
}

Result<Row> create_schedule_inner(const StatePtr& state, std::int64_t flow_id, const ScheduleBody& body,
                                  std::string_view source) {
  TV_LET(auto id, insert_schedule_inner(state, flow_id, body, source));
  auto row = state->store->get_schedule(id);
  if (!row) return std::unexpected(ApiError::from(row.error()));
  // The insert has just succeeded, so a missing row means that something deleted it in between;
  // this is answered as an internal error, not a 404.
  if (!*row) return std::unexpected(ApiError::internal("schedule vanished"));
  return decorate(*state, std::move(**row));
}

// Edits a copy within its present kind. Keys of other kinds are passed over without an error: an
// `rrule` given for a cron schedule changes nothing here. Turning one kind into another is left to
// `patch_schedule_inner`.
sc::Schedule apply_patch(const sc::Schedule& schedule, const SchedulePatchBody& p) {
  sc::Schedule out = schedule;
  if (auto* c = std::get_if<sc::Cron>(&out.kind)) {
    if (p.cron) c->cron = *p.cron;
    if (p.timezone) c->timezone = *p.timezone;
    if (p.day_or) c->day_or = *p.day_or;
  } else if (auto* i = std::get_if<sc::Interval>(&out.kind)) {
    if (p.interval) i->interval = *p.interval;
    if (p.anchor) i->anchor = *p.anchor;
    if (p.timezone) i->timezone = *p.timezone;
  } else if (auto* r = std::get_if<sc::RRule>(&out.kind)) {
    if (p.rrule) r->rrule = *p.rrule;
    if (p.timezone) r->timezone = *p.timezone;
  } else if (auto* d = std::get_if<sc::Continuous>(&out.kind)) {
    if (p.delay) d->delay = *p.delay;
  }
  return out;
}

Result<Row> patch_schedule_inner(const StatePtr& state, std::int64_t schedule_id, const SchedulePatchBody& p) {
  TV_LET(auto stored, stored_row(*state, schedule_id));
  const sc::Schedule& old = stored.schedule;
  const std::int64_t now = clock_now(*state);

  sc::Schedule next;
  // The first matching key decides the kind, in the order cron, rrule, delay, interval.
  // `{"interval":300}` on a cron schedule builds a new interval anchored at now, but on an
  // interval of 600 it falls through to `apply_patch`, which changes the length and keeps the
  // anchor.
  if (p.cron) {
    std::optional<std::string> zone = p.timezone;
    // A new cron expression without a zone keeps the zone of the old cron, so 06:00 stays in the
    // same place.
    if (!zone)
      if (const auto* c = std::get_if<sc::Cron>(&old.kind)) zone = c->timezone;
    next.kind = sc::Cron{*p.cron, zone, p.day_or.value_or(true)};
  } else if (p.rrule) {
    next.kind = sc::RRule{*p.rrule, p.timezone};
  } else if (p.delay && !is_continuous(old)) {
    next.kind = sc::Continuous{*p.delay};
  } else if (p.interval && !std::holds_alternative<sc::Interval>(old.kind)) {
    next.kind = sc::Interval{*p.interval, p.anchor.value_or(now), p.timezone};
  } else {
    next = apply_patch(old, p);
  }
  if (auto v = next.validate(); !v) return std::unexpected(ApiError::unprocessable(v.error().message()));
  // The stored jitter takes part even when the change does not name one, because a new interval
  // can make it unfit: with 120 s stored, a change to an interval of 60 s is refused. The catch-up
  // settings are checked only as the change gives them, so stored ones do not block a switch to
  // continuous.
  const std::optional<std::int64_t> jitter = p.jitter ? p.jitter : std::optional<std::int64_t>(stored.jitter);
  if (auto e = check_signs(p.catchup_window, jitter, p.start_deadline)) return std::unexpected(*e);
  if (auto e = check_kind(next, jitter, p.catchup, p.catchup_max, p.catchup_window)) return std::unexpected(*e);
  anchor_now(next, now);

  w::SchedulePatch patch;
  patch.spec = sc::to_json(next);
  if (p.catchup) patch.catchup = std::string(sc::to_string(*p.catchup));
  patch.catchup_max = p.catchup_max;
  // Two levels of absence: an unset field leaves the stored value alone, while a set one holding
  // nothing clears it. A window of 3600 is stored, a window of 0 clears it, and no key keeps it.
  if (p.catchup_window) patch.catchup_window = w::Clearable<std::int64_t>(positive(p.catchup_window));
  patch.jitter = p.jitter;
  if (p.start_deadline) patch.start_deadline = w::Clearable<std::int64_t>(positive(p.start_deadline));
  patch.persist = p.persist;
  auto written = tolvane_store::patch_schedule(*state->store, schedule_id, std::move(patch));
  if (!written) return std::unexpected(ApiError::from(written.error()));
  sched::rebuild(state, schedule_id);
  state->publish_schedule(schedule_id);
  return decorated_row(*state, schedule_id);
}

Result<void> delete_schedule_inner(const StatePtr& state, std::int64_t schedule_id) {
  Scheduler* s = scheduler_of(*state);
  // No materialisation of this schedule runs meanwhile: no run appears between the removal of
  // the waiting runs and the deletion of the row.
  std::unique_lock<std::recursive_mutex> serial;
  // Held until the function returns, so the rebuild on a failure path is covered too. The mutex is
  // recursive, which lets calls made under it on this thread take it again. Without a scheduler
  // the lock stays empty.
  if (s) serial = std::unique_lock(s->materialize_lock(schedule_id));
  auto existing = state->store->get_schedule(schedule_id);
  if (!existing) return std::unexpected(ApiError::from(existing.error()));
  if (!*existing) return std::unexpected(schedule_not_found());

  // Not deleted: the schedule keeps firing. Its waiting runs and fire timer may be gone by then;
  // the rebuild brings them back.
  auto keep = [&](ApiError e) -> Result<void> {
    sched::rebuild(state, schedule_id);
    state->publish_schedule(schedule_id);
    return std::unexpected(std::move(e));
  };
  // The waiting runs go before the row. In the other order, a failure halfway would leave runs
  // waiting for a schedule that no longer exists.
  if (!sched::drop_unstarted(state, schedule_id))
    return keep(ApiError::internal("schedule not deleted: its waiting runs could not be removed"));
  auto deleted = tolvane_store::delete_schedule(*state->store, schedule_id);
  if (!deleted) return keep(ApiError::from(deleted.error()));
  if (!*deleted) {
    // Deleted by another request meanwhile; that one announces it.
    if (s) s->remove(schedule_id);
    return std::unexpected(schedule_not_found());
  }
  if (s) s->remove(schedule_id);
  // An event left in the timer would still come due for a schedule that has no row.
  state->timer.remove_schedule_events(schedule_id);
  state->publish_schedule(schedule_id);  // not loaded any more: the deletion form
  return {};
}

Result<std::vector<Row>> list_schedules_inner(const StatePtr& state, std::int64_t flow_id) {
  auto rows = state->store->list_schedules(flow_id);
  if (!rows) return std::unexpected(ApiError::from(rows.error()));
  return decorate_all(*state, std::move(*rows));
}

// ---- Firing now ----

Result<Row> fire_now(const StatePtr& state, std::int64_t schedule_id) {
  // Called only for its error: an unknown schedule has to be a 404 before the scheduler is asked.
  // A refusal by the scheduler itself becomes a 409 carrying its reason.
  TV_TRY(stored_row(*state, schedule_id));
  if (auto joined = sched::join_now(state, schedule_id); !joined) return std::unexpected(conflict(joined.error()));
  return decorated_row(*state, schedule_id);
}

// ---- Skips ----

std::expected<std::vector<Flow>, StoreError> downstream_of(tolvane_store::Store& store, const Flow& flow) {
  // Only flows of the same project are considered, so a chain is not followed beyond it.
  TV_LET(auto candidates, store.list_flows_filtered(flow.project, std::nullopt));
  std::vector<std::optional<tolvane_core::AfterSpec>> afters;
  afters.reserve(candidates.size());
  for (const auto& c : candidates) {
    auto opts = FlowOptions::try_from_map(c.options);  // unreadable options have no `after`
    afters.push_back(opts ? opts->after : std::nullopt);
  }
  // A worklist of flow names whose followers are still to be found. If B runs after A and C after
  // B, A yields B, B yields C, and the result is B, C. Names are taken from the back, so the
  // result is not sorted by distance from the start.
  std::vector<std::string> pending{flow.name};
  std::vector<Flow> found;
  std::set<std::int64_t> seen;
  while (!pending.empty()) {
    std::string n = std::move(pending.back());
    pending.pop_back();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const auto& after = afters[i];
      if (!after) continue;
      const auto ups = after->upstreams();
      if (std::find(ups.begin(), ups.end(), n) == ups.end()) continue;
      const Flow& c = candidates[i];
      // Ends the walk on cycles and reports a flow once when it is reached by two paths. The
      // starting flow is never reported, even if it runs after one of its own followers.
      if (c.id == flow.id || seen.contains(c.id)) continue;
      seen.insert(c.id);
      pending.push_back(c.name);
      found.push_back(c);
    }
  }
  return found;
}

Result<SkipResponse> add_skips_inner(const StatePtr& state, std::int64_t schedule_id, const SkipBody& body) {
  TV_LET(auto row, stored_row(*state, schedule_id));
  if (is_continuous(row.schedule))
    return std::unexpected(conflict("a continuous schedule has no fire times to skip; pause it instead"));
  std::string by = "api";
  if (body.by) {
    if (*body.by != "ui" && *body.by != "api")
      return std::unexpected(ApiError::unprocessable("by must be ui or api, not " + *body.by));
    by = *body.by;
  }

  const std::int64_t now = clock_now(*state);
  // Looking no further than the horizon bounds the work for schedules without an end, and it also
  // limits which fires can be named.
  const auto upcoming = sched::fires_after(row.schedule, now, kSkipHorizon);
  // Every stored skip, past or future: the `next` form passes them over, and a write whose runs
  // cannot be marked is taken back to what was stored before.
  auto existing_list = state->store->list_skips(schedule_id);
  if (!existing_list) return std::unexpected(ApiError::unprocessable(existing_list.error().message()));
  const std::unordered_set<std::int64_t> existing(existing_list->begin(), existing_list->end());

  std::vector<std::int64_t> chosen;
  // Given both forms, `next` is used and `fires` is not looked at. With fires 10, 20, 30 ahead and
  // 10 already skipped, a `next` of 2 chooses 20 and 30.
  if (body.next) {
    if (*body.next == 0) return std::unexpected(ApiError::unprocessable("next must be at least 1"));
    for (std::int64_t f : upcoming) {
      if (chosen.size() >= *body.next) break;
      if (!existing.contains(f)) chosen.push_back(f);
    }
    // Too few free fires refuse the whole request before anything is written; there is no partial
    // skip.
    if (chosen.size() < *body.next)
      return std::unexpected(ApiError::unprocessable("only " + std::to_string(chosen.size()) + " of the next " +
                                                     std::to_string(kSkipHorizon) + " fires can still be skipped"));
  } else if (body.fires.empty()) {
    return std::unexpected(ApiError::unprocessable("name the fires to skip, or pass next"));
  } else {
    const std::unordered_set<std::int64_t> ahead(upcoming.begin(), upcoming.end());
    // One bad time refuses the whole request. The order of the tests picks the message: passed,
    // accepted, beyond the last fire looked at, or not a fire at all. A fire exactly at now counts
    // as passed.
    for (std::int64_t f : body.fires) {
      const std::string when = sched::describe_fire(state, f);
      if (f <= now) return std::unexpected(ApiError::unprocessable(when + " has passed"));
      if (ahead.contains(f)) continue;
      if (!upcoming.empty() && f > upcoming.back())
        return std::unexpected(
            ApiError::unprocessable(when + " is more than " + std::to_string(kSkipHorizon) + " fires ahead"));
      return std::unexpected(ApiError::unprocessable(when + " is not a fire of this schedule"));
    }
    chosen = body.fires;
    // `std::unique` drops only neighbours that are equal, hence the sort first: 30, 10, 30 becomes
    // 10, 30.
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  }

  if (auto added = tolvane_store::add_skips(*state->store, schedule_id, chosen, by); !added)
    return std::unexpected(ApiError::unprocessable(added.error().message()));
  if (auto applied = sched::apply_skips(state, schedule_id); !applied) {
    // A skip whose waiting run keeps no mark would still start: take the new rows back and say so.
    std::vector<std::int64_t> fresh;
    // Only rows this request added may be taken back. If 10 and 20 were chosen and 10 was skipped
    // before, just 20 is deleted.
    for (std::int64_t f : chosen)
      if (!existing.contains(f)) fresh.push_back(f);
    if (!fresh.empty())
      best_effort("taking back new skips", tolvane_store::delete_skips(*state->store, schedule_id, fresh));
    return std::unexpected(ApiError::internal("the fires could not be skipped: " + applied.error()));
  }

  SkipResponse out;
  out.skipped = chosen;
  // The skips stand from here on; what follows only gathers the answer. A flow that is gone leaves
  // the downstream list empty.
  auto flow = state->store->get_flow(row.flow_id);
  if (!flow) return std::unexpected(ApiError::from(flow.error()));
  if (*flow) {
    auto down = downstream_of(*state->store, **flow);
    if (!down) return std::unexpected(ApiError::from(down.error()));
    for (const auto& f : *down) out.downstream.push_back({f.name, f.project, chosen});
  }
  TV_LET(auto after, decorated_row(*state, schedule_id));
  out.schedule = std::move(after);
  return out;
}

Result<Row> delete_skip_inner(const StatePtr& state, std::int64_t schedule_id, std::int64_t fire) {
  TV_TRY(stored_row(*state, schedule_id));
  if (fire <= clock_now(*state))
    return std::unexpected(
        ApiError::unprocessable(sched::describe_fire(state, fire) + " has passed; its Skipped run is history"));
  // The name is read before the deletion because putting the skip back needs it. If it cannot be
  // read, a restored skip is credited to `api`.
  std::optional<std::string> by;
  if (auto index = read_skip_index(*state->store, {schedule_id}); index)
    if (auto it = index->find({schedule_id, fire}); it != index->end()) by = it->second.second;
  auto removed = tolvane_store::delete_skips(*state->store, schedule_id, {fire});
  if (!removed) return std::unexpected(ApiError::unprocessable(removed.error().message()));
  if (*removed == 0) return std::unexpected(ApiError::not_found("no skip at that time"));
  if (auto applied = sched::apply_skips(state, schedule_id); !applied) {
    // The run of that fire would still end Skipped: the skip stays as it was, and the answer says so.
    best_effort("putting a skip back",
                tolvane_store::add_skips(*state->store, schedule_id, {fire}, by.value_or("api")));
    (void)sched::apply_skips(state, schedule_id);
    return std::unexpected(ApiError::internal("the skip could not be removed: " + applied.error()));
  }
  return decorated_row(*state, schedule_id);
}

// ---- Pauses ----

Result<Row> pause_schedule_inner(const StatePtr& state, std::int64_t schedule_id) {
  TV_TRY(stored_row(*state, schedule_id));
  if (auto done = sched::pause(state, schedule_id, std::string("paused"), std::nullopt); !done)
    return std::unexpected(ApiError::internal("schedule not paused: " + done.error()));
  return decorated_row(*state, schedule_id);
}

Result<Row> resume_schedule_inner(const StatePtr& state, std::int64_t schedule_id) {
  TV_TRY(stored_row(*state, schedule_id));
  if (auto done = sched::resume(state, schedule_id); !done)
    return std::unexpected(ApiError::internal("schedule not resumed: " + done.error()));
  return decorated_row(*state, schedule_id);
}

namespace {

// Calls `fn` for each loaded schedule of the flow and carries on after a failure. `fn` returns
// nothing for a schedule passed over, otherwise a success or an error text. With one passed over,
// one done and one failed, the message reads "paused 1 of 2 schedules" followed by the first
// failure.
template <class Fn>
Result<std::int64_t> each_of_flow(const StatePtr& state, std::int64_t flow_id, const char* verb, Fn fn) {
  Scheduler* s = scheduler_of(*state);
  // Without a scheduler no rows are loaded, which counts as success with none changed.
  if (!s) return 0;
  std::int64_t done = 0, tried = 0;
  std::optional<std::string> first_failure;
  for (const auto& row : s->rows_for_flow(flow_id)) {
    auto r = fn(row);
    if (!r) continue;  // passed over
    ++tried;
    if (*r) {
      ++done;
    } else if (!first_failure) {
      first_failure = "schedule " + std::to_string(row.id) + ": " + r->error();
    }
  }
  if (first_failure)
    return std::unexpected(ApiError::internal(std::string(verb) + " " + std::to_string(done) + " of " +
                                              std::to_string(tried) + " schedules; " + *first_failure));
  return done;
}

}  // namespace

Result<std::int64_t> pause_flow_inner(const StatePtr& state, std::int64_t flow_id) {
  return each_of_flow(state, flow_id, "paused",
                      [&](const Row& row) -> std::optional<std::expected<void, std::string>> {
                        // A timed pause of the schedule's own (a disable window, a rule's pause
                        // until a time) keeps its end: the flow pause leaves it as it is.
                        if (!row.active && row.paused_until) return std::nullopt;
                        return sched::pause(state, row.id, std::string("paused"), std::nullopt);
                      });
}

Result<std::int64_t> resume_flow_inner(const StatePtr& state, std::int64_t flow_id) {
  return each_of_flow(state, flow_id, "resumed",
                      [&](const Row& row) -> std::optional<std::expected<void, std::string>> {
                        // No row is passed over here, so resuming a flow also reaches schedules in
                        // a timed pause that the flow pause would have left alone.
                        return sched::resume(state, row.id);
                      });
}

// ---- Preview and upcoming ----

Result<PreviewResponse> preview_inner(const StatePtr& state, const PreviewBody& body) {
  const std::uint64_t count = body.count.value_or(3);
  // The count is capped while still 64 bits wide, so the cast cannot cut off a large value. An
  // absent count gives 3 fires, and 5000 gives at most 1000.
  auto next = sched::preview(state, body.schedule, static_cast<std::size_t>(std::min<std::uint64_t>(count, 1000)));
  if (!next) return std::unexpected(ApiError::unprocessable(next.error()));
  PreviewResponse out;
  out.next = std::move(*next);
  const auto zone_name = zone_of(body.schedule);
  auto zone = sc::resolve_tz(zone_name ? std::optional<std::string_view>(*zone_name) : std::nullopt);
  // Shows the name of the resolved zone; the fallback applies only when resolving fails.
  out.timezone = zone ? zone->name() : "UTC";
  return out;
}

Result<std::vector<UpcomingItem>> upcoming_inner(const StatePtr& state, std::int64_t flow_id,
                                                 std::uint64_t projected) {
  const std::int64_t now = clock_now(*state);
  tolvane_store::read::ListRunsFilter f;
  f.flow_id = flow_id;
  f.state_type = "Scheduled";
  f.scheduled_after = now;
  f.sort = "scheduled_asc";
  f.limit = kUpcomingRuns;
  auto page = state->store->list_runs(f);
  if (!page) return std::unexpected(ApiError::from(page.error()));
  // A failed run waiting for its retry waits in Scheduled too, until the retry stored with its
  // state (its scheduled time is the fire it has run for already).
  auto retrying = state->store->retry_waiting_runs(flow_id, now, std::numeric_limits<std::int64_t>::max(),
                                                   static_cast<std::int64_t>(kUpcomingRuns));
  if (!retrying) return std::unexpected(ApiError::from(retrying.error()));

  Scheduler* s = scheduler_of(*state);
  std::vector<std::int64_t> ids;
  // Without a scheduler the id list stays empty, so skipped runs lose only their who and when.
  if (s)
    for (const auto& row : s->rows_for_flow(flow_id)) ids.push_back(row.id);
  auto skips = read_skip_index(*state->store, ids);
  if (!skips) return std::unexpected(ApiError::from(skips.error()));

  std::vector<UpcomingItem> items;
  // The last waiting fire of each schedule. Projection starts after it, so a fire that already has
  // a run is not listed twice: with runs at 10 and 20 and a fire every 10, the first projected one
  // is 30.
  std::unordered_map<std::int64_t, std::int64_t> latest;
  for (auto& run : page->items) {
    if (run.schedule_id && run.scheduled_time) {
      auto [it, fresh] = latest.try_emplace(*run.schedule_id, *run.scheduled_time);
      if (!fresh) it->second = std::max(it->second, *run.scheduled_time);
    }
    SkipMark mark;
    // Whether a run counts as skipped is read from the mark on the run itself, since that decides
    // how it ends. The stored row adds only who and when, and both stay empty if it is missing.
    mark.skipped = sched::is_marked(&run.state.details);
    if (mark.skipped && run.schedule_id && run.scheduled_time) {
      auto m = mark_of(*skips, *run.schedule_id, *run.scheduled_time);
      mark.by = m.by;
      mark.at = m.at;
    }
    items.emplace_back(UpcomingRun{std::make_shared<const Run>(std::move(run)), std::move(mark)});
  }
  for (auto& run : *retrying) {
    const std::int64_t id = run.id;
    // A retrying run may already be in the first page. `std::get<UpcomingRun>` holds only because
    // no projected fire has been added yet, so this loop has to stay above the projection.
    if (std::none_of(items.begin(), items.end(),
                     [id](const UpcomingItem& i) { return std::get<UpcomingRun>(i).run->id == id; }))
      items.emplace_back(UpcomingRun{std::make_shared<const Run>(std::move(run)), SkipMark{}});
  }

  if (projected > 0 && s) {
    const std::size_t cap = static_cast<std::size_t>(std::min(projected, kProjectedCap));
    for (const auto& row : s->rows_for_flow(flow_id)) {
      // A paused schedule still lists the waiting runs found above, but gets no projected fires.
      if (!row.active) continue;
      std::int64_t after = now;
      if (auto it = latest.find(row.id); it != latest.end() && it->second > now) after = it->second;
      for (std::int64_t t : sched::fires_after(row.schedule, after, cap))
        items.emplace_back(ProjectedFire{row.id, t, mark_of(*skips, row.id, t)});
    }
  }

  // A stable order by time: runs before projected fires at equal times, each in the order added.
  auto key = [](const UpcomingItem& item) {
    if (const auto* r = std::get_if<UpcomingRun>(&item)) {
      // A run waiting for a retry sorts by the retry's time, as its scheduled time is the fire
      // already tried and would put it too early.
      if (dispatch::awaiting_retry(r->run->state)) return dispatch::retry_due(r->run->state);
      return r->run->scheduled_time.value_or(r->run->created_at);
    }
    return std::get<ProjectedFire>(item).scheduled_time;
  };
  // `std::sort` is not stable, so each key carries its position as a tie-break: (50,0), (40,1),
  // (50,2) sort to positions 1, 0, 2. Sorting the pairs also spares moving the items until the
  // end, when each is moved once.
  std::vector<std::pair<std::int64_t, std::size_t>> order;
  order.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) order.emplace_back(key(items[i]), i);
  std::sort(order.begin(), order.end());
  std::vector<UpcomingItem> sorted;
  sorted.reserve(items.size());
  for (const auto& [_, i] : order) sorted.push_back(std::move(items[i]));
  return sorted;
}

}  // namespace tolvane_server::schedules
