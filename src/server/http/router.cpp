/*
 * Keeps the routes in a tree with one level per path segment and finds the route for a method and
 * path. Registration walks or creates nodes through node_for; match walks the same tree read-only,
 * then picks the method at the node it reached and decodes the parameters last. A Match points
 * into the table's own Route objects, so registration has to be over before matches are in use:
 * adding to a path can move its routes.
 */
#include "server/http/router.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "server/http/text.hpp"

namespace text = tolvane_core::text;

namespace tolvane_server::http {

// One step of a pattern. All parameters at a position share the single `param` child whatever
// their names, which is why names are kept per route. `terminal` marks a node where a registered
// pattern ends, as opposed to a mere prefix of longer ones.
struct RouteTable::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> param;
  bool terminal = false;
  std::vector<Route> routes;
};

namespace {

// Calls `f` with each segment of the path (a leading slash dropped; empty segments kept), in
// order, until it returns false; whether every segment was taken.
template <class F>
bool each_segment(std::string_view path, F&& f) {
  // "/a/b" gives "a" and "b", "/a/" gives "a" and "", and "/" gives one empty segment. `f` thus
  // runs at least once, and "/a/" is a different path from "/a".
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  for (;;) {
    const std::size_t slash = path.find('/');
    if (slash == std::string_view::npos) return f(path);
    if (!f(path.substr(0, slash))) return false;
    path.remove_prefix(slash + 1);
  }
}

// The raw values of a path's parameter segments: a few inline, any beyond them in a vector.
class RawValues {
 public:
  void push_back(std::string_view v) {
    if (n_ < inline_.size())
      inline_[n_] = v;
    else
      more_.push_back(v);
    ++n_;
  }
  std::size_t size() const { return n_; }
  // Index 6 is the first value in the vector. The views point into the matched path, which must
  // outlive them.
  std::string_view operator[](std::size_t i) const { return i < inline_.size() ? inline_[i] : more_[i - inline_.size()]; }

 private:
  std::array<std::string_view, 6> inline_;
  std::vector<std::string_view> more_;
  std::size_t n_ = 0;
};

bool is_param_segment(std::string_view seg) {
  // The size test comes first because front() and back() are undefined on an empty segment.
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

}  // namespace

bool is_int_param(std::string_view name) { return name == "id" || name == "sid" || name == "fire"; }

RouteTable::RouteTable() : root_(std::make_unique<Node>()) {}
// Defaulted here, where Node is complete, since destroying root_ needs its definition.
RouteTable::~RouteTable() = default;
RouteTable::RouteTable(RouteTable&&) noexcept = default;
RouteTable& RouteTable::operator=(RouteTable&&) noexcept = default;

RouteTable::Node* RouteTable::node_for(std::string_view pattern, std::vector<std::string>* names) {
  Node* node = root_.get();
  each_segment(pattern, [&](std::string_view seg) {
    if (is_param_segment(seg)) {
      if (!node->param) node->param = std::make_unique<Node>();
      if (names) names->emplace_back(seg.substr(1, seg.size() - 2));
      node = node->param.get();
    } else {
      auto it = node->literal.find(seg);
      if (it == node->literal.end())
        it = node->literal.emplace(std::string(seg), std::make_unique<Node>()).first;
      node = it->second.get();
    }
    return true;
  });
  // A pattern registered again finds the flag set, so nodes_ lists each node once.
  if (!node->terminal) {
    node->terminal = true;
    nodes_.push_back(node);
  }
  return node;
}

void RouteTable::add(std::string_view method, std::string_view pattern, Handler handler,
                     RouteOptions options) {
  std::vector<std::string> names;
  Node* node = node_for(pattern, &names);
  // Replacing in place keeps the order of registration, which the Allow header follows.
  for (auto& r : node->routes) {
    if (r.method == method) {  // a later registration of the same method replaces the earlier
      r = Route{std::string(method), std::move(names), std::move(handler), options};
      return;
    }
  }
  node->routes.push_back(Route{std::string(method), std::move(names), std::move(handler), options});
}

void RouteTable::add_path(std::string_view pattern) { node_for(pattern, nullptr); }

// Overwrites limits given to single routes; routes added later and the fallback keep their own.
void RouteTable::limit_all(std::size_t limit) {
  for (Node* n : nodes_)
    for (auto& r : n->routes) r.options.limit = limit;
}

void RouteTable::set_fallback(Handler handler, RouteOptions options) {
  fallback_ = Route{"*", {}, std::move(handler), options};
}

Match RouteTable::match(std::string_view method, std::string_view path) const {
  Match m;
  const Node* node = root_.get();
  // The segments are walked in place and the parameters' raw values kept on the stack: a
  // request's path is matched without an allocation of its own.
  RawValues raw_values;
  const bool walked = each_segment(path, [&](std::string_view seg) {
    // There is no way back from a literal: with /a/b/c and /a/{x}/d registered, /a/b/d goes to "b"
    // and is not found. Literals are compared with the raw segment, escapes included.
    auto it = node->literal.find(seg);
    if (it != node->literal.end()) {
      node = it->second.get();
    } else if (node->param && !seg.empty()) {
      raw_values.push_back(seg);
      node = node->param.get();
    } else {
      return false;
    }
    return true;
  });
  if (!walked || !node->terminal) return m;  // NotFound

  const Route* found = nullptr;
  for (const auto& r : node->routes)
    if (r.method == method) found = &r;
  // A HEAD route of its own wins; GET stands in when there is none.
  if (!found && method == "HEAD")
    for (const auto& r : node->routes)
      if (r.method == "GET") found = &r;
  if (!found) {
    m.kind = Match::Kind::MethodNotAllowed;
    bool has_get = false, has_head = false;
    std::vector<std::string> methods;
    for (const auto& r : node->routes) {
      methods.push_back(r.method);
      has_get |= r.method == "GET";
      has_head |= r.method == "HEAD";
    }
    // HEAD is listed because GET answers it: GET and POST give "GET,HEAD,POST". A path added
    // without methods gives an empty list.
    if (has_get && !has_head) {
      auto pos = std::find(methods.begin(), methods.end(), "GET");
      methods.insert(pos + 1, "HEAD");
    }
    for (std::size_t i = 0; i < methods.size(); ++i) {
      if (i) m.allow += ',';
      m.allow += methods[i];
    }
    return m;
  }

  // Every route at a node has as many names as the walk took parameter steps, so both bounds
  // agree.
  for (std::size_t i = 0; i < raw_values.size() && i < found->param_names.size(); ++i) {
    const std::string& name = found->param_names[i];
    // Decoding after the split keeps an escaped slash inside its value: a%2Fb stays one parameter.
    std::string value = percent_decode(raw_values[i]);
    if (found->options.typed_params && is_int_param(name)) {
      auto v = text::parse_i64(value);
      if (!v) {
        m.kind = Match::Kind::BadParam;
        m.refusal = Response::text(
            400, "Invalid URL: cannot parse `" + name + "` (" + text::debug_quote(value) +
                     ") as a 64-bit integer");
        return m;
      }
      // An integer parameter lands in both lists: 42 for `id` is stored here as a number and below
      // as text.
      m.int_params.emplace_back(name, *v);
    } else if (!text::valid_utf8(value)) {
      m.kind = Match::Kind::BadParam;
      m.refusal = Response::text(400, "Invalid UTF-8 in `" + name + "`");
      return m;
    }
    m.params.emplace_back(name, std::move(value));
  }
  m.kind = Match::Kind::Found;
  m.route = found;
  return m;
}

}  // namespace tolvane_server::http
