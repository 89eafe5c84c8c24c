// A fixed set of named worker threads with a bounded queue: the rules runtime's firing threads
// and action threads. A burst of work never starts more threads than the pool has; work that
// does not fit the queue is refused (the caller treats it as work that could not start).
//
// The threads are started lazily, on the first submission, and hold only the pool's shared core:
// `stop` drops queued jobs and lets each thread end after its current job, `join` (and dropping
// the pool) waits for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "server/threads.hpp"

namespace tolvane_server::rules {

class WorkPool {
 public:
  WorkPool(std::string thread_name, std::size_t threads, std::size_t queue_limit);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues one job; false when the queue is full, the pool is stopped or no thread could start.
  bool submit(std::function<void()> job);
  // Waits until no job is queued or running; false when `timeout` passed first.
  bool wait_idle(std::chrono::milliseconds timeout);
  // Drops the queued jobs and refuses new ones; the threads end after the job they are running.
  void stop();
  // Stops, then waits for every thread to end.
  void join();

  std::size_t queued() const;
  std::size_t threads() const;

 private:
  struct Core {
    mutable std::mutex mu;
    std::condition_variable work_cv, idle_cv;
    std::deque<std::function<void()>> queue;
    std::size_t busy = 0;
    std::size_t started = 0;
    bool stopped = false;
  };
  static void worker(std::shared_ptr<Core> core);

  std::string name_;
  std::size_t max_threads_;
  std::size_t limit_;
  std::shared_ptr<Core> core_;
  ThreadSet threads_;
};

}  // namespace tolvane_server::rules
