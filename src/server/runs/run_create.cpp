#include "server/runs/run_create.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "core/expected.hpp"
#include "core/json/write.hpp"
#include "core/model/flow_options.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "core/unique.hpp"
#include "server/runs/dispatch.hpp"
#include "server/runs/run_commands.hpp"
#include "server/state.hpp"
#include "server/runs/validate.hpp"
#include "store/commands/commands.hpp"
#include "store/read/on_connection.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server::runs {

namespace json = tolvane_core::json;
using tolvane_core::Flow;
using tolvane_core::Run;
using tolvane_core::State;
using tolvane_core::StateType;
using tolvane_core::UniqueSpec;
using tolvane_store::writer::UniqueCheck;

namespace {

constexpr std::int64_t kLateAfter = 15'000'000;
constexpr std::int64_t kPrewarmBefore = 5'000'000;

constexpr std::array<const char*, 39> kAdjectives = {
    "amber",  "brave",  "calm",   "clever", "cosmic", "crisp",   "daring", "eager",  "fluent", "gentle",
    "golden", "humble", "jolly",  "keen",   "lively", "lucky",   "merry",  "mighty", "nimble", "noble",
    "patient", "polite", "proud", "quick",  "quiet",  "rapid",   "serene", "sharp",  "silent", "sleek",
    "smooth", "steady", "sturdy", "sunny",  "swift",  "tidy",    "vivid",  "witty",  "zesty"};
constexpr std::array<const char*, 41> kNouns = {
    "badger", "beetle", "bison",  "condor",  "cougar", "coyote", "crane",   "dolphin", "falcon",  "ferret", "finch",
    "gecko",  "heron",  "ibis",   "jackal",  "koala",  "lemur",  "lynx",    "macaw",   "marmot",  "meerkat", "narwhal",
    "newt",   "ocelot", "osprey", "otter",   "owl",    "panda",  "pelican", "puffin",  "quail",   "raven",  "salmon",
    "sparrow", "stork", "tapir",  "toucan",  "walrus", "weasel", "wombat",  "yak"};

static_assert(TakenPairs::kPairs == kAdjectives.size() * kNouns.size());

std::int64_t now() {
  const std::int64_t t = tolvane_core::now_micros();
  return t < 0 ? 0 : t;
}

// Seconds to microseconds, a negative (or NaN) count taken as zero.
std::int64_t nonneg_micros(std::optional<double> secs) {
  if (!secs || !(*secs > 0)) return 0;
  return tolvane_core::secs_to_micros(*secs);
}

std::string compact(const json::Value& v) { return json::to_string(v); }

json::Array string_array(const std::vector<std::string>& items) {
  json::Array a;
  for (const auto& s : items) a.push_back(json::Value(s));
  return a;
}

// Every property the parameters lack whose own schema declares a default gets a copy of it.
void fill_defaults(const json::Value& schema, json::Object& params) {
  const json::Object* s = schema.if_object();
  if (!s) return;
  auto p = s->find("properties");
  if (p == s->end() || !p->second.is_object()) return;
  for (const auto& [name, prop] : p->second.as_object()) {
    if (params.contains(name) || !prop.is_object()) continue;
    auto d = prop.as_object().find("default");
    if (d != prop.as_object().end()) params[name] = d->second;
  }
}

std::vector<std::string> merge_tags(const std::vector<std::string>& flow_tags, const std::vector<std::string>& own) {
  std::vector<std::string> out = flow_tags;
  for (const auto& t : own)
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  return out;
}

std::expected<Run, ApiError> read_back(const StatePtr& state, std::int64_t run_id) {
  auto r = state->store->get_run(run_id);
  if (!r) return std::unexpected(ApiError::from(r.error()));
  if (!*r) return std::unexpected(ApiError::internal("run vanished"));
  return std::move(**r);
}

// What the creation command leaves: the run as stored and the run event stored with it.
struct Inserted {
  std::optional<Run> run;  // none: the row could not be read back
  std::vector<tolvane_core::Event> events;
  std::optional<ActiveIndex::Created> created;  // the run's creation, under way in the index
};

// The insert with its admission check, the checkpoints a retry hands over, the run as stored and
// its run event ("run.scheduled"), on the writer's connection inside one write command, so one
// commit, whose reply means all of it is stored.
std::expected<Inserted, tolvane_store::StoreError> insert_on(tolvane_store::Connection& c, ActiveIndex& index,
                                                            const tolvane_store::writer::CreateRun& cr,
                                                            const std::optional<std::string>& checkpoints) {
  TV_LET(auto made, tolvane_store::writer::create_run(c, cr));
  // Stored before the run can be queued: an idle engine takes a queued run at once and reads
  // them with its work item.
  if (checkpoints) {
    TV_TRY(tolvane_store::writer::kv_set(c, "run.checkpoints:" + std::to_string(made.first), *checkpoints));
  }
  TV_LET(auto run, tolvane_store::read::run_on(c, made.first));
  Inserted out;
  if (!run) return out;
  out.events = AppState::store_run_events(c, *run);
  out.created.emplace(std::move(index.begin_creations({run->id}, run->state.type).front()));
  out.run = std::move(run);
  return out;
}

std::expected<Inserted, tolvane_store::StoreError> insert_run(const StatePtr& state,
                                                             const tolvane_store::writer::CreateRun& cr,
                                                             const std::optional<std::string>& checkpoints) {
  return state->store->write([&](tolvane_store::Connection& c) { return insert_on(c, state->index, cr, checkpoints); });
}

// The record to insert for a request whose parameters have passed validation and have their
// defaults.
tolvane_store::writer::CreateRun creation(const Flow& flow, const tolvane_core::FlowOptions& options,
                                          const CreateRequest& req, std::string name,
                                          std::optional<UniqueCheck> check, std::optional<std::int64_t> start) {
  tolvane_store::writer::CreateRun cr;
  cr.flow_id = flow.id;
  cr.name = std::move(name);
  cr.parameters = compact(json::Value(req.parameters));
  cr.tags = compact(json::Value(string_array(merge_tags(flow.tags, req.tags))));
  cr.created_by = req.created_by;
  cr.scheduled_time = start;
  cr.priority = options.priority;
  if (req.lineage) {
    cr.parent_run_id = req.lineage->first;
    cr.attempt = req.lineage->second;
  }
  cr.unique = std::move(check);
  cr.state = State::make(StateType::Scheduled);
  return cr;
}

// The name of a run that no run could be given a word pair for.
std::string fallback_name() { return "run-" + std::to_string(tolvane_core::now_micros()); }

// An adjective-noun name that no run carries yet, read on `c`: of 64 candidates, the first that
// is not known to be taken and that one read (which stops there) finds free; else the fall-back
// name. The candidates the read passed over, and the name chosen, are known to be taken after.
std::string free_name_on(tolvane_store::Connection& c, TakenPairs& taken) {
  std::uint64_t x = static_cast<std::uint64_t>(tolvane_core::now_micros()) ^
                    (static_cast<std::uint64_t>(static_cast<std::uint32_t>(::getpid())) << 32);
  std::vector<std::size_t> pairs;
  pairs.reserve(64);
  for (int round = 0; round < 64; ++round) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    pairs.push_back((x % kAdjectives.size()) * kNouns.size() + (x >> 16) % kNouns.size());
  }
  std::vector<std::size_t> open = taken.unknown(pairs);
  std::vector<std::string> candidates;
  candidates.reserve(open.size());
  for (std::size_t p : open) candidates.push_back(std::string(kAdjectives[p / kNouns.size()]) + "-" + kNouns[p % kNouns.size()]);
  auto free = tolvane_store::read::first_free_run_name_on(c, candidates);
  if (!free) return fallback_name();  // a failed read tells nothing of the pairs
  if (!*free) {
    taken.mark(open, open.size());
    return fallback_name();
  }
  taken.mark(open, **free + 1);
  return std::move(candidates[**free]);
}
// Checks the parameters against the flow's schema and completes them with its defaults; the
// refusal when they do not pass (nothing is completed then).
std::optional<std::string> complete_parameters(const Flow& flow, json::Object& parameters) {
  if (auto refusal = validate_parameters(flow.parameter_schema, json::Value(parameters))) return refusal;
  fill_defaults(flow.parameter_schema, parameters);
  return std::nullopt;
}

