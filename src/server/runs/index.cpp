/*
 * Tracks unfinished runs and the counts around them in `inner_`, guarded by `mu_`: an ActiveIndex
 * method taking `Inner&` relies on its caller's lock, and the others here take it themselves. A
 * run state change opens a move before its store write; afterwards, inside `with_write`, it asks
 * what was removed meanwhile, shifts the flow's counts, checks its write order and updates the
 * entry. Changes can arrive out of write order, so a count may be owed and settled later, and an
 * older change leaves a newer entry alone. Ending a run's last move clears that bookkeeping.
 */
#include "server/runs/index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "core/json/write.hpp"

namespace tolvane_server {

using tolvane_core::StateType;

namespace index {

void Histogram::observe(double v) {
  if (!(v >= 0)) v = 0;  // negative and NaN count as 0
  // Starts at the overflow slot, which stays chosen when no bound reaches `v`. Bounds are
  // inclusive: 60 lands in slot 3, 61 in slot 4, 3601 in slot 7.
  std::size_t slot = BOUNDS.size();
  for (std::size_t i = 0; i < BOUNDS.size(); ++i)
    if (BOUNDS[i] >= v) {
      slot = i;
      break;
    }
  double micros = v * 1'000'000.0;
  // Converting a double outside the range of the integer is undefined, so values from 2^64 up,
  // infinity included, are clamped before the cast. The fraction of a microsecond is cut off.
  std::uint64_t add;
  if (!(micros > 0)) add = 0;
  else if (micros >= 18446744073709551615.0) add = std::numeric_limits<std::uint64_t>::max();
  else add = static_cast<std::uint64_t>(micros);
  sum_micros_.fetch_add(add, std::memory_order_relaxed);
  slots_[slot].fetch_add(1, std::memory_order_relaxed);
}

// Turns the separate slots into running totals: slots 2, 0, 1 read as buckets 2, 2, 3. The sum is
// loaded apart from the slots, so during a concurrent `observe` it may already include a value the
// count does not.
Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < BOUNDS.size(); ++i) {
    running += slots_[i].load(std::memory_order_relaxed);
    s.buckets[i] = running;
  }
  s.count = running + slots_[BOUNDS.size()].load(std::memory_order_relaxed);
  s.sum_micros = sum_micros_.load(std::memory_order_relaxed);
  return s;
}

std::string Counts::to_json() const {
  return tolvane_core::json::write_to_string([&](auto& w) {
    w.begin_object();
    w.field("runs", runs);
    w.field("flows", flows);
    w.field("task_runs", task_runs);
    w.field("active", active);
    w.end_object();
  });
}

