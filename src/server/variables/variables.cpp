/*
 * Turns variable values into stored text and back, and carries out the reads and writes behind
 * them. A write goes through store_value, which serializes, checks the size and seals a secret,
 * then through write_and_publish, so the answer and the live event both come from the row the
 * store holds. A read loads the row together with its stored text and decrypts only after
 * may_reveal has agreed. Failures travel back as ApiError values, and a failed step ends the
 * operation before anything is published.
 */
#include "server/variables/variables.hpp"

#include "core/expected.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "server/state.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server::variables {

namespace json = tolvane_core::json;
using tolvane_core::VariableRow;

namespace {

ApiError not_found() { return ApiError::not_found("variable not found"); }

// The store takes tags as one text, a JSON array: no tags give `[]`, not an empty text.
std::string tags_text(const std::vector<std::string>& tags) {
  return json::write_to_string([&](json::Writer& w) { w.value(tags); });
}

// A stored or decrypted text read back as JSON; a text that is not JSON becomes a string.
json::Value as_value(const std::string& text) {
  // The text `12` comes back as the number 12, while a bare `hello` does not parse and comes back
  // as the string "hello".
  auto v = json::parse(text);
  return v ? std::move(*v) : json::Value(text);
}

// Does not ask who is calling: both callers run may_reveal first, and a new caller must do the
// same.
std::expected<json::Value, ApiError> decrypt_value(const AppState& state, const std::string& stored) {
  auto plain = tolvane_store::secrets::decrypt(state.store->home(), stored);
  if (!plain) return std::unexpected(ApiError::internal(plain.error().message()));
  return as_value(*plain);
}

// A secret's value in the clear goes only to a server with an API token, and only to a request
// that presented a credential itself (a caller let in by its transport alone did not).
std::expected<void, ApiError> may_reveal(const AppState& state, const Caller& caller) {
  // Checked before the caller, so a server without a token refuses even a request that proved a
  // credential.
  if (!state.config.token)
    return std::unexpected(ApiError::forbidden("decrypted secrets are served only by a server with a token"));
  if (!caller.proved_credential)
    return std::unexpected(
        ApiError::forbidden("decrypted secrets are served only to a request that presents the API token"));
  return {};
}

using Stored = std::pair<VariableRow, std::string>;

// Two layers of result: the outer error is a failed store read, an empty optional inside means no
// such variable. Callers turn the empty one into a 404 or an internal error.
std::expected<std::optional<Stored>, ApiError> load(AppState& state, std::string_view name) {
  auto got = state.store->get_variable(name);
  if (!got) return std::unexpected(ApiError::from(got.error()));
  return std::move(*got);
}

// Writes the stored form, reads the row back and announces it.
std::expected<VariableRow, ApiError> write_and_publish(AppState& state, std::string_view name,
                                                       const std::string& stored, const std::string& tags,
                                                       bool secret) {
  auto written = tolvane_store::set_variable(*state.store, name, stored, tags, secret);
  if (!written) return std::unexpected(ApiError::from(written.error()));
  // If the row is gone by this read, the operation fails and no event goes out.
  TV_LET(auto back, load(state, name));
  if (!back) return std::unexpected(ApiError::internal("variable vanished"));
  VariableRow row = std::move(back->first);
  state.stream.publish("variable.updated", row.name, row_value(row));
  return row;
}

}  // namespace

bool valid_name(std::string_view name) {
  // Bytes are counted, not characters. The loop below accepts ASCII only, so capitals and accented
  // letters are refused.
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '/' || c == '.';
    if (!ok) return false;
  }
  // The empty name was refused above, so front() is defined here. `_a` and `a/b.c` pass, `/a` and
  // `.a` do not.
  const char first = name.front();
  return first != '-' && first != '/' && first != '.';
}

json::Value row_value(const VariableRow& row) {
  return json::build_value([&](json::ValueBuilder& b) { b.value(row); });
}

