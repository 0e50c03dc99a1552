// Prints what the program resolver gives for each argument, one a line.
#include "nrplatform/Programs.h"

#include <cstdio>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) std::printf("%s=%s\n", argv[i], nr::platform::resolveProgram(argv[i]).c_str());
  return 0;
}
