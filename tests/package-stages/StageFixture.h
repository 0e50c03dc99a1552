#pragma once
// A configured host with a key-value root and one game's data center for the
// package-stage tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/KVStore.h"
#include "Manager/DataCenter.h"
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
  DataCenter* dc = nullptr;
};

}  // namespace stages
