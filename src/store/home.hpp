// The home directory of the store: where it is (an explicit path, else TOLVANE_HOME, else
// ~/.tolvane) and the expansion of a leading "~". Nothing here touches the file system.
#pragma once

#include <filesystem>
#include <optional>

namespace tolvane_store::home {

// The explicit path after tilde expansion; else TOLVANE_HOME (set and not empty) after tilde
// expansion; else the user's home directory joined with ".tolvane". Never fails.
std::filesystem::path resolve_home(const std::optional<std::filesystem::path>& explicit_home);

// "~" alone is the user's home directory, "~/rest" is that directory joined with "rest"; anything
// else ("~user/..." included) is returned unchanged. "." stands in for an unknown home directory.
std::filesystem::path expand_tilde(const std::filesystem::path& path);

// The user's home directory: HOME when set and not empty, else the account database; "." when
// neither knows it.
std::filesystem::path user_home();

}  // namespace tolvane_store::home
