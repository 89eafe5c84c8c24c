// GET /api/settings and PATCH /api/settings: the settings in effect, and edits that take effect at
// once, are stored for the next start and are written into the served directory's tolvane.toml.
#include "server/api/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "core/json/json.hpp"
#include "core/json/write.hpp"
#include "core/model/flow.hpp"
#include "core/model/flow_options.hpp"
#include "core/unicode.hpp"
#include "server/api/error.hpp"
#include "server/api/router.hpp"
#include "server/http/extract.hpp"
#include "server/state.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server::api {

namespace json = tolvane_core::json;
namespace fs = std::filesystem;

namespace {

std::string path_text(const std::string& p) {
  std::string out;
  out.reserve(p.size());
  for (std::size_t pos = 0; pos < p.size();) tolvane_core::append_utf8(out, tolvane_core::decode_utf8(p, pos));
  return out;
}

// A signed decimal integer: optional sign, then digits only.
std::optional<std::int64_t> parse_i64(std::string_view t) {
  if (t.empty()) return std::nullopt;
  bool neg = false;
  if (t.front() == '+' || t.front() == '-') {
    neg = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  std::uint64_t mag = 0;
  const std::uint64_t limit = neg ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                                  : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (mag > (limit - d) / 10) return std::nullopt;
    mag = mag * 10 + d;
  }
  if (neg) return mag == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
  return static_cast<std::int64_t>(mag);
}

SaturationFinding saturation(AppState& st) {
  auto flows = st.store->list_flows_filtered(std::nullopt, std::nullopt);
  if (!flows) return {};
  std::vector<std::pair<std::string, std::int64_t>> capped;
  std::vector<const tolvane_core::Flow*> uncapped;
  for (const auto& f : *flows) {
    if (!st.is_live(f.id)) continue;
    auto opts = tolvane_core::FlowOptions::from_map(f.options);
    if (opts.max_concurrent && *opts.max_concurrent >= 1)
      capped.emplace_back(f.name, *opts.max_concurrent);
    else
      uncapped.push_back(&f);
  }

  std::vector<std::string> slow;
  if (!uncapped.empty()) {
    std::map<std::int64_t, std::int64_t> medians;
    auto got = st.store->with_reader([&](tolvane_store::Connection& c) -> std::expected<void, tolvane_store::StoreError> {
      for (const auto* f : uncapped) {
        auto q = c.cached(
            "SELECT total_run_time FROM run WHERE flow_id = ?1 AND total_run_time IS NOT NULL "
            "ORDER BY id DESC LIMIT ?2");
        if (!q) return std::unexpected(tolvane_store::StoreError(q.error()));
        if (auto b = q->bind_all(f->id, std::int64_t{101}); !b) return std::unexpected(tolvane_store::StoreError(b.error()));
        std::vector<std::int64_t> values;
        while (true) {
          auto step = q->step();
          if (!step) return std::unexpected(tolvane_store::StoreError(step.error()));
          if (!*step) break;
          values.push_back(q->column_int64(0));
        }
        if (auto m = median_of(std::move(values))) medians[f->id] = *m;
      }
      return {};
    });
    if (got && !medians.empty()) {
      for (const auto* f : uncapped) {
        auto m = medians.find(f->id);
        if (m == medians.end() || m->second <= 0) continue;
        for (const auto& s : st.scheduler->for_flow(f->id)) {
          if (s.kind != "interval") continue;
          const json::Value* sched = nullptr;
          if (auto* o = s.json.if_object(); o)
            if (auto it = o->find("schedule"); it != o->end()) sched = &it->second;
          const json::Object* so = sched ? sched->if_object() : nullptr;
          if (!so) continue;
          auto iv = so->find("interval");
          if (iv == so->end() || !iv->second.is_number()) continue;
          double secs = iv->second.is_float() ? iv->second.as_float()
                        : iv->second.is_int() ? static_cast<double>(iv->second.as_int())
                                              : static_cast<double>(iv->second.as_uint());
          if (secs * 1'000'000.0 < static_cast<double>(m->second)) slow.push_back(f->name);
        }
      }
    }
  }
  return saturation_of(capped, slow, st.supervisor->max_engines());
}

struct Patch {
  std::optional<std::map<std::string, double>> resources;
  std::optional<std::int64_t> retain_days, retain_runs_days, retain_failed_runs_days, keep_last_runs_per_flow,
      backup_every, backup_keep, retain_checkpoints_days;
  std::optional<std::int64_t> crash_retries;
  std::optional<std::int64_t> max_engines;
  std::optional<std::string> title;

