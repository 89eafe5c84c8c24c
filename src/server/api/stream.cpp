// The live stream GET /api/stream: server-sent events from the broadcaster. A connection opens
// with "hello", then replays the backlog after the client's `since` (or one "resync" when that
// point has left the backlog), then forwards live events. Bursts are collapsed per (kind, key)
// inside a 50 ms window, a keep-alive comment goes out after 15 quiet seconds, a subscriber that
// fell behind the broadcast channel gets "resync", and the stream ends when the server stops.
//
// Back-pressure: the forwarder keeps at most 256 finished frames for the socket. While they are
// unread it stops taking events from its subscription, so a persistently slow client ends up
// lagging on the broadcast channel (and is told with "resync") instead of growing memory or
// slowing anyone else.
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "core/json/write.hpp"
#include "server/api/reads.hpp"
#include "server/api/router.hpp"
#include "server/state.hpp"
#include "server/stream.hpp"

namespace tolvane_server::api::stream {

namespace json = tolvane_core::json;
using http::Response;
using Deliver = std::function<void(std::optional<std::string>)>;

namespace {

constexpr std::size_t kFrameCapacity = 256;
constexpr std::chrono::milliseconds kWindow{50};
constexpr std::chrono::milliseconds kKeepAlive{15000};
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::string_view kKeepAliveFrame = ":\n\n";

// `data` is the event's value as compact JSON text.
std::string frame(std::optional<uint64_t> id, std::string_view kind, std::string_view data) {
  std::string out;
  out.reserve(64);
  if (id) {
    out += "id: ";
    json::append_u64(out, *id);
    out += '\n';
  }
  out += "event: ";
  out += kind;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

// Frames of recent events, shared by every connection: each event is serialized once however
// many clients forward it. Slots are picked by sequence number; a slot names its event by a weak
// reference, so a slot left by another event (or another server's event) never matches. A slot
// keeps its text until another event takes it, so only small frames are kept: a large one is
// built for each connection (as costly as the copy a kept one is answered with) and goes with
// the event instead of outliving the backlog.
class FrameCache {
 public:
  static constexpr std::size_t kMaxKeptBytes = 4096;

  std::string get(const StreamEventPtr& ev) {
    if (ev->data.size() > kMaxKeptBytes) return frame(ev->seq, ev->kind, ev->data);
    const std::size_t i = ev->seq % kSlots;
    std::mutex& mu = stripes_[i % kStripes];
    {
      std::lock_guard lk(mu);
      const Slot& s = slots_[i];
      if (s.text && !s.event.owner_before(ev) && !ev.owner_before(s.event) && !s.event.expired()) return *s.text;
    }
    auto text = std::make_shared<const std::string>(frame(ev->seq, ev->kind, ev->data));
    std::lock_guard lk(mu);
    slots_[i] = Slot{ev, text};
    return *text;
  }

 private:
  static constexpr std::size_t kSlots = 8192;
  static constexpr std::size_t kStripes = 64;
  struct Slot {
    std::weak_ptr<const StreamEvent> event;
    std::shared_ptr<const std::string> text;
  };
  std::array<std::mutex, kStripes> stripes_;
  std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
};

FrameCache& frame_cache() {
  static FrameCache* cache = new FrameCache();  // lives for the process; no order-of-exit issues
  return *cache;
}

std::string resync_frame(uint64_t latest) {
  return frame(latest, "resync", json::to_string(json::Value::object({{"latest", latest}})));
}

class Forwarder final : public http::ChunkSource, public std::enable_shared_from_this<Forwarder> {
 public:
  Forwarder(std::shared_ptr<AppState> state, http::Runtime& rt, std::unique_ptr<Broadcaster::Receiver> rx)
      : state_(std::move(state)), rt_(&rt), rx_(std::move(rx)) {}

  // Queues the opening frames and starts forwarding.
  void start(std::vector<std::string> opening) {
    {
      std::lock_guard lk(mu_);
      for (auto& f : opening) frames_.push_back(std::move(f));
    }
    std::weak_ptr<Forwarder> weak = shared_from_this();
    auto unregister = rt_->on_stop([weak] {
      if (auto s = weak.lock()) s->stop();
    });
    {
      std::lock_guard lk(mu_);
      unregister_stop_ = std::move(unregister);
    }
    pump();
  }

  void next(Deliver deliver) override {
    std::unique_lock lk(mu_);
    if (!frames_.empty()) {
      std::string chunk = take_chunk_locked();
      const bool resume = resume_locked();
      lk.unlock();
      deliver(std::move(chunk));
      if (resume) schedule_pump();
      return;
    }
    if (ended_ || cancelled_) {
      lk.unlock();
      deliver(std::nullopt);
      return;
    }
    pending_ = std::move(deliver);
    const uint64_t gen = ++keepalive_gen_;
    std::weak_ptr<Forwarder> weak = shared_from_this();
    lk.unlock();
    auto cancel = rt_->after(kKeepAlive, [weak, gen] {
      if (auto s = weak.lock()) s->keepalive(gen);
    });
    lk.lock();
    if (keepalive_gen_ == gen && pending_) keepalive_cancel_ = std::move(cancel);
    else {
      lk.unlock();
      cancel();
    }
  }

  void cancel() override {
    std::unique_lock lk(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    frames_.clear();
    Deliver fn = std::move(pending_);
    pending_ = nullptr;
    auto rx = std::move(rx_);
    auto timers = take_timers_locked();
    auto unregister = std::move(unregister_stop_);
    lk.unlock();
    for (auto& t : timers)
      if (t) t();
    if (unregister) unregister();
    rx.reset();
    if (fn) fn(std::nullopt);
  }

 private:
  // Frames for the socket: as many queued frames as fit one chunk.
  std::string take_chunk_locked() {
    std::string chunk = std::move(frames_.front());
    frames_.pop_front();
    while (!frames_.empty() && chunk.size() + frames_.front().size() <= kChunkBytes) {
      chunk += frames_.front();
      frames_.pop_front();
    }
    return chunk;
  }

  // True when forwarding paused for room and there is room again.
  bool resume_locked() {
    if (!paused_full_ || frames_.size() >= kFrameCapacity) return false;
    paused_full_ = false;
    return true;
  }

  std::vector<std::function<void()>> take_timers_locked() {
    std::vector<std::function<void()>> out;
    out.push_back(std::move(keepalive_cancel_));
    out.push_back(std::move(window_cancel_));
    keepalive_cancel_ = nullptr;
    window_cancel_ = nullptr;
    return out;
  }

  // What a waiting socket gets now: frames, or the end; nothing while neither is there.
  struct Handoff {
    Deliver fn;
    std::optional<std::string> chunk;
    std::function<void()> keepalive_cancel;
    bool resume = false;
    void run() {
      if (keepalive_cancel) keepalive_cancel();
      if (fn) fn(std::move(chunk));
    }
  };
  Handoff handoff_locked() {
    Handoff h;
    if (!pending_) return h;
    if (!frames_.empty()) {
      h.chunk = take_chunk_locked();
      h.resume = resume_locked();
    } else if (!ended_) {
      return h;
    }
    h.fn = std::move(pending_);
    pending_ = nullptr;
    ++keepalive_gen_;
    h.keepalive_cancel = std::move(keepalive_cancel_);
    keepalive_cancel_ = nullptr;
    return h;
  }

  void schedule_pump() {
    if (pump_scheduled_.exchange(true)) return;
    std::weak_ptr<Forwarder> weak = shared_from_this();
    rt_->after(std::chrono::milliseconds(0), [weak] {
      if (auto s = weak.lock()) s->pump();
    });
  }

  // The main wait: takes the next broadcast result when there is room for frames.
  void pump() {
    pump_scheduled_.store(false);
    std::unique_lock lk(mu_);
    if (cancelled_ || ended_ || window_open_) return;
    if (stopping_) {
      ended_ = true;
    } else {
      while (true) {
        if (frames_.size() >= kFrameCapacity) {
          paused_full_ = true;
          break;
        }
        auto r = rx_->try_recv();
        if (r.status == Broadcaster::Receiver::Status::Lagged) {
          frames_.push_back(resync_frame(state_->stream.latest()));
          continue;
        }
        if (r.status == Broadcaster::Receiver::Status::Event) {
          open_window_locked(std::move(r.event));
          break;
        }
        std::weak_ptr<Forwarder> weak = shared_from_this();
        rx_->on_ready([weak] {
          if (auto s = weak.lock()) s->schedule_pump();
        });
        break;
      }
    }
    Handoff h = handoff_locked();
    lk.unlock();
    h.run();
    if (h.resume) schedule_pump();
  }

  void open_window_locked(StreamEventPtr first) {
    window_open_ = true;
    batch_.push_back(std::move(first));
    std::weak_ptr<Forwarder> weak = shared_from_this();
    window_cancel_ = rt_->after(kWindow, [weak] {
      if (auto s = weak.lock()) s->flush();
    });
  }

  // The window's deadline: collects what arrived, sends the last event of each (kind, key) in
  // the order of first arrival, then returns to the main wait.
  void flush() {
    std::unique_lock lk(mu_);
    if (cancelled_ || ended_ || !window_open_) return;
    window_cancel_ = nullptr;
    bool lagged = false;
    for (std::size_t i = 0; i < Broadcaster::kChannel; ++i) {
      auto r = rx_->try_recv();
      if (r.status == Broadcaster::Receiver::Status::Empty) break;
      if (r.status == Broadcaster::Receiver::Status::Lagged) lagged = true;
      else batch_.push_back(std::move(r.event));
    }
    std::vector<const StreamEventPtr*> order;
    std::unordered_map<std::string, std::size_t> slot;
    order.reserve(batch_.size());
    std::string pair;
    for (const auto& ev : batch_) {
      pair.assign(ev->kind);
      pair.push_back('\0');
      pair += ev->key;
      auto [it, fresh] = slot.try_emplace(pair, order.size());
      if (fresh) order.push_back(&ev);
      else order[it->second] = &ev;
    }
    for (const StreamEventPtr* ev : order) frames_.push_back(frame_cache().get(*ev));
    batch_.clear();
    // A loss inside the window is reported too, so that the client knows to reload.
    if (lagged) frames_.push_back(resync_frame(state_->stream.latest()));
    window_open_ = false;
    if (stopping_) ended_ = true;
    Handoff h = handoff_locked();
    lk.unlock();
    h.run();
    pump();
  }

  void keepalive(uint64_t gen) {
    std::unique_lock lk(mu_);
    if (cancelled_ || !pending_ || keepalive_gen_ != gen) return;
    Deliver fn = std::move(pending_);
    pending_ = nullptr;
    keepalive_cancel_ = nullptr;
    lk.unlock();
    fn(std::string(kKeepAliveFrame));
  }

  // The server's shutdown: ends the stream now, or after the open window is flushed.
  void stop() {
    std::unique_lock lk(mu_);
    if (cancelled_ || ended_) return;
    stopping_ = true;
    if (window_open_) return;
    ended_ = true;
    Handoff h = handoff_locked();
    lk.unlock();
    h.run();
  }

  std::mutex mu_;
  std::shared_ptr<AppState> state_;
  http::Runtime* rt_;
  std::unique_ptr<Broadcaster::Receiver> rx_;
  std::deque<std::string> frames_;
  Deliver pending_;
  uint64_t keepalive_gen_ = 0;
  std::function<void()> keepalive_cancel_, window_cancel_, unregister_stop_;
  std::vector<StreamEventPtr> batch_;
  bool window_open_ = false, paused_full_ = false, stopping_ = false, ended_ = false, cancelled_ = false;
  std::atomic<bool> pump_scheduled_{false};
};

void open(const std::weak_ptr<AppState>& weak, const http::RequestPtr& req, http::Responder res) {
  static constexpr std::array<std::string_view, 1> keys{"since"};
  auto q = declared_query(*req, keys);
  if (!q) return res.send(std::move(q.error()));
  std::optional<uint64_t> since;
  if ((*q)[0]) {
    auto v = query_u64("since", *(*q)[0]);
    if (!v) return res.send(std::move(v.error()));
    since = *v;
  }
  auto state = weak.lock();
  if (!state) return res.send(to_response(std::unexpected(ApiError::unavailable("the server is stopping"))));

  // Subscribe first, so that nothing published from here on can fall between the backlog read
  // and the live part.
  auto rx = state->stream.subscribe();
  const uint64_t latest = state->stream.latest();
  const uint64_t resume = since.value_or(latest);
  std::vector<std::string> opening;
  opening.push_back(
      frame(std::nullopt, "hello", json::to_string(json::Value::object({{"latest", latest}, {"since", resume}}))));
  auto backlog = state->stream.backlog();
  if (!backlog.empty()) {
    const uint64_t oldest = backlog.front()->seq;
    if (resume < (oldest == 0 ? 0 : oldest - 1)) {
      opening.push_back(resync_frame(latest));
    } else {
      for (const auto& ev : backlog)
        if (ev->seq > resume) opening.push_back(frame_cache().get(ev));
    }
  }
  backlog.clear();

  auto fwd = std::make_shared<Forwarder>(state, res.runtime(), std::move(rx));
  Response r;
  r.status = 200;
  r.headers.set("content-type", "text/event-stream");
  r.headers.set("cache-control", "no-cache");
  r.headers.set("x-accel-buffering", "no");
  r.stream = fwd;
  fwd->start(std::move(opening));
  res.send(std::move(r));
}

}  // namespace

std::string to_sse(const StreamEvent& event) { return frame(event.seq, event.kind, event.data); }

void register_routes(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  std::weak_ptr<AppState> weak = state;
  handlers.set("GET", "/api/stream", [weak](http::RequestPtr req, http::Responder res) {
    open(weak, req, std::move(res));
  });
}

}  // namespace tolvane_server::api::stream
