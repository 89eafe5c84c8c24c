// Readers of the request parts that handlers declare: JSON bodies, body records and query
// strings, with the frame's plain-text refusals (400 for malformed JSON and query strings, 422 for
// JSON of the wrong shape).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.hpp"
#include "server/http/types.hpp"

namespace tolvane_server::http {

Response refuse_json_syntax(const tolvane_core::json::Error& e);
Response refuse_json_shape(const tolvane_core::json::Error& e);
Response refuse_query(std::string_view message);

// The body as a JSON value (400 when it is not JSON).
std::expected<tolvane_core::json::Value, Response> json_body(const Request& req);

// The body read into a record with its read_json (400 for malformed JSON, 422 for a wrong shape,
// an array longer than the record included; the message names the path of the bad field).
template <class T>
std::expected<T, Response> json_record(const Request& req) {
  tolvane_core::json::ReadOptions opts;
  opts.track_path = true;
  opts.surplus_as_length = true;
  auto r = tolvane_core::json::read_text<T>(req.body, opts);
  if (!r) {
    if (r.error().is_syntax()) return std::unexpected(refuse_json_syntax(r.error()));
    return std::unexpected(refuse_json_shape(r.error()));
  }
  return std::move(*r);
}

// The `{id}` of the matched route's path. The router matches that segment as an integer, so a
// route with an `{id}` always has one; 0 stands for none.
inline std::int64_t path_id(const Request& req) { return req.int_param("id").value_or(0); }

// True when a request for an optional body carries none (no Content-Type header at all).
inline bool no_body(const Request& req) { return !req.headers.has("content-type"); }

// The query string as decoded pairs in order ("+" is a blank, percent escapes decoded). A key
// given twice is refused: "Failed to deserialize query string: duplicate field `k`".
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// Every key=value pair of a query string in order, '+' and percent escapes decoded, unchecked.
QueryPairs split_query(std::string_view query);
std::expected<QueryPairs, Response> query_pairs(const Request& req);

}  // namespace tolvane_server::http
