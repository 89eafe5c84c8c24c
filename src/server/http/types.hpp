// The HTTP frame's plain data types: requests, responses, handlers and streamed bodies.
//
// Nothing here depends on the network library, so every module that registers routes or writes
// handlers includes only this header. Handlers run on the I/O threads and must not block: work
// that can block (store waits, Python calls) goes to the blocking pool through `Responder::
// run_blocking`, long waits complete the `Responder` later from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/executor.hpp"

namespace tolvane_server::http {

inline constexpr std::size_t kBuiltinBodyLimit = 67'108'864;  // 64 MiB
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;   // 2 MiB, custom routes

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kJson = "application/json";

struct Header {
  std::string name;  // as received (responses: lower case)
  std::string value;
};

// An ordered header list with case-insensitive lookup.
class Headers {
 public:
  const std::vector<Header>& all() const { return items_; }
  std::vector<Header>& all() { return items_; }
  // The first value under `name`, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  // Appends a value.
  void add(std::string name, std::string value);
  // Replaces every value under `name` by one.
  void set(std::string name, std::string value);
  bool has(std::string_view name) const { return get(name).has_value(); }

 private:
  std::vector<Header> items_;
};

struct Request {
  std::string method;              // as received ("GET", "HEAD", ...)
  std::string target;              // the request target as received, possibly rewritten
  std::string path;                // the target's path, not decoded
  std::optional<std::string> query;  // text after "?"; none when the target has no "?"
  std::string authority;           // authority of an absolute-form target, else empty
  Headers headers;
  std::string body;
  // Marks: every request of the Unix-socket listener is trusted; a signed-in user is set by the
  // token and sign-in check.
  bool trusted = false;
  std::optional<std::string> user;
  // Set by the token check when the request itself presented the server's API token.
  bool token_presented = false;
  // Path parameters in template order (values percent-decoded) and their integer forms for the
  // integer-typed names.
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::pair<std::string, std::int64_t>> int_params;

  bool is_head() const { return method == "HEAD"; }
  std::optional<std::string_view> param(std::string_view name) const;
  std::optional<std::int64_t> int_param(std::string_view name) const;
};

using RequestPtr = std::shared_ptr<Request>;

// A streamed response body (sent chunked). The frame asks for one chunk at a time and asks again
// only after the previous one has been written to the socket, so a slow client slows the
// producer down instead of growing a buffer.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // Calls `deliver` exactly once, from any thread: with a chunk, or with none at the end of the
  // stream. An empty chunk is skipped by the frame.
  virtual void next(std::function<void(std::optional<std::string>)> deliver) = 0;
  // The client has gone or the server is stopping; a pending `next` must still be answered
  // (with none) soon after.
  virtual void cancel() = 0;
};

// A bounded queue between a producer thread and the frame: the producer pushes chunks and learns
// when the queue is full (back-pressure) or when the stream has ended.
class ChunkChannel final : public ChunkSource, public std::enable_shared_from_this<ChunkChannel> {
 public:
  enum class Push { Ok, Full, Closed };
  static std::shared_ptr<ChunkChannel> create(std::size_t capacity);
  ~ChunkChannel() override;

  Push push(std::string chunk);
  // Ends the stream after the queued chunks.
  void close();
  bool closed() const;
  // Called once, from the thread that cancels, when the stream is cancelled or closed by the frame.
  void on_cancel(std::function<void()> fn);
  std::size_t size() const;

  void next(std::function<void(std::optional<std::string>)> deliver) override;
  void cancel() override;

  struct State;

 private:
  explicit ChunkChannel(std::size_t capacity);
  std::shared_ptr<State> state_;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::shared_ptr<ChunkSource> stream;  // when set, the body is streamed and `body` is ignored

  static Response text(int status, std::string body);
  static Response json(int status, std::string body);
  static Response empty(int status);
};

// Services of the runtime that handlers may use without knowing the network library.
using Runtime = Executor;

// The completion of one request. Sending is allowed once, from any thread; a responder dropped
// without sending answers 500 so that no connection waits forever.
class Responder {
 public:
  struct Slot;
  Responder() = default;
  explicit Responder(std::shared_ptr<Slot> slot, Runtime* rt) : slot_(std::move(slot)), rt_(rt) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void send(Response r);
  Runtime& runtime() const { return *rt_; }
  // Runs `fn` on the blocking pool and sends its answer.
  void run_blocking(std::function<Response()> fn) &&;

 private:
  std::shared_ptr<Slot> slot_;
  Runtime* rt_ = nullptr;
};

using Handler = std::function<void(RequestPtr, Responder)>;

// Wraps a function that answers at once on the I/O thread (it must not block).
Handler immediate(std::function<Response(Request&)> fn);
// Wraps a function that may block; it runs on the blocking pool.
Handler blocking(std::function<Response(Request&)> fn);

}  // namespace tolvane_server::http
