#include "server/api/engine.hpp"
#include "server/api/look_gate.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <chrono>
#include <mutex>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "server/api/router.hpp"
#include "server/error_http.hpp"
#include "server/http/extract.hpp"
#include "server/engines/engine_host.hpp"
#include "server/engines/supervisor.hpp"
#include "store/commands/report_read.hpp"

namespace tolvane_server::api {

namespace json = tolvane_core::json;
using http::Response;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kMaxWaitMs = 30000;

Response json_ok(const json::Value& v) { return Response::json(200, json::to_string(v)); }
Response error_json(int status, const std::string& msg) {
  return Response::json(status, json::to_string(json::Value::object({{"error", msg}})));
}
Response shape_error(const std::string& msg) { return Response::text(422, msg); }

// A value of the engine host, or its refusal as the HTTP answer.
template <class T>
std::expected<T, Response> answered(std::expected<T, ApiError> v) {
  if (!v) return std::unexpected(http_response(std::move(v.error())));
  return std::move(*v);
}

// Field readers over a parsed body object, with the extraction's plain-text refusals.
struct Body {
  const json::Object* obj = nullptr;
  std::string record;

  std::expected<const json::Value*, Response> need(std::string_view key) const {
    auto it = obj->find(key);
    if (it == obj->end()) return std::unexpected(shape_error("missing field `" + std::string(key) + "`"));
    return &it->second;
  }
  const json::Value* maybe(std::string_view key) const {
    auto it = obj->find(key);
    return it == obj->end() || it->second.is_null() ? nullptr : &it->second;
  }
  Response bad(std::string_view key, std::string_view expected) const {
    return shape_error(std::string(key) + ": invalid type: expected " + std::string(expected));
  }
  std::expected<std::string, Response> str(std::string_view key) const {
    auto v = need(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) return std::unexpected(bad(key, "a string"));
    return (*v)->as_string();
  }
  std::expected<std::int64_t, Response> i64(const json::Value& v, std::string_view key) const {
    if (v.is_int()) return v.as_int();
    return std::unexpected(bad(key, "i64"));
  }
  std::expected<std::uint64_t, Response> u64(const json::Value& v, std::string_view key, std::uint64_t max) const {
    if (v.is_int() && v.as_int() >= 0 && static_cast<std::uint64_t>(v.as_int()) <= max)
      return static_cast<std::uint64_t>(v.as_int());
    if (v.is_uint() && v.as_uint() <= max) return v.as_uint();
    return std::unexpected(bad(key, "an unsigned integer in range"));
  }
};

// The parsed body with a reader over its object. Heap-held so the reader's pointer stays valid
// when the result is moved.
struct ParsedBody {
  json::Value first;
  Body second;
};

// `keys` are the record's keys: one of them given twice refuses the body (the value tree alone
// would keep the last value); other keys are ignored, repeated or not.
std::expected<std::unique_ptr<ParsedBody>, Response> read_body(const http::Request& req, const char* record,
                                                               std::initializer_list<std::string_view> keys) {
  auto v = http::json_body(req);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return std::unexpected(shape_error(std::string("invalid type: expected struct ") + record));
  if (auto c = json::parse_content(req.body); c && c->is_object()) {
    std::vector<std::string_view> seen;
    for (const auto& [k, _] : c->entries()) {
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) continue;
      if (std::find(seen.begin(), seen.end(), k) != seen.end())
        return std::unexpected(shape_error(json::duplicate_field(k).message()));
      seen.push_back(k);
    }
  }
  auto out = std::make_unique<ParsedBody>();
  out->first = std::move(*v);
  out->second.obj = out->first.if_object();
  out->second.record = record;
  return out;
}

