// The rule endpoints: creation, change, reads, deletion, firings, expectations and the dry run.
//
// Rule reads come from the rules runtime's in-memory rule set; every rule write reloads it before
// the answer, so an answer shows what the runtime acts on.
#include <algorithm>
#include <array>
#include <string>

#include "core/json/read.hpp"
#include "core/json/write.hpp"
#include "core/model/rule_action.hpp"
#include "core/model/rule_spec.hpp"
#include "core/time.hpp"
#include "rules/validation.hpp"
#include "server/api/error.hpp"
#include "server/api/families.hpp"
#include "server/api/reads.hpp"
#include "server/api/router.hpp"
#include "server/http/extract.hpp"
#include "server/rules/runtime.hpp"
#include "server/runs/waits.hpp"
#include "server/state.hpp"
#include "store/read/records.hpp"
#include "store/row.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server::api {

namespace json = tolvane_core::json;
using http::Response;
using tolvane_core::RuleRow;
using tolvane_core::RuleSpec;
using StatePtr = std::shared_ptr<AppState>;

namespace rule_endpoints {
namespace {

ApiError store_error(const tolvane_store::StoreError& e) { return waits::api_error(e); }

template <class T>
std::string compact(const T& v) {
  return json::write_to_string([&](json::Writer& w) { w.value(v); });
}

std::int64_t path_id(const http::Request& req) { return req.int_param("id").value_or(0); }

rules::RulesState* rule_set(const AppState& state) { return rules::rules_of(state); }

std::optional<RuleRow> loaded_rule(const AppState& state, std::int64_t id) {
  auto* rs = rule_set(state);
  if (!rs) return std::nullopt;
  return rs->get(id);
}

constexpr std::array<std::string_view, 10> kSpecKeys = {"when",      "do",         "once",   "cooldown_seconds",
                                                        "max_per_minute", "allow_self", "after_consecutive",
                                                        "unless",    "within",     "at"};

bool is_spec_key(std::string_view k) {
  for (auto s : kSpecKeys)
    if (s == k) return true;
  return false;
}

struct RuleBody {
  std::string name;
  bool enabled = true;
  RuleSpec spec;
};

// The body is one object: `name` and `enabled` are read in place; the rule's own keys (when, do,
// guards) are collected as they stand (a key given twice kept twice) and read into the RuleSpec
// after the whole object, so a repeated key anywhere in it is refused as a duplicate field, and an
// error inside the RuleSpec carries the position of the body's end and no key path.
void read_json(json::Reader& r, RuleBody& out) {
  static const json::Record<RuleBody> rec("RuleBody",
                                          {
                                              json::field<&RuleBody::name>("name", json::required),
                                              json::field<&RuleBody::enabled>("enabled"),
                                          },
                                          json::RecordOptions{.positional = false});
  std::vector<json::Content::Entry> rest;
  r.read_record(rec, out, &rest);
  std::vector<json::Content::Entry> spec;
  for (auto& [k, v] : rest) {
    if (!is_spec_key(k)) continue;
    if ((k == "unless" || k == "within" || k == "at") && v.is_null()) continue;
    spec.emplace_back(std::move(k), std::move(v));
  }
  auto parsed = json::read_content<RuleSpec>(json::Content::object(std::move(spec)));
  if (!parsed) r.fail(std::move(parsed.error()));
  out.spec = std::move(*parsed);
}

// The change body: every key optional; for `unless`, `within` and `at` a null removes the part
// (absent, null and a value kept apart). Also the values in key order as an array.
struct RulePatch {
  std::optional<std::string> name;
  std::optional<bool> enabled;
  std::optional<tolvane_core::RuleMatch> when;
  std::optional<std::vector<tolvane_core::RuleAction>> actions;
  std::optional<std::string> once;
  std::optional<double> cooldown;
  std::optional<std::int64_t> per_minute;
  std::optional<bool> allow_self;
  std::optional<std::optional<tolvane_core::RuleMatch>> unless;
  std::optional<std::optional<double>> within;
  std::optional<std::optional<tolvane_core::RuleClock>> at;
};

void read_json(json::Reader& r, RulePatch& out) {
  using P = RulePatch;
  static const json::Record<P> rec("RulePatch", {
                                                    json::field<&P::name>("name"),
                                                    json::field<&P::enabled>("enabled"),
                                                    json::field<&P::when>("when"),
                                                    json::field<&P::actions>("do"),
                                                    json::field<&P::once>("once"),
                                                    json::field<&P::cooldown>("cooldown_seconds"),
                                                    json::field<&P::per_minute>("max_per_minute"),
                                                    json::field<&P::allow_self>("allow_self"),
                                                    json::field<&P::unless>("unless"),
                                                    json::field<&P::within>("within"),
                                                    json::field<&P::at>("at"),
                                                });
  r.read_record(rec, out);
}

bool has_call(const std::vector<tolvane_core::RuleAction>& actions) {
  for (const auto& a : actions)
    if (a.kind == "call") return true;
  return false;
}

constexpr const char* kCallRefusal = "call actions are only available to code rules";

// The answer and stream form of one loaded rule; the stream shows action secrets masked.
void publish_rule(AppState& state, const RuleRow& row) {
  state.stream.publish("rule.updated", std::to_string(row.id), rules::masked_rule_json(row));
}

ApiResult create_rule(const StatePtr& state, const http::Request& req) {
  auto body = http::json_record<RuleBody>(req);
  if (!body) return std::move(body.error());
  if (auto bad = tolvane_rules::validate_spec(body->spec)) return std::unexpected(ApiError::unprocessable(*bad));
  if (has_call(body->spec.do_)) return std::unexpected(ApiError::unprocessable(kCallRefusal));
  tolvane_store::writer::RuleWrite w;
  w.name = body->name;
  w.enabled = body->enabled;
  w.source = "ui";
  w.spec = tolvane_core::rule_spec_to_json(body->spec);
  auto id = tolvane_store::upsert_rule(*state->store, w);
  if (!id) return std::unexpected(store_error(id.error()));
  rules::load(state);
  auto row = loaded_rule(*state, *id);
  if (!row) return std::unexpected(ApiError::internal("rule vanished"));
  publish_rule(*state, *row);
  return Response::json(201, compact(*row));
}

ApiResult patch_rule(const StatePtr& state, const http::Request& req) {
  // The body is read first, so a bad body is refused before the rule is looked up.
  auto patch = http::json_record<RulePatch>(req);
  if (!patch) return std::move(patch.error());
  RulePatch& p = *patch;
  const auto& name = p.name;
  const auto& enabled = p.enabled;
  const bool other_than_enabled = p.name || p.when || p.actions || p.once || p.cooldown || p.per_minute ||
                                  p.allow_self || p.unless || p.within || p.at;

  const std::int64_t id = path_id(req);
  auto current = loaded_rule(*state, id);
  if (!current) return std::unexpected(ApiError::not_found("rule not found"));
  if (current->source == "code" && other_than_enabled)
    return std::unexpected(
        ApiError::conflict(json::Value::object({{"error", "code rules are read-only; only enabled can change"}})));

  const bool switching_off = enabled && !*enabled && current->enabled;
  tolvane_store::writer::RuleWrite w;
  w.id = id;
  w.name = name.value_or(current->name);
  w.enabled = enabled.value_or(current->enabled);
  w.source = current->source;
  w.module = current->module;

  if (!other_than_enabled) {
    // Only the flag changes: the stored specification stays as it is, even one that no longer
    // validates or cannot be read, so such a rule can always be switched off.
    auto r = state->store->write([id, on = w.enabled](tolvane_store::Connection& c)
                                     -> std::expected<void, tolvane_store::StoreError> {
      auto st = c.prepare("UPDATE rule SET enabled = ?1, updated_at = ?2 WHERE id = ?3");
      if (!st) return std::unexpected(tolvane_store::StoreError(st.error()));
      if (auto b = st->bind_all(static_cast<std::int64_t>(on ? 1 : 0), tolvane_core::now_micros(), id); !b)
        return std::unexpected(tolvane_store::StoreError(b.error()));
      if (auto s = st->step(); !s) return std::unexpected(tolvane_store::StoreError(s.error()));
      return {};
    });
    if (!r) return std::unexpected(store_error(r.error()));
  } else {
    RuleSpec spec = current->spec;
    if (p.when) spec.when = std::move(*p.when);
    if (p.actions) spec.do_ = std::move(*p.actions);
    if (p.once) spec.once = std::move(*p.once);
    if (p.cooldown) spec.cooldown_seconds = *p.cooldown;
    if (p.per_minute) spec.max_per_minute = *p.per_minute;
    if (p.allow_self) spec.allow_self = *p.allow_self;
    if (p.unless) spec.unless = std::move(*p.unless);
    if (p.within) spec.within = *p.within;
    if (p.at) spec.at = std::move(*p.at);
    if (auto bad = tolvane_rules::validate_spec(spec)) return std::unexpected(ApiError::unprocessable(*bad));
    if (p.actions && has_call(spec.do_)) return std::unexpected(ApiError::unprocessable(kCallRefusal));
    w.spec = tolvane_core::rule_spec_to_json(spec);
    auto r = tolvane_store::upsert_rule(*state->store, w);
    if (!r) return std::unexpected(store_error(r.error()));
  }
  if (switching_off) {
    (void)tolvane_store::cancel_rule_expectations(*state->store, id);
    state->timer.remove_rule_clock(id);
  }
  rules::load(state);
  auto row = loaded_rule(*state, id);
  if (!row) return std::unexpected(ApiError::not_found("rule not found"));
  publish_rule(*state, *row);
  return Response::json(200, compact(*row));
}

ApiResult list_rules(const StatePtr& state) {
  auto* rs = rule_set(*state);
  json::Writer w;
  w.begin_array();
  if (rs)
    for (const auto& r : *rs->all()) w.value(*r);
  w.end_array();
  return Response::json(200, w.take());
}

ApiResult get_rule(const StatePtr& state, const http::Request& req) {
  auto row = loaded_rule(*state, path_id(req));
  if (!row) return std::unexpected(ApiError::not_found("rule not found"));
  return Response::json(200, compact(*row));
}

ApiResult delete_rule(const StatePtr& state, const http::Request& req) {
  const std::int64_t id = path_id(req);
  auto row = loaded_rule(*state, id);
  if (!row) return std::unexpected(ApiError::not_found("rule not found"));
  if (row->source == "code")
    return std::unexpected(
        ApiError::conflict(json::Value::object({{"error", "code rules are removed by deleting the decorator"}})));
  (void)tolvane_store::cancel_rule_expectations(*state->store, id);
  state->timer.remove_rule_clock(id);
  if (auto d = tolvane_store::delete_rule(*state->store, id); !d) return std::unexpected(store_error(d.error()));
  rules::load(state);
  state->stream.publish("rule.updated", std::to_string(id), json::Value::object({{"deleted", true}, {"id", id}}));
  return Response::empty(204);
}

ApiResult rule_firings(const StatePtr& state, const http::Request& req) {
  auto list = state->store->rule_firings(path_id(req), 200);
  if (!list) return std::unexpected(store_error(list.error()));
  return Response::json(200, compact(*list));
}

ApiResult rule_expectations(const StatePtr& state, const http::Request& req) {
  static constexpr std::array<std::string_view, 2> keys{"limit", "open"};
  auto q = declared_query(req, keys);
  if (!q) return std::move(q.error());
  std::uint64_t limit = 200;
  if ((*q)[0]) {
    auto v = query_u64("limit", *(*q)[0]);
    if (!v) return std::move(v.error());
    limit = *v;
  }
  bool open = true;
  if ((*q)[1]) {
    if (*(*q)[1] == "true") open = true;
    else if (*(*q)[1] == "false") open = false;
    else return http::refuse_query("open: invalid value: " + json::quoted(*(*q)[1]) + ", expected `true` or `false`");
  }
  limit = std::clamp<std::uint64_t>(limit, 1, 1000);
  const std::int64_t id = path_id(req);
  if (!loaded_rule(*state, id)) return std::unexpected(ApiError::not_found("rule not found"));
  auto rows = state->store->rule_expectations(id, open, static_cast<std::int64_t>(limit));
  if (!rows) return std::unexpected(store_error(rows.error()));
  return Response::json(200, compact(*rows));
}

ApiResult test_rule(const StatePtr& state, const http::Request& req) {
  auto row = loaded_rule(*state, path_id(req));
  if (!row) return std::unexpected(ApiError::not_found("rule not found"));
  auto r = rules::test_rule(state, *row);
  if (!r) return std::unexpected(ApiError::internal(r.error()));
  return Response::json(200, json::to_string(*r));
}


}  // namespace
}  // namespace rule_endpoints

void register_rule_routes(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  using namespace rule_endpoints;
  std::weak_ptr<AppState> weak = state;
  // Handlers hold the state weakly: the state owns the router that owns them.
  auto with = [weak](StateFn fn) { return with_state(weak, std::move(fn), kTheServerIsStopping); };
  handlers.set("GET", "/api/rules", immediate(with([](const StatePtr& s, http::Request&) { return list_rules(s); })));
  handlers.set("POST", "/api/rules", blocking_api(with(create_rule)));
  handlers.set("GET", "/api/rules/{id}", immediate(with(get_rule)));
  handlers.set("PATCH", "/api/rules/{id}", blocking_api(with(patch_rule)));
  handlers.set("DELETE", "/api/rules/{id}", blocking_api(with(delete_rule)));
  handlers.set("GET", "/api/rules/{id}/firings", immediate(with(rule_firings)));
  handlers.set("GET", "/api/rules/{id}/expectations", immediate(with(rule_expectations)));
  handlers.set("POST", "/api/rules/{id}/test", blocking_api(with(test_rule)));
}

}  // namespace tolvane_server::api
