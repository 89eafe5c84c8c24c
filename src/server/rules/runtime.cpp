// The runtime object, rule loading, the reaction to recorded events, lapses and start-up.
#include "server/rules/runtime.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <ctime>

#include "core/events.hpp"
#include "core/json/write.hpp"
#include "core/schedule/calendar.hpp"
#include "core/schedule/schedule.hpp"
#include "core/time.hpp"
#include "rules/guards.hpp"
#include "server/rules/rule_dispatcher.hpp"
#include "server/runs/events.hpp"
#include "server/runs/waits.hpp"
#include "server/schedule/scheduler.hpp"
#include "server/state.hpp"
#include "server/timer.hpp"
#include "store/read/records.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server::rules {

namespace json = tolvane_core::json;
namespace sc = tolvane_core::schedule;
using tolvane_core::Event;
using tolvane_core::RuleRow;

// ---- The runtime object ----

RulesRuntime::RulesRuntime(std::shared_ptr<RuleDispatcher> dispatcher, PoolLimits limits)
    : dispatcher_(std::move(dispatcher)),
      firing_("tolvane-rules", limits.firing_threads, limits.firing_queue),
      actions_("tolvane-action", limits.action_threads, limits.action_queue),
      action_wait_(limits.action_wait) {}

// Joining here, in the destructor body, matters: members are destroyed in reverse order, so
// `stopped_` and `action_wait_` would go before the two pools whose threads may still read them.
RulesRuntime::~RulesRuntime() { stop(); }

std::shared_ptr<RuleDispatcher> RulesRuntime::dispatcher() const {
  std::shared_lock lk(dispatcher_mu_);
  return dispatcher_;
}

void RulesRuntime::set_dispatcher(std::shared_ptr<RuleDispatcher> d) {
  std::unique_lock lk(dispatcher_mu_);
  dispatcher_ = std::move(d);
}

void RulesRuntime::on_event(const std::shared_ptr<AppState>& state, const Event& event) {
  // The qualifier picks the free function; an unqualified name would find this member first.
  rules::on_event(state, event);
}

std::optional<RuleRow> RulesRuntime::rule(std::int64_t rule_id) { return rules_.get(rule_id); }

// The error text of `find_flow` is dropped, so an unknown flow and a failed lookup look the same
// to the caller.
std::optional<tolvane_core::Flow> RulesRuntime::flow_named(const StatePtr& state, const std::string& name,
                                                           const std::optional<std::string>& project) {
  auto f = find_flow(state, name, project);
  if (!f) return std::nullopt;
  return std::move(*f);
}

namespace {

// The one result of an action, handed from its thread to the waiting firing. A result that
// comes after the firing stopped waiting is kept here and dropped with the slot.
struct ActionSlot {
  // Guards `result` and `started`. Both the action thread and the waiting firing own the slot
  // through a shared pointer, so whichever finishes last frees it.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::expected<json::Value, std::string>> result;
  // Tells an action still in the queue from one under way. After a stop, the first may never
  // answer, while the second is still waited for.
  bool started = false;
};

}  // namespace

// Blocks the calling firing thread until the action answers, the wait limit passes, or a stop
// catches the action unstarted. All three end in a value or an error text. Time spent in the
// action queue counts towards the limit, since the clock starts right after the submit.
std::expected<json::Value, std::string> RulesRuntime::run_action(
    std::function<std::expected<json::Value, std::string>()> action) {
  auto slot = std::make_shared<ActionSlot>();
  // An action the firing stopped waiting for still runs: when it waited in the queue behind slow
  // ones, it starts once a thread frees, as an abandoned action on its own thread goes on to its
  // end. Only a stop of the runtime drops it unstarted.
  bool queued = actions_.submit([slot, action = std::move(action)] {
    {
      std::lock_guard lk(slot->mu);
      slot->started = true;
    }
    // Runs without the slot's mutex; holding it would keep the waiting firing from checking its
    // deadline or the stop flag.
    auto r = action();
    std::lock_guard lk(slot->mu);
    slot->result = std::move(r);
    slot->cv.notify_all();
  });
  if (!queued) return std::unexpected(std::string("cannot start the action: too many rule actions are under way"));
  std::unique_lock lk(slot->mu);
  // Looked at in slices: an action dropped by stop before it started never answers.
  const auto until = std::chrono::steady_clock::now() + action_wait_;
  while (!slot->result) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return std::unexpected(std::string(ACTION_TIMED_OUT));
    // Reading `started` under the mutex decides the case: a running action keeps the firing
    // waiting for its result even after a stop, up to the time limit.
    if (stopped_.load() && !slot->started)
      return std::unexpected(std::string("cannot start the action: the server is stopping"));
    // Sleeps for the shorter of the time left and 100 ms: with 40 ms left it sleeps 40 ms, with 3
    // s left 100 ms. The notify ends a sleep early, and a spurious wake-up only repeats the checks
    // above.
    slot->cv.wait_for(lk, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(100)));
  }
  return std::move(*slot->result);
}

