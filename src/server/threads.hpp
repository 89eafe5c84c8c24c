// Threads owned by one part of a running server. Every thread is started through its set and the
// set's `close` refuses new threads and joins every one started, so no thread of a stopped server
// is left touching the server's state, its store or the process's statics.
//
// `WorkQueue` is a queue of jobs served by at most a given number of such threads; each thread
// ends when the queue is empty, so a burst of work never leaves a thread per job behind.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tolvane_server {

class ThreadSet {
 public:
  ThreadSet();
  ~ThreadSet();  // close()
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Starts `fn` on a new thread named `name` (at most 15 bytes are kept). False when the set is
  // closed or no thread could be started; `fn` does not run then. A thread that has ended is
  // joined by a later start or by close.
  bool start(const std::string& name, std::function<void()> fn);
  // Refuses new threads, then joins every thread started. Called on one of the set's own threads
  // it joins the others and leaves that one to end by itself (a thread cannot join itself).
  void close();
  bool closed() const;
  // Threads started and not yet ended.
  std::size_t running() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

class WorkQueue {
 public:
  WorkQueue(std::string thread_name, std::size_t max_threads);
  ~WorkQueue();  // close()
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues one job. False once closed (the job does not run); when no thread can be started and
  // none serves the queue, the job runs on the calling thread.
  bool submit(std::function<void()> job);
  // Waits until no job is queued or running.
  void wait_idle();
  // Refuses new jobs, lets the threads finish the queued and running ones and joins them.
  void close();

 private:
  // Shared with the threads: a job may drop the last reference to what owns the queue.
  struct Core {
    std::mutex mu;
    std::condition_variable idle;
    std::deque<std::function<void()>> queue;
    std::size_t serving = 0;  // threads taking jobs from the queue
    bool closed = false;
  };
  static void work(const std::shared_ptr<Core>& core);

  const std::string name_;
  const std::size_t max_threads_;
  std::shared_ptr<Core> core_;
  ThreadSet threads_;  // last: joined first when the queue goes
};

}  // namespace tolvane_server
