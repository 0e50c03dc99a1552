// The package download stage on its own, against files served by the
// loopback server: the checked download of a group, the early ends, the
// download errors, a stop, and the periodic downloading event.
#include <QFileInfo>
#include <QVector>

#include <sys/stat.h>

#include <limits>
#include <memory>

#include "Manager/InstallServiceDownloadPackages.h"
#include "PackageFixture.h"

namespace {

using pkgtest::json;
using Status = InstallService::Status;

// Drives the package download stage through Init and Start against a loopback server, then checks
// the finish result, the files left on disk and the recorded events. Package puts a file among the
// served ones and returns its description, Params turns such descriptions into a job, and `run`
// starts the job and waits for the first result. SetUp connects the stage so that results and
// progress gather in `results` and `infos`. A test that replaces the stage has to connect the new
// one itself, since the connections go with the old object.
class DownloadStage : public pkgtest::PackageTest {
 protected:
  void SetUp() override {
    PackageTest::SetUp();
    stage = std::make_unique<InstallServiceDownloadPackages>(nullptr, slug);
    QObject::connect(stage.get(), &InstallService::finish, [this](Status s, QString code) {
      results.push_back({s, code.toStdString()});
    });
    QObject::connect(stage.get(), &InstallService::progress2,
                     [this](InstallService::ServiceInfo i) { infos.push_back(i); });
  }
  void TearDown() override {
    // The stage is made last in SetUp and goes first here, so it does not outlive what the base
    // fixture provides.
    stage.reset();
    PackageTest::TearDown();
  }
  InstallServiceParams Params(const QList<DownloadFileModel>& list) {
    InstallServiceParams p;
    p.packages.gameSlug = slug;
    p.packages.SetPkgList(list);
    p.gameSlug = slug;
    p.installPath = QString::fromStdString(game);
    // With 1 the stage ends after the download and its check; tests that also need the unpacking
    // set 2.
    p.downloadOnly = 1;
    p.installTypeName = "download";
    p.resourceType = "game_source";
    p.downloadContinue = "new";
    p.latestVersion = "1.0.0";
    return p;
  }
  void run(const InstallServiceParams& p) {
    stage->Init(p);
    stage->Start();
    // A failed ASSERT leaves this method but not the test that called it, so callers check
    // `results` again. The wait ends at once if an old result is still there: clear the list
    // before a second run.
    ASSERT_TRUE(nr::test::waitUntil([&] { return !results.empty(); }, 30000));
  }