bool RulesRuntime::wait_idle(std::chrono::milliseconds timeout) {
  // One deadline covers every round, so the whole call keeps to `timeout` instead of granting it
  // anew to each pool.
  auto until = std::chrono::steady_clock::now() + timeout;
  // A firing can queue actions and an action can record events that queue firings: settle both.
  for (int round = 0; round < 3; ++round) {
    auto left = [&] {
      // Clamped at zero: once the deadline has passed, the pools are asked for their present state
      // and not given a negative wait.
      return std::max(std::chrono::milliseconds(0),
                      std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    };
    if (!firing_.wait_idle(left())) return false;
    if (!actions_.wait_idle(left())) return false;
  }
  // An action finishing in the last round may have queued another firing, so both pools are looked
  // at once more without waiting. A chain of work longer than the rounds gives false.
  return firing_.wait_idle(std::chrono::milliseconds(0)) && actions_.wait_idle(std::chrono::milliseconds(0));
}

void RulesRuntime::stop() {
  // Set before the pools stop, so that a firing whose queued action is dropped sees the flag at
  // its next slice and gives up instead of waiting out the full limit.
  stopped_.store(true);
  firing_.stop();
  actions_.stop();
  // Actions first: a firing may be waiting for the one it queued.
  actions_.join();
  firing_.join();
}

// Only creates and registers the runtime. Rules come in with `load`, and open expectations and
// clock memory with `start`.
std::shared_ptr<RulesRuntime> install(AppState& state, std::shared_ptr<RuleDispatcher> dispatcher, PoolLimits limits) {
  auto rt = std::make_shared<RulesRuntime>(std::move(dispatcher), limits);
  state.set_rules(rt);
  return rt;
}

// The cast gives null both for no sink and for a sink of another type. The pointer owns nothing
// and must not outlive the state's hold on the sink.
RulesRuntime* runtime_of(const AppState& state) { return dynamic_cast<RulesRuntime*>(state.rules().get()); }

RulesState* rules_of(const AppState& state) {
  RulesRuntime* rt = runtime_of(state);
  return rt ? &rt->rules() : nullptr;
}

// ---- Loading ----

namespace {

sc::Schedule tick_schedule(const tolvane_core::RuleClock& at) { return sc::Schedule{sc::Cron{at.cron, at.tz, true}}; }

// The first tick strictly following the schedule's own notion of after `after`, in microseconds.
// Both layers of the result must hold a value; otherwise there is no tick to arm.
std::optional<std::int64_t> next_tick(const tolvane_core::RuleClock& at, std::int64_t after) {
  auto n = tick_schedule(at).next_after(sc::from_micros(after));
  if (!n || !*n) return std::nullopt;
  return sc::to_micros(**n);
}

// Both parts are needed: a rule with `at` but no `unless` is not clock-armed and gets no timer
// entry here.
bool is_clock_rule(const RuleRow& r) { return r.spec.unless && r.spec.at; }

}  // namespace

void load(const StatePtr& state) {
  RulesRuntime* rt = runtime_of(*state);
  if (!rt) return;
  auto rows = state->store->list_rules();
  std::vector<RuleRow> list = rows ? std::move(*rows) : std::vector<RuleRow>{};
  // Must come before the loop below, which moves the rows out of `list` and would leave the index
  // nothing to read.
  RuleIndex index = RuleIndex::build(list);
  auto snap = std::make_shared<RuleList>();
  snap->reserve(list.size());
  for (auto& r : list) snap->push_back(std::make_shared<const RuleRow>(std::move(r)));
  rt->rules().replace(std::move(index), snap);

  const std::int64_t now = tolvane_core::now_micros();
  for (const auto& r : *snap) {
    // Clock ticks are armed from the present moment, so loading does not queue ticks that passed
    // earlier. After a store error the list is empty and this loop arms nothing.
    if (!r->enabled || !is_clock_rule(*r)) continue;
    // A reload never duplicates a pending tick.
    if (state->timer.has_rule_clock(r->id)) continue;
    if (auto next = next_tick(*r->spec.at, now)) state->timer.push(*next, TimerEvent{TimerKind::RuleClock, r->id});
  }
}

// ---- Reaction to recorded events ----

RunContext context_for(const StatePtr& state, const Event& event) { return rules_clock::context_for(state, event); }

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Only a trailing star is special: "run.*" matches each name that begins with "run.", "*" matches
// every name, and a star elsewhere is compared as a plain character.
bool wait_pattern_matches(std::string_view pattern, std::string_view name) {
  if (!pattern.empty() && pattern.back() == '*') return starts_with(name, pattern.substr(0, pattern.size() - 1));
  return pattern == name;
}

// A wait's "match" entries against the event payload; a text entry also accepts the compact JSON
// text of a non-text payload value.
bool payload_accepts(const json::Value* match, const json::Object& payload) {
  // A missing or non-object `match` sets no condition, so the event name alone decides. Otherwise
  // every entry must be satisfied, and payload keys not mentioned in `match` are ignored.
  if (!match || !match->is_object()) return true;
  for (const auto& [k, v] : match->as_object()) {
    auto it = payload.find(k);
    if (it == payload.end()) return false;
    if (it->second == v) continue;
    // Lets a wait written with text meet a typed payload: "5" accepts the number 5 and "true"
    // accepts the boolean true.
    if (v.is_string() && !it->second.is_string() && json::to_string(it->second) == v.as_string()) continue;
    return false;
  }
  return true;
}

// Wakes each waiting run whose state details name this event and whose `match` accepts the
// payload. Candidates are checked without the lock first, so `ANSWER_LOCK` is taken just for the
// runs that fit.
void wake_waits(const StatePtr& state, const Event& event) {
  if (!state->index.has_waiting()) return;
  auto ids = state->index.waiting();
  if (ids.empty()) return;
  const json::Object payload = event.payload;
  std::optional<json::Value> answer;
  for (std::int64_t id : ids) {
    auto r = state->store->get_run(id);
    if (!r || !*r) continue;
    const tolvane_core::Run& run = **r;
    auto ev = run.state.details.find("event");
    if (ev == run.state.details.end() || !ev->second.is_string()) continue;
    if (!wait_pattern_matches(ev->second.as_string(), event.name)) continue;
    auto m = run.state.details.find("match");
    if (!payload_accepts(m == run.state.details.end() ? nullptr : &m->second, payload)) continue;
    // Built for the first fitting run and reused for the others, so an event that wakes nobody is
    // not serialized.
    if (!answer)
      answer = json::Value::object({{"event", json::build_value([&](json::ValueBuilder& b) { b.value(event); })}});
    std::lock_guard lk(waits::ANSWER_LOCK);
    // The run may have been answered or moved on since the first read. It is read again under the
    // lock and woken only if it is still paused with the same state timestamp; a run that paused
    // anew in between has a different wait.
    auto again = state->store->get_run(id);
    if (!again || !*again) continue;
    const auto& now = **again;
    if (now.state.type != tolvane_core::StateType::Paused || now.state.timestamp != run.state.timestamp) continue;
    best_effort("waking a run that waits for an event", waits::wake_locked(state, now, *answer));
  }
}

// The subject an expectation is filed under, such as "run:42" or "flow:7". The run wins over the
// flow, so an expectation armed by an event of run 42 is looked up for settling only by events
// that also resolve to run 42. Without a run or flow, nothing is settled or armed.
std::optional<std::string> expectation_key(const RunContext& ctx, const Event& event) {
  if (ctx.run) return "run:" + std::to_string(ctx.run->id);
  if (ctx.flow) return "flow:" + std::to_string(ctx.flow->id);
  if (event.flow_id) return "flow:" + std::to_string(*event.flow_id);
  return std::nullopt;
}

void settle_and_arm(const StatePtr& state, const Event& event, const RunContext& ctx, const RuleList& named) {
  // These events neither settle nor arm, which keeps an expectation's own events from arming
  // further expectations. They can still reach the plain rules in `on_event`.
  if (starts_with(event.name, "expectation.")) return;
  auto key = expectation_key(ctx, event);
  if (!key) return;
  for (const auto& rp : named) {
    const RuleRow& rule = *rp;
    if (!rule.enabled || !rule.spec.unless) continue;
    // Settling comes before arming: when one event matches both `unless` and `when`, it closes the
    // earlier expectations first and then opens a new one, so the disarm call does not run over
    // the one it is about to arm.
    if (tolvane_rules::matches(*rule.spec.unless, event, ctx)) {
      if (auto met = tolvane_store::disarm_expectations(*state->store, rule.id, *key, event.occurred)) {
        for (std::int64_t id : *met)
          state->stream.publish("expectation.met", std::to_string(id),
                                json::Value::object({{"id", id}, {"key", *key}, {"rule_id", rule.id}}));
      }
    }
    // Clock-armed rules stop here: events may settle their expectations, but arming is left to the
    // clock.
    if (rule.spec.at || !tolvane_rules::matches(rule.spec.when, event, ctx)) continue;
    // Stops a rule from watching runs it created itself, unless it allows that: a run created by
    // "rule:7" does not arm rule 7 but can arm rule 8.
    if (ctx.run && !rule.spec.allow_self && ctx.run->created_by == "rule:" + std::to_string(rule.id)) continue;
    // Counted from when the event occurred, not from now. An event at 1,000,000 µs with `within`
    // 30 gives 31,000,000 µs. Without `within` the deadline equals the event time, and a huge
    // value saturates instead of wrapping.
    const std::int64_t deadline =
        tolvane_core::sat_add(event.occurred, tolvane_core::secs_to_micros(rule.spec.within.value_or(0.0)));
    tolvane_store::writer::NewExpectation e;
    e.rule_id = rule.id;
    e.key = *key;
    e.run_id = ctx.run ? std::optional<std::int64_t>(ctx.run->id) : std::nullopt;
    if (ctx.run) e.flow_id = ctx.run->flow_id;
    else if (ctx.flow) e.flow_id = ctx.flow->id;
    else e.flow_id = event.flow_id;
    e.armed_at = event.occurred;
    e.deadline = deadline;
    auto id = tolvane_store::arm_expectation(*state->store, e);
    // Without a stored id there is nothing for a timer to refer to, so neither a timer entry nor a
    // message is made.
    if (!id) continue;
    state->timer.push(deadline, TimerEvent{TimerKind::ExpectationDue, *id});
    state->stream.publish("expectation.armed", std::to_string(*id),
                          json::Value::object({{"deadline", deadline},
                                               {"id", *id},
                                               {"key", *key},
                                               {"rule_id", rule.id},
                                               {"run_id", e.run_id ? json::Value(*e.run_id) : json::Value()}}));
  }
}

// One entry per action in rule order, so a rule with two actions yields indexes 0 and 1, both
// "suppressed".
json::Value suppressed_outcomes(const RuleRow& rule) {
  json::Array out;
  for (std::size_t i = 0; i < rule.spec.do_.size(); ++i)
    out.push_back(json::Value::object(
        {{"index", static_cast<std::int64_t>(i)}, {"kind", rule.spec.do_[i].kind}, {"status", "suppressed"}}));
  return json::Value(std::move(out));
}

// True only when a scheduler exists and its pause record asks for it; a pause without that flag
// lets rules fire.
bool rules_suppressed(const AppState& state) {
  Scheduler* s = scheduler_of(state);
  if (!s) return false;
  auto p = s->pause_record();
  return p && p->suppress_rules;
}

// Queues one firing batch: the rules fire one after the other on one firing thread. The batch
// holds the state weakly, so queued work never keeps a stopped server alive.
void queue_batch(const StatePtr& state, RulesRuntime& rt, std::vector<RuleRow> rules, Event event, RunContext ctx) {
  // Rules, event and context are captured by value, so a reload while the batch is queued does not
  // change what fires. Once the batch starts, the locked handle keeps the state alive until its
  // last rule is done.
  std::weak_ptr<AppState> weak = state;
  (void)rt.submit_firing([weak, rules = std::move(rules), event = std::move(event), ctx = std::move(ctx)] {
    auto st = weak.lock();
    if (!st) return;
    for (const auto& r : rules) fire(st, r, event, ctx);
  });
}

}  // namespace

