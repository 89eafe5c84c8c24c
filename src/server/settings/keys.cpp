// The table of the server's settings keys.
#include "server/settings/keys.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>

#include "server/state.hpp"

namespace tolvane_server::settings {

namespace json = tolvane_core::json;

namespace {

using Shown = std::optional<json::Value>;
using T = SettingType;
using Count = std::atomic<std::int64_t> AppState::*;

// Picks the JSON form from the field's type at compile time, so a field of a new type needs a look
// at which branch takes it. An unset optional becomes null, which the page still lists as a row.
template <class V>
json::Value value_of(const V& v) {
  // The value test comes before the dereference because an empty optional has nothing to read; its
  // row shows null.
  if constexpr (std::is_same_v<V, std::optional<std::string>> || std::is_same_v<V, std::optional<bool>>)
    return v ? json::Value(*v) : json::Value();
  else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    // An empty list gives an empty array, not null, so a list that is set to nothing differs from
    // an optional that is unset.
    json::Array all;
    for (const auto& s : v) all.emplace_back(s);
    return json::Value(std::move(all));
  } else if constexpr (std::is_integral_v<V> && !std::is_same_v<V, bool>)
    return json::Value(static_cast<std::uint64_t>(v));
  else
    return json::Value(v);
}

// A configuration field as the page shows it.
template <auto M>
Shown configured(AppState& st) {
  // The member pointer is a template argument, so each instantiation is a plain function without
  // state. That is what lets it sit in the table's function pointer `shown`, which could not hold
  // a capturing lambda.
  return value_of(st.config.*M);
}

// An e-mail field, listed only with an [email] table.
template <auto M>
Shown emailed(AppState& st) {
  // Returns nullopt, not null: nullopt drops the row, while null lists it without a value. The
  // check also guards the dereference below.
  if (!st.config.email) return std::nullopt;
  // The `.*` operator binds more loosely than the unary star, so this reads as
  // (*st.config.email).*M: first the e-mail record, then its field.
  return value_of(*st.config.email.*M);
}

// A count of [defaults] in effect: it starts from the configuration and follows settings edits.
template <Count M>
Shown counted(AppState& st) {
  // Reads the live atomic, not the configuration field, so the page shows an edited count without
  // a restart. The signed value goes straight into the JSON value and skips the unsigned cast in
  // `value_of`.
  return json::Value((st.*M).load());
}
// Gives the edit write access to the same atomic that `counted` reads. Both take the same member
// pointer from `count_key`, so the count shown and the count changed cannot drift apart.
template <Count M>
std::atomic<std::int64_t>& count_of(AppState& st) {
  // A reference into the state object, valid only as long as that object; the caller stores
  // through it at once.
  return st.*M;
}

// A [defaults] count that an edit sets, at place `edit`.
template <Count M>
constexpr SettingKey count_key(std::string_view key, int edit, std::string_view field = {}) {
  // The field name falls back to the key, as for retain_days. Only crash_retries passes its own,
  // because its configuration field is called crash_retries_default. A row made here has a
  // non-null `count`, and by that the edit recognises the keys it handles in its loop over counts.
  return {.table = "defaults", .key = key, .field = field.empty() ? key : field, .type = T::Integer,
          .shown = counted<M>, .edit = edit, .count = count_of<M>};
}

using C = ServeConfig;
using E = EmailConfig;

// Row order is the page's order, while the `edit` numbers give the separate order in which an edit
// applies keys: max_engines stands among the first rows but has number 9, after the counts 1 to 8.
// Keep the numbers distinct, since equal ones would sort in no fixed order. `shown` returns the
// real token and password, so code that lists rows must honour `secret`. Initialisers must follow
// the order of the fields in SettingKey, or the table does not compile.
const std::array kKeys = std::to_array<SettingKey>({
    {.table = "server", .key = "host", .field = "host", .variable = "TOLVANE_HOST", .shown = configured<&C::host>},
    // The port actually bound, also where the configured one was 0.
    {.table = "server", .key = "port", .field = "port", .type = T::Integer, .variable = "TOLVANE_PORT",
     .shown = [](AppState& st) -> Shown { return value_of(st.addr.port); }},
    {.table = "server", .key = "base_path", .field = "base_path", .variable = "TOLVANE_BASE_PATH",
     .shown = configured<&C::base_path>},
    {.table = "server", .key = "token", .field = "token", .variable = "TOLVANE_TOKEN", .secret = true,
     .shown = configured<&C::token>},
    {.table = "server", .key = "socket", .field = "socket", .variable = "TOLVANE_SOCKET",
     .shown = configured<&C::socket>},
    // The engine pool's limit now: an edit changes it.
    {.table = "server", .key = "max_engines", .field = "max_engines", .type = T::Integer,
     .variable = "TOLVANE_MAX_ENGINES",
     .shown = [](AppState& st) -> Shown { return value_of(st.supervisor->max_engines()); }, .edit = 9,
     .edit_description = "Engines (processors) that may run at once: 1 up to the CPU count,\n"
                         "applied at once and written under `[server]`."},
    {.table = "server", .key = "engine_max_runs", .field = "engine_max_runs", .type = T::Integer,
     .shown = configured<&C::engine_max_runs>},
    {.table = "server", .key = "cancel_grace_secs", .field = "cancel_grace_secs", .type = T::Integer,
     .shown = configured<&C::cancel_grace_secs>},
    // The host's command line decides it.
    {.table = "server", .key = "open_browser", .field = "open_browser", .type = T::Boolean, .toml = false,
     .shown = configured<&C::open_browser>},
    // Whether a sign-in authenticator is registered.
    {.table = "server", .key = "enable_auth", .type = T::Boolean, .toml = false,
     .shown = [](AppState& st) -> Shown { return json::Value(st.authenticator != nullptr); }},
    {.table = "server", .key = "auth_cookie", .field = "auth_cookie", .variable = "TOLVANE_AUTH_COOKIE",
     .shown = configured<&C::auth_cookie>},
    {.table = "server", .key = "auth_scope", .field = "auth_scope", .variable = "TOLVANE_AUTH_SCOPE",
     .shown = configured<&C::auth_scope>},
    {.table = "server", .key = "login_url", .field = "login_url", .variable = "TOLVANE_LOGIN_URL",
     .shown = configured<&C::login_url>},
    {.table = "server", .key = "allowed_hosts", .field = "allowed_hosts", .type = T::TextList,
     .variable = "TOLVANE_ALLOWED_HOSTS", .shown = configured<&C::allowed_hosts>},
    {.table = "server", .key = "allow_unauthenticated", .field = "allow_unauthenticated", .type = T::Boolean,
     .shown = configured<&C::allow_unauthenticated>},
    {.table = "server", .key = "mcp_read_only", .field = "mcp_read_only", .type = T::Boolean,
     .shown = configured<&C::mcp_read_only>},
    {.table = "server", .key = "metrics_public", .field = "metrics_public", .type = T::Boolean,
     .shown = configured<&C::metrics_public>},
    {.table = "server", .key = "public_url", .field = "public_url", .shown = configured<&C::public_url>},
    // Read from tolvane.toml, not listed on the page.
    {.table = "server", .key = "python", .field = "python"},
    {.table = "server", .key = "heartbeat_secs", .field = "heartbeat_secs", .type = T::Integer},
    {.table = "server", .key = "restart_wait_secs", .field = "restart_wait_secs", .type = T::Integer,
     .variable = "TOLVANE_RESTART_WAIT_SECS"},
    {.table = "server", .key = "fast_crash_rerun", .field = "fast_crash_rerun", .type = T::Boolean},
    {.table = "server", .key = "retention_interval_secs", .field = "retention_interval_secs", .type = T::Integer},
    {.table = "server", .key = "bulk_complete_timeout_secs", .field = "bulk_complete_timeout_secs", .type = T::Integer},
    {.table = "server", .key = "head_timeout_secs", .field = "head_timeout_secs", .type = T::Integer},
    {.table = "server", .key = "keepalive_timeout_secs", .field = "keepalive_timeout_secs", .type = T::Integer},
    {.table = "server", .key = "body_timeout_secs", .field = "body_timeout_secs", .type = T::Integer},

    {.table = "defaults", .key = "catchup", .field = "catchup_default", .shown = configured<&C::catchup_default>},
    count_key<&AppState::crash_retries>("crash_retries", 8, "crash_retries_default"),
    count_key<&AppState::retain_days>("retain_days", 1),
    count_key<&AppState::retain_runs_days>("retain_runs_days", 2),
    count_key<&AppState::retain_failed_runs_days>("retain_failed_runs_days", 3),
    count_key<&AppState::keep_last_runs_per_flow>("keep_last_runs_per_flow", 4),
    count_key<&AppState::backup_every>("backup_every", 5),
    count_key<&AppState::backup_keep>("backup_keep", 6),
    count_key<&AppState::retain_checkpoints_days>("retain_checkpoints_days", 7),

    {.table = "ui", .key = "title", .field = "title",
     .shown = [](AppState& st) -> Shown { return json::Value(st.title()); }, .edit = 10,
     .edit_description = "UI title; an empty string removes `[ui] title` and restores `tolvane`."},

    // One entry per resource pool, by name: its total (null when not finite).
    {.table = "resources", .key = "*", .field = "resources", .type = T::Number,
     .shown = [](AppState& st) -> Shown {
       // Built in place as an empty object, so a server without pools shows {} instead of null,
       // and `as_object` below has an object to fill. Infinity and NaN become null because JSON
       // has no number for them. This row has no edit number: an edit carries its pools in
       // `Edit::resources`, outside the keys of `edited_keys`.
       Shown totals(std::in_place, json::Object{});
       for (const auto& [name, total] : st.supervisor->resource_totals())
         totals->as_object()[name] = std::isfinite(total) ? json::Value(total) : json::Value();
       return totals;
     }},

    {.table = "email", .key = "host", .field = "host", .shown = emailed<&E::host>},
    {.table = "email", .key = "port", .field = "port", .type = T::Integer, .shown = emailed<&E::port>},
    {.table = "email", .key = "tls", .field = "tls", .shown = emailed<&E::tls>},
    {.table = "email", .key = "username", .field = "username", .shown = emailed<&E::username>},
    {.table = "email", .key = "password", .field = "password", .secret = true, .shown = emailed<&E::password>},
    {.table = "email", .key = "from", .field = "from", .shown = emailed<&E::from>},
});

// The size is written out, so change it together with the list. A size larger than the list would
// compile and leave empty names at the end; a smaller one is a compile error.
constexpr std::array<std::string_view, 9> kHostKeys = {"home",           "served_dir", "custom_routes",
                                                       "live_flows",     "version",    "sources",
                                                       "python_version", "platform",   "token_file"};

}  // namespace

