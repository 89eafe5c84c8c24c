// A run's own data: its attributes (changed with a JSON merge patch) and the task state notes
// that a task keeps for its later attempts. Neither looks at the run's state or lease.
#include <string>
#include <utility>

#include "core/expected.hpp"
#include "core/json/parse.hpp"
#include "core/json/read.hpp"
#include "core/json/write.hpp"
#include "core/unicode.hpp"
#include "server/api/router.hpp"
#include "server/api/run_extras.hpp"
#include "server/api/run_query.hpp"
#include "server/http/extract.hpp"
#include "store/read/records.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server::api {

namespace json = tolvane_core::json;
using tolvane_core::Run;

namespace {

// Attribute names: one or more ASCII letters, digits or underscores (list filters build JSON
// paths from them, so nothing else may pass).
bool attribute_name(std::string_view k) {
  if (k.empty()) return false;
  // The unsigned type matters: `std::isalnum` is undefined for negative arguments, which a plain
  // `char` above 0x7F could give. The `< 0x80` test then refuses bytes that a locale might count
  // as letters, so `retry_2` passes while `a.b` and `é` do not.
  for (unsigned char c : k)
    if (!(std::isalnum(c) && c < 0x80) && c != '_') return false;
  return true;
}

// Checks the whole patch before the store is touched, so a refused patch changes nothing, then
// merges it and reads the run back for the answer.
std::expected<Run, ApiError> patch_attributes(const std::shared_ptr<AppState>& state, std::int64_t run_id,
                                              const json::Object& patch) {
  // Only the patch's top-level names are checked; keys inside nested objects pass as they are.
  for (const auto& [k, v] : patch)
    if (!attribute_name(k))
      return std::unexpected(ApiError::unprocessable("attribute names are letters, digits, and underscores"));
  std::string text = json::write_to_string([&](json::Writer& w) { w.value(patch); });
  // The bound is on this patch alone; the size of the merged attributes is not looked at here.
  if (text.size() > runs::MAX_ATTRIBUTES_BYTES) return std::unexpected(ApiError::unprocessable("attributes exceed 16 KB"));
  auto merged = tolvane_store::merge_run_attributes(*state->store, run_id, text);
  if (!merged) return std::unexpected(ApiError::from(merged.error()));
  if (!*merged) return std::unexpected(ApiError::not_found("run not found"));
  // The merge only tells whether the run was there, so the full row needs a second read. The run
  // can be deleted between the two calls, hence the second not-found check.
  auto run = state->store->get_run(run_id);
  if (!run) return std::unexpected(ApiError::from(run.error()));
  if (!*run) return std::unexpected(ApiError::not_found("run not found"));
  state->publish_run(**run);
  // Moving the run out has to come last, because `publish_run` still reads it.
  return std::move(**run);
}

// One body serves both writing and deleting a note. The flag is read from the JSON key `delete`,
// which is a C++ keyword and cannot name the field.
struct StateBody {
  std::string scope;
  std::string key;
  json::Value value;
  bool remove = false;
};
const json::Record<StateBody>& state_record() {
  // A function-local static is built once, on first use, and that first use may come from several
  // threads at a time.
  static const json::Record<StateBody> r("StateBody", {
                                                          json::field<&StateBody::scope>("scope"),
                                                          json::field<&StateBody::key>("key", json::required),
                                                          json::field<&StateBody::value>("value"),
                                                          json::field<&StateBody::remove>("delete"),
                                                      });
  return r;
}
void read_json(json::Reader& r, StateBody& out) { r.read_record(state_record(), out); }

// Keeps a store failure (the error) apart from an absent run (false), so callers can answer 404
// for the latter only.
std::expected<bool, ApiError> run_exists(tolvane_store::Store& store, std::int64_t run_id) {
  auto r = store.get_run(run_id);
  if (!r) return std::unexpected(ApiError::from(r.error()));
  return r->has_value();
}

// Notes are kept as JSON text. Text that does not parse is shown as a JSON string instead of
// failing the read: `{"a":1}` gives an object, `hello` gives `"hello"`.
json::Value stored_value(const std::string& text) {
  auto v = json::parse(text);
  return v ? std::move(*v) : json::Value(text);
}

ApiResult ok() { return http::Response::json(200, R"({"ok":true})"); }

ApiResult set_note(tolvane_store::Store& store, std::int64_t run_id, StateBody body) {
  // The trimmed key is the one checked, stored and deleted, so `" a "` and `"a"` name the same
  // note and a key of blanks is refused as empty.
  std::string key(tolvane_core::trim_white_space(body.key));
  if (key.empty() || key.size() > runs::MAX_NOTE_KEY_BYTES)
    return std::unexpected(ApiError::unprocessable("key must be 1 to 200 characters"));
  // The scope is taken untrimmed and may be empty; a body without one uses the empty scope, the
  // same default that `read_notes` applies.
  if (body.scope.size() > runs::MAX_NOTE_SCOPE_BYTES)
    return std::unexpected(ApiError::unprocessable("scope exceeds 4 KB"));
  // A delete returns from this branch before the value is looked at, so a value sent along with it
  // is ignored.
  if (body.remove) {
    if (auto d = tolvane_store::task_state_delete(store, run_id, body.scope, key); !d)
      return std::unexpected(ApiError::from(d.error()));
    // Only a store failure of the delete is looked at above; this lookup is what tells an unknown
    // run from a finished delete.
    TV_LET(auto exists, run_exists(store, run_id));
    if (!exists) return std::unexpected(ApiError::not_found("run not found"));
    return ok();
  }
  // The bound applies to the written JSON text, which is exactly what gets stored, so a string's
  // quotes and escapes count too.
  std::string text = json::to_string(body.value);
  if (text.size() > runs::MAX_NOTE_VALUE_BYTES) return std::unexpected(ApiError::unprocessable("value exceeds 64 KB"));
  auto set = tolvane_store::task_state_set(store, run_id, body.scope, key, text);
  if (!set) return std::unexpected(ApiError::from(set.error()));
  // Here the write itself reports a missing run, so no separate lookup is needed as in the delete
  // branch.
  if (!*set) return std::unexpected(ApiError::not_found("run not found"));
  return ok();
}

ApiResult read_notes(tolvane_store::Store& store, std::int64_t run_id, const http::QueryPairs& q) {
  // Without this check an unknown run could look like a run that has no notes.
  TV_LET(auto exists, run_exists(store, run_id));
  if (!exists) return std::unexpected(ApiError::not_found("run not found"));
  auto key = query::text(q, "key");
  // An empty `key=` counts as no key: the answer is then the list of the run's notes, and `scope`
  // is not read.
  if (key && !key->empty()) {
    auto scope = query::text(q, "scope").value_or("");
    auto got = store.task_state_get(run_id, scope, *key);
    if (!got) return std::unexpected(ApiError::from(got.error()));
    // An absent note and a stored null both show a null value; only `found` tells them apart.
    json::Value v = *got ? stored_value(**got) : json::Value(nullptr);
    std::string out = R"({"found":)";
    out += *got ? "true" : "false";
    out += R"(,"value":)";
    json::append_json(out, v);
    out += '}';
    return http::Response::json(200, std::move(out));
  }
  auto rows = store.task_state_list(run_id);
  if (!rows) return std::unexpected(ApiError::from(rows.error()));
  return http::Response::json(200, json::write_to_string([&](json::Writer& w) { w.value(*rows); }));
}

}  // namespace