void on_event(const StatePtr& state, const Event& event) {
  // Waits come first because they concern every event, including "rule." events and events of a
  // state with no rules runtime, which the returns below leave out.
  wake_waits(state, event);
  // Events of this family cannot settle, arm or fire, so a rule cannot be set off by rule events
  // in a loop.
  if (starts_with(event.name, "rule.")) return;
  RulesRuntime* rt = runtime_of(*state);
  if (!rt) return;
  // The candidates of the index whose event patterns name this event; the others can neither
  // settle, arm nor fire, so no run or flow is read for them.
  auto named = rt->rules().named(event.name);
  if (named->empty()) return;

  RunContext ctx = context_for(state, event);
  const std::int64_t now = tolvane_core::now_micros();
  // Done outside the guard mutex because it calls the store. Guards play no part in arming; a rule
  // with `unless` meets them in `lapse`.
  settle_and_arm(state, event, ctx, *named);

  std::vector<RuleRow> firing;
  // Check and record happen under one hold of the mutex. If it were released between them, two
  // events on different threads could both pass a limit that allows one firing.
  rt->rules().with_guards([&](auto& guards) {
    for (const auto& rp : *named) {
      const RuleRow& rule = *rp;
      if (rule.spec.unless) continue;
      if (!tolvane_rules::matches(rule.spec.when, event, ctx)) continue;
      // Creates an empty guard entry the first time a rule gets this far.
      auto& guard = guards[rule.id];
      // A true result means blocked. The rule is then skipped without being recorded, so a blocked
      // attempt is not counted as a firing.
      if (tolvane_rules::check_guards(rule, &event.payload, ctx, guard, now)) continue;
      tolvane_rules::GuardState::record(guard, ctx.run ? std::optional<std::int64_t>(ctx.run->id) : std::nullopt, now);
      firing.push_back(rule);
    }
    return 0;
  });
  if (firing.empty()) return;

  // Suppression is looked at after the guards, so a suppressed firing has already been recorded in
  // them. It leaves a firing record whose actions are all marked suppressed, and no action runs.
  if (rules_suppressed(*state)) {
    for (const auto& r : firing) {
      std::string text = json::to_string(suppressed_outcomes(r));
      best_effort("recording a rule firing",
                  tolvane_store::record_firing(*state->store, r.id, event.id,
                                               ctx.run ? std::optional<std::int64_t>(ctx.run->id) : std::nullopt,
                                               text));
    }
    return;
  }
  queue_batch(state, *rt, std::move(firing), event, std::move(ctx));
}

