#include "server/api/families.hpp"

#include <optional>
#include <string>
#include <vector>

#include "core/expected.hpp"
#include "core/json/read.hpp"
#include "core/json/write.hpp"
#include "core/state.hpp"
#include "core/unicode.hpp"
#include "server/api/engine.hpp"
#include "server/api/error.hpp"
#include "server/api/relay.hpp"
#include "server/api/router.hpp"
#include "server/auth.hpp"
#include "server/http/extract.hpp"
#include "store/store.hpp"
#include "server/runs/run_commands.hpp"
#include "server/runs/run_create.hpp"
#include "server/state.hpp"
#include "store/read/read.hpp"
#include "store/writes.hpp"

namespace tolvane_server::api {

namespace json = tolvane_core::json;
using tolvane_core::Flow;
using tolvane_core::Run;
using tolvane_core::StateType;

// The run creation and run command endpoints: POST /api/runs (by flow key, registering the flow
// from the body when the server does not serve it), POST /api/flows/{id}/runs, the transition
// endpoint with its lease check, cancel, retry, bulk commands and run deletion.

// ---- Bodies ----

struct CreateRunBody {
  std::string project;
  std::string flow;
  std::optional<std::string> module;
  std::optional<std::string> source_dir;
  std::optional<std::string> description;
  std::optional<json::Value> parameter_schema;
  std::optional<json::Object> options;
  std::vector<std::string> flow_tags;
  std::optional<std::string> flow_group;
  json::Object parameters;
  std::optional<std::string> name;
  std::vector<std::string> tags;
  std::optional<std::string> created_by;
  std::optional<std::int64_t> scheduled_time;
  std::optional<double> delay;
  std::optional<std::string> idempotency_key;
  std::optional<double> idempotency_ttl;
};

struct CreateRunForFlowBody {
  json::Object parameters;
  std::optional<std::string> name;
  std::vector<std::string> tags;
  std::optional<std::int64_t> scheduled_time;
  std::optional<double> delay;
  std::optional<std::string> idempotency_key;
  std::optional<double> idempotency_ttl;
};

struct TransitionBody {
  StateType type = StateType::Scheduled;
  std::optional<std::string> name;
  std::optional<std::string> message;
  json::Object details;
  bool force = false;
};

struct RetryBody {
  std::optional<std::string> from;
};

struct BulkBody {
  tolvane_store::read::ListRunsFilter filter;
  std::string action;
  std::optional<bool> dry_run;
};

namespace {

// 201 with the run, or 200 with {"conflict":true,"run":...}.
http::Response created_response(const tolvane_core::Run& run, bool conflict) {
  if (!conflict) return http::Response::json(201, runs::run_json(run));
  return http::Response::json(200, "{\"conflict\":true,\"run\":" + runs::run_json(run) + "}");
}

template <class T>
const json::Record<T>& record();

template <>
const json::Record<CreateRunBody>& record() {
  using B = CreateRunBody;
  static const json::Record<B> r("CreateRunBody", {
                                                      json::field<&B::project>("project", json::required),
                                                      json::field<&B::flow>("flow", json::required),
                                                      json::field<&B::module>("module"),
                                                      json::field<&B::source_dir>("source_dir"),
                                                      json::field<&B::description>("description"),
                                                      json::field<&B::parameter_schema>("parameter_schema"),
                                                      json::field<&B::options>("options"),
                                                      json::field<&B::flow_tags>("flow_tags"),
                                                      json::field<&B::flow_group>("flow_group"),
                                                      json::field<&B::parameters>("parameters"),
                                                      json::field<&B::name>("name"),
                                                      json::field<&B::tags>("tags"),
                                                      json::field<&B::created_by>("created_by"),
                                                      json::field<&B::scheduled_time>("scheduled_time"),
                                                      json::field<&B::delay>("delay"),
                                                      json::field<&B::idempotency_key>("idempotency_key"),
                                                      json::field<&B::idempotency_ttl>("idempotency_ttl"),
                                                  });
  return r;
}

template <>
const json::Record<CreateRunForFlowBody>& record() {
  using B = CreateRunForFlowBody;
  static const json::Record<B> r("CreateRunForFlowBody", {
                                                             json::field<&B::parameters>("parameters"),
                                                             json::field<&B::name>("name"),
                                                             json::field<&B::tags>("tags"),
                                                             json::field<&B::scheduled_time>("scheduled_time"),
                                                             json::field<&B::delay>("delay"),
                                                             json::field<&B::idempotency_key>("idempotency_key"),
                                                             json::field<&B::idempotency_ttl>("idempotency_ttl"),
                                                         });
  return r;
}

template <>
const json::Record<TransitionBody>& record() {
  using B = TransitionBody;
  static const json::Record<B> r("TransitionBody", {
                                                       json::field<&B::type>("type", json::required),
                                                       json::field<&B::name>("name"),
                                                       json::field<&B::message>("message"),
                                                       json::field<&B::details>("details"),
                                                       json::field<&B::force>("force"),
                                                   });
  return r;
}

template <>
const json::Record<RetryBody>& record() {
  static const json::Record<RetryBody> r("RetryBody", {json::field<&RetryBody::from>("from")});
  return r;
}

template <>
const json::Record<BulkBody>& record() {
  using B = BulkBody;
  static const json::Record<B> r("BulkBody", {
                                                 json::field<&B::filter>("filter"),
                                                 json::field<&B::action>("action", json::required),
                                                 json::field<&B::dry_run>("dry_run"),
                                             });
  return r;
}

}  // namespace

void read_json(json::Reader& r, CreateRunBody& out) { r.read_record(record<CreateRunBody>(), out); }
void read_json(json::Reader& r, CreateRunForFlowBody& out) { r.read_record(record<CreateRunForFlowBody>(), out); }
void read_json(json::Reader& r, TransitionBody& out) { r.read_record(record<TransitionBody>(), out); }
void read_json(json::Reader& r, RetryBody& out) { r.read_record(record<RetryBody>(), out); }
void read_json(json::Reader& r, BulkBody& out) { r.read_record(record<BulkBody>(), out); }

namespace {

using StatePtr = std::shared_ptr<AppState>;

constexpr std::size_t kBulkPage = 500;
constexpr std::size_t kBulkCap = 10'000;

std::string compact(const json::Value& v) { return json::to_string(v); }

json::Value string_list(const std::vector<std::string>& items) {
  json::Array a;
  for (const auto& s : items) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}


std::expected<Run, ApiError> load_run(const StatePtr& state, std::int64_t id) {
  auto r = state->store->get_run(id);
  if (!r) return std::unexpected(ApiError::from(r.error()));
  if (!*r) return std::unexpected(ApiError::not_found("run not found"));
  return std::move(**r);
}

// The flow as the API shows it, as JSON.
json::Value decorated(const StatePtr& state, Flow flow) {
  Flow shown = flows::decorate(*state, std::move(flow));
  return json::build_value([&](json::ValueBuilder& b) { b.value(shown); });
}

// Registers or updates the flow from the body and answers it as read back.
std::expected<Flow, ApiError> register_flow(const StatePtr& state, const CreateRunBody& b, const Flow* stored) {
  tolvane_store::writer::UpsertFlow u;
  u.project = b.project;
  u.name = b.flow;
  u.module = *b.module;
  u.source_dir = *b.source_dir;
  if (stored) {
    u.description = b.description ? b.description : stored->description;
    u.tags = compact(string_list(b.flow_tags.empty() ? stored->tags : b.flow_tags));
    u.parameter_schema = compact(b.parameter_schema ? *b.parameter_schema : stored->parameter_schema);
    u.options = compact(json::Value(b.options ? *b.options : stored->options));
    u.group = b.flow_group ? b.flow_group : stored->group;
  } else {
    u.description = b.description;
    u.tags = compact(string_list(b.flow_tags));
    u.parameter_schema = b.parameter_schema ? compact(*b.parameter_schema) : "{}";
    u.options = b.options ? compact(json::Value(*b.options)) : "{}";
    u.group = b.flow_group;
  }
  auto id = tolvane_store::upsert_flow_full(*state->store, std::move(u));
  if (!id) return std::unexpected(ApiError::from(id.error()));
  auto flow = state->store->get_flow(*id);
  if (!flow) return std::unexpected(ApiError::from(flow.error()));
  if (!*flow) return std::unexpected(ApiError::internal("flow vanished"));
  state->index.set_flow_project(*id, std::make_shared<const std::string>((*flow)->project));
  state->dep_graph_cache.invalidate();
  state->stream.publish("flow.registered", std::to_string(*id), decorated(state, **flow));
  return std::move(**flow);
}

// Creates a run of `flow` from the run fields that both creation bodies carry (parameters, name,
// tags, start time or delay, idempotency key and lifetime).
template <class Body>
ApiResult create_from(const StatePtr& state, Flow flow, Body& b, std::string creator) {
  TV_LET(auto start, runs::not_before(b.scheduled_time, b.delay));
  TV_LET(auto idem, runs::Idempotency::from_body(b.idempotency_key, b.idempotency_ttl));
  runs::CreateRequest req;
  req.flow = std::move(flow);
  req.parameters = std::move(b.parameters);
  req.name = std::move(b.name);
  req.tags = std::move(b.tags);
  req.created_by = std::move(creator);
  req.not_before = start;
  req.idempotency = std::move(idem);
  TV_LET(auto created, runs::create_run_checked(state, std::move(req)));
  return created_response(created.run, created.conflict);
}

// POST /api/runs
ApiResult create_run(const StatePtr& state, http::Request& req) {
  auto body = http::json_record<CreateRunBody>(req);
  if (!body) return std::move(body.error());
  CreateRunBody& b = *body;
  std::string creator = req.user ? "user:" + *req.user : b.created_by.value_or("client");

  auto found = state->store->get_flow_by_key(b.project, b.flow);
  if (!found) return std::unexpected(ApiError::from(found.error()));
  const bool both = b.module && b.source_dir;
  Flow flow;
  if (!*found) {
    if (!both)
      return std::unexpected(ApiError::not_found("flow " + b.project + "/" + b.flow +
                                                 " is not registered; pass module and source_dir to register it"));
    TV_LET(auto reg, register_flow(state, b, nullptr));
    flow = std::move(reg);
  } else if (both && !state->is_live((*found)->id)) {
    TV_LET(auto reg, register_flow(state, b, &**found));
    flow = std::move(reg);
  } else {
    flow = std::move(**found);
  }
  return create_from(state, std::move(flow), b, std::move(creator));
}

// POST /api/flows/{id}/runs
ApiResult create_run_for_flow(const StatePtr& state, http::Request& req) {
  auto body = http::json_record<CreateRunForFlowBody>(req);
  if (!body) return std::move(body.error());
  auto flow = state->store->get_flow(path_id(req));
  if (!flow) return std::unexpected(ApiError::from(flow.error()));
  if (!*flow) return std::unexpected(ApiError::not_found("flow not found"));
  CreateRunForFlowBody& b = *body;
  return create_from(state, std::move(**flow), b, auth::run_creator(req.user, "api"));
}

// POST /api/runs/{id}/transition
// The answer to a transition's result.
ApiResult transition_answer(std::int64_t id, std::optional<std::int64_t> given,
                            std::expected<TransitionResult, tolvane_store::StoreError> result) {
  if (!result) return std::unexpected(ApiError::from(result.error()));
  if (auto* refused = std::get_if<Rejected>(&*result)) {
    if (given && refused->stored_lease) return stale_lease(*given, id, *refused->stored_lease);
    return std::unexpected(runs::rejected("transition rejected: ", refused->reason, refused->current));
  }
  return http::Response::json(200, runs::run_json(std::get<Applied>(*result).run));
}

ApiResult transition(const StatePtr& state, http::Request& req) {
  auto body = http::json_record<TransitionBody>(req);
  if (!body) return std::move(body.error());
  const std::int64_t id = path_id(req);
  // The lease fence applies to callers that name a lease (engines); other API callers pass. The
  // lease is compared inside the transition's own write, so a hand-off in between is seen.
  const auto given = parse_lease(req.headers);
  TransitionBody& b = *body;
  auto proposed = tolvane_core::State::from_parts(b.type, std::move(b.name), std::move(b.message), std::move(b.details));
  return transition_answer(id, given, state->transition_run(id, std::move(proposed), b.force, given));
}

// Commands already waiting for the writer from which a transition is no longer queued from the
// I/O thread (queueing waits while the writer's channel is full).
constexpr std::size_t kQueuedWritesForWaiting = tolvane_store::writer::CHANNEL_CAPACITY / 2;
// The largest body read on the I/O thread; a larger one is read on the blocking pool.
constexpr std::size_t kBodyReadOnIo = 64 * 1024;

// Whether a route that does not wait for the store takes its waiting form for this request: the
// server state is gone, the body is too large to read on the I/O thread, or the writer's queue is
// long.
bool waits_for_store(const AppState* state, const http::Request& req) {
  return !state || req.body.size() > kBodyReadOnIo || state->store->write_queue() >= kQueuedWritesForWaiting;
}

// Where a route that does not wait for the store runs what follows the commit: on the blocking
// pool, through the relay of the responder's runtime (so the writer makes no wake-up call per
// command). A failure thrown there answers like the waiting form's handler.
AppState::Post relayed(PoolRelay::For& relays, const std::shared_ptr<http::Responder>& held) {
  return [relay = relays.get(held->runtime()), held](std::function<void()> fn) {
    relay->push([held, fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception& e) {
        held->send(http::Response::text(500, std::string("handler failed: ") + e.what()));
      } catch (...) {
        held->send(http::Response::text(500, "handler failed"));
      }
    });
  };
}

// The transition route. No thread waits for the store: the I/O thread reads the body and queues
// the write command, and after the commit a blocking-pool thread (reached through a PoolRelay, so
// the writer makes no wake-up call per command) runs what follows the change and answers, with
// the same answers as `transition`. A large body or a long writer queue takes the waiting form.
http::Handler transition_handler(std::weak_ptr<AppState> weak) {
  http::Handler waiting = blocking(with_state(weak, transition));
  auto relays = std::make_shared<PoolRelay::For>();
  return [weak, waiting, relays](http::RequestPtr req, http::Responder resp) {
    auto state = weak.lock();
    if (waits_for_store(state.get(), *req)) return waiting(std::move(req), std::move(resp));
    auto body = http::json_record<TransitionBody>(*req);
    if (!body) return resp.send(std::move(body.error()));
    const std::int64_t id = path_id(*req);
    const auto given = parse_lease(req->headers);
    TransitionBody& b = *body;
    auto proposed =
        tolvane_core::State::from_parts(b.type, std::move(b.name), std::move(b.message), std::move(b.details));
    auto held = std::make_shared<http::Responder>(std::move(resp));
    auto post = relayed(*relays, held);
    state->transition_run_then(id, std::move(proposed), b.force, given, std::move(post),
                               [held, id, given](std::expected<TransitionResult, tolvane_store::StoreError> result) {
                                 held->send(to_response(transition_answer(id, given, std::move(result))));
                               });
  };
}

// The creation route by flow id. The common request (no idempotency key, a flow without a
// unique-key option) waits on no thread: the I/O thread reads the body and queues the one write
// command of `runs::create_plain_then`, and after the commit a blocking-pool thread indexes,
// announces and queues the run and answers. Any other request, a large body, a long writer queue
// or a server stopping or resetting its database takes the waiting form, with the same answers
// in the same order (an unknown flow first, then the body's start and key, then the rest).
http::Handler create_for_flow_handler(std::weak_ptr<AppState> weak) {
  http::Handler waiting = blocking(with_state(weak, create_run_for_flow));
  auto relays = std::make_shared<PoolRelay::For>();
  return [weak, waiting, relays](http::RequestPtr req, http::Responder resp) {
    auto state = weak.lock();
    if (waits_for_store(state.get(), *req) || state->stopping.load() || state->resetting.load())
      return waiting(std::move(req), std::move(resp));
    auto body = http::json_record<CreateRunForFlowBody>(*req);
    if (!body) return resp.send(std::move(body.error()));
    auto start = runs::not_before(body->scheduled_time, body->delay);
    auto idem = runs::Idempotency::from_body(body->idempotency_key, body->idempotency_ttl);
    if (!start || !idem || *idem) return waiting(std::move(req), std::move(resp));
    runs::CreateRequest cr;
    cr.parameters = std::move(body->parameters);
    cr.name = std::move(body->name);
    cr.tags = std::move(body->tags);
    cr.created_by = auth::run_creator(req->user, "api");
    cr.not_before = *start;
    auto held = std::make_shared<http::Responder>(std::move(resp));
    auto post = relayed(*relays, held);
    runs::create_plain_then(state, path_id(*req), std::move(cr), std::move(post),
                            [held, weak, req](std::expected<std::optional<runs::Created>, ApiError> result) {
                              if (!result) return held->send(to_response(std::unexpected(std::move(result.error()))));
                              if (*result) return held->send(created_response((*result)->run, (*result)->conflict));
                              // A flow with a unique-key option: the full path, on this pool thread.
                              auto st = weak.lock();
                              if (!st) return held->send(to_response(std::unexpected(ApiError::unavailable("server is stopping"))));
                              held->send(to_response(create_run_for_flow(st, *req)));
                            });
  };
}

// POST /api/runs/{id}/cancel
ApiResult cancel(const StatePtr& state, http::Request& req) {
  TV_LET(auto run, load_run(state, path_id(req)));
  TV_LET(auto done, runs::cancel_inner(state, run));
  return http::Response::json(200, runs::run_json(done));
}

// POST /api/runs/{id}/retry
ApiResult retry(const StatePtr& state, http::Request& req) {
  std::string from = "failure";
  if (!http::no_body(req)) {
    auto body = http::json_record<RetryBody>(req);
    if (!body) return std::move(body.error());
    if (body->from) {
      const std::string_view t = tolvane_core::trim_white_space(*body->from);
      if (!t.empty()) from = std::string(t);
    }
  }
  TV_LET(auto run, load_run(state, path_id(req)));
  const std::string creator = req.user ? "user:" + *req.user : "retry:" + std::to_string(run.id);
  TV_LET(auto out, runs::retry_inner(state, run, from, creator));
  return http::Response::json(201, out.to_json());
}

// POST /api/runs/bulk
ApiResult bulk(const StatePtr& state, http::Request& req) {
  auto body = http::json_record<BulkBody>(req);
  if (!body) return std::move(body.error());
  BulkBody& b = *body;
  const std::string& action = b.action;
  if (action != "cancel" && action != "rerun" && action != "retry" && action != "delete")
    return std::unexpected(ApiError::unprocessable("action must be cancel, rerun, retry, or delete"));
  const bool dry_run = b.dry_run.value_or(true);

  tolvane_store::read::ListRunsFilter filter = b.filter;
  filter.sort = "created_asc";
  filter.limit = kBulkPage;
  filter.cursor.reset();
  std::vector<Run> gathered;
  while (true) {
    auto page = state->store->list_runs(filter);
    if (!page) return std::unexpected(ApiError::from(page.error()));
    for (auto& r : page->items) gathered.push_back(std::move(r));
    if (!page->next_cursor || gathered.size() >= kBulkCap) break;
    filter.cursor = page->next_cursor;
  }
  if (gathered.size() > kBulkCap) gathered.resize(kBulkCap);

  std::vector<const Run*> eligible;
  for (const auto& r : gathered) {
    const bool terminal = tolvane_core::is_terminal(r.state.type);
    if (action == "delete" || (action == "cancel" && !terminal) || ((action == "rerun" || action == "retry") && terminal))
      eligible.push_back(&r);
  }
  if (!dry_run) {
    const std::string rerun_creator = auth::run_creator(req.user, "bulk");
    for (const Run* r : eligible) {
      if (action == "cancel") {
        TV_TRY(runs::cancel_inner(state, *r));
      } else if (action == "delete") {
        TV_TRY(runs::delete_inner(state, *r));
      } else if (action == "retry") {
        const std::string creator = req.user ? "user:" + *req.user : "retry:" + std::to_string(r->id);
        TV_TRY(runs::retry_inner(state, *r, "failure", creator));
      } else {
        auto flow = state->store->get_flow(r->flow_id);
        if (!flow) return std::unexpected(ApiError::from(flow.error()));
        if (!*flow) continue;
        runs::CreateRequest cr;
        cr.flow = std::move(**flow);
        cr.parameters = r->parameters;
        cr.tags = r->tags;
        cr.created_by = rerun_creator;
        TV_TRY(runs::create_run_inner(state, std::move(cr)));
      }
    }
  }
  std::string out = json::write_to_string([&](json::Writer& w) {
    w.begin_object();
    w.field("action", action);
    w.field("dry_run", dry_run);
    w.field("matched", static_cast<std::uint64_t>(gathered.size()));
    w.field("affected", static_cast<std::uint64_t>(eligible.size()));
    w.end_object();
  });
  return http::Response::json(200, std::move(out));
}

// DELETE /api/runs/{id}
ApiResult delete_run(const StatePtr& state, http::Request& req) {
  TV_LET(auto run, load_run(state, path_id(req)));
  TV_TRY(runs::delete_inner(state, run));
  return http::Response::empty(204);
}

}  // namespace

void register_run_routes(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  std::weak_ptr<AppState> weak = state;
  auto route = [&](std::string_view method, std::string_view path, ApiResult (*fn)(const StatePtr&, http::Request&)) {
    handlers.set(method, path, blocking(with_state(weak, fn)));
  };
  route("POST", "/api/runs", create_run);
  handlers.set("POST", "/api/flows/{id}/runs", create_for_flow_handler(weak));
  handlers.set("POST", "/api/runs/{id}/transition", transition_handler(weak));
  route("POST", "/api/runs/{id}/cancel", cancel);
  route("POST", "/api/runs/{id}/retry", retry);
  route("POST", "/api/runs/bulk", bulk);
  route("DELETE", "/api/runs/{id}", delete_run);
}

}  // namespace tolvane_server::api
