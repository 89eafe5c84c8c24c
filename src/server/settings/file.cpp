// The rewrite of tolvane.toml after a settings edit.
#include "server/settings/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

#include "core/expected.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "server/settings/keys.hpp"
#include "server/settings/model.hpp"
#include "server/state.hpp"

namespace tolvane_server::settings {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// The file a path names once every symbolic link on its last component is followed (a link
// relative to its own directory), so that an edit replaces the linked file, not the link. A path
// that does not exist, or names no link, is its own target.
std::expected<fs::path, std::string> link_target(const fs::path& path) {
  fs::path cur = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    const auto status = fs::symlink_status(cur, ec);
    if (ec || !fs::is_symlink(status)) return cur;
    fs::path next = fs::read_symlink(cur, ec);
    if (ec) return std::unexpected(ec.message());
    cur = next.is_absolute() ? next : cur.parent_path() / next;
  }
  return std::unexpected(errno_text(ELOOP));
}

// Writes the file through a temporary file in the same directory, synced, then renamed over the
// old one, so that a crash or a full disk leaves either the old or the new file whole. Through a
// symbolic link it is the linked file that is replaced, beside itself, and the link stays.
std::expected<void, std::string> write_atomically(const fs::path& file, const std::string& text) {
  TV_LET(auto resolved, link_target(file));
  const fs::path& target = resolved;
  const fs::path dir = target.parent_path();
  const std::string tmp = (dir / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()))).string();
  mode_t mode = 0644;
  struct stat old{};
  if (::stat(target.c_str(), &old) == 0) mode = old.st_mode & 07777;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(errno_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  (void)::fchmod(fd, mode);
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(e));
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(e));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(e));
  }
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// ---- Rendering TOML ----
//
// Every key is bare when it is made only of ASCII letters, digits, '_' and '-', and otherwise a
// basic string; every text is a single-line basic string with escapes. So any key or text, line
// breaks, tabs, quotes and control characters included, reads back exactly as it was written.
// Tables and keys come out in ascending key order: plain values of a table first, then its
// sub-tables and arrays of tables as sections.

void toml_text(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char hex[] = "0123456789ABCDEF";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void toml_key(std::string& out, std::string_view k) {
  const bool bare = !k.empty() && std::all_of(k.begin(), k.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (bare)
    out += k;
  else
    toml_text(out, k);
}

void toml_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += std::signbit(d) ? "-nan" : "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view t(buf, static_cast<std::size_t>(res.ptr - buf));
  out += t;
  if (t.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

template <class T>
void toml_streamed(std::string& out, const T& v) {
  std::ostringstream ss;
  ss << v;
  out += ss.str();
}

bool is_section_array(const toml::array& a) { return !a.empty() && a.is_array_of_tables(); }

void toml_inline(std::string& out, const toml::node& n);

void toml_inline_table(std::string& out, const toml::table& t) {
  if (t.empty()) {
    out += "{}";
    return;
  }
  out += "{ ";
  bool first = true;
  for (const auto& [k, v] : t) {
    if (!first) out += ", ";
    first = false;
    toml_key(out, k.str());
    out += " = ";
    toml_inline(out, v);
  }
  out += " }";
}

void toml_inline(std::string& out, const toml::node& n) {
  if (const auto* s = n.as_string()) return toml_text(out, s->get());
  if (const auto* i = n.as_integer()) return (void)(out += std::to_string(i->get()));
  if (const auto* f = n.as_floating_point()) return toml_float(out, f->get());
  if (const auto* b = n.as_boolean()) return (void)(out += b->get() ? "true" : "false");
  if (const auto* d = n.as_date()) return toml_streamed(out, d->get());
  if (const auto* t = n.as_time()) return toml_streamed(out, t->get());
  if (const auto* dt = n.as_date_time()) return toml_streamed(out, dt->get());
  if (const auto* a = n.as_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : *a) {
      if (!first) out += ", ";
      first = false;
      toml_inline(out, e);
    }
    out += ']';
    return;
  }
  if (const auto* t = n.as_table()) return toml_inline_table(out, *t);
}

// A table in section form: `header` is its dotted key path ("" at the top).
void toml_section(std::string& out, const toml::table& t, const std::string& header, bool array_element) {
  bool plain = false;
  for (const auto& [k, v] : t) {
    const auto* a = v.as_array();
    const auto* sub = v.as_table();
    if (!(sub && !sub->is_inline()) && !(a && is_section_array(*a))) plain = true;
  }
  // A table that holds only sections is declared by them; an empty one needs its own header.
  if (!header.empty() && (plain || t.empty() || array_element)) {
    if (!out.empty()) out += '\n';
    out += array_element ? "[[" : "[";
    out += header;
    out += array_element ? "]]\n" : "]\n";
  }
  for (const auto& [k, v] : t) {
    const auto* a = v.as_array();
    const auto* sub = v.as_table();
    if ((sub && !sub->is_inline()) || (a && is_section_array(*a))) continue;
    toml_key(out, k.str());
    out += " = ";
    toml_inline(out, v);
    out += '\n';
  }
  for (const auto& [k, v] : t) {
    std::string path = header;
    if (!path.empty()) path += '.';
    toml_key(path, k.str());
    if (const auto* sub = v.as_table(); sub && !sub->is_inline()) {
      toml_section(out, *sub, path, false);
    } else if (const auto* a = v.as_array(); a && is_section_array(*a)) {
      for (const auto& e : *a) toml_section(out, *e.as_table(), path, true);
    }
  }
}

// Equality of two documents, a NaN equal to a NaN (a file may hold nan).
bool same_node(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  if (const auto* t = a.as_table()) {
    const auto& u = *b.as_table();
    if (t->size() != u.size()) return false;
    for (const auto& [k, v] : *t) {
      const auto* w = u.get(k.str());
      if (!w || !same_node(v, *w)) return false;
    }
    return true;
  }
  if (const auto* x = a.as_array()) {
    const auto& y = *b.as_array();
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i)
      if (!same_node((*x)[i], y[i])) return false;
    return true;
  }
  if (const auto* f = a.as_floating_point()) {
    const double p = f->get(), q = b.as_floating_point()->get();
    return p == q || (std::isnan(p) && std::isnan(q));
  }
  if (const auto* s = a.as_string()) return s->get() == b.as_string()->get();
  if (const auto* i = a.as_integer()) return i->get() == b.as_integer()->get();
  if (const auto* o = a.as_boolean()) return o->get() == b.as_boolean()->get();
  if (const auto* d = a.as_date()) return d->get() == b.as_date()->get();
  if (const auto* t = a.as_time()) return t->get() == b.as_time()->get();
  if (const auto* dt = a.as_date_time()) return dt->get() == b.as_date_time()->get();
  return false;
}

// The document as TOML text, read back and compared before it is handed out, so that no text
// the server writes can leave the file unreadable or changed in a value.
std::expected<std::string, std::string> render_toml(const toml::table& root) {
  std::string out;
  toml_section(out, root, "", false);
  try {
    const toml::table back = toml::parse(out);
    if (!same_node(back, root)) return std::unexpected(std::string("the rewritten tolvane.toml does not read back as written"));
  } catch (const toml::parse_error& err) {
    return std::unexpected("the rewritten tolvane.toml does not read back: " + std::string(err.description()));
  }
  return out;
}

toml::table* table_entry(toml::table& root, std::string_view key) {
  if (!root.contains(key)) root.insert(key, toml::table{});
  return root.get(key)->as_table();
}

// Whether the text is TOML white space and line breaks alone: spaces, tabs, "\n" and "\r\n". A
// carriage return without its line feed is not a line break in TOML, so such a file goes to the
// reader and is refused like any other text that is not TOML.
bool trim_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n') continue;
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    return false;
  }
  return true;
}

