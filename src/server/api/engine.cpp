#include "server/api/engine.hpp"
#include "server/api/look_gate.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "server/api/router.hpp"
#include "server/error_http.hpp"
#include "server/http/extract.hpp"
#include "server/engines/engine_host.hpp"
#include "server/engines/start_failure.hpp"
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

// ---- Request bodies ----
//
// The engine endpoints read their bodies with records, and refuse a body that does not fit in the
// engine protocol's own plain texts (422): the reader's message, without the frame's prefix or a
// position, after the path of the bad field ("missing field `pid`", "duplicate field `pid`",
// "pid: invalid type: expected an unsigned integer in range", "invalid type: expected struct
// WorkRequest" for a body that is not an object). The body is looked at as a whole for a key of
// the record given twice first, then field by field in the record's order: the first field in
// that order that is missing or of the wrong type is the one named. Other keys are ignored,
// repeated or not. Required fields refuse null; for the others null stands for absent.

[[noreturn]] void refuse_type(json::Reader& r, std::string_view expected) {
  r.fail("invalid type: expected " + std::string(expected));
}

// The value readers of the engine bodies.
struct Text {
  void operator()(json::Reader& r, std::string& out) const {
    if (r.peek() != json::Next::String) refuse_type(r, "a string");
    out.assign(r.read_str());
  }
};
struct Flag {
  void operator()(json::Reader& r, bool& out) const {
    if (r.peek() != json::Next::Bool) refuse_type(r, "a boolean");
    out = r.read_bool();
  }
};
// A JSON integer that fits a signed 64-bit integer.
struct Signed {
  void operator()(json::Reader& r, std::int64_t& out) const {
    const json::Value v = r.read_value();
    if (!v.is_int()) refuse_type(r, "i64");
    out = v.as_int();
  }
};
// A JSON integer in [0, Max].
template <std::uint64_t Max>
struct Unsigned {
  template <class I>
  void operator()(json::Reader& r, I& out) const {
    const json::Value v = r.read_value();
    if (v.is_int() && v.as_int() >= 0 && static_cast<std::uint64_t>(v.as_int()) <= Max)
      out = static_cast<I>(v.as_int());
    else if (v.is_uint() && v.as_uint() <= Max)
      out = static_cast<I>(v.as_uint());
    else
      refuse_type(r, "an unsigned integer in range");
  }
};
// A JSON object, as a value tree.
struct Map {
  void operator()(json::Reader& r, json::Value& out) const {
    out = r.read_value();
    if (!out.is_object()) refuse_type(r, "a map");
  }
};

template <class M>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using Record = C;
};
template <auto M>
using RecordOf = typename MemberOf<decltype(M)>::Record;

template <auto M, auto Read>
void read_needed(json::Reader& r, RecordOf<M>& out) {
  Read(r, out.*M);
}
template <auto M, auto Read>
void read_maybe(json::Reader& r, RecordOf<M>& out) {
  if (!r.read_null()) Read(r, out.*M);
}

// A required field and an optional one, read into the member M by `Read`.
template <auto M, auto Read>
json::Field<RecordOf<M>> need(std::string_view name) {
  return json::field<RecordOf<M>>(name, &read_needed<M, Read>, json::required);
}
template <auto M, auto Read>
json::Field<RecordOf<M>> maybe(std::string_view name) {
  return json::field<RecordOf<M>>(name, &read_maybe<M, Read>);
}

constexpr json::RecordOptions kObjectsOnly{.positional = false};

// The members of the object `body` that `rec` knows, moved into an object in the record's field
// order, up to the first required field that is missing: the record's reader then names that
// field once the fields before it are read. A key of the record given twice refuses the body.
std::expected<json::Content, json::Error> in_field_order(json::Content& body, const json::RecordBase& rec) {
  std::vector<json::Content::Entry*> found(rec.size(), nullptr);
  for (auto& entry : body.entries()) {
    const std::size_t i = rec.find(entry.first, 0);
    if (i == json::RecordBase::npos) continue;
    if (found[i]) return std::unexpected(json::duplicate_field(entry.first));
    found[i] = &entry;
  }
  std::vector<json::Content::Entry> ordered;
  ordered.reserve(rec.size());
  for (std::size_t i = 0; i < rec.size(); ++i) {
    if (found[i]) ordered.push_back(std::move(*found[i]));
    else if (rec.is_required(i)) break;
  }
  return json::Content::object(std::move(ordered));
}

