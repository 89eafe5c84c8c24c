// A bounded multi-producer, single-consumer channel: blocking send (waits while full), blocking,
// non-blocking and deadline receives, detection of a closed end, and the current length. The
// store's command channel to the writer thread is one of these.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace tolvane_store::channel {

enum class RecvStatus { Value, Empty, Timeout, Disconnected };

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}

  // False when the receiver has gone; the value is then handed back untouched in `value`.
  bool send(T& value) {
    std::unique_lock lk(m_);
    not_full_.wait(lk, [&] { return receiver_closed_ || queue_.size() < capacity_; });
    if (receiver_closed_) return false;
    queue_.push_back(std::move(value));
    lk.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Blocks until a value arrives or every sender has gone.
  RecvStatus recv(std::optional<T>& out) {
    std::unique_lock lk(m_);
    not_empty_.wait(lk, [&] { return !queue_.empty() || senders_ == 0; });
    return take(lk, out);
  }

  RecvStatus try_recv(std::optional<T>& out) {
    std::unique_lock lk(m_);
    if (queue_.empty()) return senders_ == 0 ? RecvStatus::Disconnected : RecvStatus::Empty;
    return take(lk, out);
  }

  template <class Clock, class Dur>
  RecvStatus recv_until(std::chrono::time_point<Clock, Dur> deadline, std::optional<T>& out) {
    std::unique_lock lk(m_);
    if (!not_empty_.wait_until(lk, deadline, [&] { return !queue_.empty() || senders_ == 0; })) {
      return RecvStatus::Timeout;
    }
    return take(lk, out);
  }

  // Takes up to `max` queued values at once without blocking; returns how many were appended.
  template <class Vec>
  std::size_t drain(Vec& out, std::size_t max) {
    std::unique_lock lk(m_);
    std::size_t n = 0;
    while (n < max && !queue_.empty()) {
      out.push_back(std::move(queue_.front()));
      queue_.pop_front();
      ++n;
    }
    lk.unlock();
    if (n) not_full_.notify_all();
    return n;
  }

  std::size_t len() const {
    std::lock_guard lk(m_);
    return queue_.size();
  }

  void add_sender() {
    std::lock_guard lk(m_);
    ++senders_;
  }
  void drop_sender() {
    {
      std::lock_guard lk(m_);
      --senders_;
    }
    not_empty_.notify_all();
  }
  // The receiver goes: values still queued are dropped (their reply slots close), senders fail.
  void close_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lk(m_);
      receiver_closed_ = true;
      dropped.swap(queue_);
    }
    not_full_.notify_all();
  }

 private:
  RecvStatus take(std::unique_lock<std::mutex>& lk, std::optional<T>& out) {
    if (queue_.empty()) return RecvStatus::Disconnected;
    out.emplace(std::move(queue_.front()));
    queue_.pop_front();
    lk.unlock();
    not_full_.notify_one();
    return RecvStatus::Value;
  }

  mutable std::mutex m_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> queue_;
  std::size_t capacity_;
  std::size_t senders_ = 0;
  bool receiver_closed_ = false;
};

// The sending end: copies count as further senders; the last one going wakes the receiver.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {
    if (ch_) ch_->add_sender();
  }
  Sender(const Sender& o) : Sender(o.ch_) {}
  Sender(Sender&& o) noexcept : ch_(std::move(o.ch_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(ch_, o.ch_);
    return *this;
  }
  ~Sender() {
    if (ch_) ch_->drop_sender();
  }
  bool send(T& value) { return ch_ && ch_->send(value); }
  std::size_t len() const { return ch_ ? ch_->len() : 0; }

 private:
  std::shared_ptr<Channel<T>> ch_;
};

// The receiving end (one per channel).
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    reset();
    ch_ = std::move(o.ch_);
    return *this;
  }
  ~Receiver() { reset(); }
  Channel<T>& operator*() const { return *ch_; }
  Channel<T>* operator->() const { return ch_.get(); }
  void reset() {
    if (ch_) ch_->close_receiver();
    ch_.reset();
  }

 private:
  std::shared_ptr<Channel<T>> ch_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto ch = std::make_shared<Channel<T>>(capacity);
  return {Sender<T>(ch), Receiver<T>(ch)};
}

}  // namespace tolvane_store::channel
