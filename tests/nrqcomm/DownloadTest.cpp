// DownloadController against the loopback server's folder mode and routes.
#include "NRQComm/DownloadController.h"
#include "nrtest/EventLoop.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/TempEnv.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QNetworkReply>
#include <QProcess>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using nr::test::HttpRoute;
using nr::test::HttpTestServer;
using nr::test::randomBytes;
using nr::test::readFile;

QString md5Of(const std::string& data) {
  return QString::fromLatin1(QCryptographicHash::hash(QByteArray::fromStdString(data), QCryptographicHash::Md5).toHex());
}

// Every signal of a controller, in order.
struct Recorder {
  explicit Recorder(DownloadController& c) {
    auto add = [this](const std::string& name, int group, const TaskInfo* info = nullptr) {
      events.push_back(name + "#" + std::to_string(group));
      if (info) infos.push_back({name, *info});
    };
    QObject::connect(&c, &DownloadController::taskStart, [=](int g, const TaskInfo& i) { add("taskStart", g, &i); });
    QObject::connect(&c, &DownloadController::taskDownloadStart, [=](int g, const TaskInfo& i) { add("taskDownloadStart", g, &i); });
    QObject::connect(&c, &DownloadController::taskDownloadStop, [=](int g, const TaskInfo& i) { add("taskDownloadStop", g, &i); });
    QObject::connect(&c, &DownloadController::md5Started, [=](int g) { add("md5Started", g); });
    QObject::connect(&c, &DownloadController::taskMd5Start, [=](int g, const TaskInfo& i) { add("taskMd5Start", g, &i); });
    QObject::connect(&c, &DownloadController::taskMd5Stop, [=](int g, const TaskInfo& i) { add("taskMd5Stop", g, &i); });
    QObject::connect(&c, &DownloadController::taskFinish, [=](int g, const TaskInfo& i) { add("taskFinish", g, &i); });
    QObject::connect(&c, &DownloadController::finish, [=](int g) { add("finish", g); finished = true; });
    QObject::connect(&c, &DownloadController::cancelled, [=](int g) { add("cancelled", g); cancelled = true; });
    QObject::connect(&c, &DownloadController::error, [=](const TaskInfo& i) {
      add("error", i.GetGroupId(), &i);
      errors.push_back(i);
    });
    QObject::connect(&c, &DownloadController::downloadProgress, [=](const ProgressInfo& p) { progress.push_back(p); });
    QObject::connect(&c, &DownloadController::speed2,
                     [=](qint64, qint64, const QString&, const QString&, int g) { speedGroups.push_back(g); });
  }
  bool ended() const { return finished || !errors.empty(); }
  // Events without the progress kind, e.g. "taskStart#1".
  std::vector<std::string> events;
  std::vector<std::pair<std::string, TaskInfo>> infos;
  std::vector<TaskInfo> errors;
  std::vector<ProgressInfo> progress;
  std::vector<int> speedGroups;
  bool finished = false;
  bool cancelled = false;
};

class DownloadTest : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    server.serveFolder("/files/", env.makeDir("srv"));
    controller.SetRetryDelay(10);
  }
  QString url(const std::string& rel) const { return QString::fromStdString(server.baseUrl() + "/files/" + rel); }
  DownloadTaskModel task(const std::string& rel, const std::string& data, const std::string& name = "",
                         qint64 size = -1) {
    env.writeFile("srv/" + rel, data);
    DownloadTaskModel t;
    t.Init(url(rel), QString::fromStdString(env.path("out")), md5Of(data), QString::fromStdString(name),
           size < 0 ? static_cast<qint64>(data.size()) : size);
    return t;
  }
  std::vector<std::string> rangesSeen(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.path == path) out.push_back(r.header("Range"));
    return out;
  }

  // Downloads one URL without an MD5 on a controller of its own; the
  // errors that ended it.
  std::vector<TaskInfo> errorsOf(const QString& from) {
    DownloadController ctl(nullptr, "game");
    ctl.SetRetryDelay(10);
    DownloadTaskModel t;
    t.Init(from, QString::fromStdString(env.path("out")), "", "", 0);
    Recorder rec(ctl);
    EXPECT_TRUE(ctl.StartDownloadTask(ctl.SetTask({t}, 1), QString()));
    EXPECT_TRUE(nr::test::waitUntil([&] { return rec.ended(); }, 20000)) << from.toStdString();
    return rec.errors;
  }

  HttpTestServer server;
  DownloadController controller{nullptr, "game"};
};

TEST_F(DownloadTest, GroupOfSeveralFilesInOrder) {
  const std::string a = "x", b = randomBytes(300 << 10, 1), c = randomBytes(1 << 20, 2);
  QVector<DownloadTaskModel> tasks = {task("a.bin", a), task("b.bin", b, "sub/b-named.bin"), task("c.bin", c, "", 0)};
  EXPECT_EQ(tasks[0].GetFilePath(), QString::fromStdString(env.path("out/a.bin")));
  Recorder rec(controller);
  const int group = controller.SetTask(tasks, 1);
  EXPECT_EQ(group, 1);
  EXPECT_EQ(controller.SetTask({}, DownloadPriorityNormal), 2);
  ASSERT_TRUE(controller.StartDownloadTask(group, QString()));
  ASSERT_TRUE(nr::test::waitUntil([&] { return rec.ended(); }, 20000));
  ASSERT_TRUE(rec.errors.empty()) << rec.errors[0].GetErrorString().toStdString();

  std::vector<std::string> want;
  for (int i = 0; i < 3; ++i)
    for (const char* e : {"taskStart", "taskDownloadStart", "taskDownloadStop"}) want.push_back(std::string(e) + "#1");
  want.push_back("md5Started#1");
  for (int i = 0; i < 3; ++i)
    for (const char* e : {"taskMd5Start", "taskMd5Stop", "taskFinish"}) want.push_back(std::string(e) + "#1");
  want.push_back("finish#1");
  EXPECT_EQ(rec.events, want);

  EXPECT_EQ(readFile(env.path("out/a.bin")), a);
  EXPECT_EQ(readFile(env.path("out/sub/b-named.bin")), b);
  EXPECT_EQ(readFile(env.path("out/c.bin")), c);
  for (const char* tmp : {"out/a.bin_tmp", "out/sub/b-named.bin_tmp", "out/c.bin_tmp"})
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(env.path(tmp)))) << tmp;
  ASSERT_FALSE(rec.progress.empty());
  EXPECT_EQ(rec.progress.back().GetGroupId(), group);
  EXPECT_EQ(rec.progress.back().GetDoneSize(), static_cast<qint64>(a.size() + b.size() + c.size()));
  EXPECT_EQ(rec.progress.back().GetTotalSize(), rec.progress.back().GetDoneSize());
  for (size_t i = 1; i < rec.progress.size(); ++i)
    EXPECT_LE(rec.progress[i - 1].GetDoneSize(), rec.progress[i].GetDoneSize());
  for (const auto& [name, info] : rec.infos) {
    EXPECT_EQ(info.GetGroupId(), group);
    EXPECT_EQ(info.GetIP(), "127.0.0.1");
  }
}

