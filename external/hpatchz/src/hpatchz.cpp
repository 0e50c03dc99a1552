// hpatchz OLD PATCH OUT: rebuilds a file from its old version and a patch.
#include "hpatch/HPatch.h"

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: hpatchz OLD PATCH OUT\n");
    return 2;
  }
  // A file-size limit must fail the write, not end the program.
  std::signal(SIGXFSZ, SIG_IGN);
  nr::hpatch::Result r = nr::hpatch::applyPatch(argv[1], argv[2], argv[3]);
  if (!r.ok) {
    std::fprintf(stderr, "hpatchz: %s\n", r.error.c_str());
    return 1;
  }
  return 0;
}
