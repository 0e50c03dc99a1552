// nr-shutdown: stand-in for "shutdown". It never shuts anything down: it
// records its arguments (platform/README.md, "Stand-in programs") and exits 0.
#include "nrplatform/StandIns.h"
#include "nrtool/Cli.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Hands the argument list to recordCall and then returns 0, while the self-check reads the record
// back through recordedCalls and compares it with what was written.
const char* const kUsage =
    "usage: nr-shutdown [ARGUMENT...] | --self-check | --help\n"
    "Stands in for \"shutdown\": records its arguments in <root>/system/shutdown.calls\n"
    "and exits 0; it never shuts anything down.\n";

bool selfCheck() {
  const std::vector<std::string> args = {"-r", "-t", "2"};
  if (!nr::platform::recordCall("shutdown", args)) return false;
  const auto calls = nr::platform::recordedCalls("shutdown");
  // Exactly one call must be on record, so the check needs a state in which no other shutdown call
  // was recorded.
  return calls.size() == 1 && calls[0] == args;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--self-check") return nr::tool::runSelfCheck("nr-shutdown", selfCheck);
  if (args.size() == 1 && args[0] == "--help") return nr::tool::help(kUsage);
  // A failed record shows up on stderr alone; the status stays 0.
  if (!nr::platform::recordCall("shutdown", args)) std::fprintf(stderr, "nr-shutdown: cannot record the call\n");
  return 0;
}
