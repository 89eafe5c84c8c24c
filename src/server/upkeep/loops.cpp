#include "server/upkeep/loops.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include "core/time.hpp"
#include "server/state.hpp"
#include "server/upkeep/metrics.hpp"
#include "server/upkeep/retention.hpp"
#include "server/upkeep/sweep.hpp"

namespace tolvane_server::upkeep {

namespace {

using Ms = std::chrono::milliseconds;

// A loop that runs `pass` after `first`, then `every` after the end of each pass, until the
// runtime stops. `blocking` passes run on the blocking pool, the others on the timer's thread.
class Periodic : public std::enable_shared_from_this<Periodic> {
 public:
  Periodic(Executor& rt, const char* what, Ms first, Ms every, bool blocking, std::function<void()> pass)
      : rt_(rt), what_(what), first_(first), every_(every), blocking_(blocking), pass_(std::move(pass)) {}

  void start() {
    std::weak_ptr<Periodic> weak = weak_from_this();
    auto unregister = rt_.on_stop([weak] {
      if (auto self = weak.lock()) self->stop();
    });
    std::lock_guard lk(mu_);
    unregister_ = std::move(unregister);
    if (stopped_) return;
    arm(first_);
  }

 private:
  void arm(Ms delay) {  // under mu_
    if (delay.count() <= 0) {
      rt_.after(Ms(0), [self = shared_from_this()] { self->tick(); });
      return;
    }
    cancel_ = rt_.after(delay, [self = shared_from_this()] { self->tick(); });
  }

  void tick() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
    }
    if (blocking_) rt_.blocking([self = shared_from_this()] { self->run(); });
    else run();
  }

  void run() {
    try {
      pass_();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "warning: %s pass failed: %s\n", what_, e.what());
    } catch (...) {
      std::fprintf(stderr, "warning: %s pass failed\n", what_);
    }
    std::lock_guard lk(mu_);
    if (stopped_) return;
    arm(every_);
  }

  void stop() {
    std::function<void()> cancel;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      cancel = std::exchange(cancel_, nullptr);
    }
    if (cancel) cancel();
  }

  Executor& rt_;
  const char* what_;
  Ms first_, every_;
  bool blocking_;
  std::function<void()> pass_;
  std::mutex mu_;
  bool stopped_ = false;
  std::function<void()> cancel_;
  std::function<void()> unregister_;
};

}  // namespace

void start_loops(const std::shared_ptr<AppState>& state, Executor& rt) {
  if (!state) return;
  std::weak_ptr<AppState> weak = state;
  const Ms five(health::SWEEP_INTERVAL_MS);

  // The sampler only takes short in-memory locks, so it runs inline on the timer's thread; its
  // first point is taken at once, so the history is never empty while the server serves.
  state->samples.push(metrics::sample(*state));
  std::make_shared<Periodic>(rt, "metrics sampling", five, five, false, [weak] {
    if (auto st = weak.lock()) st->samples.push(metrics::sample(*st));
  })->start();

  std::make_shared<Periodic>(rt, "overdue sweep", five, five, true, [weak] {
    if (auto st = weak.lock()) (void)health::sweep_once(*st, tolvane_core::now_micros());
  })->start();

  const Ms every = retention::pass_interval(*state);
  std::make_shared<Periodic>(rt, "retention", every, every, true, [weak] {
    if (auto st = weak.lock()) (void)retention::pass_once(*st);
  })->start();
}

}  // namespace tolvane_server::upkeep