// The finished name says a file is whole: after a power cut it must not
// name an empty one. Every file's bytes are on disk before the first name,
// the names before the group's finish: one sync of the volume each.
TEST_F(DownloadTest, AFinishedFileIsOnDiskBeforeItsNameAndItsNameAfter) {
  const std::string log = env.path("durable.log");
  const std::string data = randomBytes(64 << 10, 3), other = randomBytes(5000, 4);
  QVector<DownloadTaskModel> tasks = {task("d.bin", data), task("e.bin", other, "sub/e.bin")};
  Recorder rec(controller);
  const std::string out = std::filesystem::canonical(env.makeDir("out")).string();
  std::vector<std::string> seen;  // at each sync: the names there, and whether the group finished
  controller.SetBeforeVolumeSync([&](const QString&) {
    std::string names;
    for (const char* n : {"/d.bin", "/sub/e.bin"})
      if (QFileInfo::exists(QString::fromStdString(out + n))) names += n;
    seen.push_back(names + (rec.finished ? " finished" : ""));
    return 0;
  });
  ::setenv("NR_DURABLE_LOG", log.c_str(), 1);
  ASSERT_TRUE(controller.StartDownloadTask(controller.SetTask(tasks, 1), QString()));
  const bool ended = nr::test::waitUntil([&] { return rec.ended(); }, 20000);
  ::unsetenv("NR_DURABLE_LOG");
  ASSERT_TRUE(ended);
  ASSERT_TRUE(rec.errors.empty());
  EXPECT_EQ(readFile(env.path("out/d.bin")), data);
  EXPECT_EQ(readFile(env.path("out/sub/e.bin")), other);
  EXPECT_EQ(seen, (std::vector<std::string>{"", "/d.bin/sub/e.bin"}));
  EXPECT_EQ(readFile(log), "volume\t" + out + "\nvolume\t" + out + "\n");
}

// A sync that fails vouches for nothing: the group fails with the write
// error, and a file whose bytes were not synced gets no name.
TEST_F(DownloadTest, ASyncThatFailsFailsTheDownloadsItVouchesFor) {
  for (const int failing : {1, 2}) {
    SCOPED_TRACE("the sync that fails: " + std::to_string(failing));
    DownloadController ctl(nullptr, "game");
    const std::string data = randomBytes(4096, unsigned(10 + failing));
    const std::string name = "f" + std::to_string(failing) + ".bin";
    Recorder rec(ctl);
    int syncs = 0;
    ctl.SetBeforeVolumeSync([&](const QString&) { return ++syncs == failing ? EIO : 0; });
    ASSERT_TRUE(ctl.StartDownloadTask(ctl.SetTask({task(name, data)}, 1), QString()));
    ASSERT_TRUE(nr::test::waitUntil([&] { return rec.ended(); }, 20000));
    EXPECT_FALSE(rec.finished);
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0].GetErrorCode(), TaskInfo::WriteError);
    EXPECT_NE(rec.errors[0].GetErrorString().indexOf(QString::fromLocal8Bit(std::strerror(EIO))), -1)
        << rec.errors[0].GetErrorString().toStdString();
    EXPECT_EQ(QFileInfo::exists(QString::fromStdString(env.path("out/" + name))), failing == 2);
    // A later sync would not report the refused bytes again: their part
    // file is gone, so no run takes it as whole.
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(env.path("out/" + name + "_tmp"))));
    // The next start syncs again and finishes.
    Recorder again(ctl);
    ASSERT_TRUE(ctl.StartDownloadTask(1, QString()));
    ASSERT_TRUE(nr::test::waitUntil([&] { return again.ended(); }, 20000));
    EXPECT_TRUE(again.errors.empty());
    EXPECT_TRUE(again.finished);
    EXPECT_GT(syncs, failing);
    EXPECT_EQ(readFile(env.path("out/" + name)), data);
    // After a refused first sync the file is fetched again.
    EXPECT_EQ(rangesSeen("/files/" + name).size(), failing == 1 ? 2u : 1u);
  }
}

// Files found in place may be names an earlier run gave and never synced:
// the group's finish still follows a sync of their volume, once.
TEST_F(DownloadTest, AGroupOfFilesFoundInPlaceSyncsTheirVolumeBeforeFinish) {
  const std::string a = randomBytes(3000, 20), b = randomBytes(5000, 21);
  QVector<DownloadTaskModel> tasks = {task("a.bin", a, "sub/a.bin"), task("b.bin", b, "sub/b.bin")};
  env.writeFile("out/sub/a.bin", a);
  env.writeFile("out/sub/b.bin", b);
  Recorder rec(controller);
  std::vector<std::string> seen;  // the folder of each sync, and whether the group finished
  controller.SetBeforeVolumeSync([&](const QString& folder) {
    seen.push_back(folder.toStdString() + (rec.finished ? " finished" : ""));
    return 0;
  });
  ASSERT_TRUE(controller.StartDownloadTask(controller.SetTask(tasks, 1), QString()));
  ASSERT_TRUE(nr::test::waitUntil([&] { return rec.ended(); }, 20000));
  ASSERT_TRUE(rec.errors.empty()) << rec.errors[0].GetErrorString().toStdString();
  EXPECT_TRUE(rangesSeen("/files/a.bin").empty());
  EXPECT_TRUE(rangesSeen("/files/b.bin").empty());
  EXPECT_EQ(seen, (std::vector<std::string>{QDir::cleanPath(QString::fromStdString(env.path("out/sub"))).toStdString()}));
  EXPECT_EQ(readFile(env.path("out/sub/a.bin")), a);
  EXPECT_EQ(readFile(env.path("out/sub/b.bin")), b);
}