// ---- Lapses ----

void RulesRuntime::lapse(const StatePtr& state, const RuleRow& rule, const RunContext& context,
                         const std::optional<rules_clock::Expectation>& expectation) {
  const std::int64_t now = tolvane_core::now_micros();
  bool blocked = rules_.with_guards([&](auto& guards) {
    auto& guard = guards[rule.id];
    // There is no triggering payload at this point, hence the null. A blocked lapse stores no
    // event, publishes nothing and fires nothing.
    if (tolvane_rules::check_guards(rule, nullptr, context, guard, now)) return true;
    tolvane_rules::GuardState::record(guard, context.run ? std::optional<std::int64_t>(context.run->id) : std::nullopt,
                                      now);
    return false;
  });
  if (blocked) return;

  tolvane_store::writer::NewEvent ev;
  ev.name = "expectation.lapsed";
  ev.run_id = context.run ? std::optional<std::int64_t>(context.run->id) : std::nullopt;
  ev.flow_id = context.flow ? std::optional<std::int64_t>(context.flow->id) : std::nullopt;
  ev.resource = tolvane_core::Resource{"rule", std::to_string(rule.id), rule.name};
  if (context.run)
    ev.related.push_back(tolvane_core::Resource{"run", std::to_string(context.run->id), context.run->name});
  if (context.flow)
    ev.related.push_back(
        tolvane_core::Resource{"flow", context.flow->project + "/" + context.flow->name, context.flow->name});
  json::Array expected;
  if (rule.spec.unless)
    for (const auto& e : rule.spec.unless->events) expected.push_back(json::Value(e));
  json::Object payload;
  payload["armed_at"] = expectation ? json::Value(expectation->armed_at) : json::Value();
  // Without an expectation the moment of the lapse stands in for the deadline.
  payload["deadline"] = expectation ? json::Value(expectation->deadline) : json::Value(now);
  payload["expectation_id"] = expectation ? json::Value(expectation->id) : json::Value();
  payload["expected"] = json::Value(std::move(expected));
  payload["flow"] = context.flow ? json::Value(context.flow->name) : json::Value();
  payload["project"] = context.flow ? json::Value(context.flow->project) : json::Value();
  payload["rule"] = json::Value(rule.name);
  payload["rule_id"] = json::Value(rule.id);
  payload["run"] = context.run ? json::Value(context.run->id) : json::Value();
  payload["run_name"] = context.run ? json::Value(context.run->name) : json::Value();
  ev.payload = json::Value(std::move(payload));
  auto stored = tolvane_store::append_event(*state->store, std::move(ev));
  // The firing needs the stored event with its id, so a failed write ends the lapse here, although
  // the guard has already been recorded.
  if (!stored) return;
  Event event = std::move(stored->first);
  state->stream.publish_text("event.created", std::to_string(event.id),
                             json::write_sorted([&](json::PrettyWriter& w) { w.value(event); }));
  if (expectation)
    state->stream.publish(
        "expectation.lapsed", std::to_string(expectation->id),
        json::Value::object({{"event_id", event.id}, {"id", expectation->id}, {"rule_id", rule.id}}));
  queue_batch(state, *this, std::vector<RuleRow>{rule}, std::move(event), context);
}

