#pragma once
// Helpers of the benchmarks that pair a path with its anchor in rounds:
// their numeric options and the spread of a figure over the rounds.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace nrbench {

// The value N of "--NAME=N" on the command line, else `fallback`.
inline long long intOption(int argc, char** argv, const char* name, long long fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return std::atoll(argv[i] + prefix.size());
  return fallback;
}

// "min A median B max C" of the values (the upper median of an even count).
inline std::string minMedianMax(std::vector<double> v) {
  if (v.empty()) return "no rounds";
  std::sort(v.begin(), v.end());
  char text[96];
  std::snprintf(text, sizeof text, "min %.2f median %.2f max %.2f", v.front(), v[v.size() / 2], v.back());
  return text;
}

}  // namespace nrbench
