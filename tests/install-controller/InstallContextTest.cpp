// The job context: start and stop reach the manager, and the downloading
// reports go out once for the first status, on the timer, and for the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Control/InstallPkgContext.h"
#include "Manager/BaseInstallPkgManager.h"
#include "nrtest/EventLoop.h"

namespace {

using Nerith::Launcher::DownloadStatus;

// Records what the context asks of it.
class FakeManager : public BaseInstallPkgManager {
 public:
  // No QObject parent is given: the fakes live on the test's stack, and a parent would delete them
  // a second time.
  FakeManager() : BaseInstallPkgManager(nullptr, "g1") {}
  void Init(const InstallPkgParams& p) override {
    params = p;
    calls.push_back("init");
  }
  // The flag is read without a null check, so the tests must pass a valid pointer. The two words
  // let a test tell a resumed start from a fresh one.
  void Start(const bool* interrupted) override { calls.push_back(*interrupted ? "start resume" : "start"); }
  void Stop() override { calls.push_back("stop"); }
  bool StopPreDownload() override {
    calls.push_back("stop pre");
    return preDownloadIdle;
  }
  void ReportDownloading(DownloadStatus s) override { reports.push_back(s.status); }

  std::vector<std::string> calls;
  std::vector<std::string> reports;
  // The answer StopPreDownload() gives the context: true means nothing was running, false that a
  // running pre-download was told to stop.
  bool preDownloadIdle = true;
};

DownloadStatus Status(const std::string& state) {
  DownloadStatus s;
  s.gameSlug = "g1";
  s.status = state;
  return s;
}

// Without Init() there is no manager to call. StopPreDownload() then answers true, the same as for
// an idle manager, and Start() must leave the timer off.
TEST(InstallContext, WithoutManagerNothingHappens) {
  InstallPkgContext c;
  const bool no = false;
  c.Start(&no);
  c.StopDownload();
  c.ReportDownloading(Status("progressing"));
  EXPECT_TRUE(c.StopPreDownload());
  EXPECT_FALSE(c.IsReportTimerActive());
}

TEST(InstallContext, ReportsTheFirstStatusTheTimerAndTheFinalStatus) {
  FakeManager m;
  InstallPkgParams p;
  p.manager = &m;
  p.type = InstallPkgParams::kUpdate;
  p.packageType = InstallPkgParams::kChunkManager;
  InstallPkgContext c;
  c.Init(p);
  EXPECT_EQ(m.calls, (std::vector<std::string>{"init"}));
  EXPECT_EQ(c.GetType(), InstallPkgParams::kUpdate);

  const bool no = false;
  c.Start(&no);
  EXPECT_TRUE(c.IsReportTimerActive());
  c.ProcessDownloadStatus(Status("progressing"));
  c.ProcessDownloadStatus(Status("progressing"));
  c.ProcessDownloadStatus(Status("Success"));  // not final: other letter case
  // Only the first status of the run went out. The second "progressing" and the unknown "Success"
  // are left to the timer, which has not fired yet.
  EXPECT_EQ(m.reports, (std::vector<std::string>{"progressing"}));
  EXPECT_TRUE(c.IsReportTimerActive());
  c.ProcessDownloadStatus(Status("success"));
  EXPECT_EQ(m.reports, (std::vector<std::string>{"progressing", "success"}));
  EXPECT_FALSE(c.IsReportTimerActive());
  c.ProcessDownloadStatus(Status("failed"));  // timer already stopped: the report still goes
  EXPECT_EQ(m.reports.back(), "failed");

  // A run whose first status is final reports it twice.
  m.reports.clear();
  // A new Start() makes the next status count as the first again, so "cancelled" goes out once as
  // the first and once as the final one.
  c.Start(&no);
  c.ProcessDownloadStatus(Status("cancelled"));
  EXPECT_EQ(m.reports, (std::vector<std::string>{"cancelled", "cancelled"}));

  // While it runs, the timer reports the latest status.
  m.reports.clear();
  c.SetReportIntervalMs(5);
  const bool yes = true;
  c.Start(&yes);
  c.ProcessDownloadStatus(Status("verifying"));
  // One status was processed, so just one report can be the immediate one. The second and third
  // must come from the timer, each repeating the last status.
  ASSERT_TRUE(nr::test::waitUntil([&] { return m.reports.size() >= 3; }, 10000));
  for (const auto& r : m.reports) EXPECT_EQ(r, "verifying");
  c.StopDownload();
  EXPECT_FALSE(c.IsReportTimerActive());
  EXPECT_EQ(m.calls, (std::vector<std::string>{"init", "start", "start", "start resume", "stop"}));
}

TEST(InstallContext, StopPreDownloadStopsTheTimerOnlyWhenItStoppedSomething) {
  FakeManager m;
  InstallPkgParams p;
  p.manager = &m;
  InstallPkgContext c;
  c.Init(p);
  const bool no = false;
  c.Start(&no);
  // The fake answers true, so the context takes it that no pre-download was stopped and leaves the
  // report timer running for the current job.
  EXPECT_TRUE(c.StopPreDownload());
  EXPECT_TRUE(c.IsReportTimerActive());
  m.preDownloadIdle = false;
  EXPECT_FALSE(c.StopPreDownload());
  EXPECT_FALSE(c.IsReportTimerActive());
}

TEST(InstallContext, AssignmentKeepsTheStatusAndTimerAndCopiesStartFresh) {
  FakeManager a, b;
  InstallPkgParams p;
  p.manager = &a;
  p.packageType = InstallPkgParams::kChunkManager;
  InstallPkgContext stored;
  stored.Init(p);
  const bool no = false;
  stored.Start(&no);
  stored.ProcessDownloadStatus(Status("progressing"));

  InstallPkgParams q;
  q.manager = &b;
  q.packageType = InstallPkgParams::kChunkPreDownloadManager;
  q.type = InstallPkgParams::kPreDownload;
  InstallPkgContext fresh;
  fresh.Init(q);
  // Assignment takes over the job, that is manager, type and package type, but not the run state.
  // The controller counts on this when a second Add() reaches a stored context.
  stored = fresh;
  EXPECT_EQ(stored.GetManager(), &b);
  EXPECT_EQ(stored.GetPackageType(), InstallPkgParams::kChunkPreDownloadManager);
  EXPECT_EQ(stored.GetType(), InstallPkgParams::kPreDownload);
  EXPECT_EQ(stored.GetLastStatus().status, "progressing");
  EXPECT_TRUE(stored.IsReportTimerActive());

  // Copy construction differs from assignment: the job comes along, while the last status is empty
  // and the timer is off.
  const InstallPkgContext copy(stored);
  EXPECT_EQ(copy.GetManager(), &b);
  EXPECT_EQ(copy.GetLastStatus().status, "");
  EXPECT_FALSE(copy.IsReportTimerActive());
}

}  // namespace
