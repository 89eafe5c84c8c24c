/*
 * Builds and serves the state that one running server shares: fallbacks for absent collaborators,
 * lock-guarded accessors, the discovery file, the marks a reset clears and a cached dependency
 * graph. Title, setting sources and rules sink each have a shared mutex, and readers get a copy
 * made under it, so no reference outlives the lock. Start-up constructs the state, calls
 * `set_self`, applies stored settings over the configured ones, and writes the discovery file
 * last. The dependency graph is built on demand from the stored flows and kept until it is
 * invalidated.
 */
#include "server/state.hpp"

#include "core/unicode.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/json/write.hpp"
#include "core/model/flow_options.hpp"
#include "store/store.hpp"

namespace tolvane_server {

namespace json = tolvane_core::json;

EngineKey EngineKey::from_flow(const tolvane_core::Flow& flow) {
  EngineKey k;
  k.source_dir = flow.source_dir;
  k.module = flow.module;
  // An option of the wrong type is passed over like a missing one, so the key keeps its default
  // for that field.
  if (auto it = flow.options.find("isolated"); it != flow.options.end() && it->second.is_bool())
    k.isolated = it->second.as_bool();
  if (auto it = flow.options.find("priority"); it != flow.options.end() && it->second.is_int()) {
    k.nice = EngineKey::nice_for(it->second.as_int());
  }
  return k;
}

// Takes the number between the leading "w" and the first dash: "w12-3" gives 12, while "w12" (no
// dash) and "w-3" (no number) give none.
std::optional<std::int64_t> worker_of_engine(std::string_view id) {
  if (!id.starts_with('w')) return std::nullopt;
  const auto dash = id.find('-', 1);
  if (dash == std::string_view::npos) return std::nullopt;
  // The number between: a signed decimal, whose sign can only be "+" (a "-" would end it).
  std::string_view num = id.substr(1, dash - 1);
  if (num.starts_with('+')) num.remove_prefix(1);
  if (num.empty() || num[0] < '0' || num[0] > '9') return std::nullopt;
  std::int64_t wid = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), wid);
  // The number must fill the whole part before the dash: "w12x-3" is refused, and so is a value
  // too large for 64 bits.
  if (ec != std::errc() || p != num.data() + num.size()) return std::nullopt;
  return wid;
}

namespace {
// Unicode white space (the White_Space property).
bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
}  // namespace

// Works on decoded characters, not bytes, so the limit of 80 counts an accented letter once.
// Trimming comes before both checks: white space at the ends neither counts towards the limit nor
// trips the control-character test.
std::expected<std::string, std::string> normalize_title(const std::optional<std::string>& title) {
  if (!title) return std::string("tolvane");
  std::vector<char32_t> chars;
  const std::string& text = *title;
  for (std::size_t pos = 0; pos < text.size();) chars.push_back(tolvane_core::decode_utf8(text, pos));
  std::size_t begin = 0, end = chars.size();
  while (begin < end && unicode_space(chars[begin])) ++begin;
  while (end > begin && unicode_space(chars[end - 1])) --end;
  if (begin == end) return std::string("tolvane");
  if (end - begin > 80) return std::unexpected(std::string("title must be at most 80 characters"));
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t c = chars[i];
    // The C0 controls, DEL and the C1 controls. A tab at either end has been trimmed by now, but
    // one between two words is refused.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
      return std::unexpected(std::string("title must not contain control characters"));
    tolvane_core::append_utf8(out, c);
  }
  return out;
}

namespace {
// Microseconds since the Unix epoch; a clock set before 1970 gives 0 instead of a negative time.
std::int64_t wall_micros() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : us;
}
}  // namespace

// `config` is declared first in the class and therefore initialised first; the later initialisers
// must read it and not `cfg`, which has been moved from. The null-object fallbacks let the rest of
// the state use supervisor, scheduler and rules without null checks.
AppState::AppState(ServeConfig cfg, std::shared_ptr<tolvane_store::Store> st, BoundAddr a, AppParts parts)
    : config(std::move(cfg)),
      store(std::move(st)),
      supervisor(parts.supervisor ? parts.supervisor : std::make_shared<NullSupervisor>()),
      scheduler(parts.scheduler ? parts.scheduler : std::make_shared<NullScheduler>()),
      dispatcher(std::move(parts.dispatcher)),
      authenticator(std::move(parts.authenticator)),
      shutdown(parts.shutdown ? parts.shutdown : std::make_shared<std::atomic<bool>>(false)),
      addr(std::move(a)),
      started_at(wall_micros()),
      retain_days(config.retain_days),
      retain_runs_days(config.retain_runs_days),
      retain_failed_runs_days(config.retain_failed_runs_days),
      keep_last_runs_per_flow(config.keep_last_runs_per_flow),
      backup_every(config.backup_every),
      backup_keep(config.backup_keep),
      retain_checkpoints_days(config.retain_checkpoints_days),
      crash_retries(config.crash_retries_default),
      rules_(parts.rules ? parts.rules : std::make_shared<NullRules>()),
      live_flows_(config.live_flows.begin(), config.live_flows.end()),
      setting_sources_(config.sources) {
  // A refused title does not fail construction: it is reported and replaced by the default.
  auto t = normalize_title(config.title);
  if (t) {
    title_ = std::move(*t);
  } else {
    std::fprintf(stderr, "warning: tolvane.toml: [ui] title ignored: %s\n", t.error().c_str());
    title_ = "tolvane";
  }
}