// ---- Start-up ----

namespace {

// A signed 64-bit decimal text: an optional sign and digits only.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // A leading plus is left out because `from_chars` accepts a minus sign but no plus. The sign is
  // joined to the digits before parsing so that the lowest 64-bit value fits; larger magnitudes
  // are out of range and give none.
  std::string text = (neg ? "-" : "") + std::string(s);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string rfc3339_utc(std::int64_t micros) {
  std::int64_t secs = micros / 1'000'000;
  std::int64_t frac = micros % 1'000'000;
  // Division truncates towards zero, so times before 1970 need a borrow: -1 µs gives second 0 and
  // fraction -1, which becomes second -1 and fraction 999,999, printed as
  // 1969-12-31T23:59:59.999999+00:00.
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // Written with six digits, then stripped of trailing zeros: 500,000 µs becomes ".500000" and
  // then ".5". The fraction is not zero here, so stripping stops at a digit before it could reach
  // the dot.
  if (frac) {
    char f[16];
    std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "+00:00";
}

// Reads the rule snapshot, so `load` must have run before it for clock memory to be restored.
// Expectations come straight from the store and do not depend on the snapshot.
void start(const StatePtr& state) {
  RulesRuntime* rt = runtime_of(*state);
  if (!rt) return;
  const std::int64_t now = tolvane_core::now_micros();
  // A deadline that passed while the server was down is moved up to now, so it falls due at once;
  // a later one keeps its time.
  if (auto open = state->store->open_expectations())
    for (const auto& e : *open)
      state->timer.push(std::max(e.deadline, now), TimerEvent{TimerKind::ExpectationDue, e.id});

  Snapshot snap = rt->rules().all();
  for (const auto& rp : *snap) {
    const RuleRow& r = *rp;
    if (!r.enabled || !is_clock_rule(r)) continue;
    auto text = state->store->kv_get("rules.clock_last:" + std::to_string(r.id));
    // A failed read, a missing entry and, below, unreadable text all just skip the rule; its clock
    // memory is then left unset.
    if (!text || !*text) continue;
    auto last = parse_i64(**text);
    if (!last) continue;
    rt->rules().clocks().set(r.id, *last);
    // The first tick due after the remembered one. With hourly ticks, a last tick at 10:00 and a
    // start at 12:30, this is 11:00, which is in the past and so reported. Only that first missed
    // tick is named, and none is fired here.
    auto next = next_tick(*r.spec.at, *last);
    if (next && *next < now) {
      std::string line = "tolvane: rule " + tolvane_core::quoted_form(r.name) + " skipped clock tick(s) since " +
                         rfc3339_utc(*next) + " while the server was down\n";
      std::fputs(line.c_str(), stderr);
    }
  }
}

void emit_registered_flows(const StatePtr& state) {
  auto flows = state->store->list_flows_filtered(std::nullopt, std::nullopt);
  if (!flows) return;
  std::vector<events::FlowView> views;
  for (const auto& f : *flows) views.push_back({f.id, f.name, f.module, f.project});
  // Adapts the emitter to the state's event recording, so these events are recorded like others;
  // the last argument below restricts them to live flows.
  events::EventSink sink = [&](std::string_view name, std::optional<std::int64_t> run_id,
                               std::optional<std::int64_t> flow_id, json::Value payload) {
    best_effort("recording an event", state->record_event(name, run_id, flow_id, std::move(payload)));
  };
  events::emit_registered_flows(sink, views, [&](std::int64_t id) { return state->is_live(id); });
}

}  // namespace tolvane_server::rules
