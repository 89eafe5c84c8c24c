/*
 * Connects declared routes to a dispatcher and converts between HTTP messages and its plain
 * records. For a matching request, the handler from `attach` moves to the blocking pool, where
 * `make_request` builds the record, the dispatcher answers and `make_response` turns the answer
 * into HTTP. The handlers share one copy of the specifications and find their template by id.
 * `attach` does not look for conflicts, so `check_conflicts` has to run on the same list first.
 */
#include "server/custom.hpp"

#include <cstdio>
#include <set>

#include "core/text.hpp"

namespace text = tolvane_core::text;

namespace tolvane_server::custom {

namespace {

bool token_char(char c) {
  bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  return alnum || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n)
    if (!token_char(c)) return false;
  return true;
}

// Refuses control characters other than tab, which keeps line breaks out of a header; bytes from
// 0x80 up pass.
bool valid_header_value(std::string_view v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

// Builds a form for comparison only: empty segments vanish and a parameter loses its name, so
// "/a//{id}/" becomes "/a/{}". An empty path becomes "/".
std::string normalize(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!seg.empty()) {
      out += '/';
      if (seg.front() == '{' && seg.back() == '}')
        out += "{}";
      else
        out += seg;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (out.empty()) out = "/";
  return out;
}

std::optional<std::string> check_conflicts(const std::vector<RouteSpec>& specs,
                                           std::span<const std::string_view> builtin_paths) {
  std::set<std::string, std::less<>> builtins;
  for (auto p : builtin_paths) builtins.insert(normalize(p));
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& s : specs) {
    std::string n = normalize(s.path);
    // The method plays no part here: a built-in path is closed to custom routes for every method.
    if (builtins.contains(n))
      return "custom route " + s.method + " " + s.path + " collides with the built-in tolvane route " +
             s.path;
    if (s.path.empty() || s.path[0] != '/')
      return "custom route path " + text::simple_quote(s.path) + " must start with '/'";
    // The method is upper-cased and the path normalized, so "get /a/{x}" and "GET /a/{y}" count as
    // the same route.
    auto key = std::make_pair(text::ascii_upper(s.method), n);
    if (seen.contains(key)) return "custom route " + s.method + " " + s.path + " is registered twice";
    seen.insert(std::move(key));
  }
  return std::nullopt;
}

DispatchRequest make_request(const http::Request& req, std::uint64_t id,
                             const std::vector<RouteSpec>& specs) {
  DispatchRequest d;
  d.route = id;
  d.method = req.method;
  // If no specification has the id, the template stays empty.
  for (const auto& s : specs) {
    if (s.id == id) {
      d.path = s.path;
      break;
    }
  }
  d.params = req.params;
  d.query = req.query.value_or("");
  // One pair per value, grouped by name in order of first appearance.
  std::vector<std::string> order;
  for (const auto& h : req.headers.all()) {
    std::string lower = text::ascii_lower(h.name);
    bool known = false;
    for (const auto& o : order) known = known || o == lower;
    if (!known) order.push_back(lower);
  }
  // Headers A, B, a come out as a, a, b. A value that is not visible ASCII is passed on as an
  // empty string, so the header's presence still shows.
  for (const auto& name : order)
    for (const auto& h : req.headers.all())
      if (text::ascii_lower(h.name) == name)
        d.headers.emplace_back(name, text::visible_ascii(h.value) ? h.value : std::string());
  d.body = req.body;
  return d;
}

http::Response make_response(DispatchResponse d) {
  http::Response r;
  // A status outside 100 to 999 becomes 500, but the headers and body are kept.
  r.status = (d.status >= 100 && d.status <= 999) ? d.status : 500;
  for (auto& [name, value] : d.headers) {
    // An invalid header is dropped by itself; the rest of the answer still goes out.
    if (!valid_header_name(name) || !valid_header_value(value)) continue;
    r.headers.set(text::ascii_lower(name), std::move(value));
  }
  r.body = std::move(d.body);
  return r;
}

void attach(http::RouteTable& table, const std::vector<RouteSpec>& specs,
            std::shared_ptr<RouteDispatcher> dispatcher) {
  // The handlers outlive this call, so they hold a shared copy instead of a reference to the
  // caller's vector.
  auto shared_specs = std::make_shared<const std::vector<RouteSpec>>(specs);
  std::vector<std::string> paths;
  for (const auto& s : specs) {
    bool known = false;
    for (const auto& p : paths) known = known || p == s.path;
    // Each distinct path is added to the table once, even when several methods use it.
    if (!known) paths.push_back(s.path);
  }
  http::RouteOptions opts;
  opts.body = http::BodyKind::Raw;
  opts.limit = http::kDefaultBodyLimit;
  opts.typed_params = false;
  for (const auto& path : paths) {
    table.add_path(path);
    for (const auto& s : specs) {
      if (s.path != path) continue;
      std::string m = text::ascii_upper(s.method);
      // A specification with another method gets no handler, though its path has already been
      // added.
      if (m != "GET" && m != "POST" && m != "PUT" && m != "PATCH" && m != "DELETE") continue;
      std::uint64_t id = s.id;
      table.add(m, path,
                [id, dispatcher, shared_specs](http::RequestPtr req, http::Responder res) {
                  // A missing dispatcher does not stop the routes from being attached; each
                  // request is then answered 501.
                  if (!dispatcher) {
                    res.send(http::Response::text(501, "no route dispatcher"));
                    return;
                  }
                  // The job captures the request and the shared pointers by value, so they stay
                  // alive until it has run.
                  std::move(res).run_blocking([id, dispatcher, shared_specs, req]() {
                    try {
                      return make_response(dispatcher->dispatch(make_request(*req, id, *shared_specs)));
                    } catch (const std::exception& e) {
                      std::fprintf(stderr, "custom route handler panicked: %s\n", e.what());
                    } catch (...) {
                      std::fprintf(stderr, "custom route handler panicked: unknown error\n");
                    }
                    // Reached only after an exception. Its text goes to stderr, while the client
                    // gets this fixed body.
                    return http::Response::json(500, "{\"error\":\"handler failed\"}");
                  });
                },
                opts);
    }
  }
}

}  // namespace tolvane_server::custom
