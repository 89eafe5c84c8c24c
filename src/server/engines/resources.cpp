/*
 * Keeps the books on named units. A name's total comes from its own entry, else from the first
 * pattern that matches, else it is 1. A caller asks `can_acquire` and then calls `acquire`, which
 * adds to `used_` and files the same amounts under the run in `grants_`; the release methods walk
 * those records to subtract them again. Totals and use are separate maps, so a total can drop
 * below what runs hold, and `free` is then negative.
 */
#include "server/engines/resources.hpp"

#include <algorithm>
#include <set>

namespace tolvane_server {

namespace {
// Slack for rounding: with a total of 1 and 0.9 in use, `free` gives 0.09999999999999998, and a
// need of 0.1 must still fit.
constexpr double kEps = 1e-9;
constexpr std::size_t kEvictThreshold = 256;
}  // namespace

bool glob_matches(std::string_view p, std::string_view s) {
  // Iterative wildcard match with one backtrack point: linear in practice, no recursion.
  std::size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (pi < p.size() && p[pi] == s[si]) {
      ++pi;
      ++si;
    } else if (star != std::string_view::npos) {
      // The last star takes one more byte and matching resumes behind it. For "a*c" and "abcc" the
      // star takes nothing, then "b", then "bc", and the last c ends the name.
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::optional<std::string> Resources::pattern_for(std::string_view name) const {
  if (totals_.contains(name)) return std::nullopt;
  // `patterns_` is sorted, so the first match in byte order wins: with "*" and "gpu-*", the name
  // "gpu-1" gets "*".
  for (const auto& p : patterns_)
    if (glob_matches(p, name)) return p;
  return std::nullopt;
}

double Resources::total(std::string_view name) const {
  if (auto it = totals_.find(name); it != totals_.end()) return it->second;
  // The lookup cannot miss, because `insert_total` writes the total before it lists the pattern
  // and totals are not erased.
  if (auto p = pattern_for(name)) return totals_.find(*p)->second;
  return 1.0;
}

double Resources::free(std::string_view name) const {
  double used = 0.0;
  if (auto it = used_.find(name); it != used_.end()) used = it->second;
  return total(name) - used;
}

std::optional<std::string> Resources::can_acquire(const Needs& needs) const {
  for (const auto& [name, amount] : needs)
    if (amount > free(name) + kEps) return name;
  return std::nullopt;
}

std::uint64_t Resources::acquire(std::int64_t run_id, const Needs& needs) {
  const auto id = ++last_grant_;
  auto& list = grants_[run_id];
  for (const auto& [name, amount] : needs) {
    used_[name] += amount;
    list.push_back({name, id, amount});
  }
  return id;
}

void Resources::release_all(std::int64_t run_id) {
  if (auto it = grants_.find(run_id); it != grants_.end()) {
    for (const auto& g : it->second)
      if (auto u = used_.find(g.name); u != used_.end()) u->second = std::max(u->second - g.amount, 0.0);
    grants_.erase(it);
  }
  evict_idle();
}

void Resources::release_grant(std::int64_t run_id, std::uint64_t grant_id) {
  if (auto it = grants_.find(run_id); it != grants_.end()) {
    std::vector<Grant> kept;
    for (auto& g : it->second) {
      if (g.grant_id != grant_id) {
        kept.push_back(std::move(g));
        continue;
      }
      if (auto u = used_.find(g.name); u != used_.end()) u->second = std::max(u->second - g.amount, 0.0);
    }
    it->second = std::move(kept);
  }
  evict_idle();
}

bool Resources::has_grants(std::int64_t run_id) const {
  auto it = grants_.find(run_id);
  // `release_grant` can leave a run with an empty list, which counts as holding nothing.
  return it != grants_.end() && !it->second.empty();
}

void Resources::evict_idle() {
  if (used_.size() <= kEvictThreshold) return;
  std::size_t idle = 0;
  for (const auto& [name, amount] : used_)
    if (amount <= kEps && !totals_.contains(name)) ++idle;
  // Idle names without a total are dropped together once there are more than 256 of them; a
  // missing entry reads as 0 in use.
  if (idle <= kEvictThreshold) return;
  std::erase_if(used_, [&](const auto& e) { return e.second <= kEps && !totals_.contains(e.first); });
}

void Resources::insert_total(const std::string& name, double total) {
  const bool fresh = !totals_.contains(name);
  totals_[name] = total;
  if (fresh && name.find('*') != std::string::npos) {
    patterns_.push_back(name);
    std::sort(patterns_.begin(), patterns_.end());
  }
}

bool Resources::counts(std::string_view name) const {
  return totals_.contains(name) || pattern_for(name).has_value();
}

std::vector<ResourceRow> Resources::rows() const {
  std::set<std::string, std::less<>> names;
  for (const auto& [n, _] : totals_) names.insert(n);
  for (const auto& [n, _] : used_) names.insert(n);
  std::vector<ResourceRow> out;
  out.reserve(names.size());
  for (const auto& n : names) {
    double used = 0.0;
    if (auto it = used_.find(n); it != used_.end()) used = it->second;
    out.push_back({n, pattern_for(n), total(n), used});
  }
  return out;
}

}  // namespace tolvane_server
