// Named resource pools: totals (plain names and "*" patterns), units in use and the grants that
// runs hold. Not thread-safe on its own; the engine pool guards it with its resources lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/engines/supervisor_port.hpp"

namespace tolvane_server {

// Whole-name byte match where "*" matches any run of bytes (also none); every other byte only
// matches itself.
bool glob_matches(std::string_view pattern, std::string_view name);

struct ResourceRow {
  std::string name;
  std::optional<std::string> pattern;
  double total = 1.0;
  double used = 0.0;
};

class Resources {
 public:
  struct Grant {
    std::string name;
    std::uint64_t grant_id = 0;
    double amount = 0.0;
  };

  std::optional<std::string> pattern_for(std::string_view name) const;
  double total(std::string_view name) const;
  double free(std::string_view name) const;
  // The first need that does not fit; none when every need fits.
  std::optional<std::string> can_acquire(const Needs& needs) const;
  // Records the needs as one grant of the run and answers its id. Checks nothing.
  std::uint64_t acquire(std::int64_t run_id, const Needs& needs);
  void release_all(std::int64_t run_id);
  void release_grant(std::int64_t run_id, std::uint64_t grant_id);
  void insert_total(const std::string& name, double total);
  // Whether the name has a total of its own or a pattern supplies one.
  bool counts(std::string_view name) const;
  bool has_grants(std::int64_t run_id) const;

  const std::map<std::string, double, std::less<>>& totals() const { return totals_; }
  std::vector<ResourceRow> rows() const;
  std::size_t used_entries() const { return used_.size(); }

 private:
  void evict_idle();

  std::vector<std::string> patterns_;
  std::map<std::string, double, std::less<>> totals_;
  std::map<std::string, double, std::less<>> used_;
  std::unordered_map<std::int64_t, std::vector<Grant>> grants_;
  std::uint64_t last_grant_ = 0;
};

}  // namespace tolvane_server
