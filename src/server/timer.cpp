/*
 * Keeps timed events in a heap with the earliest due at the front and hands out those whose time
 * has come. Events that belong to a run, schedule or rule clock are also indexed by owner, so that
 * an owner's events can be cancelled together. Cancelling only marks sequence numbers; pop_due
 * discards the marked entries when they surface or when too many pile up. A push that becomes the
 * new front wakes the consumer, which either blocks in wait or registers a callback through
 * on_wake.
 */
#include "server/timer.hpp"

#include <algorithm>

namespace tolvane_server {

std::optional<Side> side_of(const TimerEvent& ev) {
  // Without an id there is no owner to index under, so remove_owner cannot reach the event.
  if (!ev.id) return std::nullopt;
  switch (ev.kind) {
    case TimerKind::RunDue:
    case TimerKind::LateCheck:
    case TimerKind::StartDeadline:
    case TimerKind::CrashRerun:
    case TimerKind::RunTimeout:
    case TimerKind::PreWarm:
    case TimerKind::WaitWake: return Side::Run;
    case TimerKind::ScheduleFire: return Side::Schedule;
    case TimerKind::RuleClock: return Side::RuleClock;
    case TimerKind::FlowEnable:
    case TimerKind::Heartbeat:
    case TimerKind::ExpectationDue:
    case TimerKind::PauseEnd: return std::nullopt;
  }
  return std::nullopt;
}

std::map<std::int64_t, std::vector<std::uint64_t>>& Timer::Inner::map_of(Side s) {
  switch (s) {
    case Side::Run: return by_run;
    case Side::Schedule: return by_schedule;
    case Side::RuleClock: return by_rule_clock;
  }
  return by_run;
}

// Expects the lock held and the owner's list already taken out of its map. The heap entries stay
// and are skipped later by their mark.
void Timer::Inner::cancel_all(const std::vector<std::uint64_t>& seqs) {
  for (auto seq : seqs) {
    sides.erase(seq);
    cancelled.insert(seq);
  }
}

// Drops a sequence number from both indexes. It returns early for events without an owner and for
// cancelled ones, whose `sides` entry is already gone. An owner's list is erased with its last
// event, so the maps don't grow with finished owners.
void Timer::Inner::forget_seq(std::uint64_t seq) {
  auto it = sides.find(seq);
  if (it == sides.end()) return;
  auto [side, id] = it->second;
  sides.erase(it);
  auto& m = map_of(side);
  auto owner = m.find(id);
  if (owner == m.end()) return;
  std::erase(owner->second, seq);
  if (owner->second.empty()) m.erase(owner);
}

void Timer::push(std::int64_t due, TimerEvent event) {
  std::uint64_t seq = next_seq_.fetch_add(1);
  bool earliest;
  {
    std::lock_guard lock(mu_);
    // Only a strictly earlier time needs a wake: for an equal or later one the consumer is already
    // due to look in time.
    earliest = inner_.heap.empty() || due < inner_.heap.front().due;
    auto side = side_of(event);
    std::int64_t id = event.id.value_or(0);
    inner_.heap.push_back(Entry{due, seq, std::move(event)});
    std::push_heap(inner_.heap.begin(), inner_.heap.end(), Later{});
    if (side) {
      inner_.map_of(*side)[id].push_back(seq);
      inner_.sides[seq] = {*side, id};
    }
  }
  if (earliest) notify();
}

void Timer::remove_owner(Side side, std::int64_t id) {
  std::lock_guard lock(mu_);
  auto& m = inner_.map_of(side);
  auto it = m.find(id);
  if (it == m.end()) return;
  std::vector<std::uint64_t> seqs = std::move(it->second);
  m.erase(it);
  inner_.cancel_all(seqs);
}

void Timer::remove_run_events(std::int64_t run_id) { remove_owner(Side::Run, run_id); }
void Timer::remove_schedule_events(std::int64_t schedule_id) { remove_owner(Side::Schedule, schedule_id); }
void Timer::remove_rule_clock(std::int64_t rule_id) { remove_owner(Side::RuleClock, rule_id); }

bool Timer::has_rule_clock(std::int64_t rule_id) const {
  std::lock_guard lock(mu_);
  auto it = inner_.by_rule_clock.find(rule_id);
  return it != inner_.by_rule_clock.end() && !it->second.empty();
}

std::vector<Timer::Due> Timer::pop_due(std::int64_t now) {
  std::vector<Due> out;
  std::lock_guard lock(mu_);
  auto& heap = inner_.heap;
  while (!heap.empty() && heap.front().due <= now) {
    std::pop_heap(heap.begin(), heap.end(), Later{});
    Entry e = std::move(heap.back());
    heap.pop_back();
    if (inner_.cancelled.erase(e.seq)) {
      inner_.forget_seq(e.seq);
      continue;
    }
    inner_.forget_seq(e.seq);
    out.emplace_back(e.due, std::move(e.event));
  }
  // Rebuilds the heap once more than half of it is cancelled: with 10 entries left, 6 marks
  // trigger it and 5 do not. This bounds the dead entries without a full scan on each removal.
  if (2 * inner_.cancelled.size() > heap.size()) {
    std::set<std::uint64_t> old;
    old.swap(inner_.cancelled);
    std::erase_if(heap, [&](const Entry& e) { return old.contains(e.seq); });
    std::make_heap(heap.begin(), heap.end(), Later{});
  }
  return out;
}

std::vector<Timer::Due> Timer::pending() const {
  return pending_if([](const Entry&) { return true; });
}

// `keep` runs with the lock held, on live entries only. Matches are copied out, so sorting happens
// after the lock is released.
std::vector<Timer::Due> Timer::pending_if(const std::function<bool(const Entry&)>& keep) const {
  std::vector<Entry> live;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : inner_.heap)
      if (!inner_.cancelled.contains(e.seq) && keep(e)) live.push_back(e);
  }
  // The swapped arguments reverse the heap's ordering, which puts the earliest first.
  std::sort(live.begin(), live.end(), [](const Entry& a, const Entry& b) { return Later{}(b, a); });
  std::vector<Due> out;
  out.reserve(live.size());
  for (auto& e : live) out.emplace_back(e.due, std::move(e.event));
  return out;
}