TEST_F(DownloadTest, StopThenResumeWithRange) {
  const std::string data = randomBytes(3 << 20, 3);
  env.writeFile("slow/big.bin", data);
  HttpTestServer::FolderOptions slow;
  slow.bytesPerSecond = 512 << 10;
  server.serveFolder("/slow/", env.path("slow"), slow);
  DownloadTaskModel t;
  t.Init(QString::fromStdString(server.baseUrl() + "/slow/big.bin"), QString::fromStdString(env.path("out")), md5Of(data),
         "", static_cast<qint64>(data.size()));
  Recorder rec(controller);
  const int group = controller.SetTask({t}, 1);
  ASSERT_TRUE(controller.StartDownloadTask(group, QString()));
  // The first speed report comes after a second of the slow transfer.
  ASSERT_TRUE(nr::test::waitUntil([&] { return !rec.speedGroups.empty(); }, 10000));
  EXPECT_EQ(rec.speedGroups[0], group);
  controller.StopDownloadTask(group);
  ASSERT_TRUE(nr::test::waitUntil([&] { return rec.cancelled; }, 30000));
  EXPECT_FALSE(rec.finished);
  ASSERT_FALSE(rec.infos.empty());
  EXPECT_EQ(rec.infos.back().first, "taskDownloadStop");
  EXPECT_EQ(rec.infos.back().second.GetState(), TaskInfo::Cancelled);
  const qint64 partial = QFileInfo(QString::fromStdString(env.path("out/big.bin_tmp"))).size();
  ASSERT_GT(partial, 0);
  ASSERT_LT(partial, static_cast<qint64>(data.size()));

  server.serveFolder("/slow/", env.path("slow"));  // full speed from now on
  ASSERT_TRUE(controller.StartDownloadTask(group, QString()));
  ASSERT_TRUE(nr::test::waitUntil([&] { return rec.ended(); }, 20000));
  ASSERT_TRUE(rec.errors.empty()) << rec.errors[0].GetErrorString().toStdString();
  const auto ranges = rangesSeen("/slow/big.bin");
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "");
  EXPECT_EQ(ranges[1], "bytes=" + std::to_string(partial) + "-");
  EXPECT_EQ(readFile(env.path("out/big.bin")), data);
}

// A file larger than the hashing's blocks is written beside the transfer:
// a stop still leaves every byte received in the partial file, and the
// resume goes on from there.
TEST_F(DownloadTest, StopThenResumeOfAFileWrittenBesideTheTransfer) {
  const std::string data = randomBytes(12 << 20, 8);
  env.writeFile("slow/large.bin", data);
  HttpTestServer::FolderOptions slow;
  slow.bytesPerSecond = 512 << 10;
  server.serveFolder("/slow/", env.path("slow"), slow);
  DownloadTaskModel t;
  t.Init(QString::fromStdString(server.baseUrl() + "/slow/large.bin"), QString::fromStdString(env.path("out")),
         md5Of(data), "", static_cast<qint64>(data.size()));
  Recorder rec(controller);
  const int group = controller.SetTask({t}, 1);
  // Stopped at the first progress report, a tenth of a second in: less
  // than one block came, none of it handed to the writing yet.
  bool stopped = false;
  QObject::connect(&controller, &DownloadController::downloadProgress, [&](const ProgressInfo&) {
    if (stopped) return;
    stopped = true;
    controller.StopDownloadTask(group);
  });
  ASSERT_TRUE(controller.StartDownloadTask(group, QString()));
  ASSERT_TRUE(nr::test::waitUntil([&] { return rec.cancelled; }, 10000));
  const qint64 partial = QFileInfo(QString::fromStdString(env.path("out/large.bin_tmp"))).size();
  ASSERT_GT(partial, 0);
  ASSERT_LT(partial, 1 << 20);
  EXPECT_EQ(readFile(env.path("out/large.bin_tmp")), data.substr(0, static_cast<size_t>(partial)));

  server.serveFolder("/slow/", env.path("slow"));
  ASSERT_TRUE(controller.StartDownloadTask(group, QString()));
  ASSERT_TRUE(nr::test::waitUntil([&] { return rec.ended(); }, 20000));
  ASSERT_TRUE(rec.errors.empty()) << rec.errors[0].GetErrorString().toStdString();
  const auto ranges = rangesSeen("/slow/large.bin");
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[1], "bytes=" + std::to_string(partial) + "-");
  EXPECT_EQ(readFile(env.path("out/large.bin")), data);
}

TEST_F(DownloadTest, ResumeDisabledDiscardsThePartialFile) {
  const std::string data = randomBytes(200 << 10, 4);
  const DownloadTaskModel t = task("f.bin", data);
  env.writeFile("out/f.bin_tmp", "garbage that a resume would keep");
  controller.SetDisableResumeDownload(true);
  Recorder rec(controller);
  ASSERT_TRUE(controller.StartDownloadTask(controller.SetTask({t}, 1), QString()));
  ASSERT_TRUE(nr::test::waitUntil([&] { return rec.ended(); }, 20000));
  EXPECT_TRUE(rec.finished);
  EXPECT_EQ(rangesSeen("/files/f.bin"), std::vector<std::string>{""});
  EXPECT_EQ(readFile(env.path("out/f.bin")), data);
}

