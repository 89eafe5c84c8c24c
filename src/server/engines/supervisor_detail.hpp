// Names the engine pool's source files share: time units, how long a remote engine may take to
// appear, start and sit idle, and the comparisons of engine kinds.
#pragma once

#include <string>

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
