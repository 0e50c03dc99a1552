#pragma once
// Runs a helper program of the tests and collects what it printed.
#include <string>
#include <vector>

namespace probe {

struct Result {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs program (a full path) with args in the current environment plus
// extraEnv ("K=V"), waiting at most 30 s.
Result run(const std::string& program, const std::vector<std::string>& args,
           const std::vector<std::string>& extraEnv = {});

// Full path of a program built beside the tests.
std::string built(const std::string& name);

// Splits text at "\n" (a final empty piece is dropped).
std::vector<std::string> lines(const std::string& text);

}  // namespace probe
