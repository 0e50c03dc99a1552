// The libFuzzer entry points of one target's program: NR_FUZZ_ENTRY names it.
#include "FuzzTarget.h"

#include <cstdio>
#include <cstdlib>

#define NR_FUZZ_STRING2(x) #x
#define NR_FUZZ_STRING(x) NR_FUZZ_STRING2(x)

namespace {
nr::fuzz::TargetFn target = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  target = nr::fuzz::findTarget(NR_FUZZ_STRING(NR_FUZZ_ENTRY));
  if (!target) {
    std::fprintf(stderr, "no fuzz target %s linked in\n", NR_FUZZ_STRING(NR_FUZZ_ENTRY));
    std::abort();
  }
  nr::fuzz::setUpProcess();
  // Qt's messages would slow each run down to the speed of the terminal.
  ::setenv("QT_LOGGING_RULES", "*=false", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  target(data, size);
  return 0;
}
