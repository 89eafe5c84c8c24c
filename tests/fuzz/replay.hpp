// The replay of the committed fuzz inputs in the normal test programs: every file of
// tests/fuzz/<target>/regressions/ (inputs that once failed) and corpus/ (the seeds) through the
// target's function, one test per target. A fault shows as the sanitizers' report or as a test
// failure that names the input file.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz.hpp"

namespace tolvane_fuzz {

struct ReplayCase {
  const char* name;
  Target target;
  void (*done)() = nullptr;  // called after the replay (a target that keeps a server stops it)
};

inline void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.name; }

// The committed inputs of a target, in name order.
inline std::vector<std::filesystem::path> committed_inputs(const std::string& target) {
  std::vector<std::filesystem::path> files;
  const std::filesystem::path root = std::filesystem::path(TOLVANE_SOURCE_DIR) / "tests" / "fuzz" / target;
  for (const char* dir : {"regressions", "corpus"}) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root / dir, ec))
      if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class FuzzReplay : public ::testing::TestWithParam<ReplayCase> {};

inline void replay(const ReplayCase& c) {
  const auto files = committed_inputs(c.name);
  ASSERT_FALSE(files.empty()) << "no committed inputs for the fuzz target " << c.name;
  static std::string current;
  fail_hook = [](const std::string& what) { ADD_FAILURE() << current << ": " << what; };
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    current = f.lexically_relative(TOLVANE_SOURCE_DIR).string();
    SCOPED_TRACE(current);
    c.target(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  fail_hook = nullptr;
  if (c.done) c.done();
}

inline std::string replay_name(const ::testing::TestParamInfo<ReplayCase>& info) { return info.param.name; }

// Each test program that includes this header instantiates the test with its targets:
//   INSTANTIATE_TEST_SUITE_P(Core, FuzzReplay, ::testing::Values(ReplayCase{"json", json_target}), replay_name);
TEST_P(FuzzReplay, CommittedInputsPass) { replay(GetParam()); }

}  // namespace tolvane_fuzz
