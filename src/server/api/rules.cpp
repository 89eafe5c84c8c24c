// The rule endpoints: creation, change, reads, deletion, firings, expectations and the dry run.
//
// Rule reads come from the rules runtime's in-memory rule set; every rule write reloads it before
// the answer, so an answer shows what the runtime acts on.
#include <algorithm>
#include <array>
#include <string>

#include "core/expected.hpp"
#include "core/json/read.hpp"
#include "core/json/write.hpp"
#include "core/model/rule_spec.hpp"
#include "server/api/error.hpp"
#include "server/api/families.hpp"
#include "server/api/reads.hpp"
#include "server/api/router.hpp"
#include "server/http/extract.hpp"
#include "server/rules/edit.hpp"
#include "server/rules/runtime.hpp"
#include "server/state.hpp"
#include "store/read/records.hpp"
#include "store/row.hpp"
#include "store/store.hpp"

namespace tolvane_server::api {

namespace json = tolvane_core::json;
using http::Response;
using tolvane_core::RuleRow;
using StatePtr = std::shared_ptr<AppState>;

namespace rule_endpoints {
namespace {

template <class T>
std::string compact(const T& v) {
  return json::write_to_string([&](json::Writer& w) { w.value(v); });
}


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

}  // namespace
}  // namespace rule_endpoints
}  // namespace tolvane_server::api

namespace tolvane_server::rules {

// The body is one object: `name` and `enabled` are read in place; the rule's own keys (when, do,
// guards) are collected as they stand (a key given twice kept twice) and read into the RuleSpec
// after the whole object, so a repeated key anywhere in it is refused as a duplicate field, and an
// error inside the RuleSpec carries the position of the body's end and no key path.
void read_json(tolvane_core::json::Reader& r, NewRule& out) {
  namespace json = tolvane_core::json;
  using api::rule_endpoints::is_spec_key;
  static const json::Record<NewRule> rec("RuleBody",
                                         {
                                             json::field<&NewRule::name>("name", json::required),
                                             json::field<&NewRule::enabled>("enabled"),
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
  auto parsed = json::read_content<tolvane_core::RuleSpec>(json::Content::object(std::move(spec)));
  if (!parsed) r.fail(std::move(parsed.error()));
  out.spec = std::move(*parsed);
}

// The change body: every key optional; for `unless`, `within` and `at` a null removes the part.
// Also the values in key order as an array.
void read_json(tolvane_core::json::Reader& r, RulePatch& out) {
  namespace json = tolvane_core::json;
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

}  // namespace tolvane_server::rules

namespace tolvane_server::api {
namespace rule_endpoints {
namespace {

ApiResult create_rule(const StatePtr& state, const http::Request& req) {
  auto body = http::json_record<rules::NewRule>(req);
  if (!body) return std::move(body.error());
  TV_LET(auto row, rules::create_rule(state, std::move(*body)));
  return Response::json(201, compact(row));
}

ApiResult patch_rule(const StatePtr& state, const http::Request& req) {
  // The body is read first, so a bad body is refused before the rule is looked up.
  auto patch = http::json_record<rules::RulePatch>(req);
  if (!patch) return std::move(patch.error());
  TV_LET(auto row, rules::patch_rule(state, path_id(req), std::move(*patch)));
  return Response::json(200, compact(row));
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
  TV_TRY(rules::delete_rule(state, path_id(req)));
  return Response::empty(204);
}

ApiResult rule_firings(const StatePtr& state, const http::Request& req) {
  auto list = state->store->rule_firings(path_id(req), 200);
  if (!list) return std::unexpected(ApiError::from(list.error()));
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
  if (!rows) return std::unexpected(ApiError::from(rows.error()));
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
