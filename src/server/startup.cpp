// Server start-up with the store: builds the engine pool and the shared state right after the TCP
// bind, restores the settings edited at run time and stored in the database (engine limit
// included), sets stale remote workers offline, recovers the runs a previous server left in
// progress and writes the discovery file; the serving thread runs the engine supervision loop; at
// the end of serving idle engines get SIGTERM and the store is flushed.
//
// The other subsystems that run on top of the shared state (rules, code schedules, scheduler,
// retention, metrics, overdue sweep) are reached through the functions in the anonymous namespace
// below; those not installed yet do nothing.
#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/read.hpp"
#include "core/json/value.hpp"
#include "server/api/families.hpp"
#include "server/engines/engine_host.hpp"
#include "server/api/router.hpp"
#include "server/http/types.hpp"
#include "server/rules/runtime.hpp"
#include "server/schedule/scheduler.hpp"
#include "server/server.hpp"
#include "server/state.hpp"
#include "server/upkeep/loops.hpp"
#include "server/upkeep/retention.hpp"
#include "server/engines/supervisor.hpp"
#include "store/store.hpp"
#include "store/workers.hpp"

namespace tolvane_server {
namespace {

// The allocator of a serving process. Every request builds and drops a few hundred kilobytes
// (JSON trees, run records, answer texts) on the thread that serves it; with the allocator's
// defaults each thread's heap gives its free top back to the system when it passes 128 KiB and
// takes it again for the next request, so a large share of the server's processor time went to
// growing heaps and to page faults on the pages handed back. A top pad of 16 MiB (memory is
// added and kept in steps of that much) and a trim threshold of 32 MiB let a heap keep what its
// requests use. Setting them fixes the threshold above which a block gets its own mapping, so it
// is set too, at 4 MiB, instead of staying at 128 KiB.
void tune_allocator() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
    mallopt(M_TOP_PAD, 16 << 20);
  });
}

// A signed 64-bit decimal text with an optional sign; nothing else around it.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::string> stored(tolvane_store::Store& store, std::string_view key) {
  auto v = store.kv_get(key);
  if (!v || !*v) return std::nullopt;
  return **v;
}

// Stored overrides of the retention values and the default crash retries. A read error, a
// missing key or a value that does not parse changes nothing.
void apply_stored_settings(AppState& st) {
  struct Entry {
    const char* name;
    std::atomic<std::int64_t>* target;
  };
  const Entry entries[] = {
      {"retain_days", &st.retain_days},
      {"retain_runs_days", &st.retain_runs_days},
      {"retain_failed_runs_days", &st.retain_failed_runs_days},
      {"keep_last_runs_per_flow", &st.keep_last_runs_per_flow},
      {"backup_every", &st.backup_every},
      {"backup_keep", &st.backup_keep},
      {"retain_checkpoints_days", &st.retain_checkpoints_days},
  };
  for (const auto& e : entries) {
    auto text = stored(*st.store, std::string("settings.") + e.name);
    if (!text) continue;
    auto v = parse_i64(*text);
    if (!v) continue;
    e.target->store(*v);
    st.mark_edited(std::string("defaults.") + e.name);
  }
  if (auto text = stored(*st.store, "settings.crash_retries")) {
    if (auto v = parse_i64(*text)) {
      st.crash_retries.store(*v);
      st.mark_edited("defaults.crash_retries");
    }
  }
}

// The engine pool of a server start, from the configuration (the token is already decided).
std::shared_ptr<Supervisor> make_pool(const ServeConfig& cfg) {
  SupervisorConfig sc;
  sc.python = cfg.python;
  sc.home = cfg.home;
  sc.token = cfg.token;
  sc.cancel_grace_secs = static_cast<double>(cfg.cancel_grace_secs);
  sc.heartbeat_secs = static_cast<double>(cfg.heartbeat_secs);
  sc.restart_wait_secs = cfg.restart_wait_secs;
  sc.max_engines = static_cast<unsigned>(std::min<std::uint64_t>(cfg.max_engines, UINT32_MAX));
  sc.engine_max_runs = cfg.engine_max_runs;
  for (const auto& [name, total] : cfg.resources) sc.resources.emplace(name, total);
  return std::make_shared<Supervisor>(std::move(sc));
}

// An unsigned decimal text with an optional "+"; nothing else around it.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The effective engine limit: the stored "settings.max_engines" when the configuration's value
// for it is a default (no source, or source "default"), else the configured one.
void apply_stored_engine_limit(AppState& st) {
  auto pool = pool_of(st);
  if (!pool) return;
  std::uint64_t limit = st.config.max_engines;
  auto src = st.config.sources.find("server.max_engines");
  if (src == st.config.sources.end() || src->second.source == "default") {
    if (auto text = stored(*st.store, "settings.max_engines")) {
      if (auto v = parse_u64(*text)) {
        limit = *v;
        st.mark_edited("server.max_engines");
      }
    }
  }
  pool->set_max_engines(static_cast<unsigned>(std::min<std::uint64_t>(limit, UINT32_MAX)));
}

// Remote workers still marked online by a previous server are set offline: none of their
// engines is known to this one. A drained worker stays drained until an operator resumes it.
void set_workers_offline(AppState& st) {
  auto workers = tolvane_store::workers::list_workers(*st.store);
  if (!workers) return;
  for (const auto& w : *workers)
    if (w.state == "online")
      best_effort("marking a worker offline", tolvane_store::workers::set_worker_state(*st.store, w.id, "offline"));
}

