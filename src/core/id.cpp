/*
 * Turns 16-byte ids into text and back, and makes new ones that increase within a process-wide
 * generator. Text is first checked against the accepted shapes and only then decoded; when no
 * shape fits, a second, slower pass works out the error message. New ids flow from a clock reading
 * through a locked step that settles the time and counter, then into the byte layout. Random bytes
 * come from a pool filled by the operating system, with a clock-seeded mixer taking over when that
 * source fails. The pool, time and counter are shared state that must be touched only under the
 * generator's lock.
 */
#include "core/id.hpp"

#include "core/json/read.hpp"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

namespace tolvane_core {

namespace {

constexpr char kHex[] = "0123456789abcdef";
// The counter has 42 bits in the id, so this first value that no longer fits marks it as used up.
constexpr uint64_t kCounterLimit = uint64_t{1} << 42;
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Returns -1 for a byte that is no hex digit; callers test the sign, so the result must stay
// signed.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hyphenated(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : hex_value(static_cast<unsigned char>(t[i])) < 0) return false;
  }
  return true;
}

// The caller must have checked that the text holds exactly 32 hex digits, because more would write
// past the 16 bytes. Even digits fill the high half of a byte and odd ones the low half: "a7"
// gives 0xa0, then 0xa7.
Id from_hex_digits(std::string_view t) {
  Id id;
  size_t n = 0;
  for (char c : t) {
    const int v = hex_value(static_cast<unsigned char>(c));
    if (v < 0) continue;  // hyphens
    id.bytes[n / 2] = static_cast<uint8_t>(id.bytes[n / 2] | (n % 2 == 0 ? v << 4 : v));
    ++n;
  }
  return id;
}