std::optional<std::uint32_t> pid_of(const std::optional<std::int64_t>& pid) {
  if (!pid || *pid < 0 || *pid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

bool awaits_event(const State& s) {
  return s.type == StateType::Paused && s.has_name(tolvane_core::StateName::AwaitingEvent);
}

}  // namespace index

void ActiveIndex::set_waiting(Inner& in, std::int64_t run_id, bool waiting) {
  if (waiting) in.waiting.insert(run_id);
  else in.waiting.erase(run_id);
  // Mirrors whether the set is empty, so that `has_waiting` can answer without the lock. It has to
  // be stored after each change of the set.
  has_waiting_.store(!in.waiting.empty(), std::memory_order_release);
}

namespace {
// The state types of `Inner::engaged`.
bool engaged_type(StateType t) { return t == StateType::Running || t == StateType::Cancelling; }

// Calls `f` with each engaged entry whose state type is one of `types` (engaged types all),
// under the caller's lock.
template <class F>
void each_engaged(const ActiveIndex::Inner& in, const std::vector<StateType>& types, F&& f) {
  // Ids are looked up in `runs`, and the state type is checked again because a caller may want
  // just one of the two engaged types.
  for (const std::int64_t id : in.engaged) {
    auto it = in.runs.find(id);
    if (it != in.runs.end() && std::find(types.begin(), types.end(), it->second.state.type) != types.end())
      f(it->second);
  }
}

// Drops the key when the count reaches 0, since `flow_activity` makes a result for each key it
// finds here.
void uncount_entry(ActiveIndex::Inner& in, std::int64_t flow_id) {
  auto f = in.entries_of_flow.find(flow_id);
  if (f != in.entries_of_flow.end() && --f->second == 0) in.entries_of_flow.erase(f);
}
}  // namespace

// Files the entry under `entry.id`, which must be set beforehand. Neither the flow's counts nor
// the waiting mark change here; those are up to the caller.
void ActiveIndex::set_state(Inner& in, ActiveRun& entry, const tolvane_core::State& state) {
  entry.state = state;
  if (engaged_type(state.type))
    in.engaged.insert(entry.id);
  else
    in.engaged.erase(entry.id);
}

// An unknown run changes nothing, so a repeated removal does not lower the flow's entry count
// twice. The waiting mark is left alone, which is why `remove_run` and `remove_flow` clear it
// themselves.
void ActiveIndex::erase_entry(Inner& in, std::int64_t run_id) {
  auto it = in.runs.find(run_id);
  if (it == in.runs.end()) return;
  // Has to come before the erase, as the flow id is read from the entry.
  uncount_entry(in, it->second.flow_id);
  in.runs.erase(it);
  in.engaged.erase(run_id);
}

// Builds a fresh entry and puts it in place of one the run may already have. The flow's counts per
// state type are not touched: the inserting methods add to them first, and the adopting ones leave
// them as they are.
void ActiveIndex::put_entry(Inner& in, const tolvane_core::Run& run, const EngineKey& key, bool adopted) {
  auto now = std::chrono::steady_clock::now();
  ActiveRun e;
  e.name = run.name;
  e.key = key;
  e.engine_id = run.engine_id;
  e.engine_pid = index::pid_of(run.engine_pid);
  e.last_seen = now;
  // A run that arrives already Cancelling gets its cancel mark back, with the time of the request
  // counted from now.
  bool cancelling = run.state.type == StateType::Cancelling;
  if (cancelling) e.cancel_requested_at = now;
  e.id = run.id;
  e.flow_id = run.flow_id;
  e.cancel_requested = cancelling;
  e.adopted = adopted;
  auto [it, fresh] = in.runs.try_emplace(run.id);
  // A replaced entry is uncounted under its old flow before the new one is counted, so adopting a
  // run twice leaves its flow at 1, and a changed flow id moves the count along.
  if (!fresh) uncount_entry(in, it->second.flow_id);
  ++in.entries_of_flow[run.flow_id];
  ActiveRun& placed = it->second = std::move(e);
  set_state(in, placed, run.state);
  if (index::awaits_event(run.state)) set_waiting(in, run.id, true);
}

void ActiveIndex::insert_run(const tolvane_core::Run& run, const EngineKey& key) {
  std::unique_lock lk(mu_);
  inner_.flows[run.flow_id][run.state.type] += 1;
  // A run that is already finished is counted but gets no entry.
  if (tolvane_core::is_terminal(run.state.type)) return;
  put_entry(inner_, run, key, false);
}

// Example, with no other Scheduled run in the flow: a move to Running arrives first, so it owes
// Scheduled one and makes the newer entry. The creation then settles the debt, Scheduled stays 0,
// and its lower order keeps it from overwriting the Running entry.
void ActiveIndex::insert_created(const tolvane_core::Run& run, const EngineKey& key, const Created& c) {
  std::unique_lock lk(mu_);
  const Removed removed = removed_since(inner_, c.move, run.flow_id);
  // Must precede `inner_.flows[run.flow_id]`, which would bring a removed flow's counts back.
  if (removed.flow) return;
  add_on(inner_, run.id, inner_.flows[run.flow_id], run.flow_id, c.type);
  if (removed.run || !take_newest(inner_, run.id, c.order) || tolvane_core::is_terminal(run.state.type)) return;
  put_entry(inner_, run, key, false);
}

void ActiveIndex::adopt_run(const tolvane_core::Run& run, const EngineKey& key) {
  std::unique_lock lk(mu_);
  put_entry(inner_, run, key, true);
}

void ActiveIndex::adopt_in(Inner& in, const tolvane_core::Run& run, const EngineKey& key) {
  put_entry(in, run, key, true);
}

void ActiveIndex::remove_run(std::int64_t run_id, const std::optional<tolvane_core::State>& previous,
                             std::int64_t flow_id) {
  std::unique_lock lk(mu_);
  erase_entry(inner_, run_id);
  set_waiting(inner_, run_id, false);
  // Marks the run's moves that have already begun, so that `removed_since` reports the removal to
  // each of them. Moves begun later are not marked.
  for (const auto& [move, run] : inner_.moving)
    if (run == run_id) inner_.removed_runs[run_id].insert(move);
  // Without a previous state there is no count to lower.
  if (!previous) return;
  // A removed flow's counts stay removed.
  auto f = inner_.flows.find(flow_id);
  if (f != inner_.flows.end()) take_off(inner_, run_id, f->second, flow_id, previous->type, under_way(inner_, run_id) > 0);
}

void ActiveIndex::remove_flow(std::int64_t flow_id) {
  std::unique_lock lk(mu_);
  if (!inner_.moving.empty()) {
    // A move records its run but not its flow, so every move under way is marked; `removed_since`
    // later looks the flow up by the id it is given.
    auto& late = inner_.removed_flows[flow_id];
    for (const auto& [move, _] : inner_.moving) late.insert(move);
  }
  inner_.projects.erase(flow_id);
  inner_.flows.erase(flow_id);
  // Ids are gathered first because `erase_entry` would invalidate the iterator of a loop over
  // `runs`.
  std::vector<std::int64_t> ids;
  for (const auto& [id, e] : inner_.runs)
    if (e.flow_id == flow_id) ids.push_back(id);
  for (const std::int64_t id : ids) {
    erase_entry(inner_, id);
    set_waiting(inner_, id, false);
  }
}

void ActiveIndex::remove_task_runs(const std::vector<std::pair<std::string, std::int64_t>>& by_state) {
  if (by_state.empty()) return;
  std::unique_lock lk(mu_);
  for (const auto& [type, n] : by_state) {
    auto t = tolvane_core::parse_state_type(type);
    if (!t) continue;
    // May go below 0 when the moves into this state have not arrived yet; `counts` serves such a
    // value as 0.
    inner_.task_runs[*t] -= n;
  }
}

// If Running to Completed arrives before the new task run's entry into Running, Running goes from
// 0 to -1 and then back to 0. A change whose new type does not parse is skipped whole, old state
// included.
void ActiveIndex::move_task_runs(const std::vector<std::pair<std::optional<std::string>, std::string>>& changes) {
  if (changes.empty()) return;
  std::unique_lock lk(mu_);
  for (const auto& [before, after] : changes) {
    auto next = tolvane_core::parse_state_type(after);
    if (!next) continue;
    if (before)
      if (auto prev = tolvane_core::parse_state_type(*before)) --inner_.task_runs[*prev];
    ++inner_.task_runs[*next];
  }
}

void ActiveIndex::forget_runs() {
  std::unique_lock lk(mu_);
  // The moves stay in `moving` so that they can still end normally; until then `removed_since`
  // answers that both run and flow are gone. Flow counts, task-run counts and projects are kept.
  for (const auto& [move, _] : inner_.moving) inner_.voided.insert(move);
  inner_.runs.clear();
  inner_.engaged.clear();
  inner_.entries_of_flow.clear();
  inner_.waiting.clear();
  has_waiting_.store(false, std::memory_order_release);
}

void ActiveIndex::set_flow_project(std::int64_t flow_id, std::shared_ptr<const std::string> project) {
  std::unique_lock lk(mu_);
  inner_.projects[flow_id] = std::move(project);
}

// Refreshes the last-seen time and reads the cancel mark under the same lock. None means that the
// index does not hold the run.
std::optional<bool> ActiveIndex::heartbeat(std::int64_t run_id) {
  std::unique_lock lk(mu_);
  auto it = inner_.runs.find(run_id);
  if (it == inner_.runs.end()) return std::nullopt;
  it->second.last_seen = std::chrono::steady_clock::now();
  return it->second.cancel_requested;
}

void ActiveIndex::clear_engine(std::int64_t run_id) {
  std::unique_lock lk(mu_);
  auto it = inner_.runs.find(run_id);
  if (it == inner_.runs.end()) return;
  it->second.engine_id.reset();
  it->second.engine_pid.reset();
  // Read from the entry's state, so a new state has to be set before this call for the mark to
  // match it.
  set_waiting(inner_, run_id, index::awaits_event(it->second.state));
}

std::optional<ActiveIndex::ActiveRun> ActiveIndex::get(std::int64_t run_id) const {
  std::shared_lock lk(mu_);
  auto it = inner_.runs.find(run_id);
  if (it == inner_.runs.end()) return std::nullopt;
  return it->second;
}

std::vector<ActiveIndex::ActiveRun> ActiveIndex::active_runs() const {
  std::shared_lock lk(mu_);
  std::vector<ActiveRun> out;
  out.reserve(inner_.runs.size());
  for (const auto& [id, e] : inner_.runs) out.push_back(e);
  return out;
}

std::vector<ActiveIndex::ActiveRun> ActiveIndex::active_runs_in(const std::vector<StateType>& types) const {
  std::shared_lock lk(mu_);
  std::vector<ActiveRun> out;
  // An empty `types` also passes this test and gives an empty result, as nothing matches it in
  // `each_engaged`.
  if (std::all_of(types.begin(), types.end(), engaged_type)) {
    each_engaged(inner_, types, [&](const ActiveRun& e) { out.push_back(e); });
    return out;
  }
  for (const auto& [id, e] : inner_.runs)
    for (auto t : types)
      if (e.state.type == t) {
        // Leaves the inner loop after one copy, so a type listed twice does not return the entry
        // twice.
        out.push_back(e);
        break;
      }
  return out;
}

// A flow without entries is absent from the result, even when asked for by id. `active` counts all
// the entries of a flow, whatever `types` selects.
std::unordered_map<std::int64_t, ActiveIndex::FlowActivity> ActiveIndex::flow_activity(
    const std::vector<StateType>& types, std::optional<std::int64_t> flow) const {
  std::shared_lock lk(mu_);
  std::unordered_map<std::int64_t, FlowActivity> out;
  if (std::all_of(types.begin(), types.end(), engaged_type)) {
    // The counts and the engaged entries: no walk over the runs waiting for their time.
    if (flow) {
      if (auto f = inner_.entries_of_flow.find(*flow); f != inner_.entries_of_flow.end()) out[*flow].active = f->second;
    } else {
      for (const auto& [flow_id, n] : inner_.entries_of_flow) out[flow_id].active = n;
    }
    each_engaged(inner_, types, [&](const ActiveRun& e) {
      if (!flow || e.flow_id == *flow) out[e.flow_id].selected.push_back(e);
    });
    return out;
  }
  for (const auto& [id, e] : inner_.runs) {
    if (flow && e.flow_id != *flow) continue;
    FlowActivity& a = out[e.flow_id];
    ++a.active;
    if (std::find(types.begin(), types.end(), e.state.type) != types.end()) a.selected.push_back(e);
  }
  return out;
}

std::vector<ActiveIndex::ActiveRun> ActiveIndex::active_runs_of(std::int64_t flow_id) const {
  std::shared_lock lk(mu_);
  std::vector<ActiveRun> out;
  for (const auto& [id, e] : inner_.runs)
    if (e.flow_id == flow_id) out.push_back(e);
  return out;
}

bool ActiveIndex::any_active(std::int64_t flow_id, const std::function<bool(const ActiveRun&)>& pred) const {
  std::shared_lock lk(mu_);
  for (const auto& [id, e] : inner_.runs)
    if (e.flow_id == flow_id && pred(e)) return true;
  return false;
}

bool ActiveIndex::holds(std::int64_t run_id) const {
  std::shared_lock lk(mu_);
  return inner_.runs.contains(run_id);
}

std::vector<std::int64_t> ActiveIndex::waiting() const {
  std::shared_lock lk(mu_);
  // The ids come in ascending order, as the set is ordered.
  return {inner_.waiting.begin(), inner_.waiting.end()};
}

// The project filter covers the run counts and `active`, but not the task-run counts, which are
// kept without a flow. With a filter given, a flow whose project is not known is left out.
index::Counts ActiveIndex::counts(const std::optional<std::string>& project) const {
  std::shared_lock lk(mu_);
  index::Counts c;
  auto selected = [&](std::int64_t flow_id) {
    if (!project) return true;
    auto p = inner_.projects.find(flow_id);
    return p != inner_.projects.end() && p->second && *p->second == *project;
  };
  for (const auto& [flow_id, types] : inner_.flows) {
    if (!selected(flow_id)) continue;
    auto& per = c.flows[std::to_string(flow_id)];
    for (const auto& [t, n] : types) {
      std::string name(tolvane_core::as_str(t));
      per[name] = n;
      c.runs[name] += n;
    }
  }
  for (const auto& [t, n] : inner_.task_runs)
    c.task_runs[std::string(tolvane_core::as_str(t))] = std::max<std::int64_t>(n, 0);
  for (const auto& [flow_id, n] : inner_.entries_of_flow)
    if (selected(flow_id)) c.active += static_cast<std::int64_t>(n);
  return c;
}

// The lock is not recursive: calling a locking method from `fn`, or destroying a Move there that
// has not ended, would deadlock. `end_move` is the way to end one inside `fn`.
void ActiveIndex::with_write(const std::function<void(Inner&)>& fn) {
  std::unique_lock lk(mu_);
  fn(inner_);
}

// ---- Moves ----

ActiveIndex::Move::Move(Move&& o) noexcept : index_(std::exchange(o.index_, nullptr)), id_(o.id_) {}

ActiveIndex::Move& ActiveIndex::Move::operator=(Move&& o) noexcept {
  if (this != &o) {
    // Takes over the move held so far and ends it on leaving this block, which locks the index of
    // that move.
    Move dropped(std::move(*this));
    index_ = std::exchange(o.index_, nullptr);
    id_ = o.id_;
  }
  return *this;
}

// A Move that was moved from or already ended has no index and does nothing.
ActiveIndex::Move::~Move() {
  if (!index_) return;
  std::unique_lock lk(index_->mu_);
  finish_move(index_->inner_, id_);
}

ActiveIndex::Move ActiveIndex::begin_move(std::int64_t run_id) {
  std::unique_lock lk(mu_);
  return begin_move_in(inner_, run_id);
}

ActiveIndex::Move ActiveIndex::begin_move_in(Inner& in, std::int64_t run_id) {
  // Numbers start at 1, so the id 0 of a default-made Move matches no move under way.
  const std::uint64_t id = ++in.last_move;
  in.moving.emplace(id, run_id);
  ++in.moving_runs[run_id];
  return Move(this, id);
}

std::vector<ActiveIndex::Created> ActiveIndex::begin_creations(const std::vector<std::int64_t>& run_ids,
                                                               StateType type) {
  std::vector<Created> out;
  out.reserve(run_ids.size());
  // One order serves the whole batch, since the same command writes all these runs.
  const std::uint64_t order = next_order();
  std::unique_lock lk(mu_);
  for (auto id : run_ids) out.push_back(Created{begin_move_in(inner_, id), order, type});
  return out;
}

// With 5 recorded, order 3 is refused and 7 is accepted and recorded. An equal order is accepted
// too. The record lasts until `finish_move` ends the run's last move.
bool ActiveIndex::take_newest(Inner& in, std::int64_t run_id, std::uint64_t order) {
  if (order == 0) return true;
  auto [it, fresh] = in.latest.try_emplace(run_id, order);
  if (fresh) return true;
  if (order < it->second) return false;
  it->second = order;
  return true;
}

ActiveIndex::Removed ActiveIndex::removed_since(const Move& move, std::int64_t flow_id) const {
  std::shared_lock lk(mu_);
  return removed_since(inner_, move, flow_id);
}

ActiveIndex::Removed ActiveIndex::removed_since(const Inner& in, const Move& move, std::int64_t flow_id) const {
  Removed out;
  auto m = in.moving.find(move.id_);
  // A move that has ended, or never began, reports nothing as removed.
  if (m == in.moving.end()) return out;
  if (in.voided.contains(move.id_)) return Removed{true, true};
  if (auto r = in.removed_runs.find(m->second); r != in.removed_runs.end()) out.run = r->second.contains(move.id_);
  if (auto f = in.removed_flows.find(flow_id); f != in.removed_flows.end()) out.flow = f->second.contains(move.id_);
  return out;
}

std::size_t ActiveIndex::under_way(const Inner& in, std::int64_t run_id) {
  auto it = in.moving_runs.find(run_id);
  return it == in.moving_runs.end() ? 0 : it->second;
}

// At 0 the decrement is either owed or dropped; it is dropped when no other move is left that
// could bring the count up.
void ActiveIndex::take_off(Inner& in, std::int64_t run_id, std::map<StateType, std::int64_t>& per,
                           std::int64_t flow_id, StateType type, bool owe) {
  auto& n = per[type];
  if (n > 0) --n;
  else if (owe) in.owed[run_id].emplace_back(flow_id, type);
}

void ActiveIndex::add_on(Inner& in, std::int64_t run_id, std::map<StateType, std::int64_t>& per,
                         std::int64_t flow_id, StateType type) {
  // A change that reached the index after a later one of the run settles what that one owed.
  if (auto o = in.owed.find(run_id); o != in.owed.end()) {
    auto& list = o->second;
    auto it = std::find(list.begin(), list.end(), std::pair<std::int64_t, StateType>{flow_id, type});
    if (it != list.end()) {
      list.erase(it);
      if (list.empty()) in.owed.erase(o);
      // The debt and this addition cancel out, so the number stays as it is; the key is still
      // made, so that the state type shows up with 0.
      per.try_emplace(type, 0);
      return;
    }
  }
  per[type] += 1;
}

// Example, from one Scheduled run: Running to Completed arrives first, so Running is owed and
// Completed becomes 1. Scheduled to Running follows, takes Scheduled to 0 and settles Running at
// 0. Indexing `flows` creates a missing flow, so the caller has to rule out a removed one first
// through `removed_since`.
void ActiveIndex::count_move(Inner& in, std::int64_t run_id, std::int64_t flow_id,
                             const std::optional<tolvane_core::State>& previous, StateType next) {
  auto& per = in.flows[flow_id];
  // The move itself is one of the run's moves under way: a count at 0 is owed while another is.
  if (previous) take_off(in, run_id, per, flow_id, previous->type, under_way(in, run_id) > 1);
  add_on(in, run_id, per, flow_id, next);
}

void ActiveIndex::end_move(Inner& in, Move& move) {
  if (!move.index_) return;
  // Cleared so that the destructor, which may run while the write lock is held, does not lock or
  // finish the move again.
  move.index_ = nullptr;
  finish_move(in, move.id_);
}

void ActiveIndex::finish_move(Inner& in, std::uint64_t id) {
  auto m = in.moving.find(id);
  if (m == in.moving.end()) return;
  if (auto r = in.removed_runs.find(m->second); r != in.removed_runs.end()) {
    r->second.erase(id);
    if (r->second.empty()) in.removed_runs.erase(r);
  }
  // All removed flows are searched, as the move does not know its flow. Sets left empty go, so a
  // removal is remembered just as long as a move marked by it is under way.
  for (auto f = in.removed_flows.begin(); f != in.removed_flows.end();) {
    f->second.erase(id);
    f = f->second.empty() ? in.removed_flows.erase(f) : std::next(f);
  }
  in.voided.erase(id);
  // Copied before the erase, which invalidates `m`.
  const std::int64_t run_id = m->second;
  in.moving.erase(m);
  // With 2 moves under way the count falls to 1 and the debts and newest order stay for the other
  // move; from 1 it falls to 0 and they are cleared below.
  if (auto n = in.moving_runs.find(run_id); n != in.moving_runs.end() && --n->second > 0) return;
  in.moving_runs.erase(run_id);
  in.owed.erase(run_id);  // no move of the run is under way: nothing more comes to settle it
  in.latest.erase(run_id);  // every change written so far has reached the index
}

}  // namespace tolvane_server
