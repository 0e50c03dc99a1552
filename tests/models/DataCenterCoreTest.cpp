// Reaching a game's data center and its first accessors.
#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <vector>

#include "DataCenter/DataCenter.h"

namespace {

// The slug is compared with its letter case, and an unknown slug makes an object instead of
// returning null. The empty slug is a key like the others.
TEST(DataCenterCore, OneObjectPerExactSlug) {
  DataCenter* a = DataCenter::GetDataCenterByGame("core-one");
  EXPECT_EQ(a, DataCenter::GetDataCenterByGame("core-one"));
  EXPECT_NE(a, DataCenter::GetDataCenterByGame("Core-One"));
  EXPECT_EQ(a->GetGameSlug(), QString("core-one"));
  EXPECT_NE(DataCenter::GetDataCenterByGame(""), nullptr);
  EXPECT_EQ(DataCenter::GetDataCenterByGame(""), DataCenter::GetDataCenterByGame(""));
}

TEST(DataCenterCore, ThreadsAskingTogetherGetOneObjectOnTheMainThread) {
  constexpr int kThreads = 8;
  // Each thread writes only its own slot and the slots are read after all threads were waited for,
  // so no lock is needed.
  std::vector<DataCenter*> got(kThreads, nullptr);
  std::atomic<int> waiting{kThreads};
  std::vector<QThread*> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop variable changes while the threads run.
    threads.push_back(QThread::create([&, i] {
      // Start together so the first request races with the others.
      waiting.fetch_sub(1);
      while (waiting.load() > 0) QThread::yieldCurrentThread();
      got[i] = DataCenter::GetDataCenterByGame("core-race");
    }));
    threads.back()->start();
  }
  for (QThread* t : threads) {
    // A QThread must have finished before it is deleted; destroying a running one aborts the
    // program.
    t->wait();
    delete t;
  }
  for (DataCenter* c : got) EXPECT_EQ(c, got[0]);
  // Whichever worker made the object, it must belong to the main thread. Left with a worker that
  // has ended, it would receive no queued signals.
  EXPECT_EQ(got[0]->thread(), QThread::currentThread());
}

TEST(DataCenterCore, InstallPathsAndConfigFolder) {
  DataCenter* c = DataCenter::GetDataCenterByGame("core-paths");
  EXPECT_TRUE(c->GetInstallPath().isEmpty());
  EXPECT_TRUE(c->GetPersistentInstallPath().isEmpty());
  EXPECT_TRUE(c->GetConfigIni()->GetDir().isEmpty());
  EXPECT_EQ(c->GetConfigIni(), c->GetConfigIni());

  // Setting the path fills both the current and the persistent path, while the update below
  // changes only the current one and moves config.ini along.
  c->SetInstallPath("/games/one");
  EXPECT_EQ(c->GetInstallPath(), QString("/games/one"));
  EXPECT_EQ(c->GetPersistentInstallPath(), QString("/games/one"));
  EXPECT_TRUE(c->GetConfigIni()->GetDir().isEmpty()) << "only a change of the install path moves config.ini";

  c->UpdateInstallPath("/games/two");
  EXPECT_EQ(c->GetInstallPath(), QString("/games/two"));
  EXPECT_EQ(c->GetPersistentInstallPath(), QString("/games/one"));
  EXPECT_EQ(c->GetConfigIni()->GetDir(), QString("/games/two"));

  c->UpdateInstallPath("");
  EXPECT_TRUE(c->GetInstallPath().isEmpty());
  EXPECT_EQ(c->GetConfigIni()->GetDir(), QString("/games/two")) << "an empty folder never rebinds config.ini";
  c->UpdateInstallPath("/games/two");
  EXPECT_EQ(c->GetInstallPath(), QString("/games/two"));
}

TEST(DataCenterCore, PackageSizesAndVoiceFolders) {
  DataCenter* c = DataCenter::GetDataCenterByGame("core-sizes");
  // -1 means that no size was recorded, which keeps it apart from a recorded size of 0.
  EXPECT_EQ(c->GetPackageSize("u"), -1);
  c->SetPackageSize("u", 0);
  EXPECT_EQ(c->GetPackageSize("u"), 0);
  c->SetPackageSize("u", 5000000000LL);
  EXPECT_EQ(c->GetPackageSize("u"), 5000000000LL);
  EXPECT_EQ(c->GetInstallPkgModel().gameSlug, QString("core-sizes"));

  const QMap<QString, QString> voices = DataCenter::GetVoiceLangDirMap();
  EXPECT_EQ(voices.size(), 4);
  EXPECT_EQ(voices.value("zh-cn"), QString("Chinese"));
  EXPECT_EQ(voices.value("ko-kr"), QString("Korean"));
  EXPECT_EQ(voices.value("ja-jp"), QString("Japanese"));
  EXPECT_EQ(voices.value("en-us"), QString("English-US"));
  EXPECT_FALSE(voices.contains("ZH-CN"));
}

}  // namespace
