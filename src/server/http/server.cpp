// The network side of the frame, on Boost.Asio and Boost.Beast with C++20 coroutines.
#include "server/http/server.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/text.hpp"
#include "server/http/slot.hpp"
#include "server/threads.hpp"

namespace tolvane_server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace text = tolvane_core::text;
using tcp = asio::ip::tcp;
using unix_proto = asio::local::stream_protocol;

void set_thread_name(const char* name) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s", name);
  pthread_setname_np(pthread_self(), buf);
}

std::string BoundAddress::text() const {
  return v6 ? "[" + ip + "]:" + std::to_string(port) : ip + ":" + std::to_string(port);
}

bool BoundAddress::loopback() const {
  if (v6) return ip == "::1";
  return ip.starts_with("127.");
}

// ---------------------------------------------------------------------------------------------
// Blocking pool: threads are started on demand (up to a maximum) and leave after a quiet period.

namespace {

// Threads for blocking work, at most `max_threads`, each leaving after 30 s without work. A thread
// whose queue ran dry sleeps at once: watching the queue awake for a while (yielding the processor)
// saved a wake-up when a task followed within the watch, but every watch that saw no task cost its
// whole length in processor time, and one run served through engines ended about ten tasks so.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads) : st_(std::make_shared<St>()) {
    st_->max = max_threads == 0 ? 1 : max_threads;
  }
  ~BlockingPool() { shutdown(); }

  void post(std::function<void()> fn) {
    std::unique_lock lock(st_->mu);
    if (st_->closing) return;
    st_->tasks.push_back(std::move(fn));
    if (st_->idle > 0) {
      lock.unlock();  // the woken thread then finds the lock free
      st_->cv.notify_one();
      return;
    }
    if (st_->threads < st_->max) {
      ++st_->threads;
      lock.unlock();
      if (threads_.start("tolvane-server", [st = st_] { run(st); })) return;
      // No thread could start: a thread already running takes the task, or it runs here.
      lock.lock();
      --st_->threads;
      if (st_->threads > 0) return;
      ++st_->threads;
      lock.unlock();
      run(st_, false);
    }
  }

  // Refuses new tasks, lets queued and running tasks finish and joins every thread of the pool:
  // no blocking task outlives the server.
  void shutdown() {
    {
      std::lock_guard lock(st_->mu);
      st_->closing = true;
    }
    st_->cv.notify_all();
    threads_.close();
  }

 private:
  struct St {
    std::mutex mu;
    std::condition_variable cv, done_cv;
    std::deque<std::function<void()>> tasks;
    std::size_t threads = 0, idle = 0, max = 1;
    bool closing = false;
  };

  // `stay` false: the caller's thread runs what is queued and returns when the queue is empty.
  static void run(std::shared_ptr<St> st, bool stay = true) {
    std::unique_lock lock(st->mu);
    while (true) {
      if (st->tasks.empty()) {
        if (st->closing || !stay) break;
        ++st->idle;
        bool woke = st->cv.wait_for(lock, std::chrono::seconds(30),
                                    [&] { return !st->tasks.empty() || st->closing; });
        --st->idle;
        if (!woke) break;
        continue;
      }
      auto fn = std::move(st->tasks.front());
      st->tasks.pop_front();
      lock.unlock();
      try {
        fn();
      } catch (...) {
        // A task's failure is its own; the pool carries on.
      }
      lock.lock();
    }
    --st->threads;
    st->done_cv.notify_all();
  }

  std::shared_ptr<St> st_;
  ThreadSet threads_;
};

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kMaxHeaderFields = 100;
constexpr std::uint64_t kDrainableBody = 64 * 1024;  // refused requests: bodies read and dropped

}  // namespace

// ---------------------------------------------------------------------------------------------

struct ConnBase {
  virtual ~ConnBase() = default;
  virtual void on_stop() = 0;  // posted onto the connection's strand by the server
};

struct HttpServer::Impl final : Runtime {
  using Work = asio::executor_work_guard<asio::io_context::executor_type>;
  ServerOptions opts;
  // One single-threaded context per I/O thread: a connection lives on one thread for its whole
  // life, so its state needs no strand; other threads reach it by posting to its context.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<Work> works;
  std::atomic<unsigned> next_context{0};
  std::vector<std::thread> io_threads;
  BlockingPool pool;

  std::optional<tcp::acceptor> tcp_acceptor;
  std::optional<unix_proto::acceptor> unix_acceptor;
  std::string unix_path;
  ino_t unix_ino = 0;
  dev_t unix_dev = 0;

  std::atomic<bool> stop_flag{false};
  std::mutex mu;  // guards conns, callbacks, counters below
  std::condition_variable cv;
  std::set<std::shared_ptr<ConnBase>> conns;
  std::list<std::function<void()>> stop_callbacks;
  int loops_running = 0;

  explicit Impl(ServerOptions o) : opts(o), pool(o.max_blocking_threads) {
    int n = o.io_threads < 1 ? 1 : o.io_threads;
    for (int i = 0; i < n; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      works.push_back(asio::make_work_guard(*contexts.back()));
    }
    for (int i = 0; i < n; ++i)
      io_threads.emplace_back([this, i] {
        set_thread_name("tolvane-server");
        contexts[static_cast<std::size_t>(i)]->run();
      });
  }