TEST_F(DownloadTest, Md5MismatchIsAnErrorAndNothingIsRenamed) {
  DownloadTaskModel t = task("f.bin", "the real content");
  t.Init(t.GetUrl(), t.GetFolder(), "0123456789abcdef0123456789abcdef", "", 16);
  Recorder rec(controller);
  const int group = controller.SetTask({t}, 1);
  ASSERT_TRUE(controller.StartDownloadTask(group, QString()));
  ASSERT_TRUE(nr::test::waitUntil([&] { return rec.ended(); }, 20000));
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_FALSE(rec.finished);
  EXPECT_EQ(rec.errors[0].GetErrorCode(), 8002);
  EXPECT_EQ(rec.errors[0].GetGroupId(), group);
  EXPECT_EQ(rec.events[rec.events.size() - 2], "taskMd5Stop#1");
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(env.path("out/f.bin"))));
}

// The MD5 is taken as bytes arrive, but a file resumed from a partial file
// of an earlier run is checked whole: a good prefix passes, a damaged one
// fails the check.
TEST_F(DownloadTest, FileResumedFromAnEarlierRunIsCheckedWhole) {
  const std::string data = randomBytes(400 << 10, 7);
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged prefix" : "good prefix");
    const std::string rel = damaged ? "bad.bin" : "good.bin";
    const DownloadTaskModel t = task(rel, data);
    std::string prefix = data.substr(0, 100 << 10);
    if (damaged) prefix[5] = char(prefix[5] ^ 0x55);
    env.writeFile("out/" + rel + "_tmp", prefix);
    DownloadController fresh{nullptr, "game"};
    Recorder rec(fresh);
    ASSERT_TRUE(fresh.StartDownloadTask(fresh.SetTask({t}, 1), QString()));
    ASSERT_TRUE(nr::test::waitUntil([&] { return rec.ended(); }, 20000));
    EXPECT_EQ(rangesSeen("/files/" + rel), std::vector<std::string>{"bytes=" + std::to_string(100 << 10) + "-"});
    if (damaged) {
      ASSERT_EQ(rec.errors.size(), 1u);
      EXPECT_EQ(rec.errors[0].GetErrorCode(), 8002);
      EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(env.path("out/" + rel))));
    } else {
      ASSERT_TRUE(rec.errors.empty()) << rec.errors[0].GetErrorString().toStdString();
      EXPECT_EQ(readFile(env.path("out/" + rel)), data);
    }
  }
}

// A run ended abruptly (the group forgotten, as a killed process leaves it)
// during the check or after it leaves a whole file: the next run on a fresh
// controller fetches none of its bytes, with or without a known size. A
// file of the same name with other content is fetched anew.
TEST_F(DownloadTest, WholeFileOfAnEarlierRunIsKeptAfterItsCheck) {
  const std::string data = randomBytes(300 << 10, 11);
  struct Case {
    const char* name;
    bool duringCheck;  // ended at the check (else after the group finished)
    qint64 size;       // as the task gives it; 0: unknown
  };
  const Case cases[] = {{"a.bin", true, static_cast<qint64>(data.size())},
                        {"b.bin", true, 0},
                        {"c.bin", false, static_cast<qint64>(data.size())},
                        {"d.bin", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/files/") + c.name;
    const DownloadTaskModel t = task(c.name, data, "", c.size);
    {
      DownloadController first{nullptr, "game"};
      Recorder rec(first);
      const int group = first.SetTask({t}, 1);
      if (c.duringCheck)
        QObject::connect(&first, &DownloadController::taskMd5Start, [&](int g, const TaskInfo&) {
          first.RemoveDownloadTask(g);
        });
      ASSERT_TRUE(first.StartDownloadTask(group, QString()));
      if (c.duringCheck) {
        ASSERT_TRUE(nr::test::waitUntil([&] { return !rec.infos.empty() && rec.infos.back().first == "taskMd5Start"; }, 20000));
        EXPECT_EQ(readFile(env.path(std::string("out/") + c.name + "_tmp")), data);
      } else {
        ASSERT_TRUE(nr::test::waitUntil([&] { return rec.ended(); }, 20000));
        ASSERT_TRUE(rec.finished);
      }
    }
    server.clearRequests();
    DownloadController next{nullptr, "game"};
    Recorder rec(next);
    const int group = next.SetTask({t}, 1);
    ASSERT_TRUE(next.StartDownloadTask(group, QString()));
    ASSERT_TRUE(nr::test::waitUntil([&] { return rec.ended(); }, 20000));
    ASSERT_TRUE(rec.errors.empty()) << rec.errors[0].GetErrorString().toStdString();
    // No byte of the file travelled again (an unknown size may ask once
    // where the file ends).
    for (const auto& r : server.requests()) {
      EXPECT_EQ(r.path, path);
      EXPECT_EQ(r.header("Range"), "bytes=" + std::to_string(data.size()) + "-");
    }
    if (c.size > 0) {
      EXPECT_EQ(server.requestCount(), 0u);
    }
    EXPECT_EQ(readFile(env.path(std::string("out/") + c.name)), data);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(env.path(std::string("out/") + c.name + "_tmp"))));
    const std::vector<std::string> expected = {"taskStart#1", "taskDownloadStart#1", "taskDownloadStop#1",
                                               "md5Started#1", "taskMd5Start#1", "taskMd5Stop#1", "taskFinish#1",
                                               "finish#1"};
    EXPECT_EQ(rec.events, expected);
    ASSERT_FALSE(rec.progress.empty());
    EXPECT_EQ(rec.progress.back().GetDoneSize(), static_cast<qint64>(data.size()));
  }

  // Same name, other content: fetched whole and put in its place.
  env.writeFile("out/e.bin", std::string(data.size(), 'x'));
  const DownloadTaskModel t = task("e.bin", data);
  server.clearRequests();
  DownloadController next{nullptr, "game"};
  Recorder rec(next);
  ASSERT_TRUE(next.StartDownloadTask(next.SetTask({t}, 1), QString()));
  ASSERT_TRUE(nr::test::waitUntil([&] { return rec.ended(); }, 20000));
  ASSERT_TRUE(rec.errors.empty()) << rec.errors[0].GetErrorString().toStdString();
  EXPECT_EQ(rangesSeen("/files/e.bin"), std::vector<std::string>{""});
  EXPECT_EQ(readFile(env.path("out/e.bin")), data);
}

