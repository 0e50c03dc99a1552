// nr-cmdline: prints how the product parses a command line, as JSON.
//   nr-cmdline [args...]   parses this process's own command line
//   nr-cmdline --stdin     parses the text read from standard input
// Output: {"argv": [...as the OS passed them...], "commandLine": "...",
//          "arguments": [...], "positionals": [...], "flags": [...],
//          "options": [[name, value], ...]}
#include "Common/CmdLineArgs.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char* argv[]) {
  using Nerith::Common::CmdLineArgs;
  nlohmann::json out;
  out["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) out["argv"].push_back(argv[i]);

  CmdLineArgs parsed;
  if (argc == 2 && std::strcmp(argv[1], "--stdin") == 0) {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    parsed = CmdLineArgs(text);
  } else {
    parsed = CmdLineArgs::parseDefault();
  }
  out["commandLine"] = parsed.getCommandLine();
  out["arguments"] = parsed.arguments();
  out["positionals"] = parsed.positionals();
  out["flags"] = parsed.flags();
  out["options"] = nlohmann::json::array();
  for (const auto& [name, value] : parsed.options()) out["options"].push_back({name, value});
  std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return 0;
}