  ~Impl() override { stop_threads(); }

  // The context of the listeners, the timers and the stop signal.
  asio::io_context& main_context() { return *contexts[0]; }
  // The context of the next connection, round robin.
  asio::io_context& pick_context() { return *contexts[next_context.fetch_add(1) % contexts.size()]; }

  void pool_shutdown() { pool.shutdown(); }

  void stop_threads() {
    works.clear();
    for (auto& c : contexts) c->stop();
    for (auto& t : io_threads)
      if (t.joinable()) t.join();
    io_threads.clear();
  }

  // Runtime
  void blocking(std::function<void()> fn) override { pool.post(std::move(fn)); }

  std::function<void()> after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    auto timer = std::make_shared<asio::steady_timer>(pick_context(), delay);
    timer->async_wait([timer, fn = std::move(fn)](boost::system::error_code ec) {
      if (!ec) fn();
    });
    std::weak_ptr<asio::steady_timer> weak = timer;
    return [weak] {
      if (auto t = weak.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
    };
  }

  bool stopping() const override { return stop_flag.load(); }

  std::function<void()> on_stop(std::function<void()> fn) override {
    std::unique_lock lock(mu);
    if (stop_flag.load()) {
      lock.unlock();
      fn();
      return [] {};
    }
    auto it = stop_callbacks.insert(stop_callbacks.end(), std::move(fn));
    auto alive = std::make_shared<bool>(true);
    return [this, it, alive]() {
      std::lock_guard l(mu);
      if (*alive && !stop_flag.load()) stop_callbacks.erase(it);
      *alive = false;
    };
  }

  void add_conn(std::shared_ptr<ConnBase> c) {
    std::lock_guard lock(mu);
    conns.insert(std::move(c));
  }

  void remove_conn(const std::shared_ptr<ConnBase>& c) {
    std::lock_guard lock(mu);
    conns.erase(c);
    cv.notify_all();
  }

  void loop_done() {
    std::lock_guard lock(mu);
    --loops_running;
    cv.notify_all();
  }

  void signal_stop() {
    std::list<std::function<void()>> callbacks;
    std::vector<std::shared_ptr<ConnBase>> snapshot;
    {
      std::lock_guard lock(mu);
      if (stop_flag.exchange(true)) return;
      callbacks.swap(stop_callbacks);
      snapshot.assign(conns.begin(), conns.end());
    }
    asio::post(main_context(), [this] {
      boost::system::error_code ec;
      if (tcp_acceptor) tcp_acceptor->close(ec);
      if (unix_acceptor) unix_acceptor->close(ec);
    });
    for (auto& c : snapshot) c->on_stop();
    for (auto& fn : callbacks) {
      try {
        fn();
      } catch (...) {
      }
    }
  }
};

