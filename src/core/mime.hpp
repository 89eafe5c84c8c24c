// The MIME type of a file, chosen from its name's last extension (the embedded console files and
// the module's `ui_asset`).
#pragma once

#include <string_view>

namespace tolvane_core {

// The type of the file that `path` names, from the text after the last "." of its last
// component (compared without regard to ASCII case). A component that starts with its only ".",
// the components "." and "..", no extension and an unknown one give "application/octet-stream".
std::string_view mime_type_for(std::string_view path);

}  // namespace tolvane_core
