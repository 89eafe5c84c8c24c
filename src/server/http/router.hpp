// The route table: path patterns with literal and `{name}` segments, matched on the path first
// and then on the method. A literal segment wins over a parameter at the same position and the
// choice is final. A matched path without the method answers 405 with "Allow"; GET routes also
// answer HEAD; an unmatched path goes to the fallback.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/types.hpp"

namespace tolvane_server::http {

// What a route reads of the request body. The frame enforces the size limit and, for JSON bodies,
// the content type before the handler runs; parsing the JSON is the handler's (see json_body).
enum class BodyKind { None, Raw, Json, OptionalJson };

struct RouteOptions {
  BodyKind body = BodyKind::None;
  std::size_t limit = kDefaultBodyLimit;
  // Parameters named id, sid and fire are parsed as signed 64-bit integers.
  bool typed_params = true;
};

struct Route {
  std::string method;
  std::vector<std::string> param_names;  // in template order
  Handler handler;
  RouteOptions options;
};

struct Match {
  enum class Kind { Found, MethodNotAllowed, NotFound, BadParam };
  Kind kind = Kind::NotFound;
  const Route* route = nullptr;
  std::string allow;       // for MethodNotAllowed
  Response refusal;        // for BadParam
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::pair<std::string, std::int64_t>> int_params;
};

class RouteTable {
 public:
  RouteTable();
  ~RouteTable();
  RouteTable(RouteTable&&) noexcept;
  RouteTable& operator=(RouteTable&&) noexcept;

  // Adds a method route; methods of one path form one entry.
  void add(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options = {});
  // Registers a path even when it has no method (it then answers 405 to every method).
  void add_path(std::string_view pattern);
  // Sets the body limit of every route registered so far.
  void limit_all(std::size_t limit);
  void set_fallback(Handler handler, RouteOptions options = {});

  Match match(std::string_view method, std::string_view path) const;
  const Route* fallback() const { return fallback_ ? &*fallback_ : nullptr; }

  struct Node;

 private:
  Node* node_for(std::string_view pattern, std::vector<std::string>* names);
  std::unique_ptr<Node> root_;
  std::vector<Node*> nodes_;  // every node with routes, for limit_all
  std::optional<Route> fallback_;
};

bool is_int_param(std::string_view name);

}  // namespace tolvane_server::http
