// The OpenAPI 3.1 description of the REST API, answered by GET /api/openapi.json.
//
// The document is a typed model (operations, parameters, bodies, responses; schemas are
// tolvane_core::openapi::Schema) with an ordered writer. Its operations are taken from the
// router's own route table: every built-in route is looked up in the operation table of
// openapi_ops.cpp, so a route without an operation (or an operation without a route) shows up in
// `build().missing` / `build().orphans` and in the tests, instead of silently drifting apart.
//
// The content is fixed, so the document is built and written once, on first use, and then served
// from memory.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/openapi.hpp"

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::api {

class Handlers;

namespace openapi_doc {

namespace oa = tolvane_core::openapi;

struct Parameter {
  std::string name;
  std::string in;  // "query" or "path"
  std::string description;
  bool required = false;
  std::optional<oa::Schema> schema;
};

struct MediaType {
  std::string type;  // "application/json", "text/plain", ...
  std::optional<oa::Schema> schema;
};

struct Response {
  std::string description;
  std::vector<MediaType> content;  // in order of adding (at most one here)
};

struct RequestBody {
  std::map<std::string, MediaType> content;  // by media type text
  std::optional<bool> required;
};

struct Operation {
  std::string method;  // upper case, as the router has it
  std::string path;
  std::string operation_id;
  std::vector<std::string> tags;  // written always, [] for an operation without a tag
  std::string summary;
  std::string description;
  std::vector<Parameter> parameters;
  std::optional<RequestBody> request_body;
  std::map<std::string, Response> responses;  // by status text
};

// The documented operations, in the order their families add them.
const std::vector<Operation>& operations();

// Built-in routes the document leaves out: the document's own route, the engine client's POST
// form of the attributes route and the three routes of /mcp.
bool undocumented(std::string_view method, std::string_view path);

// Named schemas the document composes itself or takes from their owners, looked up by component
// name: the record followed by the components it refers to. Empty for an unknown name.
oa::NamedSchemas component(std::string_view name);
// The registered component list, in registration order.
const std::vector<std::string_view>& registered_components();

struct Document {
  // path text -> method index (get, put, post, delete, options, head, patch, trace) -> operation
  std::map<std::string, std::map<int, Operation>> paths;
  oa::Components components;
  // Routes of the router without an operation, and operations without a route ("METHOD path").
  std::vector<std::string> missing;
  std::vector<std::string> orphans;
};

// Builds the document from the route table, the operation table and the components.
Document build();
// The document as compact JSON, members in the document's fixed orders.
std::string write(const Document& doc);
// The served text: built and written once, then shared.
const std::string& served();

}  // namespace openapi_doc

// Registers GET /api/openapi.json.
void register_openapi_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);

}  // namespace tolvane_server::api
