// Utilities of NRQComm: versions, languages, MD5, file versions, disk space.
#include "NRQComm/FileVersion.h"
#include "NRQComm/LanguageOperator.h"
#include "NRQComm/MD5CheckWorker.h"
#include "NRQComm/PcInfo.h"
#include "NRQComm/StringOperator.h"
#include "nrtest/TempEnv.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHostAddress>

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using nr::test::TempEnvTest;

// Checks the small helpers of NRQComm one by one: comparing versions, choosing a language and
// voice, hashing files, reading a version stamp, measuring a volume and describing the machine.
// Bad or missing input is expected to come back as a plain value, such as an empty text, -1 or 2
// and -2. Tests that need files derive from the temporary environment, and the machine texts are
// fed from files under its platform folder.
TEST(StringOperatorTest, VersionCompareTable) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // 1 means the second version is newer, -1 the first, 0 that they are equal. Parts compare as
  // numbers, so 1.10 is above 1.9, and a part left out counts as zero. Signs, letters and numbers
  // as large as 99999999999 give -2, as does an empty second text, while an empty first text gives
  // 2. Identical texts are equal even when they are no versions.
  const Case cases[] = {
      {"1.2.3", "1.2.3", 0}, {"1.2", "1.2.0", 0},  {"1.9", "1.10", 1},     {"1.2.3", "1.10.0", 1},
      {"2.0", "1.9.9", -1},  {"1.0", "", -2},      {"", "1.0", 2},         {"", "", 0},
      {"1.a", "1.0", -2},    {"1.0", "1.b", -2},   {"abc", "abc", 0},      {"1..2", "1.2", 0},
      {"1.-1", "1.0", -2},   {"1.+1", "1.1", -2},  {"1.99999999999", "1.0", -2}, {"0.9.10", "0.9.9", -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(StringOperator::VersionCompare(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.expected)
        << c.a << " vs " << c.b;
}

TEST(LanguageOperatorTest, EmptyListsFallBackToChinese) {
  LanguageOperator op;
  op.SetSupportLanges({});
  op.SetDefaultLang(QString());
  EXPECT_EQ(op.GetCurLanguage(), "zh-cn");
  EXPECT_EQ(op.GetDefaultVoice(), "zh-cn");
}

TEST(LanguageOperatorTest, CurrentLanguageAndVoice) {
  LanguageOperator op;
  op.SetSupportLanges({"en-US", "ja-jp", "fr-fr"});
  // Matching ignores case and takes an underscore for a hyphen: "ja_JP" finds "ja-jp".
  op.SetDefaultLang("ja_JP");
  EXPECT_EQ(op.GetCurLanguage(), "ja-jp");
  EXPECT_EQ(op.GetDefaultVoice(), "ja-jp");
  op.SetCurLanguage("EN-us");
  EXPECT_EQ(op.GetCurLanguage(), "en-us");
  EXPECT_EQ(op.GetDefaultVoice(), "en-us");
  op.SetCurLanguage("de-de");  // not supported: the default holds
  EXPECT_EQ(op.GetCurLanguage(), "ja-jp");
  op.SetCurLanguage("fr-fr");  // supported, but no voice packs in French
  EXPECT_EQ(op.GetCurLanguage(), "fr-fr");
  EXPECT_EQ(op.GetDefaultVoice(), "zh-cn");

  LanguageOperator noDefault;
  // With no default and no current language set, the first supported entry is taken.
  noDefault.SetSupportLanges({"ko-kr", "en-us"});
  EXPECT_EQ(noDefault.GetCurLanguage(), "ko-kr");
  EXPECT_EQ(noDefault.GetDefaultVoice(), "ko-kr");
}

class Md5Test : public TempEnvTest {};

TEST_F(Md5Test, KnownDigestsAndUnreadableFiles) {
  MD5CheckWorker w;
  EXPECT_EQ(w.GetMd5(QString::fromStdString(env.writeFile("abc", "abc"))), "900150983cd24fb0d6963f7d28e17f72");
  // An empty file has a digest of its own, so an empty result stands for a failed read and not for
  // an empty file.
  EXPECT_EQ(w.GetMd5(QString::fromStdString(env.writeFile("empty", ""))), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(w.GetMd5(QString::fromStdString(env.path("missing"))), "");
  EXPECT_EQ(w.GetMd5(QString::fromStdString(env.makeDir("folder"))), "");
  EXPECT_EQ(w.GetMd5(QString()), "");
}

TEST_F(Md5Test, OneWorkerHashesFileAfterFileAlsoAfterAFailure) {
  MD5CheckWorker w;
  const QString abc = QString::fromStdString(env.writeFile("abc", "abc"));
  const QString folder = QString::fromStdString(env.makeDir("folder"));
  // The second round hashes the file right after a failure, which shows that the failed call
  // leaves nothing behind in the worker.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(w.GetMd5(abc), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(w.GetMd5(folder), "");
  }
  EXPECT_EQ(w.GetMd5(QString::fromStdString(env.writeFile("empty", ""))), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(Md5Test, LargeFilesOnSeveralThreadsMatchAWholeDigest) {
  // Sizes around the read buffer, each file hashed on its own thread.
  const std::vector<size_t> sizes = {(1u << 20) - 1, 1u << 20, (1u << 20) + 1, 3u * (1u << 20) + 12345};
  // `got` has its full size before the threads start: each thread writes its own element, so no
  // lock is needed and nothing is moved meanwhile.
  std::vector<QString> paths, expected, got(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string data(sizes[i], '\0');
    // The bytes depend on the file's index as well as the position, so results mixed up between
    // threads would not match.
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((k * 131 + i * 7) >> 3);
    paths.push_back(QString::fromStdString(env.writeFile("big" + std::to_string(i), data)));
    expected.push_back(QString::fromLatin1(
        QCryptographicHash::hash(QByteArray::fromStdString(data), QCryptographicHash::Md5).toHex()));
  }
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing it while the threads run.
  for (size_t i = 0; i < sizes.size(); ++i)
    threads.emplace_back([&, i] {
      MD5CheckWorker w;
      got[i] = w.GetMd5(paths[i]);
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(got[i], expected[i]) << sizes[i];
}

class FileVersionTest : public TempEnvTest {};

TEST_F(FileVersionTest, StampedProgramAndPlainFiles) {
  EXPECT_EQ(FileVersion::GetFileVersion(QString::fromStdString(nr::test::binDir() + "/nrqcomm_util_test")),
            "4.3.2.1");
  EXPECT_EQ(FileVersion::GetFileVersion(QString::fromStdString(env.writeFile("plain.dll", "MZ not a stamp"))), "");
  EXPECT_EQ(FileVersion::GetFileVersion(QString::fromStdString(env.path("crypt32.dll"))), "");
  EXPECT_EQ(FileVersion::GetFileVersion(QString()), "");
}

class DiskMemoryTest : public TempEnvTest {};

TEST_F(DiskMemoryTest, VolumeOfTheNearestExistingFolder) {
  struct statvfs st {};
  ASSERT_EQ(::statvfs(env.dir().c_str(), &st), 0);
  // f_blocks counts units of f_frsize bytes. Both are widened to 64 bits before multiplying, so a
  // large volume does not overflow.
  const qint64 total = static_cast<qint64>(st.f_blocks) * static_cast<qint64>(st.f_frsize);
  const qint64 avail = static_cast<qint64>(st.f_bavail) * static_cast<qint64>(st.f_frsize);
  const QString dir = QString::fromStdString(env.dir());
  EXPECT_EQ(PcInfo::GetDiskMemory(dir, false), total);
  // Not yet made folders of a game path count on the volume that will hold them.
  EXPECT_EQ(PcInfo::GetDiskMemory(dir + "/Games/Alpha/not/yet", false), total);
  EXPECT_EQ(PcInfo::GetDiskMemory(QString::fromStdString(env.writeFile("f", "x")), false), total);
  // Free space moves with other writers on the machine: near the statvfs figure.
  const qint64 free = PcInfo::GetDiskMemory(dir + "/Games", true);
  EXPECT_GT(free, 0);
  EXPECT_LE(free, total);
  EXPECT_LT(std::llabs(free - avail), 1LL << 30);
  // An empty or blank path gives -1, which cannot be mistaken for a full disk with 0 bytes free.
  EXPECT_EQ(PcInfo::GetDiskMemory(QString(), true), -1);
  EXPECT_EQ(PcInfo::GetDiskMemory("   ", true), -1);
}

}  // namespace

namespace {

class MachineTextsTest : public TempEnvTest {};

// Display texts of a stand-in machine; "" where it has nothing to tell.
TEST_F(MachineTextsTest, ProcessorMemoryAdaptersAndNetworkLibrary) {
  env.writeFile("platform/machine/proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU @ 3.00GHz\n");
  // 16384000 kB divided by 1024 is the 16000 MB expected below.
  env.writeFile("platform/machine/proc/meminfo", "MemTotal:       16384000 kB\nMemAvailable:    8192000 kB\n");
  // The carriage return and the blank line must not reach the text: two names joined by one comma
  // are left.
  env.writeFile("platform/system/gpu", "Adapter One\r\n\r\nAdapter Two\n");
  EXPECT_EQ(PcInfo::cpuType(), "Test CPU @ 3.00GHz");
  EXPECT_EQ(PcInfo::memory(), "16000MB");
  EXPECT_EQ(PcInfo::dCard(), "Adapter One,Adapter Two");
  const QString ip = PcInfo::ipAddress();
  EXPECT_NE(ip, "127.0.0.1");
  EXPECT_TRUE(ip.isEmpty() || QHostAddress(ip).protocol() == QAbstractSocket::IPv4Protocol) << ip.toStdString();
  EXPECT_EQ(NetlibControl::Instance(), NetlibControl::Instance());
  EXPECT_EQ(NetlibControl::Instance()->GetNetlibType(), "QtNetwork");

  // The same calls now have to give empty texts, so values found earlier must not be kept from one
  // call to the next.
  env.writeFile("platform/machine/proc/cpuinfo", "processor\t: 0\n");
  env.writeFile("platform/machine/proc/meminfo", "");
  ::remove(env.path("platform/system/gpu").c_str());
  EXPECT_EQ(PcInfo::cpuType(), "");
  EXPECT_EQ(PcInfo::memory(), "");
  EXPECT_EQ(PcInfo::dCard(), "");
}

}  // namespace