// The body read into a T with its record, or the refusal as the engine protocol answers it.
template <class T>
std::expected<T, Response> engine_body(const http::Request& req, const json::Record<T>& rec) {
  auto body = json::parse_content(req.body);
  if (!body) return std::unexpected(http::refuse_json_syntax(body.error()));
  if (!body->is_object()) return std::unexpected(shape_error("invalid type: expected " + rec.expecting()));
  auto fields = in_field_order(*body, rec);
  if (!fields) return std::unexpected(shape_error(fields.error().message()));
  json::ReadOptions opts;
  opts.track_path = true;
  json::Reader reader(*fields, opts);
  T out;
  if (auto read = reader.run([&](json::Reader& r) { r.read_record(rec, out); }); !read)
    return std::unexpected(shape_error(read.error().to_string()));
  return out;
}

const json::Record<WorkRequest>& work_record() {
  static const json::Record<WorkRequest> r("WorkRequest",
                                           {need<&WorkRequest::engine_id, Text{}>("engine_id"),
                                            need<&WorkRequest::pid, Unsigned<UINT32_MAX>{}>("pid"),
                                            need<&WorkRequest::source_dir, Text{}>("source_dir"),
                                            need<&WorkRequest::module, Text{}>("module"),
                                            maybe<&WorkRequest::isolated, Flag{}>("isolated"),
                                            maybe<&WorkRequest::nice, Unsigned<255>{}>("nice"),
                                            maybe<&WorkRequest::wait_ms, Unsigned<UINT64_MAX>{}>("wait_ms")},
                                           kObjectsOnly);
  return r;
}

const json::Record<FailedRequest>& failed_record() {
  static const json::Record<FailedRequest> r("FailedRequest",
                                             {need<&FailedRequest::engine_id, Text{}>("engine_id"),
                                              need<&FailedRequest::source_dir, Text{}>("source_dir"),
                                              need<&FailedRequest::module, Text{}>("module"),
                                              need<&FailedRequest::traceback, Text{}>("traceback"),
                                              maybe<&FailedRequest::isolated, Flag{}>("isolated"),
                                              maybe<&FailedRequest::nice, Unsigned<255>{}>("nice")},
                                             kObjectsOnly);
  return r;
}

struct LocalPathBody {
  std::int64_t run_id = 0;
  std::string path;
};

const json::Record<LocalPathBody>& local_path_record() {
  static const json::Record<LocalPathBody> r(
      "LocalPathBody", {need<&LocalPathBody::run_id, Signed{}>("run_id"), need<&LocalPathBody::path, Text{}>("path")},
      kObjectsOnly);
  return r;
}

struct AcquireRequest {
  std::int64_t run_id = 0;
  json::Value resources;  // an object: pool name (a template over the run's parameters) -> amount
  std::uint64_t wait_ms = 0;
};

const json::Record<AcquireRequest>& acquire_record() {
  static const json::Record<AcquireRequest> r("AcquireRequest",
                                              {need<&AcquireRequest::run_id, Signed{}>("run_id"),
                                               need<&AcquireRequest::resources, Map{}>("resources"),
                                               maybe<&AcquireRequest::wait_ms, Unsigned<UINT64_MAX>{}>("wait_ms")},
                                              kObjectsOnly);
  return r;
}

struct ReleaseRequest {
  std::int64_t run_id = 0;
  std::uint64_t lease = 0;  // the grant to release
};

const json::Record<ReleaseRequest>& release_record() {
  static const json::Record<ReleaseRequest> r("ReleaseRequest",
                                              {need<&ReleaseRequest::run_id, Signed{}>("run_id"),
                                               need<&ReleaseRequest::lease, Unsigned<UINT64_MAX>{}>("lease")},
                                              kObjectsOnly);
  return r;
}

// The heartbeat and report bodies: an object, or an array of the values in field order, with the
// frame's refusals.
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
    if (d.kind != WorkKind::Exit) host.engine_ready(req);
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

// ---- Handlers ----

using SupervisorPtr = std::shared_ptr<Supervisor>;
using HostPtr = std::shared_ptr<EngineHost>;

Clock::time_point wait_deadline(std::uint64_t wait_ms) {
  return Clock::now() + std::chrono::milliseconds(std::min(wait_ms, kMaxWaitMs));
}

