#pragma once
// A configured host with a key-value root and one game's data center for the
// package-stage tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/KVStore.h"
#include "DataCenter/DataCenter.h"
#include "ReportFixture.h"

namespace stages {

using nlohmann::json;

class StageTest : public report::StoreReportTest {
 protected:
  void SetUp() override {
    StoreReportTest::SetUp();
    if (HasFatalFailure()) return;
    dc = DataCenter::GetDataCenterByGame("g1");
  }
  // The data center lives as long as the process: what a test told it of
  // the game (its versions, models, launch settings) is taken back, so that
  // the next test of the same process starts from a game no one described.
  void TearDown() override {
    if (dc) {
      dc->GetChunkGameVersion() = {};
      dc->GetPreDownloadChunkGameVersion() = {};
      for (void (DataCenter::*update)(QByteArray) :
           {&DataCenter::UpdateGameModel, &DataCenter::UpdateLaunchConfig, &DataCenter::UpdatePluginData})
        (dc->*update)("{}");
      dc->ApplyLaunchConfig();
    }
    StoreReportTest::TearDown();
  }
  DataCenter* dc = nullptr;
};

}  // namespace stages
