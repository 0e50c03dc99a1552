#pragma once
// The self-update cut by a power loss: every state the recorder's log of an
// update run permits is written over the installation, which must start one
// whole version (launcher.exe the old one with its version folder whole, or
// the new one with every file of the new version), and the update run once
// more must end with the new version whole.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CutStates.h"
#include "UpdaterFixture.h"

namespace powerloss {

template <class Fixture>
class UpdateCuts : public Fixture {
 protected:
  // The files below `dir` of the tree that differ from it (missing ones too).
  static std::vector<std::string> Differing(const std::string& dir, const std::map<std::string, std::string>& tree) {
    std::vector<std::string> out;
    for (const auto& [name, content] : tree)
      if (nr::test::readFile(dir + "/" + name) != content || !std::filesystem::is_regular_file(dir + "/" + name))
        out.push_back(name);
    return out;
  }
  static std::string Join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += " " + n;
    return out;
  }
  // "" when the installation starts one whole version, else what is wrong.
  std::string WholeVersion(const std::map<std::string, std::string>& oldFolder) const {
    const std::string launcher = this->fileText("launcher.exe");
    if (launcher == this->oldLauncher) {
      const auto bad = Differing(this->root + "/" + updatertest::kCurrentVersion, oldFolder);
      return bad.empty() ? "" : "launcher.exe is the old one, its folder differs in" + Join(bad);
    }
    if (launcher == this->newLauncher) {
      const auto bad = Differing(this->root, this->packed);
      return bad.empty() ? "" : "launcher.exe is the new one, the new version differs in" + Join(bad);
    }
    return "launcher.exe is neither version (" + std::to_string(launcher.size()) + " bytes)";
  }

  // The states of the run the log records (`limit` a rule set, spread over
  // it), each written over the installation and checked; `again` runs the
  // update once more and tells whether it ended well.
  void CheckCuts(const std::string& log, const Before& before, const std::map<std::string, std::string>& oldFolder,
                 size_t limit, const std::function<bool()>& again) {
    const std::string after = this->env.path("after");
    std::filesystem::rename(this->root, after);
    if (const char* keep = std::getenv("PL_KEEP")) {
      // For a look at the log: it and its contents, by the test's name.
      const std::string to = std::string(keep) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
      std::filesystem::remove_all(to);
      std::filesystem::create_directories(to);
      std::filesystem::copy(log, to + "/job.log");
      std::filesystem::copy(log + ".blobs", to + "/blobs");
    }
    std::set<std::string> checked;
    std::vector<std::string> failures;
    size_t states = 0;
    for (const auto rules : {Rules::Ordered, Rules::Strict}) {
      for (const CutState& s : BuildStates(log, this->root, after, before, rules, limit)) {
        if (!checked.insert(StateKey(s)).second) continue;
        ++states;
        std::string where = std::string(rules == Rules::Ordered ? "ordered" : "strict") + " cut after record " +
                            std::to_string(s.record) + " (" + s.what + ")";
        for (const auto& f : s.emptied) where += " " + f;
        Materialize(s, this->root, {after, before.copy});
        std::string problem = WholeVersion(oldFolder);
        if (!again()) problem += "; the update again fails";
        else if (!WholeVersion(oldFolder).empty() || this->fileText("launcher.exe") != this->newLauncher)
          problem += "; after the update again: " + WholeVersion(oldFolder);
        if (!problem.empty()) failures.push_back(where + ": " + problem);
      }
    }
    EXPECT_GT(states, 1u);
    std::string all;
    for (const auto& f : failures) all += "\n  " + f;
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << states << " states fail:" << all;
  }
};

}  // namespace powerloss
