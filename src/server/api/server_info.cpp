/*
 * Answers the health check and describes the running server at GET /api/server. The description is
 * one JSON object built from the configuration and from live values of the supervisor, the
 * scheduler and the stream. Those live values are read into locals first, and the writer callback
 * then puts them out in a fixed order. The health route needs no state, while the server route
 * holds it weakly and answers through with_state.
 */
#include "server/api/server_info.hpp"

#include <unistd.h>

#include "core/json/write.hpp"
#include "server/api/error.hpp"
#include "server/api/router.hpp"
#include "server/state.hpp"
#include "core/unicode.hpp"

namespace tolvane_server::api {

namespace json = tolvane_core::json;

namespace {

// Path texts are shown as UTF-8 with invalid bytes replaced.
std::string path_text(const std::string& p) {
  std::string out;
  out.reserve(p.size());
  // decode_utf8 moves `pos` forward, which is what ends the loop. The output can outgrow the
  // reserved size, because a replacement character takes three bytes where one invalid byte stood.
  std::size_t pos = 0;
  while (pos < p.size()) tolvane_core::append_utf8(out, tolvane_core::decode_utf8(p, pos));
  return out;
}

}  // namespace

bool is_loopback(const std::string& ip) { return is_loopback_ip(ip); }

std::string server_info_json(const AppState& st) {
  const ServeConfig& cfg = st.config;
  auto opt_path = [](const std::optional<std::string>& p) {
    return p ? std::optional<std::string>(path_text(*p)) : std::nullopt;
  };
  const std::string url = st.public_url();
  const std::string title = st.title();
  const auto engines = st.supervisor->engines_json();
  const std::size_t queued = st.supervisor->queue_len();
  // Only the presence of a token is reported, not its value.
  const bool auth = cfg.token.has_value();
  // True only when the address is not loopback and no token is set; either one alone makes it
  // false.
  const bool exposed = !is_loopback(st.addr.ip) && !auth;
  const auto paused = st.scheduler->global_pause();
  const std::uint64_t seq = st.stream.latest();
  return json::write_to_string([&](json::Writer& w) {
    w.begin_object();
    w.field("version", cfg.version);
    w.field("home", path_text(cfg.home));
    w.field("pid", static_cast<std::int64_t>(::getpid()));
    w.field("started_at", st.started_at);
    w.field("url", url);
    w.field("base_path", cfg.base_path);
    w.field("title", title);
    w.field("served_dir", opt_path(cfg.served_dir));
    w.key("engines");
    w.begin_array();
    for (const auto& e : engines) w.tree_value(e);
    w.end_array();
    w.field("queued", static_cast<std::uint64_t>(queued));
    w.field("stream_seq", seq);
    w.field("auth", auth);
    w.field("exposed", exposed);
    w.field("token_file", opt_path(cfg.token_file));
    w.key("paused");
    // The key is already written, so a value must follow: null stands for no global pause.
    if (paused)
      w.tree_value(*paused);
    else
      w.null_value();
    w.end_object();
  });
}

void register_server_info_routes(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  handlers.set("GET", "/api/health", http::immediate([](http::Request&) { return health(); }));
  std::weak_ptr<AppState> weak = state;
  handlers.set("GET", "/api/server",
               immediate(with_state(
                   weak,
                   [](const std::shared_ptr<AppState>& st, http::Request&) -> ApiResult {
                     return http::Response::json(200, server_info_json(*st));
                   },
                   kTheServerIsStopping)));
}

}  // namespace tolvane_server::api
