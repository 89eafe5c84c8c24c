#include "server/ui/assets.hpp"

#include <algorithm>
#include <string>

namespace tolvane_server::ui {

namespace generated {
// Defined by the generated console table (console_assets.cpp in the build directory).
extern const Asset kAssets[];
extern const std::size_t kAssetCount;
}  // namespace generated

std::span<const Asset> Assets::all() { return {generated::kAssets, generated::kAssetCount}; }

const Asset* Assets::get(std::string_view path) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  auto table = all();
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const Asset& a, const std::string& k) { return a.path < std::string_view(k); });
  if (it == table.end() || it->path != key) return nullptr;
  return &*it;
}

}  // namespace tolvane_server::ui