// A group of many small files: every file once through each step, in order,
// the last progress counting all bytes.
TEST_F(DownloadTest, GroupOfManyFilesKeepsItsOrderAndTotals) {
  constexpr int kFiles = 300;
  QVector<DownloadTaskModel> tasks;
  std::vector<std::string> contents;
  qint64 total = 0;
  for (int i = 0; i < kFiles; ++i) {
    contents.push_back(randomBytes(size_t(100 + i * 13), uint32_t(100 + i)));
    total += qint64(contents.back().size());
    // Every third file of unknown size, learnt from the reply.
    tasks.push_back(task("many/f" + std::to_string(i) + ".bin", contents.back(), "", i % 3 == 0 ? 0 : -1));
  }
  Recorder rec(controller);
  ASSERT_TRUE(controller.StartDownloadTask(controller.SetTask(tasks, 1), QString()));
  ASSERT_TRUE(nr::test::waitUntil([&] { return rec.ended(); }, 60000));
  ASSERT_TRUE(rec.errors.empty()) << rec.errors[0].GetErrorString().toStdString();
  std::vector<std::string> want;
  for (int i = 0; i < kFiles; ++i)
    for (const char* e : {"taskStart", "taskDownloadStart", "taskDownloadStop"}) want.push_back(std::string(e) + "#1");
  want.push_back("md5Started#1");
  for (int i = 0; i < kFiles; ++i)
    for (const char* e : {"taskMd5Start", "taskMd5Stop", "taskFinish"}) want.push_back(std::string(e) + "#1");
  want.push_back("finish#1");
  EXPECT_EQ(rec.events, want);
  std::vector<std::string> finishedUrls;
  for (const auto& [name, info] : rec.infos)
    if (name == "taskFinish") finishedUrls.push_back(info.GetUrl().toStdString());
  ASSERT_EQ(finishedUrls.size(), size_t(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(finishedUrls[size_t(i)], url("many/f" + std::to_string(i) + ".bin").toStdString());
    EXPECT_EQ(readFile(env.path("out/f" + std::to_string(i) + ".bin")), contents[size_t(i)]);
  }
  ASSERT_FALSE(rec.progress.empty());
  EXPECT_EQ(rec.progress.back().GetDoneSize(), total);
  EXPECT_EQ(rec.progress.back().GetTotalSize(), total);
}

TEST_F(DownloadTest, HttpErrorsCarryTheirStatusAndServerErrorsAreRetried) {
  HttpRoute forbidden = HttpRoute::text("no", 403);
  forbidden.headers.push_back({"X-Why", "region"});
  server.route("GET", "/files/denied.bin", forbidden);
  server.route("GET", "/files/busy.bin", HttpRoute::text("busy", 503));
  struct Case {
    const char* file;
    int status;
    int retries;
  };
  for (const Case& c : {Case{"denied.bin", 403, 0}, Case{"busy.bin", 503, DownloadController::kMaxRetries}}) {
    DownloadController ctl(nullptr, "game");
    ctl.SetRetryDelay(10);
    DownloadTaskModel t;
    t.Init(url(c.file), QString::fromStdString(env.path("out")), "", "", 0);
    Recorder rec(ctl);
    server.clearRequests();
    ASSERT_TRUE(ctl.StartDownloadTask(ctl.SetTask({t}, 1), QString()));
    ASSERT_TRUE(nr::test::waitUntil([&] { return rec.ended(); }, 20000)) << c.file;
    ASSERT_EQ(rec.errors.size(), 1u) << c.file;
    const TaskInfo& e = rec.errors[0];
    EXPECT_EQ(e.GetErrorCode(), TaskInfo::HttpError) << c.file;
    EXPECT_EQ(e.GetHttpStatus(), c.status) << c.file;
    EXPECT_EQ(e.GetRetryTimes(), c.retries) << c.file;
    EXPECT_EQ(server.requestCount(), static_cast<size_t>(c.retries + 1)) << c.file;
    EXPECT_EQ(e.GetState(), TaskInfo::Failed);
    if (c.status == 403) {
      EXPECT_NE(e.GetResponseHeader().indexOf("X-Why: region"), -1);
    }
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(env.path(std::string("out/") + c.file))));
  }
}