namespace {

// Splits a request target into path and query; the absolute form (scheme://authority/path?query)
// gives the authority too.
void split_target(std::string_view t, Request& req) {
  std::size_t sch = t.find("://");
  if (!t.empty() && t[0] != '/' && sch != std::string_view::npos) {
    std::string_view rest = t.substr(sch + 3);
    std::size_t end = rest.find_first_of("/?");
    req.authority = std::string(rest.substr(0, end));
    t = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
    if (!t.empty() && t[0] == '?') {
      req.path = "/";
      req.query = std::string(t.substr(1));
      t = {};
    }
  }
  if (!t.empty()) {
    std::size_t q = t.find('?');
    req.path = std::string(t.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(t.substr(q + 1));
  }
}

// Spaces and tabs off both ends, as the fields of a message keep a value.
std::string_view trim_value(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The head of an answer into `out`, byte for byte what Beast's serializer writes for the message
// the frame built from it before: the status line with Beast's reason phrase; the handler's
// fields but Content-Length, Transfer-Encoding and Connection, in their order except that a field
// joins the earlier ones of its name (case aside), values trimmed of spaces and tabs; then
// Content-Length when `length` is given, and Connection as keep-alive needs it for the version.
void put_head(std::string& out, const Response& r, unsigned version, std::optional<std::size_t> length,
              bool keep_alive) {
  if (r.status < 0 || r.status > 999) throw std::invalid_argument("invalid status-code");
  const auto code = static_cast<unsigned>(r.status);
  out.clear();
  const char line[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                       static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + code / 100),
                       static_cast<char>('0' + (code / 10) % 10), static_cast<char>('0' + code % 10), ' '};
  out.append(line, sizeof line);
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  out.append(reason.data(), reason.size()).append("\r\n");

  const auto& hs = r.headers.all();
  auto kept = [](const Header& h) {
    if (h.name.size() + 2 > 65535) throw std::length_error("field name too large");
    if (h.value.size() + 2 > 65535) throw std::length_error("field value too large");
    return !text::iequals(h.name, "content-length") && !text::iequals(h.name, "transfer-encoding") &&
           !text::iequals(h.name, "connection");
  };
  auto put = [&out](const Header& h) {
    const auto v = trim_value(h.value);
    out.append(h.name).append(": ").append(v.data(), v.size()).append("\r\n");
  };
  for (std::size_t i = 0; i < hs.size(); ++i) {
    if (!kept(hs[i])) continue;
    // A field whose name came earlier was written with the first of its name.
    bool earlier = false;
    for (std::size_t j = 0; j < i && !earlier; ++j) earlier = kept(hs[j]) && text::iequals(hs[j].name, hs[i].name);
    if (earlier) continue;
    put(hs[i]);
    for (std::size_t j = i + 1; j < hs.size(); ++j)
      if (text::iequals(hs[j].name, hs[i].name)) put(hs[j]);
  }
  if (length) out.append("Content-Length: ").append(std::to_string(*length)).append("\r\n");
  if (version < 11 && keep_alive) out.append("Connection: keep-alive\r\n");
  if (version >= 11 && !keep_alive) out.append("Connection: close\r\n");
  out.append("\r\n");
}

// Beast's parser reading a request straight into the Request the handlers get: the method and
// target as received, the fields in the order a message keeps them (a field joins the earlier
// ones of its name, case aside; values trimmed of spaces and tabs), the body into `body` as a
// string body takes it. What the parser checks and refuses is Beast's own.
class RequestReader final : public bhttp::basic_parser<true> {
  static constexpr std::size_t kUsualFields = 8;

 public:
  explicit RequestReader(Request& req) : req_(req) {}

  unsigned version() const { return version_; }
  std::size_t field_count() const { return fields_; }
  // Keep-alive as a message's fields tell it: the first Connection field's tokens, by version.
  bool keep_alive_fields() const {
    for (const auto& h : req_.headers.all())
      if (text::iequals(h.name, "connection")) {
        bhttp::token_list tokens{h.value};
        return version_ < 11 ? tokens.exists("keep-alive") : !tokens.exists("close");
      }
    return version_ >= 11;
  }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       boost::system::error_code& ec) override {
    ec = {};
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
    // Room for the fields of a usual request at once, rather than growing by doubling from one.
    req_.headers.all().reserve(kUsualFields);
  }
  void on_response_impl(int, beast::string_view, int, boost::system::error_code& ec) override { ec = {}; }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     boost::system::error_code& ec) override {
    ec = {};
    ++fields_;
    const auto v = trim_value(std::string_view(value.data(), value.size()));
    auto& all = req_.headers.all();
    const std::string_view n(name.data(), name.size());
    auto at = all.end();
    for (auto it = all.begin(); it != all.end(); ++it)
      if (text::iequals(it->name, n)) at = it + 1;
    all.insert(at, Header{std::string(n), std::string(v)});
  }
  void on_header_impl(boost::system::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) override {
    ec = {};
    if (length) {
      if (*length > req_.body.max_size()) {
        ec = bhttp::error::buffer_overflow;
        return;
      }
      req_.body.reserve(static_cast<std::size_t>(*length));
    }
  }
  std::size_t on_body_impl(beast::string_view body, boost::system::error_code& ec) override {
    return put_body(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, boost::system::error_code& ec) override {
    return put_body(body, ec);
  }
  void on_finish_impl(boost::system::error_code& ec) override { ec = {}; }

  std::size_t put_body(beast::string_view body, boost::system::error_code& ec) {
    if (body.size() > req_.body.max_size() - req_.body.size()) {
      ec = bhttp::error::buffer_overflow;
      return 0;
    }
    ec = {};
    req_.body.append(body.data(), body.size());
    return body.size();
  }

  Request& req_;
  unsigned version_ = 11;
  std::size_t fields_ = 0;
};

// ---------------------------------------------------------------------------------------------
// One connection.

template <class Socket>
struct Conn final : ConnBase, std::enable_shared_from_this<Conn<Socket>> {
  using Strand = asio::io_context::executor_type;  // single-threaded context: serialised

  Conn(HttpServer::Impl& s, Socket sock, Strand strand, std::shared_ptr<const Stack> st,
       std::string bp, bool trusted)
      : srv(s), socket(std::move(sock)), strand(std::move(strand)), wake(this->strand),
        deadline(this->strand), watchdog(this->strand), stack(std::move(st)), base_path(std::move(bp)),
        trusted(trusted) {}

  HttpServer::Impl& srv;
  Socket socket;
  Strand strand;
  asio::steady_timer wake;      // cancelled to wake the coroutine from a completion
  asio::steady_timer deadline;  // drain grace after the stop signal
  asio::steady_timer watchdog;  // the bound on the socket operation in progress (see arm)
  std::shared_ptr<const Stack> stack;
  std::string base_path;
  bool trusted;

  // Strand-confined state.
  bool idle = true;
  bool aborted = false;
  bool timed_out = false;       // the watchdog cut the last guarded operation
  bool watch_armed = false;     // a bound is on, until watch_until
  bool watch_waiting = false;   // the watchdog has a wait in progress
  std::chrono::steady_clock::time_point watch_until{};
  std::shared_ptr<ChunkSource> streaming;
  beast::flat_buffer buffer;  // bytes read and not yet parsed: the next request may be in it
  std::string out;            // the head of the answer being sent, kept for the next one
  bool unread_body = false;   // a body was left unread: the lingering close waits longer

