// Machine, path and version functions of the installer support library.
#include "nrtest/QtText.h"
#include "PathOperator.h"
#include "PcInfo.h"
#include "StringOperator.h"
#include "nrtest/TempEnv.h"

#include <QHostAddress>

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <vector>

namespace {

using nr::test::TempEnvTest;

using nrtest::q;

// Checks the support library's version comparison, path handling and machine queries, each against
// fixed tables or the real system. The version and join tests are plain tables of input and
// result. The others use a temporary folder, where files below platform take the place of the
// processor and adapter data. The order of steps matters in the last test, because one query keeps
// its first useful answer while another reads its source again.
TEST(VersionCompareTest, ComparesDottedVersions) {
  struct Case {
    const char* first;
    const char* second;
    int result;
  };
  // 1 means the second version is newer, -1 the first. Parts compare as numbers, so 1.2.3 against
  // 1.10.0 gives 1 because 10 is above 2. A missing part counts as zero and an empty one is
  // skipped, so 1..2 equals 1.2. An empty second version gives -2, an empty first one 2, and a
  // part that is no number gives -2 on either side, unless both texts are equal.
  const std::vector<Case> cases = {
      {"1.2.3", "1.2.3", 0}, {"1.2", "1.2.0", 0},  {"1.2.3", "1.10.0", 1}, {"2.0", "1.9.9", -1},
      {"1.0", "", -2},       {"", "1.0", 2},       {"1.a", "1.0", -2},     {"1.0", "1.a", -2},
      {"", "", 0},           {"abc", "abc", 0},    {"1..2", "1.2", 0},     {"1.2.3.4", "1.2.3.5", 1},
      {"10", "9.99", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StringOperator::VersionCompare(QString::fromLatin1(c.first), QString::fromLatin1(c.second)), c.result)
        << c.first << " vs " << c.second;
}

TEST(PathOperatorTest, JoinsTheInstallFolderOnce) {
  struct Case {
    const char* path;
    const char* folder;
    const char* result;
  };
  // The folder is appended unless the path already ends in it, compared without regard to case and
  // keeping the typed spelling. Backslashes become single slashes and a trailing one is dropped,
  // so the root gives /Alpha and not //Alpha.
  const std::vector<Case> cases = {
      {"C:\\Games\\", "Alpha", "C:/Games/Alpha"},
      {"C:\\\\Games\\\\alpha", "Alpha", "C:/Games/alpha"},
      {"C:\\Games\\ALPHA\\", "Alpha", "C:/Games/ALPHA"},
      {"C:\\Games", "", "C:/Games"},
      {"C:", "Alpha", "C:/Alpha"},
      {"/home/player/Games/", "Nerith Launcher", "/home/player/Games/Nerith Launcher"},
      {"/home/player/nerith launcher", "Nerith Launcher", "/home/player/nerith launcher"},
      {"/", "Alpha", "/Alpha"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PathOperator::JoinInstallFolder(QString::fromLatin1(c.path), QString::fromLatin1(c.folder)),
              QString::fromLatin1(c.result))
        << c.path;
}

TEST_F(TempEnvTest, ChecksTypedInstallPaths) {
  const std::string odd = env.makeDir("odd*name:dir");
  struct Case {
    std::string path;
    bool valid;
  };
  // An existing path passes whatever its characters. Names below new do not exist, so they are
  // judged by their characters: the full-width question mark is refused, the ASCII one accepted.
  const std::vector<Case> cases = {
      {"", false},
      {odd, true},  // it exists
      {env.path("new/Games/Launcher"), true},
      {env.path("new/a:b"), false},
      {env.path("new/a*b"), false},
      {env.path("new/a>b"), false},
      {env.path("new/a<b"), false},
      {env.path("new/a|b"), false},
      {env.path("new/a\"b"), false},
      {env.path("new/what\xef\xbc\x9f"), false},  // U+FF1F
      {env.path("new/what?"), true},
      {"relative/Games", false},
      {"C:\\Games", false},  // no drive letters here: relative
  };
  for (const auto& c : cases) EXPECT_EQ(PathOperator::IsValidPath(QString::fromUtf8(c.path.c_str())), c.valid) << c.path;
}

TEST_F(TempEnvTest, DiskMemoryOfTheDriveOfAPath) {
  struct statvfs st {};
  ASSERT_EQ(::statvfs(env.dir().c_str(), &st), 0);
  // statvfs counts f_blocks in units of f_frsize, not f_bsize.
  const qint64 unit = qint64(st.f_frsize);
  const qint64 total = qint64(st.f_blocks) * unit;
  // The folder need not exist yet; the figure is that of the file system it would lie on.
  EXPECT_EQ(PcInfo::GetDiskMemory(q(env.path("not/yet/there")), false), total);
  const qint64 free = PcInfo::GetDiskMemory(q(env.dir()), true);
  EXPECT_GT(free, 0);
  // Free space changes while other programs write, so only its bounds are checked.
  EXPECT_LE(free, total);
  // Without an absolute path there is no drive to ask, and D:/Games counts as relative here; all
  // three give -1.
  EXPECT_EQ(PcInfo::GetDiskMemory(QStringLiteral("relative/path"), true), -1);
  EXPECT_EQ(PcInfo::GetDiskMemory(QString(), true), -1);
  EXPECT_EQ(PcInfo::GetDiskMemory(QStringLiteral("D:/Games"), true), -1);
}

TEST_F(TempEnvTest, ProcessorAdaptersAndAddress) {
  env.writeFile("platform/machine/proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU @ 3.00GHz\n");
  EXPECT_EQ(PcInfo::cpuType(), "Test CPU @ 3.00GHz");
  env.writeFile("platform/machine/proc/cpuinfo", "processor\t: 0\nmodel name\t: Other CPU\n");
  EXPECT_EQ(PcInfo::cpuType(), "Other CPU");  // read anew on every call

  // Must come before the adapter file is written: an empty answer is not kept, but the first list
  // found is. Blank lines and carriage returns drop out when the names are joined.
  EXPECT_EQ(PcInfo::dCard(), "");  // no adapter: asked again next time
  env.writeFile("platform/system/gpu", "NVIDIA GeForce RTX 3060\r\n\r\nIntel(R) UHD Graphics 630\r\n");
  EXPECT_EQ(PcInfo::dCard(), "NVIDIA GeForce RTX 3060,Intel(R) UHD Graphics 630");
  env.writeFile("platform/system/gpu", "Another\n");
  EXPECT_EQ(PcInfo::dCard(), "NVIDIA GeForce RTX 3060,Intel(R) UHD Graphics 630");  // kept

  const QString ip = PcInfo::ipAddress();
  EXPECT_NE(ip, "127.0.0.1");
  // A machine with no address besides loopback may give an empty text, which is accepted.
  if (!ip.isEmpty()) {
    QHostAddress address;
    EXPECT_TRUE(address.setAddress(ip));
    EXPECT_EQ(address.protocol(), QAbstractSocket::IPv4Protocol);
  }
}

}  // namespace