std::string trim_title(std::string_view t) {
  auto n = normalize_title(std::string(t));
  if (!n || *n == "tolvane") {
    // normalize_title maps blank text to the default; the file keeps only a title that was given.
    const std::string_view v = tolvane_core::text::trim_ascii_space(t);
    if (v.empty()) return {};
    return n ? *n : std::string(v);
  }
  return *n;
}

}  // namespace

std::string utf8_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) tolvane_core::append_utf8(out, tolvane_core::decode_utf8(bytes, pos));
  return out;
}

std::string toml_error_text(std::string_view text, std::uint32_t line, std::uint32_t column, std::string_view what) {
  std::string_view rest = text;
  for (std::uint32_t l = 1; l < line && !rest.empty(); ++l) {
    auto nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  std::string_view src = rest.substr(0, rest.find('\n'));
  if (!src.empty() && src.back() == '\r') src.remove_suffix(1);
  const std::string num = std::to_string(line);
  const std::string pad(num.size(), ' ');
  std::string out = "TOML parse error at line " + num + ", column " + std::to_string(column) + "\n";
  out += pad + " |\n";
  out += num + " | " + std::string(src) + "\n";
  out += pad + " | " + std::string(column > 0 ? column - 1 : 0, ' ') + "^\n";
  out += std::string(what) + "\n";
  return out;
}

namespace {

// Whether the edit gives a key that the file holds: an empty resources object gives none.
bool sets_a_key(const Edit& p) {
  return (p.resources && !p.resources->empty()) || !p.integers.empty() || !p.texts.empty();
}

}  // namespace

std::expected<void, std::string> rewrite_toml(const fs::path& file, const Edit& p) {
  if (!sets_a_key(p)) return {};
  std::string text;
  std::error_code ec;
  if (fs::exists(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + file.string() + ": " + errno_text(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::unexpected("cannot read " + file.string());
    text = ss.str();
    if (utf8_text(text) != text) return std::unexpected(file.string() + " is not UTF-8 text");
  }
  toml::table before;
  if (!trim_blank(text)) {
    try {
      before = toml::parse(text);
    } catch (const toml::parse_error& err) {
      return std::unexpected(toml_error_text(text, err.source().begin.line, err.source().begin.column, err.description()));
    }
  }
  toml::table root = before;
  if (p.resources && !p.resources->empty()) {
    if (auto* t = table_entry(root, "resources"))
      for (const auto& [name, total] : *p.resources) t->insert_or_assign(name, total);
  }
  // Each integer key under its own table.
  for (const SettingKey* k : edited_keys()) {
    const auto value = p.integer(k->key);
    if (!value) continue;
    if (auto* t = table_entry(root, k->table)) t->insert_or_assign(k->key, *value);
  }
  if (const auto title = p.text(kTitle)) {
    std::string t = trim_title(*title);
    if (!t.empty()) {
      if (auto* ui = table_entry(root, "ui")) ui->insert_or_assign("title", t);
    } else if (auto* node = root.get("ui"); node && node->is_table()) {
      node->as_table()->erase("title");
      if (node->as_table()->empty()) root.erase("ui");
    }
  }
  // An edit that leaves every value of the file as it was writes nothing: the file keeps its
  // layout and comments, and no file is made where there was none.
  if (same_node(root, before)) return {};
  TV_LET(auto rendered, render_toml(root));
  return write_atomically(file, rendered);
}

}  // namespace tolvane_server::settings