  void close_socket() {
    boost::system::error_code ec;
    socket.shutdown(asio::socket_base::shutdown_both, ec);
    socket.close(ec);
  }

  // Bounds the socket operations that follow: when `limit` passes first, they are cancelled and
  // `timed_out` is set. Zero leaves them unbounded.
  //
  // One wait of the watchdog serves every bound of the connection: a wait never lasts longer
  // than the shortest bound (`watch_step`), so a bound set later never ends before the wait in
  // progress, and arming or disarming only moves `watch_until`. When the wait ends before the
  // bound, it waits again, up to the bound or one step. So a request costs no timer operation.
  void arm(std::chrono::milliseconds limit) {
    timed_out = false;
    if (limit.count() <= 0) {
      watch_armed = false;
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    watch_until = now + limit;
    watch_armed = true;
    if (!watch_waiting) watch_from(now);
  }

  void disarm() { watch_armed = false; }

  void watch_from(std::chrono::steady_clock::time_point now) {
    watch_waiting = true;
    watchdog.expires_at(std::min(watch_until, now + watch_step()));
    watchdog.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->watch_waiting = false;
      if (ec || !self->watch_armed) return;
      const auto now = std::chrono::steady_clock::now();
      if (now < self->watch_until) {
        self->watch_from(now);
        return;
      }
      self->watch_armed = false;
      self->timed_out = true;
      boost::system::error_code cec;
      self->socket.cancel(cec);
    });
  }

  // The shortest of the bounds that are on (arm is only called with one of them).
  std::chrono::milliseconds watch_step() const {
    std::chrono::milliseconds step = std::chrono::milliseconds::max();
    for (auto b : {srv.opts.head_timeout, srv.opts.keepalive_timeout, srv.opts.body_timeout})
      if (b.count() > 0 && b < step) step = b;
    return step;
  }

