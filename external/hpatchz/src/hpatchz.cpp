// hpatchz [--root DIR] [--max-size BYTES] OLD PATCH OUT: rebuilds a file
// from its old version and a patch.
#include "hpatch/HPatch.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kUsage[] =
    "usage: hpatchz [--root DIR] [--max-size BYTES] OLD PATCH OUT\n"
    "  --root DIR        OLD, PATCH and OUT are names below DIR; no link is followed\n"
    "  --max-size BYTES  refuse a patch that would make more than BYTES\n";

void onStop(int) { nr::hpatch::requestStop(); }

bool parseBytes(const char* text, uint64_t& out) {
  if (!*text) return false;
  for (const char* c = text; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end) return false;
  out = v;
  return true;
}

int usage(const char* why) {
  std::fprintf(stderr, "hpatchz: %s\n%s", why, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  nr::hpatch::ApplyOptions options;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--root" || arg == "--max-size") {
      if (i + 1 >= argc) return usage((arg + " needs a value").c_str());
      const char* value = argv[++i];
      if (arg == "--root") {
        if (!*value) return usage("--root needs a folder");
        options.root = value;
      } else if (!parseBytes(value, options.maxOutput) || options.maxOutput == 0) {
        return usage("--max-size needs a number of bytes above 0");
      }
      continue;
    }
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() > 1 && arg[0] == '-') return usage(("unknown option " + arg).c_str());
    break;
  }
  if (argc - i != 3) return usage("three files are needed");
  // A file-size limit must fail the write, not end the program; a stop
  // ends the run and removes its temporary file.
  std::signal(SIGXFSZ, SIG_IGN);
  struct sigaction stop {};
  stop.sa_handler = onStop;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = 0;  // no restart: a blocked call returns and sees the stop
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &stop, nullptr);
  nr::hpatch::Result r = nr::hpatch::applyPatch(argv[i], argv[i + 1], argv[i + 2], options);
  if (!r.ok) {
    std::fprintf(stderr, "hpatchz: %s\n", r.error.c_str());
    return 1;
  }
  return 0;
}
