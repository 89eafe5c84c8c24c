// The HTTP form of an ApiError: its status and JSON body. Used by the endpoint layer and by the
// engine host, whose port answers the engine protocol endpoints in HTTP terms.
#pragma once

#include "server/error.hpp"
#include "server/http/types.hpp"

namespace tolvane_server {

// The status of an error's kind: 404, 400, 422, 409, 403, 500, 503.
int http_status(const ApiError& e);
// The HTTP answer: {"error": message}, or the conflict body as given; an internal error is also
// written to standard error.
http::Response http_response(ApiError e);

}  // namespace tolvane_server
