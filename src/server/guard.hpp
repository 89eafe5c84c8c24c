// The host and origin guard: refuses requests whose Host is not a name the server expects to be
// reached under, and requests whose Origin names a page on another host (403 with a JSON body).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/types.hpp"

namespace tolvane_server::guard {

struct Guard {
  std::string host;                  // bind host, normalised
  std::vector<std::string> allowed;  // allowed_hosts, normalised, in order
};

// Trim, drop one pair of enclosing brackets, lower-case ASCII.
std::string normalize_host(std::string_view s);
Guard make(std::string_view host, const std::vector<std::string>& allowed_hosts);

struct Authority {
  std::string host;  // lower-cased, brackets removed
  std::optional<std::uint16_t> port;
};
std::optional<Authority> split_authority(std::string_view s);

// An IPv4 dotted-decimal or IPv6 text address.
bool is_ip_literal(std::string_view s);

http::Response refuse_host(std::string_view host);
http::Response refuse_origin(std::string_view origin);

// None when the request may go on.
std::optional<http::Response> check(const Guard& g, const http::Request& req);

}  // namespace tolvane_server::guard
