// The looks of one waiting work request: at most one runs at a time, and a wake-up that comes
// while one runs is kept for when it ends. Two looks at once would both take work for the same
// engine, and the second would put the first one's hand-off back in the queue while it is being
// claimed: the run would go out twice, under two leases. Not locked: the owner calls it under its
// own lock.
#pragma once

#include <utility>

namespace tolvane_server::api {

class LookGate {
 public:
  // A wake-up. True when a look is to be started now; false when one is scheduled already or
  // running (a running one then looks again when it ends).
  bool wake() {
    if (scheduled_) return false;
    if (looking_) {
      again_ = true;
      return false;
    }
    scheduled_ = true;
    return true;
  }
  // The scheduled look starts.
  void begin() {
    scheduled_ = false;
    looking_ = true;
    again_ = false;
  }
  // The look ended; true when a wake-up came while it ran.
  bool end() {
    looking_ = false;
    return std::exchange(again_, false);
  }

 private:
  bool scheduled_ = false;
  bool looking_ = false;
  bool again_ = false;
};

}  // namespace tolvane_server::api
