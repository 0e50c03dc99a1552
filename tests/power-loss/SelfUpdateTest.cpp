// The self-update run under the recorder, and every state a cut may leave
// the installation in: launcher.exe is one whole version's, whose folder is
// whole, and the update run again ends with the new version in place.
#include <cstdlib>
#include <filesystem>
#include <set>

#include "UpdateCuts.h"

namespace {

namespace fs = std::filesystem;
using updatertest::kNewVersion;

class SelfUpdate : public powerloss::UpdateCuts<updatertest::UpdaterTest> {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    // The recorder comes before a sanitizer's runtime in the children.
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0").c_str(), 1);
  }
};

TEST_F(SelfUpdate, EveryCutLeavesOneWholeVersionAndTheUpdateRunsAgain) {
  const std::string md5 = makeStandardPackage();
  const std::string data = "--data=" + updateData(md5).dump();
  const std::map<std::string, std::string> oldFolder =
      nr::test::fileTree(root + "/" + updatertest::kCurrentVersion);
  const powerloss::Before before = powerloss::TakeBefore(root, env.path("before"));
  const std::string log = env.path("update.log");
  const updatertest::Exit e = run({data, "--silent"}, {{"LD_PRELOAD", nr::test::binDir() + "/libnr-pl-recorder.so"},
                                                      {"NR_PL_LOG", log},
                                                      {"NR_PL_WATCH", root}});
  ASSERT_TRUE(e.exited);
  ASSERT_EQ(e.code, 0);
  ASSERT_EQ(fileText("launcher.exe"), newLauncher);
  CheckCuts(log, before, oldFolder, 10, [&] {
    const updatertest::Exit again = run({data, "--silent"});
    return again.exited && again.code == 0;
  });
}

}  // namespace
