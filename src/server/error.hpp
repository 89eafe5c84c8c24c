// ApiError: the one error value that the inner rooms (run creation, run commands, waits,
// parameter validation) and the endpoint handlers return: a kind, a message or a conflict body,
// the one mapping of a store failure and its debug text. What a kind means in HTTP (status and
// body) is decided by the endpoint layer alone (api/error.hpp).
#pragma once

#include <string>

#include "core/json/value.hpp"
#include "store/error.hpp"

namespace tolvane_server {

class ApiError {
 public:
  enum class Kind { NotFound, BadRequest, Unprocessable, Conflict, Forbidden, Internal, Unavailable };

  static ApiError not_found(std::string m) { return ApiError(Kind::NotFound, std::move(m)); }
  static ApiError bad_request(std::string m) { return ApiError(Kind::BadRequest, std::move(m)); }
  static ApiError unprocessable(std::string m) { return ApiError(Kind::Unprocessable, std::move(m)); }
  static ApiError conflict(tolvane_core::json::Value v);
  static ApiError forbidden(std::string m) { return ApiError(Kind::Forbidden, std::move(m)); }
  static ApiError internal(std::string m) { return ApiError(Kind::Internal, std::move(m)); }
  static ApiError unavailable(std::string m) { return ApiError(Kind::Unavailable, std::move(m)); }
  // The API error of a store failure, the one mapping every room uses: NotFound -> NotFound
  // with the store's display text ("run 5 not found"); Invalid -> BadRequest with the text alone
  // (without the "invalid " of the display); every other kind -> Internal with the display text.
  // A caller that must answer one kind otherwise says so where it calls this.
  static ApiError from(const tolvane_store::StoreError& e);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const tolvane_core::json::Value& payload() const { return payload_; }

  // NotFound("m"), Conflict(Object {"error": String("x")}), ...
  std::string debug() const;

 private:
  ApiError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
  tolvane_core::json::Value payload_;
};

// A store call whose failure the caller only reports (store/error.hpp).
using tolvane_store::best_effort;

// The same for a server operation that answers an API error: a failure writes one line
// "tolvane: <what> failed: <message>" on standard error.
void report_best_effort(std::string_view what, const ApiError& e);

template <class T>
void best_effort(std::string_view what, const std::expected<T, ApiError>& result) {
  if (!result) report_best_effort(what, result.error());
}

// The tagged debug form of a JSON value: Null, Bool(true), Number(1), String("t"),
// Array [..], Object {"k": ..}.
std::string debug_value(const tolvane_core::json::Value& v);

}  // namespace tolvane_server
