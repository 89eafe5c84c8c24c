/*
 * Numbers each event, stores it in a bounded backlog, then offers it to live subscribers through a
 * shared ring. The two stores have separate locks, taken one after the other and not nested. Each
 * receiver walks the ring with its own position, so a publisher overwrites slots without waiting
 * for slow readers. A receiver that has caught up can leave a one-shot callback, which the next
 * publish runs once the ring's lock is released.
 */
#include "server/stream.hpp"

#include <algorithm>
#include <map>

#include "core/json/write.hpp"

namespace tolvane_server {

namespace {

std::size_t weight(const StreamEvent& ev) { return ev.key.size() + ev.data.size(); }

}  // namespace

// Held by shared pointer from the broadcaster and its receivers, so a receiver can outlive the
// broadcaster.
struct Broadcaster::Receiver::Ring {
  explicit Ring(std::size_t cap) : slots(cap), unread(cap, 0) {}
  std::mutex mu;
  std::vector<StreamEventPtr> slots;
  // Per slot, the receivers that have not read its event yet; the slot lets go of the event when
  // the count reaches 0, so the ring pins nothing that every subscriber has already taken.
  std::vector<std::uint32_t> unread;
  // Position p lives in slot p % slots.size(). Positions count only events sent while somebody
  // listened, so they differ from StreamEvent::seq.
  std::uint64_t head = 0;  // events sent so far
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> waiters;  // receiver id -> one-shot callback
  std::uint32_t receivers = 0;

  // One receiver is done with the slot of position `pos`.
  void read_one(std::uint64_t pos) {
    const std::size_t i = pos % slots.size();
    if (unread[i] > 0 && --unread[i] == 0) slots[i].reset();
  }
};

Broadcaster::Broadcaster(std::size_t backlog, std::size_t channel, std::size_t backlog_bytes)
    : backlog_(backlog),
      backlog_cap_(backlog),
      backlog_byte_cap_(backlog_bytes),
      ring_(std::make_shared<Receiver::Ring>(channel)) {}

void Broadcaster::publish(std::string_view kind, std::string key, tolvane_core::json::Value data) {
  std::string text;
  tolvane_core::json::append_json(text, data);
  publish_text(kind, std::move(key), std::move(text));
}

void Broadcaster::publish_text(std::string_view kind, std::string key, std::string text) {
  std::uint64_t seq = next_seq_.fetch_add(1);
  auto ev = std::make_shared<const StreamEvent>(StreamEvent{seq, kind, std::move(key), std::move(text)});
  const std::size_t bytes = weight(*ev);
  {
    std::lock_guard lock(backlog_mu_);
    // Evicts the oldest until the new event fits. With a byte bound of 100, kept events of 40 and
    // 50 and a new one of 30, the sum of 120 is too much, so the 40 goes and 80 fits.
    while (backlog_size_ == backlog_cap_ || (backlog_size_ > 0 && backlog_bytes_ + bytes > backlog_byte_cap_)) {
      backlog_bytes_ -= weight(*backlog_[backlog_start_]);
      backlog_[backlog_start_].reset();
      backlog_start_ = (backlog_start_ + 1) % backlog_cap_;
      --backlog_size_;
    }
    backlog_[(backlog_start_ + backlog_size_) % backlog_cap_] = ev;
    ++backlog_size_;
    backlog_bytes_ += bytes;
  }
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(ring_->mu);
    if (ring_->receivers == 0) return;  // nobody listens: the event stays in the backlog only
    const std::size_t i = ring_->head % ring_->slots.size();
    ring_->slots[i] = ev;
    ring_->unread[i] = ring_->receivers;
    ++ring_->head;
    // Callbacks are only collected here: one that calls try_recv or on_ready takes this same
    // non-recursive mutex.
    for (auto& [id, fn] : ring_->waiters) wake.push_back(std::move(fn));
    ring_->waiters.clear();
  }
  for (auto& fn : wake) fn();
}

std::vector<StreamEventPtr> Broadcaster::backlog() const {
  std::lock_guard lock(backlog_mu_);
  std::vector<StreamEventPtr> out;
  out.reserve(backlog_size_);
  for (std::size_t i = 0; i < backlog_size_; ++i) out.push_back(backlog_[(backlog_start_ + i) % backlog_cap_]);
  return out;
}

void Broadcaster::clear_backlog() {
  std::lock_guard lock(backlog_mu_);
  for (std::size_t i = 0; i < backlog_size_; ++i) backlog_[(backlog_start_ + i) % backlog_cap_].reset();
  backlog_start_ = backlog_size_ = backlog_bytes_ = 0;
}

std::unique_ptr<Broadcaster::Receiver> Broadcaster::subscribe() {
  auto r = std::unique_ptr<Receiver>(new Receiver());
  std::lock_guard lock(ring_->mu);
  r->ring_ = ring_;
  r->next_ = ring_->head;
  r->id_ = ring_->next_id++;
  ++ring_->receivers;
  return r;
}

Broadcaster::Receiver::~Receiver() {
  if (!ring_) return;
  std::lock_guard lock(ring_->mu);
  ring_->waiters.erase(id_);
  --ring_->receivers;
  // The events this receiver will never read: older positions were overwritten already.
  const std::uint64_t cap = ring_->slots.size();
  // With 4 slots and head 10, a receiver at 7 gives back 7 to 9, one at 2 gives back 6 to 9.
  for (std::uint64_t pos = std::max(next_, ring_->head > cap ? ring_->head - cap : 0); pos < ring_->head; ++pos)
    ring_->read_one(pos);
}

Broadcaster::Receiver::Result Broadcaster::Receiver::try_recv() {
  Result r;
  std::lock_guard lock(ring_->mu);
  const std::uint64_t cap = ring_->slots.size();
  // With 4 slots and head 10 the ring holds positions 6 to 9, so a receiver at 3 missed 3 events
  // and resumes at 6. The lag is reported without an event; the next call goes on reading.
  if (ring_->head > cap && next_ < ring_->head - cap) {
    r.status = Status::Lagged;
    r.missed = ring_->head - cap - next_;
    next_ = ring_->head - cap;
    return r;
  }
  if (next_ == ring_->head) return r;
  r.status = Status::Event;
  r.event = ring_->slots[next_ % cap];
  ring_->read_one(next_);
  ++next_;
  return r;
}

void Broadcaster::Receiver::on_ready(std::function<void()> fn) {
  {
    std::lock_guard lock(ring_->mu);
    // Checked under the lock that guards head, so no event can slip in between this check and the
    // registration. A lagged receiver counts as ready too.
    if (next_ == ring_->head) {
      ring_->waiters[id_] = std::move(fn);
      return;
    }
  }
  fn();
}

}  // namespace tolvane_server
