// The executor of the serving process: the blocking pool, delayed callbacks on the I/O threads,
// and the stop signal. The HTTP frame implements it; handlers see it as `http::Runtime` and the
// background loops take it directly, so neither needs the network library.
#pragma once

#include <chrono>
#include <functional>

namespace tolvane_server {

class Executor {
 public:
  virtual ~Executor() = default;
  // Runs `fn` on the blocking pool.
  virtual void blocking(std::function<void()> fn) = 0;
  // Runs `fn` on an I/O thread after `delay`; the returned function cancels it (an already
  // running or finished callback is not affected).
  virtual std::function<void()> after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // True once the server has been asked to stop.
  virtual bool stopping() const = 0;
  // Runs `fn` once when the server is asked to stop (at once when it already is). Returns a
  // function that unregisters it.
  virtual std::function<void()> on_stop(std::function<void()> fn) = 0;
};

}  // namespace tolvane_server
