#pragma once

#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tolvane_server::runs {

// The adjective-noun pairs that runs of this home were last seen to carry. A generated name tries
// up to 64 random pairs, and once most of the pairs are in use nearly every try is taken: the
// pairs known to be taken are passed over without a look-up, so a creation in a long-lived home
// reads only what it does not know yet. What is known is forgotten when this process deletes runs,
// and a few seconds after it was first learnt, so that a pair a run deleted through another
// process gave up is offered again soon after.
class TakenPairs {
 public:
  static constexpr std::size_t kPairs = 39 * 41;
  static constexpr std::chrono::seconds kForgetAfter{10};

  // Of `pairs` (each below kPairs), those not known to be taken, in their order.
  std::vector<std::size_t> unknown(const std::vector<std::size_t>& pairs);
  // Records the first `count` of `pairs` as taken.
  void mark(const std::vector<std::size_t>& pairs, std::size_t count);

 private:
  void forget_if_old(std::chrono::steady_clock::time_point now);

  std::mutex mu_;
  std::bitset<kPairs> taken_;
  std::chrono::steady_clock::time_point since_{};
  std::uint64_t deletions_ = 0;  // the store's count of run deletions when it was learnt
};

}  // namespace tolvane_server::runs