// Step 10: index, announce (the run, then its stored event), then time or queue the new run.
std::expected<Created, ApiError> admit_new(const StatePtr& state, const Flow& flow, Inserted inserted,
                                           std::optional<std::int64_t> start) {
  if (!inserted.run) return std::unexpected(ApiError::internal("run vanished"));
  Run& run = *inserted.run;
  state->index.insert_created(run, EngineKey::from_flow(flow), *inserted.created);
  state->publish_run(run, inserted.created->move);
  inserted.created.reset();
  for (auto& ev : inserted.events) state->after_event(std::move(ev));
  if (start && *start > tolvane_core::now_micros())
    arm_run(state, run.id, start.value());
  else
    dispatch::enqueue_run(state, run, flow);
  return Created{std::move(run), false};
}

}  // namespace

void TakenPairs::forget_if_old(std::chrono::steady_clock::time_point now) {
  const std::uint64_t deletions = tolvane_store::writer::run_deletions();
  if (deletions == deletions_ && now - since_ < kForgetAfter) return;
  taken_.reset();
  since_ = now;
  deletions_ = deletions;
}

std::vector<std::size_t> TakenPairs::unknown(const std::vector<std::size_t>& pairs) {
  std::lock_guard lock(mu_);
  forget_if_old(std::chrono::steady_clock::now());
  std::vector<std::size_t> out;
  out.reserve(pairs.size());
  for (std::size_t p : pairs)
    if (p < kPairs && !taken_.test(p)) out.push_back(p);
  return out;
}

