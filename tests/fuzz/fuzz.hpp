// The fuzz targets of tolvane: one per parser of outside input, each a plain function over the
// bytes of one input. Every target is compiled twice: into its libFuzzer program (driver.cpp,
// `make fuzz`) and into the replay test of the normal test programs, which runs it over every
// committed input of the target (tests/fuzz/<target>/corpus/ and regressions/).
//
// A target returns 0. Faults the sanitizers see (a bad read, an overflow, a leak), an exception
// that escapes and a crash are findings by themselves; a wrong answer that only the harness can
// tell (a round trip that changes a value, a fire time that depends on when one asks) is reported
// through fail().
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane_fuzz {

using Target = int (*)(const std::uint8_t* data, std::size_t size);

int json_target(const std::uint8_t* data, std::size_t size);
int records_target(const std::uint8_t* data, std::size_t size);
int template_target(const std::uint8_t* data, std::size_t size);
int rules_target(const std::uint8_t* data, std::size_t size);
int events_target(const std::uint8_t* data, std::size_t size);
int cron_target(const std::uint8_t* data, std::size_t size);
int rrule_target(const std::uint8_t* data, std::size_t size);
int schedule_target(const std::uint8_t* data, std::size_t size);
int schema_target(const std::uint8_t* data, std::size_t size);
int time_target(const std::uint8_t* data, std::size_t size);
int toml_target(const std::uint8_t* data, std::size_t size);
int http_target(const std::uint8_t* data, std::size_t size);

// Set by the libFuzzer programs before the first input (driver.cpp); false in the replay test.
inline bool under_fuzzer = false;

// Stops the in-process server of the HTTP target, if one was started (the replay test calls it
// when it is done; the fuzz program at exit).
void http_target_stop();

// Where fail() goes: unset in the fuzz programs (the message, then abort, so that libFuzzer keeps
// the input); the replay test points it at a test failure.
inline void (*fail_hook)(const std::string& what) = nullptr;

inline void fail(const std::string& what) {
  if (fail_hook) return fail_hook(what);
  std::fprintf(stderr, "tolvane-fuzz: %s\n", what.c_str());
  std::abort();
}

// The parts of an input: the text up to the first NUL byte, then each further part up to the
// next (the last part takes the rest, NULs included). A plain text seed is a one-part input, so
// the seeds of the tests need no framing.
class Parts {
 public:
  Parts(const std::uint8_t* data, std::size_t size, std::size_t max_parts) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    while (parts_.size() + 1 < max_parts) {
      const std::size_t nul = all.find('\0');
      if (nul == std::string_view::npos) break;
      parts_.push_back(all.substr(0, nul));
      all.remove_prefix(nul + 1);
    }
    parts_.push_back(all);
  }
  std::string_view text() const { return parts_.front(); }
  // Part `i` (0-based), none when the input has fewer parts.
  std::optional<std::string_view> at(std::size_t i) const {
    if (i >= parts_.size()) return std::nullopt;
    return parts_[i];
  }
  // Part `i`, empty when the input has fewer parts.
  std::string_view bytes(std::size_t i) const { return at(i).value_or(std::string_view()); }

 private:
  std::vector<std::string_view> parts_;
};

// A new directory for the files of one process: under TMPDIR when it is set (the fuzz run points
// it at a directory of its own, which it removes after each target, also after a crash), else in
// memory where the machine has /dev/shm.
inline std::string make_work_dir(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  std::string tmpl = base + "/tolvane-fuzz-" + name + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "tolvane-fuzz: cannot make a directory under %s\n", base.c_str());
    std::abort();
  }
  return tmpl;
}

// Reads fixed-size numbers from the front of a byte string, zero once it is used up.
class Bytes {
 public:
  explicit Bytes(std::string_view s) : s_(s) {}
  std::uint8_t u8() {
    if (s_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(s_.front());
    s_.remove_prefix(1);
    return b;
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(u8()) << (8 * i);
    return v;
  }
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  double f64() {
    const std::uint64_t bits = u64();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  bool empty() const { return s_.empty(); }
  std::string_view rest() const { return s_; }

 private:
  std::string_view s_;
};

}  // namespace tolvane_fuzz
