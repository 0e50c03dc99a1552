// The shared libraries export their own API only: the stand-ins (nrplatform)
// and the core library (nrcore) they link stay inside them.
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

// The demangled names of the dynamic symbols a library defines.
std::vector<std::string> exportedSymbols(const std::string& library) {
  std::vector<std::string> names;
  const std::string command = "/usr/bin/nm -DC --defined-only '" + library + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return names;
  std::string line;
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    // "VALUE TYPE NAME"
    const size_t type = line.find(' ');
    if (type != std::string::npos && type + 3 <= line.size()) names.push_back(line.substr(type + 3));
    line.clear();
  }
  ::pclose(pipe);
  return names;
}

TEST(ExportsTest, SharedLibrariesExportNoStandInOrEngineName) {
  const struct {
    const char* file;
    const char* ownApi;
  } libraries[] = {
      {"libNRCommon.so", "Nerith::Common::"},
      {"libNRBase.so", "Nerith::Base::"},
      {"libNRUiKit.so", "UiKit::"},
  };
  const char* const forbidden[] = {"nr::platform::", "mapstore::", "nrcore::"};
  // The stand-ins whose state lives only in the process (platform/README.md).
  const std::set<std::string> shared = {
      "nr::platform::comInitialize(bool)",
      "nr::platform::comUninitialize()",
      "nr::platform::comInitCount()",
      "nr::platform::setProcessAppUserModelId(std::__cxx11::basic_string<char, std::char_traits<char>, "
      "std::allocator<char> > const&)",
      "nr::platform::processAppUserModelId[abi:cxx11]()",
      "nr::platform::setWindowAppUserModel(void*, nr::platform::WindowAppUserModel const&)",
      "nr::platform::windowAppUserModel(void*, nr::platform::WindowAppUserModel&)",
  };
  for (const auto& lib : libraries) {
    SCOPED_TRACE(lib.file);
    const std::string path = nr::test::binDir() + "/" + lib.file;
    ASSERT_TRUE(std::filesystem::exists(path));
    const std::vector<std::string> names = exportedSymbols(path);
    size_t own = 0;
    for (const std::string& name : names) {
      if (name.find(lib.ownApi) != std::string::npos) ++own;
      if (shared.count(name)) continue;
      // libstdc++'s iterator comparisons are friends defined in its classes:
      // clang gives them the default visibility of namespace std even over
      // hidden argument types (gcc hides them); they are not our code.
      if (name.rfind("std::operator==(", 0) == 0 || name.rfind("std::operator!=(", 0) == 0 ||
          name.rfind("std::__detail::operator==(", 0) == 0 || name.rfind("std::__detail::operator!=(", 0) == 0)
        continue;
      for (const char* inner : forbidden) EXPECT_EQ(name.find(inner), std::string::npos) << name;
    }
    EXPECT_GT(own, 50u) << "the library's own API is exported";
  }
}

}  // namespace
