#pragma once
// A game folder for one test: a data center of its own (named after the
// test, since data centers live as long as the process) whose install path
// is a fresh temporary folder.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <string>

#include "DataCenter/DataCenter.h"
#include "nrtest/TempEnv.h"

namespace models_test {

// A fresh model of type M filled from one text.
template <typename M>
M Parse(const QByteArray& json) {
  M m;
  m.InitDataByJson(json);
  return m;
}

class GameFolderTest : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    slug = QString::fromStdString(std::string(info->test_suite_name()) + "." + info->name());
    gameDir = QString::fromStdString(env.makeDir("game"));
    center = DataCenter::GetDataCenterByGame(slug);
    center->UpdateInstallPath(gameDir);  // points config.ini at the folder
    center->SetInstallPath(gameDir);
  }

  // Writes a file of n bytes into the game folder.
  void WriteGameFile(const std::string& name, int n) const { env.writeFile("game/" + name, std::string(n, 'x')); }
  // Writes a downloaded package file of n bytes: into the game folder's
  // own downloads folder.
  void WritePackageFile(const std::string& name, int n) const {
    env.writeFile("game/.nr-package/downloads/" + name, std::string(n, 'x'));
  }
  QString PackageFile(const QString& name) const { return gameDir + "/.nr-package/downloads/" + name; }

  QString slug;
  QString gameDir;
  DataCenter* center = nullptr;
};

}  // namespace models_test
