// The engine client: what an engine process uses to take work from the server and report back.
//
// Plain C++ (no Python types) so the Python class `Client` stays a thin wrapper. It owns:
// - `Agent`: a blocking HTTP/1.1 client with an overall time limit per request and error statuses returned
//   as answers: plain http over its own kept-alive connections (plain_http.hpp), https (with the TLS trust
//   built by `tls_config`) and proxied requests through libcurl;
// - `Inner`: the shared state of one client (URL, identity, the two agents, per-run report buffers, leases,
//   the rate-limited "server unreachable" warning and the closed flag) with the transport operations
//   (`post_json`, `post_retry`, `heartbeat`), report flushing (`flush_chunk`) and the work and run calls;
// - `RunBuffer`: one run's numbered report events and pending log lines;
// - `ClientHandle`: an `Inner` plus its reporter thread "tolvane-reporter", which seals and ships buffered
//   events and heartbeats idle runs; `close` ends it within a bounded time.
//
// Nothing here takes the Python interpreter lock. Each lock of `Inner` is held for a short section only, never
// across a request or a sleep, and never two at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/plain_http.hpp"
#include "core/id.hpp"
#include "core/json/value.hpp"
#include "core/state.hpp"

namespace tolvane_client {

namespace json = tolvane_core::json;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---------------------------------------------------------------- TLS trust

// The certificates of every "CERTIFICATE" section of PEM text, in order, each re-encoded as PEM. Other
// sections and sections that do not decode are skipped.
std::vector<std::string> pem_certificates(std::string_view text);

// The trust of one agent: the PEM text of every certificate read from the file named by SSL_CERT_FILE and
// from every entry of the ":"-separated directories of SSL_CERT_DIR; nothing (use the built-in roots) when
// no certificate was found. Only regular files are read, opened without blocking, so a FIFO or a device in a
// certificate directory cannot stall the caller. Never fails.
std::optional<std::string> tls_config();

// ---------------------------------------------------------------- HTTP agent

// An answer's status and body, as both transports give it.
using RawAnswer = plain_http::Answer;

// A blocking HTTP client. Thread-safe: each request borrows one of a pool of connection handles, so several
// threads can send at once and connections are reused.
class Agent {
 public:
  // `limit`: the overall time limit of one request; `ca_pem`: the trusted certificates (none: built-in).
  Agent(milliseconds limit, std::optional<std::string> ca_pem);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // One request. `body` null sends a GET, else a POST with that body. `abort`, when given, ends the request
  // early once it reads true. The error is the transport's error text.
  std::expected<RawAnswer, std::string> send(const std::string& url, const std::vector<std::string>& headers,
                                             const std::string* body,
                                             const std::atomic<bool>* abort = nullptr) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------- run buffers

// One buffered log line (a "logs" report event holds up to 5000 of them).
struct LogLine {
  std::int64_t run_id = 0;
  std::optional<tolvane_core::Id> task_run_external_id;
  std::int32_t level = 0;
  std::string logger;
  std::int64_t timestamp = 0;
  std::string message;
};

// One queued report event: its number and its JSON object (members in ascending key order).
struct QueuedEvent {
  std::int64_t seq = 0;
  json::Value event;
  // Weight in a chunk: the number of lines of a logs event (at least 1), else 1.
  std::size_t weight() const;
};

inline constexpr std::size_t kLogsPerEvent = 5000;
inline constexpr std::size_t kChunkWeight = 5000;
inline constexpr std::size_t kBufferLimit = 1'000'000;

struct RunBuffer {
  std::deque<QueuedEvent> events;
  std::vector<LogLine> logs;
  std::optional<SteadyClock::time_point> last_heartbeat;
  std::int64_t seq = 0;
  std::uint64_t dropped = 0;
  bool cancel = false;

