// Every command-line tool of tools/tools.txt: its self-check, its help and
// its usage errors, none of which may leave anything behind.
#include "ProgramRun.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nr::test::builtProgram;
using nr::test::ProgramRun;
using nr::test::runProgram;
using nr::test::TempEnv;

namespace {

// Keeps the lines that start with "nr-", so blank lines and remarks drop out. The whole line
// becomes the name, so an entry must have no trailing text. A list that cannot be opened gives an
// empty vector, which the ToolList test reports.
std::vector<std::string> listedTools() {
  std::vector<std::string> tools;
  std::ifstream in(NR_TOOLS_LIST);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("nr-", 0) == 0) tools.push_back(line);
  return tools;
}

// Every file and folder below `dir`, relative to it.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  // With an error code the walk ends quietly instead of throwing, so a missing folder gives an
  // empty set. The set holds names alone: a file rewritten in place would not show as a
  // difference.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.insert(fs::relative(it->path(), dir).string());
  return out;
}

// Without a newline, find gives npos and substr returns the whole text, so empty input stays
// empty.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string lower(std::string s) {
  // Taking unsigned char matters because tolower is undefined for negative values, which a plain
  // char may hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

TEST(ToolList, EveryToolInBinIsListedAndEveryListedOneIsBuilt) {
  const std::vector<std::string> tools = listedTools();
  // Catches an unreadable or empty list by name before the sets are compared.
  ASSERT_FALSE(tools.empty()) << NR_TOOLS_LIST;
  std::set<std::string> inBin;
  for (const auto& e : fs::directory_iterator(nr::test::binDir())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("nr-", 0) == 0 && e.is_regular_file()) inBin.insert(name);
  }
  // Comparing whole sets checks both directions: a listed tool that was not built and a built one
  // that is not listed both fail.
  EXPECT_EQ(inBin, std::set<std::string>(tools.begin(), tools.end()));
}

// Runs its tests once per listed tool. gtest builds a new fixture for each run, so every run gets
// its own TempEnv, in place before the program starts.
class ToolTest : public ::testing::TestWithParam<std::string> {
 protected:
  TempEnv env;
};