// Redirects are followed with the request's Range; one that cannot be
// followed ends like a network fault with Qt Network's error and text.
TEST_F(DownloadTest, RedirectsAreFollowedOrFailLikeQtNetwork) {
  const std::string data = randomBytes(50 << 10, 12);
  env.writeFile("srv/real.bin", data);
  HttpRoute moved = HttpRoute::text("moved", 302);
  moved.headers.push_back({"Location", "/files/hop.bin"});
  server.route("GET", "/files/moved.bin", moved);
  HttpRoute hop = HttpRoute::text("", 307);
  hop.headers.push_back({"Location", url("real.bin").toStdString()});
  server.route("GET", "/files/hop.bin", hop);
  HttpRoute loop = HttpRoute::text("", 301);
  loop.headers.push_back({"Location", "/files/loop.bin"});
  server.route("GET", "/files/loop.bin", loop);
  server.route("GET", "/files/nowhere.bin", HttpRoute::text("", 302));
  HttpRoute ftp = HttpRoute::text("", 302);
  ftp.headers.push_back({"Location", "ftp://127.0.0.1/x"});
  server.route("GET", "/files/ftp.bin", ftp);

  env.writeFile("out/moved.bin_tmp", data.substr(0, 1000));
  DownloadTaskModel t;
  t.Init(url("moved.bin"), QString::fromStdString(env.path("out")), md5Of(data), "", 0);
  Recorder rec(controller);
  ASSERT_TRUE(controller.StartDownloadTask(controller.SetTask({t}, 1), QString()));
  ASSERT_TRUE(nr::test::waitUntil([&] { return rec.ended(); }, 20000));
  ASSERT_TRUE(rec.errors.empty()) << rec.errors[0].GetErrorString().toStdString();
  EXPECT_EQ(readFile(env.path("out/moved.bin")), data);
  EXPECT_EQ(rangesSeen("/files/real.bin"), std::vector<std::string>{"bytes=1000-"});
  EXPECT_EQ(rangesSeen("/files/hop.bin"), std::vector<std::string>{"bytes=1000-"});

  struct Case {
    const char* file;
    int netError;
    const char* text;
  };
  for (const Case& c : {Case{"loop.bin", QNetworkReply::TooManyRedirectsError, "Too many redirects"},
                        Case{"nowhere.bin", QNetworkReply::ProtocolUnknownError, "Unknown protocol specified"},
                        Case{"ftp.bin", QNetworkReply::ProtocolUnknownError, "Unknown protocol specified"}}) {
    const std::vector<TaskInfo> errors = errorsOf(url(c.file));
    ASSERT_EQ(errors.size(), 1u) << c.file;
    EXPECT_EQ(errors[0].GetErrorCode(), TaskInfo::NetworkError) << c.file;
    EXPECT_EQ(errors[0].GetNetError(), c.netError) << c.file;
    EXPECT_EQ(errors[0].GetErrorString().toStdString(), c.text) << c.file;
    EXPECT_EQ(errors[0].GetRetryTimes(), DownloadController::kMaxRetries) << c.file;
  }
  // 50 redirects are followed, as Qt Network does, then the 51st fails.
  EXPECT_EQ(rangesSeen("/files/loop.bin").size(), size_t(51 * (DownloadController::kMaxRetries + 1)));
}

// The response header as Qt Network keeps it: a repeated name joined to the
// earlier value and moved to the end under its later spelling; a refused
// connection with Qt's error and text.
TEST_F(DownloadTest, ResponseHeadersAndRefusedConnectionsLookAsWithQtNetwork) {
  HttpRoute denied = HttpRoute::text("no", 404);
  denied.headers = {{"X-A", "1"}, {"X-B", "2"}, {"x-a", "3"}, {"Set-Cookie", "c=1"}, {"Set-Cookie", "d=2"}};
  server.route("GET", "/files/denied.bin", denied);
  const std::vector<TaskInfo> errors = errorsOf(url("denied.bin"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].GetErrorCode(), TaskInfo::HttpError);
  EXPECT_EQ(errors[0].GetNetError(), QNetworkReply::ContentNotFoundError);
  EXPECT_EQ(errors[0].GetErrorString().toStdString(), "HTTP 404 Not Found");
  EXPECT_EQ(errors[0].GetResponseHeader().toStdString(),
            "X-B: 2\r\nx-a: 1, 3\r\nSet-Cookie: c=1\nd=2\r\nContent-Length: 2\r\n");
  // A failure before the first byte leaves no empty part file.
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(env.path("out/denied.bin_tmp"))));

  HttpTestServer closed;
  ASSERT_TRUE(closed.start());
  const std::string gone = closed.baseUrl() + "/x.bin";
  closed.stop();
  const std::vector<TaskInfo> refused = errorsOf(QString::fromStdString(gone));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].GetErrorCode(), TaskInfo::NetworkError);
  EXPECT_EQ(refused[0].GetNetError(), QNetworkReply::ConnectionRefusedError);
  EXPECT_EQ(refused[0].GetErrorString().toStdString(), "Connection refused");
  EXPECT_EQ(refused[0].GetHttpStatus(), 0);
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(env.path("out/x.bin_tmp"))));
}

TEST_F(DownloadTest, DroppedConnectionIsRetriedFromWhereItStopped) {
  const std::string data = randomBytes(256 << 10, 5);
  int calls = 0;
  HttpRoute r;
  r.handler = [&](const nr::test::HttpRequestRecord& req) {
    HttpRoute out;
    out.headers = {{"Content-Type", "application/octet-stream"}};
    const std::string range = req.header("Range");
    if (++calls == 1) {
      out.body = data;
      out.dropAfter = 40000;
    } else if (range.rfind("bytes=", 0) == 0) {
      const size_t from = std::stoul(range.substr(6));
      out.status = 206;
      out.body = data.substr(from);
      out.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(data.size() - 1) +
                                                  "/" + std::to_string(data.size())});
    } else {
      out.body = data;
    }
    return out;
  };
  server.route("GET", "/files/drop.bin", r);
  DownloadTaskModel t;
  t.Init(url("drop.bin"), QString::fromStdString(env.path("out")), md5Of(data), "", 0);
  Recorder rec(controller);
  ASSERT_TRUE(controller.StartDownloadTask(controller.SetTask({t}, 1), QString()));
  ASSERT_TRUE(nr::test::waitUntil([&] { return rec.ended(); }, 20000));
  ASSERT_TRUE(rec.errors.empty()) << rec.errors[0].GetErrorString().toStdString();
  // The retry asks for the rest only. Qt itself may send the first request
  // once more on another connection when the first one closes; that answer
  // is never used.
  const auto ranges = rangesSeen("/files/drop.bin");
  ASSERT_GE(ranges.size(), 2u);
  EXPECT_EQ(ranges.front(), "");
  EXPECT_EQ(ranges.back(), "bytes=40000-");
  for (size_t i = 1; i + 1 < ranges.size(); ++i) EXPECT_EQ(ranges[i], "") << i;
  EXPECT_EQ(readFile(env.path("out/drop.bin")), data);
  for (const auto& [name, info] : rec.infos)
    if (name == "taskDownloadStop") {
      EXPECT_EQ(info.GetRetryTimes(), 1);
    }
}

