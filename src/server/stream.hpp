// The stream broadcaster: numbers the live changes of the server from 1, keeps the latest 65,536
// for clients that reconnect, and fans them out to subscribers over a ring of 131,072 slots. A
// subscriber that falls further behind loses the oldest unread events and is told that it lagged;
// publishers are never slowed down.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace tolvane_server {

struct StreamEvent {
  std::uint64_t seq = 0;
  std::string_view kind;  // a static name such as "run.updated"
  std::string key;
  // The event's value as compact JSON text. The kept events are held as text, not as value
  // trees: a run's tree takes several times the memory of its text, and a busy server keeps the
  // latest 65,536 events.
  std::string data;
};

using StreamEventPtr = std::shared_ptr<const StreamEvent>;

class Broadcaster {
 public:
  static constexpr std::size_t kBacklog = 65'536;
  static constexpr std::size_t kChannel = 131'072;

  Broadcaster(std::size_t backlog = kBacklog, std::size_t channel = kChannel);

  void publish(std::string_view kind, std::string key, tolvane_core::json::Value data);
  // The number of the latest event (0 before the first).
  std::uint64_t latest() const { return next_seq_.load() - 1; }
  // The kept events in publication order (numbers may be slightly out of order).
  std::vector<StreamEventPtr> backlog() const;

  class Receiver {
   public:
    enum class Status { Event, Empty, Lagged };
    struct Result {
      Status status = Status::Empty;
      StreamEventPtr event;
      std::uint64_t missed = 0;  // Lagged: events overwritten before they were read
    };
    // Takes the next event without waiting.
    Result try_recv();
    // Calls `fn` once when an event is (or already is) available; replaces an earlier callback.
    void on_ready(std::function<void()> fn);
    ~Receiver();

   private:
    friend class Broadcaster;
    struct Ring;
    std::shared_ptr<Ring> ring_;
    std::uint64_t next_ = 0;  // position in the channel
    std::uint64_t id_ = 0;
  };

  // A new receiver that sees the events published from now on.
  std::unique_ptr<Receiver> subscribe();

 private:
  std::atomic<std::uint64_t> next_seq_{1};
  mutable std::mutex backlog_mu_;
  std::vector<StreamEventPtr> backlog_;  // ring of `backlog_cap_`
  std::size_t backlog_start_ = 0, backlog_size_ = 0, backlog_cap_;
  std::shared_ptr<Receiver::Ring> ring_;
};

}  // namespace tolvane_server