void TakenPairs::mark(const std::vector<std::size_t>& pairs, std::size_t count) {
  std::lock_guard lock(mu_);
  forget_if_old(std::chrono::steady_clock::now());
  for (std::size_t i = 0; i < count && i < pairs.size(); ++i)
    if (pairs[i] < kPairs) taken_.set(pairs[i]);
}

std::expected<std::optional<Idempotency>, ApiError> Idempotency::from_body(const std::optional<std::string>& key,
                                                                          std::optional<double> ttl) {
  if (ttl && !(std::isfinite(*ttl) && *ttl > 0))
    return std::unexpected(ApiError::unprocessable("idempotency_ttl must be a positive number of seconds"));
  if (!key) return std::nullopt;
  const std::string_view trimmed = tolvane_core::trim_white_space(*key);
  if (trimmed.empty()) return std::nullopt;
  return Idempotency{std::string(trimmed), ttl};
}

std::expected<std::optional<std::int64_t>, ApiError> not_before(std::optional<std::int64_t> scheduled_time,
                                                                std::optional<double> delay) {
  if (scheduled_time && delay) return std::unexpected(ApiError::unprocessable("give scheduled_time or delay, not both"));
  if (scheduled_time) return *scheduled_time;
  if (!delay) return std::nullopt;
  if (!std::isfinite(*delay) || *delay < 0)  // -0.0 is not below 0
    return std::unexpected(ApiError::unprocessable("delay must be zero or more seconds"));
  return tolvane_core::sat_add(now(), tolvane_core::secs_to_micros(*delay));
}

std::string idempotency_key(std::int64_t flow_id, std::string_view key) {
  std::string out = "idem:flow:";
  out += std::to_string(flow_id);
  out += '|';
  out += key;
  return out;
}

std::optional<UniqueCheck> unique_check_for(const Flow& flow, const json::Object& parameters,
                                            const Idempotency* idempotency) {
  const std::int64_t t = now();
  if (idempotency) {
    const double ttl = idempotency->ttl.value_or(kIdempotencyTtl);
    return UniqueCheck{idempotency_key(flow.id, idempotency->key), {},
                       tolvane_core::sat_sub(t, tolvane_core::secs_to_micros(ttl))};
  }
  const auto options = tolvane_core::FlowOptions::from_map(flow.options);
  if (!options.unique) return std::nullopt;
  const UniqueSpec& spec = *options.unique;
  const std::string rendered = tolvane_core::render_key(spec.key, parameters);
  if (spec.on_conflict == "debounce" || spec.on_conflict == "throttle") {
    UniqueCheck c;
    c.key = "flow:" + std::to_string(flow.id) + "|" + rendered + "|";
    if (spec.on_conflict == "debounce") {
      c.states = {"Scheduled"};
    } else {
      c.since = spec.period ? tolvane_core::sat_sub(t, nonneg_micros(spec.period)) : t;
    }
    return c;
  }
  // unique_key holds a period below one microsecond at a one-microsecond bucket.
  return UniqueCheck{tolvane_core::unique_key(flow.id, rendered, spec.period, t), spec.counting_states(),
                     std::nullopt};
}

