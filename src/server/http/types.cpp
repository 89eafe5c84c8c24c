/*
 * Implements header lookup, ready-made responses, the chunk queue behind streamed bodies and the
 * one-shot delivery of a handler's answer. A producer pushes into the queue while the frame pulls
 * one chunk at a time; a pull that finds nothing is parked and answered by the next push, close or
 * cancel. Callbacks run after the queue's mutex is released, since they may call back into the
 * channel. An answer travels through a slot whose atomic flag lets one delivery through.
 */
#include "server/http/types.hpp"

#include <atomic>
#include <deque>
#include <mutex>

#include "core/text.hpp"
#include "server/http/slot.hpp"

namespace text = tolvane_core::text;

namespace tolvane_server::http {

// The view points into the stored header, so it must not be used after the list changes.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& h : items_)
    if (text::iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

void Headers::add(std::string name, std::string value) {
  items_.push_back({std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
  // Erasing compares against `name`, so it has to come before the move below. The replacement goes
  // to the end of the list, not to the old position.
  std::erase_if(items_, [&](const Header& h) { return text::iequals(h.name, name); });
  items_.push_back({std::move(name), std::move(value)});
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::int64_t> Request::int_param(std::string_view name) const {
  for (const auto& [k, v] : int_params)
    if (k == name) return v;
  return std::nullopt;
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", std::string(kTextPlain));
  r.body = std::move(body);
  return r;
}

Response Response::json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", std::string(kJson));
  r.body = std::move(body);
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

// ---- ChunkChannel ----

struct ChunkChannel::State {
  std::mutex mu;
  std::deque<std::string> queue;
  std::size_t capacity = 0;
  bool closed = false;
  bool cancelled = false;
  // A parked `next`; it is set only while the queue is empty and the stream is still open.
  std::function<void(std::optional<std::string>)> pending;
  std::function<void()> cancel_fn;
};

std::shared_ptr<ChunkChannel> ChunkChannel::create(std::size_t capacity) {
  return std::shared_ptr<ChunkChannel>(new ChunkChannel(capacity));
}

ChunkChannel::ChunkChannel(std::size_t capacity) : state_(std::make_shared<State>()) {
  // A capacity of 0 would make a push with no waiting reader report Full every time, so it becomes
  // 1.
  state_->capacity = capacity == 0 ? 1 : capacity;
}

ChunkChannel::~ChunkChannel() = default;

ChunkChannel::Push ChunkChannel::push(std::string chunk) {
  std::unique_lock lock(state_->mu);
  if (state_->closed || state_->cancelled) return Push::Closed;
  if (state_->pending) {
    auto deliver = std::move(state_->pending);
    // A moved-from std::function has an unspecified state, so it is cleared explicitly before
    // later calls test it.
    state_->pending = nullptr;
    lock.unlock();
    deliver(std::move(chunk));
    return Push::Ok;
  }
  // The chunk is not kept on Full; a producer that wants to retry needs its own copy.
  if (state_->queue.size() >= state_->capacity) return Push::Full;
  state_->queue.push_back(std::move(chunk));
  return Push::Ok;
}

void ChunkChannel::close() {
  std::unique_lock lock(state_->mu);
  if (state_->closed) return;
  state_->closed = true;
  if (state_->pending && state_->queue.empty()) {
    auto deliver = std::move(state_->pending);
    state_->pending = nullptr;
    lock.unlock();
    deliver(std::nullopt);
  }
}

bool ChunkChannel::closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed || state_->cancelled;
}

void ChunkChannel::on_cancel(std::function<void()> fn) {
  std::unique_lock lock(state_->mu);
  // Registration after the cancel runs `fn` at once on the calling thread, so a late producer
  // still learns of it.
  if (state_->cancelled) {
    lock.unlock();
    if (fn) fn();
    return;
  }
  state_->cancel_fn = std::move(fn);
}

std::size_t ChunkChannel::size() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

void ChunkChannel::next(std::function<void(std::optional<std::string>)> deliver) {
  std::unique_lock lock(state_->mu);
  // Queued chunks go out before the end is reported, which is how close() lets them drain;
  // cancel() has already emptied the queue.
  if (!state_->queue.empty()) {
    std::string chunk = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    deliver(std::move(chunk));
    return;
  }
  if (state_->closed || state_->cancelled) {
    lock.unlock();
    deliver(std::nullopt);
    return;
  }
  state_->pending = std::move(deliver);
}

void ChunkChannel::cancel() {
  std::unique_lock lock(state_->mu);
  if (state_->cancelled) return;
  state_->cancelled = true;
  // Unlike close(), a cancel discards what is queued.
  state_->queue.clear();
  auto deliver = std::move(state_->pending);
  state_->pending = nullptr;
  auto fn = std::move(state_->cancel_fn);
  state_->cancel_fn = nullptr;
  lock.unlock();
  if (deliver) deliver(std::nullopt);
  if (fn) fn();
}

// ---- Responder ----

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (slot_) send(Response::text(500, "handler dropped the request"));
    slot_ = std::move(other.slot_);
    rt_ = other.rt_;
  }
  return *this;
}

Responder::~Responder() {
  if (slot_ && !slot_->done.load()) send(Response::text(500, "handler dropped the request"));
}

void Responder::send(Response r) {
  if (!slot_) return;
  // Taking the slot makes a repeated send on this object a no-op and keeps the slot alive during
  // `deliver`.
  auto slot = std::move(slot_);
  if (!slot->done.exchange(true)) slot->deliver(std::move(r));
}

void Responder::run_blocking(std::function<Response()> fn) && {
  // The move-only responder is held by shared_ptr so that the closure stays copyable. If the task
  // is destroyed without running, the last reference answers 500 through the destructor.
  auto shared = std::make_shared<Responder>(std::move(*this));
  Runtime& rt = shared->runtime();
  rt.blocking([shared, fn = std::move(fn)]() mutable {
    Response r;
    try {
      r = fn();
    } catch (const std::exception& e) {
      r = Response::text(500, std::string("handler failed: ") + e.what());
    } catch (...) {
      r = Response::text(500, "handler failed");
    }
    shared->send(std::move(r));
  });
}

Handler immediate(std::function<Response(Request&)> fn) {
  return [fn = std::move(fn)](RequestPtr req, Responder res) { res.send(fn(*req)); };
}

Handler blocking(std::function<Response(Request&)> fn) {
  return [fn = std::move(fn)](RequestPtr req, Responder res) {
    // Capturing `req` keeps the request alive until the pool has run `fn`.
    std::move(res).run_blocking([fn, req]() { return fn(*req); });
  };
}

}  // namespace tolvane_server::http
