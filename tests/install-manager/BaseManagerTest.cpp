// The install manager base: kind words, the start step's predownload tag and
// the "qlt_game_download_stop" events of stop requests.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Common/KVStore.h"
#include "DataCenter/DataCenter.h"
#include "Manager/BaseInstallPkgManager.h"
#include "ReportFixture.h"

namespace {

using nlohmann::json;

// Smallest concrete manager: it makes the base's stop timing and log prefix reachable, so a test
// can play both the stop request and the end of the task without a download.
class TestManager : public BaseInstallPkgManager {
 public:
  using BaseInstallPkgManager::BaseInstallPkgManager;
  void Init(const InstallPkgParams& p) override {
    params = p;
    // Works on params, so it has to come after the assignment above.
    UpdateInstallTypeName();
  }
  void ReportDownloading(Nerith::Launcher::DownloadStatus) override {}
  void StopRequested() { BeginStopTiming(); }
  void TaskEnded(bool ok) { EndStopTiming(ok); }
  const std::string& Prefix() const { return logPrefix; }
};

class BaseManager : public report::StoreReportTest {
 protected:
  void SetUp() override {
    StoreReportTest::SetUp();
    // A fatal failure in the base SetUp() only returns from that function. Without this check the
    // setup would go on without a working store.
    if (HasFatalFailure()) return;
    dc = DataCenter::GetDataCenterByGame("g1");
  }
  // Puts just a version into the game model. An empty string gives a model whose latest version is
  // empty, which one case below relies on.
  void SetLatest(const std::string& version) {
    dc->UpdateGameModel(QByteArray::fromStdString(R"({"main":{"major":{"version":")" + version + R"("}}})"));
  }
  std::vector<json> stopEvents() const {
    std::vector<json> out;
    for (const std::string& text : recordTexts("Telemetry_ReportToLogUpload")) {
      const json log = json::parse(text)["uploadContent"]["logInfo"];
      if (log["action_name"] == "qlt_game_download_stop") out.push_back(log["c_body"]);
    }
    return out;
  }
  InstallPkgParams Params(int type, bool pre = false) {
    InstallPkgParams p;
    p.gameSlug = "g1";
    p.type = type;
    p.isPreDownload = pre;
    return p;
  }

  DataCenter* dc = nullptr;
};

TEST_F(BaseManager, InstallTypeNames) {
  TestManager m(nullptr, "g1");
  EXPECT_EQ(m.Prefix(), "[g1]");
  struct Case {
    int type;
    const char* tag;
    const char* word;
  };
  // For type 1 the tag decides: exactly "regular" gives "regular", while "pre" and "Regular" with
  // a capital give "update". The comparison is case-sensitive.
  const Case cases[] = {{0, "regular", "download"}, {1, "regular", "regular"}, {1, "Regular", "update"},
                        {1, "pre", "update"},       {3, "regular", "repair"},  {4, "", "pre"}};
  for (const Case& c : cases) {
    dc->SetPredownloadTag(c.tag);
    m.Init(Params(c.type));
    EXPECT_EQ(m.GetParams().installTypeName, c.word) << c.type << " " << c.tag;
  }
  // Type 2 has no word of its own, so a name set by the caller must survive Init().
  InstallPkgParams other = Params(2);
  other.installTypeName = "kept";
  m.Init(other);
  EXPECT_EQ(m.GetParams().installTypeName, "kept");
}

TEST_F(BaseManager, StartSetsPredownloadTag) {
  struct Case {
    int type;
    bool pre;
    const char* latest;
    const char* tagVersion;
    const char* expected;
  };
  const Case cases[] = {
      {4, true, "2.0.0", "2.0.0", "pre"},      // pre-download: "pre" whatever the versions
      {3, false, "2.0.0", "1.0.0", "old"},     // repair leaves the tag
      {0, false, "2.0.0", "2.0.0", "old"},     // latest equals the tag version
      {0, false, "", "1.0.0", "old"},          // no latest version
      {0, false, "2.0.0", "1.0.0", "normal"},  // install of a newer version
      {1, false, "2.0.0", "", "normal"},       // update
  };
  for (const Case& c : cases) {
    SetLatest(c.latest);
    // The data center is shared by the cases, so the tag is reset each time. "old" is a value
    // Start() does not write, so finding it afterwards means the tag was left alone.
    dc->SetPredownloadTag("old");
    dc->SetPredownloadTagVersion(c.tagVersion);
    TestManager m(nullptr, "g1");
    m.Init(Params(c.type, c.pre));
    const bool interrupted = true;
    m.Start(&interrupted);
    EXPECT_EQ(dc->GetPredownloadTag(), c.expected) << c.type << " " << c.latest;
    // Start() compares with the tag version but does not update it. With latest 2.0.0 and tag
    // version 1.0.0 the tag becomes "normal" and the version stays 1.0.0.
    EXPECT_EQ(dc->GetPredownloadTagVersion(), c.tagVersion);
    EXPECT_TRUE(m.GetParams().isInterrupted);
    // A null flag is allowed and counts as not interrupted. It also has to clear the true left by
    // the start before.
    m.Start(nullptr);
    EXPECT_FALSE(m.GetParams().isInterrupted);
  }
}

TEST_F(BaseManager, StopRequestsSendOneStartAndOneFinish) {
  TestManager m(nullptr, "g1");
  m.Init(Params(0));
  m.TaskEnded(true);  // no stop request: nothing
  EXPECT_TRUE(stopEvents().empty());
  EXPECT_FALSE(m.GetParams().isInterrupted);

  m.StopRequested();
  // A repeated request while the first is still being timed sends no second "start" event.
  m.StopRequested();
  EXPECT_TRUE(m.IsStopTiming());
  ASSERT_EQ(stopEvents().size(), 1u);
  EXPECT_EQ(stopEvents()[0]["status"], "start");
  m.TaskEnded(true);
  // The first end closed the timing, so this one has nothing to finish and sends nothing.
  m.TaskEnded(true);
  auto events = stopEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["status"], "finish");
  EXPECT_EQ(events[1]["flush_result"], "success");
  // The duration is sent as text and not as a number, hence the conversion before the comparison.
  ASSERT_TRUE(events[1]["flush_time"].is_string());
  EXPECT_GE(std::stoll(events[1]["flush_time"].get<std::string>()), 0);
  // The interrupted mark comes from a stop request followed by the task's end; the end without a
  // request above left it false.
  EXPECT_TRUE(m.GetParams().isInterrupted);
  EXPECT_FALSE(m.IsStopTiming());

  m.StopRequested();
  m.TaskEnded(false);
  events = stopEvents();
  // Two full rounds make start, finish, start, finish, so index 3 is the second finish. The timing
  // can be used again after it has closed.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3]["flush_result"], "fail");
}

}  // namespace
