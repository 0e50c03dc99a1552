// The recorder and the states built from its log, on small writers whose
// durability is known: what a cut may empty under each set of rules.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <filesystem>
#include <set>
#include <string>

#include "CutStates.h"
#include "nrtest/TempEnv.h"

namespace {

class Harness : public nr::test::TempEnvTest {
 protected:
  // Runs the writer under the recorder; the contents the file has in the
  // states each set of rules permits.
  std::set<std::string> Contents(const std::string& how, bool existing, powerloss::Rules rules) {
    const std::string world = env.makeDir(how + "/world");
    if (existing) env.writeFile(how + "/world/file", "old");
    const std::string log = env.path(how + "/log");
    const powerloss::Before before = powerloss::TakeBefore(world, env.path(how + "/before-" + std::to_string(int(rules))));
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("LD_PRELOAD", QString::fromStdString(nr::test::binDir() + "/libnr-pl-recorder.so"));
    e.insert("NR_PL_LOG", QString::fromStdString(log));
    e.insert("NR_PL_WATCH", QString::fromStdString(world));
    QProcess p;
    p.setProcessEnvironment(e);
    p.start(QString::fromStdString(nr::test::binDir() + "/power_loss_writer"),
            {QString::fromStdString(how), QString::fromStdString(world)});
    EXPECT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << how;
    std::set<std::string> contents;
    const auto states = powerloss::BuildStates(log, world, world, before, rules, 100);
    for (const auto& s : states) {
      const auto it = s.files.find("file");
      contents.insert(it == s.files.end() ? "<none>" : it->second);
    }
    // The state at the end of the log holds what the writer wrote, or nothing.
    const auto last = states.back().files.find("file");
    EXPECT_TRUE(last != states.back().files.end()) << how;
    std::filesystem::remove_all(world);
    std::filesystem::remove(log);
    std::filesystem::remove_all(log + ".blobs");
    return contents;
  }
};

TEST_F(Harness, WhatACutMayEmptyFollowsTheSyncsAndTheRules) {
  const std::string fresh = "new content of ";
  const struct {
    const char* how;
    bool existing;
    std::set<std::string> ordered;
    std::set<std::string> strict;
  } cases[] = {
      {"plain", false, {"<none>", ""}, {"<none>", ""}},
      {"durable", true, {"old", fresh + "durable"}, {"old", fresh + "durable"}},
      {"over", true, {"old", fresh + "over"}, {"old", ""}},
      {"exchange", true, {"old", fresh + "exchange"}, {"old", ""}},
      {"unnamed", false, {"<none>", fresh + "unnamed"}, {"<none>", fresh + "unnamed"}},
      {"stdio", false, {"<none>", fresh + "stdio"}, {"<none>", fresh + "stdio"}},
      // A flush ahead promises nothing: never a step that makes a write durable.
      {"ahead", false, {"<none>", ""}, {"<none>", ""}},
      {"volume", false, {"<none>", fresh + "volume"}, {"<none>", fresh + "volume"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Contents(c.how, c.existing, powerloss::Rules::Ordered), c.ordered) << c.how;
    EXPECT_EQ(Contents(c.how, c.existing, powerloss::Rules::Strict), c.strict) << c.how;
  }
}

// A folder renamed with its files, and a state written out, as the log says.
TEST_F(Harness, AMaterializedStateHoldsItsFilesFoldersAndLinks) {
  powerloss::CutState s;
  s.folders = {"a", "a/b", "x/.nr-package"};
  s.files = {{"a/b/f", "text"}, {"a/l", "\x01link:b/f"}, {"top", ""}};
  const std::string into = env.path("state");
  powerloss::Materialize(s, into);
  EXPECT_EQ(nr::test::readFile(into + "/a/b/f"), "text");
  EXPECT_EQ(std::filesystem::read_symlink(into + "/a/l"), "b/f");
  EXPECT_TRUE(std::filesystem::is_regular_file(into + "/top"));
  EXPECT_EQ(std::filesystem::status(into + "/x/.nr-package").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

}  // namespace
