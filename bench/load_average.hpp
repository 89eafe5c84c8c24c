// The machine's load average, printed beside every figure: the benchmarks run on shared machines,
// and a figure means little without the load it was measured under.
#pragma once

#include <cstdio>
#include <string>

namespace bench {

inline std::string load_average() {
  char buf[128] = {};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
    std::fclose(f);
  }
  std::string s(buf);
  // "1.00 0.50 0.25 1/300 1234": the three averages only.
  std::size_t cut = 0;
  for (int fields = 0; cut < s.size(); ++cut)
    if (s[cut] == ' ' && ++fields == 3) break;
  return "load average " + s.substr(0, cut);
}

}  // namespace bench
