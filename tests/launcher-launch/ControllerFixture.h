#pragma once
// A configured host with the launcher controller, games installed below the
// test's own platform root and the events the host got. The controller
// lives as long as the process, so each test runs in a process of its own.
#include <QCoreApplication>
#include <QString>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Common/KVStore.h"
#include "Control/LauncherController.h"
#include "DataCenter/DataCenter.h"
#include "DataService/DataService.h"
#include "Files/GameFolders.h"
#include "Files/OwnFolder.h"
#include "GameProcess.h"
#include "ReportFixture.h"
#include "nrplatform/StagedSwitch.h"
#include "nrtest/OwnProcess.h"

namespace launch_test {

using nlohmann::json;

class ControllerTest : public report::ReportTest {
 protected:
  void SetUp() override {
    if (!nr::test::inOwnProcess()) GTEST_SKIP() << "ran in a process of its own";
    ASSERT_TRUE(Nerith::Common::KVStore::initialize(env.makeDir("kv")));
    skipped = false;
  }
  void TearDown() override {
    if (skipped) return;
    controller().SetLauncherCallback(nullptr);
    if (controller().GetPlayStatusTimer()) controller().GetPlayStatusTimer()->stop();
    // Whatever a failed test left running of its games.
    for (const std::string& name : images) endGames(QString::fromStdString(name));
    Nerith::Launcher::GameFolders::SetLauncherRootForTest(QString());
    LauncherController::SetUninstallKillWaitMsForTest(400);
    Nerith::Common::KVStore::uninitialize();
    ReportTest::TearDown();
  }

  static LauncherController& controller() { return LauncherController::instance(); }

  // Games of the host's list: {"gameSlug","gameId","gameExeName"}.
  static void knownGames(const std::vector<std::pair<std::string, std::string>>& slugAndExe) {
    json games = json::array();
    int id = 1;
    for (const auto& [slug, exe] : slugAndExe)
      games.push_back({{"gameSlug", slug}, {"gameId", std::to_string(id++)}, {"gameExeName", exe}});
    Nerith::Launcher::DataService::instance()->SetGameIdsMap(QString::fromStdString(json{{"games", games}}.dump()));
  }

  static DataCenter* game(const std::string& slug) { return DataCenter::GetDataCenterByGame(QString::fromStdString(slug)); }

  // A folder below the platform root, where the taskkill stand-in may end
  // the copies of the helper game.
  std::string gameFolder(const std::string& rel) { return env.makeDir("platform/Program Files/Games/" + rel); }

  // A unique image name, ended by the tear-down in any case.
  std::string imageName(const std::string& stem) {
    images.push_back(uniqueImageName(stem));
    return images.back();
  }

  // The events the host got, and the callback that records them.
  struct Event {
    std::string name;
    std::string payload;
  };
  void recordEvents() {
    controller().SetLauncherCallback([this](const char* e, const char* p) { got.push_back({e, p}); });
  }
  std::vector<Event> eventsNamed(const std::string& name) const {
    std::vector<Event> out;
    for (const Event& e : got)
      if (e.name == name) out.push_back(e);
    return out;
  }
  // "<game>:<status>" of every play-status event, in order.
  std::vector<std::string> playStatuses() const {
    std::vector<std::string> out;
    for (const Event& e : eventsNamed("updateGamePlayStatus")) {
      const json p = json::parse(e.payload);
      out.push_back(p["gameSlug"].get<std::string>() + ":" + p["status"].get<std::string>());
    }
    return out;
  }

  // Runs the tasks posted to the main thread (no network replies can come
  // meanwhile: those are other events).
  static void runPostedTasks() { QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall); }

  static std::string indentedPlayStatus(const std::string& slug, const std::string& status) {
    return "{\n    \"gameSlug\": \"" + slug + "\",\n    \"status\": \"" + status + "\"\n}\n";
  }

  bool skipped = true;
  std::vector<Event> got;
  std::vector<std::string> images;
};

// A package switch of `folder` to 2.0.0 that a kill cut off at `step`:
// `name` gets `bytes`; the record stays. The hold is the caller's (a job of
// another process on the folder), or let go as a kill lets it go.
inline std::shared_ptr<OwnFolder> CutOffSwitch(const std::string& folder, const std::string& name, const std::string& bytes,
                                        const char* step, bool keepHold) {
  OwnFolder::Failure failure;
  std::shared_ptr<OwnFolder> hold = OwnFolder::Take(QString::fromStdString(folder), false, std::nullopt, &failure);
  EXPECT_TRUE(hold) << failure.text.toStdString();
  if (!hold) return nullptr;
  int err = 0;
  nr::platform::StagingFolder stage = hold->MakeStaging("unpack", &err);
  if (name.find('/') != std::string::npos) EXPECT_EQ(stage.files().makeFolder(name.substr(0, name.rfind('/')), 0755), 0);
  EXPECT_EQ(stage.files().writeFile(name, bytes, 0644), 0);
  nr::platform::SwitchRules rules;
  rules.mayReplace = [](const std::string&) { return true; };
  nr::platform::SwitchPlan plan;
  nr::platform::SwitchRefusal why;
  EXPECT_EQ(nr::platform::StagedSwitch::plan(stage, hold->Target(), {}, rules, plan, why), 0) << why.reason;
  bool cut = false;
  nr::platform::StagedSwitch::setFaultHook([&](const char* point) { return !cut && (cut = std::string(point) == step); });
  EXPECT_EQ(nr::platform::StagedSwitch::run(hold->Own(), "switch.json", stage, hold->Target(), plan, {"2.0.0", "1.0.0", "game"}),
            nr::platform::StagedSwitch::kKilled);
  nr::platform::StagedSwitch::setFaultHook(nullptr);
  if (!keepHold) hold->Abandon();
  return hold;
}

}  // namespace launch_test