std::expected<WorkRequest, Response> parse_work(const http::Request& req) {
  auto b = read_body(req, "WorkRequest", {"engine_id", "pid", "source_dir", "module", "isolated", "nice", "wait_ms"});
  if (!b) return std::unexpected(b.error());
  const Body& body = (*b)->second;
  WorkRequest w;
  auto id = body.str("engine_id");
  if (!id) return std::unexpected(id.error());
  w.engine_id = *id;
  auto pid = body.need("pid");
  if (!pid) return std::unexpected(pid.error());
  auto p = body.u64(**pid, "pid", UINT32_MAX);
  if (!p) return std::unexpected(p.error());
  w.pid = static_cast<std::int64_t>(*p);
  auto sd = body.str("source_dir");
  if (!sd) return std::unexpected(sd.error());
  w.source_dir = *sd;
  auto m = body.str("module");
  if (!m) return std::unexpected(m.error());
  w.module = *m;
  if (auto* iso = body.maybe("isolated")) {
    if (!iso->is_bool()) return std::unexpected(body.bad("isolated", "a boolean"));
    w.isolated = iso->as_bool();
  }
  if (auto* n = body.maybe("nice")) {
    auto v = body.u64(*n, "nice", 255);
    if (!v) return std::unexpected(v.error());
    w.nice = static_cast<std::uint8_t>(*v);
  }
  if (auto* wm = body.maybe("wait_ms")) {
    auto v = body.u64(*wm, "wait_ms", UINT64_MAX);
    if (!v) return std::unexpected(v.error());
    w.wait_ms = *v;
  }
  return w;
}

// One request that looks for something, and waits for `work_ready` or its deadline between
// looks. Waiting holds no thread: the looks run on the blocking pool, the wait is a waiter
// registration plus a timer.
class Waiting : public std::enable_shared_from_this<Waiting> {
 public:
  // Answers, or none to wait. Runs on the blocking pool.
  using Attempt = std::function<std::optional<Response>()>;

  Waiting(std::shared_ptr<Supervisor> sup, http::Runtime& rt, http::Responder resp, Clock::time_point deadline,
          Attempt attempt, Response on_stop)
      : sup_(std::move(sup)), rt_(rt), resp_(std::move(resp)), deadline_(deadline), attempt_(std::move(attempt)),
        on_stop_(std::move(on_stop)) {}

  void start() {
    std::weak_ptr<Waiting> weak = weak_from_this();
    auto unregister = rt_.on_stop([weak] {
      if (auto self = weak.lock()) self->answer(self->on_stop_);
    });
    {
      std::lock_guard lk(mu_);
      unregister_stop_ = std::move(unregister);
    }
    schedule();
  }

 private:
  // At most one look of a request runs at a time (LookGate); a wake-up during a look makes that
  // look go again when it finds nothing.
  void schedule() {
    {
      std::lock_guard lk(mu_);
      if (answered_ || !gate_.wake()) return;
      if (waiter_) sup_->remove_waiter(std::exchange(waiter_, 0));
      if (cancel_timer_) std::exchange(cancel_timer_, nullptr)();
    }
    auto self = shared_from_this();
    rt_.blocking([self] { self->look(); });
  }

  void look() {
    {
      std::lock_guard lk(mu_);
      gate_.begin();
      if (answered_) {
        gate_.end();
        return;
      }
    }
    const auto gen = sup_->work_generation();
    std::optional<Response> r = attempt_();
    if (r) {
      {
        std::lock_guard lk(mu_);
        gate_.end();
      }
      answer(std::move(*r));
      return;
    }
    std::weak_ptr<Waiting> weak = weak_from_this();
    auto wake = [weak] {
      if (auto self = weak.lock()) self->schedule();
    };
    const auto now = Clock::now();
    const auto delay = deadline_ > now ? std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now)
                                       : std::chrono::milliseconds(0);
    bool again = false;
    {
      std::lock_guard lk(mu_);
      again = gate_.end();
      if (answered_) return;
      waiter_ = sup_->add_waiter(wake);
      // The timer holds the request while it waits; nothing else does.
      cancel_timer_ = rt_.after(delay, [self = shared_from_this()] { self->schedule(); });
    }
    // A signal given while the look ran is not lost.
    if (again || sup_->work_generation() != gen) schedule();
  }

  void answer(Response r) {
    std::optional<http::Responder> resp;
    std::function<void()> unreg, cancel;
    {
      std::lock_guard lk(mu_);
      if (answered_) return;
      answered_ = true;
      resp = std::move(resp_);
      if (waiter_) sup_->remove_waiter(std::exchange(waiter_, 0));
      cancel = std::exchange(cancel_timer_, nullptr);
      unreg = std::exchange(unregister_stop_, nullptr);
    }
    if (cancel) cancel();
    if (unreg) unreg();
    resp->send(std::move(r));
  }

  std::shared_ptr<Supervisor> sup_;
  http::Runtime& rt_;
  std::mutex mu_;
  std::optional<http::Responder> resp_;
  Clock::time_point deadline_;
  Attempt attempt_;
  Response on_stop_;
  bool answered_ = false;
  LookGate gate_;
  std::uint64_t waiter_ = 0;
  std::function<void()> cancel_timer_;
  std::function<void()> unregister_stop_;
};

