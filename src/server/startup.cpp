// Server start-up with the store: builds the shared state right after the TCP bind, restores the
// settings edited at run time and stored in the database, recovers the runs a previous server left
// in progress and writes the discovery file; at the end of serving it flushes the store.
//
// The subsystems that run on top of the shared state (rules, code schedules, scheduler, engine
// supervision, retention, metrics, overdue sweep) are reached through the functions in the
// anonymous namespace below, which do nothing until those subsystems are installed.
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/read.hpp"
#include "core/json/value.hpp"
#include "server/api/families.hpp"
#include "server/api/router.hpp"
#include "server/http/types.hpp"
#include "server/lifecycle_reads.hpp"
#include "server/scheduler.hpp"
#include "server/server.hpp"
#include "server/state.hpp"
#include "store/store.hpp"

namespace tolvane_server {
namespace {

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
  auto v = reads::kv_get(store, key);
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

// The stored engine limit ("settings.max_engines") goes to the engine pool, which is not
// installed yet; the configured limit stays in force until then.
void apply_stored_engine_limit(AppState&) {}

// Remote workers still marked online by a previous server are set offline; the store has no
// worker rows yet, so there is nothing to do.
void set_workers_offline(AppState&) {}

// The stored resource-pool totals: a JSON object of pool name to number, applied whole.
void apply_stored_resources(AppState& st) {
  auto text = stored(*st.store, "settings.resources");
  if (!text) return;
  auto v = tolvane_core::json::read_text<tolvane_core::json::Value>(*text);
  if (!v || !v->is_object()) return;
  for (const auto& [name, total] : v->as_object())
    if (!total.is_number()) return;
  for (const auto& [name, total] : v->as_object()) {
    double d = total.is_float() ? total.as_float()
               : total.is_int() ? static_cast<double>(total.as_int())
                                : static_cast<double>(total.as_uint());
    st.supervisor->set_total(name, d);
  }
  for (const auto& [name, total] : v->as_object()) st.mark_edited("resources." + name);
}

// Start-up steps of subsystems that build on the shared state and are installed later: the
// in-memory rule set, the rules runtime and the "flow.registered" events. Each does nothing for
// now.
void load_rules(AppState&) {}
void start_rules(AppState&) {}
void emit_registered_flows(AppState&) {}

// The stored schedules follow the schedules the live flows declare in code.
void sync_code_schedules(const std::shared_ptr<AppState>& st) { sched::sync_code_schedules(st); }
// Loads the schedules and the global pause, catches up on the time the server was down,
// materialises and re-arms.
void start_scheduler(const std::shared_ptr<AppState>& st) { sched::start_inner(st, true); }

// The background loops of the serving thread: the scheduler loop (engine supervision, retention,
// metrics and the overdue sweep are not installed yet).
void start_background_loops(const std::shared_ptr<AppState>& st, http::Runtime&) {
  if (!st) return;
  if (Scheduler* s = scheduler_of(*st)) s->start_loop(st);
}

void stop_background_loops(const std::shared_ptr<AppState>& st) {
  if (!st) return;
  if (Scheduler* s = scheduler_of(*st)) s->stop_loop(st->timer);
}

// Engines idle at shutdown receive SIGTERM from the engine pool, which is not installed yet.
void signal_idle_engines(AppState&) {}

}  // namespace

std::expected<std::unique_ptr<Server>, ServerError> Server::start_with(
    ServeConfig config, std::shared_ptr<tolvane_store::Store> store, std::shared_ptr<RouteDispatcher> dispatcher,
    std::shared_ptr<RuleDispatcher> rule_dispatcher, std::shared_ptr<Authenticator> authenticator) {
  if (!store) return std::unexpected(ServerError::io("no store given"));

  // Filled by the prepare hook; the hooks below share it with the running server.
  auto slot = std::make_shared<std::shared_ptr<AppState>>();
  auto shutdown = std::make_shared<std::atomic<bool>>(false);

  StartHooks hooks;
  hooks.prepare = [slot, shutdown, store, dispatcher, authenticator](
                      const ServeConfig& cfg, const http::BoundAddress& addr,
                      http::Runtime&) -> std::expected<void, ServerError> {
    AppParts parts;
    parts.dispatcher = dispatcher;
    parts.authenticator = authenticator;
    parts.shutdown = shutdown;
    parts.scheduler = std::make_shared<Scheduler>();
    auto st = std::make_shared<AppState>(cfg, store, BoundAddr{addr.ip, addr.port}, std::move(parts));
    st->set_self(st);
    load_rules(*st);
    apply_stored_settings(*st);
    apply_stored_engine_limit(*st);
    set_workers_offline(*st);
    apply_stored_resources(*st);
    if (auto r = AppState::reconcile(st); !r) return std::unexpected(ServerError::storage(r.error().message()));
    sync_code_schedules(st);
    start_scheduler(st);
    start_rules(*st);
    emit_registered_flows(*st);
    if (auto r = st->write_discovery_file(); !r) return std::unexpected(ServerError::io(r.error()));
    *slot = std::move(st);
    return {};
  };
  hooks.routes = [slot](api::Handlers& handlers) { api::register_families(handlers, *slot); };
  hooks.start_loops = [slot](http::Runtime& rt) { start_background_loops(*slot, rt); };
  hooks.before_stop = [slot, shutdown] {
    if (*slot) (*slot)->stopping.store(true);
    shutdown->store(true);
  };
  hooks.after_drain = [slot] {
    auto& st = *slot;
    if (!st) return;
    st->stopping.exchange(true);
    stop_background_loops(st);
    signal_idle_engines(*st);
    (void)st->store->flush();
  };

  auto srv = start_with(std::move(config), std::move(dispatcher), std::move(authenticator), std::move(hooks));
  if (!srv) return srv;
  (*srv)->state_ = *slot;
  (*srv)->rule_dispatcher_ = std::move(rule_dispatcher);
  return srv;
}

}  // namespace tolvane_server