void Timer::clear() {
  std::lock_guard lock(mu_);
  // Sequence numbering is not reset, so later events never share a number with the dropped ones.
  inner_ = Inner{};
}

std::optional<std::int64_t> Timer::earliest() const {
  std::lock_guard lock(mu_);
  if (inner_.heap.empty()) return std::nullopt;
  // This may be the time of a cancelled entry still in the heap, in which case pop_due can return
  // nothing at that time.
  return inner_.heap.front().due;
}

Timer::Stats Timer::stats() const {
  std::lock_guard lock(mu_);
  return Stats{inner_.heap.size(), inner_.cancelled.size(), inner_.sides.size()};
}

// A wake goes to the registered callback if there is one; otherwise it is remembered in a flag,
// where several wakes merge into one.
void Timer::notify() {
  std::function<void()> fn;
  {
    std::lock_guard lock(wake_mu_);
    if (wake_fn_) {
      fn = std::move(wake_fn_);
      wake_fn_ = nullptr;
    } else {
      pending_wake_ = true;
    }
  }
  wake_cv_.notify_one();
  // Called without the lock, so the callback can register itself again through on_wake.
  if (fn) fn();
}

bool Timer::wait(std::chrono::microseconds timeout) {
  std::unique_lock lock(wake_mu_);
  // A wake that came before this call is still flagged, so the wait returns true at once instead
  // of sleeping through it.
  bool woke = wake_cv_.wait_for(lock, timeout, [&] { return pending_wake_; });
  pending_wake_ = false;
  return woke;
}

void Timer::on_wake(std::function<void()> fn) {
  {
    std::lock_guard lock(wake_mu_);
    // A remembered wake is used up here and `fn` runs immediately on the calling thread; otherwise
    // `fn` replaces any earlier callback.
    if (!pending_wake_) {
      wake_fn_ = std::move(fn);
      return;
    }
    pending_wake_ = false;
  }
  fn();
}

}  // namespace tolvane_server
