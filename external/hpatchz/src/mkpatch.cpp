// mkpatch OLD NEW PATCH: writes the patch that hpatchz applies.
#include "hpatch/HPatch.h"

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: mkpatch OLD NEW PATCH\n");
    return 2;
  }
  std::signal(SIGXFSZ, SIG_IGN);
  nr::hpatch::Result r = nr::hpatch::makePatch(argv[1], argv[2], argv[3]);
  if (!r.ok) {
    std::fprintf(stderr, "mkpatch: %s\n", r.error.c_str());
    return 1;
  }
  return 0;
}