// The stored resource-pool totals: a JSON object of pool name to number, applied whole.
void apply_stored_resources(AppState& st) {
  auto text = stored(*st.store, "settings.resources");
  if (!text) return;
  auto v = tolvane_core::json::read_text<tolvane_core::json::Value>(*text);
  if (!v || !v->is_object()) return;
  for (const auto& [name, total] : v->as_object())
    if (!total.is_number()) return;
  for (const auto& [name, total] : v->as_object()) {
    double d = 0;
    if (total.get_f64(d)) st.supervisor->set_total(name, d);
  }
  for (const auto& [name, total] : v->as_object()) st.mark_edited("resources." + name);
}

// The rules runtime: installed with the host's code-rule bridge, the rule set loaded, then (after
// the scheduler's start) open expectations queued and clock ticks restored; then the
// "flow.registered" events of the live flows.
void load_rules(const std::shared_ptr<AppState>& st, std::shared_ptr<RuleDispatcher> rule_dispatcher) {
  rules::install(*st, std::move(rule_dispatcher));
  rules::load(st);
}
void start_rules(const std::shared_ptr<AppState>& st) { rules::start(st); }
void emit_registered_flows(const std::shared_ptr<AppState>& st) { rules::emit_registered_flows(st); }

// The stored schedules follow the schedules the live flows declare in code.
void sync_code_schedules(const std::shared_ptr<AppState>& st) { sched::sync_code_schedules(st); }
// Loads the schedules and the global pause, catches up on the time the server was down,
// materialises and re-arms.
void start_scheduler(const std::shared_ptr<AppState>& st) { sched::start_inner(st, true); }

// The background loops of the serving thread: engine supervision, the scheduler loop, and the
// upkeep loops (metrics sampling, overdue sweep, retention), which end on the stop signal.
void start_background_loops(const std::shared_ptr<AppState>& st, http::Runtime& rt) {
  if (!st) return;
  start_supervision_loop(st, rt);
  if (Scheduler* s = scheduler_of(*st)) s->start_loop(st);
  upkeep::start_loops(st, rt);
}

void stop_background_loops(const std::shared_ptr<AppState>& st) {
  if (!st) return;
  if (Scheduler* s = scheduler_of(*st)) s->stop_loop(st->timer);
  if (auto* rt = rules::runtime_of(*st)) rt->stop();
}

// Engines idle at shutdown receive SIGTERM; engines busy with a run keep running.
void signal_idle_engines(AppState& st) {
  if (auto pool = pool_of(st)) pool->stop_idle_engines();
}

}  // namespace

std::expected<std::unique_ptr<Server>, ServerError> Server::start_with(
    ServeConfig config, std::shared_ptr<tolvane_store::Store> store, std::shared_ptr<RouteDispatcher> dispatcher,
    std::shared_ptr<RuleDispatcher> rule_dispatcher, std::shared_ptr<Authenticator> authenticator) {
  if (!store) return std::unexpected(ServerError::io("no store given"));
  tune_allocator();

  // Filled by the prepare hook; the hooks below share it with the running server.
  auto slot = std::make_shared<std::shared_ptr<AppState>>();
  auto shutdown = std::make_shared<std::atomic<bool>>(false);

  StartHooks hooks;
  hooks.prepare = [slot, shutdown, store, dispatcher, authenticator, rule_dispatcher](
                      const ServeConfig& cfg, const http::BoundAddress& addr,
                      http::Runtime&) -> std::expected<void, ServerError> {
    // A bad title is reported before the engine pool's own warnings; the state then starts
    // with the default title.
    ServeConfig own = cfg;
    if (auto t = normalize_title(own.title); !t) {
      std::fprintf(stderr, "warning: tolvane.toml: [ui] title ignored: %s\n", t.error().c_str());
      own.title.reset();
    }
    AppParts parts;
    parts.supervisor = make_pool(own);
    parts.dispatcher = dispatcher;
    parts.authenticator = authenticator;
    parts.shutdown = shutdown;
    parts.scheduler = std::make_shared<Scheduler>();
    auto st = std::make_shared<AppState>(std::move(own), store, BoundAddr{addr.ip, addr.port}, std::move(parts));
    st->set_self(st);
    load_rules(st, rule_dispatcher);
    apply_stored_settings(*st);
    retention::prune_migration_copies(*st);
    apply_stored_engine_limit(*st);
    set_workers_offline(*st);
    apply_stored_resources(*st);
    if (auto r = AppState::reconcile(st); !r) return std::unexpected(ServerError::storage(r.error().message()));
    sync_code_schedules(st);
    start_scheduler(st);
    start_rules(st);
    emit_registered_flows(st);
    if (auto r = st->write_discovery_file(); !r) return std::unexpected(ServerError::io(r.error()));
    *slot = std::move(st);
    return {};
  };
  hooks.routes = [slot](api::Handlers& handlers) { api::register_families(handlers, *slot); };
  hooks.start_loops = [slot](http::Runtime& rt) { start_background_loops(*slot, rt); };
  hooks.before_stop = [slot, shutdown] {
    if (*slot) {
      (*slot)->stopping.store(true);
      // Engines waiting for work look again and are told to exit.
      if (auto pool = pool_of(**slot)) pool->signal_work_ready();
    }
    shutdown->store(true);
  };
  hooks.after_drain = [slot] {
    auto& st = *slot;
    if (!st) return;
    st->stopping.exchange(true);
    stop_background_loops(st);
    st->stop_threads();
    signal_idle_engines(*st);
    best_effort("flushing the store", st->store->flush());
  };

  auto srv = start_with(std::move(config), std::move(dispatcher), std::move(authenticator), std::move(hooks));
  if (!srv) return srv;
  (*srv)->state_ = *slot;
  (*srv)->rule_dispatcher_ = std::move(rule_dispatcher);
  return srv;
}

}  // namespace tolvane_server