std::optional<std::int64_t> debounce_start(const std::optional<UniqueSpec>& spec) {
  if (!spec || spec->on_conflict != "debounce") return std::nullopt;
  return tolvane_core::sat_add(now(), nonneg_micros(spec->debounce));
}

Run debounce_holder(const StatePtr& state, Run holder, const json::Object& parameters, const UniqueSpec& spec) {
  if (holder.state.type != StateType::Scheduled || holder.engine_pid || spec.on_conflict != "debounce") return holder;
  const std::int64_t t = now();
  std::int64_t start = tolvane_core::sat_add(t, nonneg_micros(spec.debounce));
  if (spec.max_wait && *spec.max_wait > 0)
    start = std::min(start, tolvane_core::sat_add(holder.created_at, nonneg_micros(spec.max_wait)));
  auto changed = tolvane_store::reschedule_run(*state->store, holder.id, start, compact(json::Value(parameters)));
  if (!changed || !*changed) return holder;
  arm_run(state, holder.id, start);
  auto again = state->store->get_run(holder.id);
  if (!again || !*again) return holder;
  state->publish_run(**again);
  return std::move(**again);
}

std::string generate_name(tolvane_store::Store& store, TakenPairs& taken) {
  auto name = store.with_reader([&taken](tolvane_store::Connection& c) -> std::expected<std::string, tolvane_store::StoreError> {
    return free_name_on(c, taken);
  });
  return name ? std::move(*name) : fallback_name();
}

void arm_run(const StatePtr& state, std::int64_t run_id, std::int64_t due) {
  state->timer.remove_run_events(run_id);
  state->timer.push(due, TimerEvent{TimerKind::RunDue, run_id});
  state->timer.push(tolvane_core::sat_add(due, kLateAfter), TimerEvent{TimerKind::LateCheck, run_id});
  const std::int64_t prewarm = tolvane_core::sat_sub(due, kPrewarmBefore);
  if (tolvane_core::now_micros() < prewarm) state->timer.push(prewarm, TimerEvent{TimerKind::PreWarm, std::nullopt});
}

std::expected<Created, ApiError> create_run_checked(const StatePtr& state, CreateRequest req) {
  if (state->stopping.load()) return std::unexpected(ApiError::conflict(json::Value::object({{"error", "server is shutting down"}})));
  if (state->resetting.load())
    return std::unexpected(ApiError::unavailable("the database is being reset; try again in a moment"));

  const Flow& flow = req.flow;
  if (auto refusal = complete_parameters(flow, req.parameters)) return std::unexpected(ApiError::unprocessable(*refusal));
  const std::string name = req.name && !req.name->empty() ? *req.name : generate_name(*state->store, state->taken_names);

  const auto options = tolvane_core::FlowOptions::from_map(flow.options);
  const Idempotency* idem = req.idempotency ? &*req.idempotency : nullptr;
  auto check = unique_check_for(flow, req.parameters, idem);

  bool replace = false;
  std::optional<UniqueSpec> debounce;
  std::optional<std::int64_t> start = req.not_before;
  if (!idem && options.unique) {
    replace = options.unique->on_conflict == "replace";
    if (options.unique->on_conflict == "debounce") debounce = options.unique;
  }
  if (debounce) {
    const std::int64_t d = *debounce_start(debounce);
    start = start ? std::max(*start, d) : d;
  }

  const auto cr = creation(flow, options, req, name, std::move(check), start);

  auto inserted = insert_run(state, cr, req.checkpoints);
  if (inserted) return admit_new(state, flow, std::move(*inserted), start);
  const auto* conflict = inserted.error().get<tolvane_store::error::UniqueConflict>();
  if (!conflict) return std::unexpected(ApiError::from(inserted.error()));

  TV_LET(auto holder, read_back(state, conflict->existing));
  if (replace && !tolvane_core::is_terminal(holder.state.type)) {
    TV_LET(auto cancelled, cancel_inner(state, holder));
    if (!tolvane_core::is_terminal(cancelled.state.type)) return Created{std::move(cancelled), true};
    auto again = insert_run(state, cr, req.checkpoints);
    if (again) return admit_new(state, flow, std::move(*again), start);
    const auto* second = again.error().get<tolvane_store::error::UniqueConflict>();
    if (!second) return std::unexpected(ApiError::from(again.error()));
    TV_LET(auto other, read_back(state, second->existing));
    return Created{std::move(other), true};
  }
  if (debounce) return Created{debounce_holder(state, std::move(holder), req.parameters, *debounce), true};
  return Created{std::move(holder), true};
}