  // Reads the rest of a body, allowing at most the body bound between two reads that brought data.
  template <class Parser>
  asio::awaitable<boost::system::error_code> read_body(beast::flat_buffer& buffer, Parser& parser) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    boost::system::error_code ec;
    while (!parser.is_done()) {
      // Bytes already read (most bodies come with their head) are parsed here, without a
      // completion through the reactor; the read below is for more.
      if (buffer.size() > 0) {
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == bhttp::error::need_more) {
          ec = {};
        } else if (ec) {
          break;
        } else if (used > 0) {
          continue;
        }
      }
      arm(srv.opts.body_timeout);
      auto [rec, n] = co_await bhttp::async_read_some(socket, buffer, parser, tok);
      (void)n;
      if (rec) {
        ec = rec;
        break;
      }
    }
    disarm();
    co_return ec;
  }

  // The answer to a request that could not be read: 408 when it did not arrive in time (nothing,
  // when not a byte of it came), 431 for a head over the limit, 400 for one that breaks the
  // syntax; nothing when the client went away or the socket failed.
  std::optional<Response> unreadable(const boost::system::error_code& ec, bool got_bytes) const {
    if (timed_out) {
      if (!got_bytes) return std::nullopt;
      return Response::text(408, "request timed out");
    }
    static const auto& http_errors = bhttp::make_error_code(bhttp::error::end_of_stream).category();
    if (ec.category() != http_errors || ec == bhttp::error::end_of_stream ||
        ec == bhttp::error::partial_message)
      return std::nullopt;
    if (ec == bhttp::error::header_limit) return Response::text(431, "request header fields too large");
    return Response::text(400, "bad request: " + ec.message());
  }

  // Sends an answer that ends the connection ("Connection: close"), bounded like a head.
  asio::awaitable<void> answer_and_close(Response r) {
    arm(srv.opts.head_timeout);
    co_await write_response(r, 11, false, false);
    disarm();
  }

  void on_stop() override {
    asio::post(strand, [self = this->shared_from_this()] {
      if (self->idle) {
        self->close_socket();
        return;
      }
      if (self->streaming) self->streaming->cancel();
      self->deadline.expires_after(self->srv.opts.drain_grace);
      self->deadline.async_wait([self](boost::system::error_code ec) {
        if (ec) return;
        self->aborted = true;
        self->close_socket();
        self->wake.cancel();
      });
    });
  }

  // Waits for a value delivered from any thread by `start`'s completion.
  template <class T>
  // `start` is taken by reference and called before the first suspension; callers pass a named
  // function object (temporaries inside a co_await expression are mishandled by some compilers).
  asio::awaitable<std::optional<T>> wait_for(const std::function<void(std::function<void(T)>)>& start) {
    struct Box {
      std::mutex mu;
      std::optional<T> value;
      bool waiting = false;  // set once `start` has returned without a value
    };
    auto box = std::make_shared<Box>();
    std::weak_ptr<Conn> weak = this->shared_from_this();
    start([box, weak](T v) {
      bool wake_up;
      {
        std::lock_guard lock(box->mu);
        box->value.emplace(std::move(v));
        wake_up = box->waiting;
      }
      // An answer given inside `start` is picked up without a wake.
      if (wake_up)
        if (auto self = weak.lock()) asio::post(self->strand, [self] { self->wake.cancel(); });
    });
    while (true) {
      {
        std::lock_guard lock(box->mu);
        if (box->value) co_return std::move(box->value);
        box->waiting = true;
      }
      if (aborted) co_return std::nullopt;
      wake.expires_at(asio::steady_timer::time_point::max());
      co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  static void copy_headers(const Response& r, bhttp::fields& f) {
    for (const auto& h : r.headers.all()) {
      if (text::iequals(h.name, "content-length") || text::iequals(h.name, "transfer-encoding") ||
          text::iequals(h.name, "connection"))
        continue;
      f.insert(h.name, h.value);
    }
  }

  // Answers that never carry content, and so no Content-Length either.
  static bool without_content(int status) { return status < 200 || status == 204 || status == 304; }

  asio::awaitable<bool> write_response(Response& r, unsigned version, bool head, bool keep_alive) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    if (r.stream && !head) {
      streaming = r.stream;
      bhttp::response<bhttp::empty_body> res;
      res.version(version);
      res.result(static_cast<unsigned>(r.status));
      copy_headers(r, res.base());
      res.keep_alive(false);
      res.chunked(true);
      bhttp::response_serializer<bhttp::empty_body> sr(res);
      auto [ec, hn] = co_await bhttp::async_write_header(socket, sr, tok);
      (void)hn;
      if (ec) {
        r.stream->cancel();
        streaming.reset();
        co_return false;
      }
      bool ok = true;
      while (true) {
        const std::function<void(std::function<void(std::optional<std::string>)>)> ask =
            [src = r.stream](std::function<void(std::optional<std::string>)> done) {
              src->next(std::move(done));
            };
        auto chunk = co_await wait_for<std::optional<std::string>>(ask);
        if (!chunk || !*chunk) break;  // aborted, or the end of the stream
        if ((*chunk)->empty()) continue;
        auto [wec, n] = co_await asio::async_write(socket, bhttp::make_chunk(asio::buffer(**chunk)), tok);
        (void)n;
        if (wec) {
          ok = false;
          break;
        }
      }
      r.stream->cancel();
      streaming.reset();
      if (ok && !aborted) {
        auto [lec, n] = co_await asio::async_write(socket, bhttp::make_chunk_last(), tok);
        (void)n;
        (void)lec;
      }
      co_return false;  // a streamed response ends the connection
    }
    if (r.stream) r.stream->cancel();  // HEAD on a streaming route: headers only

    // The head goes into the connection's buffer and, with the body, to the socket in one send;
    // only what the socket does not take at once waits for the reactor.
    std::optional<std::size_t> length;
    if (head) {
      if (!r.stream && !without_content(r.status)) length = r.body.size();
      keep_alive = keep_alive && !r.stream;
      r.body.clear();
    } else if (without_content(r.status)) {
      r.body.clear();
    } else {
      length = r.body.size();
    }
    put_head(out, r, version, length, keep_alive);
    bool ok = co_await send_all(asio::buffer(out), asio::buffer(r.body));
    co_return ok && keep_alive;
  }

  // Sends both buffers: first straight from here (the socket is in non-blocking mode), then, for
  // what it did not take, through the reactor.
  asio::awaitable<bool> send_all(asio::const_buffer a, asio::const_buffer b) {
    boost::system::error_code ec;
    const std::array<asio::const_buffer, 2> both{a, b};
    std::size_t n = socket.write_some(both, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    if (ec) n = 0;
    if (n >= a.size() + b.size()) co_return true;
    if (n >= a.size()) {
      b += n - a.size();
      a = {};
    } else {
      a += n;
    }
    const std::array<asio::const_buffer, 2> rest{a, b};
    auto [wec, wn] = co_await asio::async_write(socket, rest, asio::as_tuple(asio::use_awaitable));
    (void)wn;
    co_return !wec;
  }

  // One request on the connection, from its head to its answer.
  struct Exchange {
    std::shared_ptr<Request> req;
    std::optional<RequestReader> hp;  // reads into *req: the head, then the body
    unsigned version = 11;
    bool keep_alive = false;
    bool head = false;  // a HEAD request: the answer goes without its content
    bool body_pending = false;
    std::optional<std::uint64_t> content_length;
    const Route* route = nullptr;
    std::optional<Response> answer;
  };

  // Serves the connection's requests one after the other, then closes it lingering.
  asio::awaitable<void> run() {
    auto self = this->shared_from_this();
    for (bool first = true; !aborted; first = false) {
      idle = true;
      if (srv.stop_flag.load()) break;
      if (!first && buffer.size() == 0 && !co_await await_next_request()) break;
      Exchange ex;
      if (!co_await read_head(ex)) break;
      open_exchange(ex);
      HeadStep step = before_route(*stack, base_path, *ex.req);
      if (step.kind == HeadStep::Kind::Answer) ex.answer = std::move(step.answer);
      else if (step.kind == HeadStep::Kind::Authenticate && !co_await sign_in(ex, std::move(step.credential))) break;
      if (!ex.answer) choose_route(ex);
      if (ex.route && !ex.answer && ex.body_pending && !co_await read_request_body(ex)) break;
      if (ex.route && !ex.answer && !co_await call_handler(ex)) break;
      if (!ex.answer) ex.answer = Response::text(404, "not found");
      if (ex.body_pending) co_await drop_unread_body(ex);
      if (srv.stop_flag.load()) ex.keep_alive = false;
      if (ex.body_pending) unread_body = true;
      if (!co_await write_response(*ex.answer, ex.version, ex.head, ex.keep_alive)) break;
    }
    co_await linger_and_close();
    srv.remove_conn(self);
  }

  // Between requests the connection waits the keep-alive bound for the next one's first bytes
  // (from there, or from the connection's start, its head has the head bound). The wait is a
  // read: what it brings is parsed as the head's first bytes. False when nothing came.
  asio::awaitable<bool> await_next_request() {
    arm(srv.opts.keepalive_timeout);
    std::size_t size = beast::read_size(buffer, 65536);
    auto [rec, n] = co_await socket.async_read_some(buffer.prepare(size), asio::as_tuple(asio::use_awaitable));
    disarm();
    if (rec) co_return false;
    buffer.commit(n);
    co_return true;
  }

  // Reads the head within the head bound. False when the connection ends: the head could not be
  // read or has too many fields (the refusal, if any, is sent).
  asio::awaitable<bool> read_head(Exchange& ex) {
    ex.req = std::make_shared<Request>();
    ex.hp.emplace(*ex.req);
    ex.hp->header_limit(kHeaderLimit);
    ex.hp->body_limit(boost::none);
    // A head already read whole is parsed here, without a completion through the reactor.
    boost::system::error_code ec;
    bool more = true;
    if (buffer.size() > 0) {
      timed_out = false;
      const std::size_t used = ex.hp->put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == bhttp::error::need_more) ec = {};
      else more = !ec && !ex.hp->is_header_done();
    }
    if (more) {
      arm(srv.opts.head_timeout);
      auto [rec, n] = co_await bhttp::async_read_header(socket, buffer, *ex.hp, asio::as_tuple(asio::use_awaitable));
      (void)n;
      ec = rec;
      disarm();
    }
    idle = false;
    if (ec) {
      if (auto refusal = unreadable(ec, ex.hp->got_some() || buffer.size() > 0)) {
        unread_body = true;
        co_await answer_and_close(std::move(*refusal));
      }
      co_return false;
    }
    if (ex.hp->field_count() > kMaxHeaderFields) {
      unread_body = true;
      co_await answer_and_close(Response::text(431, "request header fields too large"));
      co_return false;
    }
    co_return true;
  }

  // The request the handlers see, built from the head just read, and what the head says of the
  // connection and the body.
  void open_exchange(Exchange& ex) const {
    Request& req = *ex.req;
    split_target(req.target, req);
    req.trusted = trusted;
    ex.version = ex.hp->version();
    ex.keep_alive = ex.hp->keep_alive_fields();
    ex.head = req.method == "HEAD";
    ex.body_pending = !ex.hp->is_done();
    if (auto cl = ex.hp->content_length()) ex.content_length = *cl;
  }

  // Checks the credential on the blocking pool; a refusal becomes the answer. False when the
  // connection was aborted meanwhile.
  asio::awaitable<bool> sign_in(Exchange& ex, std::string credential) {
    auto authn = stack->auth.authenticator;
    const std::function<void(std::function<void(std::optional<std::string>)>)> check =
        [this, authn, cred = std::move(credential)](std::function<void(std::optional<std::string>)> done) {
          srv.blocking([authn, cred, done = std::move(done)] {
            std::optional<std::string> u;
            try {
              u = authn->authenticate(cred);
            } catch (...) {
              u.reset();
            }
            done(std::move(u));
          });
        };
    auto user = co_await wait_for<std::optional<std::string>>(check);
    if (!user) co_return false;
    if (auto refusal = auth::finish_sign_in(stack->auth, *ex.req, *user)) ex.answer = std::move(*refusal);
    co_return true;
  }

  // The route for the request, or the answer that refuses it: no route or method, bad path
  // parameters, or a body whose declared type or length the route does not take.
  void choose_route(Exchange& ex) const {
    RouteStep rs = select_route(*stack, *ex.req);
    if (rs.kind == RouteStep::Kind::Answer) {
      ex.answer = std::move(rs.answer);
      return;
    }
    ex.route = rs.route;
    if (ex.route)
      if (auto refusal = check_body_head(*ex.route, *ex.req, ex.content_length)) ex.answer = std::move(*refusal);
  }

  static bool awaits_continue(const Request& req) {
    auto e = req.headers.get("expect");
    return e && text::iequals(*e, "100-continue");
  }

  // Reads the body for the route, after a "100 Continue" when the client waits for one. A body
  // over the route's limit is answered 413 (unless the route takes none) and the connection closes
  // after the answer. False when the connection ends here.
  asio::awaitable<bool> read_request_body(Exchange& ex) {
    if (awaits_continue(*ex.req)) {
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(cont.data(), cont.size()),
                                                  asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec) co_return false;
    }
    ex.hp->body_limit(ex.route->options.limit);
    auto rec = co_await read_body(buffer, *ex.hp);
    ex.body_pending = false;
    if (rec == bhttp::error::body_limit) {
      ex.req->body.clear();  // what came of a body over the limit is not the request's
      ex.keep_alive = false;
      unread_body = true;
      if (ex.route->options.body != BodyKind::None) ex.answer = body_too_large();
    } else if (rec) {
      if (auto refusal = unreadable(rec, true)) {
        unread_body = true;
        co_await answer_and_close(std::move(*refusal));
      }
      co_return false;
    }
    co_return true;
  }

  // Hands the request to the route's handler and waits for its answer (a handler that throws
  // answers 500). False when the drain grace aborted the wait.
  asio::awaitable<bool> call_handler(Exchange& ex) {
    auto slot = std::make_shared<Responder::Slot>();
    const std::function<void(std::function<void(Response)>)> call = [&](std::function<void(Response)> done) {
      slot->deliver = std::move(done);
      try {
        ex.route->handler(ex.req, Responder(slot, &srv));
      } catch (const std::exception& e) {
        Responder(slot, &srv).send(Response::text(500, std::string("handler failed: ") + e.what()));
      } catch (...) {
        Responder(slot, &srv).send(Response::text(500, "handler failed"));
      }
    };
    auto got = co_await wait_for<Response>(call);
    if (!got) co_return false;
    ex.answer = std::move(*got);
    co_return true;
  }

  // A body that was not read: a small one is read and dropped, so that the connection can go on;
  // for anything else the connection closes after the answer. A client waiting for "100
  // Continue" never sends it, so that connection is closed too.
  asio::awaitable<void> drop_unread_body(Exchange& ex) {
    if (ex.content_length && *ex.content_length <= kDrainableBody && !awaits_continue(*ex.req)) {
      ex.hp->body_limit(kDrainableBody);
      auto rec = co_await read_body(buffer, *ex.hp);
      ex.req->body.clear();
      if (rec) ex.keep_alive = false;
      else ex.body_pending = false;
    } else {
      ex.keep_alive = false;
    }
  }

  // Lingering close: stop sending and read what the peer still sends, so that a client busy
  // sending a refused body gets to read the answer instead of a reset. The read goes on while
  // the peer keeps sending (a pause of `quiet` ends it), within a bound of time and bytes.
  asio::awaitable<void> linger_and_close() {
    auto tok = asio::as_tuple(asio::use_awaitable);
    boost::system::error_code ec;
    socket.shutdown(asio::socket_base::shutdown_send, ec);
    if (!aborted && !ec) {
      idle = true;  // the stop signal closes a lingering connection at once
      const auto quiet = unread_body ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(200);
      const auto linger_end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      constexpr std::size_t kLingerBytes = std::size_t{256} << 20;
      std::size_t drained = 0;
      char sink[16384];
      using namespace asio::experimental::awaitable_operators;
      while (drained < kLingerBytes && std::chrono::steady_clock::now() < linger_end) {
        deadline.expires_after(quiet);
        auto got = co_await (socket.async_read_some(asio::buffer(sink), tok) || deadline.async_wait(tok));
        if (got.index() != 0) break;  // the peer went quiet
        auto [rec, rn] = std::get<0>(got);
        if (rec) break;  // the peer closed, or the connection broke
        drained += rn;
      }
    }
    socket.close(ec);
    deadline.cancel();
    disarm();
    watchdog.cancel();
  }
};

