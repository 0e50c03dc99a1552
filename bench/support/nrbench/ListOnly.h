#pragma once
// --benchmark_list_tests names a program's cases and does nothing else: no
// files, no servers, no children. A program whose main prepares anything
// first asks listOnly() before it does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace nrbench {

// The command line asks for the list of cases alone.
inline bool listOnly(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--benchmark_list_tests") == 0 || std::strcmp(a, "--benchmark_list_tests=true") == 0 ||
        std::strcmp(a, "--benchmark_list_tests=1") == 0)
      return true;
  }
  return false;
}

// Prints the cases registered so far, as the library lists them.
inline int listCases(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// For a program of paired rounds only (no registered cases): one line a set.
inline int listSets(std::initializer_list<const char*> sets) {
  for (const char* s : sets) std::printf("%s\n", s);
  return 0;
}

}  // namespace nrbench
