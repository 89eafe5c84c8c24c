// Module fingerprints: a SHA-256 over the Python files of the directory that holds a flow's
// module, used to detect code drift. `Fingerprints` caches one entry per (source directory,
// module) and recomputes only when the directory or a hashed file changed on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvane_server::fingerprint {

using Path = std::filesystem::path;

struct Stamp {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// dir/a/b.py, dir/a/b/__init__.py, dir/b.py, dir/__init__.py: the first regular file, else the first.
Path module_file(const Path& dir, const std::string& module);
// The .py regular files next to the module file, sorted; none when empty or the module file is not among them.
std::optional<std::vector<Path>> files_in_dir(const Path& module_path);
std::optional<Stamp> file_stamp(const Path& path);
// SHA-256 over name, NUL, content, NUL of each file; 64 lower-case hex digits.
std::optional<std::string> hash_files(const std::vector<Path>& files);
// The uncached computation.
std::optional<std::string> compute(const Path& dir, const std::string& module);

}  // namespace tolvane_server::fingerprint

namespace tolvane_server {

class Fingerprints {
 public:
  std::optional<std::string> get(const std::string& source_dir, const std::string& module);

 private:
  struct Entry {
    std::uint64_t dir_size = 0;
    std::optional<fingerprint::Stamp> dir_modified;
    std::optional<std::vector<fingerprint::Path>> files;
    std::vector<std::optional<fingerprint::Stamp>> stamps;
    std::optional<std::string> fingerprint;
  };
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Entry> entries_;
};

}  // namespace tolvane_server
