// Strict UTF-8 check shared by the store's readers of files and columns.
#pragma once

#include <string_view>

namespace tolvane_store {

// True when `s` is well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s);

}  // namespace tolvane_store