// {"run": item or null, "exit": ..}; the item is JSON text already in its field order.
Response work_answer(std::optional<std::string> item, bool exit) {
  std::string body = "{\"run\":";
  body += item ? *item : std::string("null");
  body += exit ? ",\"exit\":true}" : ",\"exit\":false}";
  return Response::json(200, std::move(body));
}

// One look of the work poll: `take_work`, then the hand-off, the job, or nothing.
std::optional<Response> look_for_work(Supervisor& sup, EngineHost& host, const WorkRequest& req,
                                      const EngineKey& key, Clock::time_point deadline) {
  for (;;) {
    if (host.stopping()) return work_answer(std::nullopt, true);
    WorkDecision d = sup.take_work(req.engine_id, req.pid, key);
    if (d.abandoned_run) host.abandoned(*d.abandoned_run, req.engine_id);
    switch (d.kind) {
      case WorkKind::Exit:
        return work_answer(std::nullopt, true);
      case WorkKind::Run: {
        auto claim = host.claim(d.run_id, req);
        if (!claim) {
          host.undo_claim(d.run_id);
          sup.undo_handoff(d.run_id);
          return http_response(std::move(claim.error()));
        }
        switch (claim->outcome) {
          case Claim::Outcome::Gone:
            sup.handoff_done(d.run_id);
            sup.run_finished(d.run_id);
            continue;
          case Claim::Outcome::Stale:
            // The engine imported older code than the run's module holds: the run goes back to
            // the queue for an engine of the current code, and the next look tells this
            // engine, now retired, to exit.
            sup.undo_handoff(d.run_id);
            sup.ensure_capacity();
            continue;
          case Claim::Outcome::Item:
            break;
        }
        sup.handoff_done(d.run_id);
        return work_answer(std::move(claim->item), false);
      }
      case WorkKind::Job: {
        auto item = host.job_item(d.job);
        if (!item) return http_response(std::move(item.error()));
        if (!*item) continue;
        host.job_taken(d.job, req.engine_id);
        return work_answer(std::move(**item), false);
      }
      case WorkKind::Idle:
        if (Clock::now() >= deadline) return work_answer(std::nullopt, false);
        return std::nullopt;
    }
  }
}

// The heartbeat and report bodies: an object, or an array of the values in field order.
struct HeartbeatRequest {
  std::string engine_id;
  std::int64_t run_id = 0;
};

struct ReportRequest {
  std::string engine_id;
  std::int64_t run_id = 0;
  std::vector<tolvane_store::writer::ReportEvent> events;
};

const json::Record<HeartbeatRequest>& heartbeat_record() {
  static const json::Record<HeartbeatRequest> r(
      "HeartbeatRequest", {json::field<&HeartbeatRequest::engine_id>("engine_id", json::required),
                           json::field<&HeartbeatRequest::run_id>("run_id", json::required)});
  return r;
}

const json::Record<ReportRequest>& report_record() {
  static const json::Record<ReportRequest> r(
      "ReportRequest", {json::field<&ReportRequest::engine_id>("engine_id", json::required),
                        json::field<&ReportRequest::run_id>("run_id", json::required),
                        json::field<&ReportRequest::events>("events", json::required)});
  return r;
}

void read_json(json::Reader& r, HeartbeatRequest& out) { r.read_record(heartbeat_record(), out); }
void read_json(json::Reader& r, ReportRequest& out) { r.read_record(report_record(), out); }

struct FailedRequest {
  std::string engine_id, source_dir, module, traceback;
  bool isolated = false;
  std::uint8_t nice = 0;
};

std::expected<FailedRequest, Response> parse_failed(const http::Request& req) {
  auto b = read_body(req, "FailedRequest", {"engine_id", "source_dir", "module", "traceback", "isolated", "nice"});
  if (!b) return std::unexpected(b.error());
  const Body& body = (*b)->second;
  FailedRequest f;
  const std::pair<const char*, std::string*> texts[] = {
      {"engine_id", &f.engine_id}, {"source_dir", &f.source_dir}, {"module", &f.module}, {"traceback", &f.traceback}};
  for (auto [key, out] : texts) {
    auto v = body.str(key);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  if (auto* iso = body.maybe("isolated")) {
    if (!iso->is_bool()) return std::unexpected(body.bad("isolated", "a boolean"));
    f.isolated = iso->as_bool();
  }
  if (auto* n = body.maybe("nice")) {
    auto v = body.u64(*n, "nice", 255);
    if (!v) return std::unexpected(v.error());
    f.nice = static_cast<std::uint8_t>(*v);
  }
  return f;
}

}  // namespace

