// The frame side of a `Responder`: where a handler's answer is delivered.
#pragma once

#include <atomic>
#include <functional>

#include "server/http/types.hpp"

namespace tolvane_server::http {

struct Responder::Slot {
  std::atomic<bool> done{false};
  std::function<void(Response)> deliver;
};

}  // namespace tolvane_server::http
