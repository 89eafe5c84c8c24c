/*
 * Checks that a path gets its MIME type from the extension of its last component, with
 * application/octet-stream where there is none or it is unknown.
 */
#include "core/mime.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tolvane_core {
namespace {

TEST(MimeType, ByLastExtension) {
  // Case is ignored, and archive.tar.gz counts as gz. A dot in a directory (v1.2/file), at the
  // start of the name (.htaccess) or at its end (name.) gives no extension.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"index.html", "text/html"},
      {"assets/app.min.js", "text/javascript"},
      {"a/b/STYLE.CSS", "text/css"},
      {"font.woff2", "font/woff2"},
      {"archive.tar.gz", "application/gzip"},
      {"logo.svg", "image/svg+xml"},
      {"README", "application/octet-stream"},
      {".htaccess", "application/octet-stream"},
      {"dir/.html", "application/octet-stream"},
      {"..", "application/octet-stream"},
      {"a/..", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"dir/", "application/octet-stream"},
      {"name.", "application/octet-stream"},
      {"data.unknownext", "application/octet-stream"},
      {"v1.2/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
}

}  // namespace
}  // namespace tolvane_core
