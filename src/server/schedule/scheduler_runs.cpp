// Scheduled runs: materialisation of a schedule's window of future runs, the arming of their
// timer events (jitter, late check, pre-warm, start deadline), catch-up after downtime, continuous
// schedules and skips.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/json/value.hpp"
#include "core/json/write.hpp"
#include "core/model/flow_options.hpp"
#include "core/schedule/calendar.hpp"
#include "core/schedule/schedule.hpp"
#include "core/schedule/schedule_json.hpp"
#include "core/state.hpp"
#include "core/time.hpp"
#include "server/runs/dispatch.hpp"
#include "server/schedule/scheduler.hpp"
#include "server/state.hpp"
#include "store/commands/commands.hpp"
#include "store/read/on_connection.hpp"
#include "store/read/records.hpp"
#include "store/schedule_passes.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server::sched {

namespace json = tolvane_core::json;
namespace sc = tolvane_core::schedule;
using tolvane_core::Flow;
using tolvane_core::FlowOptions;
using tolvane_core::Run;
using tolvane_core::State;
using tolvane_core::StateName;
using tolvane_core::StateType;
using tolvane_core::sat_add;
using tolvane_core::sat_sub;

namespace {

constexpr std::int64_t kHorizon = 3'600'000'000;
constexpr std::size_t kFewestUnskipped = 3;
constexpr std::size_t kMostFuture = 100;
constexpr std::int64_t kLateAfter = 15'000'000;
constexpr std::int64_t kPreWarmBefore = 5'000'000;
constexpr std::int64_t kNextFireAfter = 1'000;
// How soon a schedule held at its most unstarted runs, none of them in the future, looks again.
constexpr std::int64_t kHeldLookAgain = 1'000'000;
constexpr std::size_t kPreviewCap = 20;
constexpr std::size_t kLostSkipFires = 100;

std::int64_t clock_now(const StatePtr& state) {
  Scheduler* s = scheduler_of(*state);
  return s ? s->now() : tolvane_core::now_micros();
}

// Whole seconds to microseconds, saturating.
std::int64_t secs_us(std::int64_t secs) { return tolvane_core::sat_mul(secs, 1'000'000); }

std::string utc_text(const StatePtr& state, std::int64_t t, const char* layout_kind) {
  sc::UtcDateTime dt;
  if (!sc::utc_from_micros(t, dt)) dt = sc::from_micros(clock_now(state));
  auto f = sc::fields_from_seconds(dt.secs);
  char buf[64];
  if (layout_kind[0] == 'n')
    std::snprintf(buf, sizeof buf, "%04lld%02d%02dT%02d%02d%02d", static_cast<long long>(f.year), f.month, f.day,
                  f.hour, f.minute, f.second);
  else
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02dZ", static_cast<long long>(f.year), f.month,
                  f.day, f.hour, f.minute, f.second);
  return buf;
}

// Pushes the events of one scheduled run due at `due`.
void push_run_events(const StatePtr& state, std::int64_t run_id, std::int64_t due, bool marked) {
  state->timer.remove_run_events(run_id);
  state->timer.push(due, TimerEvent{TimerKind::RunDue, run_id});
  if (marked) return;
  state->timer.push(sat_add(due, kLateAfter), TimerEvent{TimerKind::LateCheck, run_id});
  std::int64_t warm = sat_sub(due, kPreWarmBefore);
  if (warm > clock_now(state)) state->timer.push(warm, TimerEvent{TimerKind::PreWarm, run_id});
}

// Arms a materialised run with its jitter and start deadline. Answers its due time.
std::int64_t arm_materialised(const StatePtr& state, const Row& row, const FlowOptions& opts, std::int64_t run_id,
                              std::int64_t fire_time, bool marked) {
  std::int64_t due = sat_add(fire_time, jitter_offset(row.id, fire_time, row.jitter));
  push_run_events(state, run_id, due, marked);
  if (marked) return due;
  if (auto s = start_deadline_secs(row, opts); s && *s > 0)
    state->timer.push(sat_add(due, secs_us(*s)), TimerEvent{TimerKind::StartDeadline, run_id});
  return due;
}

}  // namespace

// ---- Pure pieces ----

std::int64_t jitter_offset(std::int64_t schedule_id, std::int64_t fire_time, std::int64_t jitter_secs) {
  if (jitter_secs <= 0) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t j = static_cast<std::uint64_t>(jitter_secs);
  const std::uint64_t n = j > kMax / 1'000'000 ? kMax : j * 1'000'000;
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto feed = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xff;
      h *= 0x100000001b3ULL;
    }
  };
  feed(static_cast<std::uint64_t>(schedule_id));
  feed(static_cast<std::uint64_t>(fire_time));
  const std::uint64_t limit = kMax - (kMax % n);
  while (h >= limit) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
  }
  const std::uint64_t off = h % n;
  return off > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(off);
}

