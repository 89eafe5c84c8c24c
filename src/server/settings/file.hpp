// The served directory's tolvane.toml as a settings edit rewrites it: the edited keys set, every
// other table and value kept, the document rendered in one canonical form that is read back and
// compared before it replaces the file whole. Also the reader's error text and the UTF-8 form of
// file names and file contents that the settings pages show.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvane_server::settings {

struct Edit;

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string utf8_text(std::string_view bytes);

// The TOML reader's error in the form the edit answers: "TOML parse error at line L, column C",
// the offending line, a caret under the place, and the description.
std::string toml_error_text(std::string_view text, std::uint32_t line, std::uint32_t column, std::string_view what);

// Sets the edit's keys in `file` (pools under [resources], each edited key under its table; a
// blank title removes [ui] title) and writes it back through a temporary file and a rename (through a
// symbolic link, the linked file is replaced). A missing or blank file starts empty. An edit
// that gives no such key, or leaves every value as the file holds it, neither reads nor writes
// the file (an empty resources object gives no key). The error is the text the edit answers: the
// file unreadable, not UTF-8 or not TOML, or not written.
std::expected<void, std::string> rewrite_toml(const std::filesystem::path& file, const Edit& edit);

}  // namespace tolvane_server::settings
