// Names the engine pool's source files share: time units, how long a remote engine may take to
// appear, start and sit idle, and the comparisons of engine kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/engines/resources.hpp"
#include "server/engines/supervisor.hpp"

namespace tolvane_server::pool_detail {

inline constexpr MonoTime kSecond = 1'000'000;
inline constexpr MonoTime kWorkerStartLimit = 60 * kSecond;
inline constexpr MonoTime kWorkerIdleLimit = 90 * kSecond;
inline constexpr MonoTime kWorkerAppearGrace = 15 * kSecond;

inline bool same_worker_kind(const EngineKey& a, const EngineKey& b) {
  return a.module == b.module && a.isolated == b.isolated && a.nice == b.nice;
}

inline bool needs_fit(const Resources& res, const Needs& needs) { return !res.can_acquire(needs).has_value(); }

// `Resources::can_acquire` over one walk of the queue, while the pools do not change. Runs next to
// each other in line mostly need the same (one flow's, a backfill's), so the answer for needs
// equal to the last ones asked about is given again instead of looking every pool up anew: a
// long line held back by one full pool is walked at the cost of comparing the needs.
class FitMemo {
 public:
  explicit FitMemo(const Resources& res) : res_(res) {}
  // The first pool the needs do not fit in, or none. `needs` must outlive the next call.
  const std::optional<std::string>& short_of(const Needs& needs) {
    if (!last_ || *last_ != needs) {
      short_ = res_.can_acquire(needs);
      last_ = &needs;
    }
    return short_;
  }
  bool fits(const Needs& needs) { return !short_of(needs).has_value(); }

 private:
  const Resources& res_;
  const Needs* last_ = nullptr;
  std::optional<std::string> short_;
};

// The run limit of a new engine, so that the engines of a pool reach their limits one after
// another rather than together. `points` are when the pool's other engines of the kind retire,
// counted in runs from now (each one's runs left, and again with a whole `max_runs` after them,
// for their successors); the new engine begins serving after `offset` runs (those its
// predecessor has left). Where they serve at one pace, `max_runs / places` runs apart is an even
// spread: the answer is the largest limit, at least that spacing and at most `max_runs`, that
// ends at least that far from every point; without one, the limit that ends farthest from the
// nearest point (the larger of equals).
std::uint32_t staggered_run_limit(std::uint32_t max_runs, std::uint64_t offset, const std::vector<std::uint64_t>& points,
                                  std::size_t places);

inline std::string key_id(const EngineKey& k) {
  std::string s = k.source_dir;
  s += '\0';
  s += k.module;
  s += '\0';
  s += k.isolated ? '1' : '0';
  s += std::to_string(k.nice);
  return s;
}

}  // namespace tolvane_server::pool_detail
