// The job parameter record and the status record as the pipeline passes them.
#include <gtest/gtest.h>

#include <QMetaType>
#include <QVariant>

#include "Model/InstallPkgParams.h"

using Nerith::Launcher::ChunkFinalErrorCode;
using Nerith::Launcher::DownloadStatus;

TEST(InstallParams, DefaultsAndTypeNames) {
  InstallPkgParams p;
  EXPECT_EQ(p.type, 0);
  EXPECT_EQ(p.packageType, 0);
  EXPECT_EQ(p.downloader, "lattix");
  EXPECT_EQ(p.manager, nullptr);
  // QString tells null from empty: an unset game is null, while resListUrl starts as a non-null
  // string. Code that tests with isNull() depends on the difference.
  EXPECT_TRUE(p.gameSlug.isNull());
  EXPECT_FALSE(p.resListUrl.isNull());
  EXPECT_FALSE(p.isInterrupted || p.isPreDownload || p.isPlugin || p.createShortcut || p.manyBadFiles);
  // Only 1, 3 and 4 have names of their own. Type 2 and unknown values such as -1 and 99 fall back
  // to "install" and are not treated as errors.
  const std::pair<int, const char*> names[] = {{0, "install"}, {1, "update"}, {2, "install"}, {3, "repair"},
                                               {4, "pre_download"}, {-1, "install"}, {99, "install"}};
  for (const auto& n : names) {
    p.type = n.first;
    EXPECT_EQ(p.TypeName(), n.second) << n.first;
  }
}

TEST(InstallParams, CopyKeepsManagerPointerAndFields) {
  InstallPkgParams p;
  p.gameSlug = "g1";
  // A made-up address that must never be dereferenced. It shows that copies carry the bare pointer
  // and neither own nor touch the manager.
  p.manager = reinterpret_cast<BaseInstallPkgManager*>(0x1234);
  RepairFileInfo bad;
  bad.filePath = "a.dat";
  p.repairFiles.append(bad);
  p.packages.gameSlug = "g1";
  InstallPkgParams copy(p);
  InstallPkgParams assigned;
  assigned = p;
  for (const InstallPkgParams* c : {&copy, &assigned}) {
    EXPECT_EQ(c->manager, p.manager);
    EXPECT_EQ(c->gameSlug, "g1");
    ASSERT_EQ(c->repairFiles.size(), 1);
    EXPECT_EQ(c->repairFiles[0].filePath, "a.dat");
    EXPECT_EQ(c->packages.gameSlug, "g1");
  }
}

TEST(DownloadStatusRecord, DefaultJsonHasPercentAndElevenEmptyTexts) {
  const nlohmann::json j = DownloadStatus().ToJson();
  // Percent plus the eleven texts make 12. The exact size also catches a key that was added
  // without being listed here.
  ASSERT_EQ(j.size(), 12u);
  EXPECT_TRUE(j["percent"].is_number());
  EXPECT_EQ(j["percent"].get<double>(), 0.0);
  for (const char* key : {"gameSlug", "status", "downloadSpeed", "writeSpeed", "errorCode", "type", "downloadMode",
                          "downloadType", "processedBytes", "totalBytes", "predownloadTag"}) {
    ASSERT_TRUE(j.contains(key)) << key;
    EXPECT_EQ(j[key], "") << key;
  }
}

TEST(DownloadStatusRecord, FinalStatesAndChunkErrorCodes) {
  DownloadStatus s;
  for (const char* st : {"success", "failed", "cancelled"}) {
    s.status = st;
    EXPECT_TRUE(s.IsFinal()) << st;
  }
  // "Success" with a capital is not final, so senders must use the exact lower-case words, or a
  // waiting job never sees its end.
  for (const char* st : {"progressing", "verifying", "Success", ""}) {
    s.status = st;
    EXPECT_FALSE(s.IsFinal()) << st;
  }
  EXPECT_EQ(ChunkFinalErrorCode(0), "0-0-0");
  // 48 and 3 have codes of their own. Other non-zero codes are added to 9000, so 7 gives 9007 and
  // 99 gives 9099.
  EXPECT_EQ(ChunkFinalErrorCode(48), "10002-0-0");
  EXPECT_EQ(ChunkFinalErrorCode(3), "10001-0-0");
  EXPECT_EQ(ChunkFinalErrorCode(7), "9007-0-0");
  EXPECT_EQ(ChunkFinalErrorCode(99), "9099-0-0");
}

TEST(DownloadStatusRecord, TravelsThroughQVariantAsRegisteredType) {
  // Registration must come first: Qt looks the type up by name at run time and returns UnknownType
  // for a name it was not given.
  Nerith::Launcher::RegisterDownloadStatusMetaType();
  EXPECT_NE(QMetaType::type("Nerith::Launcher::DownloadStatus"), QMetaType::UnknownType);
  DownloadStatus s;
  s.percent = 42.5;
  s.status = "progressing";
  const QVariant v = QVariant::fromValue(s);
  const DownloadStatus back = v.value<DownloadStatus>();
  EXPECT_EQ(back.percent, 42.5);
  EXPECT_EQ(back.status, "progressing");
}