namespace {

// What the one write command of a plain creation found and did.
struct PlainWrite {
  std::optional<Flow> flow;            // none: no flow has the id
  bool full_path = false;              // the flow has a unique-key option: nothing written
  std::optional<std::string> refusal;  // the parameters failed validation: nothing written
  Inserted inserted;
};

}  // namespace

void create_plain_then(const StatePtr& state, std::int64_t flow_id, CreateRequest req, Post post, PlainDone done) {
  const std::optional<std::int64_t> start = req.not_before;
  // The reads the creation needs (the flow, the free name) are made on the writer's connection,
  // whose pages are at hand, and answer for the moment of the insert itself.
  // The index outlives the command: the answer's callback, sent with it, holds the state.
  auto command = [flow_id, index = &state->index, taken = &state->taken_names, req = std::move(req)](
                     tolvane_store::Connection& c) mutable -> std::expected<PlainWrite, tolvane_store::StoreError> {
    PlainWrite out;
    TV_LET(auto flow, tolvane_store::read::flow_on(c, flow_id));
    if (!flow) return out;
    out.flow = std::move(*flow);
    const Flow& f = *out.flow;
    const auto options = tolvane_core::FlowOptions::from_map(f.options);
    if (options.unique) {
      out.full_path = true;
      return out;
    }
    if ((out.refusal = complete_parameters(f, req.parameters))) return out;
    std::string name = req.name && !req.name->empty() ? *req.name : free_name_on(c, *taken);
    TV_LET(auto inserted, insert_on(c, *index, creation(f, options, req, std::move(name), std::nullopt, req.not_before),
                                    req.checkpoints));
    out.inserted = std::move(inserted);
    return out;
  };
  // The writer only hands the committed result on; what follows runs where `post` puts it.
  state->store->submit(std::move(command), [state, start, post = std::move(post), done = std::move(done)](
                                               std::expected<PlainWrite, tolvane_store::StoreError> written) mutable {
    auto held = std::make_shared<std::expected<PlainWrite, tolvane_store::StoreError>>(std::move(written));
    post([state, start, held, done = std::move(done)] {
      if (!*held) return done(std::unexpected(ApiError::from(held->error())));
      PlainWrite& w = **held;
      if (!w.flow) return done(std::unexpected(ApiError::not_found("flow not found")));
      if (w.full_path) return done(std::optional<Created>());
      if (w.refusal) return done(std::unexpected(ApiError::unprocessable(*w.refusal)));
      auto created = admit_new(state, *w.flow, std::move(w.inserted), start);
      if (!created) return done(std::unexpected(std::move(created.error())));
      done(std::optional<Created>(std::move(*created)));
    });
  });
}

std::expected<Created, ApiError> create_run_inner(const StatePtr& state, CreateRequest request) {
  request.idempotency.reset();
  return create_run_checked(state, std::move(request));
}

std::string run_json(const Run& run) {
  // A run's record is one to two kilobytes: one buffer of that size instead of a string that
  // doubles its way there.
  return json::write_to_string([&](json::Writer& w) {
    w.reserve(2048);
    w.value(run);
  });
}

}  // namespace tolvane_server::runs
