// GET /api/settings and PATCH /api/settings: the settings in effect, and edits that take effect at
// once, are stored for the next start and are written into the served directory's tolvane.toml.
#include "server/api/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  std::optional<std::int64_t> retention[7];
  std::optional<std::int64_t> crash_retries;
  std::optional<std::int64_t> max_engines;
  std::optional<std::string> title;
};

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

http::Response shape_error(const std::string& what) {
  return http::Response::text(422, "Failed to deserialize the JSON body into the target type: " + what);
}

std::expected<std::optional<std::int64_t>, std::string> int_field(const json::Value& v, const std::string& key) {
  if (v.is_null()) return std::nullopt;
  if (v.is_int()) return v.as_int();
  if (v.is_uint()) return std::unexpected(key + ": invalid value: integer `" + std::to_string(v.as_uint()) +
                                          "`, expected i64");
  return std::unexpected(key + ": invalid type: expected i64");
}

std::expected<Patch, http::Response> read_patch(const http::Request& req) {
  auto body = http::json_body(req);
  if (!body) return std::unexpected(std::move(body.error()));
  const json::Object* o = body->if_object();
  if (!o) return std::unexpected(shape_error("invalid type: expected struct SettingsPatch"));
  Patch p;
  for (const auto& [k, v] : *o) {
    if (k == "resources") {
      if (v.is_null()) continue;
      const json::Object* ro = v.if_object();
      if (!ro) return std::unexpected(shape_error("resources: invalid type: expected a map"));
      std::map<std::string, double> totals;
      for (const auto& [name, n] : *ro) {
        if (!n.is_number())
          return std::unexpected(shape_error("resources." + name + ": invalid type: expected f64"));
        totals[name] = n.is_float() ? n.as_float() : n.is_int() ? static_cast<double>(n.as_int())
                                                                  : static_cast<double>(n.as_uint());
      }
      p.resources = std::move(totals);
    } else if (k == "title") {
      if (v.is_null()) continue;
      if (!v.is_string()) return std::unexpected(shape_error("title: invalid type: expected a string"));
      p.title = v.as_string();
    } else {
      std::optional<std::int64_t>* slot = nullptr;
      for (int i = 0; i < 7; ++i)
        if (k == kRetention[i]) slot = &p.retention[i];
      if (k == "crash_retries") slot = &p.crash_retries;
      if (k == "max_engines") slot = &p.max_engines;
      if (!slot) continue;  // keys the edit does not name are ignored
      auto n = int_field(v, k);
      if (!n) return std::unexpected(shape_error(n.error()));
      *slot = *n;
    }
  }
  return p;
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

// Writes the file through a temporary file in the same directory, synced, then renamed over the
// old one, so that a crash or a full disk leaves either the old or the new file whole.
std::expected<void, std::string> write_atomically(const fs::path& target, const std::string& text) {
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
  for (const auto& r : p.retention) defaults = defaults || r.has_value();
  if (defaults) {
    if (auto* t = table_entry(root, "defaults")) {
      for (int i = 0; i < 7; ++i)
        if (p.retention[i]) t->insert_or_assign(kRetention[i], *p.retention[i]);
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
  std::ostringstream out;
  out << root;
  std::string rendered = out.str();
  if (!rendered.empty() && rendered.back() != '\n') rendered += '\n';
  if (root.empty()) rendered.clear();
  return write_atomically(file, rendered);
}

ApiResult patch_settings(AppState& st, const http::Request& req) {
  auto patch = read_patch(req);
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
    if (!p.retention[i]) continue;
    if (*p.retention[i] < 0) return unprocessable(std::string(kRetention[i]) + " must be zero or more");
    retention_value(st, i).store(*p.retention[i]);
    store_kv(st, std::string("settings.") + kRetention[i], std::to_string(*p.retention[i]));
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
