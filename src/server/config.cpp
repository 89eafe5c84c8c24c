// Reading ServeConfig and its nested records from the host's JSON text.
#include "server/config.hpp"

#include "core/json/json.hpp"

namespace json = tolvane_core::json;

namespace tolvane_server {

namespace {

// The record is a function-local static: it is built on the first call, with initialisation that
// is safe across threads, and the returned reference stays valid for later callers.
const json::Record<EmailConfig>& email_record() {
  // Only `host` and `from` must be given. The defaults of the others are the initialisers in the
  // struct, such as port 587.
  static const json::Record<EmailConfig> r("EmailConfig", {
      json::field<&EmailConfig::host>("host", json::required),
      json::field<&EmailConfig::port>("port"),
      json::field<&EmailConfig::tls>("tls"),
      json::field<&EmailConfig::username>("username"),
      json::field<&EmailConfig::password>("password"),
      json::field<&EmailConfig::from>("from", json::required),
  });
  return r;
}

// Describes one entry of the `sources` map of ServeConfig; `name` may be left out.
const json::Record<SettingSource>& source_record() {
  static const json::Record<SettingSource> r("SettingSource", {
      json::field<&SettingSource::source>("source", json::required),
      json::field<&SettingSource::name>("name"),
  });
  return r;
}

// The id, method and path must be present, but their content is not checked here: the leading
// slash, repeated routes and clashes with built-in paths are left to `custom::check_conflicts`.
const json::Record<RouteSpec>& route_record() {
  static const json::Record<RouteSpec> r("RouteSpec", {
      json::field<&RouteSpec::id>("id", json::required),
      json::field<&RouteSpec::method>("method", json::required),
      json::field<&RouteSpec::path>("path", json::required),
      json::field<&RouteSpec::source>("source"),
  });
  return r;
}

// A member of ServeConfig that is not listed here cannot be set from the JSON text, so a new
// setting needs a line in this list as well as in the struct.
const json::Record<ServeConfig>& config_record() {
  using C = ServeConfig;
  // The order of this list is part of the input format, because the positional form gives values
  // by place and `serve_config_keys` reports the same order. Inserting a field in the middle
  // shifts the later ones for a host that sends the positional form. Only `home` is required.
  static const json::Record<C> r("ServeConfig", {
      json::field<&C::home>("home", json::required),
      json::field<&C::host>("host"),
      json::field<&C::port>("port"),
      json::field<&C::served_dir>("served_dir"),
      json::field<&C::python>("python"),
      json::field<&C::max_engines>("max_engines"),
      json::field<&C::engine_max_runs>("engine_max_runs"),
      json::field<&C::cancel_grace_secs>("cancel_grace_secs"),
      json::field<&C::heartbeat_secs>("heartbeat_secs"),
      json::field<&C::restart_wait_secs>("restart_wait_secs"),
      json::field<&C::custom_routes>("custom_routes"),
      json::field<&C::live_flows>("live_flows"),
      json::field<&C::version>("version"),
      json::field<&C::resources>("resources"),
      json::field<&C::crash_retries_default>("crash_retries_default"),
      json::field<&C::fast_crash_rerun>("fast_crash_rerun"),
      json::field<&C::email>("email"),
      json::field<&C::retain_days>("retain_days"),
      json::field<&C::retain_runs_days>("retain_runs_days"),
      json::field<&C::retain_failed_runs_days>("retain_failed_runs_days"),
      json::field<&C::keep_last_runs_per_flow>("keep_last_runs_per_flow"),
      json::field<&C::backup_every>("backup_every"),
      json::field<&C::backup_keep>("backup_keep"),
      json::field<&C::retain_checkpoints_days>("retain_checkpoints_days"),
      json::field<&C::catchup_default>("catchup_default"),
      json::field<&C::title>("title"),
      json::field<&C::sources>("sources"),
      json::field<&C::python_version>("python_version"),
      json::field<&C::platform>("platform"),
      json::field<&C::open_browser>("open_browser"),
      json::field<&C::token>("token"),
      json::field<&C::socket>("socket"),
      json::field<&C::base_path>("base_path"),
      json::field<&C::retention_interval_secs>("retention_interval_secs"),
      json::field<&C::auth_cookie>("auth_cookie"),
      json::field<&C::auth_scope>("auth_scope"),
      json::field<&C::login_url>("login_url"),
      json::field<&C::allowed_hosts>("allowed_hosts"),
      json::field<&C::allow_unauthenticated>("allow_unauthenticated"),
      json::field<&C::token_file>("token_file"),
      json::field<&C::mcp_read_only>("mcp_read_only"),
      json::field<&C::metrics_public>("metrics_public"),
      json::field<&C::public_url>("public_url"),
      json::field<&C::bulk_complete_timeout_secs>("bulk_complete_timeout_secs"),
      json::field<&C::head_timeout_secs>("head_timeout_secs"),
      json::field<&C::keepalive_timeout_secs>("keepalive_timeout_secs"),
      json::field<&C::body_timeout_secs>("body_timeout_secs"),
  });
  return r;
}

}  // namespace

// These overloads tie each type to its record. The nested types need their own because ServeConfig
// holds them inside an optional, a map and a vector.
void read_json(json::Reader& r, EmailConfig& out) { r.read_record(email_record(), out); }
void read_json(json::Reader& r, SettingSource& out) { r.read_record(source_record(), out); }
void read_json(json::Reader& r, RouteSpec& out) { r.read_record(route_record(), out); }
void read_json(json::Reader& r, ServeConfig& out) { r.read_record(config_record(), out); }

// Checks only what the records describe. Values with a syntax of their own, such as `auth_scope`
// or `login_url`, come back unchecked and must still go through the `check_*` functions.
std::expected<ServeConfig, std::string> read_serve_config(std::string_view text) {
  auto c = json::read_text<ServeConfig>(text);
  if (!c) return std::unexpected(c.error().description());
  // Moves the value out of the local result, which spares a copy of its strings, vectors and maps.
  return std::move(*c);
}

namespace {

// The keys are views, not copies, so they rely on the record outliving them; the records passed in
// are statics.
std::vector<std::string_view> keys_of(const json::RecordBase& rec) {
  std::vector<std::string_view> keys;
  for (std::size_t i = 0; i < rec.size(); ++i) keys.push_back(rec.field_name(i));
  return keys;
}

}  // namespace

// Works before a configuration has been read, since the call builds the record if needed.
std::vector<std::string_view> serve_config_keys() { return keys_of(config_record()); }
std::vector<std::string_view> email_config_keys() { return keys_of(email_record()); }

// One bad entry refuses the whole list: the caller gets all the routes or a message, not a partial
// result.
std::expected<std::vector<RouteSpec>, std::string> read_route_specs(std::string_view text) {
  auto c = json::read_text<std::vector<RouteSpec>>(text);
  if (!c) return std::unexpected(c.error().description());
  return std::move(*c);
}

}  // namespace tolvane_server
