// The rewrite of tolvane.toml: any file is rewritten with an edit or refused with the reader's
// error; a rewritten file reads as TOML with the edited keys set, and rewriting it again with the
// same edit leaves it as it is. The masked form of the file that the environment page shows is
// made from the same text. Input: the file, then optionally a NUL and a flags byte choosing the
// edited settings with eight bytes of their value, then a NUL and the title.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "fuzz.hpp"
#include "server/settings/environment.hpp"
#include "server/settings/file.hpp"
#include "server/settings/keys.hpp"
#include "server/settings/model.hpp"

namespace tolvane_fuzz {

namespace toml_fuzz {

namespace fs = std::filesystem;
namespace settings = tolvane_server::settings;

// The file, in a directory of this process (make_work_dir) that is removed at exit.
const fs::path& work_file() {
  static const fs::path file = [] {
    static const fs::path made = make_work_dir("toml");
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(made, ec);
    });
    return made / "tolvane.toml";
  }();
  return file;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The [defaults] counts that an edit takes, in its order (the retention settings, then
// crash_retries).
const std::vector<const settings::SettingKey*>& edited_counts() {
  static const std::vector<const settings::SettingKey*> counts = [] {
    std::vector<const settings::SettingKey*> out;
    for (const auto* k : settings::edited_keys())
      if (k->count) out.push_back(k);
    return out;
  }();
  return counts;
}

// The flags byte: 1 resources, 2 max_engines, 4 the count that the top three bits choose, 8
// crash_retries, 16 the title.
settings::Edit edit_of(Bytes& b, const std::optional<std::string_view>& title) {
  settings::Edit edit;
  const std::uint8_t flags = b.empty() ? 0x1B : b.u8();
  const std::int64_t n = b.empty() ? 2 : b.i64();
  if (flags & 1) edit.resources = std::map<std::string, double>{{"gpu", static_cast<double>(n) / 2}};
  if (flags & 2) edit.integers.insert_or_assign(std::string(settings::kMaxEngines), n);
  if (flags & 4) {
    const auto& counts = edited_counts();
    edit.integers.insert_or_assign(std::string(counts[(flags >> 5) % counts.size()]->key), n);
  }
  if (flags & 8) edit.integers.insert_or_assign("crash_retries", n);
  // A title comes from a JSON string: always UTF-8.
  if (flags & 16)
    edit.texts.insert_or_assign(std::string(settings::kTitle), settings::utf8_text(title.value_or("Fuzz \"title\"\n")));
  return edit;
}

// The edited keys hold the edit's values in the rewritten file. A table's key that holds another
// value (`server = "main"`) is left as it is, and so is what the edit would have set in it.
void check_edited(const toml::table& doc, const settings::Edit& edit) {
  const auto holds_other = [&](std::string_view key) { return doc.contains(key) && !doc[key].is_table(); };
  if (edit.resources && !holds_other("resources"))
    for (const auto& [name, total] : *edit.resources) {
      const auto v = doc["resources"][name].value<double>();
      if (!v || !(*v == total || (std::isnan(*v) && std::isnan(total)))) fail("a resource total is not written");
    }
  for (const auto* k : settings::edited_keys()) {
    const auto value = edit.integer(k->key);
    if (!value || holds_other(k->table)) continue;
    if (doc[k->table][k->key].value<std::int64_t>() != *value) fail(std::string(k->key) + " is not written");
  }
}

// One input, split into its parts.
int run(const Parts& parts) {
  const std::string_view text = parts.text();
  Bytes tail(parts.bytes(1));
  const auto edit = edit_of(tail, parts.at(2));

  if (settings::utf8_text(text) == text) (void)settings::mask_toml(text);
  const auto& file = work_file();
  write_all(file, text);
  const auto rewritten = settings::rewrite_toml(file, edit);
  if (!edit.resources && edit.integers.empty() && edit.texts.empty()) {
    // An edit that gives no key neither reads nor writes the file, whatever it holds.
    if (!rewritten || read_all(file) != text) fail("an edit without keys touched the file");
    return 0;
  }
  if (!rewritten) {
    if (rewritten.error().starts_with("the rewritten tolvane.toml does not read back")) fail(rewritten.error());
    if (read_all(file) != text) fail("a refused rewrite changed the file");
    return 0;
  }
  const std::string once = read_all(file);
  try {
    check_edited(toml::parse(once), edit);
  } catch (const toml::parse_error& e) {
    fail("the rewritten file is not TOML: " + std::string(e.description()));
    return 0;
  }
  const auto again = settings::rewrite_toml(file, edit);
  if (!again)
    fail("a rewritten file cannot be rewritten: " + again.error());
  else if (read_all(file) != once)
    fail("rewriting a rewritten file with the same edit changes it");
  return 0;
}

}  // namespace toml_fuzz

int toml_target(const std::uint8_t* data, std::size_t size) { return toml_fuzz::run(Parts(data, size, 3)); }

}  // namespace tolvane_fuzz