// POST /api/engine/work: the long poll of an engine for its next run or job.
void work(const SupervisorPtr& sup, const HostPtr& host, const http::Request& req, http::Responder resp) {
  auto w = engine_body(req, work_record());
  if (!w) return resp.send(std::move(w.error()));
  if (host->stopping()) return resp.send(work_answer(std::nullopt, true));
  const auto deadline = wait_deadline(w->wait_ms);
  auto asking = std::make_shared<WorkRequest>(std::move(*w));
  auto key = std::make_shared<EngineKey>(EngineKey{asking->source_dir, asking->module, asking->isolated, asking->nice});
  http::Runtime& rt = resp.runtime();
  // A poll still waiting when the server stops is told to exit: the stop's wake-up may not have
  // reached it yet, and an engine that polled again would find the listener closed.
  auto waiting = std::make_shared<Waiting>(
      sup, rt, std::move(resp), deadline,
      [sup, host, asking, key, deadline] { return look_for_work(*sup, *host, *asking, *key, deadline); },
      work_answer(std::nullopt, true));
  waiting->start();
}

// POST /api/engine/heartbeat: whether the run is still active, and whether its engine is to stop
// it: its cancel mark, and always for a run the server no longer holds as active. A run that ended
// or was deleted while an engine still executes it (a forced end, a deletion) is not left running
// unseen: the engine stops it at its next heartbeat.
Response heartbeat(EngineHost& host, const http::Request& req) {
  auto b = http::json_record<HeartbeatRequest>(req);
  if (!b) return std::move(b.error());
  auto lease = engine_lease(host, b->run_id, parse_lease(req.headers));
  if (!lease) return http_response(std::move(lease.error()));
  const auto cancel = host.heartbeat(b->run_id);
  json::Object o;
  o.emplace("active", json::Value(cancel.has_value()));
  o.emplace("cancel", json::Value(cancel.value_or(true)));
  return json_ok(json::Value(std::move(o)));
}

// POST /api/engine/report: an engine's report on its run. The whole body, events included, is
// read before the lease is looked at: a malformed report is refused as such whatever its lease.
Response report(EngineHost& host, const http::Request& req) {
  auto b = http::json_record<ReportRequest>(req);
  if (!b) return std::move(b.error());
  auto lease = engine_lease(host, b->run_id, parse_lease(req.headers));
  if (!lease) return http_response(std::move(lease.error()));
  auto done = host.report(b->run_id, *lease, std::move(b->events));
  if (!done) return http_response(std::move(done.error()));
  return Response::json(200, json::write_to_string([&](json::Writer& wr) {
                          wr.begin_object();
                          wr.field("applied", done->applied);
                          wr.field("skipped", done->skipped);
                          wr.field("last_seq", done->last_seq);
                          wr.field("cancel", done->cancel);
                          wr.end_object();
                        }));
}

// POST /api/engine/failed: an engine could not import its module.
Response failed(Supervisor& sup, EngineHost& host, const http::Request& req) {
  auto f = engine_body(req, failed_record());
  if (!f) return std::move(f.error());
  const StartFailure done = record_start_failure(sup, host, *f);
  if (done.worker) return json_ok(json::Value::object({{"failed", 0}, {"worker", *done.worker}}));
  json::Array ids;
  for (auto id : done.failed_runs) ids.emplace_back(id);
  return json_ok(json::Value::object({{"failed_runs", json::Value(std::move(ids))}}));
}

// POST /api/engine/local-path: where a run's local target resolved on a worker.
Response local_path(EngineHost& host, const http::Request& req) {
  auto b = engine_body(req, local_path_record());
  if (!b) return std::move(b.error());
  auto done = host.local_path(b->run_id, b->path);
  if (!done) return http_response(std::move(done.error()));
  return Response::empty(204);
}

// The needs of an acquire request: each pool name rendered over the run's parameters with its
// amount; entries whose amount is not a number are left out, a negative amount is refused.
std::expected<Needs, Response> acquire_needs(EngineHost& host, const AcquireRequest& a, const json::Object& params) {
  Needs needs;
  for (const auto& [name, amount] : *a.resources.if_object()) {
    double units = 0;
    if (!amount.get_f64(units)) continue;
    // A negative amount would lower the pool's use below what other runs hold.
    if (units < 0) return std::unexpected(error_json(400, "resource amount for " + name + " must not be negative"));
    needs.emplace_back(host.render_pool_name(name, params), units);
  }
  return needs;
}

