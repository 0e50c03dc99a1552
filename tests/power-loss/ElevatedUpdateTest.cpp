// The self-update of a plain user through the elevation prompt, cut by a
// power loss in the administrators' run that the prompt starts. That run's
// program is built with the recorder, which takes its settings from a file
// beside the program, whatever environment the run is given. In every state
// it may leave, the installation starts one whole version, and the update
// asked for again ends with the new version whole. Run as a second user id
// that root plays (skips without root).
#include "ElevationFixture.h"
#include "UpdateCuts.h"

namespace {

namespace fs = std::filesystem;
using updatertest::kCurrentVersion;

class ElevatedUpdateCut : public powerloss::UpdateCuts<updatertest::ElevationTest> {};

TEST_F(ElevatedUpdateCut, EveryCutLeavesOneWholeVersionAndTheUpdateRunsAgain) {
  installProgram("power_loss_updater");
  const std::string md5 = makeUserPackage();
  answerPrompt("accept");
  const std::map<std::string, std::string> oldFolder = nr::test::fileTree(root + "/" + kCurrentVersion);
  // Only the administrators' run may write the log.
  const std::string log = env.path("update.log");
  put(log, "");
  ASSERT_EQ(::chmod(log.c_str(), 0600), 0);
  const std::string conf = root + "/" + kCurrentVersion + "/nr-pl-recorder.conf";
  put(conf, log + "\n" + root + "\n");
  const powerloss::Before before = powerloss::TakeBefore(root, env.path("before"));
  const std::string data = "--data=" + updateData(md5).dump();
  const updatertest::Exit e = runAsUser({data, "--silent"});
  ASSERT_TRUE(e.exited);
  ASSERT_EQ(fileText("launcher.exe"), newLauncher) << e.code;
  ASSERT_NE(nr::test::readFile(log).find(".update-package"), std::string::npos) << "the elevated run is recorded";
  CheckCuts(log, before, oldFolder, 8, [&] {
    // The run again is not recorded.
    fs::remove(conf);
    const updatertest::Exit again = runAsUser({data, "--silent"});
    return again.exited;
  });
}

}  // namespace