  struct Result {
    Status status;
    std::string code;
  };
  std::unique_ptr<InstallServiceDownloadPackages> stage;
  std::vector<Result> results;
  std::vector<InstallService::ServiceInfo> infos;
};

TEST_F(DownloadStage, DownloadsAndChecksAGroupIgnoringOtherGroups) {
  serve();
  const DownloadFileModel a = Package("a.zip", nr::test::randomBytes(300 << 10, 1));
  // A split package: its own entry has no content, its files are the two segments, and its url is
  // that of the first segment.
  DownloadFileModel b = Package("b.zip", "");
  b.segments = {Package("b.zip.001", nr::test::randomBytes(100 << 10, 2)),
                Package("b.zip.002", nr::test::randomBytes(50 << 10, 3))};
  b.url = b.segments.first().url;

  // A group of the same library that fails must not touch the stage.
  DownloadController* c = stage->GetController();
  server.route("GET", "/cdn/refused.zip", nr::test::HttpRoute::text("no", 403));
  DownloadTaskModel other;
  other.Init(QString::fromStdString(url("refused.zip")), QString::fromStdString(env.makeDir("other")), "", "", 0);
  // The other group goes through the stage's own controller, so its 403 is reported by the same
  // object the stage listens to. It must neither fail the stage nor leave a download error event.
  const int otherGroup = c->SetTask(QVector<DownloadTaskModel>{other}, 1);
  c->StartDownloadTask(otherGroup, QString());

  run(Params({a, b}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, InstallService::success);
  EXPECT_EQ(results[0].code, "0-0-0");
  // The group is given up once the stage has ended, and -1 stands for no group.
  EXPECT_EQ(stage->GetGroupId(), -1);
  for (const char* name : {"a.zip", "b.zip.001", "b.zip.002"}) {
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(downloaded(name)))) << name;
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(downloaded(std::string(name) + "_tmp")))) << name;
  }
  for (const auto& i : infos) {
    EXPECT_GE(i.percent, 0.0);
    EXPECT_LE(i.percent, 100.0);
    // Unpacking reports under tag 2, so seeing 0 and 1 alone shows that nothing was unpacked.
    EXPECT_TRUE(i.tag == 0 || i.tag == 1);
  }

  const auto starts = events("qlt_game_package_download_start");
  // Starts are counted per file, one for a.zip and two for the segments of b.zip, while file_num
  // gives the package: 0 for a, 1 for b.
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0]["file_num"], "0");
  EXPECT_EQ(starts[1]["file_num"], "1");
  EXPECT_EQ(starts[2]["content"], url("b.zip.002"));
  ASSERT_EQ(events("qlt_game_download_total_start").size(), 1u);
  const auto ends = events("qlt_game_download_total_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["result"], "success");
  ASSERT_EQ(events("qlt_game_zip_check_start_total").size(), 1u);
  const auto checked = events("qlt_game_zip_check_finish_total");
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0]["result"], "success");
  // The total counts packages, so it is 2, although three files were downloaded and checked.
  EXPECT_EQ(checked[0]["file_sum_num"], "2");
  EXPECT_EQ(events("qlt_game_package_download_end").size(), 3u);
  EXPECT_EQ(events("qlt_game_zip_check_finish").size(), 3u);
  // A download-only run sets nothing up.
  EXPECT_TRUE(events("qlt_game_decomp_start_total").empty());
  EXPECT_TRUE(events("qlt_game_download_error").empty());
}

TEST_F(DownloadStage, EarlyEndsComeBeforeAnyDownload) {
  serve();
  DownloadFileModel a = Package("a.zip", "alpha");
  DownloadFileModel b = Package("b.zip", "");
  b.segments = {Package("b.zip.001", "b1"), Package("b.zip.002", "b2")};
  b.url = b.segments.first().url;
  DownloadFileModel lost = Package("c.zip", "gamma");
  lost.url = "http://127.0.0.1:9/elsewhere";
  DownloadFileModel noMd5 = Package("n.zip", "nu");
  // Blanks alone count as no md5.
  noMd5.md5 = "  ";
  // Works on a copy, so `b` keeps both its digests for the index check further down.
  DownloadFileModel segmentNoMd5 = b;
  segmentNoMd5.segments[1].md5.clear();

  struct Case {
    const char* name;
    QList<DownloadFileModel> list;
    bool manyBadFiles;
    bool singleFile;
    Status status;
    const char* code;
  };
  const Case cases[] = {
      {"too many bad files, empty list", {}, true, false, InstallService::failed, "4009-0-0"},
      {"single files without a resource url", {a}, false, true, InstallService::failed, "4005-0-0"},
      {"nothing to download", {}, false, false, InstallService::success, "0-0-0"},
      // Nothing is fetched that could not be checked.
      {"a package without md5", {a, noMd5}, false, false, InstallService::failed, "8006-0-0"},
      {"a segment without md5", {segmentNoMd5}, false, false, InstallService::failed, "8006-0-0"},
  };
  for (const Case& c : cases) {
    stage = std::make_unique<InstallServiceDownloadPackages>(nullptr, slug);
    bool done = false;
    std::string code;
    // Starts as a status that none of the cases expects, so a finish that did not come cannot pass
    // for a right one.
    Status status = InstallService::cancelled;
    QObject::connect(stage.get(), &InstallService::finish, [&](Status s, QString e) {
      done = true;
      status = s;
      code = e.toStdString();
    });
    InstallServiceParams p = Params(c.list);
    p.manyBadFiles = c.manyBadFiles;
    p.singleFileMode = c.singleFile;
    stage->Init(p);
    stage->Start();
    // The result is there before Start returns: no timer, no download.
    EXPECT_TRUE(done) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
  }
  // Both counts cover the whole table: none of the cases sent a request or recorded an event.
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_EQ(eventCount(), 0u);

  // File indexes: the position of the first package owning the URL, the
  // list length when none does; worked out before the 4005 check.
  stage = std::make_unique<InstallServiceDownloadPackages>(nullptr, slug);
  InstallServiceParams p = Params({a, b, a, lost, b.segments.last()});
  // Without a resource url this mode ends in 4005, so the list can be read back with no download
  // started.
  p.singleFileMode = true;
  stage->Init(p);
  stage->Start();
  QList<int> indexes;
  for (const DownloadFileModel& m : stage->GetDownloadList()) indexes.append(m.fileIndex);
  // The second `a` gets 0, the position of the first one, and the lone segment gets 1, the
  // position of `b`, which holds it.
  EXPECT_EQ(indexes, (QList<int>{0, 1, 0, 3, 1}));
  // Single-file repair keeps the indexes it is given.
  stage = std::make_unique<InstallServiceDownloadPackages>(nullptr, slug);
  a.fileIndex = 7;
  p = Params({a});
  p.singleFileMode = true;
  p.stageKind = 3;
  stage->Init(p);
  stage->Start();
  // Worked out from the list, the index would have been 0.
  EXPECT_EQ(stage->GetDownloadList().first().fileIndex, 7);
}