TEST_P(ToolTest, SelfCheckPassesAndLeavesNothingBehind) {
  // Created before the snapshot, so the working folder itself does not count as something left
  // behind.
  const std::string cwd = env.makeDir("cwd");
  const std::set<std::string> before = entries(env.dir());
  const ProgramRun r = runProgram(builtProgram(GetParam()), {"--self-check"}, cwd);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // The exit status alone would not show that a self-check ran, so the tool must also say so under
  // its own name.
  EXPECT_NE(r.out.find(GetParam() + ": self-check passed"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(entries(env.dir()), before);
}

TEST_P(ToolTest, HelpGoesToStandardOutput) {
  const std::string cwd = env.makeDir("cwd");
  const std::set<std::string> before = entries(env.dir());
  const ProgramRun r = runProgram(builtProgram(GetParam()), {"--help"}, cwd);
  EXPECT_EQ(r.code, 0) << r.err;
  // Lowering the output accepts both "Usage:" and "usage:". The parameter is not lowered, so this
  // relies on tool names being lower case.
  EXPECT_EQ(lower(r.out).rfind("usage: " + GetParam(), 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(entries(env.dir()), before);
}

// listedTools is called while gtest registers the tests, before any test body runs, so it cannot
// depend on a fixture.
INSTANTIATE_TEST_SUITE_P(Listed, ToolTest, ::testing::ValuesIn(listedTools()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           // gtest allows letters, digits and underscores in these names, so
                           // "nr-kvtool" becomes "nr_kvtool".
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// A command line and what it must give: its status and the first line of
// its standard error. "@/" in an argument or the message stands for the
// test's temporary folder, where nothing may appear or change.
struct Case {
  const char* tool;
  std::vector<const char*> args;
  int status;
  // Compared with the whole first line, so an empty string requires that line to be empty.
  const char* message;
};

// The options of nr-lattix-pack that name its output.
const char* const kTree = "--out @/tree --package p --branch b --version 1";

// The statuses follow a pattern: 64 for a wrong command line, 1 for a missing file or empty input,
// 2 for a lookup that finds nothing, and 0 for reading an empty state. A new row should name
// existing inputs for everything except the fault it is about, or the tool may report a different
// error first.
const Case kCases[] = {
    // Numbers and ports.
    {"nr-testserver", {"--port", "abc", "--routes", "@/routes.json"}, 64,
     "nr-testserver: --port: expected a port from 1 to 65535, got 'abc'"},
    {"nr-testserver", {"--port", "99999", "--routes", "@/routes.json"}, 64,
     "nr-testserver: --port: expected a port from 1 to 65535, got '99999'"},
    {"nr-testserver", {"--port", "0", "--routes", "@/routes.json"}, 64,
     "nr-testserver: --port: expected a port from 1 to 65535, got '0'"},
    {"nr-testserver", {"--rate", "abc", "--folder", "/pkg/=@/empty"}, 64,
     "nr-testserver: --rate: expected a number of bytes per second, got 'abc'"},
    {"nr-lattix-pack", {"--source", "@/payload", "--chunk-size", "abc", kTree}, 64,
     "nr-lattix-pack: --chunk-size: expected a number of bytes from 1 to 268435456"},
    {"nr-pack", {"make", "--exe", "@/empty.txt", "--config", "@/routes.json", "--out", "@/out.exe", "--archive",
                 "@/empty.txt", "--flags", "9"}, 64,
     "nr-pack: --flags: expected a number from 0 to 7, got '9'"},
    {"nr-version", {"--restamp", "@/empty.txt", "@/out", "1.x"}, 64,
     "nr-version: '1.x' is not a version: one to four numbers of 0..65535 joined by \".\""},
    // Missing and unknown arguments.
    {"nr-testserver", {}, 64, "nr-testserver: give --routes or --folder"},
    {"nr-testserver", {"--bogus"}, 64, "nr-testserver: Unknown option 'bogus'."},
    {"nr-lattix-pack", {"--source", "@/payload"}, 64,
     "nr-lattix-pack: --source, --out, --package, --branch and --version are needed"},
    {"nr-installer-art", {}, 64, "nr-installer-art: give either --out DIR or --self-check"},
    {"nr-installer-art", {"@/art"}, 64, "nr-installer-art: unexpected argument '@/art'"},
    {"nr-kvtool", {"get", "s.dat", "k", "int32"}, 64, "nr-kvtool: --root is missing"},
    {"nr-kvtool", {"--root"}, 64, "nr-kvtool: --root needs a value"},
    {"nr-pack", {}, 64, "nr-pack: no command"},
    {"nr-version", {}, 64, "nr-version: no FILE given"},
    {"nr-sign", {}, 64, "nr-sign: no command"},
    {"nr-sign", {"frob"}, 64, "nr-sign: unknown command 'frob'"},
    {"nr-sign", {"verify"}, 64, "nr-sign: verify: no file given"},
    {"nr-sign", {"sign", "--key", "@/k.pem", "@/a.exe"}, 64, "nr-sign: sign: --cert is missing"},
    {"nr-sign", {"sign", "--key"}, 64, "nr-sign: sign: --key needs a value"},
    {"nr-sign", {"verify", "--key", "@/k.pem", "@/a.exe"}, 64, "nr-sign: verify: unknown option --key"},
    {"nr-sign", {"make-root", "--cn", "R", "--key-out", "@/k", "--cert-out", "@/c", "@/extra"}, 64,
     "nr-sign: make-root: unexpected argument '@/extra'"},
    {"nr-sign", {"make-root", "--cn", "R", "--key-out", "@/k", "--cert-out", "@/c", "--days", "0"}, 64,
     "nr-sign: make-root: --days: expected a number of days above 0, got '0'"},
    {"nr-sign", {"make-root", "--cn", "R", "--key-out", "@/k", "--cert-out", "@/c", "--days", "99999999999"}, 64,
     "nr-sign: make-root: --days: at most 36500 days, got '99999999999'"},
    {"nr-reg", {"query", "HKXX", "k"}, 64, "nr-reg: unknown hive HKXX"},
    {"nr-reg", {"frob", "HKCU", "k"}, 64, "nr-reg: unknown command 'frob'"},
    {"nr-reg", {"query"}, 64, "nr-reg: missing hive after query"},
    {"nr-reg", {"delete", "HKCU", "k"}, 64, "nr-reg: delete: wrong number of arguments"},
    {"nr-nvdrs", {"bogus"}, 64, "nr-nvdrs: unknown command line"},
    {"nr-appconf", {"bogus"}, 64, "nr-appconf: unknown command bogus"},
    {"nr-uikit-gallery", {"--bogus"}, 64, "nr-uikit-gallery: unknown option '--bogus'"},
    // Missing files and empty input.
    {"nr-testserver", {"--routes", "@/missing.json"}, 1, "nr-testserver: @/missing.json: no such file"},
    {"nr-lattix-pack", {"--source", "@/missing", kTree}, 1, "nr-lattix-pack: @/missing: no such folder"},
    {"nr-lattix-pack", {"--source", "@/empty", kTree}, 1, "nr-lattix-pack: @/empty: the folder holds no file"},
    {"nr-pack", {"inspect", "@/missing.exe"}, 1, "nr-pack: @/missing.exe: no such file"},
    {"nr-pack", {"make", "--exe", "@/missing.exe", "--config", "@/routes.json", "--out", "@/out.exe", "--archive",
                 "@/empty.txt"}, 1,
     "nr-pack: @/missing.exe: no such file"},
    {"nr-sign", {"verify", "@/missing.exe"}, 1, "nr-sign: @/missing.exe: no such file"},
    {"nr-version", {"@/missing"}, 1, "nr-version: @/missing: no such file"},
    {"nr-appconf", {"model", "@/missing.dat"}, 1, "nr-appconf: @/missing.dat: no such file"},
    // Reading a machine state that is not there makes none.
    {"nr-kvtool", {"--root", "@/stores", "get", "s.dat", "k", "int32"}, 2, "nr-kvtool: no store 's.dat' in @/stores"},
    {"nr-kvtool", {"--root", "@/stores", "list", "s.dat"}, 2, "nr-kvtool: no store 's.dat' in @/stores"},
    {"nr-reg", {"query", "HKCU", "Software\\Nerith", "v"}, 2, "nr-reg: HKCU\\Software\\Nerith value v: not found (2)"},
    {"nr-reg", {"dump"}, 0, ""},
    {"nr-nvdrs", {"dump"}, 0, ""},
    {"nr-wmic", {"qfe", "get", "hotfixid"}, 0, ""},
};

TEST(ToolUsage, EachCaseGivesItsStatusAndReasonAndLeavesNothingBehind) {
  TempEnv env;
  // These inputs are made once and shared by the rows of the table. The names must match those
  // used there, and the ones called "missing" must stay absent. Since no row may change anything,
  // the order of the rows does not matter.
  env.writeFile("routes.json", R"({"routes":[]})");
  env.writeFile("empty.txt", "");
  env.writeFile("payload/a.txt", "a");
  env.makeDir("empty");
  const std::string cwd = env.makeDir("cwd");
  // Replaces the "@" and keeps the slash. With a folder of "/tmp/t", "@/out" becomes "/tmp/t/out"
  // and the search resumes at index 6, just past the inserted text, so the folder's own name is
  // not searched. A marker in mid-argument works too: "/pkg/=@/empty" becomes
  // "/pkg/=/tmp/t/empty".
  auto expand = [&](std::string s) {
    for (size_t at = 0; (at = s.find("@/", at)) != std::string::npos; at += env.dir().size())
      s.replace(at, 1, env.dir());
    return s;
  };
  for (const Case& c : kCases) {
    QStringList args;
    std::string shown = c.tool;
    for (const char* a : c.args) {
      // The test for kTree on the next statement compares pointers, not text, so a row must use
      // the constant itself. It then splits into eight arguments. Expansion comes before the
      // split, so the temporary folder's path must contain no space.
      const QString arg = QString::fromStdString(expand(a));
      // kTree stands for several arguments.
      args << (a == kTree ? arg.split(' ') : QStringList{arg});
      shown += std::string(" ") + a;
    }
    // Labels a failure with the command line as written in the table, with "@/" unexpanded.
    SCOPED_TRACE(shown);
    // Taken anew for each row, so a stray file is blamed on the row that made it and not on those
    // after it.
    const std::set<std::string> before = entries(env.dir());
    const ProgramRun r = runProgram(builtProgram(c.tool), args, cwd);
    EXPECT_EQ(r.code, c.status) << r.out << r.err;
    // The message is expanded in the same way as the arguments, because tools print the full path.
    // Later lines of standard error are free to hold more help.
    EXPECT_EQ(firstLine(r.err), expand(c.message)) << r.err;
    EXPECT_EQ(entries(env.dir()), before);
  }
}

}  // namespace