void register_engine_routes(Handlers& handlers, std::shared_ptr<Supervisor> sup, std::shared_ptr<EngineHost> host) {
  handlers.set("POST", "/api/engine/work", [sup, host](http::RequestPtr req, http::Responder resp) {
    auto w = parse_work(*req);
    if (!w) return resp.send(std::move(w.error()));
    if (host->stopping()) return resp.send(work_answer(std::nullopt, true));
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::min(w->wait_ms, kMaxWaitMs));
    auto shared_req = std::make_shared<WorkRequest>(std::move(*w));
    auto key = std::make_shared<EngineKey>(
        EngineKey{shared_req->source_dir, shared_req->module, shared_req->isolated, shared_req->nice});
    http::Runtime& rt = resp.runtime();
    auto waiting = std::make_shared<Waiting>(
        sup, rt, std::move(resp), deadline,
        [sup, host, shared_req, key, deadline] { return look_for_work(*sup, *host, *shared_req, *key, deadline); },
        work_answer(std::nullopt, false));
    waiting->start();
  });

  handlers.set("POST", "/api/engine/heartbeat", http::blocking([host](http::Request& req) -> Response {
                 auto b = http::json_record<HeartbeatRequest>(req);
                 if (!b) return std::move(b.error());
                 auto lease = engine_lease(*host, b->run_id, parse_lease(req.headers));
                 if (!lease) return http_response(std::move(lease.error()));
                 const auto cancel = host->heartbeat(b->run_id);
                 json::Object o;
                 o.emplace("active", json::Value(cancel.has_value()));
                 o.emplace("cancel", json::Value(cancel.value_or(false)));
                 return json_ok(json::Value(std::move(o)));
               }));

  // The whole body, events included, is read before the lease is looked at: a malformed report
  // is refused as such whatever its lease.
  handlers.set("POST", "/api/engine/report", http::blocking([host](http::Request& req) -> Response {
                 auto b = http::json_record<ReportRequest>(req);
                 if (!b) return std::move(b.error());
                 auto lease = engine_lease(*host, b->run_id, parse_lease(req.headers));
                 if (!lease) return http_response(std::move(lease.error()));
                 auto done = host->report(b->run_id, *lease, std::move(b->events));
                 if (!done) return http_response(std::move(done.error()));
                 return Response::json(200, json::write_to_string([&](json::Writer& wr) {
                                         wr.begin_object();
                                         wr.field("applied", done->applied);
                                         wr.field("skipped", done->skipped);
                                         wr.field("last_seq", done->last_seq);
                                         wr.field("cancel", done->cancel);
                                         wr.end_object();
                                       }));
               }));

  handlers.set("POST", "/api/engine/failed", http::blocking([sup, host](http::Request& req) -> Response {
                 auto f = parse_failed(req);
                 if (!f) return f.error();
                 const Location loc = Location::of_engine(f->engine_id);
                 if (loc.worker) {
                   const std::int64_t w = *loc.worker;
                   sup->mark_broken(w, f->module);
                   sup->forget_engine(f->engine_id);
                   const std::string name = sup->worker_name(w).value_or("");
                   std::fprintf(stderr, "tolvane: worker %s could not import %s; its runs stay queued for other hosts\n",
                                name.c_str(), f->module.c_str());
                   return json_ok(json::Value::object({{"failed", 0}, {"worker", w}}));
                 }
                 const EngineKey key{f->source_dir, f->module, f->isolated, f->nice};
                 // Only an engine of this pool with that very key may fail the key's queued
                 // runs; a report naming an unknown engine or another key changes nothing.
                 auto known = sup->engine(f->engine_id);
                 json::Array ids;
                 if (known && known->key == key && known->location.local()) {
                   auto runs = sup->take_queued_and_forget(key, f->engine_id);
                   host->start_failed(runs, import_message(f->traceback), f->traceback, f->source_dir, f->module);
                   for (auto id : runs) ids.emplace_back(id);
                 }
                 return json_ok(json::Value::object({{"failed_runs", json::Value(std::move(ids))}}));
               }));

  handlers.set("POST", "/api/engine/local-path", http::blocking([host](http::Request& req) -> Response {
                 auto b = read_body(req, "LocalPathBody", {"run_id", "path"});
                 if (!b) return b.error();
                 auto rv = (*b)->second.need("run_id");
                 if (!rv) return rv.error();
                 auto run = (*b)->second.i64(**rv, "run_id");
                 if (!run) return run.error();
                 auto path = (*b)->second.str("path");
                 if (!path) return path.error();
                 auto done = host->local_path(*run, *path);
                 if (!done) return http_response(std::move(done.error()));
                 return Response::empty(204);
               }));

  handlers.set("POST", "/api/resources/acquire", [sup, host](http::RequestPtr req, http::Responder resp) {
    http::Runtime& rt = resp.runtime();
    auto held = std::make_shared<http::Responder>(std::move(resp));
    rt.blocking([sup, host, req, held, &rt]() mutable {
      http::Responder resp = std::move(*held);
      auto b = read_body(*req, "AcquireRequest", {"run_id", "resources", "wait_ms"});
      if (!b) return resp.send(std::move(b.error()));
      const Body& body = (*b)->second;
      auto rv = body.need("run_id");
      if (!rv) return resp.send(std::move(rv.error()));
      auto run = body.i64(**rv, "run_id");
      if (!run) return resp.send(std::move(run.error()));
      auto res = body.need("resources");
      if (!res) return resp.send(std::move(res.error()));
      if (!(*res)->is_object()) return resp.send(body.bad("resources", "a map"));
      std::uint64_t wait_ms = 0;
      if (auto* wm = body.maybe("wait_ms")) {
        auto v = body.u64(*wm, "wait_ms", UINT64_MAX);
        if (!v) return resp.send(std::move(v.error()));
        wait_ms = *v;
      }
      auto params = answered(host->run_parameters(*run));
      if (!params) return resp.send(std::move(params.error()));
      // Grants for a run that does not exist would never be released.
      if (!*params) return resp.send(error_json(404, "run " + std::to_string(*run) + " not found"));
      auto needs = std::make_shared<Needs>();
      for (const auto& [name, amount] : *(*res)->if_object()) {
        double a = 0;
        if (!amount.get_f64(a)) continue;
        // A negative amount would lower the pool's use below what other runs hold.
        if (a < 0) return resp.send(error_json(400, "resource amount for " + name + " must not be negative"));
        needs->emplace_back(host->render_pool_name(name, **params), a);
      }
      const auto deadline = Clock::now() + std::chrono::milliseconds(std::min(wait_ms, kMaxWaitMs));
      const std::int64_t run_id = *run;
      auto waiting = std::make_shared<Waiting>(
          sup, rt, std::move(resp), deadline,
          [sup, needs, run_id, deadline]() -> std::optional<Response> {
            auto g = sup->try_acquire(run_id, *needs);
            if (g) return json_ok(json::Value::object({{"lease", json::Value(*g)}}));
            if (Clock::now() >= deadline) return json_ok(json::Value::object({{"waiting", g.error()}}));
            return std::nullopt;
          },
          error_json(503, "server is stopping"));
      waiting->start();
    });
  });

  handlers.set("POST", "/api/resources/release", http::blocking([sup](http::Request& req) -> Response {
                 auto b = read_body(req, "ReleaseRequest", {"run_id", "lease"});
                 if (!b) return b.error();
                 auto rv = (*b)->second.need("run_id");
                 if (!rv) return rv.error();
                 auto run = (*b)->second.i64(**rv, "run_id");
                 if (!run) return run.error();
                 auto lv = (*b)->second.need("lease");
                 if (!lv) return lv.error();
                 auto grant = (*b)->second.u64(**lv, "lease", UINT64_MAX);
                 if (!grant) return grant.error();
                 sup->release_grant(*run, *grant);
                 return json_ok(json::Value::object({{"ok", true}}));
               }));
}

std::optional<std::int64_t> parse_lease(const http::Headers& headers) {
  auto v = headers.get("x-tolvane-lease");
  if (!v) return std::nullopt;
  return lease_value(*v);
}

Response stale_lease(std::int64_t given, std::int64_t run_id, std::int64_t stored) {
  return http_response(tolvane_server::stale_lease(given, run_id, stored));
}

void register_engine_routes(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  auto pool = pool_of(*state);
  if (!pool) return;
  register_engine_routes(handlers, pool, std::make_shared<StateEngineHost>(state, pool));
}

}  // namespace tolvane_server::api
