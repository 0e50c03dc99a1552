// nr-wmic: stand-in for "wmic"; answers only "qfe get hotfixid", from the
// hot-fix list of the emulated machine (platform/README.md, "Stand-in programs").
#include "nrplatform/Paths.h"
#include "nrplatform/StandIns.h"
#include "nrtool/Cli.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Answers a single fixed query with a header and one line per listed hot fix, and refuses any
// other. wmic fills two strings instead of printing, so selfCheck can compare the exact text,
// while main writes them to the standard streams.
const char* const kUsage =
    "usage: nr-wmic qfe get hotfixid | --self-check | --help\n"
    "Stands in for \"wmic\": lists the hot-fix ids of <root>/system/hotfixes.\n"
    "Exit status: 0 done, 1 any other query.\n";

int wmic(const std::vector<std::string>& args, std::string& out, std::string& err) {
  std::string query;
  // Joining with spaces makes one quoted argument and three separate ones the same query.
  for (const auto& a : args) query += (query.empty() ? "" : " ") + a;
  // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative values,
  // which is undefined.
  std::transform(query.begin(), query.end(), query.begin(), [](unsigned char c) { return std::tolower(c); });
  if (query != "qfe get hotfixid") {
    err = "nr-wmic: only \"qfe get hotfixid\" is known\r\n";
    return 1;
  }
  out = "HotFixID\r\n";
  for (const auto& id : nr::platform::systemListFile("hotfixes")) out += id + "\r\n";
  return 0;
}

bool selfCheck() {
  const std::string dir = nr::platform::ensureRootDir("system");
  std::string out, err;
  // Runs before the list file is written: no list still means success, with the header alone.
  if (wmic({"qfe", "get", "hotfixid"}, out, err) != 0 || out != "HotFixID\r\n") return false;
  // The temporary stream closes at the end of this statement, so the next query reads the complete
  // file. Its blank line and stray spaces must not reach the output.
  std::ofstream(dir + "/hotfixes") << "KB2921916\r\n\n  KB3033929 \n";
  if (wmic({"QFE", "GET", "HotFixID"}, out, err) != 0 || out != "HotFixID\r\nKB2921916\r\nKB3033929\r\n") return false;
  return wmic({"os", "get", "caption"}, out, err) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--self-check") return nr::tool::runSelfCheck("nr-wmic", selfCheck);
  if (args.size() == 1 && args[0] == "--help") return nr::tool::help(kUsage);
  std::string out, err;
  int code = wmic(args, out, err);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return code;
}
