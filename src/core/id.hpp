// Identifiers: the 16-byte UUID `Id`, its text form and parser, and the version-7 generator
// `new_id` (millisecond time, a 42-bit counter that keeps ids increasing, random tail).
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/time.hpp"

namespace tolvane_core::json {
class Reader;
}

namespace tolvane_core {

struct Id {
  std::array<uint8_t, 16> bytes{};

  // 36 lower-case hexadecimal digits with hyphens after the 8th, 12th, 16th and 20th digit.
  std::string to_string() const;
  // Appends the text form to `out` (no allocation beyond the append).
  void append_to(std::string& out) const;
  bool is_nil() const noexcept;
  unsigned version() const noexcept { return bytes[6] >> 4; }

  friend bool operator==(const Id&, const Id&) = default;
  friend auto operator<=>(const Id&, const Id&) = default;
};

// Reads an id from text: 32 hex digits, the hyphenated form, the braced form or the
// "urn:uuid:" form, hex digits in any case. The error is the full message, beginning with
// "UUID parsing failed: ".
std::expected<Id, std::string> parse_id(std::string_view text);

// JSON form: a string holding the text form. Reading refuses other JSON types with the
// expected text "a formatted UUID string" and bad text with the parse error above.
template <class S>
void write_json(S& s, const Id& id) {
  std::string text;
  text.reserve(36);
  id.append_to(text);
  s.string_value(text);
}
void read_json(json::Reader& r, Id& out);

// A new version-7 id from the process-wide generator. Never fails and never aborts: a wall clock
// before the epoch counts as millisecond 0 (the counter rule keeps ids increasing), and when the
// operating system's random source fails, random bits come from a non-cryptographic generator
// seeded from time and address entropy, announced once by a "warning: " line on standard error.
Id new_id();

// The generator behind `new_id`, with its clock and random source injectable for tests.
class IdGenerator {
 public:
  using Clock = std::function<ClockReading()>;
  // Fills the span with random bytes; returns false when the source failed.
  using Random = std::function<bool(std::span<uint8_t>)>;

  IdGenerator();  // wall clock and the operating system's random source
  IdGenerator(Clock clock, Random random);

  Id next();

  // The counter of the last id made (for tests).
  uint64_t last_counter() const;
  // Sets the generator state: the last millisecond used, the instant last used and the counter
  // (for tests of the counter running out within one millisecond).
  void set_state_for_testing(uint64_t last_ms, ClockReading instant, uint64_t counter);

 private:
  void fill_random(std::span<uint8_t> out);

  Clock clock_;
  Random random_;
  mutable std::mutex mu_;
  uint64_t last_ms_ = 0;
  uint64_t inst_sec_ = 0;
  uint32_t inst_nsec_ = 0;
  uint64_t counter_ = 0;
};

// The operating system's cryptographic random source (getrandom), at most 256 bytes per request.
bool os_random(std::span<uint8_t> out) noexcept;

}  // namespace tolvane_core

template <>
struct std::hash<tolvane_core::Id> {
  size_t operator()(const tolvane_core::Id& id) const noexcept {
    uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) a = (a << 8) | id.bytes[i];
    for (int i = 8; i < 16; ++i) b = (b << 8) | id.bytes[i];
    return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};