template <class Acceptor, class Socket>
asio::awaitable<void> accept_loop(HttpServer::Impl& srv, Acceptor& acceptor,
                                  std::shared_ptr<const Stack> stack, std::string base_path,
                                  bool trusted) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  while (!srv.stop_flag.load()) {
    auto strand = srv.pick_context().get_executor();
    Socket sock(strand);
    auto [ec] = co_await acceptor.async_accept(sock, tok);
    if (ec) {
      if (srv.stop_flag.load() || ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      // Out of descriptors and the like: wait a little instead of spinning.
      asio::steady_timer pause(srv.main_context(), std::chrono::milliseconds(50));
      co_await pause.async_wait(tok);
      continue;
    }
    if (srv.stop_flag.load()) {
      boost::system::error_code cec;
      sock.close(cec);
      break;
    }
    // Engines are child processes: no connection may leak into them.
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    if constexpr (std::is_same_v<Socket, tcp::socket>) {
      boost::system::error_code nec;
      sock.set_option(tcp::no_delay(true), nec);
    }
    // Answers are sent straight from the connection's coroutine first (see send_all).
    {
      boost::system::error_code nec;
      sock.non_blocking(true, nec);
    }
    auto conn = std::make_shared<Conn<Socket>>(srv, std::move(sock), strand, stack, base_path, trusted);
    srv.add_conn(conn);
    asio::co_spawn(strand, conn->run(), asio::detached);
  }
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::mutex umask_mu;

}  // namespace

