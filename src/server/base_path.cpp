/*
 * Checks a configured URL prefix and takes it off incoming requests. `validate` accepts an empty
 * text or a slash followed by non-empty segments, and `strip` counts on that form, since it
 * compares plain bytes and appends the closing slash itself. A request either ends here with a
 * response or goes on with its path and target rewritten together.
 */
#include "server/base_path.hpp"

#include "core/text.hpp"

namespace text = tolvane_core::text;

namespace tolvane_server::base_path {

namespace {

bool segment_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// A rewritten target must still be an origin-form target: "/" then visible ASCII.
bool valid_target(std::string_view t) {
  if (t.empty() || t[0] != '/') return false;
  for (char ch : t) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> validate(std::string_view base) {
  if (base.empty()) return std::nullopt;
  auto refuse = [&] {
    return "invalid base path " + text::debug_quote(base) +
           ": expected \"\" or /segment[/segment...]";
  };
  if (base[0] != '/') return refuse();
  std::string_view rest = base.substr(1);
  std::size_t start = 0;
  while (true) {
    std::size_t slash = rest.find('/', start);
    std::string_view seg = rest.substr(start, slash == std::string_view::npos ? rest.npos : slash - start);
    // "/" and "/a/" both leave an empty last segment, so a trailing slash is refused along with
    // dot segments.
    if (seg.empty() || seg == "." || seg == "..") return refuse();
    for (char c : seg)
      if (!segment_char(c)) return refuse();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::nullopt;
}

std::optional<http::Response> strip(std::string_view base, http::Request& req) {
  if (base.empty()) return std::nullopt;
  std::string_view path = req.path;
  if (path.empty()) path = "/";
  if (path == "/" || path == base) {
    auto r = http::Response::empty(307);
    r.headers.set("location", std::string(base) + "/");
    return r;
  }
  // The byte after the prefix must be a slash: with base "/app", "/app/x" becomes "/x", while
  // "/apple" falls through to 404.
  if (path.size() > base.size() && path.substr(0, base.size()) == base && path[base.size()] == '/') {
    std::string rest(path.substr(base.size()));
    std::string target = rest;
    if (req.query) target += "?" + *req.query;
    // Tested before the request is changed, so a 400 leaves it as it came.
    if (!valid_target(target)) return http::Response::empty(400);
    req.path = std::move(rest);
    req.target = std::move(target);
    req.authority.clear();
    return std::nullopt;
  }
  return http::Response::text(404, "not found");
}

}  // namespace tolvane_server::base_path
