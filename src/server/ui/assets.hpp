// The web console's files, compiled into the module as one read-only table sorted by path.
//
// The table itself is generated at build time from the console build (web/); this header gives
// its shape and the lookup that the console handler and the Python module's `ui_asset` share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tolvane_server::ui {

struct Asset {
  std::string_view path;   // relative, "/" separators, no leading "/"
  std::string_view bytes;  // the file's contents
  std::array<std::uint8_t, 32> sha256;
  std::int64_t modified;   // Unix seconds (the build time)
  std::int64_t created;
};

class Assets {
 public:
  // Every entry, in ascending byte order of path.
  static std::span<const Asset> all();
  // The entry at `path` ("\" counts as "/"), compared byte for byte.
  static const Asset* get(std::string_view path);
};

}  // namespace tolvane_server::ui
