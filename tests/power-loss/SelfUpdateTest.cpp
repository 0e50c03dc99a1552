// The self-update run under the recorder, and every state a cut may leave
// the installation in: launcher.exe is one whole version's, whose folder is
// whole, and the update run again ends with the new version in place.
#include <cstdlib>
#include <filesystem>
#include <set>

#include "CutStates.h"
#include "UpdaterFixture.h"

namespace {

namespace fs = std::filesystem;
using updatertest::kNewVersion;

class SelfUpdate : public updatertest::UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    // The recorder comes before a sanitizer's runtime in the children.
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0").c_str(), 1);
  }
  // The files below `dir` of the tree that differ from it (missing ones too).
  static std::vector<std::string> Differing(const std::string& dir, const std::map<std::string, std::string>& tree) {
    std::vector<std::string> out;
    for (const auto& [name, content] : tree)
      if (nr::test::readFile(dir + "/" + name) != content || !fs::is_regular_file(dir + "/" + name)) out.push_back(name);
    return out;
  }
  static std::string Join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += " " + n;
    return out;
  }
  // "" when the installation starts one whole version, else what is wrong.
  std::string WholeVersion(const std::map<std::string, std::string>& oldFolder) const {
    const std::string launcher = fileText("launcher.exe");
    if (launcher == oldLauncher) {
      const auto bad = Differing(root + "/" + updatertest::kCurrentVersion, oldFolder);
      return bad.empty() ? "" : "launcher.exe is the old one, its folder differs in" + Join(bad);
    }
    if (launcher == newLauncher) {
      std::map<std::string, std::string> folder;
      for (const auto& [rel, content] : packed) folder[rel] = content;
      const auto bad = Differing(root, folder);
      return bad.empty() ? "" : "launcher.exe is the new one, the new version differs in" + Join(bad);
    }
    return "launcher.exe is neither version (" + std::to_string(launcher.size()) + " bytes)";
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
  const std::string after = env.path("after");
  fs::rename(root, after);

  std::set<std::string> checked;
  std::vector<std::string> failures;
  size_t states = 0;
  for (const auto rules : {powerloss::Rules::Ordered, powerloss::Rules::Strict}) {
    for (const powerloss::CutState& s : powerloss::BuildStates(log, root, after, before, rules, 10)) {
      if (!checked.insert(powerloss::StateKey(s)).second) continue;
      ++states;
      std::string where = std::string(rules == powerloss::Rules::Ordered ? "ordered" : "strict") + " cut after record " +
                          std::to_string(s.record) + " (" + s.what + ")";
      for (const auto& f : s.emptied) where += " " + f;
      powerloss::Materialize(s, root, {after, before.copy});
      std::string problem = WholeVersion(oldFolder);
      // The update once more: it ends with the new version whole.
      const updatertest::Exit again = run({data, "--silent"});
      if (!again.exited || again.code != 0) problem += "; the update again ends " + std::to_string(again.code);
      else if (!WholeVersion(oldFolder).empty() || fileText("launcher.exe") != newLauncher)
        problem += "; after the update again: " + WholeVersion(oldFolder);
      if (!problem.empty()) failures.push_back(where + ": " + problem);
    }
  }
  EXPECT_GT(states, 1u);
  std::string all;
  for (const auto& f : failures) all += "\n  " + f;
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << states << " states fail:" << all;
}

}  // namespace
