/*
 * Decides whether a request may go on, by its host and then by its origin. make() normalises the
 * configured names once, and check() splits the request's host and origin into lower-case host and
 * port, so that plain string comparison is enough. A failed check yields a finished 403 response,
 * while an empty optional lets the request pass. The state is only read, in the Guard passed in.
 */
#include "server/guard.hpp"

#include <arpa/inet.h>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace text = tolvane_core::text;

namespace tolvane_server::guard {

namespace {

constexpr std::string_view kHint =
    "add it to allowed_hosts (--allowed-host, TOLVANE_ALLOWED_HOSTS, or [server] allowed_hosts)";

// Accepts one leading plus sign and up to five digits. The length limit keeps the sum at 99999 at
// most, so it cannot overflow before the range test; 65536 is refused.
std::optional<std::uint16_t> parse_port(std::string_view p) {
  if (!p.empty() && p[0] == '+') p.remove_prefix(1);
  if (p.empty() || p.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::string normalize_host(std::string_view s) {
  std::string_view t = tolvane_core::trim_white_space(s);
  // Brackets are dropped so that a configured [::1] equals the ::1 that split_authority produces.
  if (t.size() > 1 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  return text::ascii_lower(t);
}

Guard make(std::string_view host, const std::vector<std::string>& allowed_hosts) {
  Guard g;
  g.host = normalize_host(host);
  for (const auto& a : allowed_hosts) g.allowed.push_back(normalize_host(a));
  return g;
}

// Splits host and optional port; empty hosts, unclosed brackets and bad ports give an empty
// optional.
std::optional<Authority> split_authority(std::string_view s) {
  std::string_view t = tolvane_core::trim_white_space(s);
  std::string_view host;
  std::optional<std::string_view> port_text;
  if (!t.empty() && t[0] == '[') {
    std::string_view inner = t.substr(1);
    std::size_t close = inner.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = inner.substr(0, close);
    if (host.empty()) return std::nullopt;
    if (close + 1 < inner.size()) {
      if (inner[close + 1] != ':') return std::nullopt;
      // For [::1]:8080, inner is ::1]:8080 and close is 3, so the port text starts at index 5.
      port_text = inner.substr(close + 2);
    }
  } else {
    std::size_t colons = 0;
    for (char c : t) colons += c == ':';
    // Two or more colons without brackets can only be a bare IPv6 address, so ::1 is all host and
    // has no port.
    if (colons >= 2) {
      host = t;
    } else if (colons == 1) {
      std::size_t at = t.find(':');
      host = t.substr(0, at);
      if (host.empty()) return std::nullopt;
      port_text = t.substr(at + 1);
    } else {
      if (t.empty()) return std::nullopt;
      host = t;
    }
  }
  Authority a;
  a.host = text::ascii_lower(host);
  // A colon with nothing after it still sets port_text, so "box:" is refused rather than read as
  // having no port.
  if (port_text) {
    auto p = parse_port(*port_text);
    if (!p) return std::nullopt;
    a.port = *p;
  }
  return a;
}

bool is_ip_literal(std::string_view s) {
  // inet_pton needs a zero-terminated string, which a view does not promise; 16 bytes hold either
  // address family.
  std::string z(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, z.c_str(), buf) == 1 || inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

http::Response refuse_host(std::string_view host) {
  std::string msg = "this server does not answer to host " + text::simple_quote(host) +
                    ": if you reach it under that name, " + std::string(kHint);
  return http::Response::json(
      403, "{\"error\":" + text::json_quote(msg) + ",\"host\":" + text::json_quote(host) + "}");
}

http::Response refuse_origin(std::string_view origin) {
  std::string msg = "requests from pages at " + text::simple_quote(origin) +
                    " are refused: if you trust pages on that host, " + std::string(kHint);
  return http::Response::json(
      403, "{\"error\":" + text::json_quote(msg) + ",\"origin\":" + text::json_quote(origin) + "}");
}

std::optional<http::Response> check(const Guard& g, const http::Request& req) {
  if (req.trusted) return std::nullopt;

  std::optional<std::string> host_text;
  // The Host header takes precedence, and the request's authority is used only when the header is
  // absent.
  if (auto h = req.headers.get("host")) {
    // The unreadable value is not echoed back; the refusal names an empty host.
    if (!text::visible_ascii(*h)) return refuse_host("");
    host_text = std::string(*h);
  } else if (!req.authority.empty()) {
    host_text = req.authority;
  }

  std::optional<Authority> req_auth;
  if (host_text) {
    req_auth = split_authority(*host_text);
    if (!req_auth) return refuse_host(*host_text);
    const std::string& h = req_auth->host;
    bool served = is_ip_literal(h) || h == "localhost" || h == g.host;
    for (const auto& a : g.allowed) served = served || h == a;
    if (!served) return refuse_host(h);
  }

  auto origin_header = req.headers.get("origin");
  // Without an Origin header the host check alone decides.
  if (!origin_header) return std::nullopt;
  // An unprintable origin becomes empty and fails the separator test below, as does the literal
  // origin "null".
  std::string origin = text::visible_ascii(*origin_header) ? std::string(*origin_header) : "";

  std::size_t sep = origin.find("://");
  if (sep == std::string::npos || sep == 0) return refuse_origin(origin);
  std::string scheme = text::ascii_lower(std::string_view(origin).substr(0, sep));
  std::uint16_t default_port;
  if (scheme == "http") {
    default_port = 80;
  } else if (scheme == "https") {
    default_port = 443;
  } else {
    return refuse_origin(origin);
  }
  std::string_view rest = std::string_view(origin).substr(sep + 3);
  // An origin is only scheme, host and port, so a path, query, fragment or user part is refused.
  if (rest.find_first_of("/?#@") != std::string_view::npos) return refuse_origin(origin);
  auto o = split_authority(rest);
  if (!o) return refuse_origin(origin);
  // A listed host is accepted with any port and either scheme. The bind host is not in this list
  // and has to match the request's own host below.
  for (const auto& a : g.allowed)
    if (o->host == a) return std::nullopt;
  if (req_auth && req_auth->host == o->host) {
    std::uint16_t effective = o->port ? *o->port : default_port;
    if (!req_auth->port || *req_auth->port == effective) return std::nullopt;
  }
  return refuse_origin(origin);
}

}  // namespace tolvane_server::guard
