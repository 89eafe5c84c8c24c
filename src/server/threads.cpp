#include "server/threads.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tolvane_server {

struct ThreadSet::Core {
  mutable std::mutex mu;
  bool closed = false;
  std::unordered_map<std::thread::id, std::thread> threads;
  std::vector<std::thread::id> ended;  // ended, not joined yet

  // The threads that have ended, taken out to be joined without the lock.
  std::vector<std::thread> take_ended() {
    std::vector<std::thread> out;
    for (auto id : ended) {
      auto it = threads.find(id);
      if (it == threads.end()) continue;
      out.push_back(std::move(it->second));
      threads.erase(it);
    }
    ended.clear();
    return out;
  }
};

ThreadSet::ThreadSet() : core_(std::make_shared<Core>()) {}

ThreadSet::~ThreadSet() { close(); }

bool ThreadSet::start(const std::string& name, std::function<void()> fn) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lk(core_->mu);
    if (core_->closed) return false;
    finished = core_->take_ended();
    std::string shown = name.substr(0, 15);
    try {
      // The new thread records its end under the lock, so it is in the table before it ends.
      std::thread t([core = core_, shown, fn = std::move(fn)]() mutable {
        ::pthread_setname_np(::pthread_self(), shown.c_str());
        try {
          fn();
        } catch (...) {
          // A job reports through its own channels; nothing escapes the thread.
        }
        fn = nullptr;  // what the job held goes before the thread counts as ended
        std::lock_guard l(core->mu);
        core->ended.push_back(std::this_thread::get_id());
      });
      auto id = t.get_id();
      core_->threads.emplace(id, std::move(t));
    } catch (const std::system_error&) {
      for (auto& t : finished) t.join();
      return false;
    }
  }
  for (auto& t : finished) t.join();
  return true;
}

void ThreadSet::close() {
  std::unordered_map<std::thread::id, std::thread> all;
  {
    std::lock_guard lk(core_->mu);
    core_->closed = true;
    all.swap(core_->threads);
    core_->ended.clear();
  }
  const auto me = std::this_thread::get_id();
  for (auto& [id, t] : all) {
    if (id == me) t.detach();  // only the core, which it holds, is touched after this
    else if (t.joinable()) t.join();
  }
}

bool ThreadSet::closed() const {
  std::lock_guard lk(core_->mu);
  return core_->closed;
}

std::size_t ThreadSet::running() const {
  std::lock_guard lk(core_->mu);
  return core_->threads.size() - core_->ended.size();
}

// ---- WorkQueue ----

WorkQueue::WorkQueue(std::string thread_name, std::size_t max_threads)
    : name_(std::move(thread_name)), max_threads_(max_threads ? max_threads : 1), core_(std::make_shared<Core>()) {}

WorkQueue::~WorkQueue() { close(); }

bool WorkQueue::submit(std::function<void()> job) {
  std::unique_lock lk(core_->mu);
  if (core_->closed) return false;
  core_->queue.push_back(std::move(job));
  if (core_->serving >= max_threads_) return true;
  ++core_->serving;
  lk.unlock();
  if (threads_.start(name_, [core = core_] { work(core); })) return true;
  lk.lock();
  --core_->serving;
  if (core_->serving > 0 || core_->queue.empty()) return true;
  // No thread could start and none serves the queue: the caller runs what is queued.
  ++core_->serving;
  lk.unlock();
  work(core_);
  return true;
}

void WorkQueue::work(const std::shared_ptr<Core>& core) {
  std::unique_lock lk(core->mu);
  while (!core->queue.empty()) {
    auto job = std::move(core->queue.front());
    core->queue.pop_front();
    lk.unlock();
    try {
      job();
    } catch (...) {
    }
    job = nullptr;
    lk.lock();
  }
  --core->serving;
  core->idle.notify_all();
}

void WorkQueue::wait_idle() {
  std::unique_lock lk(core_->mu);
  core_->idle.wait(lk, [&] { return core_->serving == 0 && core_->queue.empty(); });
}

void WorkQueue::close() {
  {
    std::lock_guard lk(core_->mu);
    core_->closed = true;
  }
  threads_.close();  // the threads finish what is queued, then end
}

}  // namespace tolvane_server