  // The seven retention settings in the order the edit applies them.
  std::optional<std::int64_t>* retention(int i) {
    std::optional<std::int64_t>* all[7] = {&retain_days,  &retain_runs_days, &retain_failed_runs_days,
                                           &keep_last_runs_per_flow, &backup_every, &backup_keep,
                                           &retain_checkpoints_days};
    return all[i];
  }
  const std::optional<std::int64_t>& retention(int i) const { return *const_cast<Patch*>(this)->retention(i); }
};

// The body: an object only (no positional form); a key given twice refuses it, unknown keys are
// skipped and null leaves a setting unchanged.
void read_json(json::Reader& r, Patch& out) {
  static const json::Record<Patch> rec("SettingsPatch",
                                       {
                                           json::field<&Patch::resources>("resources"),
                                           json::field<&Patch::retain_days>("retain_days"),
                                           json::field<&Patch::retain_runs_days>("retain_runs_days"),
                                           json::field<&Patch::retain_failed_runs_days>("retain_failed_runs_days"),
                                           json::field<&Patch::keep_last_runs_per_flow>("keep_last_runs_per_flow"),
                                           json::field<&Patch::backup_every>("backup_every"),
                                           json::field<&Patch::backup_keep>("backup_keep"),
                                           json::field<&Patch::retain_checkpoints_days>("retain_checkpoints_days"),
                                           json::field<&Patch::crash_retries>("crash_retries"),
                                           json::field<&Patch::max_engines>("max_engines"),
                                           json::field<&Patch::title>("title"),
                                       },
                                       json::RecordOptions{.positional = false});
  r.read_record(rec, out);
}

constexpr const char* kRetention[7] = {"retain_days",  "retain_runs_days", "retain_failed_runs_days",
                                       "keep_last_runs_per_flow", "backup_every", "backup_keep",
                                       "retain_checkpoints_days"};

std::atomic<std::int64_t>& retention_value(AppState& st, int i) {
  switch (i) {
    case 0: return st.retain_days;
    case 1: return st.retain_runs_days;
    case 2: return st.retain_failed_runs_days;
    case 3: return st.keep_last_runs_per_flow;
    case 4: return st.backup_every;
    case 5: return st.backup_keep;
    default: return st.retain_checkpoints_days;
  }
}

ApiResult unprocessable(std::string message) {
  return http::Response::json(422, json::write_to_string([&](json::Writer& w) {
                                w.begin_object();
                                w.field("error", message);
                                w.end_object();
                              }));
}

void store_kv(AppState& st, const std::string& key, const std::string& value) {
  (void)tolvane_store::kv_set(*st.store, key, value);  // best effort
}

std::string totals_json(const std::map<std::string, double>& totals) {
  return json::write_to_string([&](json::Writer& w) {
    w.begin_object();
    for (const auto& [k, v] : totals) {
      w.key(k);
      if (std::isfinite(v))
        w.value(v);
      else
        w.null_value();
    }
    w.end_object();
  });
}

// Serialises the settings edits of this process: two edits never interleave their in-memory
// changes, stored entries and file rewrite, so neither loses the other's change to the file.
std::mutex& edit_mutex() {
  static std::mutex mu;
  return mu;
}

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
  auto resolved = link_target(file);
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path& target = *resolved;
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

bool trim_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

std::string trim_title(std::string_view t) {
  auto n = normalize_title(std::string(t));
  if (!n || *n == "tolvane") {
    // normalize_title maps blank text to the default; the file keeps only a title that was given.
    std::string_view v = t;
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    if (v.empty()) return {};
    return n ? *n : std::string(v);
  }
  return *n;
}

std::expected<void, std::string> rewrite_toml(const fs::path& file, const Patch& p) {
  std::string text;
  std::error_code ec;
  if (fs::exists(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + file.string() + ": " + errno_text(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::unexpected("cannot read " + file.string());
    text = ss.str();
    if (path_text(text) != text) return std::unexpected(file.string() + " is not UTF-8 text");
  }
  toml::table root;
  if (!trim_blank(text)) {
    try {
      root = toml::parse(text);
    } catch (const toml::parse_error& err) {
      return std::unexpected(toml_error_text(text, err.source().begin.line, err.source().begin.column, err.description()));
    }
  }
  if (p.resources) {
    if (auto* t = table_entry(root, "resources"))
      for (const auto& [name, total] : *p.resources) t->insert_or_assign(name, total);
  }
  bool defaults = p.crash_retries.has_value();
  for (int i = 0; i < 7; ++i) defaults = defaults || p.retention(i).has_value();
  if (defaults) {
    if (auto* t = table_entry(root, "defaults")) {
      for (int i = 0; i < 7; ++i)
        if (p.retention(i)) t->insert_or_assign(kRetention[i], *p.retention(i));
      if (p.crash_retries) t->insert_or_assign("crash_retries", *p.crash_retries);
    }
  }
  if (p.max_engines) {
    if (auto* t = table_entry(root, "server")) t->insert_or_assign("max_engines", *p.max_engines);
  }
  if (p.title) {
    std::string t = trim_title(*p.title);
    if (!t.empty()) {
      if (auto* ui = table_entry(root, "ui")) ui->insert_or_assign("title", t);
    } else if (auto* node = root.get("ui"); node && node->is_table()) {
      node->as_table()->erase("title");
      if (node->as_table()->empty()) root.erase("ui");
    }
  }
  auto rendered = render_toml(root);
  if (!rendered) return std::unexpected(rendered.error());
  return write_atomically(file, *rendered);
}

ApiResult patch_settings(AppState& st, const http::Request& req) {
  auto patch = http::json_record<Patch>(req);
  if (!patch) return std::move(patch.error());
  const Patch& p = *patch;

  std::lock_guard edit(edit_mutex());

  std::optional<std::string> title;
  if (p.title) {
    auto t = normalize_title(*p.title);
    if (!t) return unprocessable(t.error());
    title = std::move(*t);
  }
  const unsigned cap = st.supervisor->cpu_cap();
  if (p.max_engines && (*p.max_engines < 1 || *p.max_engines > static_cast<std::int64_t>(cap)))
    return unprocessable("max_engines must be between 1 and " + std::to_string(cap) + ", this machine's CPU count");
  if (p.resources) {
    for (const auto& [_, total] : *p.resources)
      if (total < 0) return unprocessable("resource totals must be non-negative");
    st.supervisor->set_totals(*p.resources);
    for (const auto& [name, _] : *p.resources) st.mark_edited("resources." + name);
    store_kv(st, "settings.resources", totals_json(st.supervisor->resource_totals()));
  }
  for (int i = 0; i < 7; ++i) {
    const auto& value = p.retention(i);
    if (!value) continue;
    if (*value < 0) return unprocessable(std::string(kRetention[i]) + " must be zero or more");
    retention_value(st, i).store(*value);
    store_kv(st, std::string("settings.") + kRetention[i], std::to_string(*value));
    st.mark_edited(std::string("defaults.") + kRetention[i]);
  }
  if (p.crash_retries) {
    if (*p.crash_retries < 0) return unprocessable("crash_retries must be zero or more");
    st.crash_retries.store(*p.crash_retries);
    store_kv(st, "settings.crash_retries", std::to_string(*p.crash_retries));
    st.mark_edited("defaults.crash_retries");
  }
  if (p.max_engines) {
    st.supervisor->set_max_engines(static_cast<unsigned>(*p.max_engines));
    st.supervisor->ensure_capacity();
    store_kv(st, "settings.max_engines", std::to_string(*p.max_engines));
    st.mark_edited("server.max_engines");
  }
  if (title) {
    st.set_title(*title);
    st.mark_edited("ui.title");
  }
  if (st.config.served_dir) {
    auto written = rewrite_toml(fs::path(*st.config.served_dir) / "tolvane.toml", p);
    if (!written) return std::unexpected(ApiError::internal(written.error()));
  }
  return http::Response::json(200, settings_json(st));
}

}  // namespace

std::int64_t sum_caps(const std::vector<std::int64_t>& caps) {
  std::int64_t total = 0;
  for (std::int64_t c : caps) {
    std::int64_t next = 0;
    if (__builtin_add_overflow(total, c, &next))
      next = c > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    total = next;
  }
  return total;
}

SaturationFinding saturation_of(const std::vector<std::pair<std::string, std::int64_t>>& capped,
                                const std::vector<std::string>& slow, std::uint64_t max_engines) {
  SaturationFinding f;
  if (!capped.empty()) {
    std::vector<std::int64_t> caps;
    for (const auto& [_, c] : capped) caps.push_back(c);
    const std::int64_t total = sum_caps(caps);
    if (total >= 0 && static_cast<std::uint64_t>(total) >= max_engines) {
      for (const auto& [name, _] : capped) f.flows.push_back(name);
      f.reason = "declared max_concurrent caps total " + std::to_string(total) + " with max_engines " +
                 std::to_string(max_engines);
      return f;
    }
  }
  if (!slow.empty()) {
    f.flows = slow;
    f.reason = "schedule interval shorter than the median run duration";
  }
  return f;
}

std::optional<std::int64_t> median_of(std::vector<std::int64_t> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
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

std::string settings_json(AppState& st) {
  const ServeConfig& cfg = st.config;
  const SaturationFinding sat = saturation(st);
  const auto sizes = st.store->file_sizes();
  std::error_code ec;
  const bool key_present = fs::exists(fs::symlink_status(fs::path(cfg.home) / "secret.key", ec)) && !ec;
  std::int64_t secrets = 0;
  auto counted = st.store->with_reader([&](tolvane_store::Connection& c) -> std::expected<std::int64_t, tolvane_store::StoreError> {
    auto q = c.cached("SELECT COUNT(*) FROM variable WHERE secret = 1");
    if (!q) return std::unexpected(tolvane_store::StoreError(q.error()));
    auto step = q->step();
    if (!step) return std::unexpected(tolvane_store::StoreError(step.error()));
    return *step ? q->column_int64(0) : 0;
  });
  if (counted) secrets = *counted;
  const std::string title = st.title();
  auto resources = st.supervisor->resources_snapshot();
  const unsigned max_engines = st.supervisor->max_engines();
  std::string source = "default";
  {
    auto sources = st.setting_sources();
    if (auto it = sources.find("server.max_engines"); it != sources.end()) source = it->second.source;
  }
  std::optional<std::int64_t> last_at;
  if (auto v = st.store->kv_get("backup.last_at"); v && *v) last_at = parse_i64(**v);
  std::optional<std::string> last_path;
  if (auto v = st.store->kv_get("backup.last_path"); v && *v) last_path = **v;
  std::uint64_t backups = 0;
  if (auto b = tolvane_store::Store::list_backups(fs::path(cfg.home))) backups = b->size();

  return json::write_to_string([&](json::Writer& w) {
    w.begin_object();
    w.field("host", st.addr.ip);
    w.field("port", static_cast<std::uint64_t>(st.addr.port));
    w.field("pid", static_cast<std::uint64_t>(::getpid()));
    w.field("version", cfg.version);
    w.field("title", title);
    w.field("home", path_text(cfg.home));
    w.field("served_dir", cfg.served_dir ? std::optional<std::string>(path_text(*cfg.served_dir)) : std::nullopt);
    w.field("database_path", path_text((fs::path(cfg.home) / "db.sqlite").string()));
    w.field("database_bytes", sizes.database);
    w.field("wal_bytes", sizes.wal);
    w.key("resources");
    w.tree_value(resources);
    w.field("max_engines", static_cast<std::uint64_t>(max_engines));
    w.field("max_engines_source", source);
    w.field("cpu_cap", static_cast<std::uint64_t>(st.supervisor->cpu_cap()));
    w.field("engine_max_runs", static_cast<std::uint64_t>(cfg.engine_max_runs));
    w.field("crash_retries_default", st.crash_retries.load());
    w.field("catchup_default", cfg.catchup_default);
    w.field("retain_days", st.retain_days.load());
    w.field("retain_runs_days", st.retain_runs_days.load());
    w.field("retain_failed_runs_days", st.retain_failed_runs_days.load());
    w.field("keep_last_runs_per_flow", st.keep_last_runs_per_flow.load());
    w.field("backup_every", st.backup_every.load());
    w.field("backup_keep", st.backup_keep.load());
    w.field("retain_checkpoints_days", st.retain_checkpoints_days.load());
    w.field("last_backup_at", last_at);
    w.field("last_backup_path", last_path);
    w.field("backups", backups);
    w.field("email_configured", cfg.email.has_value());
    w.field("secret_key_present", key_present);
    w.field("secret_key_missing", secrets >= 1 && !key_present);
    w.key("custom_routes");
    w.begin_array();
    for (const auto& r : cfg.custom_routes) {
      w.begin_object();
      w.field("id", r.id);
      w.field("method", r.method);
      w.field("path", r.path);
      w.field("source", r.source);
      w.end_object();
    }
    w.end_array();
    w.field("engine_saturation_risk", sat.reason.has_value());
    w.key("saturation_flows");
    w.begin_array();
    for (const auto& f : sat.flows) w.value(f);
    w.end_array();
    w.field("saturation_reason", sat.reason);
    w.end_object();
  });
}

void register_settings_routes(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  auto route = [weak = std::weak_ptr<AppState>(state)](StateFn fn) {
    return blocking(with_state(weak, std::move(fn), kTheServerIsStopping));
  };
  handlers.set("GET", "/api/settings", route([](const std::shared_ptr<AppState>& st, http::Request&) -> ApiResult {
                 return http::Response::json(200, settings_json(*st));
               }));
  handlers.set("PATCH", "/api/settings", route([](const std::shared_ptr<AppState>& st, http::Request& req) {
                 return patch_settings(*st, req);
               }));
  register_environment_route(handlers, state);
}

}  // namespace tolvane_server::api
