// The dashboard's load history: one point every 5 seconds for the last hour, in memory only
// (a field of AppState; metrics.hpp takes the points and writes the history answer).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace tolvane_server::metrics {

// One point of the dashboard's history.
struct Sample {
  std::int64_t at = 0;  // µs since the epoch
  std::uint64_t queued = 0;
  std::int64_t running = 0;
  std::uint64_t engines_busy = 0;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// The history: at most CAPACITY points, oldest first, behind its own mutex.
class Samples {
 public:
  static constexpr std::size_t CAPACITY = 720;
  static constexpr std::uint64_t INTERVAL_SECS = 5;

  void push(Sample s);
  std::vector<Sample> copy() const;

 private:
  mutable std::mutex mu_;
  std::deque<Sample> points_;
};

}  // namespace tolvane_server::metrics
