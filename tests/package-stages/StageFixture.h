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

class StageTest : public report::ReportTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Nerith::Common::KVStore::initialize(env.makeDir("kv")));
    configure();
    dc = DataCenter::GetDataCenterByGame("g1");
  }
  void TearDown() override {
    Nerith::Common::KVStore::uninitialize();
    ReportTest::TearDown();
  }
  DataCenter* dc = nullptr;
};

}  // namespace stages