TEST_F(DownloadTest, ATrickleBelowAKibibytePerWindowIsAStalledTransfer) {
  const std::string data = randomBytes(64 << 10, 11);
  HttpRoute trickle;
  trickle.headers = {{"Content-Type", "application/octet-stream"}};
  trickle.body = data;
  trickle.trickleMs = 5;  // at most 400 bytes a window: alive, but getting nowhere
  server.route("GET", "/files/trickle.bin", trickle);
  const std::string steadyData = randomBytes(256 << 10, 12);
  env.writeFile("steady/s.bin", steadyData);
  HttpTestServer::FolderOptions steady;
  steady.bytesPerSecond = 64 << 10;  // about 128 KiB a window, for several windows
  server.serveFolder("/steady/", env.path("steady"), steady);
  controller.SetTransferTimeout(2000);

  DownloadTaskModel t;
  t.Init(url("trickle.bin"), QString::fromStdString(env.path("out")), md5Of(data), "", 0);
  Recorder rec(controller);
  ASSERT_TRUE(controller.StartDownloadTask(controller.SetTask({t}, 1), QString()));
  ASSERT_TRUE(nr::test::waitUntil([&] { return rec.ended(); }, 60000));
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0].GetErrorCode(), TaskInfo::NetworkError);
  EXPECT_EQ(rec.errors[0].GetNetError(), QNetworkReply::TimeoutError);
  EXPECT_EQ(rec.errors[0].GetRetryTimes(), DownloadController::kMaxRetries);
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(env.path("out/trickle.bin"))));

  DownloadTaskModel s;
  s.Init(QString::fromStdString(server.baseUrl() + "/steady/s.bin"), QString::fromStdString(env.path("out")),
         md5Of(steadyData), "", static_cast<qint64>(steadyData.size()));
  Recorder slow(controller);
  ASSERT_TRUE(controller.StartDownloadTask(controller.SetTask({s}, 1), QString()));
  ASSERT_TRUE(nr::test::waitUntil([&] { return slow.ended(); }, 60000));
  ASSERT_TRUE(slow.errors.empty()) << slow.errors[0].GetErrorString().toStdString();
  EXPECT_EQ(readFile(env.path("out/s.bin")), steadyData);
}

// A file whose task gives no size: a reply that never ends, one that says
// it is too long, or a partial file already past the bound ends in 8007; a
// reply whose headers never come ends when the exchange's time is spent.
// Each time the partial file goes. A file with a size is not held to it.
TEST_F(DownloadTest, AFileWithoutASizeIsBoundedInBytesAndInTime) {
  constexpr qint64 kBound = 64 << 10;
  HttpRoute endless;
  endless.body = randomBytes(16 << 10, 21);
  endless.endless = true;
  server.route("GET", "/files/endless.bin", endless);
  HttpRoute hang;
  hang.hang = true;
  server.route("GET", "/files/hang.bin", hang);
  env.writeFile("srv/long.bin", randomBytes(kBound + 1, 22));
  env.writeFile("srv/past.bin", randomBytes(kBound + 4096, 23));
  env.writeFile("out/past.bin_tmp", randomBytes(kBound + 1, 23));
  // Only the silent server meets the short exchange time; the others get
  // a time that no busy machine spends on 64 KiB, so their bytes decide.
  const struct {
    const char* name;
    int code;
    int netError;
    int exchangeMs;
  } cases[] = {
      {"endless.bin", TaskInfo::TooLarge, 0, 20000},
      {"long.bin", TaskInfo::TooLarge, 0, 20000},
      {"past.bin", TaskInfo::TooLarge, 0, 20000},
      {"hang.bin", TaskInfo::NetworkError, QNetworkReply::TimeoutError, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadController ctl(nullptr, "win7Patch");
    ctl.SetRetryDelay(10);
    ctl.SetUnknownSizeLimits(kBound, c.exchangeMs);
    DownloadTaskModel t;
    t.Init(url(c.name), QString::fromStdString(env.path("out")), md5Of("x"), "", 0);
    Recorder rec(ctl);
    ASSERT_TRUE(ctl.StartDownloadTask(ctl.SetTask({t}, 1), QString()));
    ASSERT_TRUE(nr::test::waitUntil([&] { return rec.ended(); }, 30000));
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0].GetErrorCode(), c.code) << rec.errors[0].GetErrorString().toStdString();
    if (c.netError) {
      EXPECT_EQ(rec.errors[0].GetNetError(), c.netError);
    }
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(env.path("out/") + c.name + "_tmp")));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(env.path("out/") + c.name)));
  }

  // The bound is for files without a size: one that gives its size gets it.
  const std::string data = randomBytes(kBound * 2, 24);
  DownloadController ctl(nullptr, "game");
  ctl.SetUnknownSizeLimits(kBound, 500);
  Recorder rec(ctl);
  ASSERT_TRUE(ctl.StartDownloadTask(ctl.SetTask({task("sized.bin", data)}, 1), QString()));
  ASSERT_TRUE(nr::test::waitUntil([&] { return rec.ended(); }, 30000));
  ASSERT_TRUE(rec.errors.empty()) << rec.errors[0].GetErrorString().toStdString();
  EXPECT_EQ(readFile(env.path("out/sized.bin")), data);
}

TEST_F(DownloadTest, FullDiskIsAnErrorAndKeepsThePartialFile) {
  const std::string data = randomBytes(1 << 20, 6);
  env.writeFile("srv/big.bin", data);
  QProcess helper;
  helper.start(QString::fromStdString(nr::test::binDir() + "/nrqcomm_download_helper"),
               {url("big.bin"), QString::fromStdString(env.path("out")), md5Of(data), QString::number(300 << 10)});
  ASSERT_TRUE(helper.waitForFinished(30000));
  const QString out = QString::fromUtf8(helper.readAllStandardOutput());
  EXPECT_EQ(helper.exitCode(), 3) << out.toStdString();
  // The write that came up short is followed by one that says why.
  EXPECT_EQ(out.toStdString(), "error 8005 cannot write " + env.path("out/big.bin_tmp") + ": File too large\n");
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(env.path("out/big.bin"))));
  const qint64 partial = QFileInfo(QString::fromStdString(env.path("out/big.bin_tmp"))).size();
  EXPECT_GT(partial, 0);
  EXPECT_LE(partial, 300 << 10);
}

