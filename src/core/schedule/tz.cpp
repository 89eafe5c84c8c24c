#include "core/schedule/tz.hpp"

#include <absl/time/civil_time.h>
#include <absl/time/time.h>

#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tolvane_core::schedule {

namespace {

constexpr const char* kZoneNamesFile = "/usr/share/zoneinfo/tzdata.zi";

struct ZoneNames {
  bool have_list = false;
  std::unordered_set<std::string> names;
};

// The names of the zone database: the second word of each `Z` line (canonical zones) and the
// third of each `L` line (links). Read once; the database does not change under a running process.
const ZoneNames& zone_names() {
  static const ZoneNames names = [] {
    ZoneNames z;
    std::ifstream in(kZoneNamesFile);
    if (!in) return z;
    z.have_list = true;
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() < 3 || line[1] != ' ' || (line[0] != 'Z' && line[0] != 'L')) continue;
      size_t pos = 2;
      auto word = [&]() {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
        const size_t start = pos;
        while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
        return line.substr(start, pos - start);
      };
      std::string w = word();
      if (line[0] == 'L') w = word();
      if (!w.empty()) z.names.insert(std::move(w));
    }
    return z;
  }();
  return names;
}

// Without the name list (a system that does not ship it), a name must at least look like a
// database path of plain components so that no text can reach outside the zone directory.
bool plausible_zone_path(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c == '+' || c == '.';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

absl::Time from_secs(int64_t s) { return absl::FromUnixSeconds(s); }

const absl::CivilSecond kEpoch(1970, 1, 1, 0, 0, 0);

}  // namespace

struct TimeZone::Impl {
  std::string name;
  absl::TimeZone zone;
};

namespace {

std::shared_ptr<const TimeZone::Impl> utc_impl() {
  static const auto impl = std::make_shared<const TimeZone::Impl>(TimeZone::Impl{"UTC", absl::UTCTimeZone()});
  return impl;
}

}  // namespace

TimeZone::TimeZone() : impl_(utc_impl()) {}

const std::string& TimeZone::name() const { return impl_->name; }

int64_t TimeZone::offset_at(int64_t utc_secs) const {
  return impl_->zone.At(from_secs(utc_secs)).offset;
}

TimeZone::Local TimeZone::resolve(int64_t wall_secs) const {
  const absl::TimeZone::TimeInfo ti = impl_->zone.At(kEpoch + wall_secs);
  const int64_t pre = absl::ToUnixSeconds(ti.pre);
  const int64_t trans = absl::ToUnixSeconds(ti.trans);
  const int64_t post = absl::ToUnixSeconds(ti.post);
  switch (ti.kind) {
    case absl::TimeZone::TimeInfo::SKIPPED:
      return {Local::Kind::Skipped, pre, trans, pre};
    case absl::TimeZone::TimeInfo::REPEATED:
      return {Local::Kind::Repeated, pre, trans, post};
    default:
      return {Local::Kind::Unique, pre, pre, pre};
  }
}

namespace {

std::optional<TimeZone::Transition> make_transition(const absl::TimeZone& zone,
                                                    const absl::TimeZone::CivilTransition& ct) {
  const absl::TimeZone::TimeInfo ti = zone.At(ct.to);
  const int64_t at = absl::ToUnixSeconds(ti.kind == absl::TimeZone::TimeInfo::UNIQUE ? ti.pre : ti.trans);
  const int64_t to_wall = ct.to - kEpoch;
  const int64_t from_wall = ct.from - kEpoch;
  // At the transition the wall clock jumps from `from` (one second after the last wall time
  // of the old offset) to `to`: off_after = to - at, off_before = from - at.
  return TimeZone::Transition{at, from_wall - at, to_wall - at};
}

}  // namespace

std::optional<TimeZone::Transition> TimeZone::next_transition(int64_t utc_secs) const {
  absl::Time t = from_secs(utc_secs);
  // Changes of abbreviation alone are not offset changes; step over them.
  for (int i = 0; i < 8; ++i) {
    absl::TimeZone::CivilTransition ct;
    if (!impl_->zone.NextTransition(t, &ct)) return std::nullopt;
    auto tr = make_transition(impl_->zone, ct);
    if (!tr || tr->at <= absl::ToUnixSeconds(t)) return std::nullopt;
    if (tr->off_before != tr->off_after) return tr;
    t = from_secs(tr->at);
  }
  return std::nullopt;
}

std::optional<TimeZone::Transition> TimeZone::prev_transition(int64_t utc_secs) const {
  // PrevTransition looks strictly before its argument.
  absl::Time t = from_secs(utc_secs) + absl::Seconds(1);
  for (int i = 0; i < 8; ++i) {
    absl::TimeZone::CivilTransition ct;
    if (!impl_->zone.PrevTransition(t, &ct)) return std::nullopt;
    auto tr = make_transition(impl_->zone, ct);
    if (!tr || from_secs(tr->at) >= t) return std::nullopt;
    if (tr->off_before != tr->off_after) return tr;
    t = from_secs(tr->at);
  }
  return std::nullopt;
}

bool is_zone_name(std::string_view name) {
  const ZoneNames& z = zone_names();
  if (z.have_list) return z.names.find(std::string(name)) != z.names.end();
  return plausible_zone_path(name);
}

std::optional<TimeZone> load_zone(std::string_view name) {
  if (!is_zone_name(name)) return std::nullopt;
  // Loaded zones are kept for the life of the process; there are only a few hundred names.
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const TimeZone::Impl>> cache;
  std::lock_guard lock(mu);
  std::string key(name);
  auto it = cache.find(key);
  if (it != cache.end()) return TimeZone(it->second);
  absl::TimeZone zone;
  if (!absl::LoadTimeZone(key, &zone)) return std::nullopt;
  auto impl = std::make_shared<const TimeZone::Impl>(TimeZone::Impl{key, zone});
  cache.emplace(key, impl);
  return TimeZone(impl);
}

}  // namespace tolvane_core::schedule
