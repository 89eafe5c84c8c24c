// Hands work from a thread that must not make wake-up calls of its own (the store's writer, whose
// every system call holds up the next batch) to the blocking pool.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "server/http/types.hpp"

namespace tolvane_server::api {

// The handing thread only appends to a list; the first item of a burst also posts one pool task,
// which takes the whole list and spreads it over the pool from there. So a burst costs the handing
// thread at most one wake-up, however many items it holds.
class PoolRelay : public std::enable_shared_from_this<PoolRelay> {
 public:
  explicit PoolRelay(http::Runtime& rt) : rt_(rt) {}

  // The relay of `rt`, made on first use (a handler learns its runtime from its first request).
  class For {
   public:
    std::shared_ptr<PoolRelay> get(http::Runtime& rt) {
      std::lock_guard lk(mu_);
      if (!relay_ || &relay_->rt_ != &rt) relay_ = std::make_shared<PoolRelay>(rt);
      return relay_;
    }

   private:
    std::mutex mu_;
    std::shared_ptr<PoolRelay> relay_;
  };

  void push(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      items_.push_back(std::move(fn));
      if (posted_) return;
      posted_ = true;
    }
    // A pool that no longer takes tasks (the server is stopping) drops the task unrun: the guard
    // then lets the list go, so nothing it holds is kept for ever.
    rt_.blocking([guard = std::make_shared<Guard>(shared_from_this())] { guard->run(); });
  }

 private:
  struct Guard {
    explicit Guard(std::shared_ptr<PoolRelay> r) : relay(std::move(r)) {}
    ~Guard() {
      if (!ran) relay->drop();
    }
    void run() {
      ran = true;
      relay->drain();
    }
    std::shared_ptr<PoolRelay> relay;
    bool ran = false;
  };

  void drop() {
    std::vector<std::function<void()>> items;
    {
      std::lock_guard lk(mu_);
      items.swap(items_);
      posted_ = false;
    }
  }

  void drain() {
    std::vector<std::function<void()>> items;
    {
      std::lock_guard lk(mu_);
      items.swap(items_);
      posted_ = false;
    }
    if (items.empty()) return;
    for (std::size_t i = 1; i < items.size(); ++i) rt_.blocking(std::move(items[i]));
    items.front()();
  }

  http::Runtime& rt_;
  std::mutex mu_;
  std::vector<std::function<void()>> items_;
  bool posted_ = false;
};

}  // namespace tolvane_server::api