// ---------------------------------------------------------------------------------------------

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_unique<Impl>(options)) {}

HttpServer::~HttpServer() {
  impl_->signal_stop();
  impl_->stop_threads();
  remove_unix_file();
}

Runtime& HttpServer::runtime() { return *impl_; }

std::expected<BoundAddress, std::string> HttpServer::bind_tcp(const std::string& host,
                                                               std::uint16_t port) {
  std::string h = host;
  if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  tcp::resolver resolver(impl_->main_context());
  boost::system::error_code ec;
  auto results = resolver.resolve(h, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return std::unexpected(std::string("could not resolve to any address"));
  std::string last = "could not resolve to any address";
  for (const auto& entry : results) {
    tcp::acceptor acc(impl_->main_context());
    auto ep = entry.endpoint();
    if (acc.open(ep.protocol(), ec)) {
      last = ec.message();
      continue;
    }
    ::fcntl(acc.native_handle(), F_SETFD, FD_CLOEXEC);
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (acc.bind(ep, ec) || acc.listen(128, ec)) {
      last = ec.message();
      continue;
    }
    auto local = acc.local_endpoint(ec);
    if (ec) return std::unexpected(ec.message());
    impl_->tcp_acceptor.emplace(std::move(acc));
    BoundAddress out;
    out.ip = local.address().to_string();
    out.port = local.port();
    out.v6 = local.address().is_v6();
    return out;
  }
  return std::unexpected(last);
}

std::expected<void, std::string> HttpServer::bind_unix(const std::string& path) {
  namespace fs = std::filesystem;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return std::unexpected(std::string("the path exists and is not a socket; it is left alone"));
    // Probe: a server that accepts connections owns the socket.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(errno_text(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
      ::close(fd);
      return std::unexpected(errno_text(ENAMETOOLONG));
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = errno;
    ::close(fd);
    if (rc == 0 || err == EAGAIN || err == EINPROGRESS)
      return std::unexpected(std::string("another server accepts connections on this socket"));
    ::unlink(path.c_str());  // stale
  }
  std::error_code fec;
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent, fec);

  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return std::unexpected(errno_text(ENAMETOOLONG));
  unix_proto::acceptor acc(impl_->main_context());
  boost::system::error_code ec;
  if (acc.open(unix_proto(), ec)) return std::unexpected(ec.message());
  ::fcntl(acc.native_handle(), F_SETFD, FD_CLOEXEC);
  {
    // The file is created with the umask's mode: a restrictive umask around the bind makes it
    // 0600 from its first moment, so no other user can ever connect.
    std::lock_guard lock(umask_mu);
    mode_t old = ::umask(0177);
    acc.bind(unix_proto::endpoint(path), ec);
    ::umask(old);
  }
  if (ec) return std::unexpected(ec.message());
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
      (st.st_mode & 07777) != 0600) {
    int err = errno;
    acc.close(ec);
    ::unlink(path.c_str());
    return std::unexpected("cannot restrict the socket to its owner: " + errno_text(err ? err : EPERM));
  }
  if (acc.listen(asio::socket_base::max_listen_connections, ec)) {
    acc.close(ec);
    ::unlink(path.c_str());
    return std::unexpected(ec.message());
  }
  impl_->unix_acceptor.emplace(std::move(acc));
  impl_->unix_path = path;
  impl_->unix_ino = st.st_ino;
  impl_->unix_dev = st.st_dev;
  return {};
}

