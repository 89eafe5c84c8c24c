// The MCP session table: session id -> (client name, last seen), in memory only. `initialize`
// creates an entry; later requests that name it look it up and refresh it; DELETE /mcp removes
// it. A session idle for an hour has expired: the next `initialize` purges it. Until then it is
// still found (and refreshed) by a request that names it; a request naming an id the table does
// not hold runs for the client "unknown".
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvane_server::mcp {

class Sessions {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kCap = 1000;
  static constexpr std::chrono::seconds kIdle{3600};

  // `now` reads the monotonic clock; tests pass their own.
  explicit Sessions(std::function<Clock::time_point()> now = {});

  // A new session for `client`: purges expired entries, makes room under the cap by dropping the
  // least recently seen one, inserts, and returns the new id (a UUID v7 as text).
  std::string create(std::string client);
  // The client name of a session the table holds, refreshing its last-seen time; none for an id
  // it does not hold.
  std::optional<std::string> touch(std::string_view id);
  // Removes a session; true when the table held it.
  bool remove(std::string_view id);
  std::size_t size() const;

 private:
  struct Entry {
    std::string client;
    Clock::time_point seen;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  bool expired(const Entry& e, Clock::time_point now) const { return now - e.seen >= kIdle; }

  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> table_;
};

}  // namespace tolvane_server::mcp