// Length in bytes of the UTF-8 sequence that starts at s[i], or 0 when it is not well formed.
size_t utf8_len(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the text counts as malformed, which also keeps the loop below
  // from reading past the end.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

std::string fail(std::string detail) { return "UUID parsing failed: " + detail; }

// The error detail for text that is none of the four accepted forms.
std::string parse_error(std::string_view input) {
  std::string_view t = input;
  // A wrapper of the right total length is peeled off first, so the 36 characters inside are
  // judged as hyphenated text. Wrapped text of another length keeps its wrapper here and is sorted
  // by shape below.
  if ((input.size() == 38 && input.front() == '{' && input.back() == '}') ||
      (input.size() == 45 && input.starts_with("urn:uuid:")))
    t = input.substr(input.size() == 38 ? 1 : 9, 36);
  if (t.empty() || t.size() > 45) return fail("invalid length: found " + std::to_string(t.size()));

  enum class Shape { Plain, Hyphenated, Braced, Urn } shape;
  std::string_view body;
  size_t start = 0;
  if (t.size() == 36) {
    shape = Shape::Hyphenated;
    body = t;
  } else if (t.size() >= 2 && t.front() == '{' && t.back() == '}') {
    shape = Shape::Braced;
    body = t.substr(1, t.size() - 2);
    start = 1;
  } else if (t.size() > 8 && t.starts_with("urn:uuid:")) {
    shape = Shape::Urn;
    body = t.substr(9);
    start = 9;
  } else {
    shape = Shape::Plain;
    body = t;
  }
  // Reached by a bare wrapper, "{}" or "urn:uuid:", which has no digits to examine.
  if (body.empty()) return fail("invalid group count: expected 5, found 1");

  size_t hyphens = 0;
  size_t pos[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (hex_value(static_cast<unsigned char>(c)) >= 0) {
      ++i;
      continue;
    }
    if (c == '-') {
      // Only the first four positions are stored, but counting goes on so that the message can
      // give the real number of groups.
      if (hyphens < 4) pos[hyphens] = i;
      ++hyphens;
      // One hyphen is enough to judge bare text by its groups; without one, only its length can be
      // wrong.
      if (shape == Shape::Plain) shape = Shape::Hyphenated;
      ++i;
      continue;
    }
    const size_t n = utf8_len(body, i);
    // A malformed byte is shown as U+FFFD, so the message itself stays valid UTF-8. The position
    // is a byte offset, with the length of a wrapper still in place added through start.
    const std::string shown = n == 0 ? std::string("\xEF\xBF\xBD") : std::string(body.substr(i, n));
    return fail("invalid character: found `" + shown + "` at " + std::to_string(start + i));
  }
  if (shape == Shape::Plain) return fail("invalid length: found " + std::to_string(t.size()));
  if (hyphens != 4)
    return fail("invalid group count: expected 5, found " + std::to_string(hyphens + 1));
  constexpr size_t kAt[4] = {8, 13, 18, 23};
  constexpr size_t kLen[4] = {8, 4, 4, 4};
  constexpr size_t kBase[4] = {0, 9, 14, 19};
  // Stops at the first misplaced hyphen. The earlier ones are then in their places, so the group
  // starts at kBase and the subtraction cannot go below zero: a first hyphen at 7 reports 7 digits
  // in group 0 instead of 8.
  for (int g = 0; g < 4; ++g)
    if (pos[g] != kAt[g])
      return fail("invalid group length in group " + std::to_string(g) + ": expected " +
                  std::to_string(kLen[g]) + ", found " + std::to_string(pos[g] - kBase[g]));
  return fail("invalid group length in group 4: expected 12, found " +
              std::to_string(t.size() - 24));
}

uint64_t sat_mul_u64(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
}

uint64_t sat_add_u64(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? kU64Max : r;
}

// Saturates instead of wrapping, so a huge second count cannot turn into a small, early
// millisecond. Nanoseconds are cut down: 1 s and 999,999 ns give 1000.
uint64_t millis_of(uint64_t sec, uint32_t nsec) {
  return sat_add_u64(sat_mul_u64(sec, 1000), nsec / 1'000'000);
}

// Fallback random bits for when the OS source fails: splitmix64 over an atomic state seeded from
// the clocks, the process and thread ids and a few addresses. Not cryptographic; it only keeps
// ids distinct and the host process alive.
uint64_t splitmix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::atomic<uint64_t> g_fallback_state{0};
std::atomic<bool> g_fallback_seeded{false};
std::atomic<bool> g_fallback_warned{false};

void fallback_random(std::span<uint8_t> out) {
  // The exchange lets exactly one caller do the seeding. The seed is added to the state, not
  // stored, so steps other threads have already taken are kept.
  if (!g_fallback_seeded.exchange(true)) {
    timespec rt{}, mono{};
    clock_gettime(CLOCK_REALTIME, &rt);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    int local = 0;
    uint64_t seed = splitmix(static_cast<uint64_t>(rt.tv_sec) * 1'000'000'000ull +
                             static_cast<uint64_t>(rt.tv_nsec));
    seed ^= splitmix(static_cast<uint64_t>(mono.tv_sec) ^ (static_cast<uint64_t>(mono.tv_nsec) << 20));
    seed ^= splitmix(reinterpret_cast<uintptr_t>(&local) ^ reinterpret_cast<uintptr_t>(&out));
    seed ^= splitmix(reinterpret_cast<uintptr_t>(&g_fallback_state) + static_cast<uint64_t>(getpid()));
    seed ^= splitmix(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    g_fallback_state.fetch_add(seed);
  }
  if (!g_fallback_warned.exchange(true))
    std::fputs("warning: the operating system's random source failed; ids use a non-cryptographic "
               "fallback source\n", stderr);
  for (size_t i = 0; i < out.size(); i += 8) {
    // The atomic add gives concurrent callers different states. It returns the old value, so the
    // step is added again to mix the new one. One word serves up to eight bytes: a 12-byte span
    // takes two.
    const uint64_t v = splitmix(g_fallback_state.fetch_add(0x9E3779B97F4A7C15ull) + 0x9E3779B97F4A7C15ull);
    for (size_t k = 0; k < 8 && i + k < out.size(); ++k) out[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
}

}  // namespace

std::string Id::to_string() const {
  std::string s;
  s.reserve(36);
  append_to(s);
  return s;
}

void Id::append_to(std::string& out) const {
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
}

bool Id::is_nil() const noexcept {
  for (uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

// The length picks the one form worth testing, and text that fails it falls through to the error
// pass. Braces and the urn prefix are accepted only around the hyphenated form. Version and
// variant bits are not checked, so the nil id and ids of other versions parse too.
std::expected<Id, std::string> parse_id(std::string_view text) {
  if (text.size() == 32) {
    bool ok = true;
    for (char c : text) ok = ok && hex_value(static_cast<unsigned char>(c)) >= 0;
    if (ok) return from_hex_digits(text);
  } else if (text.size() == 36) {
    if (is_hyphenated(text)) return from_hex_digits(text);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    if (is_hyphenated(text.substr(1, 36))) return from_hex_digits(text.substr(1, 36));
  } else if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    if (is_hyphenated(text.substr(9))) return from_hex_digits(text.substr(9));
  }
  return std::unexpected(parse_error(text));
}

void read_json(json::Reader& r, Id& out) {
  if (r.peek() != json::Next::String) r.fail_invalid_type("a formatted UUID string");
  auto id = parse_id(r.read_str());
  // The code relies on fail not returning, since reading the value of a failed result on the next
  // line would be undefined.
  if (!id) r.fail(std::move(id.error()));
  out = *id;
}

// Loops because getrandom may deliver fewer bytes than asked or be interrupted by a signal. On
// false, the front of the span may already be filled, so the caller must treat the whole span as
// unset.
bool os_random(std::span<uint8_t> out) noexcept {
  size_t done = 0;
  while (done < out.size()) {
    const size_t want = std::min<size_t>(256, out.size() - done);
    const ssize_t got = getrandom(out.data() + done, want, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

namespace {

// Bumped in a child process after fork, so that a child never hands out the random bytes its
// parent had already drawn into a pool.
std::atomic<uint64_t> g_fork_generation{0};
void bump_fork_generation() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

// The operating system's random source drawn 256 bytes at a time: an id takes a few bytes, and a
// system call for each was a measurable share of a small write. Used under its generator's lock.
class RandomPool {
 public:
  bool draw(std::span<uint8_t> out) {
    static const bool watched = pthread_atfork(nullptr, nullptr, bump_fork_generation) == 0;
    // Without the fork hook, nothing is kept between draws.
    if (!watched || out.size() > buf_.size()) return os_random(out);
    const uint64_t gen = g_fork_generation.load(std::memory_order_relaxed);
    // After a fork the child's copy of the pool equals the parent's, so it is marked as used up
    // and refilled before anything is handed out.
    if (gen != gen_) {
      pos_ = buf_.size();
      gen_ = gen;
    }
    // Too few bytes left means a whole new fill, and the remainder is dropped. Drawing 12 bytes
    // per id, 21 ids use 252 bytes, and the next 8-byte draw refills.
    if (buf_.size() - pos_ < out.size()) {
      if (!os_random(buf_)) return false;
      pos_ = 0;
    }
    std::memcpy(out.data(), buf_.data() + pos_, out.size());
    // Bytes handed out are wiped, so they do not linger in the pool's memory.
    std::memset(buf_.data() + pos_, 0, out.size());
    pos_ += out.size();
    return true;
  }

 private:
  std::array<uint8_t, 256> buf_{};
  // Starting at the end means empty, so the first draw fills the buffer.
  std::size_t pos_ = buf_.size();
  uint64_t gen_ = 0;
};

}  // namespace

// The pool sits behind a shared pointer because std::function copies its callable: copies then
// share one pool and cannot hand out the same bytes twice.
IdGenerator::IdGenerator()
    : IdGenerator(read_wall_clock, [pool = std::make_shared<RandomPool>()](std::span<uint8_t> out) {
        return pool->draw(out);
      }) {}

// The clock is called outside the lock and must bear concurrent calls; the random source is called
// only under it.
IdGenerator::IdGenerator(Clock clock, Random random)
    : clock_(std::move(clock)), random_(std::move(random)) {}

// A failed source may have written part of the span, so the fallback overwrites all of it. Callers
// therefore have no failure to handle.
void IdGenerator::fill_random(std::span<uint8_t> out) {
  if (!random_(out)) fallback_random(out);
}

uint64_t IdGenerator::last_counter() const {
  std::lock_guard lock(mu_);
  return counter_;
}

// The two times should agree: next compares the clock with last_ms but takes the id's time from
// the instant.
void IdGenerator::set_state_for_testing(uint64_t last_ms, ClockReading instant, uint64_t counter) {
  std::lock_guard lock(mu_);
  last_ms_ = last_ms;
  inst_sec_ = static_cast<uint64_t>(instant.sec);
  inst_nsec_ = static_cast<uint32_t>(instant.nsec);
  counter_ = counter;
}

Id IdGenerator::next() {
  // The clock is read before the lock. A reading before the epoch counts as the epoch itself,
  // millisecond 0, which is never later than the last millisecond used, so the counter rule
  // below keeps the ids increasing.
  ClockReading now = clock_();
  if (now.sec < 0 || now.nsec < 0 || now.nsec > 999'999'999) now = ClockReading{0, 0};
  const auto sec = static_cast<uint64_t>(now.sec);
  const auto nsec = static_cast<uint32_t>(now.nsec);
  const uint64_t ms = millis_of(sec, nsec);

  uint64_t used_sec, counter;
  uint32_t used_nsec;
  uint8_t rnd[4];
  {
    std::lock_guard lock(mu_);
    auto draw_counter = [&] {
      uint8_t b[8] = {};
      fill_random(b);
      uint64_t v = 0;
      for (uint8_t x : b) v = (v << 8) | x;
      // Keeping 41 of the 42 bits starts the counter in the lower half, which leaves at least 2^41
      // increments before it runs out.
      counter_ = v & ((uint64_t{1} << 41) - 1);
    };
    if (ms > last_ms_) {
      inst_sec_ = sec;
      inst_nsec_ = nsec;
      last_ms_ = ms;
      draw_counter();
    } else {
      // The same millisecond, or a clock that stepped back, keeps the stored time and counts up,
      // so the new id still sorts after the last.
      ++counter_;
      if (counter_ >= kCounterLimit) {
        // With the counter used up, the stored time moves one millisecond ahead of its old value,
        // which lets a fresh counter start without breaking the order. From 5 s and 999,500,000 ns
        // it carries to 6 s and 500,000 ns, so 5999 becomes 6000. Later readings up to that
        // millisecond count up from there.
        inst_nsec_ += 1'000'000;
        if (inst_nsec_ >= 1'000'000'000) {
          inst_nsec_ -= 1'000'000'000;
          inst_sec_ = sat_add_u64(inst_sec_, 1);
        }
        last_ms_ = millis_of(inst_sec_, inst_nsec_);
        draw_counter();
      }
    }
    used_sec = inst_sec_;
    used_nsec = inst_nsec_;
    counter = counter_;
    // Under the lock: the generator's random source is not shared between threads.
    fill_random(rnd);
  }

  const uint64_t used_ms = millis_of(used_sec, used_nsec);
  Id id;
  // Time and counter are laid out highest byte first, so comparing ids byte by byte compares time,
  // then counter. Only the low 48 bits of the milliseconds fit.
  for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<uint8_t>(used_ms >> (8 * (5 - i)));
  // The high half is the version, 7. The counter is split as 4 bits here, 8 in byte 7, 6 in byte 8
  // below the variant bits, and 24 in bytes 9 to 11, which makes 42. A counter of 2^38 gives 0x71
  // here.
  id.bytes[6] = static_cast<uint8_t>(0x70 | ((counter >> 38) & 0x0F));
  id.bytes[7] = static_cast<uint8_t>(counter >> 30);
  id.bytes[8] = static_cast<uint8_t>(0x80 | ((counter >> 24) & 0x3F));
  id.bytes[9] = static_cast<uint8_t>(counter >> 16);
  id.bytes[10] = static_cast<uint8_t>(counter >> 8);
  id.bytes[11] = static_cast<uint8_t>(counter);
  for (int i = 0; i < 4; ++i) id.bytes[12 + i] = rnd[i];
  return id;
}

Id new_id() {
  // Never destroyed, so threads still making ids during process exit find it intact.
  static IdGenerator* const generator = new IdGenerator();
  return generator->next();
}

}  // namespace tolvane_core
