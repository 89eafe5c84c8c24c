// The settings in effect and the edits of them.
#include "server/settings/model.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>

#include "core/json/write.hpp"
#include "core/model/flow.hpp"
#include "core/model/flow_options.hpp"
#include "server/settings/file.hpp"
#include "server/settings/keys.hpp"
#include "server/state.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server::settings {

namespace json = tolvane_core::json;
namespace fs = std::filesystem;

namespace {

// A signed decimal integer: optional sign, then digits only.
std::optional<std::int64_t> parse_i64(std::string_view t) {
  // Empty text is no number, and `front` below needs at least one character.
  if (t.empty()) return std::nullopt;
  bool neg = false;
  if (t.front() == '+' || t.front() == '-') {
    neg = t.front() == '-';
    t.remove_prefix(1);
  }
  // Checked again because a lone sign leaves nothing; without this, "-" would read as 0.
  if (t.empty()) return std::nullopt;
  std::uint64_t mag = 0;
  // The negative range reaches one further than the positive: the magnitude may be
  // 9223372036854775808 after a minus sign, but only 9223372036854775807 otherwise.
  const std::uint64_t limit = neg ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                                  : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so `mag` never overflows. Without a minus sign, 922337203685477580
    // followed by 7 passes, since (limit - 7) / 10 is that same number; followed by 8 the bound is
    // one lower and the text is refused.
    if (mag > (limit - d) / 10) return std::nullopt;
    mag = mag * 10 + d;
  }
  // The lowest value is returned by name because its magnitude does not fit a signed 64-bit
  // integer, so it cannot be made by negating one.
  if (neg) return mag == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
  return static_cast<std::int64_t>(mag);
}

// Splits the live flows into those with a cap of at least 1 and the rest, looks among the rest for
// interval schedules shorter than the median run, and leaves the verdict to `saturation_of`. If
// the flows cannot be listed, the finding is empty.
SaturationFinding saturation(AppState& st) {
  auto flows = st.store->list_flows_filtered(std::nullopt, std::nullopt);
  if (!flows) return {};
  std::vector<std::pair<std::string, std::int64_t>> capped;
  // Points into `flows`, which must stay alive and unchanged until the loops below are done.
  std::vector<const tolvane_core::Flow*> uncapped;
  for (const auto& f : *flows) {
    if (!st.is_live(f.id)) continue;
    auto opts = tolvane_core::FlowOptions::from_map(f.options);
    // A declared cap below 1 counts as no cap, so `saturation_of` receives only positive caps.
    if (opts.max_concurrent && *opts.max_concurrent >= 1)
      capped.emplace_back(f.name, *opts.max_concurrent);
    else
      uncapped.push_back(&f);
  }

  std::vector<std::string> slow;
  if (!uncapped.empty()) {
    std::vector<std::int64_t> ids;
    for (const auto* f : uncapped) ids.push_back(f->id);
    std::map<std::int64_t, std::int64_t> medians;
    auto got = st.store->recent_run_times_many(ids, 101);
    // Failed run times leave `slow` empty, and the finding then rests on the declared caps alone.
    if (got)
      for (auto& [flow, times] : *got)
        if (auto m = median_of(std::move(times))) medians[flow] = *m;
    if (got && !medians.empty()) {
      for (const auto* f : uncapped) {
        auto m = medians.find(f->id);
        // A flow without run times, or with a median of zero, has nothing to compare an interval
        // with.
        if (m == medians.end() || m->second <= 0) continue;
        for (const auto& s : st.scheduler->for_flow(f->id)) {
          if (s.kind != "interval") continue;
          // Stays null when the entry is not an object or has no "schedule" key; such a schedule
          // is skipped instead of failing the whole page.
          const json::Value* sched = nullptr;
          if (auto* o = s.json.if_object(); o)
            if (auto it = o->find("schedule"); it != o->end()) sched = &it->second;
          const json::Object* so = sched ? sched->if_object() : nullptr;
          if (!so) continue;
          auto iv = so->find("interval");
          double secs = 0;
          if (iv == so->end() || !iv->second.get_f64(secs)) continue;
          // The interval is in seconds and is scaled by a million to the unit of the median. An
          // interval of 60 gives 60000000, which is slow against a median of 90000000; an equal
          // value is not slow.
          if (secs * 1'000'000.0 < static_cast<double>(m->second)) slow.push_back(f->name);
        }
      }
    }
  }
  return saturation_of(capped, slow, st.supervisor->max_engines());
}

