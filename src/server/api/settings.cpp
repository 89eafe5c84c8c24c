// GET /api/settings and PATCH /api/settings: the settings in effect, and edits that take effect at
// once, are stored for the next start and are written into the served directory's tolvane.toml.
// GET /api/settings/environment: where the running server's configuration comes from, secrets
// withheld. The settings themselves live in server/settings/.
#include <string>

#include "core/expected.hpp"
#include "core/json/read.hpp"
#include "core/json/write.hpp"
#include "server/api/error.hpp"
#include "server/api/families.hpp"
#include "server/api/router.hpp"
#include "server/http/extract.hpp"
#include "server/settings/environment.hpp"
#include "server/settings/keys.hpp"
#include "server/settings/model.hpp"
#include "server/state.hpp"

namespace tolvane_server::settings {

// The edit body: an object only (no positional form) of `resources` and the edited keys of the
// settings table; a key given twice refuses it, unknown keys are skipped and null leaves a
// setting unchanged.
void read_json(tolvane_core::json::Reader& r, Edit& out) {
  namespace json = tolvane_core::json;
  // Built once, on the first call, and reused for every later body. Position in `names` is the
  // link to the setting: 0 is "resources" and n is edited_keys()[n - 1], so edited_keys() has to
  // keep its order for the life of the process. The flag list is sized from `names` so that it has
  // one entry per key, however many settings the table holds.
  static const json::RecordBase rec = [] {
    std::vector<std::string_view> names{"resources"};
    for (const SettingKey* k : edited_keys()) names.push_back(k->key);
    return json::RecordBase("SettingsPatch", names, std::vector<bool>(names.size(), false),
                            json::RecordOptions{.positional = false});
  }();
  // The reader calls back with the index of the key it has just met, and the lambda must read that
  // key's value from `in`. Results go straight into `out`, so no per-key field pointers are
  // needed.
  r.read_record_impl(
      rec, &out,
      [&](json::Reader& in, std::size_t i) {
        using json::read_json;
        // Index 0 is taken by "resources", which shifts the table by one: i = 1 reads
        // edited_keys()[0], i = 2 reads edited_keys()[1]. Without this early return, i - 1 would
        // wrap around at 0.
        if (i == 0) return read_json(in, out.resources);
        const SettingKey& k = *edited_keys()[i - 1];
        // The table's type picks both the JSON type that is read and the map that receives it.
        // Every type other than Integer is read as text, so a new non-text type needs its own
        // branch here.
        if (k.type == SettingType::Integer) {
          std::optional<std::int64_t> v;
          read_json(in, v);
          // Null leaves `v` empty and makes no map entry. An entry therefore means a value was
          // sent, and 0 is a real edit, not a way of saying "unchanged".
          if (v) out.integers[std::string(k.key)] = *v;
        } else {
          std::optional<std::string> v;
          read_json(in, v);
          // As with integers, an empty string still makes an entry; only null or a missing key
          // leaves none.
          if (v) out.texts[std::string(k.key)] = std::move(*v);
        }
      },
      nullptr);
}

}  // namespace tolvane_server::settings

