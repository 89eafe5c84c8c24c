// The variable endpoints: list, create (409 for an existing name unless "overwrite"), read (with
// a secret's stored text or its value in the clear on request), change and delete. The
// operations themselves live in server/variables/.
#include <string>
#include <vector>

#include "core/expected.hpp"
#include "core/json/read.hpp"
#include "core/json/write.hpp"
#include "server/api/error.hpp"
#include "server/api/families.hpp"
#include "server/api/reads.hpp"
#include "server/api/router.hpp"
#include "server/http/extract.hpp"
#include "server/state.hpp"
#include "server/variables/variables.hpp"
#include "store/store.hpp"

namespace tolvane_server::api {

namespace json = tolvane_core::json;

// The defaults are what a body gets when it leaves out an optional key: no tags, not secret, and
// no overwriting.
struct VariableBody {
  std::string name;
  json::Value value;
  std::vector<std::string> tags;
  bool secret = false;
  bool overwrite = false;
};

// The optionals separate a key left out from one that was sent: "secret": false is a given value,
// and an empty tags list is different from no tags key.
struct VariablePatch {
  std::optional<json::Value> value;  // null counts as left out
  std::optional<std::vector<std::string>> tags;
  std::optional<bool> secret;
};

// Only name and value are required. {"name": "a", "value": 1} is accepted and keeps the defaults
// for the other three.
void read_json(json::Reader& r, VariableBody& out) {
  using B = VariableBody;
  static const json::Record<B> rec("VariableBody", {
                                                       json::field<&B::name>("name", json::required),
                                                       json::field<&B::value>("value", json::required),
                                                       json::field<&B::tags>("tags"),
                                                       json::field<&B::secret>("secret"),
                                                       json::field<&B::overwrite>("overwrite"),
                                                   });
  r.read_record(rec, out);
}

// No field is required, so {} is a valid patch with all three members empty.
void read_json(json::Reader& r, VariablePatch& out) {
  using B = VariablePatch;
  static const json::Record<B> rec("VariablePatch", {
                                                        json::field<&B::value>("value"),
                                                        json::field<&B::tags>("tags"),
                                                        json::field<&B::secret>("secret"),
                                                    });
  r.read_record(rec, out);
}

namespace {

using StatePtr = std::shared_ptr<AppState>;

// Shared by create (201) and patch (200), so both answer with the row in the same form.
http::Response row_answer(int status, const tolvane_core::VariableRow& row) {
  return http::Response::json(status, json::write_to_string([&](json::Writer& w) { w.value(row); }));
}

std::string path_name(const http::Request& req) { return std::string(req.param("name").value_or("")); }

// Only the exact words true and false are accepted, and a missing parameter counts as false. So
// raw=1 or raw=TRUE is refused with "raw: provided string was not `true` or `false`".
std::expected<bool, http::Response> query_bool(std::string_view key, const std::optional<std::string>& v) {
  if (!v) return false;
  if (*v == "true") return true;
  if (*v == "false") return false;
  return std::unexpected(
      http::refuse_query(std::string(key) + ": provided string was not `true` or `false`"));
}

ApiResult list_variables(const StatePtr& state, http::Request&) {
  auto rows = state->store->list_variables();
  if (!rows) return std::unexpected(ApiError::from(rows.error()));
  return http::Response::json(200, json::write_to_string([&](json::Writer& w) { w.value(*rows); }));
}

// Checks run from cheapest to dearest: the body's shape, the name rule, then the lookup of an
// existing name. The variable is set only when all have passed. The answer is 201 even when
// "overwrite" replaces an existing variable.
ApiResult create_variable(const StatePtr& state, http::Request& req) {
  auto body = http::json_record<VariableBody>(req);
  if (!body) return std::move(body.error());
  VariableBody& b = *body;
  if (!variables::valid_name(b.name))
    return std::unexpected(ApiError::unprocessable(std::string(variables::kNameRule)));
  // With "overwrite" the lookup is skipped altogether. Otherwise a failed lookup is reported as a
  // store error, and a row that was found gives the conflict.
  if (!b.overwrite) {
    auto existing = state->store->get_variable(b.name);
    if (!existing) return std::unexpected(ApiError::from(existing.error()));
    if (*existing)
      return std::unexpected(ApiError::conflict(json::Value::object({{"error", "variable " + b.name + " exists"}})));
  }
  TV_LET(auto row, variables::set_variable_inner(*state, b.name, b.value, b.tags, b.secret));
  return row_answer(201, row);
}

ApiResult get_variable(const StatePtr& state, http::Request& req) {
  // The order here fixes the positions in the parsed query: (*q)[0] is raw and (*q)[1] is decrypt.
  // Change both places together.
  static constexpr std::string_view keys[] = {"raw", "decrypt"};
  auto q = declared_query(req, keys);
  if (!q) return std::move(q.error());
  auto raw = query_bool("raw", (*q)[0]);
  if (!raw) return std::move(raw.error());
  auto decrypt = query_bool("decrypt", (*q)[1]);
  if (!decrypt) return std::move(decrypt.error());

  // The caller flag is true when the request presented a token or has a user. It is only passed
  // on; the handler does not decide by it what may be shown.
  variables::Caller caller{req.token_presented || req.user.has_value()};
  TV_LET(auto got, variables::get(*state, path_name(req), *raw, *decrypt, caller));
  std::string out = json::write_to_string([&](json::Writer& w) {
    const auto& v = got.row;
    w.begin_object();
    w.field("name", v.name);
    w.field("value", v.value);
    w.field("tags", v.tags);
    w.field("secret", v.secret);
    w.field("created_at", v.created_at);
    w.field("updated_at", v.updated_at);
    // These two keys are present only when variables::get filled them in, so an ordinary read has
    // six keys and one with both has eight.
    if (got.raw) w.field("raw", *got.raw);
    if (got.plain) w.field("plain", *got.plain);
    w.end_object();
  });
  return http::Response::json(200, std::move(out));
}

// Follows the same path as create, but without a name check or existence lookup of its own: the
// name comes from the path and variables::patch receives it as it is.
ApiResult patch_variable(const StatePtr& state, http::Request& req) {
  auto body = http::json_record<VariablePatch>(req);
  if (!body) return std::move(body.error());
  // Value and tags are moved out of the body, so `body` must not be read for them after this line.
  variables::Patch p{std::move(body->value), std::move(body->tags), body->secret};
  variables::Caller caller{req.token_presented || req.user.has_value()};
  TV_LET(auto row, variables::patch(*state, path_name(req), p, caller));
  return row_answer(200, row);
}

// Success has nothing to show and answers 204 with an empty body; a failed removal leaves through
// TV_TRY before that.
ApiResult delete_variable(const StatePtr& state, http::Request& req) {
  TV_TRY(variables::remove(*state, path_name(req)));
  return http::Response::empty(204);
}

}  // namespace

void register_variable_routes(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  std::weak_ptr<AppState> weak = state;
  // The lambda captures by reference, so it may be used only while this function runs. What it
  // registers works from the weak pointer, which leaves the lifetime of AppState to its owner.
  auto route = [&](std::string_view method, std::string_view path, ApiResult (*fn)(const StatePtr&, http::Request&)) {
    handlers.set(method, path, blocking_with_state(weak, fn));
  };
  route("GET", "/api/variables", list_variables);
  route("POST", "/api/variables", create_variable);
  route("GET", "/api/variables/{name}", get_variable);
  route("PATCH", "/api/variables/{name}", patch_variable);
  route("DELETE", "/api/variables/{name}", delete_variable);
}

}  // namespace tolvane_server::api