// A job the disk cannot hold is refused before anything is fetched: the
// package's download, and what it unpacks beside it unless it only downloads.
TEST_F(DownloadStage, ADiskTooShortIsRefusedBeforeTheDownload) {
  serve();
  env.writeFile("platform/system/volumes", game + "\t1000000\t4000\n");
  DownloadFileModel a = Package("a.zip", nr::test::randomBytes(3000, 5));
  a.decompressedSize = 2000;
  DownloadFileModel big = Package("big.zip", nr::test::randomBytes(5000, 6));
  struct Case {
    const char* name;
    DownloadFileModel package;
    int downloadOnly;
    Status status;
  };
  // With 4000 bytes free, the 3000 of a.zip fit. Unpacking adds 2000, and 5000 no longer fit. The
  // 5000 of big.zip are too many even without unpacking.
  const Case cases[] = {
      {"download alone fits", a, 1, InstallService::success},
      {"download and unpacked do not", a, 2, InstallService::failed},
      {"download does not", big, 1, InstallService::failed},
  };
  for (const Case& c : cases) {
    stage = std::make_unique<InstallServiceDownloadPackages>(nullptr, slug);
    // `run` waits until this list has an entry, so the result of the case before must be gone.
    results.clear();
    QObject::connect(stage.get(), &InstallService::finish, [this](Status s, QString code) {
      results.push_back({s, code.toStdString()});
    });
    server.clearRequests();
    InstallServiceParams p = Params({c.package});
    p.downloadOnly = c.downloadOnly;
    run(p);
    ASSERT_EQ(results.size(), 1u) << c.name;
    EXPECT_EQ(results[0].status, c.status) << c.name;
    if (c.status == InstallService::failed) {
      EXPECT_EQ(results[0].code, "9007-0-0") << c.name;
      EXPECT_EQ(server.requestCount(), 0u) << c.name;
    }
  }
}

