// Start-up checks of the configuration values that have a syntax of their own.
#include <string>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "server/config.hpp"
#include "server/guard.hpp"

namespace text = tolvane_core::text;

namespace tolvane_server {

// The comparison is case-sensitive, so "API" is refused. "api" is accepted with or without an
// authenticator; "all" needs one.
std::optional<std::string> check_auth_scope(std::string_view scope, bool has_authenticator) {
  if (scope != "api" && scope != "all")
    return "invalid auth_scope " + text::debug_quote(scope) + ": expected \"api\" or \"all\"";
  if (scope == "all" && !has_authenticator)
    return std::string("auth_scope = \"all\" requires enable_auth and a registered authenticator");
  return std::nullopt;
}

std::optional<std::string> check_auth_cookie(std::string_view cookie) {
  // This name is taken, so it is refused with its own message although its characters would pass
  // the test below.
  if (cookie == "tolvane_token")
    return "auth_cookie cannot be " + text::debug_quote(cookie) + ": that cookie holds the API token";
  // Starting from the emptiness test lets an empty name and a bad character share one refusal.
  bool ok = !cookie.empty();
  for (char c : cookie) {
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) ok = false;
  }
  if (!ok) return "invalid auth_cookie " + text::debug_quote(cookie) + ": expected a cookie name";
  return std::nullopt;
}

std::optional<std::string> check_login_url(std::string_view url) {
  auto refuse = [&] {
    return "invalid login_url " + text::debug_quote(url) +
           ": expected an http or https URL, or a path starting with /";
  };
  if (url.empty()) return refuse();
  if (text::has_control_or_space(url)) return refuse();

  if (url[0] == '/') {
    // Browsers read "//host" and "/\host" as addresses on another host, so neither counts as a
    // local path. A lone "/" is accepted.
    if (url.size() > 1 && (url[1] == '/' || url[1] == '\\')) return refuse();
    return std::nullopt;
  }
  std::string lower = text::ascii_lower(url.substr(0, 8));
  std::string_view rest;
  if (lower.starts_with("http://"))
    rest = url.substr(7);
  else if (lower.starts_with("https://"))
    rest = url.substr(8);
  else
    return refuse();
  std::size_t end = rest.find_first_of("/?#");
  if (rest.substr(0, end).empty()) return refuse();
  return std::nullopt;
}

std::optional<std::string> check_allowed_host(std::string_view entry) {
  auto refuse = [&] {
    return "invalid allowed_hosts entry " + text::debug_quote(entry) +
           ": expected a host name or an IP address, without a scheme, port, or path";
  };
  std::string_view t = tolvane_core::trim_white_space(entry);
  // Brackets are removed only as a pair, so "[::1]" is tested as "::1".
  if (t.size() > 1 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  std::string h = text::ascii_lower(t);
  if (h.empty()) return refuse();
  // Addresses are settled first, because the colons of an IPv6 address would fail the label test
  // below.
  if (guard::is_ip_literal(h)) return std::nullopt;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = h.find('.', start);
    std::string_view label =
        std::string_view(h).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Empty labels refuse "a..b" and also a trailing dot, as in "example.com.".
    if (label.empty()) return refuse();
    for (char c : label) {
      // Letters are already lower case here. A colon or slash fails, which keeps out ports,
      // schemes and paths.
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return refuse();
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return std::nullopt;
}

std::optional<std::string> check_email_tls(std::string_view tls) {
  const std::string t = text::ascii_lower(tls);
  if (t == "starttls" || t == "tls" || t == "plain") return std::nullopt;
  std::string shown = "\"";
  // Quotes and backslashes are escaped so that the end of the shown value stays clear in the
  // message.
  for (char c : tls) {
    if (c == '"' || c == '\\') shown += '\\';
    shown += c;
  }
  return "email tls must be \"starttls\", \"tls\" or \"plain\" (in any letter case), not " + shown + "\"";
}

}  // namespace tolvane_server