namespace detail {

void register_run_note_routes(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  // The same handler is registered for PATCH and POST below, so both methods act alike.
  auto attributes = api::blocking([state](http::Request& req) -> ApiResult {
    auto patch = http::json_record<json::Object>(req);
    if (!patch) return std::move(patch.error());
    TV_LET(auto run, patch_attributes(state, path_id(req), *patch));
    return http::Response::json(200, json::write_to_string([&](json::Writer& w) { w.value(run); }));
  });
  handlers.set("PATCH", "/api/runs/{id}/attributes", attributes);
  handlers.set("POST", "/api/runs/{id}/attributes", attributes);

  handlers.set("GET", "/api/runs/{id}/state", api::blocking([state](http::Request& req) -> ApiResult {
    auto q = http::query_pairs(req);
    if (!q) return std::move(q.error());
    return read_notes(*state->store, path_id(req), *q);
  }));
  handlers.set("POST", "/api/runs/{id}/state", api::blocking([state](http::Request& req) -> ApiResult {
    auto body = http::json_record<StateBody>(req);
    if (!body) return std::move(body.error());
    return set_note(*state->store, path_id(req), std::move(*body));
  }));
}

}  // namespace detail

// The two halves are defined in separate source files and share no path, so their order does not
// matter.
void register_run_extras_routes(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  detail::register_run_wait_routes(handlers, state);
  detail::register_run_note_routes(handlers, state);
}

}  // namespace tolvane_server::api
