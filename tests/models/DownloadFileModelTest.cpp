// Package files, package lists and repair records.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>

#include <limits>

#include "Common/FileSystem.h"
#include "LogLines.h"
#include "Model/DownloadFileModel.h"
#include "Model/GameContext.h"
#include "Model/InstallPkgModel.h"
#include "Model/RepairFileInfo.h"
#include "ModelsFixture.h"

namespace {

using models_test::GameFolderTest;

const auto Parsed = &models_test::Parse<DownloadFileModel>;

// A package of the game `slug` (its id and its data center's context; no
// game for "").
DownloadFileModel Pkg(const QString& slug, const QString& name, qint64 size, qint64 unpacked = 0) {
  DownloadFileModel m;
  // The slug and the context come together here. A package without a context has no root folder
  // and therefore never counts as downloaded.
  if (!slug.isEmpty()) DataCenter::SetGame(m, slug);
  m.url = "https://cdn/" + name;
  m.fileName = name;
  // Packages are equal when URL and MD5 agree, so deriving both from the name keeps different
  // names apart in a list.
  m.md5 = name + "-md5";
  m.size = size;
  m.decompressedSize = unpacked;
  // Parsing normally sets this flag; a record filled by hand has to set it itself.
  m.valid = true;
  return m;
}

TEST(DownloadFileModel, ReadsAPackageObject) {
  const DownloadFileModel m = Parsed(R"({"md5":"AB12","path":"","url":"files/a%20b.zip?x=1","version":"1.2",
      "decompressed_size":"1000000000","size":4096,"pkg_manifest":"pm","command":"setup.exe /q"})");
  EXPECT_TRUE(m.valid);
  EXPECT_EQ(m.url, QString("files/a%20b.zip?x=1"));
  // The name is the last part of the URL's path, without the query and with %20 decoded, while url
  // itself keeps its encoded form. The empty "path" key gives way to "url"; if both are filled,
  // "path" wins, as shown below.
  EXPECT_EQ(m.fileName, QString("a b.zip"));
  EXPECT_EQ(m.md5, QString("AB12"));
  EXPECT_EQ(m.version, QString("1.2"));
  EXPECT_EQ(m.decompressedSize, 1000000000);
  EXPECT_EQ(m.size, 4096);
  EXPECT_EQ(m.pkgManifest, QString("pm"));
  EXPECT_EQ(m.command, QString("setup.exe /q"));
  EXPECT_TRUE(m.inGameDir);
  EXPECT_EQ(m.kind, 0);
  EXPECT_TRUE(m.type.isEmpty());