// A view of the constant table, with nothing copied; it stays valid for the life of the program.
std::span<const SettingKey> setting_keys() { return kKeys; }

// Collects the rows with an edit number and sorts them by it. The result begins with retain_days
// (1), has crash_retries as the last count (8), and ends with max_engines (9) and title (10).
// `apply` walks this list, so the numbers decide which counts are already applied when a later one
// is refused.
const std::vector<const SettingKey*>& edited_keys() {
  // Built on the first call and kept; the language makes this initialisation run once even when
  // several threads arrive together.
  static const std::vector<const SettingKey*> edited = [] {
    std::vector<const SettingKey*> out;
    // The loop variable must be a reference: the addresses kept are those of the table's own rows,
    // and the address of a copy would dangle after its turn of the loop.
    for (const auto& k : kKeys)
      if (k.edit > 0) out.push_back(&k);
    // Sorts pointers only, so the table itself keeps the page's order.
    std::sort(out.begin(), out.end(), [](const SettingKey* a, const SettingKey* b) { return a->edit < b->edit; });
    return out;
  }();
  return edited;
}

// These names have no row in the key table; they are kept apart so that the configuration's full
// set of keys can be checked as rows plus these.
std::span<const std::string_view> host_keys() { return kHostKeys; }

}  // namespace tolvane_server::settings
