// nr-cmdline: prints how the product parses a command line, as JSON.
//   nr-cmdline [args...]   parses this process's own command line
//   nr-cmdline --stdin     parses the text read from standard input
//   nr-cmdline --self-check  parses known command lines and checks the parts
//   nr-cmdline --help        this text (alone; --stdin shows how "--help" parses)
// Output: {"argv": [...as the OS passed them...], "commandLine": "...",
//          "arguments": [...], "positionals": [...], "flags": [...],
//          "options": [[name, value], ...]}
#include "Common/CmdLineArgs.h"
#include "nrtool/Cli.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

namespace {

using Nerith::Common::CmdLineArgs;

const char* const kUsage =
    "usage: nr-cmdline [ARGUMENT...] | --stdin | --self-check | --help\n"
    "Prints how the product parses a command line, as JSON: its own arguments, or\n"
    "with --stdin the command-line text read from standard input.\n";

// Filled from argv[0] by main before the self-check runs, because selfCheck takes no parameters;
// the last check compares it with the program name the parser reports.
const char* g_self = "";

bool selfCheck() {
  const char* self = g_self;
  std::string failure;
  // Only the first failing check is kept, so the message names the earliest problem, though the
  // later checks still run.
  auto check = [&failure](bool ok, const char* what) {
    if (!ok && failure.empty()) failure = what;
  };
  // Positionals here count from the program path: 0 is x.exe, 1 is -5, 2 is abc, 3 is q "r", and
  // at(4) is past the end and must read as empty.
  CmdLineArgs args(std::string(R"("C:\Program Files\x.exe" -5 --game abc --a=1 --a=2 --x= "q \"r\"" --url=a=b)"));
  check(args.at(0) == "C:\\Program Files\\x.exe", "quoted program path");
  check(args.getOptionValue("url") == "a=b" && !args.hasFlag("url"), "option value holding \"=\"");
  check(args.at(1) == "-5", "number stays positional");
  check(args.hasFlag("game") && args.getOptionValue("game").empty() && args.at(2) == "abc",
        "flag does not take the next argument");
  check(args.getOptionValue("--a") == "1", "first of a repeated option");
  check(args.getOptionValue("x").empty(), "empty value");
  check(args.at(3) == "q \"r\"" && args.at(4).empty(), "quoted argument with escaped quotes");
  CmdLineArgs url(std::string(R"(p "--url=qlt://x" --script=f "")"));
  check(url.getOptionValue("url") == "qlt://x" && url.getOptionValue("script").empty() &&
            url.positionals().size() == 1,
        "a URL's text says nothing to the program");
  // The command line already gave --x= with an empty value. After this call the bare name must
  // give the fallback, while the spelling "--x" must still give the empty value.
  args.addExtraOption("x", "fallback");
  check(args.getOptionValue("x") == "fallback" && args.getOptionValue("--x").empty(), "extra option");
  CmdLineArgs& own = CmdLineArgs::parseDefault();
  check(own.hasFlag("self-check") && own.at(0) == self, "own command line");
  if (!failure.empty()) std::cerr << "nr-cmdline: self-check failed: " << failure << "\n";
  return failure.empty();
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc == 2 && std::strcmp(argv[1], "--self-check") == 0) {
    g_self = argv[0];
    return nr::tool::runSelfCheck("nr-cmdline", selfCheck);
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return nr::tool::help(kUsage);
  nlohmann::json out;
  out["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) out["argv"].push_back(argv[i]);

  CmdLineArgs parsed;
  if (argc == 2 && std::strcmp(argv[1], "--stdin") == 0) {
    // These iterators skip no whitespace, so a trailing newline on the input is part of the text
    // that gets parsed.
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    parsed = CmdLineArgs(text);
  } else {
    parsed = CmdLineArgs::parseDefault();
  }
  out["commandLine"] = parsed.getCommandLine();
  out["arguments"] = parsed.arguments();
  out["positionals"] = parsed.positionals();
  out["flags"] = parsed.flags();
  // Starting from an array makes a command line without options print [] instead of null.
  out["options"] = nlohmann::json::array();
  for (const auto& [name, value] : parsed.options()) out["options"].push_back({name, value});
  // Arguments may hold bytes that are not UTF-8; the default handler would throw on them, while
  // replace puts a substitute character in. The -1 keeps the JSON on one line.
  std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return 0;
}
