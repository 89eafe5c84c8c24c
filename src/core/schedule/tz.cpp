#include "core/schedule/tz.hpp"

#include <absl/time/civil_time.h>
#include <absl/time/time.h>

#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/schedule/calendar.hpp"
#include "core/time.hpp"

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

// The Gregorian calendar repeats every 400 years: 146097 days, a whole number of weeks.
constexpr int64_t kCycleSecs = int64_t{146097} * kSecondsPerDay;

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

// The offset changes that Abseil lists: the first strictly after `t`, the last strictly before.
// Changes of abbreviation alone are not offset changes; both step over them.
std::optional<TimeZone::Transition> listed_next(const absl::TimeZone& zone, absl::Time t) {
  for (int i = 0; i < 8; ++i) {
    absl::TimeZone::CivilTransition ct;
    if (!zone.NextTransition(t, &ct)) return std::nullopt;
    auto tr = make_transition(zone, ct);
    if (!tr || tr->at <= absl::ToUnixSeconds(t)) return std::nullopt;
    if (tr->off_before != tr->off_after) return tr;
    t = from_secs(tr->at);
  }
  return std::nullopt;
}

std::optional<TimeZone::Transition> listed_prev(const absl::TimeZone& zone, absl::Time t) {
  for (int i = 0; i < 8; ++i) {
    absl::TimeZone::CivilTransition ct;
    if (!zone.PrevTransition(t, &ct)) return std::nullopt;
    auto tr = make_transition(zone, ct);
    if (!tr || from_secs(tr->at) >= t) return std::nullopt;
    if (tr->off_before != tr->off_after) return tr;
    t = from_secs(tr->at);
  }
  return std::nullopt;
}

// Where the listed transitions stop although the zone's go on. Abseil lists the transitions of
// a zone whose daylight-saving rules go on every year only some 400 years past its file's last
// one, and answers the offset at a later instant from the instant 400 years earlier; so do the
// transitions here. Such a zone's last listed transition has one a cycle before it with the same
// offsets. None for a zone whose last offset holds for ever.
std::optional<int64_t> listing_end(const absl::TimeZone& zone) {
  const auto last = listed_prev(zone, absl::InfiniteFuture());
  if (!last || last->at < std::numeric_limits<int64_t>::min() + kCycleSecs) return std::nullopt;
  const auto before = listed_prev(zone, from_secs(last->at - kCycleSecs) + absl::Seconds(1));
  if (!before || before->at != last->at - kCycleSecs || before->off_before != last->off_before ||
      before->off_after != last->off_after)
    return std::nullopt;
  return last->at;
}

// An instant past the listing's end as the same moment of the last listed cycle, [end - cycle,
// end) (with `at_end`: (end - cycle, end]), and the number of cycles between the two.
struct InCycle {
  int64_t cycles, secs;
};
InCycle in_last_cycle(int64_t utc_secs, int64_t end, bool at_end) {
  const int64_t last = at_end ? 1 : 0;
  const uint64_t past = static_cast<uint64_t>(utc_secs) - static_cast<uint64_t>(end) - last;
  const auto cycle = static_cast<uint64_t>(kCycleSecs);
  return {static_cast<int64_t>(past / cycle) + 1, end - kCycleSecs + static_cast<int64_t>(past % cycle) + last};
}

// `tr` moved `cycles` 400-year cycles later; none past the range of instants.
std::optional<TimeZone::Transition> shifted(std::optional<TimeZone::Transition> tr, int64_t cycles) {
  if (!tr) return std::nullopt;
  const auto by = checked_mul(cycles, kCycleSecs);
  const auto at = by ? checked_add(tr->at, *by) : std::nullopt;
  if (!at) return std::nullopt;
  tr->at = *at;
  return tr;
}

}  // namespace

struct TimeZone::Impl {
  std::string name;
  absl::TimeZone zone;
  // The last listed transition, when the transitions after it repeat those 400 years earlier.
  std::optional<int64_t> listed_until;
};

namespace {

std::shared_ptr<const TimeZone::Impl> make_impl(std::string name, const absl::TimeZone& zone) {
  return std::make_shared<const TimeZone::Impl>(TimeZone::Impl{std::move(name), zone, listing_end(zone)});
}

std::shared_ptr<const TimeZone::Impl> utc_impl() {
  static const auto impl = make_impl("UTC", absl::UTCTimeZone());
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

std::optional<TimeZone::Transition> TimeZone::next_transition(int64_t utc_secs) const {
  const auto& end = impl_->listed_until;
  if (!end || utc_secs < *end) return listed_next(impl_->zone, from_secs(utc_secs));
  const InCycle c = in_last_cycle(utc_secs, *end, false);
  return shifted(listed_next(impl_->zone, from_secs(c.secs)), c.cycles);
}

std::optional<TimeZone::Transition> TimeZone::prev_transition(int64_t utc_secs) const {
  const auto& end = impl_->listed_until;
  // PrevTransition looks strictly before its argument.
  if (!end || utc_secs <= *end) return listed_prev(impl_->zone, from_secs(utc_secs) + absl::Seconds(1));
  const InCycle c = in_last_cycle(utc_secs, *end, true);
  return shifted(listed_prev(impl_->zone, from_secs(c.secs) + absl::Seconds(1)), c.cycles);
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
  auto impl = make_impl(key, zone);
  cache.emplace(key, impl);
  return TimeZone(impl);
}

}  // namespace tolvane_core::schedule