// Why the run may hold no units: the grants of a run that does not exist, or that has ended,
// would never be released (a run's grants are released when it ends). None when it may.
std::optional<Response> grant_refused(std::int64_t run_id, const std::optional<GrantRun>& run) {
  const std::string id = std::to_string(run_id);
  if (!run) return error_json(404, "run " + id + " not found");
  if (run->state && tolvane_core::is_terminal(*run->state))
    return error_json(409, "run " + id + " is " + std::string(tolvane_core::as_str(*run->state)) +
                               ": grants for a run that has ended would never be released");
  return std::nullopt;
}

// One look of an acquire: the grant when every need fits, else none (or the short pool once the
// wait is over). The run may have ended since it was read, its end releasing the grants it held
// then and missing this one: the run is read again after the grant, and an ended one gives it
// back. A run's end is stored before its grants are released, so either that release takes the
// grant, or this read sees the end.
std::optional<Response> acquire_look(Supervisor& sup, EngineHost& host, std::int64_t run_id, const Needs& wanted,
                                     Clock::time_point deadline) {
  auto g = sup.try_acquire(run_id, wanted);
  if (!g) {
    if (Clock::now() >= deadline) return json_ok(json::Value::object({{"waiting", g.error()}}));
    return std::nullopt;
  }
  auto now = host.run_for_grant(run_id);
  std::optional<Response> refused = now ? grant_refused(run_id, *now) : http_response(std::move(now.error()));
  if (refused) {
    sup.release_grant(run_id, *g);
    return refused;
  }
  return json_ok(json::Value::object({{"lease", json::Value(*g)}}));
}

// POST /api/resources/acquire, on the blocking pool: grants the run's needs once they fit, or
// answers the short pool when the wait ends first. A run that does not exist or has ended gets no
// grant.
void acquire(const SupervisorPtr& sup, const HostPtr& host, const http::Request& req, http::Responder resp) {
  auto a = engine_body(req, acquire_record());
  if (!a) return resp.send(std::move(a.error()));
  auto run = answered(host->run_for_grant(a->run_id));
  if (!run) return resp.send(std::move(run.error()));
  if (auto refused = grant_refused(a->run_id, *run)) return resp.send(std::move(*refused));
  auto needs = acquire_needs(*host, *a, (*run)->parameters);
  if (!needs) return resp.send(std::move(needs.error()));
  const auto deadline = wait_deadline(a->wait_ms);
  auto wanted = std::make_shared<Needs>(std::move(*needs));
  const std::int64_t run_id = a->run_id;
  http::Runtime& rt = resp.runtime();
  auto waiting = std::make_shared<Waiting>(
      sup, rt, std::move(resp), deadline,
      [sup, host, wanted, run_id, deadline] { return acquire_look(*sup, *host, run_id, *wanted, deadline); },
      error_json(503, "server is stopping"));
  waiting->start();
}

// POST /api/resources/release: gives one grant of the run back.
Response release(Supervisor& sup, const http::Request& req) {
  auto b = engine_body(req, release_record());
  if (!b) return std::move(b.error());
  sup.release_grant(b->run_id, b->lease);
  return json_ok(json::Value::object({{"ok", true}}));
}

}  // namespace

void register_engine_routes(Handlers& handlers, std::shared_ptr<Supervisor> sup, std::shared_ptr<EngineHost> host) {
  handlers.set("POST", "/api/engine/work",
               [sup, host](http::RequestPtr req, http::Responder resp) { work(sup, host, *req, std::move(resp)); });
  handlers.set("POST", "/api/engine/heartbeat",
               http::blocking([host](http::Request& req) { return heartbeat(*host, req); }));
  handlers.set("POST", "/api/engine/report", http::blocking([host](http::Request& req) { return report(*host, req); }));
  handlers.set("POST", "/api/engine/failed",
               http::blocking([sup, host](http::Request& req) { return failed(*sup, *host, req); }));
  handlers.set("POST", "/api/engine/local-path",
               http::blocking([host](http::Request& req) { return local_path(*host, req); }));
  handlers.set("POST", "/api/resources/acquire", [sup, host](http::RequestPtr req, http::Responder resp) {
    http::Runtime& rt = resp.runtime();
    auto held = std::make_shared<http::Responder>(std::move(resp));
    rt.blocking([sup, host, req, held] { acquire(sup, host, *req, std::move(*held)); });
  });
  handlers.set("POST", "/api/resources/release", http::blocking([sup](http::Request& req) { return release(*sup, req); }));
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