// A large file is written beside the transfer: a write that fails midway
// ends the download with the file's own error, and what was written stays.
TEST_F(DownloadTest, FullDiskMidwayThroughALargeFileEndsTheTransfer) {
  const std::string data = randomBytes(24 << 20, 7);
  env.writeFile("srv/huge.bin", data);
  QProcess helper;
  helper.start(QString::fromStdString(nr::test::binDir() + "/nrqcomm_download_helper"),
               {url("huge.bin"), QString::fromStdString(env.path("out")), md5Of(data), QString::number(5 << 20),
                QString::number(data.size())});
  ASSERT_TRUE(helper.waitForFinished(30000));
  const QString out = QString::fromUtf8(helper.readAllStandardOutput());
  EXPECT_EQ(helper.exitCode(), 3) << out.toStdString();
  EXPECT_EQ(out.toStdString(), "error 8005 cannot write " + env.path("out/huge.bin_tmp") + ": File too large\n");
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(env.path("out/huge.bin"))));
  EXPECT_EQ(QFileInfo(QString::fromStdString(env.path("out/huge.bin_tmp"))).size(), 5 << 20);
}

// A server that sends more than the size the task gives (the package
// list's): the file fails at that size with 8007 and no byte past it is
// written (a file-size limit of exactly that size would fail any such write
// with 8005); the part file goes. Said at once by the reply's length, or
// only by the bytes of a chunked reply (whose length header, which such a
// reply does not go by, gives the right size).
TEST_F(DownloadTest, AServerSendingMoreThanTheKnownSizeFailsAtThatSize) {
  const std::string data = randomBytes(1 << 20, 40);
  const std::string more = data + randomBytes(3 << 20, 41);
  HttpRoute said;
  said.body = more;
  HttpRoute chunked;
  chunked.headers = {{"Transfer-Encoding", "chunked"}, {"Content-Length", std::to_string(data.size())}};
  for (size_t at = 0; at < more.size(); at += 256 << 10) {
    const std::string piece = more.substr(at, 256 << 10);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked.body += size + piece + "\r\n";
  }
  chunked.body += "0\r\n\r\n";
  for (const auto& [name, route] : {std::make_pair("said", said), std::make_pair("chunked", chunked)}) {
    SCOPED_TRACE(name);
    server.route("GET", std::string("/over/") + name, route);
    QProcess helper;
    helper.start(QString::fromStdString(nr::test::binDir() + "/nrqcomm_download_helper"),
                 {QString::fromStdString(server.baseUrl() + "/over/" + name), QString::fromStdString(env.path("out")),
                  md5Of(data), QString::number(data.size()), QString::number(data.size())});
    ASSERT_TRUE(helper.waitForFinished(30000));
    const std::string out = helper.readAllStandardOutput().toStdString();
    EXPECT_EQ(helper.exitCode(), 3) << out;
    EXPECT_EQ(out, "error 8007 the server sends more than the file's 1048576 bytes\n");
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(env.path(std::string("out/") + name))));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(env.path(std::string("out/") + name + "_tmp"))));
  }
}

// The user's links in the folder the files go to are theirs: a part file
// or a folder on the way that is a link is neither followed nor written
// through. The download fails with a write error, the user's files stay
// byte for byte as they were and the links stay links.
TEST_F(DownloadTest, TheUsersLinksInTheFolderAreNeverWrittenThrough) {
  env.writeFile("home/Documents/thesis/chapter1.txt", "my thesis");
  env.writeFile("home/Pictures/photo.png", "my photo");
  env.makeDir("out");
  ASSERT_EQ(::symlink(env.path("home/Documents/thesis/chapter1.txt").c_str(), env.path("out/pkg.7z_tmp").c_str()), 0);
  ASSERT_EQ(::symlink(env.path("home/Pictures").c_str(), env.path("out/Screenshots").c_str()), 0);
  const auto before = nr::test::fileTree(env.path("home"));
  const std::string data = randomBytes(64 << 10, 50);
  const QVector<DownloadTaskModel> tasks = {task("pkg.7z", data), task("shot.png", data, "Screenshots/shot.png")};
  for (const DownloadTaskModel& t : tasks) {
    SCOPED_TRACE(t.GetFilePath().toStdString());
    DownloadController ctl(nullptr, "game");
    Recorder rec(ctl);
    ASSERT_TRUE(ctl.StartDownloadTask(ctl.SetTask({t}, 1), QString::fromStdString(env.path("out"))));
    ASSERT_TRUE(nr::test::waitUntil([&] { return rec.ended(); }, 20000));
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0].GetErrorCode(), TaskInfo::WriteError) << rec.errors[0].GetErrorString().toStdString();
    EXPECT_NE(rec.errors[0].GetErrorString().indexOf("link"), -1) << rec.errors[0].GetErrorString().toStdString();
  }
  EXPECT_EQ(nr::test::fileTree(env.path("home")), before);
  EXPECT_TRUE(std::filesystem::is_symlink(env.path("out/pkg.7z_tmp")));
  EXPECT_TRUE(std::filesystem::is_symlink(env.path("out/Screenshots")));
  EXPECT_FALSE(std::filesystem::exists(env.path("out/pkg.7z")));
}

TEST_F(DownloadTest, FileNamesStayInsideTheFolder) {
  struct Case {
    const char* url;
    const char* name;
    const char* path;  // relative to "/d", "" when refused
  };
  const Case cases[] = {
      {"http://h/p/pkg.zip?x=1", "", "/d/pkg.zip"},   {"http://h/p/a%20b.zip", "", "/d/a b.zip"},
      {"http://h/p/x.zip", "sub/y.zip", "/d/sub/y.zip"}, {"http://h/p/..", "", ""},
      {"http://h/p/%2e%2e", "", ""},                    {"http://h/p/x", "../y", ""},
      {"http://h/p/x", "/etc/y", ""},                   {"http://h/p/", "", ""},
  };
  for (const Case& c : cases) {
    DownloadTaskModel t;
    t.Init(c.url, "/d", "", c.name, 0);
    EXPECT_EQ(t.GetFilePath(), QString(c.path)) << c.url << " " << c.name;
  }
}

}  // namespace
