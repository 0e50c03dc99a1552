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
  // The c_body of every sent event with that action name, in order.
  std::vector<json> events(const std::string& action) const {
    std::vector<json> out;
    for (const std::string& text : recordTexts("Telemetry_ReportToLogUpload")) {
      const json log = json::parse(text)["uploadContent"]["logInfo"];
      if (log["action_name"] == action) out.push_back(log["c_body"]);
    }
    return out;
  }

  DataCenter* dc = nullptr;
};

}  // namespace stages
