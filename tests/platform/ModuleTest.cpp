// Modules load from the executable's own folder only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "nrplatform/Module.h"
#include "nrplatform/Paths.h"
#include "nrtest/TempEnv.h"

namespace {

TEST(ModuleTest, LoadsBesideTheExecutableAndFindsEntryPoints) {
  nr::platform::Module module("telemetry");
  ASSERT_TRUE(module.loaded()) << module.error();
  // The bare name "telemetry" is turned into the file name libtelemetry.so in the executable's
  // folder.
  EXPECT_EQ(module.path(), nr::platform::executableDir() + "/libtelemetry.so");
  EXPECT_NE(module.symbol("Telemetry_InitEnv"), nullptr);
  EXPECT_EQ(module.symbol("No_Such_Entry"), nullptr);
}

TEST(ModuleTest, MissingModuleIsNotFoundThroughTheSearchPathOrCurrentFolder) {
  // A library the loader would find by bare name must not be taken.
  nr::test::TempEnv env;
  const std::string dir = env.makeDir("cwd");
  // A copy of a library that does load, under a name not used elsewhere, so a failure below comes
  // from where it lies and not from its content.
  std::filesystem::copy_file(nr::platform::executableDir() + "/libtelemetry.so", dir + "/libnr-elsewhere.so");
  setenv("LD_LIBRARY_PATH", dir.c_str(), 1);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  nr::platform::Module module("nr-elsewhere");
  // Restored before the checks, so that the process does not stay in the temporary folder.
  std::filesystem::current_path(previous);
  unsetenv("LD_LIBRARY_PATH");
  EXPECT_FALSE(module.loaded());
  EXPECT_FALSE(module.error().empty());
  // Asking a module that did not load gives null, even for an entry the copied library has.
  EXPECT_EQ(module.symbol("Telemetry_InitEnv"), nullptr);
  EXPECT_EQ(module.function<void (*)()>("Telemetry_InitEnv"), nullptr);
}

}  // namespace
