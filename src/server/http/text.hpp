// Percent-decoding of request targets (path parameters and query strings). The text helpers that
// are not HTTP-specific live in core/text.hpp.
#pragma once

#include <string>
#include <string_view>

namespace tolvane_server::http {

// Percent-decodes s ("%41" -> "A"); malformed escapes are kept as written.
std::string percent_decode(std::string_view s);

}  // namespace tolvane_server::http
