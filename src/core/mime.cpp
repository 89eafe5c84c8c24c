// The extension table of mime_type_for: the types a web console and its assets use.
#include "core/mime.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

namespace tolvane_core {
namespace {

// Also the answer for names that have no usable extension, so callers get a type for every path
// and never an empty view.
constexpr std::string_view kDefault = "application/octet-stream";

// Lower-case extension -> type, sorted by extension.
constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kTypes{{
    {"avif", "image/avif"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"md", "text/markdown"},
    {"mjs", "text/javascript"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "text/xml"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
}};

}  // namespace

// The result views a string literal, not `path`, so it stays valid after the caller's path is
// gone.
std::string_view mime_type_for(std::string_view path) {
  std::string_view last = path;
  // Only "/" separates components: "a.b/readme" leaves "readme", whose missing dot gives the
  // default, and "ui/" leaves an empty name.
  if (std::size_t slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return kDefault;
  // The last dot decides, so "app.min.JS" gives "js" and ".site.css" gives "css", while ".css" has
  // its only dot at 0 and gets the default.
  std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return kDefault;
  // An owned copy, because the view's characters cannot be lowered in place. "name." gives an
  // empty string, which matches no entry.
  std::string ext(last.substr(dot + 1));
  for (char& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  // A linear scan comparing whole strings, so the result does not depend on the table's order.
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return kDefault;
}

}  // namespace tolvane_core