std::expected<std::string, ApiError> store_value(const AppState& state, const json::Value& value, bool secret) {
  std::string text = json::to_string(value);
  // The limit applies to the clear JSON text before encryption. Exactly 65,536 bytes pass, and a
  // string's two quotes count towards them.
  if (text.size() > kMaxValueBytes) return std::unexpected(ApiError::unprocessable("variable value exceeds 64 KB"));
  if (!secret) return text;
  auto sealed = tolvane_store::secrets::encrypt(state.store->home(), text);
  if (!sealed) return std::unexpected(ApiError::internal(sealed.error().message()));
  return std::move(*sealed);
}

std::expected<VariableRow, ApiError> set_variable_inner(AppState& state, std::string_view name,
                                                        const json::Value& value,
                                                        const std::vector<std::string>& tags, bool secret) {
  if (!valid_name(name)) return std::unexpected(ApiError::unprocessable(std::string(kNameRule)));
  TV_LET(auto stored, store_value(state, value, secret));
  return write_and_publish(state, name, stored, tags_text(tags), secret);
}

std::expected<ReadVariable, ApiError> get(AppState& state, std::string_view name, bool raw, bool decrypt,
                                          const Caller& caller) {
  TV_LET(auto got, load(state, name));
  if (!got) return std::unexpected(not_found());
  auto& [row, stored] = *got;
  ReadVariable out;
  if (row.secret && decrypt) {
    // A refusal fails the whole read, even when `raw` was asked for as well. A plain variable
    // never gets here, since both flags matter only for a secret.
    TV_TRY(may_reveal(state, caller));
    TV_LET(auto plain, decrypt_value(state, stored));
    out.plain = std::move(plain);
  }
  if (row.secret && raw) out.raw = stored;
  // Moved last, because the conditions above still read row.secret.
  out.row = std::move(row);
  return out;
}

std::expected<VariableRow, ApiError> patch(AppState& state, std::string_view name, const Patch& p,
                                           const Caller& caller) {
  TV_LET(auto got, load(state, name));
  if (!got) return std::unexpected(not_found());
  auto& [row, current] = *got;
  const bool secret = p.secret.value_or(row.secret);

  std::string stored;
  // A new value never needs the old one, so this path decrypts nothing and asks for no permission,
  // even when the secret becomes plain.
  if (p.value) {
    TV_LET(auto s, store_value(state, *p.value, secret));
    stored = std::move(s);
  } else if (secret == row.secret) {
    // Copying the text also means that a change of tags alone works without decrypting the secret.
    stored = current;  // unchanged, byte for byte
  } else {
    json::Value value;
    if (row.secret) {
      // Stored in the clear, the value would be answered and published as it is: the same
      // rule as a read in the clear.
      TV_TRY(may_reveal(state, caller));
      TV_LET(auto plain, decrypt_value(state, current));
      value = std::move(plain);
    } else {
      // Going from plain to secret reveals nothing, so no credential is needed.
      value = as_value(current);
    }
    TV_LET(auto s, store_value(state, value, secret));
    stored = std::move(s);
  }
  const std::string tags = tags_text(p.tags ? *p.tags : row.tags);
  // The row is written whole, which is why the parts the patch left out were filled in from the
  // current row above.
  return write_and_publish(state, row.name, stored, tags, secret);
}

std::expected<void, ApiError> remove(AppState& state, std::string_view name) {
  auto removed = tolvane_store::delete_variable(*state.store, name);
  if (!removed) return std::unexpected(ApiError::from(removed.error()));
  // The delete answers false when there was nothing to remove. That is a 404, and no event is
  // published.
  if (!*removed) return std::unexpected(not_found());
  state.stream.publish("variable.updated", std::string(name),
                       json::Value::object({{"deleted", true}, {"name", json::Value(std::string(name))}}));
  return {};
}

}  // namespace tolvane_server::variables
