// ServeConfig: the complete configuration of one server start, read from the host's JSON text,
// with the smaller records it carries (e-mail settings, setting sources, custom routes) and the
// start-up checks of the values that have a syntax of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane_core::json {
class Reader;
}

namespace tolvane_server {

struct EmailConfig {
  std::string host;
  std::uint16_t port = 587;
  std::string tls = "starttls";
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string from;
};

struct SettingSource {
  std::string source;
  std::optional<std::string> name;
};

struct RouteSpec {
  std::uint64_t id = 0;
  std::string method;
  std::string path;
  std::optional<std::string> source;
};

struct ServeConfig {
  std::string home;
  std::string host = "127.0.0.1";
  std::uint16_t port = 4200;
  std::optional<std::string> served_dir;
  std::string python = "python3";
  std::uint64_t max_engines = 1;
  std::uint32_t engine_max_runs = 100;
  std::uint64_t cancel_grace_secs = 10;
  std::uint64_t heartbeat_secs = 5;
  // How long an engine busy with a run waits for the next server of its home once its server is
  // gone (at most 120; 0: it stops at once).
  std::uint64_t restart_wait_secs = 60;
  std::vector<RouteSpec> custom_routes;
  std::vector<std::int64_t> live_flows;
  std::string version;
  std::map<std::string, double, std::less<>> resources;
  std::int64_t crash_retries_default = 5;
  bool fast_crash_rerun = false;
  std::optional<EmailConfig> email;
  std::int64_t retain_days = 30;
  std::int64_t retain_runs_days = 0;
  std::int64_t retain_failed_runs_days = 0;
  std::int64_t keep_last_runs_per_flow = 10;
  std::int64_t backup_every = 0;
  std::int64_t backup_keep = 7;
  std::int64_t retain_checkpoints_days = 7;
  std::string catchup_default = "skip";
  std::optional<std::string> title;
  std::map<std::string, SettingSource, std::less<>> sources;
  std::optional<std::string> python_version;
  std::optional<std::string> platform;
  std::optional<bool> open_browser;
  std::optional<std::string> token;
  std::optional<std::string> socket;
  std::string base_path;
  std::optional<std::uint64_t> retention_interval_secs;
  std::optional<std::string> auth_cookie;
  std::string auth_scope = "api";
  std::optional<std::string> login_url;
  std::vector<std::string> allowed_hosts;
  bool allow_unauthenticated = false;
  std::optional<std::string> token_file;
  bool mcp_read_only = false;
  bool metrics_public = false;
  std::optional<std::string> public_url;
  // How long a backfill's runs wait for the engine's bulk-completion answer before they are
  // queued without it.
  std::uint64_t bulk_complete_timeout_secs = 300;
  // Bounds on slow clients, in seconds (0 turns a bound off): the whole head of a request, the
  // wait for the next request on an idle keep-alive connection, and the longest pause without a
  // byte while a request body is read. A handler that takes its time (a long poll) or a
  // streamed answer is not bounded by them.
  std::uint64_t head_timeout_secs = 30;
  std::uint64_t keepalive_timeout_secs = 60;
  std::uint64_t body_timeout_secs = 30;
};

void read_json(tolvane_core::json::Reader& r, EmailConfig& out);
void read_json(tolvane_core::json::Reader& r, SettingSource& out);
void read_json(tolvane_core::json::Reader& r, RouteSpec& out);
void read_json(tolvane_core::json::Reader& r, ServeConfig& out);

// Reads the configuration from JSON text (object or positional form). The error is the reader's
// message with its position ("... at line L column C").
std::expected<ServeConfig, std::string> read_serve_config(std::string_view text);
// The keys the reader takes, in field order: of ServeConfig, and of EmailConfig.
std::vector<std::string_view> serve_config_keys();
std::vector<std::string_view> email_config_keys();
// A JSON list of route specifications, read by the same rules.
std::expected<std::vector<RouteSpec>, std::string> read_route_specs(std::string_view text);

// The start-up checks of auth_scope, auth_cookie, login_url and allowed_hosts (the base path and
// the custom routes have their own modules). Returns the first refusal message.
std::optional<std::string> check_auth_scope(std::string_view scope, bool has_authenticator);
std::optional<std::string> check_auth_cookie(std::string_view cookie);
// The e-mail connection mode: "starttls", "tls" or "plain" in any letter case; the refusal names
// the allowed values.
std::optional<std::string> check_email_tls(std::string_view tls);
std::optional<std::string> check_login_url(std::string_view url);
std::optional<std::string> check_allowed_host(std::string_view entry);

}  // namespace tolvane_server
