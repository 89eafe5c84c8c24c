// The document frame: assembling the path map from the route table and the operation table, the
// two component passes, and the ordered compact writer.
#include "server/api/openapi_doc.hpp"

#include <array>
#include <set>

#include "core/json/write.hpp"
#include "core/text.hpp"
#include "server/api/router.hpp"
#include "server/http/types.hpp"

namespace tolvane_server::api {

namespace openapi_doc {

namespace {

namespace json = tolvane_core::json;

constexpr std::array<std::string_view, 8> kMethods = {"GET",     "PUT",  "POST",  "DELETE",
                                                       "OPTIONS", "HEAD", "PATCH", "TRACE"};

int method_index(std::string_view method) {
  for (std::size_t i = 0; i < kMethods.size(); ++i)
    if (kMethods[i] == method) return static_cast<int>(i);
  return -1;
}

std::string key_of(std::string_view method, std::string_view path) {
  std::string k(method);
  k += ' ';
  k += path;
  return k;
}

// The component a body or response schema names: a reference, or the items of an array of one.
std::optional<std::string> named(const std::optional<oa::Schema>& s) {
  if (!s) return std::nullopt;
  if (s->form() == oa::Schema::Form::Ref) return s->ref_name();
  if (s->form() == oa::Schema::Form::Array && s->items() && s->items()->form() == oa::Schema::Form::Ref)
    return s->items()->ref_name();
  return std::nullopt;
}

void write_parameter(json::Writer& w, const Parameter& p) {
  w.begin_object();
  w.field("name", p.name);
  w.field("in", p.in);
  if (!p.description.empty()) w.field("description", p.description);
  w.field("required", p.required);
  if (p.schema) {
    w.key("schema");
    p.schema->write(w);
  }
  w.end_object();
}

void write_media(json::Writer& w, const MediaType& m) {
  w.key(m.type);
  w.begin_object();
  if (m.schema) {
    w.key("schema");
    m.schema->write(w);
  }
  w.end_object();
}

void write_operation(json::Writer& w, const Operation& op) {
  w.begin_object();
  w.field("tags", op.tags);
  if (!op.summary.empty()) w.field("summary", op.summary);
  if (!op.description.empty()) w.field("description", op.description);
  w.field("operationId", op.operation_id);
  if (!op.parameters.empty()) {
    w.key("parameters");
    w.begin_array();
    for (const auto& p : op.parameters) write_parameter(w, p);
    w.end_array();
  }
  if (op.request_body) {
    w.key("requestBody");
    w.begin_object();
    w.key("content");
    w.begin_object();
    for (const auto& [type, m] : op.request_body->content) write_media(w, m);
    w.end_object();
    if (op.request_body->required) w.field("required", *op.request_body->required);
    w.end_object();
  }
  w.key("responses");
  w.begin_object();
  for (const auto& [status, r] : op.responses) {
    w.key(status);
    w.begin_object();
    w.field("description", r.description);
    if (!r.content.empty()) {
      w.key("content");
      w.begin_object();
      for (const auto& m : r.content) write_media(w, m);
      w.end_object();
    }
    w.end_object();
  }
  w.end_object();
  w.end_object();
}

}  // namespace

bool undocumented(std::string_view method, std::string_view path) {
  if (path == "/mcp") return true;
  if (method == "GET" && path == "/api/openapi.json") return true;
  return method == "POST" && path == "/api/runs/{id}/attributes";
}

Document build() {
  Document doc;
  std::map<std::string, const Operation*, std::less<>> by_route;
  for (const auto& op : operations()) {
    auto [it, fresh] = by_route.emplace(key_of(op.method, op.path), &op);
    // A second operation for one route would be dropped from the document: report it.
    if (!fresh) doc.orphans.push_back("duplicate " + it->first);
  }

  std::set<std::string, std::less<>> routed;
  for (const auto& r : builtin_routes()) {
    if (undocumented(r.method, r.path)) continue;
    std::string key = key_of(r.method, r.path);
    routed.insert(key);
    auto it = by_route.find(key);
    if (it == by_route.end()) {
      doc.missing.push_back(std::move(key));
      continue;
    }
    doc.paths[std::string(r.path)].emplace(method_index(r.method), *it->second);
  }
  for (const auto& [key, op] : by_route)
    if (!routed.contains(key)) doc.orphans.push_back(key);

  // Every composition of a name gives the same schema, and a stored name came with the components
  // it refers to, so a name already in the map is not composed again.
  auto bring = [&doc](std::string_view name) {
    if (!doc.components.contains(name)) doc.components.put_all(component(name));
  };
  // First pass: the registered list, each entry after the components it refers to.
  for (std::string_view name : registered_components()) bring(name);
  // Second pass: what the operations' bodies and responses name, with their nested components.
  for (const auto& [path, item] : doc.paths) {
    for (const auto& [m, op] : item) {
      if (op.request_body)
        for (const auto& [type, media] : op.request_body->content)
          if (auto n = named(media.schema)) bring(*n);
      for (const auto& [status, r] : op.responses)
        for (const auto& media : r.content)
          if (auto n = named(media.schema)) bring(*n);
    }
  }
  return doc;
}

std::string write(const Document& doc) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  w.field("openapi", "3.1.0");
  w.key("info");
  w.begin_object();
  w.field("title", "tolvane");
  w.field("description", "Local-first pipeline orchestrator API");
  w.key("license");
  w.begin_object();
  w.field("name", "MIT");
  w.field("identifier", "MIT");
  w.end_object();
  w.field("version", "3.3.1");
  w.end_object();
  w.key("paths");
  w.begin_object();
  for (const auto& [path, item] : doc.paths) {
    w.key(path);
    w.begin_object();
    for (const auto& [m, op] : item) {
      w.key(tolvane_core::text::ascii_lower(kMethods[static_cast<std::size_t>(m)]));
      write_operation(w, op);
    }
    w.end_object();
  }
  w.end_object();
  if (!doc.components.empty()) {
    w.key("components");
    w.begin_object();
    w.key("schemas");
    doc.components.write(w);
    w.end_object();
  }
  w.end_object();
  return out;
}

const std::string& served() {
  static const std::string text = write(build());
  return text;
}

}  // namespace openapi_doc

void register_openapi_routes(Handlers& handlers, const std::shared_ptr<AppState>&) {
  // Build at registration (start-up), so the first request does not pay for it.
  const std::string& text = openapi_doc::served();
  handlers.set("GET", "/api/openapi.json",
               http::immediate([&text](http::Request&) { return http::Response::json(200, text); }));
}

}  // namespace tolvane_server::api
