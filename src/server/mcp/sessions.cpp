/*
 * Holds the session table behind one mutex that each method takes for its whole table access, so
 * callers get copies and never a reference into the map.
 */
#include "server/mcp/sessions.hpp"

#include "core/id.hpp"

namespace tolvane_server::mcp {

Sessions::Sessions(std::function<Clock::time_point()> now)
    : now_(now ? std::move(now) : [] { return Clock::now(); }) {}

std::string Sessions::create(std::string client) {
  std::string id = tolvane_core::new_id().to_string();
  std::lock_guard lk(mu_);
  const auto now = now_();
  std::erase_if(table_, [&](const auto& kv) { return expired(kv.second, now); });
  // Expired entries are already gone here, so a full table holds only live ones. One removal is
  // enough because a call adds at most one entry: 1000 becomes 999, then 1000 again.
  if (table_.size() >= kCap) {
    auto oldest = table_.begin();
    for (auto it = table_.begin(); it != table_.end(); ++it)
      if (it->second.seen < oldest->second.seen) oldest = it;
    table_.erase(oldest);
  }
  table_.insert_or_assign(id, Entry{std::move(client), now});
  return id;
}

std::optional<std::string> Sessions::touch(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = table_.find(id);
  if (it == table_.end()) return std::nullopt;
  it->second.seen = now_();
  return it->second.client;
}

bool Sessions::remove(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = table_.find(id);
  if (it == table_.end()) return false;
  table_.erase(it);
  return true;
}

std::size_t Sessions::size() const {
  std::lock_guard lk(mu_);
  return table_.size();
}

}  // namespace tolvane_server::mcp
