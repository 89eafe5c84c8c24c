// Variables: named JSON values kept in the store for flows and their operators, plain or secret.
// This room owns the name rule, the stored form of a value (compact JSON text of at most 65,536
// bytes; for a secret the "v1:" text that the home directory's key makes of it), and the
// operations behind the variable endpoints, which the MCP variable tool calls as well.
//
// A secret's value never leaves this room in the clear except through `get` with `decrypt`, or
// `patch` turning a secret plain, on a server with an API token for a request that proved a
// credential; every row these operations answer or publish on the live stream
// ("variable.updated") carries a secret masked as "********".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/model/artifact.hpp"
#include "server/error.hpp"

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::variables {

inline constexpr std::size_t kMaxValueBytes = 65'536;
inline constexpr std::string_view kNameRule =
    "variable names use lowercase letters, digits, '_', '-', '/', and '.'";

// 1 to 128 bytes of a-z, 0-9, '_', '-', '/', '.', not beginning with '-', '/' or '.'.
bool valid_name(std::string_view name);

// The stored form of a value: its compact JSON text (422 "variable value exceeds 64 KB" past
// 65,536 bytes), encrypted with the home directory's key for a secret (500 with the key's error).
std::expected<std::string, ApiError> store_value(const AppState& state, const tolvane_core::json::Value& value,
                                                 bool secret);

// Creates the variable or replaces the one of the same name whole (value, tags, secret flag; the
// creation time stays), reads it back and publishes "variable.updated". No overwrite check: that
// is the caller's.
std::expected<tolvane_core::VariableRow, ApiError> set_variable_inner(AppState& state, std::string_view name,
                                                                      const tolvane_core::json::Value& value,
                                                                      const std::vector<std::string>& tags,
                                                                      bool secret);

// Who asks for a secret in the clear: whether the request itself presented the server's API token
// or a signed-in user. A request let in without a credential (a trusted transport) did not.
struct Caller {
  bool proved_credential = false;
};

struct ReadVariable {
  tolvane_core::VariableRow row;         // masked for a secret
  std::optional<std::string> raw;        // a secret's stored "v1:" text, when asked
  std::optional<tolvane_core::json::Value> plain;  // a secret's value, when asked and allowed
};

// One variable (404 "variable not found"). For a secret, `raw` adds the stored text and
// `decrypt` the value in the clear: only on a server with an API token (403 otherwise) and only
// to a caller that proved a credential (403 otherwise).
std::expected<ReadVariable, ApiError> get(AppState& state, std::string_view name, bool raw, bool decrypt,
                                          const Caller& caller);

// Changes the given parts of a variable (404 when there is none): a new value, new tags, a new
// secret flag (moving between secret and plain re-stores the current value in the new form).
// Turning a secret plain without a new value decrypts it and so follows `get`'s rule for
// `decrypt` (403 otherwise); a new value replaces the secret and reveals nothing. Giving nothing
// still writes the row. Publishes "variable.updated" with the masked row.
struct Patch {
  std::optional<tolvane_core::json::Value> value;
  std::optional<std::vector<std::string>> tags;
  std::optional<bool> secret;
};
std::expected<tolvane_core::VariableRow, ApiError> patch(AppState& state, std::string_view name, const Patch& p,
                                                         const Caller& caller);

// Deletes a variable (404 when there is none) and publishes {"deleted": true, "name": ...}.
std::expected<void, ApiError> remove(AppState& state, std::string_view name);

// The JSON value of a row as published and answered.
tolvane_core::json::Value row_value(const tolvane_core::VariableRow& row);

}  // namespace tolvane_server::variables