TEST_F(DownloadStage, DownloadErrorsGiveTheirCodes) {
  serve();
  server.route("GET", "/cdn/closed.zip", nr::test::HttpRoute::text("no", 403));
  struct Case {
    const char* name;
    bool badMd5;
    const char* prefix;
  };
  // The middle number is the HTTP status where the server refused the file. The rest of the code
  // is left open, so only its beginning is compared.
  const Case cases[] = {{"closed.zip", false, "10002-403-"}, {"missing.zip", false, "8001-404-"},
                        {"bad.zip", true, "8002-"}};
  for (const Case& c : cases) {
    clearRecords();
    results.clear();
    DownloadFileModel m = Package(c.name, "content of the file");
    // The file is removed after Package has described it, so the job looks complete and the server
    // answers 404.
    if (std::string(c.name) == "missing.zip") QFile::remove(QString::fromStdString(cdn + "/missing.zip"));
    // The digest belongs to another text: the download goes through and the check afterwards
    // fails.
    if (c.badMd5) m.md5 = QString::fromStdString(pkgtest::Md5("other"));
    stage = std::make_unique<InstallServiceDownloadPackages>(nullptr, slug);
    QObject::connect(stage.get(), &InstallService::finish,
                     [this](Status s, QString code) { results.push_back({s, code.toStdString()}); });
    run(Params({m}));
    ASSERT_EQ(results.size(), 1u) << c.name;
    EXPECT_EQ(results[0].status, InstallService::failed) << c.name;
    EXPECT_EQ(results[0].code.rfind(c.prefix, 0), 0u) << c.name << " " << results[0].code;
    EXPECT_EQ(stage->GetErrorCode().toStdString(), results[0].code) << c.name;
    const auto errors = events("qlt_game_download_error");
    ASSERT_EQ(errors.size(), 1u) << c.name;
    EXPECT_EQ(errors[0]["content"], url(c.name)) << c.name;
    EXPECT_EQ(events("qlt_game_all_error_popup").size(), 1u) << c.name;
    const auto ends = events("qlt_game_download_total_end");
    ASSERT_EQ(ends.size(), 1u) << c.name;
    // The download of a file that then fails its check went well.
    EXPECT_EQ(ends[0]["result"], c.badMd5 ? "success" : "failed") << c.name;
    // Only a failed check closes the check step with a failure.
    const auto checked = events("qlt_game_zip_check_finish_total");
    EXPECT_EQ(checked.size(), c.badMd5 ? 1u : 0u) << c.name;
    if (c.badMd5 && !checked.empty()) {
      EXPECT_EQ(checked[0]["result"], "failed");
    }
  }
}

TEST_F(DownloadStage, StopCancelsTheGroupAndTheDownloadingEventNeedsARunningTask) {
  serve(256 << 10);
  const DownloadFileModel big = Package("big.zip", nr::test::randomBytes(4 << 20, 4));
  // Nothing is running yet, so this call must record no event. The count of one further down would
  // be two otherwise.
  stage->ReportDownloading(Nerith::Launcher::DownloadStatus());
  stage->Init(Params({big}));
  stage->Start();
  // Bytes received prove that a task is running, which the event needs; the file must still be on
  // its way when Stop is called.
  ASSERT_TRUE(nr::test::waitUntil([&] { return !infos.empty() && infos.back().processedBytes > 0; }, 30000));
  Nerith::Launcher::DownloadStatus s;
  s.percent = 12.7;
  s.downloadSpeed = "4096";
  stage->ReportDownloading(s);
  const auto reports = events("qlt_game_downloading");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["content"], url("big.zip"));
  // The fraction is cut off, not rounded: 12.7 is reported as 12.
  EXPECT_EQ(reports[0]["percentage"], 12);
  EXPECT_EQ(reports[0]["speed"], "4096");
  EXPECT_EQ(reports[0]["file_type"], "game");

  stage->Stop();
  ASSERT_TRUE(nr::test::waitUntil([&] { return !results.empty(); }, 10000));
  EXPECT_EQ(results[0].status, InstallService::cancelled);
  // A cancelled run carries the same code as a successful one, so the two are told apart by the
  // status.
  EXPECT_EQ(results[0].code, "0-0-0");
  const auto ends = events("qlt_game_download_total_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["result"], "cancel");
  // The partial file stays for a resume; nothing more is reported.
  EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(downloaded("big.zip_tmp"))));
  stage->ReportDownloading(s);
  EXPECT_EQ(events("qlt_game_downloading").size(), 1u);
}