  const DownloadFileModel both = Parsed(R"({"path":"https://p/game.7z","url":"https://u/other.7z"})");
  EXPECT_EQ(both.url, QString("https://p/game.7z"));
  EXPECT_EQ(both.fileName, QString("game.7z"));

  // A fractional size, as text or as number, reads as 0 and is not cut down to 12.
  for (const char* json : {R"({"size":"12.5"})", R"({"size":12.5})", "{}"}) {
    SCOPED_TRACE(json);
    EXPECT_EQ(Parsed(json).size, 0);
  }
  EXPECT_EQ(Parsed(R"({"size":1000000000})").size, 1000000000);
}

TEST(DownloadFileModel, BadJsonLeavesAResetRecordAndKeepsTheCallersFields) {
  for (const char* json : {"[1,2]", "not json"}) {
    SCOPED_TRACE(json);
    DownloadFileModel m = Parsed(R"({"md5":"m","url":"u/a.zip","size":5,"version":"1"})");
    // These fields belong to the caller and must outlive a failed parse, except kind, which is
    // reset together with the fields read from the JSON.
    m.gameSlug = "g";
    m.releaseId = "r";
    m.rootDir = "/some/root";
    m.segments.append(DownloadFileModel());
    m.kind = 4;
    m.InitDataByJson(json);
    EXPECT_FALSE(m.valid);
    EXPECT_TRUE(m.md5.isEmpty() && m.url.isEmpty() && m.fileName.isEmpty() && m.version.isEmpty());
    EXPECT_EQ(m.size, 0);
    EXPECT_EQ(m.kind, 0);
    EXPECT_EQ(m.gameSlug, QString("g"));
    EXPECT_EQ(m.releaseId, QString("r"));
    EXPECT_EQ(m.rootDir, QString("/some/root"));
    EXPECT_EQ(m.segments.size(), 1);
  }
}

// %5C decodes to a backslash, which separates folders on Windows, so "..\..\evil.dll" would climb
// out of the download folder. Such names, and a bare "..", make the whole record invalid.
TEST(DownloadFileModel, FileNamesThatLeaveTheFolderAreRefused) {
  for (const char* json : {R"({"url":"https://h/x/..%5C..%5Cevil.dll"})", R"({"url":"https://h/a/.."})",
                           R"({"url":"https://h/a/b%5Cc.zip"})"}) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(Parsed(json).valid);
  }
  // A slash encoded in the last segment is cut at like any other.
  EXPECT_EQ(Parsed(R"({"url":"https://h/a%2Fb.zip"})").fileName, QString("b.zip"));
}

TEST(DownloadFileModel, EqualityAndSegmentLookups) {
  // Only size and version differ between the two records, and equality looks at neither.
  DownloadFileModel a = Parsed(R"({"md5":"m","url":"u1","size":1,"version":"1"})");
  DownloadFileModel b = Parsed(R"({"md5":"m","url":"u1","size":2,"version":"2"})");
  EXPECT_TRUE(a == b);
  b.md5 = "M";
  EXPECT_TRUE(a == b) << "MD5 texts ignore letter case";
  b.md5 = "n";
  EXPECT_FALSE(a == b);

  // A package without segments answers for its own URL, so the lookup returns the package itself.
  // An unknown URL gives a record whose valid flag is false.
  EXPECT_TRUE(a.HasUrl("u1"));
  EXPECT_EQ(a.GetSegmentByUrl("u1").size, 1);
  EXPECT_FALSE(a.GetSegmentByUrl("u2").valid);

  DownloadFileModel parts;
  parts.size = 100;
  DownloadFileModel s1 = Parsed(R"({"url":"s1","size":40})");
  DownloadFileModel s2 = Parsed(R"({"url":"s2","size":70})");
  // With no valid segment the package's own size of 100 counts. As soon as one is valid, the sizes
  // of all segments are added, the invalid one included: 40 + 70 = 110.
  s1.valid = s2.valid = false;
  parts.segments = {s1, s2};
  EXPECT_FALSE(parts.HasValidSegment());
  EXPECT_EQ(parts.GetDownloadSize(), 100);
  parts.segments[1].valid = true;
  EXPECT_EQ(parts.GetDownloadSize(), 110);
  EXPECT_TRUE(parts.HasUrl("s2"));
  // parts has no URL of its own, yet an empty text must not match it.
  EXPECT_FALSE(parts.HasUrl(""));
  EXPECT_EQ(parts.GetSegmentByUrl("s2").size, 70);

  InstallPkgModel list;
  // The list adds up the segments whatever their flags say, so it gives 110 where the package
  // alone would give 100.
  parts.segments[1].valid = false;
  list.AddPkg(parts);
  EXPECT_EQ(list.GetDownloadSize(), 110);

  // Sizes from replies are summed without overflow: a sum stops at the
  // largest value, a size out of the 64-bit range reads as 0.
  const qint64 max = std::numeric_limits<qint64>::max();
  DownloadFileModel huge = Parsed(R"({"url":"h1","size":"9223372036854775807","decompressed_size":"9223372036854775807"})");
  DownloadFileModel huge2 = Parsed(R"({"url":"h2","size":"9223372036854775807","decompressed_size":"99999999999999999999"})");
  EXPECT_EQ(huge2.decompressedSize, 0);
  // Set by hand because the text was out of range, so that the total of unpacked sizes overflows
  // too.
  huge2.decompressedSize = max;
  InstallPkgModel big;
  big.AddPkg(huge);
  big.AddPkg(huge2);
  EXPECT_EQ(big.GetDownloadSize(), max);
  EXPECT_EQ(big.GetTotalSize(), max);
  // The same limit holds inside one package: the largest value plus 5 stays the largest value.
  huge.segments = {Parsed(R"({"url":"p1","size":"9223372036854775807"})"), Parsed(R"({"url":"p2","size":"5"})")};
  EXPECT_EQ(huge.GetDownloadSize(), max);
}

TEST(InstallPkgModel, AddPkgToStringAndVersion) {
  InstallPkgModel list;
  EXPECT_EQ(list.ToString(), QString("[]"));
  EXPECT_TRUE(list.GetVersion().isEmpty());
  DownloadFileModel a = Parsed(R"({"md5":"m1","url":"u1","version":"2.0"})");
  DownloadFileModel sameAsA = Parsed(R"({"md5":"m1","url":"u1","version":"3.0","size":9})");
  DownloadFileModel b = Parsed(R"({"md5":"m2","url":"u2","version":"2.1"})");
  list.AddPkg(a);
  // Equal to the first package by URL and MD5, so it is dropped and the first one's version 2.0
  // stays.
  list.AddPkg(sameAsA);
  list.AddPkg(b);
  ASSERT_EQ(list.GetPkgList().size(), 2);
  EXPECT_EQ(list.ToString(), QString("[u1,u2]"));
  // The list's version is that of its first package, not the highest one.
  EXPECT_EQ(list.GetVersion(), QString("2.0"));
  list.Clear();
  EXPECT_TRUE(list.GetPkgList().isEmpty());
}

TEST(RepairFileInfo, EqualOnPathAndMd5Only) {
  RepairFileInfo a;
  a.filePath = "/g/Data/x.dll";
  a.md5 = "ab12";
  RepairFileInfo b = a;
  b.size = 9;
  b.errorCode = 2007;
  b.type = "en-us";
  b.kind = 2;
  EXPECT_TRUE(a == b);
  b.md5 = "AB12";
  EXPECT_TRUE(a == b) << "MD5 texts ignore letter case";
  b.md5 = "ab13";
  EXPECT_FALSE(a == b);
  b = a;
  // Paths are compared as plain text, so the same path written with backslashes is a different
  // file.
  b.filePath = "\\g\\Data\\x.dll";
  EXPECT_FALSE(a == b);
}

// A context of the test's own: a folder and an install list.
class GivenContext : public GameContext {
 public:
  explicit GivenContext(QString folder) : folder(std::move(folder)) {}
  QString InstallPath() const override { return folder; }
  QString PersistentInstallPath() const override { return folder; }
  QString ConfigDir() const override { return folder; }
  QList<DownloadFileModel> InstallList() const override { return list; }

  QString folder;
  // A package put here may itself hold this context through a shared pointer. That makes a cycle,
  // which lasts until the list is cleared.
  QList<DownloadFileModel> list;
};

using ModelValueTest = nr::test::TempEnvTest;

// What a package file and a package list know of their game is the context
// they were given: no table of games is asked, and no data center is made.
TEST_F(ModelValueTest, APackageAndAListKnowTheirGameOnlyByTheContextTheyAreGiven) {
  const QString slug = "a-game-of-no-data-center";
  const auto context = std::make_shared<GivenContext>(QString::fromStdString(env.makeDir("game")));
  // 60 of the package's 100 bytes lie under the finished name. IsDownloaded goes by the file being
  // there and not by its size, so it is true while 40 bytes still count as remaining.
  env.writeFile("game/.nr-package/downloads/a.zip", std::string(60, 'x'));
  DownloadFileModel pkg = Pkg("", "a.zip", 100);
  pkg.gameSlug = slug;
  pkg.context = context;
  pkg.ParseValidation(R"([{"path":"Data/x.dll","md5":"ab"}])");
  InstallPkgModel list;
  list.gameSlug = slug;
  list.context = context;
  list.AddPkg(pkg);
  context->list = {pkg};

  DownloadFileModel copy = pkg;
  EXPECT_EQ(copy.GetRootDir(), context->folder) << "a copy carries the context";
  EXPECT_TRUE(pkg.IsDownloaded());
  EXPECT_EQ(pkg.GetPkgManifestFileMap().keys(), QStringList({QDir::toNativeSeparators(context->folder + "/") + "Data/x.dll"}));
  EXPECT_EQ(list.GetRemainingDownloadSize(), 40);
  // The downloaded size is found through the context's install list, which is why that list was
  // filled above.
  EXPECT_EQ(list.GetDownloadedSize(), 60);

  // Without a context a package lies in no game's folder.
  DownloadFileModel none = Pkg("", "a.zip", 100);
  none.gameSlug = slug;
  EXPECT_TRUE(none.GetRootDir().isEmpty());
  EXPECT_FALSE(none.IsDownloaded());
  InstallPkgModel bare;
  bare.gameSlug = slug;
  bare.AddPkg(none);
  EXPECT_EQ(bare.GetRemainingDownloadSize(), 100);
  // Asking with GetDataCenterByGame would itself make the object whose absence is tested.
  EXPECT_FALSE(DataCenter::HasDataCenter(slug));
  context->list.clear();  // its packages hold the context
}

class PackageFilesTest : public GameFolderTest {};

TEST_F(PackageFilesTest, RootFolderOfGameAndOutsidePackages) {
  DownloadFileModel game = Pkg(slug, "a.zip", 1);
  EXPECT_EQ(game.GetRootDir(), gameDir);
  DownloadFileModel copy = game;
  // The root folder was worked out by the first GetRootDir call and stored in the record, so a
  // later change of the install path reaches neither the record nor its copy.
  center->UpdateInstallPath(gameDir + "/elsewhere");
  EXPECT_EQ(copy.GetRootDir(), gameDir) << "the cache travels with a copy";

  // A package outside the game: a folder of its own in the user's local
  // data, never in the program files.
  DownloadFileModel outside = Pkg(slug, "DXSETUP.zip", 1);
  outside.inGameDir = false;
  outside.type = "dx";
  EXPECT_EQ(outside.GetRootDir(),
            QString::fromStdString(Nerith::Common::FileSystem::GetAppDataLocalDir().string()) + "/.nr-plugins/dx");
  DownloadFileModel badId = outside;
  // The copy carries the stored folder of "outside"; without clearing it the bad type would never
  // be looked at.
  badId.rootDir.clear();
  // The type becomes a folder name, so one that climbs upwards must give no folder at all.
  badId.type = "../..";
  EXPECT_TRUE(badId.GetRootDir().isEmpty());

  DownloadFileModel noGame = Pkg("", "a.zip", 1);
  EXPECT_TRUE(noGame.GetRootDir().isEmpty());
  EXPECT_FALSE(noGame.IsDownloaded());
}

// An account without a local data folder yet gets it made for a package
// outside the game; without a home there is no folder for it, never one at
// the machine's root.
TEST_F(PackageFilesTest, APackageOutsideTheGameGetsTheLocalDataFolderMadeNeverTheRoot) {
  ::unsetenv("XDG_STATE_HOME");
  const std::string home = env.makeDir("new-account");
  ::setenv("HOME", home.c_str(), 1);
  DownloadFileModel outside = Pkg(slug, "DXSETUP.zip", 1);
  outside.inGameDir = false;
  outside.type = "dx";
  // With XDG_STATE_HOME unset, the folder is derived from HOME.
  EXPECT_EQ(outside.GetRootDir().toStdString(), home + "/.local/state/.nr-plugins/dx");
  struct stat st {};
  ASSERT_EQ(::stat((home + "/.local/state").c_str(), &st), 0);
  // The folder made on the way is open to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  DownloadFileModel homeless = outside;
  // Forget the folder already worked out, or the missing HOME would go unnoticed.
  homeless.rootDir.clear();
  ::unsetenv("HOME");
  EXPECT_EQ(homeless.GetRootDir(), "");
}

TEST_F(PackageFilesTest, RemainingSizesCountFinishedAndPartialFiles) {
  InstallPkgModel list;
  DataCenter::SetGame(list, slug);
  list.AddPkg(Pkg(slug, "a.zip", 100, 300));
  EXPECT_EQ(list.GetRemainingDownloadSize(), 100);

  // A partial file has the package's name plus "_tmp". Its 30 bytes are taken off both sums: 100 -
  // 30 = 70 to download and 300 - 30 = 270 to unpack.
  WritePackageFile("a.zip_tmp", 30);
  EXPECT_EQ(list.GetRemainingDownloadSize(), 70);
  EXPECT_EQ(list.GetRemainingUnzipSize(), 270);

  WritePackageFile("a.zip", 100);
  EXPECT_EQ(list.GetRemainingDownloadSize(), 0) << "the finished file hides its partial file";

  WritePackageFile("a.zip", 150);
  EXPECT_EQ(list.GetRemainingDownloadSize(), 0) << "a larger file never makes the size negative";
}

TEST_F(PackageFilesTest, SegmentsCountOnlyWithoutAWholePackageFile) {
  DownloadFileModel parts;
  DataCenter::SetGame(parts, slug);
  // Neither size nor URL is set, so the totals of 110 and 200 come from the segments alone.
  parts.fileName = "whole.zip";
  parts.segments = {Pkg(slug, "p1.zip", 50, 100), Pkg(slug, "p2.zip", 60, 100)};
  InstallPkgModel list;
  DataCenter::SetGame(list, slug);
  list.AddPkg(parts);
  EXPECT_EQ(list.GetDownloadSize(), 110);
  EXPECT_EQ(list.GetTotalSize(), 200);

  WritePackageFile("p1.zip", 50);
  WritePackageFile("p2.zip_tmp", 20);
  // 110 less the finished 50 and the partial 20 leaves 40.
  EXPECT_EQ(list.GetRemainingDownloadSize(), 40);

  WritePackageFile("whole.zip_tmp", 5);
  // Once a file of the whole package exists, even a partial one, the segments' files no longer
  // count: 110 - 5 = 105.
  EXPECT_EQ(list.GetRemainingDownloadSize(), 105);

  // The game's own install list counts finished files only.
  center->GetInstallPkgModel().SetPkgList({parts});
  // With the whole package's partial file gone the segments count again, but p2.zip_tmp is not
  // finished, so only the 50 bytes of p1.zip are found.
  QFile::remove(PackageFile("whole.zip_tmp"));
  EXPECT_EQ(list.GetDownloadedSize(), 50);
  WritePackageFile("whole.zip", 7);
  EXPECT_EQ(list.GetDownloadedSize(), 7);
  // The install list belongs to the data center and not to this test's local objects, so it is
  // emptied by hand.
  center->GetInstallPkgModel().Clear();
}

TEST_F(PackageFilesTest, EmptyListWarnsAboutItsTotal) {
  InstallPkgModel list;
  DataCenter::SetGame(list, slug);
  // The log must be open before the sizes are asked for, since the warnings are written during
  // those calls.
  nr::test::LogLines log(env.makeDir("logs"));
  EXPECT_EQ(list.GetTotalSize(), 0);
  EXPECT_EQ(list.GetRemainingUnzipSize(), 0);
  const auto lines = log.closeAndFind({"[warning]", "[InstallPkgModel::GetTotalSize]", " total size invalid, 0"});
  // Two lines, because GetRemainingUnzipSize asks for the total as well and so warns a second
  // time.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("] " + slug.toStdString() + " total size invalid, 0"), std::string::npos) << lines[0];
}

TEST_F(PackageFilesTest, DownloadedAndPartialFileTests) {
  DownloadFileModel single = Pkg(slug, "a.zip", 10);
  EXPECT_FALSE(single.IsDownloaded());
  WritePackageFile("a.zip_tmp", 3);
  EXPECT_TRUE(single.HasTmpFile());
  WritePackageFile("a.zip", 10);
  EXPECT_TRUE(single.IsDownloaded());

  DownloadFileModel parts;
  DataCenter::SetGame(parts, slug);
  parts.segments = {Pkg(slug, "s1.zip", 1), Pkg(slug, "s2.zip", 1)};
  WritePackageFile("s1.zip", 1);
  // All segments must be finished for the package to count as downloaded, whereas a single partial
  // segment is enough for HasTmpFile.
  EXPECT_FALSE(parts.IsDownloaded());
  EXPECT_FALSE(parts.HasTmpFile());
  WritePackageFile("s2.zip_tmp", 1);
  EXPECT_TRUE(parts.HasTmpFile());
  WritePackageFile("s2.zip", 1);
  // The partial file of s2.zip is still there; the finished one beside it decides.
  EXPECT_TRUE(parts.IsDownloaded());
}

TEST_F(PackageFilesTest, RestoreTmpFileRenamesWithoutPadding) {
  DownloadFileModel single = Pkg(slug, "a.zip", 100);
  // The recorded size is far above the 10 bytes on disk, so a restore that padded the file up to
  // it would show in the size checked below.
  center->SetPackageSize(single.url, 4096);
  WritePackageFile("a.zip", 10);
  single.RestoreTmpFile();
  EXPECT_FALSE(QFileInfo::exists(PackageFile("a.zip")));
  EXPECT_EQ(QFileInfo(PackageFile("a.zip_tmp")).size(), 10);

  DownloadFileModel parts;
  DataCenter::SetGame(parts, slug);
  parts.segments = {Pkg(slug, "s1.zip", 1), Pkg(slug, "s2.zip", 1)};
  WritePackageFile("s1.zip", 4);
  // An older partial file is in the way. The finished file replaces it, so the result has 4 bytes
  // and not 2.
  WritePackageFile("s1.zip_tmp", 2);
  parts.RestoreTmpFile();  // s2.zip is missing and passed over
  EXPECT_FALSE(QFileInfo::exists(PackageFile("s1.zip")));
  EXPECT_EQ(QFileInfo(PackageFile("s1.zip_tmp")).size(), 4);
  EXPECT_FALSE(QFileInfo::exists(PackageFile("s2.zip_tmp")));
}

TEST_F(PackageFilesTest, ValidationMapStaysInsideTheRootFolder) {
  DownloadFileModel plugin = Pkg(slug, "p.zip", 1);
  // Paths that climb out of the root folder or are absolute are left out, so two of these four
  // entries remain.
  plugin.ParseValidation(R"([{"path":"Data/x.dll","md5":"ab"},{"path":"../../etc/passwd","md5":"cd"},
      {"path":"/abs","md5":"ef"},{"path":"b.dll","md5":"1"}])");
  // Further lists are added to the map and a repeated path takes the newer MD5, while text that is
  // not JSON leaves the map alone.
  plugin.ParseValidation(R"([{"path":"b.dll","md5":"2"}])");
  plugin.ParseValidation("not json");
  ASSERT_EQ(plugin.validation.size(), 2);
  EXPECT_EQ(plugin.validation.value("b.dll"), QString("2"));

  const QMap<QString, QString> files = plugin.GetPkgManifestFileMap();
  ASSERT_EQ(files.size(), 2);
  EXPECT_EQ(files.value(QDir::toNativeSeparators(gameDir + "/") + "Data/x.dll"), QString("ab"));

  // The slug is required even though the copy still has its context and its validation entries.
  DownloadFileModel noSlug = plugin;
  noSlug.gameSlug.clear();
  EXPECT_TRUE(noSlug.GetPkgManifestFileMap().isEmpty());

  DownloadFileModel notInstalled = plugin;
  // This game has no install path, so there is no root folder to put before the paths and the map
  // is empty.
  DataCenter::SetGame(notInstalled, slug + "-not-installed");
  EXPECT_TRUE(notInstalled.GetPkgManifestFileMap().isEmpty());
}

}  // namespace
