// The launcher library's dynamic symbol table holds the host's 28 functions
// with their exact parameter lists, and no other function of those names.
#include <gtest/gtest.h>

#include <QProcess>
#include <QString>
#include <QStringList>

#include <set>
#include <sstream>
#include <string>

namespace {

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// As `nm -DC` writes them (a function returning a standard string carries
// its ABI tag unless a parameter has it); %s is a const reference to a
// standard string.
const char* const kExports[] = {
    "initlize()",
    "uninitialize()",
    "SetLauncherCallback(std::function<void (char const*, char const*)>)",
    "SetGameIdMap(char const*)",
    "StartDownload(char const*)",
    "PauseDownload(char const*)",
    "ResumeDownload(char const*)",
    "RepairGame(char const*)",
    "RepairPlugin(char const*)",
    "CheckGameUpdate(%s)",
    "SendBetaLoginCredential(char const*)",
    "LaunchGame[abi:cxx11](char const*)",
    "StopGame(char const*)",
    "UninstallGame[abi:cxx11](char const*)",
    "ClearResource(char const*)",
    "GetStorageInfo[abi:cxx11](char const*)",
    "GetGameCrashDir(%s)",
    "GetGameLogsDir(%s)",
    "GetGameRootDir(%s)",
    "GetGameScreenshotDir(%s)",
    "GetGameInstallInfo(char const*)",
    "GetLocalGameInfo[abi:cxx11](char const*)",
    "GetNativeInstalledGameSlug[abi:cxx11]()",
    "CreateDesktopShortcut(char const*)",
    "ExecuteAction(%s)",
    "UpdateDeeplinkParams(%s, %s)",
    "UpdateGameConfig(char const*)",
    "UpdateLinkGameInfo(%s)",
};

TEST(LauncherExports, TheTwentyEightFunctionsWithTheirSignatures) {
  QProcess nm;
  nm.start("nm", {"-DC", "--defined-only", NR_LAUNCHER_LIBRARY});
  ASSERT_TRUE(nm.waitForFinished(60000));
  ASSERT_EQ(nm.exitCode(), 0) << nm.readAllStandardError().toStdString();
  // Text symbols of the namespace itself (not of its classes).
  std::set<std::string> functions;
  std::istringstream in(nm.readAllStandardOutput().toStdString());
  const std::string ns = "Nerith::Launcher::";
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string address, type;
    fields >> address >> type;
    if (type != "T") continue;
    std::string name;
    std::getline(fields >> std::ws, name);
    if (name.rfind(ns, 0) != 0) continue;
    name = name.substr(ns.size());
    if (name.substr(0, name.find('(')).find("::") == std::string::npos) functions.insert(name);
  }
  const std::string str = "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&";
  std::set<std::string> names;
  for (const char* e : kExports) {
    const std::string expected = replaceAll(e, "%s", str);
    EXPECT_EQ(functions.count(expected), 1u) << "missing: " << expected;
    names.insert(expected.substr(0, expected.find('(')));
  }
  EXPECT_EQ(names.size(), 28u);
  // No other overload of the same names.
  for (const std::string& f : functions) {
    if (!names.count(f.substr(0, f.find('(')))) continue;
    bool listed = false;
    for (const char* e : kExports) listed = listed || replaceAll(e, "%s", str) == f;
    EXPECT_TRUE(listed) << "unexpected export: " << f;
  }
}

}  // namespace
