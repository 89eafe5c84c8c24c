/*
 * Maps a request path to a console file compiled into the module, falling back to the index page
 * when the table has no such file. The index page is rewritten on each request, so the base path
 * and title come from the current state, while other files go out byte for byte. Paths under
 * "api/" get a plain 404 instead of the page.
 */
#include "server/ui/serve.hpp"

#include "core/mime.hpp"
#include "core/unicode.hpp"
#include "server/state.hpp"
#include "server/ui/assets.hpp"

namespace tolvane_server::ui {

namespace {

constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

std::string escape_title(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

http::Response not_found_text(std::string body) {
  http::Response r;
  r.status = 404;
  r.headers.set("content-type", std::string(http::kTextPlain));
  r.body = std::move(body);
  return r;
}

}  // namespace

std::string rewrite_index(std::string_view page, std::string_view base_path, std::string_view title) {
  // Invalid UTF-8 becomes U+FFFD.
  std::string text;
  text.reserve(page.size() + 64);
  for (std::size_t pos = 0; pos < page.size();) tolvane_core::append_utf8(text, tolvane_core::decode_utf8(page, pos));

  const std::string base = "<head>\n    <base href=\"" + std::string(base_path) + "/\" />";
  std::string with_base;
  with_base.reserve(text.size() + base.size());
  for (std::size_t pos = 0;;) {
    std::size_t at = text.find("<head>", pos);
    if (at == std::string::npos) {
      with_base.append(text, pos);
      break;
    }
    with_base.append(text, pos, at - pos);
    with_base += base;
    // Skips the 6 characters of "<head>"; the scan reads `text`, so inserted output is never
    // matched again.
    pos = at + 6;
  }

  std::size_t open = with_base.find("<title>");
  std::size_t close = with_base.find("</title>");
  // A missing or misordered title pair leaves the page with only its base element changed.
  if (open == std::string::npos || close == std::string::npos || open >= close) return with_base;
  std::string out = with_base.substr(0, open);
  out += "<title>";
  out += escape_title(title);
  out += "</title>";
  out.append(with_base, close + 8);
  return out;
}

http::Response index(const AppState& state) {
  const Asset* page = Assets::get("index.html");
  if (!page) return not_found_text("UI not built");
  http::Response r;
  r.status = 200;
  r.headers.set("content-type", "text/html; charset=utf-8");
  r.headers.set("cache-control", "no-cache");
  r.body = rewrite_index(page->bytes, state.config.base_path, state.title());
  return r;
}

http::Response serve(const AppState& state, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  // Without this, a mistyped API path would be answered with status 200 and HTML.
  if (path.size() >= 4 && path.starts_with("api/")) return not_found_text("not found");
  const Asset* asset = Assets::get(path);
  // "index.html" is in the table too, but must go through the rewrite.
  if (!asset || path == "index.html") return index(state);
  http::Response r;
  r.status = 200;
  r.headers.set("content-type", std::string(tolvane_core::mime_type_for(path)));
  // Clients may reuse files under "assets/" for a year without asking, so changed contents need a
  // new path there.
  r.headers.set("cache-control", std::string(path.starts_with("assets/") ? kImmutable : "no-cache"));
  r.body = std::string(asset->bytes);
  return r;
}

}  // namespace tolvane_server::ui
