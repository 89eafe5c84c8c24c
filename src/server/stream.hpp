// The stream broadcaster: numbers the live changes of the server from 1, keeps the latest 65,536
// (and at most 64 MiB of them) for clients that reconnect, and fans them out to subscribers over
// a ring of 131,072 slots. A subscriber that falls further behind loses the oldest unread events
// and is told that it lagged; publishers are never slowed down. The ring holds an event only until
// every subscriber that was there when it was sent has read it (or gone).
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
  // The bytes of keys and values the backlog keeps: 65,536 events of 1 KiB each. An ordinary event
  // (a run, a task run, a recorded event, a log notice) takes well under 1 KiB, so a burst of them
  // stays replayable whole; a few large custom events push the oldest out instead of pinning
  // gigabytes.
  static constexpr std::size_t kBacklogBytes = std::size_t{64} << 20;

  Broadcaster(std::size_t backlog = kBacklog, std::size_t channel = kChannel,
              std::size_t backlog_bytes = kBacklogBytes);

  void publish(std::string_view kind, std::string key, tolvane_core::json::Value data);
  // The same with the value already written as compact JSON text (keys sorted, as a value tree's
  // text has them): records are written straight to text, without a tree in between.
  void publish_text(std::string_view kind, std::string key, std::string json_text);
  // The number of the latest event (0 before the first).
  std::uint64_t latest() const { return next_seq_.load() - 1; }
  // The kept events in publication order (numbers may be slightly out of order). The oldest go
  // first when either bound is passed; the newest event is always kept, even one larger than the
  // byte bound on its own, so a client that missed it is told to resync rather than replayed
  // nothing.
  std::vector<StreamEventPtr> backlog() const;
  // Forgets every kept event (after the database was reset: what they carried is deleted). The
  // numbering goes on.
  void clear_backlog();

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
  std::size_t backlog_bytes_ = 0, backlog_byte_cap_;
  std::shared_ptr<Receiver::Ring> ring_;
};

}  // namespace tolvane_server
