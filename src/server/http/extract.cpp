/*
 * Turns a request's raw body and query string into checked values, or into the Response that
 * refuses them. The readers return std::expected, so the error side is already the finished
 * answer. A query passes two stages: split_query cuts and decodes without refusing anything, then
 * query_pairs checks the decoded pairs.
 */
#include "server/http/extract.hpp"

#include "core/text.hpp"
#include "server/http/text.hpp"

namespace json = tolvane_core::json;
namespace text = tolvane_core::text;

namespace tolvane_server::http {

Response refuse_json_syntax(const json::Error& e) {
  return Response::text(400, "Failed to parse the request body as JSON: " + e.to_string());
}

Response refuse_json_shape(const json::Error& e) {
  return Response::text(422, "Failed to deserialize the JSON body into the target type: " + e.to_string());
}

Response refuse_query(std::string_view message) {
  return Response::text(400, "Failed to deserialize query string: " + std::string(message));
}

std::expected<json::Value, Response> json_body(const Request& req) {
  auto v = json::parse(req.body);
  if (!v) return std::unexpected(refuse_json_syntax(v.error()));
  return std::move(*v);
}

QueryPairs split_query(std::string_view q) {
  QueryPairs out;
  // Plus signs are replaced before the escapes are decoded, so an escaped plus survives: a%2Bb+c
  // becomes "a+b c".
  auto decode = [](std::string_view s) {
    std::string t(s);
    for (char& c : t)
      if (c == '+') c = ' ';
    return percent_decode(t);
  };
  std::size_t start = 0;
  // The bound includes q.size(): after "a=1&" start is 4, the last piece is empty and skipped, and
  // the loop ends at the break.
  while (start <= q.size()) {
    std::size_t amp = q.find('&', start);
    std::string_view piece = q.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      // The first '=' splits, so k=a=b gives k and "a=b"; a bare k gets an empty value.
      std::size_t eq = piece.find('=');
      out.emplace_back(decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::expected<QueryPairs, Response> query_pairs(const Request& req) {
  QueryPairs out;
  if (!req.query || req.query->empty()) return out;
  for (auto& [key, value] : split_query(*req.query)) {
    if (!text::valid_utf8(key) || !text::valid_utf8(value))
      return std::unexpected(refuse_query("invalid UTF-8 in the query string"));
    // Keys are compared decoded, so a=1&%61=2 is a duplicate.
    for (const auto& [k, v] : out)
      if (k == key) return std::unexpected(refuse_query("duplicate field `" + key + "`"));
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace tolvane_server::http
