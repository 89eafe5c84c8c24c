/*
 * Answers a SHA-256 in hex over the .py files that lie in the same directory as a module's file,
 * so a change to a sibling changes the result too. The module name is resolved to a path, the
 * directory is listed and sorted, and names and contents are hashed in that order.
 * Fingerprints::get puts a cache in front of this, keyed by source directory and module, and
 * rehashes only when the directory or a file's modification time differs. Its mutex is held
 * through the hashing, so concurrent callers wait for one another.
 */
#include "server/engines/fingerprint.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "core/text.hpp"

namespace text = tolvane_core::text;

namespace tolvane_server::fingerprint {

namespace {

// stat follows symbolic links, so a link to a regular file counts as one.
bool is_regular(const Path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The name as UTF-8, each invalid byte replaced by U+FFFD.
std::string lossy_utf8(const std::string& s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0xC0 && b < 0xE0) len = 2;
    else if (b >= 0xE0 && b < 0xF0) len = 3;
    else if (b >= 0xF0 && b < 0xF8) len = 4;
    std::string_view piece(s.data() + i, std::min(len, s.size() - i));
    // The lead byte only claims a length, so the piece must also be complete and valid. A failure
    // skips one byte, not the whole claim: E2 41 becomes U+FFFD followed by "A".
    if (b < 0x80 || (piece.size() == len && text::valid_utf8(piece))) {
      out.append(piece);
      i += piece.size();
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool has_py_extension(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;  // ".py" alone has no extension
  return name.substr(dot + 1) == "py";
}

}  // namespace

// For "a.b" the order is a/b.py, a/b/__init__.py, b.py and then __init__.py, all under dir.
Path module_file(const Path& dir, const std::string& module) {
  std::string rel = module;
  std::replace(rel.begin(), rel.end(), '.', '/');
  std::size_t dot = module.rfind('.');
  std::string last = dot == std::string::npos ? module : module.substr(dot + 1);
  // Each candidate is made only when the ones before it are not there: the first usually is, and
  // this runs at every hand-off.
  Path first = dir / (rel + ".py");
  if (is_regular(first)) return first;
  for (int i = 1; i < 4; ++i) {
    Path c = i == 1 ? dir / rel / "__init__.py" : i == 2 ? dir / (last + ".py") : dir / "__init__.py";
    if (is_regular(c)) return c;
  }
  // With no candidate present the answer names a missing file; files_in_dir does not find it in
  // its listing and answers none.
  return first;
}

std::optional<std::vector<Path>> files_in_dir(const Path& module_path) {
  Path parent = module_path.parent_path();
  if (parent.empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::directory_iterator it(parent, ec), end;
  if (ec) return std::nullopt;
  std::vector<Path> out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const Path& p = it->path();
    if (!has_py_extension(p.filename().string())) continue;
    if (!is_regular(p)) continue;
    out.push_back(p);
  }
  if (out.empty()) return std::nullopt;
  // The comparison is by path text; it works because the iterator builds its entries from the same
  // parent path.
  if (std::find(out.begin(), out.end(), module_path) == out.end()) return std::nullopt;
  // Directory iteration has no defined order; without sorting, the same files could hash
  // differently.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<Stamp> file_stamp(const Path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

std::optional<std::string> hash_files(const std::vector<Path>& files) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  const unsigned char zero = 0;
  for (const auto& f : files) {
    std::string name = f.filename().string();
    if (name.empty()) return std::nullopt;
    name = lossy_utf8(name);
    EVP_DigestUpdate(ctx.get(), name.data(), name.size());
    // A file name cannot contain a zero byte, so this marks where the name ends and the content
    // begins.
    EVP_DigestUpdate(ctx.get(), &zero, 1);
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // A read error gives no fingerprint at all rather than one over partial content.
      if (n < 0) {
        ::close(fd);
        return std::nullopt;
      }
      if (n == 0) break;
      EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EVP_DigestUpdate(ctx.get(), &zero, 1);
  }
  unsigned char digest[32];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: byte 0xA7 gives "a" then "7", and the 32 bytes make 64 characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::optional<std::string> compute(const Path& dir, const std::string& module) {
  auto files = files_in_dir(module_file(dir, module));
  if (!files) return std::nullopt;
  return hash_files(*files);
}

}  // namespace tolvane_server::fingerprint

namespace tolvane_server {

std::optional<std::string> Fingerprints::get(const std::string& source_dir, const std::string& module) {
  using namespace fingerprint;
  Path module_path = module_file(source_dir, module);
  Path parent = module_path.parent_path();
  if (parent.empty()) return std::nullopt;
  std::uint64_t size = 0;
  std::optional<Stamp> modified;
  struct stat st {};
  // Adding, removing or renaming an entry changes the directory's modification time. If stat
  // fails, size 0 and no time are what gets compared and stored.
  if (::stat(parent.c_str(), &st) == 0) {
    size = static_cast<std::uint64_t>(st.st_size);
    modified = Stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  }
  std::lock_guard lock(mu_);
  auto key = std::make_pair(source_dir, module);
  if (auto it = entries_.find(key); it != entries_.end()) {
    const Entry& e = it->second;
    bool valid = e.dir_size == size && e.dir_modified == modified;
    // An entry without a file list is judged by the directory alone, so a module that was not
    // found is cached as well.
    if (valid && e.files) {
      valid = e.files->size() == e.stamps.size();
      // Rewriting a file in place leaves the directory's time alone, hence the check of each file.
      // One that has vanished has no stamp and so differs from its stored time.
      for (std::size_t i = 0; valid && i < e.files->size(); ++i) valid = file_stamp((*e.files)[i]) == e.stamps[i];
    }
    if (valid) return e.fingerprint;
  }
  Entry e;
  e.dir_size = size;
  e.dir_modified = modified;
  e.files = files_in_dir(module_path);
  if (e.files) {
    // Stamps are taken before the contents are read: a file modified in between keeps its older
    // stamp here, so the next call sees a difference and hashes again.
    for (const auto& f : *e.files) e.stamps.push_back(file_stamp(f));
    e.fingerprint = hash_files(*e.files);
  }
  auto fp = e.fingerprint;
  entries_[key] = std::move(e);
  return fp;
}

}  // namespace tolvane_server
