/*
 * Runs submitted jobs on a group of threads that grows on demand. Submitters push onto a queue in
 * the shared core, workers pop from its front and run each job with the lock released, and one
 * mutex guards queue, counters and stop flag. Stopping is final: nothing here clears the flag
 * again.
 */
#include "server/rules/work_pool.hpp"

namespace tolvane_server::rules {

WorkPool::WorkPool(std::string thread_name, std::size_t threads, std::size_t queue_limit)
    : name_(std::move(thread_name)),
      max_threads_(threads ? threads : 1),
      limit_(queue_limit ? queue_limit : 1),
      core_(std::make_shared<Core>()) {
  if (name_.size() > 15) name_.resize(15);
}

WorkPool::~WorkPool() { join(); }

bool WorkPool::submit(std::function<void()> job) {
  std::unique_lock lk(core_->mu);
  if (core_->stopped || core_->queue.size() >= limit_) return false;
  // Queued before the check below so that it counts: with one busy thread 1 + 1 > 1 starts a
  // second, with one idle thread 0 + 1 > 1 fails.
  core_->queue.push_back(std::move(job));
  // One more thread while every started one is busy and the pool has room for it.
  if (core_->started < max_threads_ && core_->busy + core_->queue.size() > core_->started) {
    if (threads_.start(name_, [core = core_] { worker(core); })) {
      // The new thread needs the mutex held here first, so it cannot lower this count before it is
      // raised.
      ++core_->started;
    } else if (core_->started == 0) {
      // With no thread at all the job is taken back; otherwise it stays queued for the running
      // ones.
      core_->queue.pop_back();
      return false;
    }
  }
  lk.unlock();
  core_->work_cv.notify_one();
  return true;
}

void WorkPool::worker(std::shared_ptr<Core> core) {
  std::unique_lock lk(core->mu);
  for (;;) {
    core->work_cv.wait(lk, [&] { return core->stopped || !core->queue.empty(); });
    if (core->stopped) break;
    auto job = std::move(core->queue.front());
    core->queue.pop_front();
    ++core->busy;
    lk.unlock();
    try {
      job();
    } catch (...) {
      // A job reports through its own channels; nothing escapes the thread.
    }
    // Frees the job's captures unlocked, and before busy falls, so wait_idle covers their release
    // too.
    job = nullptr;
    lk.lock();
    --core->busy;
    if (core->busy == 0 && core->queue.empty()) core->idle_cv.notify_all();
  }
  --core->started;
  core->idle_cv.notify_all();
}

bool WorkPool::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lk(core_->mu);
  return core_->idle_cv.wait_for(lk, timeout, [&] { return core_->busy == 0 && core_->queue.empty(); });
}

void WorkPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(core_->mu);
    core_->stopped = true;
    dropped.swap(core_->queue);
  }
  core_->work_cv.notify_all();
  core_->idle_cv.notify_all();
  // `dropped` releases what the jobs held outside the lock.
}

void WorkPool::join() {
  stop();
  threads_.close();
}

std::size_t WorkPool::queued() const {
  std::lock_guard lk(core_->mu);
  return core_->queue.size();
}

std::size_t WorkPool::threads() const {
  std::lock_guard lk(core_->mu);
  return core_->started;
}

}  // namespace tolvane_server::rules