std::optional<std::int64_t> start_deadline_secs(const Row& row, const FlowOptions& opts) {
  if (row.start_deadline) return *row.start_deadline;
  if (!opts.start_deadline) return std::nullopt;
  double d = std::round(*opts.start_deadline);
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::string run_name_for(const StatePtr& state, const std::string& flow_name, std::int64_t fire_time) {
  return flow_name + "-" + utc_text(state, fire_time, "name");
}

std::string describe_fire(const StatePtr& state, std::int64_t fire_time) {
  return utc_text(state, fire_time, "describe");
}

std::vector<std::int64_t> fires_after(const sc::Schedule& schedule, std::int64_t after, std::size_t count) {
  std::vector<std::int64_t> out;
  if (count == 0) return out;
  auto compiled = schedule.compile();
  if (!compiled) return out;
  sc::UtcDateTime cursor = sc::from_micros(after);
  while (out.size() < count) {
    auto next = compiled->next_after(cursor);
    if (!next || !*next || **next <= cursor) break;
    cursor = **next;
    out.push_back(sc::to_micros(cursor));
  }
  return out;
}

std::expected<std::vector<std::int64_t>, std::string> preview(const StatePtr& state, const sc::Schedule& schedule,
                                                              std::size_t count) {
  if (auto v = schedule.validate(); !v) return std::unexpected(v.error().message());
  std::vector<std::int64_t> out;
  auto compiled = schedule.compile();
  if (!compiled) return std::unexpected(compiled.error().message());
  sc::UtcDateTime cursor = sc::from_micros(clock_now(state));
  const std::size_t wanted = std::min(count, kPreviewCap);
  while (out.size() < wanted) {
    auto next = compiled->next_after(cursor);
    if (!next) return std::unexpected(next.error().message());
    if (!*next || **next <= cursor) break;
    cursor = **next;
    out.push_back(sc::to_micros(cursor));
  }
  return out;
}

// ---- Runs ----

tolvane_store::writer::UniqueCheck fire_unique(std::int64_t schedule_id, std::int64_t fire_time) {
  tolvane_store::writer::UniqueCheck u;
  u.key = "schedule:" + std::to_string(schedule_id) + ":" + std::to_string(fire_time);
  return u;  // every state holds it: one run per fire, whatever became of it
}

namespace {
// The run of one fire as it is to be created; its name is still to be checked against the
// names taken (see unique_name).
tolvane_store::writer::CreateRun scheduled_run(const StatePtr& state, const Flow& flow, const Row& row,
                                               std::int64_t fire_time, const std::string& creator, bool skip,
                                               std::optional<tolvane_store::writer::UniqueCheck> unique) {
  auto opts = FlowOptions::from_map(flow.options);

  json::Object params;
  if (flow.parameter_schema.is_object()) {
    if (const json::Value* props = flow.parameter_schema.find("properties"); props && props->is_object()) {
      for (const auto& [name, prop] : props->as_object()) {
        if (!prop.is_object()) continue;
        if (const json::Value* d = prop.find("default")) params[name] = *d;
      }
    }
  }

  std::string name = run_name_for(state, flow.name, fire_time);

  State first = State::make(StateType::Scheduled);
  first.timestamp = clock_now(state);
  if (skip) first.details["skip"] = "user";

  tolvane_store::writer::CreateRun c;
  c.flow_id = flow.id;
  c.name = std::move(name);
  c.parameters = json::to_string(json::Value(std::move(params)));
  {
    json::Array tags;
    for (const auto& t : flow.tags) tags.emplace_back(t);
    c.tags = json::to_string(json::Value(std::move(tags)));
  }
  c.created_by = creator;
  c.schedule_id = row.id;
  c.scheduled_time = fire_time;
  c.priority = opts.priority;
  c.unique = std::move(unique);
  c.state = std::move(first);
  return c;
}

// A name already taken gets the schedule's id as a suffix.
void unique_name(tolvane_store::writer::CreateRun& c, bool taken, std::int64_t schedule_id) {
  if (taken) c.name += "-" + std::to_string(schedule_id);
}

// On the writer's connection, inside the pass; a failed look-up counts as not taken.
bool fire_taken_on(tolvane_store::Connection& c, std::int64_t schedule_id, std::int64_t fire_time) {
  auto taken = tolvane_store::read::fire_taken_on(c, schedule_id, fire_time);
  return taken && *taken;
}

bool name_taken_on(tolvane_store::Connection& c, const std::string& name) {
  auto taken = tolvane_store::read::run_name_exists_on(c, name);
  return taken && *taken;
}
}  // namespace

std::optional<Run> create_scheduled_run(const StatePtr& state, const Flow& flow, const Row& row,
                                        std::int64_t fire_time, const std::string& creator, bool skip,
                                        std::optional<tolvane_store::writer::UniqueCheck> unique) {
  tolvane_store::writer::CreateRun c = scheduled_run(state, flow, row, fire_time, creator, skip, std::move(unique));
  if (auto taken = state->store->run_name_exists(c.name); taken && *taken) unique_name(c, true, row.id);
  auto made = state->create_run(std::move(c));
  if (!made) return std::nullopt;
  Run run = std::move(made->run);
  state->index.insert_created(run, EngineKey::from_flow(flow), made->created);
  state->publish_run(run, made->created.move);
  made->created = {};
  state->emit_run_event(run);
  return run;
}


void arm_run(const StatePtr& state, std::int64_t run_id, std::int64_t due) {
  push_run_events(state, run_id, due, false);
}

// ---- Materialisation ----

namespace {

constexpr std::size_t kSchedulesPerCommand = 64;

struct Mark {
  std::int64_t id;
  std::optional<std::int64_t> time;
  bool marked;
};

struct Made {
  Run run;
  bool skipped = false;
  std::vector<tolvane_core::Event> events;
  ActiveIndex::Created created;  // the run's creation, under way in the index
};

// The flows a pass has read, by id (none: missing or unreadable); node addresses stay put.
using FlowCache = std::unordered_map<std::int64_t, std::optional<Flow>>;

// One schedule's share of a materialisation pass: the row as loaded, what its write found (the
// flow, the pending skips, its future runs) and the runs it made, in fire order.
struct Share {
  Row row;
  std::int64_t now = 0;
  bool ran = false;
  const Flow* flow = nullptr;
  std::size_t pending = 0;
  std::vector<Mark> marks;
  std::vector<Made> made;
  // The schedule holds as many unstarted runs as it may (its runs due and its future ones).
  bool full = false;
  // How many runs the write may try to create; lowered to the failing one when a creation fails,
  // so that the write run again keeps the runs before it and ends its window there.
  std::size_t fire_limit = SIZE_MAX;
};

// The store side of one share, on the writer's connection: removes the skips of past fires,
// reads the schedule's future runs and creates the runs of its window, each with its run events.
// A fire whose run exists already is passed over; a creation that fails otherwise asks for the
// share to be written again without it (the pass rolls back to before the share), which keeps the
// runs before it and ends the window there. Runs again, it starts afresh from the stored rows.
std::expected<tolvane_store::PassEnd, tolvane_store::StoreError> write_share(const StatePtr& state, Share& sh, FlowCache& flows,
                                                           tolvane_store::Connection& c) {
  sh.ran = true;
  sh.full = false;
  sh.flow = nullptr;
  sh.pending = 0;
  sh.marks.clear();
  sh.made.clear();
  const Row& row = sh.row;
  const std::int64_t schedule_id = row.id;
  const std::int64_t now = sh.now;

  auto fit = flows.find(row.flow_id);
  if (fit == flows.end()) {
    auto f = tolvane_store::read::flow_on(c, row.flow_id);
    fit = flows.emplace(row.flow_id, f && *f ? std::optional<Flow>(std::move(**f)) : std::nullopt).first;
  }
  if (!fit->second) return tolvane_store::PassEnd::Done;
  sh.flow = &*fit->second;
  const Flow& flow = *sh.flow;

  std::unordered_set<std::int64_t> pending;
  if (auto skips = tolvane_store::read::skips_on(c, schedule_id)) {
    if (!skips->empty() && skips->front() <= now)
      best_effort("dropping past skips", tolvane_store::writer::delete_skips_before(c, schedule_id, now));
    for (std::int64_t t : *skips)
      if (t > now) pending.insert(t);
  }
  sh.pending = pending.size();

  if (auto m = tolvane_store::read::future_run_marks_on(c, schedule_id, now)) {
    for (const auto& x : *m)
      sh.marks.push_back({x.id, x.scheduled_time, is_marked(x.state_details ? &*x.state_details : nullptr)});
  }
  // Runs whose time has come and that have not started (in line, or held by the flow's limits)
  // count with the future ones: whatever its interval, a schedule holds no more unstarted runs
  // than it may make ahead, and one that fires faster than its runs start waits for them.
  std::size_t held = sh.marks.size();
  if (auto due = tolvane_store::read::unstarted_due_runs_on(c, schedule_id, now); due && *due > 0)
    held += static_cast<std::size_t>(*due);
  if (held >= kMostFuture) {
    sh.full = true;
    return tolvane_store::PassEnd::Done;
  }

  std::int64_t cursor = now;
  bool any = false;
  for (const auto& m : sh.marks)
    if (m.time && (!any || *m.time > cursor)) {
      cursor = *m.time;
      any = true;
    }
  if (!any) cursor = now;
  const std::int64_t horizon = sat_add(now, kHorizon);
  std::size_t unskipped = 0;
  for (const auto& m : sh.marks)
    if (!m.marked) ++unskipped;

  auto compiled = row.schedule.compile();
  const std::size_t room = kMostFuture - held;
  std::int64_t at = cursor;
  std::size_t tried = 0;
  for (std::size_t i = 0; compiled && i < room; ++i) {
    if (unskipped >= kFewestUnskipped && at >= horizon) break;
    auto next = compiled->next_after(sc::from_micros(at));
    if (!next || !*next) break;
    std::int64_t t = sc::to_micros(**next);
    if (t <= at) break;
    at = t;
    // A fire whose run exists already (started early, or made by another path) keeps that run;
    // the window goes on past it.
    if (fire_taken_on(c, schedule_id, t)) continue;
    if (tried >= sh.fire_limit) break;
    bool skipped = pending.contains(t);
    auto cr = scheduled_run(state, flow, row, t, "schedule", skipped, fire_unique(schedule_id, t));
    unique_name(cr, name_taken_on(c, cr.name), row.id);
    auto made = tolvane_store::writer::create_run_record(c, cr, flow);
    if (!made) {
      // Nothing of a failed creation may stay: the share is written again without it.
      sh.fire_limit = tried;
      return tolvane_store::PassEnd::Again;
    }
    ++tried;
    Made m;
    m.events = AppState::store_run_events(c, *made);
    m.created = std::move(state->index.begin_creations({made->id}, made->state.type).front());
    m.run = std::move(*made);
    m.skipped = skipped;
    sh.made.push_back(std::move(m));
    if (!skipped) ++unskipped;
  }
  sh.full = held + sh.made.size() >= kMostFuture;
  return tolvane_store::PassEnd::Done;
}

// Whether the run waits for its retry (Scheduled/AwaitingRetry), as the active-run index has it.
bool awaits_retry(const StatePtr& state, std::int64_t run_id) {
  auto e = state->index.get(run_id);
  return e && dispatch::awaiting_retry(e->state);
}

// After the commit: the new runs join the index and are published with their events in fire
// order, every future run of the schedule is armed and the schedule's next fire is set.
void finish_share(const StatePtr& state, Scheduler& s, Share& sh) {
  if (!sh.ran || !sh.flow) return;
  const Flow& flow = *sh.flow;
  for (auto& m : sh.made) {
    state->index.insert_created(m.run, EngineKey::from_flow(flow), m.created);
    state->publish_run(m.run, m.created.move);
    m.created = {};
    for (auto& ev : m.events) state->after_event(std::move(ev));
    sh.marks.push_back({m.run.id, m.run.scheduled_time, m.skipped});
  }

  auto opts = FlowOptions::from_map(flow.options);
  std::optional<std::int64_t> earliest, next_fire;
  for (const auto& m : sh.marks) {
    if (!m.time) continue;
    if (!earliest || *m.time < *earliest) earliest = *m.time;
    // A run made ahead that was started early and now waits for its retry keeps its retry timer:
    // its fire's time no longer says when it starts.
    if (awaits_retry(state, m.id)) continue;
    (void)arm_materialised(state, sh.row, opts, m.id, *m.time, m.marked);
    if (!m.marked && (!next_fire || *m.time < *next_fire)) next_fire = *m.time;
  }
  if (earliest) {
    state->timer.remove_schedule_events(sh.row.id);
    state->timer.push(sat_add(*earliest, kNextFireAfter), TimerEvent{TimerKind::ScheduleFire, sh.row.id});
  } else if (sh.full) {
    // Every run it holds is due and waits to start: no fire of its own comes to wake it, so it
    // looks again shortly for the room the runs that started since have left.
    state->timer.remove_schedule_events(sh.row.id);
    state->timer.push(sat_add(sh.now, kHeldLookAgain), TimerEvent{TimerKind::ScheduleFire, sh.row.id});
  }
  sh.row.next_fire = next_fire;
  sh.row.skipped = static_cast<std::int64_t>(sh.pending);
  s.put(std::move(sh.row));
}

// The store side of a set of shares, as the passes of one command.
std::vector<tolvane_store::SchedulePass> passes_of(const StatePtr& state, std::vector<Share>& shares, FlowCache& flows) {
  std::vector<tolvane_store::SchedulePass> passes;
  passes.reserve(shares.size());
  for (auto& sh : shares)
    passes.push_back({sh.row.id, [&state, &sh, &flows](tolvane_store::Connection& c) {
                        return write_share(state, sh, flows, c);
                      }});
  return passes;
}

// Finishes the shares in order once their command has answered. A share whose write failed keeps
// the runs it had and makes none; a failure of one share's finishing does not keep the others
// from theirs.
void finish_written(const StatePtr& state, Scheduler& s, std::vector<Share>& shares,
                    const std::expected<tolvane_store::PassFailures, tolvane_store::StoreError>& written) {
  for (std::size_t i = 0; i < shares.size(); ++i) {
    if (!written || i >= written->size() || (*written)[i]) shares[i].made.clear();
    try {
      finish_share(state, s, shares[i]);
    } catch (...) {
    }
  }
  shares.clear();
}

// Writes the shares as one command, then finishes them in order.
void write_and_finish(const StatePtr& state, Scheduler& s, std::vector<Share>& shares, FlowCache& flows) {
  if (shares.empty()) return;
  auto written = tolvane_store::write_schedule_passes(*state->store, passes_of(state, shares, flows));
  finish_written(state, s, shares, written);
}

// The materialisation locks of a set of schedules, taken together: all or none at a time, so two
// passes over overlapping schedules (or a pass and a single materialisation that nests another)
// cannot deadlock. The stripes are recursive: a thread may already hold some of them.
class StripeLocks {
 public:
  StripeLocks(Scheduler& s, const std::vector<std::int64_t>& ids) {
    for (std::int64_t id : ids) {
      std::recursive_mutex* m = &s.materialize_lock(id);
      if (std::find(locks_.begin(), locks_.end(), m) == locks_.end()) locks_.push_back(m);
    }
    std::size_t first = 0;
    while (!locks_.empty()) {
      locks_[first]->lock();
      std::size_t failed = locks_.size();
      for (std::size_t i = 0; i < locks_.size(); ++i)
        if (i != first && !locks_[i]->try_lock()) {
          failed = i;
          break;
        }
      if (failed == locks_.size()) break;
      for (std::size_t i = 0; i < failed; ++i)
        if (i != first) locks_[i]->unlock();
      locks_[first]->unlock();
      first = failed;  // wait for the one that was busy, holding nothing else
      std::this_thread::yield();
    }
  }
  // Takes every lock or none, without waiting: `taken()` says which.
  struct TryOnly {};
  StripeLocks(Scheduler& s, const std::vector<std::int64_t>& ids, TryOnly) {
    for (std::int64_t id : ids) {
      std::recursive_mutex* m = &s.materialize_lock(id);
      if (std::find(locks_.begin(), locks_.end(), m) == locks_.end()) locks_.push_back(m);
    }
    for (std::size_t i = 0; i < locks_.size(); ++i)
      if (!locks_[i]->try_lock()) {
        for (std::size_t j = 0; j < i; ++j) locks_[j]->unlock();
        locks_.clear();
        taken_ = false;
        return;
      }
  }
  bool taken() const { return taken_; }
  StripeLocks(const StripeLocks&) = delete;
  StripeLocks& operator=(const StripeLocks&) = delete;
  ~StripeLocks() {
    for (auto* m : locks_) m->unlock();
  }

 private:
  std::vector<std::recursive_mutex*> locks_;
  bool taken_ = true;
};

// One group of schedules under their locks. Continuous schedules seed their loop in their turn.
void materialize_group(const StatePtr& state, Scheduler& s, const std::vector<std::int64_t>& ids) {
  StripeLocks held(s, ids);
  if (s.is_paused()) return;
  std::vector<Share> shares;
  FlowCache flows;
  for (std::int64_t id : ids) {
    auto row = s.get_row(id);
    if (!row || !row->active) continue;
    if (const auto* c = std::get_if<sc::Continuous>(&row->schedule.kind)) {
      write_and_finish(state, s, shares, flows);
      try {
        auto f = state->store->get_flow(row->flow_id);
        if (f && *f) seed_continuous(state, *row, **f, c->delay);
      } catch (...) {
      }
      continue;
    }
    Share sh;
    sh.now = s.now();
    sh.row = std::move(*row);
    shares.push_back(std::move(sh));
  }
  write_and_finish(state, s, shares, flows);
}

}  // namespace

void materialize(const StatePtr& state, std::int64_t schedule_id) {
  Scheduler* s = scheduler_of(*state);
  if (!s) return;
  // Two materialisations of one schedule never interleave, so one fire cannot get two runs.
  materialize_group(state, *s, {schedule_id});
}

namespace {

// A group of a pass whose command is with the writer: its locks, its shares and the flows they
// point into stay put until the answer is taken and the shares finished.
struct SentGroup {
  std::unique_ptr<StripeLocks> held;
  std::vector<Share> shares;
  FlowCache flows;
  tolvane_store::Store::PendingWrite<tolvane_store::PassFailures> pending;
};

void finish_sent(const StatePtr& state, Scheduler& s, std::unique_ptr<SentGroup>& g) {
  if (!g) return;
  auto written = g->pending.wait();
  finish_written(state, s, g->shares, written);
  g.reset();
}

}  // namespace

// Groups go to the writer one after another, and each group is finished (published, armed) while
// the writer runs the next one. Locks of the next group are only tried while the previous one is
// still held, so two passes never wait on each other's locks. A group with a continuous schedule
// runs on its own, in order, after the one before it is finished.
void materialize_many(const StatePtr& state, const std::vector<std::int64_t>& schedule_ids) {
  Scheduler* s = scheduler_of(*state);
  if (!s) return;
  std::unique_ptr<SentGroup> sent;
  std::vector<std::int64_t> group;
  group.reserve(kSchedulesPerCommand);
  for (std::size_t i = 0; i < schedule_ids.size(); i += kSchedulesPerCommand) {
    group.assign(schedule_ids.begin() + static_cast<std::ptrdiff_t>(i),
                 schedule_ids.begin() + static_cast<std::ptrdiff_t>(std::min(schedule_ids.size(), i + kSchedulesPerCommand)));
    auto next = std::make_unique<SentGroup>();
    if (sent) {
      next->held = std::make_unique<StripeLocks>(*s, group, StripeLocks::TryOnly{});
      if (!next->held->taken()) {
        next->held.reset();
        finish_sent(state, *s, sent);
      }
    }
    if (!next->held) next->held = std::make_unique<StripeLocks>(*s, group);
    if (s->is_paused()) continue;
    bool continuous = false;
    for (std::int64_t id : group) {
      auto row = s->get_row(id);
      if (!row || !row->active) continue;
      if (std::holds_alternative<sc::Continuous>(row->schedule.kind)) {
        continuous = true;
        break;
      }
      Share sh;
      sh.now = s->now();
      sh.row = std::move(*row);
      next->shares.push_back(std::move(sh));
    }
    if (continuous) {
      finish_sent(state, *s, sent);
      next->shares.clear();
      materialize_group(state, *s, group);
      continue;
    }
    if (next->shares.empty()) continue;
    next->pending = tolvane_store::send_schedule_passes(*state->store, passes_of(state, next->shares, next->flows));
    finish_sent(state, *s, sent);
    sent = std::move(next);
  }
  finish_sent(state, *s, sent);
}

bool drop_unstarted(const StatePtr& state, std::int64_t schedule_id) {
  auto dropped = tolvane_store::drop_unstarted_runs(*state->store, schedule_id);
  if (dropped) {
    for (const auto& d : *dropped) {
      const std::int64_t id = d.id;
      // The counts lose the state the store deleted the run in: the index entry may not show a
      // move written just before, nor exist yet for a run whose creation is still to reach it.
      std::optional<State> gone;
      if (d.state_type)
        if (auto t = tolvane_core::parse_state_type(*d.state_type)) gone = State::make(*t);
      state->index.remove_run(id, gone, d.flow_id);
      state->index.remove_task_runs(d.task_runs);
      state->supervisor->dequeue(id);
      state->timer.remove_run_events(id);
      state->publish_deleted(id);
    }
  }
  state->timer.remove_schedule_events(schedule_id);
  return dropped.has_value();
}

void rebuild(const StatePtr& state, std::int64_t schedule_id) {
  Scheduler* s = scheduler_of(*state);
  if (!s) return;
  auto stored = state->store->get_schedule(schedule_id);
  if (!stored || !*stored) {
    s->remove(schedule_id);
    state->timer.remove_schedule_events(schedule_id);
    return;
  }
  s->put(**stored);
  drop_unstarted(state, schedule_id);
  if (auto row = s->get_row(schedule_id)) drop_lost_skips(state, *row);
  materialize(state, schedule_id);
}

// ---- Catch-up ----

void catch_up(const StatePtr& state, const Row& row, std::int64_t from, std::int64_t to) {
  sc::UtcDateTime from_dt = sc::from_micros(from), to_dt = sc::from_micros(to);
  from = sc::to_micros(from_dt);
  to = sc::to_micros(to_dt);
  auto compiled = row.schedule.compile();
  if (!compiled) return;
  const std::int64_t keep = std::max<std::int64_t>(row.catchup_max, 1);
  const std::size_t cap = static_cast<std::size_t>(std::min<std::int64_t>(keep, 1'000'000)) + 1000;

  // The fires of (from, to], keeping the latest `cap` of them: every policy prefers the most
  // recent fires, so a long outage must not leave only its earliest fires in view.
  std::vector<std::int64_t> fires;
  std::int64_t seen = 0;
  {
    sc::UtcDateTime cursor = from_dt;
    std::vector<std::int64_t> ring;
    ring.reserve(std::min<std::size_t>(cap, 4096));
    std::size_t head = 0;
    // The walk itself is bounded too: a catch-up never looks at more than this many fires.
    constexpr std::int64_t kWalkLimit = 10'000'000;
    while (seen < kWalkLimit) {
      auto next = compiled->next_after(cursor);
      if (!next) return;
      if (!*next || **next <= cursor) break;
      std::int64_t t = sc::to_micros(**next);
      if (t > to) break;
      cursor = **next;
      if (ring.size() < cap) ring.push_back(t);
      else {
        ring[head] = t;
        head = (head + 1) % cap;
      }
      ++seen;
    }
    fires.reserve(ring.size());
    for (std::size_t i = 0; i < ring.size(); ++i) fires.push_back(ring[(head + i) % ring.size()]);
  }
  // Fires that fell out of view: older than those kept; they count as missed (or expired).
  const std::int64_t unseen = seen - static_cast<std::int64_t>(fires.size());

  std::unordered_set<std::int64_t> skips, existing;
  if (auto l = state->store->list_skips(row.id)) skips.insert(l->begin(), l->end());
  if (auto r = state->store->schedule_fire_times(row.id, from, to)) existing.insert(r->begin(), r->end());

  std::vector<std::int64_t> missed;
  for (std::int64_t t : fires)
    if (!skips.contains(t) && !existing.contains(t)) missed.push_back(t);

  // Fires older than those kept in view are older than every kept one. With a window they are
  // expired when the oldest kept fire already lies before the cutoff; otherwise they count as
  // remaining (and, being the oldest, as dropped).
  std::int64_t expired = 0, unseen_remaining = unseen;
  std::vector<std::int64_t> remaining;
  if (row.catchup_window && *row.catchup_window > 0) {
    const std::int64_t cutoff = sat_sub(to, secs_us(*row.catchup_window));
    for (std::int64_t t : missed) {
      if (t < cutoff) ++expired;
      else remaining.push_back(t);
    }
    if (!fires.empty() && fires.front() < cutoff) {
      expired += unseen;
      unseen_remaining = 0;
    }
  } else {
    remaining = std::move(missed);
  }
  const std::int64_t remaining_n = static_cast<std::int64_t>(remaining.size()) + unseen_remaining;
  if (remaining_n == 0 && expired == 0) return;

  std::vector<std::int64_t> chosen;
  switch (row.catchup) {
    case sc::CatchupPolicy::Skip: break;
    case sc::CatchupPolicy::Latest:
      if (!remaining.empty()) chosen.push_back(remaining.back());
      break;
    case sc::CatchupPolicy::All: {
      std::size_t n = static_cast<std::size_t>(std::clamp<std::int64_t>(row.catchup_max, 0,
                                                                        static_cast<std::int64_t>(remaining.size())));
      chosen.assign(remaining.end() - static_cast<std::ptrdiff_t>(n), remaining.end());
      break;
    }
  }
  const std::int64_t dropped = remaining_n - static_cast<std::int64_t>(chosen.size());

  auto f = state->store->get_flow(row.flow_id);
  if (!f || !*f) return;
  for (std::int64_t t : chosen) {
    auto run = create_scheduled_run(state, **f, row, t, "catchup", false, fire_unique(row.id, t));
    if (run) dispatch::enqueue_run(state, *run, **f);
  }
  best_effort("recording schedule.catchup",
              state->record_event("schedule.catchup", std::nullopt, row.flow_id,
                                  json::Value::object({{"schedule_id", row.id},
                                                       {"policy", std::string(sc::to_string(row.catchup))},
                                                       {"missed", remaining_n + expired},
                                                       {"created", static_cast<std::int64_t>(chosen.size())},
                                                       {"dropped", dropped},
                                                       {"expired", expired}})));
}

// ---- Continuous schedules ----

void seed_continuous(const StatePtr& state, const Row& row, const Flow& flow, double delay) {
  Scheduler* s = scheduler_of(*state);
  if (!s) return;
  std::lock_guard serial(s->continuous_lock(row.id));
  const std::int64_t now = s->now();
  auto opts = FlowOptions::from_map(flow.options);
  std::optional<std::int64_t> next_fire;

  auto arm = [&](const Run& run) {
    if (!run.scheduled_time) return;
    std::int64_t due = sat_add(*run.scheduled_time, jitter_offset(row.id, *run.scheduled_time, row.jitter));
    push_run_events(state, run.id, due, false);
    if (auto sd = start_deadline_secs(row, opts); sd && *sd > 0)
      state->timer.push(sat_add(due, secs_us(*sd)), TimerEvent{TimerKind::StartDeadline, run.id});
    if (due > now) next_fire = due;
  };

  std::vector<Run> active;
  if (auto a = state->store->active_runs_of_schedule(row.id)) active = std::move(*a);
  if (!active.empty()) {
    for (const auto& r : active)
      if (r.state.type == StateType::Scheduled && !r.engine_pid) {
        // A run waiting for its retry has run for its time already: its retry timer, armed when
        // the retry was decided (or by reconciliation at a restart), puts it back in line.
        if (!dispatch::awaiting_retry(r.state)) arm(r);
        else if (const std::int64_t retry = dispatch::retry_due(r.state); retry > now) next_fire = retry;
        break;
      }
  } else {
    std::int64_t start = now;
    auto e = state->store->schedule_last_end_time(row.id);
    if (e && *e) start = std::max(now, sat_add(**e, tolvane_core::secs_to_micros(delay)));
    tolvane_store::writer::UniqueCheck u;
    u.key = "continuous:" + std::to_string(row.id);
    u.states = {"Scheduled", "Pending", "Running", "Paused", "Cancelling"};
    auto run = create_scheduled_run(state, flow, row, start, "continuous", false, std::move(u));
    if (run && run->state.type == StateType::Scheduled) arm(*run);
  }
  Row copy = row;
  copy.next_fire = next_fire;
  copy.skipped = 0;
  s->put(std::move(copy));
  state->publish_schedule(row.id);
}

// ---- Skips ----

void end_skipped(const StatePtr& state, const Run& run) {
  State end = State::named(StateName::Skipped).with_message("skipped by a person");
  end.details["reason"] = "user";
  best_effort("skipping a run", state->transition_run(run.id, std::move(end), false));
  if (run.schedule_id && run.scheduled_time)
    best_effort("dropping a used skip",
                tolvane_store::delete_skips(*state->store, *run.schedule_id, {*run.scheduled_time}));
}

std::expected<void, std::string> apply_skips(const StatePtr& state, std::int64_t schedule_id) {
  Scheduler* s = scheduler_of(*state);
  auto changed = tolvane_store::sync_skip_marks(*state->store, schedule_id);
  if (changed) {
    for (std::int64_t id : *changed) {
      auto r = state->store->get_run(id);
      if (!r || !*r) continue;
      const Run& run = **r;
      bool marked = is_marked(&run.state.details);
      state->index.with_write([&](ActiveIndex::Inner& in) {
        auto it = in.runs.find(id);
        if (it == in.runs.end()) return;
        ActiveIndex::set_state(in, it->second, run.state);
        state->index.set_waiting(in, id, index::awaits_event(run.state));
      });
      if (marked) state->supervisor->dequeue(id);
      if (run.scheduled_time) push_run_events(state, id, *run.scheduled_time, marked);
      state->publish_run(run);
    }
  }
  materialize(state, schedule_id);
  if (s) {
    if (auto stored = state->store->get_schedule(schedule_id); stored && *stored) {
      if (auto row = s->get_row(schedule_id)) {
        row->skipped = (*stored)->skipped;
        s->put(std::move(*row));
      }
    }
  }
  state->publish_schedule(schedule_id);
  if (!changed) return std::unexpected(changed.error().message());
  return {};
}

void drop_lost_skips(const StatePtr& state, const Row& row) {
  const std::int64_t now = clock_now(state);
  auto skips = state->store->list_skips(row.id);
  if (!skips) return;
  std::vector<std::int64_t> future;
  for (std::int64_t t : *skips)
    if (t > now) future.push_back(t);
  if (future.empty()) return;
  auto next = fires_after(row.schedule, now, kLostSkipFires);
  std::unordered_set<std::int64_t> fires(next.begin(), next.end());
  std::vector<std::int64_t> lost;
  for (std::int64_t t : future)
    if (!fires.contains(t)) lost.push_back(t);
  if (lost.empty()) return;
  best_effort("dropping skips of lost fires", tolvane_store::delete_skips(*state->store, row.id, lost));
  json::Array dropped;
  for (std::int64_t t : lost) dropped.emplace_back(t);
  best_effort("recording schedule.skips_dropped",
              state->record_event(
                  "schedule.skips_dropped", std::nullopt, row.flow_id,
                  json::Value::object({{"schedule_id", row.id}, {"dropped", json::Value(std::move(dropped))}})));
}

}  // namespace tolvane_server::sched