TEST(DownloadStageUnpack, PercentOfTheSetUpQueue) {
  struct Case {
    int count, queued, p;
    double percent;
  };
  // A package's share is a whole number. With three packages it is 33, so one finished and one
  // half done give 33 + 16 = 49, and the last one ends at 99. A count of 0 is treated like one
  // package: 30 stays 30.
  const Case cases[] = {{3, 2, 50, 49}, {3, 1, 0, 66}, {3, 1, 100, 99}, {1, 1, 40, 40}, {0, 1, 30, 30}};
  for (const Case& c : cases)
    EXPECT_EQ(InstallServiceDownloadPackages::UnpackPercent(c.count, c.queued, c.p), c.percent)
        << c.count << " " << c.queued << " " << c.p;
}

// Package sizes from the reply add up without overflowing: the unpack
// reports the largest total, and never a negative one.
TEST_F(DownloadStage, HugePackageSizesSaturateTheUnpackTotal) {
  serve();
  const std::string release = env.path("release");
  // When asked to unpack, the script prints 50 percent and waits for the release file, which holds
  // the stage in the unpacking long enough to be seen. Then it hands the same arguments to the
  // real 7-Zip, so the job can succeed.
  const std::string fake = env.writeFile("platform/bin/7z", "#!/bin/sh\nif [ \"$1\" = x ]; then printf ' 50%%'; while [ ! -e '" +
                                                              release + "' ]; do sleep 0.05; done; fi\nexec /usr/bin/7z \"$@\"\n");
  ::chmod(fake.c_str(), 0755);
  QList<DownloadFileModel> list;
  for (const char* name : {"p1", "p2"}) {
    env.writeFile(std::string(name) + "/" + name + ".txt", name);
    // The archives and digests are real, so download and check pass; the false part is the size
    // set below.
    const json j = pkgtest::PackFolder(env, name, cdn + "/" + name + ".7z", url(std::string(name) + ".7z"));
    DownloadFileModel m;
    m.valid = true;
    m.url = QString::fromStdString(j["url"].get<std::string>());
    m.fileName = QString::fromStdString(std::string(name) + ".7z");
    m.md5 = QString::fromStdString(j["md5"].get<std::string>());
    // This is 2^62, valid on its own. Two of them make 2^63, one more than the largest qint64, so
    // a plain sum would overflow.
    m.size = std::numeric_limits<qint64>::max() / 2 + 1;
    m.type = "game";
    m.kind = 1;
    m.gameSlug = slug;
    list.append(m);
  }
  // No disk holds such sizes: on a drive that cannot be measured they are
  // not refused before the download.
  env.writeFile("platform/system/volumes", game + "\t-\t-\n");
  InstallServiceParams p = Params(list);
  p.downloadOnly = 2;
  stage->Init(p);
  stage->Start();
  auto unpacking = [&] {
    for (const auto& i : infos)
      if (i.tag == 2 && i.totalBytes != 0) return true;
    return false;
  };
  // A result also ends the wait, so a stage that fails early is noticed without waiting the full
  // 30 s.
  const bool seen = nr::test::waitUntil([&] { return unpacking() || !results.empty(); }, 30000);
  // Written before the checks: an ASSERT that ended the test first would leave the script waiting
  // for this file.
  env.writeFile("release", "");
  ASSERT_TRUE(seen);
  ASSERT_TRUE(unpacking());
  for (const auto& i : infos) {
    if (i.tag != 2) continue;
    EXPECT_GE(i.totalBytes, 0);
    // Reports without a total yet are passed over; those with one must show the capped sum.
    if (i.totalBytes == 0) continue;
    EXPECT_EQ(i.totalBytes, std::numeric_limits<qint64>::max());
    EXPECT_GE(i.processedBytes, 0);
    EXPECT_LE(i.processedBytes, i.totalBytes);
  }
  ASSERT_TRUE(nr::test::waitUntil([&] { return !results.empty(); }, 30000));
  EXPECT_EQ(results[0].status, InstallService::success) << results[0].code;
  EXPECT_EQ(nr::test::readFile(game + "/p2.txt"), "p2");
}

}  // namespace