  // Moves the pending log lines into logs events of at most 5000 lines, each with the next number.
  void seal_logs();
  // Seals the pending lines, then appends an event of `kind` with `fields` and the next number.
  std::int64_t push(std::string_view kind, json::Object fields);
  // Queued events plus pending log lines.
  std::size_t entries() const { return events.size() + logs.size(); }
};

// ---------------------------------------------------------------- the shared client state

// An answer: the status and the body read as JSON (null when empty or not JSON).
struct Answer {
  std::uint16_t status = 0;
  json::Value body;
};
using Outcome = std::expected<Answer, std::string>;

struct FlushResult {
  bool more = false;
  bool cancel = false;
  std::size_t removed = 0;  // events the answer acknowledged
  bool acknowledged = false;  // the answer's last_seq covers every event of the chunk sent
};

// Delays and periods of the transport and the reporter (tests shorten them).
struct Timing {
  milliseconds first_delay{200};        // first retry delay, doubled after every failure
  milliseconds max_delay{5000};         // ceiling of the retry delay and of the reporter's back-off
  milliseconds tick{100};               // the reporter's pause between cycles
  milliseconds heartbeat_every{5000};   // an idle run's heartbeat period
  milliseconds warn_every{10000};       // at most one "server unreachable" line per this period
  milliseconds agent_limit{30000};      // overall limit of one request
  milliseconds poll_limit{40000};       // overall limit of one work long poll
  milliseconds close_wait{10000};       // how long close waits for the reporter before detaching it
  std::uint64_t work_retry_secs = 30;   // get_work gives up after this long without an answer
  std::uint64_t flush_retry_secs = 600; // waiting flushes and transitions give up after this long
  std::uint64_t failed_retry_secs = 30; // report_failed gives up after this long
};

// What the transition and work calls return besides transport errors.
struct TransitionAnswer {
  bool accepted = false;
  std::string json;  // compact JSON text of the answer
};

class Inner {
 public:
  using WarnSink = std::function<void(const std::string&)>;

  Inner(std::string base_url, std::string engine_id, std::optional<std::string> token,
        Timing timing = {}, WarnSink warn = {});

  const std::string engine_id;
  const Timing timing;

  // The server's address and token now (a copy: `retarget` may change them).
  std::string base_url() const;
  std::optional<std::string> token() const;

  // ---- transport
  // The URL of a request path: base_url without its trailing "/" characters, then `path`.
  std::string url(std::string_view path) const;
  // The run whose lease a request carries: the body's integer "run_id", else the id in a "/api/runs/{id}"
  // path; the lease known for it, if any.
  std::optional<std::int64_t> lease_for(std::string_view path, const json::Value& body) const;
  // One POST through `agent` (the client's `agent` or `poll_agent`).
  Outcome post_json(const Agent& agent, std::string_view path, const json::Value& body,
                    const std::atomic<bool>* abort = nullptr) const;
  // The same request, its answer's body as it came (post_json reads it as JSON).
  std::expected<RawAnswer, std::string> post_raw(const Agent& agent, std::string_view path, const json::Value& body,
                                                 const std::atomic<bool>* abort = nullptr) const;
  // One POST through `agent`, no retry (Client.post).
  Outcome post_once(std::string_view path, const json::Value& body) const { return post_json(agent_, path, body); }
  // post_json through `agent`, retried on transport failures with back-off until `limit_secs` have passed
  // (strictly more) or the client is closed.
  Outcome post_retry(std::string_view path, const json::Value& body, std::uint64_t limit_secs);
  // The same retries, the answer's body as it came.
  std::expected<RawAnswer, std::string> post_retry_raw(std::string_view path, const json::Value& body,
                                                       std::uint64_t limit_secs);
  // One GET with the authorization header only.
  Outcome get(std::string_view path) const;
  // Prints "tolvane engine: server unreachable ({}); retrying" unless one was printed in the last 10 s
  // or the client is held. The line goes out in one write, so that lines of engines sharing one
  // stream never run together.
  void log_failure(std::string_view message);
  // One heartbeat for the run; the cancel flag (true also for a stale lease) or a failure text.
  std::expected<bool, std::string> heartbeat(std::int64_t run_id, const std::atomic<bool>* abort = nullptr);

  // ---- report flushing
  // Sends one chunk of the run's events and applies the answer. `wait`: through post_retry (flush limit).
  std::expected<FlushResult, std::string> flush_chunk(std::int64_t run_id, bool wait,
                                                      const std::atomic<bool>* abort = nullptr);