// Returns nothing, so `apply` has no outcome to check here: the value already in effect stays in
// effect whether or not it was stored.
void store_kv(AppState& st, const std::string& key, const std::string& value) {
  best_effort("storing a setting", tolvane_store::kv_set(*st.store, key, value));
}

// Names come out in the map's sorted order, and a total that is not finite is written as null, the
// same form the settings table shows.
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
  // Not recursive, so nothing called while `apply` holds it, `current` included, may lock it
  // again.
  static std::mutex mu;
  return mu;
}

}  // namespace

// Saturates at each step, not at the end, so a sum at the upper limit stays there as further
// positive caps are added.
std::int64_t sum_caps(const std::vector<std::int64_t>& caps) {
  std::int64_t total = 0;
  for (std::int64_t c : caps) {
    std::int64_t next = 0;
    // An addition overflows only when both numbers have the same sign, so the sign of `c` alone
    // tells which end was passed. The wrapped value in `next` is replaced.
    if (__builtin_add_overflow(total, c, &next))
      next = c > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    total = next;
  }
  return total;
}

// Declared caps take precedence: slow schedules are reported only when the caps do not reach
// max_engines. Caps of 2 and 3 with max_engines 4 total 5, so every capped flow is named; with
// max_engines 6 the slow flows are looked at instead.
SaturationFinding saturation_of(const std::vector<std::pair<std::string, std::int64_t>>& capped,
                                const std::vector<std::string>& slow, std::uint64_t max_engines) {
  SaturationFinding f;
  if (!capped.empty()) {
    std::vector<std::int64_t> caps;
    for (const auto& [_, c] : capped) caps.push_back(c);
    const std::int64_t total = sum_caps(caps);
    // The sign is tested before the cast, because a negative total would turn into a huge unsigned
    // number and pass the comparison.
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

// Takes its own copy because it sorts. For 40, 10, 30, 20 the sorted element at index 2 is 30; no
// average is taken, so the result is always one of the values given.
std::optional<std::int64_t> median_of(std::vector<std::int64_t> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Gathers the fields one after another without taking the edit lock, so a page read during an edit
// may show some values from before it and some from after. A lookup that fails leaves its field at
// the default instead of failing the page.
Settings current(AppState& st) {
  const ServeConfig& cfg = st.config;
  Settings s;
  s.saturation = saturation(st);
  const auto sizes = st.store->file_sizes();
  std::error_code ec;
  // Followed through a symbolic link, as the store reads the key: a link that leads nowhere is no key.
  s.secret_key_present = fs::exists(fs::status(fs::path(cfg.home) / "secret.key", ec)) && !ec;
  // Stays 0 when the count cannot be read, so the key is reported missing only when at least one
  // secret is known to exist.
  std::int64_t secrets = 0;
  auto counted = st.store->secret_variable_count();
  if (counted) secrets = *counted;
  s.secret_key_missing = secrets >= 1 && !s.secret_key_present;
  s.title = st.title();
  s.resources = st.supervisor->resources_snapshot();
  s.max_engines = st.supervisor->max_engines();
  // Holds unless the sources have an entry for the key.
  s.max_engines_source = "default";
  {
    auto sources = st.setting_sources();
    if (auto it = sources.find("server.max_engines"); it != sources.end()) s.max_engines_source = it->second.source;
  }
  // Two tests for two layers: the lookup may fail, and it may succeed without finding an entry.
  // Text that is not a whole number leaves the field unset.
  if (auto v = st.store->kv_get("backup.last_at"); v && *v) s.last_backup_at = parse_i64(**v);
  if (auto v = st.store->kv_get("backup.last_path"); v && *v) s.last_backup_path = **v;
  if (auto b = tolvane_store::Store::list_backups(fs::path(cfg.home))) s.backups = b->size();

  s.host = st.addr.ip;
  s.port = st.addr.port;
  s.pid = static_cast<std::uint64_t>(::getpid());
  s.version = cfg.version;
  s.home = utf8_text(cfg.home);
  if (cfg.served_dir) s.served_dir = utf8_text(*cfg.served_dir);
  s.database_path = utf8_text((fs::path(cfg.home) / "db.sqlite").string());
  s.database_bytes = sizes.database;
  s.wal_bytes = sizes.wal;
  s.cpu_cap = st.supervisor->cpu_cap();
  s.engine_max_runs = cfg.engine_max_runs;
  s.crash_retries_default = st.crash_retries.load();
  s.catchup_default = cfg.catchup_default;
  s.retain_days = st.retain_days.load();
  s.retain_runs_days = st.retain_runs_days.load();
  s.retain_failed_runs_days = st.retain_failed_runs_days.load();
  s.keep_last_runs_per_flow = st.keep_last_runs_per_flow.load();
  s.backup_every = st.backup_every.load();
  s.backup_keep = st.backup_keep.load();
  s.retain_checkpoints_days = st.retain_checkpoints_days.load();
  s.email_configured = cfg.email.has_value();
  s.custom_routes = cfg.custom_routes;
  return s;
}

// An absent key gives nullopt, which differs from a given 0: zero is a valid count and is applied.
// The map's transparent comparison finds a string_view without building a string.
std::optional<std::int64_t> Edit::integer(std::string_view key) const {
  auto it = integers.find(key);
  return it == integers.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
}

// An empty string counts as given, which is how an edit asks for the title to be removed.
std::optional<std::string> Edit::text(std::string_view key) const {
  auto it = texts.find(key);
  return it == texts.end() ? std::nullopt : std::optional<std::string>(it->second);
}


std::expected<Settings, ApiError> apply(AppState& st, const Edit& p) {
  // Held to the end of the function, so the file rewrite and the answer belong to the same edit.
  std::lock_guard edit(edit_mutex());

  // Filled only with a title that passed `normalize_title`; a refusal here returns before anything
  // has changed.
  std::optional<std::string> title;
  if (auto given = p.text(kTitle)) {
    auto t = normalize_title(*given);
    if (!t) return std::unexpected(ApiError::unprocessable(t.error()));
    title = std::move(*t);
  }
  const auto engines = p.integer(kMaxEngines);
  const unsigned cap = st.supervisor->cpu_cap();
  // Compared as signed 64-bit numbers, so zero and negative values are caught and the later cast
  // to unsigned cannot lose anything.
  if (engines && (*engines < 1 || *engines > static_cast<std::int64_t>(cap)))
    return std::unexpected(ApiError::unprocessable("max_engines must be between 1 and " + std::to_string(cap) +
                                                   ", this machine's CPU count"));
  if (p.resources) {
    // Every total is checked before the first is set, so the pools change together or not at all.
    // Zero is allowed.
    for (const auto& [_, total] : *p.resources)
      if (total < 0) return std::unexpected(ApiError::unprocessable("resource totals must be non-negative"));
    st.supervisor->set_totals(*p.resources);
    for (const auto& [name, _] : *p.resources) st.mark_edited("resources." + name);
    // Stores the supervisor's totals as they stand after the change, not merely the pools this
    // edit named.
    store_kv(st, "settings.resources", totals_json(st.supervisor->resource_totals()));
  }
  // The counts of [defaults], in the table's order: one refused keeps the ones before it.
  for (const SettingKey* k : edited_keys()) {
    // max_engines and the title have no `count`, so they pass through this loop untouched and are
    // handled by name below.
    const auto value = k->count ? p.integer(k->key) : std::nullopt;
    if (!value) continue;
    if (*value < 0) return std::unexpected(ApiError::unprocessable(std::string(k->key) + " must be zero or more"));
    // Writes to the live atomic, the same one that `current` and the settings table read. For
    // retain_days the stored entry is "settings.retain_days" and the mark is
    // "defaults.retain_days".
    k->count(st).store(*value);
    store_kv(st, "settings." + std::string(k->key), std::to_string(*value));
    st.mark_edited(std::string(k->table) + "." + std::string(k->key));
  }
  if (engines) {
    st.supervisor->set_max_engines(static_cast<unsigned>(*engines));
    // Comes after the new limit is set, so that it works with that limit and not the old one.
    st.supervisor->ensure_capacity();
    store_kv(st, "settings.max_engines", std::to_string(*engines));
    st.mark_edited("server.max_engines");
  }
  if (title) {
    // No stored entry is written here, unlike for the other settings: the title is kept in
    // tolvane.toml alone.
    st.set_title(*title);
    st.mark_edited("ui.title");
  }
  // Without a served directory there is no file to rewrite, and the edit ends with the values in
  // effect and stored.
  if (st.config.served_dir) {
    auto written = rewrite_toml(fs::path(*st.config.served_dir) / "tolvane.toml", p);
    // By now the edit is already in effect, so this error reports only the file; nothing applied
    // above is taken back.
    if (!written) return std::unexpected(ApiError::internal(written.error()));
  }
  return current(st);
}

}  // namespace tolvane_server::settings