void HttpServer::remove_unix_file() {
  if (impl_->unix_path.empty()) return;
  struct stat st {};
  if (::lstat(impl_->unix_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
      st.st_ino == impl_->unix_ino && st.st_dev == impl_->unix_dev)
    ::unlink(impl_->unix_path.c_str());
  impl_->unix_path.clear();
}

void HttpServer::serve(std::shared_ptr<const Stack> tcp_stack, std::string base_path,
                       std::shared_ptr<const Stack> unix_stack) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.loops_running = (s.tcp_acceptor ? 1 : 0) + (s.unix_acceptor ? 1 : 0);
  }
  if (s.unix_acceptor) {
    asio::co_spawn(s.main_context(),
                   accept_loop<unix_proto::acceptor, unix_proto::socket>(s, *s.unix_acceptor, unix_stack,
                                                                         "", true),
                   [&s](std::exception_ptr e) {
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         std::fprintf(stderr, "tolvane socket server error: %s\n", ex.what());
                       }
                     }
                     s.loop_done();
                   });
  }
  if (s.tcp_acceptor) {
    asio::co_spawn(s.main_context(),
                   accept_loop<tcp::acceptor, tcp::socket>(s, *s.tcp_acceptor, tcp_stack, base_path, false),
                   [&s](std::exception_ptr e) {
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         std::fprintf(stderr, "tolvane server error: %s\n", ex.what());
                       }
                     }
                     s.loop_done();
                   });
  }
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.loops_running == 0 && s.conns.empty(); });
}

void HttpServer::stop() { impl_->signal_stop(); }

void HttpServer::shutdown(std::chrono::milliseconds limit) {
  impl_->signal_stop();
  impl_->stop_threads();
  (void)limit;
  impl_->pool_shutdown();
}

}  // namespace tolvane_server::http
