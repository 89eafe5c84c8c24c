// The result store: opaque blobs under keys, kept as plain files in <home>/storage and uploaded in
// chunks (PUT /api/results/{key}: restartable, resumable at a byte offset, visible only once the
// last chunk lands) and read back whole (GET /api/results/{key}).
//
// Every file is reached through a descriptor of the storage folder with O_NOFOLLOW, so a symbolic
// link placed in the folder (or the folder itself being one) never leads outside it. Chunks
// collect in a temporary file whose name no key can take ("<key>~<upload>.upload": "~" is not a
// key character); the last chunk is synced and renamed over the key in one step, so a reader sees
// the previous result or the new one, never a part.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/api/error.hpp"

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::api {

class Handlers;

inline constexpr std::uint64_t kResultSizeBound = 268'435'456;  // 256 MiB

// 1 to 200 characters of [A-Za-z0-9._-], not beginning with "."; else 400 "invalid result key ".
std::expected<std::string, ApiError> checked_key(std::string_view key);
// 1 to 64 characters of [A-Za-z0-9]; else 400 "invalid upload id ".
std::expected<std::string, ApiError> checked_upload(std::string_view upload);

struct PartQuery {
  std::uint32_t part = 0;
  bool last = false;
  std::optional<std::string> upload;
  std::optional<std::uint64_t> offset;
};

// Stores one chunk into the storage folder `storage` (created when missing).
ApiResult put_chunk(const std::string& storage, const std::string& key, const PartQuery& q, std::string_view body);
// The stored bytes of a key.
ApiResult get_result(const std::string& storage, const std::string& key);

void register_results_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);

}  // namespace tolvane_server::api