namespace tolvane_server::api {

namespace json = tolvane_core::json;

namespace {

// GET and PATCH both answer with this text, so a client can replace its whole copy of the settings
// after an edit. Keys come out in the order of the calls below.
std::string settings_body(const settings::Settings& s) {
  return json::write_to_string([&](json::Writer& w) {
    w.begin_object();
    w.field("host", s.host);
    w.field("port", s.port);
    w.field("pid", s.pid);
    w.field("version", s.version);
    w.field("title", s.title);
    w.field("home", s.home);
    w.field("served_dir", s.served_dir);
    w.field("database_path", s.database_path);
    w.field("database_bytes", s.database_bytes);
    w.field("wal_bytes", s.wal_bytes);
    w.key("resources");
    // tree_value supplies the value for the key written just before it; the two calls must stay
    // together.
    w.tree_value(s.resources);
    w.field("max_engines", s.max_engines);
    w.field("max_engines_source", s.max_engines_source);
    w.field("cpu_cap", s.cpu_cap);
    w.field("engine_max_runs", s.engine_max_runs);
    w.field("crash_retries_default", s.crash_retries_default);
    w.field("catchup_default", s.catchup_default);
    w.field("retain_days", s.retain_days);
    w.field("retain_runs_days", s.retain_runs_days);
    w.field("retain_failed_runs_days", s.retain_failed_runs_days);
    w.field("keep_last_runs_per_flow", s.keep_last_runs_per_flow);
    w.field("backup_every", s.backup_every);
    w.field("backup_keep", s.backup_keep);
    w.field("retain_checkpoints_days", s.retain_checkpoints_days);
    w.field("last_backup_at", s.last_backup_at);
    w.field("last_backup_path", s.last_backup_path);
    w.field("backups", s.backups);
    w.field("email_configured", s.email_configured);
    w.field("secret_key_present", s.secret_key_present);
    w.field("secret_key_missing", s.secret_key_missing);
    w.key("custom_routes");
    w.begin_array();
    for (const auto& r : s.custom_routes) {
      w.begin_object();
      w.field("id", r.id);
      w.field("method", r.method);
      w.field("path", r.path);
      w.field("source", r.source);
      w.end_object();
    }
    w.end_array();
    // Derived from the reason alone, so the flag and saturation_reason cannot disagree. The list
    // of flows plays no part in it.
    w.field("engine_saturation_risk", s.saturation.reason.has_value());
    w.key("saturation_flows");
    w.begin_array();
    for (const auto& f : s.saturation.flows) w.value(f);
    w.end_array();
    w.field("saturation_reason", s.saturation.reason);
    w.end_object();
  });
}

// Values are written exactly as `env` holds them, next to their `secret` and `hidden` marks.
// Withholding must therefore be finished by the time settings::environment returns, since nothing
// is masked here.
std::string environment_body(const settings::Environment& env) {
  return json::write_to_string([&](json::Writer& w) {
    w.begin_object();
    w.key("runtime");
    w.begin_object();
    w.field("python", env.python);
    w.field("python_version", env.python_version);
    w.field("platform", env.platform);
    w.field("config_file", env.config_file);
    w.end_object();
    w.key("configuration");
    w.begin_array();
    for (const auto& e : env.configuration) {
      w.begin_object();
      w.field("table", e.table);
      w.field("key", e.key);
      w.key("value");
      w.tree_value(e.value);
      w.field("source", e.source);
      w.field("source_name", e.source_name);
      w.field("secret", e.secret);
      w.end_object();
    }
    w.end_array();
    w.field("tolvane_toml", env.tolvane_toml);
    w.key("variables");
    w.begin_array();
    for (const auto& v : env.variables) {
      w.begin_object();
      w.field("name", v.name);
      w.field("value", v.value);
      w.field("hidden", v.hidden);
      w.end_object();
    }
    w.end_array();
    w.key("tolvane_unset");
    w.begin_array();
    for (const auto& u : env.tolvane_unset) w.value(u);
    w.end_array();
    w.end_object();
  });
}

// Calls settings::current for each request and ignores the request itself, so query parameters
// have no effect.
ApiResult get_settings(const std::shared_ptr<AppState>& st, http::Request&) {
  return http::Response::json(200, settings_body(settings::current(*st)));
}

// Reads the body into an Edit through read_json above, then applies it. A body that cannot be read
// is answered with its own error before apply is called, so it changes nothing.
ApiResult patch_settings(const std::shared_ptr<AppState>& st, http::Request& req) {
  auto edit = http::json_record<settings::Edit>(req);
  if (!edit) return std::move(edit.error());
  // The answer is built from what apply hands back, not from a second call to settings::current.
  TV_LET(auto applied, settings::apply(*st, *edit));
  return http::Response::json(200, settings_body(applied));
}

ApiResult get_environment(const std::shared_ptr<AppState>& st, http::Request&) {
  return http::Response::json(200, environment_body(settings::environment(*st)));
}

}  // namespace

void register_settings_routes(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  // The handlers hold the state weakly, so registered routes do not keep AppState alive during
  // shutdown. Each request has to obtain it again through with_state, which is given the stopping
  // message for when it is gone.
  auto route = [weak = std::weak_ptr<AppState>(state)](StateFn fn) {
    return blocking(with_state(weak, std::move(fn), kTheServerIsStopping));
  };
  handlers.set("GET", "/api/settings", route(get_settings));
  handlers.set("PATCH", "/api/settings", route(patch_settings));
  handlers.set("GET", "/api/settings/environment", route(get_environment));
}

}  // namespace tolvane_server::api