  // ---- work and run calls (the Python methods' bodies, without the interpreter)
  // The work long poll: the answer's compact JSON, or {"exit":true} after prolonged failure or once closed;
  // the error is "work request failed with {}: {}" for a status of 300 or more.
  std::expected<std::string, std::string> get_work(std::uint32_t pid, const std::string& source_dir,
                                                   const std::string& module, bool isolated,
                                                   std::uint64_t wait_ms, std::uint8_t nice);
  // The same answer as a value, not yet written out (the engine hands it to Python as objects).
  std::expected<json::Value, std::string> get_work_value(std::uint32_t pid, const std::string& source_dir,
                                                         const std::string& module, bool isolated,
                                                         std::uint64_t wait_ms, std::uint8_t nice);
  void begin_run(std::int64_t run_id, std::int64_t start_seq);
  std::expected<bool, std::string> flush(std::int64_t run_id);
  void end_run(std::int64_t run_id);
  // A proposed state; the answer's compact JSON when refused (409) and, with `accepted_text`, when
  // accepted (without it an accepted answer is not read: its `json` stays empty). The error is the
  // transport's, or "transition failed with {}: {}" for any other status.
  std::expected<TransitionAnswer, std::string> transition_run(std::int64_t run_id,
                                                              const tolvane_core::State& state, bool force,
                                                              bool accepted_text = true);
  std::expected<void, std::string> report_failed(const std::string& source_dir, const std::string& module,
                                                 bool isolated, const std::string& traceback,
                                                 std::uint8_t nice);
  bool cancel_requested(std::int64_t run_id) const;
  std::uint64_t dropped_logs(std::int64_t run_id) const;

  // ---- report events (buffer only, never the network)
  void log(LogLine line);
  // Queues one event of `kind` with `fields` (without "kind" and "seq"); returns its number.
  std::int64_t queue_event(std::int64_t run_id, std::string_view kind, json::Object fields);

  // ---- reporter
  // The reporter thread's body; returns once `closed` is set.
  void reporter_loop();
  // Sets `closed` (true when this call set it) and wakes the reporter's sleep.
  bool close();
  bool closed() const noexcept { return closed_.load(); }
  // Waits until the reporter loop has ended, at most `limit`; true when it has.
  bool wait_reporter_done(milliseconds limit);

  // ---- the server's absence
  // Holds every request: each fails at once with "the server is away" instead of going out, and no
  // "server unreachable" line is printed for it; the buffers keep filling. For an engine whose
  // server is gone, so that nothing reaches whatever listens at its old address meanwhile.
  void hold();
  bool held() const noexcept { return held_.load(); }
  // Sends from here on to `url` with `token` (the next server of the same home) and ends a hold;
  // sleeping retries and the reporter wake at once. The error, with nothing changed, for a URL of
  // another scheme than the client's (its agents' TLS trust was chosen for that scheme) or a token
  // that cannot stand in a header.
  std::expected<void, std::string> retarget(std::string url, std::optional<std::string> token);

  // For tests: a copy of one run's buffer.
  std::optional<RunBuffer> buffer_copy(std::int64_t run_id) const;
  void set_lease(std::int64_t run_id, std::int64_t lease);

 private:
  // Sleeps `d`, or less once the client is closed or retargeted (with `wake_on_close`).
  void sleep_for(milliseconds d, bool wake_on_close);
  std::vector<std::string> headers(std::optional<std::int64_t> lease, bool json_body) const;

  Agent agent_;
  Agent poll_agent_;
  WarnSink warn_;

  mutable std::mutex buffers_mu_;
  std::unordered_map<std::int64_t, RunBuffer> buffers_;
  mutable std::mutex leases_mu_;
  std::unordered_map<std::int64_t, std::int64_t> leases_;
  std::mutex warn_mu_;
  std::optional<SteadyClock::time_point> last_warning_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> held_{false};

  mutable std::mutex target_mu_;
  std::string base_url_;
  std::optional<std::string> token_;

  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  std::uint64_t wakes_ = 0;  // raised by retarget: sleeps end early
  bool reporter_done_ = false;
};

// An `Inner` with its reporter thread. Constructing it starts the thread (std::system_error when the
// thread cannot start). Destroying it without `close` detaches the thread, which keeps its reference to
// `Inner` until it sees `closed` (close, or `close_all_clients` at process end).
class ClientHandle {
 public:
  explicit ClientHandle(std::shared_ptr<Inner> inner);
  ~ClientHandle();
  ClientHandle(const ClientHandle&) = delete;
  ClientHandle& operator=(const ClientHandle&) = delete;

  Inner& inner() const noexcept { return *inner_; }
  const std::shared_ptr<Inner>& shared() const noexcept { return inner_; }
  // Sets `closed` and waits for the reporter (at most timing.close_wait, then it is detached). A second call
  // returns at once. Sends nothing.
  void close();

 private:
  std::shared_ptr<Inner> inner_;
  std::mutex reporter_mu_;
  std::optional<std::thread> reporter_;
};

// Closes every client still alive and waits briefly for their reporter threads (process end).
void close_all_clients(milliseconds limit);

}  // namespace tolvane_client
