/*
 * Builds ApiErrors from conflict bodies and store failures, and renders errors and JSON values as
 * tagged debug text. An error carries either a message or, for a conflict, a JSON payload, and the
 * debug form picks whichever applies. Payloads go through debug_value, which calls itself for
 * nested arrays and objects.
 */
#include "server/error.hpp"

#include <cstdio>

#include "core/json/write.hpp"
#include "core/text.hpp"

namespace json = tolvane_core::json;
namespace text = tolvane_core::text;

namespace tolvane_server {

// The message stays empty, so readers of a conflict must use payload().
ApiError ApiError::conflict(json::Value v) {
  ApiError e(Kind::Conflict, {});
  e.payload_ = std::move(v);
  return e;
}

ApiError ApiError::from(const tolvane_store::StoreError& e) {
  switch (e.kind()) {
    case tolvane_store::error::Kind::NotFound: return not_found(e.message());
    case tolvane_store::error::Kind::Invalid: return bad_request(e.get<tolvane_store::error::Invalid>()->message);
    default: return internal(e.message());
  }
}

std::string ApiError::debug() const {
  // Indexed by the numeric value of Kind, so the names must keep the order of the enum, and a new
  // kind needs its name at the same position.
  static constexpr const char* names[] = {"NotFound", "BadRequest", "Unprocessable", "Conflict",
                                          "Forbidden", "Internal", "Unavailable"};
  std::string out = names[static_cast<int>(kind_)];
  out += '(';
  out += kind_ == Kind::Conflict ? debug_value(payload_) : text::debug_quote(message_);
  out += ')';
  return out;
}

void report_best_effort(std::string_view what, const ApiError& e) {
  // A string_view need not end in a zero byte, so its length is passed as the precision.
  std::fprintf(stderr, "tolvane: %.*s failed: %s\n", static_cast<int>(what.size()), what.data(), e.message().c_str());
}

std::string debug_value(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "Null";
    case json::Kind::Bool: return v.as_bool() ? "Bool(true)" : "Bool(false)";
    case json::Kind::Int:
    case json::Kind::UInt:
    case json::Kind::Float: return "Number(" + json::to_string(v) + ")";
    case json::Kind::String: return "String(" + text::debug_quote(v.as_string()) + ")";
    case json::Kind::Array: {
      std::string out = "Array [";
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        out += debug_value(e);
      }
      return out + "]";
    }
    case json::Kind::Object: {
      std::string out = "Object {";
      bool first = true;
      // Recursion builds the nested text: {"a":[1,true]} becomes Object {"a": Array [Number(1),
      // Bool(true)]}.
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += ", ";
        first = false;
        out += text::debug_quote(k) + ": " + debug_value(e);
      }
      return out + "}";
    }
  }
  return "Null";
}

}  // namespace tolvane_server