void AppState::stop_threads() {
  deliveries.close();
  helpers.close();
}

// Kept as a weak reference, since a shared one would make the state own itself and never be
// destroyed.
void AppState::set_self(const std::shared_ptr<AppState>& shared) {
  std::unique_lock lk(weak_self_mu_);
  weak_self_ = shared;
}

// Null before `set_self` has run and once the last owner has let go, so callers must check the
// result.
std::shared_ptr<AppState> AppState::self_ref() const {
  std::shared_lock lk(weak_self_mu_);
  return weak_self_.lock();
}

std::string AppState::title() const {
  std::shared_lock lk(title_mu_);
  return title_;
}

void AppState::set_title(std::string title) {
  std::unique_lock lk(title_mu_);
  title_ = std::move(title);
}

// Parses literal addresses only; a host name such as "localhost" gives false.
bool is_loopback_ip(const std::string& ip) {
  in_addr a4{};
  if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

bool AppState::is_live(std::int64_t flow_id) const { return live_flows_.contains(flow_id); }

tolvane_core::Flow flows::decorate(const AppState& state, tolvane_core::Flow flow) {
  flow.live = state.is_live(flow.id);
  if (!flow.group) flow.group = flow.project;
  return flow;
}

// Changes only the run-time copy of the sources. `config.sources` keeps the configured origin,
// which start-up consults when it chooses the engine limit.
void AppState::mark_edited(const std::string& key) {
  std::unique_lock lk(sources_mu_);
  setting_sources_[key] = SettingSource{"settings", std::nullopt};
}

std::map<std::string, SettingSource, std::less<>> AppState::setting_sources() const {
  std::shared_lock lk(sources_mu_);
  return setting_sources_;
}

void AppState::set_rules(std::shared_ptr<RulesSink> rules) {
  std::unique_lock lk(rules_mu_);
  // Null is replaced by the do-nothing sink, so `rules()` never returns null.
  rules_ = rules ? std::move(rules) : std::make_shared<NullRules>();
}

std::shared_ptr<RulesSink> AppState::rules() const {
  std::shared_lock lk(rules_mu_);
  return rules_;
}

namespace {
bool is_v6(const std::string& ip) { return ip.find(':') != std::string::npos; }
}  // namespace

std::string AppState::public_url() const {
  std::string host;
  if (addr.ip == "0.0.0.0") host = "127.0.0.1";
  else if (is_v6(addr.ip)) {
    in6_addr a6{};
    bool any = inet_pton(AF_INET6, addr.ip.c_str(), &a6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&a6);
    host = any ? "[::1]" : "[" + addr.ip + "]";
  } else {
    host = addr.ip;
  }
  return "http://" + host + ":" + std::to_string(addr.port) + config.base_path;
}

std::string AppState::discovery_json() const {
  bool loopback = false;
  if (is_v6(addr.ip)) {
    in6_addr a6{};
    loopback = inet_pton(AF_INET6, addr.ip.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  } else {
    in_addr a4{};
    loopback = inet_pton(AF_INET, addr.ip.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
  }
  json::Object o;
  // Tells only whether a token is set; the token itself stays out of the text.
  o["auth"] = config.token.has_value();
  o["base_path"] = config.base_path;
  o["exposed"] = !loopback && !config.token.has_value();
  o["host"] = addr.ip;
  o["pid"] = static_cast<std::int64_t>(::getpid());
  o["port"] = static_cast<std::int64_t>(addr.port);
  o["socket"] = config.socket ? json::Value(*config.socket) : json::Value(nullptr);
  o["started_at"] = started_at;
  o["token_file"] = config.token_file ? json::Value(*config.token_file) : json::Value(nullptr);
  o["url"] = public_url();
  o["version"] = config.version;
  return json::to_pretty_string(json::Value(std::move(o)));
}

std::expected<void, std::string> AppState::write_discovery_file() const {
  namespace fs = std::filesystem;
  std::string text = discovery_json();
  fs::path final_path = fs::path(config.home) / "server.json";
  // In the same directory as the target, so the rename stays on one file system and replaces the
  // old file in one step: a reader finds either the old text or the whole new one.
  fs::path tmp = fs::path(config.home) / ("server.json.tmp-" + std::to_string(::getpid()));
  // A fresh owner-only file: a leftover temporary file (or a link in its place) is removed first.
  ::unlink(tmp.c_str());
  // O_EXCL makes the open fail if the name comes back after the unlink, instead of writing into a
  // file made by someone else.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(std::string(std::strerror(err)));
    }
    // A write may take only part of the text; the loop continues from where it stopped.
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(std::string(std::strerror(err)));
  }
  return {};
}

// ---- Caches a reset empties ----

state::ResetCache::ResetCache(ResetList& list) { list.caches_.push_back(this); }

void state::ResetList::reset_all() {
  // The list takes no lock of its own; it relies on the caches having joined during construction.
  for (ResetCache* c : caches_) c->reset();
}

bool state::IdMarks::insert(std::int64_t id) {
  std::lock_guard lk(mu_);
  // Test and mark are one step under the lock, so of several threads marking the same id only one
  // gets true.
  return ids_.insert(id).second;
}

bool state::IdMarks::insert_unless(std::int64_t id, const std::function<bool()>& refuse) {
  std::lock_guard lk(mu_);
  // `refuse` is not called for an id already marked. It runs with the mutex held, so it must not
  // use this same object: the mutex is not recursive and the thread would deadlock.
  if (ids_.contains(id) || refuse()) return false;
  ids_.insert(id);
  return true;
}

void state::IdMarks::keep_only(const std::set<std::int64_t>& ids) {
  std::lock_guard lk(mu_);
  // Only removes: marks {1, 2, 3} with `ids` {2, 5} leave {2}, and 5 is not added.
  std::erase_if(ids_, [&](std::int64_t id) { return !ids.contains(id); });
}

std::set<std::int64_t> state::IdMarks::marked() const {
  std::lock_guard lk(mu_);
  return ids_;
}

bool state::IdMarks::empty() const {
  std::lock_guard lk(mu_);
  return ids_.empty();
}

void state::IdMarks::reset() {
  std::lock_guard lk(mu_);
  ids_.clear();
}

// The dependency graph cache is not on this list; it is dropped through its own `invalidate`.
void AppState::reset_caches() { reset_list_.reset_all(); }

// ---- Dependency graph ----

void state::DepGraphCache::invalidate() {
  // The generation rises under the same lock that `dep_graph` holds while it compares and stores,
  // so an invalidation cannot slip in between those two steps.
  std::unique_lock lk(mu);
  generation.fetch_add(1);
  graph.reset();
}

std::shared_ptr<const state::DepGraph> AppState::dep_graph() {
  auto& c = dep_graph_cache;
  {
    std::shared_lock lk(c.mu);
    if (c.graph) return c.graph;
  }
  // Lets one thread build while others that missed wait here, then find its graph in the second
  // look. `invalidate` does not take this lock, so it never waits for a store read.
  std::lock_guard build(c.build_lock);
  {
    std::shared_lock lk(c.mu);
    if (c.graph) return c.graph;
  }
  // Must be read before the flows: a change made during the listing then shows as a different
  // generation below.
  auto gen = c.generation.load();
  auto flows = store->list_flows_filtered(std::nullopt, std::nullopt);
  // A failed read gives an empty graph that is not cached, so the next call tries the store again.
  if (!flows) return std::make_shared<const state::DepGraph>();
  std::map<std::pair<std::string, std::string>, std::int64_t> by_key;
  for (const auto& f : *flows) by_key[{f.project, f.name}] = f.id;
  std::unordered_map<std::int64_t, state::Dependents> building;
  for (const auto& f : *flows) {
    auto opts = tolvane_core::FlowOptions::from_map(f.options);
    if (!opts.after) continue;
    std::vector<std::string> seen;
    for (const auto& name : opts.after->upstreams()) {
      // An upstream named twice must not list this flow twice among its dependents.
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
      seen.push_back(name);
      // Names are looked up within the flow's own project; one that matches no stored flow is
      // skipped.
      auto u = by_key.find({f.project, name});
      if (u == by_key.end()) continue;
      auto& d = building[u->second];
      d.downstream.push_back(f.id);
      // The highest priority among the dependents, starting from 0: priorities 3 and 5 give 5, a
      // lone -2 gives 0.
      d.inherited_priority = std::max(d.inherited_priority, opts.priority);
    }
  }
  auto graph = std::make_shared<state::DepGraph>();
  for (auto& [id, d] : building) {
    d.downstream.shrink_to_fit();
    graph->emplace(id, std::make_shared<const state::Dependents>(std::move(d)));
  }
  std::shared_ptr<const state::DepGraph> frozen = graph;
  {
    std::unique_lock lk(c.mu);
    // If `gen` was 4 and an invalidation made it 5 during the build, this caller still gets its
    // graph, but it is not cached and the next call builds anew.
    if (c.generation.load() == gen) c.graph = frozen;
  }
  return frozen;
}

// Returns the mutex unlocked; the caller locks it. `downstream_mu_` guards only the map, so
// holding one flow's lock does not block lookups for others.
std::shared_ptr<std::recursive_mutex> AppState::downstream_lock(std::int64_t flow_id) {
  std::lock_guard lk(downstream_mu_);
  auto& m = downstream_locks_[flow_id];
  if (!m) m = std::make_shared<std::recursive_mutex>();
  return m;
}

}  // namespace tolvane_server
