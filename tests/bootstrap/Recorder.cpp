// A stand-in main program for launcher tests: prints, as one JSON object on
// its standard output, its arguments, its program path, its working folder
// whether it runs elevated and the command-line text it reads, then exits.
#include "nrplatform/CommandLine.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
  nlohmann::json record;
  record["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) record["args"].push_back(argv[i]);
  record["argv0"] = argc > 0 ? argv[0] : "";
  char cwd[PATH_MAX];
  record["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
  const char* elevated = std::getenv("NR_PLATFORM_ELEVATED");
  record["elevated"] = elevated && std::string(elevated) == "1";
  record["commandLine"] = nr::platform::processCommandLine();
  const std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
