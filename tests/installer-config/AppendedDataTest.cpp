// The installer's appended data: made by nr-pack from a real payload or
// by hand, read back, and refused when damaged.
#include "AppendedData.h"
#include "FileOperator.h"
#include "InstallerFixture.h"

#include "nrplatform/ChildProcess.h"
#include "nrplatform/Programs.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <unistd.h>

namespace fs = std::filesystem;
using installer_test::Appended;
using installer_test::LogCapture;

namespace {

// A status of -1 means that the pipe or the start of the child failed; 1000 means that the child
// was waited for but gave no exit code. Neither can be taken for the 0 that the tests ask for.
struct ToolRun {
  int status = -1;
  std::string out;
};

// Runs a program to its end and collects what it writes to standard output. A name that starts
// with a slash is run as it is; any other is taken from the test's binary folder.
ToolRun runTool(const std::string& name, const std::vector<std::string>& args) {
  ToolRun run;
  int fds[2];
  // Close-on-exec keeps the two raw descriptors from passing into other programs. A write end left
  // open elsewhere would keep the read loop below from seeing the end of the output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  nr::platform::ChildProcess::StdHandles handles;
  handles.out = fds[1];
  const std::string program = name[0] == '/' ? name : nr::test::binDir() + "/" + name;
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  int err = 0;
  // The parent closes its own write end right after the spawn, since read() returns 0 only when no
  // write end is left open.
  auto child = nr::platform::ChildProcess::spawn(program, argv, handles, &err);
  ::close(fds[1]);
  // The output is drained before the wait. A child that writes more than the pipe can hold would
  // block, and a wait placed first would then never end.
  char buf[4096];
  ssize_t n;
  while (child && (n = ::read(fds[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (!child) return run;
  child->wait(0xFFFFFFFFu);
  // 1000 lies outside the 0 to 255 that a Linux process can exit with, so a missing exit code
  // stays distinct from a real one.
  run.status = static_cast<int>(child->exitCode().value_or(1000));
  return run;
}

class AppendedDataTest : public nr::test::TempEnvTest {
 protected:
  AppendedData read(const std::string& path) { return ReadAppendedData(QString::fromStdString(path)); }
  // resize_file throws when it fails, so a test cannot go on with a file that was not cut.
  void truncate(const std::string& path, qint64 size) { fs::resize_file(path, static_cast<uintmax_t>(size)); }
};

TEST_F(AppendedDataTest, PackedFromAPayloadFolderAndInspected) {
  // The two payload files hold 3000 and 8 bytes, which gives the need space of 3008 expected
  // below.
  env.writeFile("payload/1.2.3.4/QLT.exe", std::string(3000, 'q'));
  env.writeFile("payload/launcher.exe", "launcher");
  env.writeFile("setup.exe", std::string(5000, 's'));
  env.writeFile("config.json", R"({"ProductName":"QLT","Channel":1,"SupportLanguage":["zh-cn","en-us"],
      "I18nName":{"zh-cn":"启动器"},"InstallerSingleId":"qlt-setup"})");
  // The flags go to the tool as text: 1 compresses the configuration, 2 adds a CRC-16, 4 a SHA-1
  // digest, and 6 and 7 set both checks. The read result must be the same for each.
  for (const char* flags : {"0", "1", "2", "4", "6", "7"}) {
    SCOPED_TRACE(flags);
    // Each round names the same out.exe, so the part after the loop works on the last one, made
    // with flags 7.
    ToolRun make = runTool("nr-pack", {"make", "--exe", env.path("setup.exe"), "--payload", env.path("payload"),
                                       "--config", env.path("config.json"), "--out", env.path("out.exe"), "--flags",
                                       flags});
    ASSERT_EQ(make.status, 0) << make.out;
    AppendedData d = read(env.path("out.exe"));
    ASSERT_TRUE(d.configRead);
    EXPECT_EQ(d.config.ProductName, "QLT");
    // The JSON holds the number 1; the record keeps it as text.
    EXPECT_EQ(d.config.Channel, "1");
    EXPECT_EQ(d.config.I18nName.value("zh-cn"), QString::fromUtf8("启动器"));
    EXPECT_EQ(d.needSpace, 3008);  // the payload's bytes
    // 5000 bytes of the program and 8 zero bytes come before the archive.
    EXPECT_EQ(d.compressDatapos, 5008);
    QFile f(QString::fromStdString(env.path("out.exe")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // These three reads follow each other in the file: bytes 0 to 4999 are the unchanged program,
    // 5000 to 5007 the zero gap, and 5008 to 5013 the 7z signature.
    EXPECT_EQ(f.read(5000), QByteArray(5000, 's'));
    EXPECT_EQ(f.read(8), QByteArray(8, '\0'));
    EXPECT_EQ(f.read(6), QByteArray("7z\xBC\xAF\x27\x1C", 6));
    // Another 8 bytes stand between the end of the archive and the trailer.
    EXPECT_EQ(d.trailerOffset, d.compressDatapos + d.archiveSize + 8);
  }
  // 7-Zip lists what the archive holds once cut out.
  QFile f(QString::fromStdString(env.path("out.exe")));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  AppendedData d = read(env.path("out.exe"));
  f.seek(d.compressDatapos);
  const QByteArray archive = f.read(d.archiveSize);
  env.writeFile("cut.7z", std::string(archive.constData(), static_cast<size_t>(archive.size())));
  // runTool runs the resolved name as it is only if it is an absolute path.
  ToolRun list = runTool(nr::platform::resolveProgram("7zz"), {"l", env.path("cut.7z")});
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("1.2.3.4/QLT.exe"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("launcher.exe"), std::string::npos);
  ToolRun inspect = runTool("nr-pack", {"inspect", env.path("out.exe")});
  EXPECT_EQ(inspect.status, 0);
  // The newline belongs to the match: without it an offset such as 50080 would pass too.
  EXPECT_NE(inspect.out.find("archive offset: 5008\n"), std::string::npos) << inspect.out;
  // The space after the colon is not in config.json, so the text comes from JSON that the tool
  // wrote out anew.
  EXPECT_NE(inspect.out.find("\"InstallerSingleId\": \"qlt-setup\""), std::string::npos) << inspect.out;
  EXPECT_NE(inspect.out.find("configuration: read"), std::string::npos);
}

// Signing makes the file longer, so the trailer is no longer near the position where the packer
// left it relative to the end. The reader must still find it by its cookie and give the same
// offsets.
TEST_F(AppendedDataTest, ASignedInstallerStillReads) {
  const std::string path = installer_test::writeInstaller(env, "setup.exe", Appended());
  // The three tool runs build on each other: the root key and certificate issue the signer's
  // certificate, and the signer's key then signs the installer in place.
  ASSERT_EQ(runTool("nr-sign", {"make-root", "--cn", "Test Root", "--key-out", env.path("root.key"), "--cert-out",
                                env.path("root.pem")})
                .status,
            0);
  ASSERT_EQ(runTool("nr-sign", {"make-cert", "--ca-key", env.path("root.key"), "--ca-cert", env.path("root.pem"),
                                "--cn", "Nerith", "--key-out", env.path("signer.key"), "--cert-out",
                                env.path("signer.pem")})
                .status,
            0);
  ToolRun sign = runTool("nr-sign", {"sign", "--key", env.path("signer.key"), "--cert", env.path("signer.pem"), path});
  ASSERT_EQ(sign.status, 0) << sign.out;
  // The growth against the unsigned bytes shows that a signature was really added; otherwise the
  // reads below would prove nothing.
  ASSERT_GT(fs::file_size(path), static_cast<uintmax_t>(installer_test::installerBytes(Appended()).size()));
  AppendedData d = read(path);
  EXPECT_TRUE(d.configRead);
  EXPECT_EQ(d.config.ProductName, "QLT");
  EXPECT_EQ(d.compressDatapos, 1008);
}

TEST_F(AppendedDataTest, DamagedOrCutFilesGiveNoConfiguration) {
  Appended a;
  const QByteArray whole = installer_test::installerBytes(a);
  // With the 32-byte archive the trailer starts at 1008 + 32 + 8 = 1048. Its 8-byte fields are the
  // cookie at +0, need space at +8, archive size at +16, archive offset at +24 and text length at
  // +32; the text follows at +40.
  const qint64 trailer = 1008 + a.archive.size() + 8;
  {
    // Text length beyond the searched window.
    QByteArray bytes = whole;
    bytes.replace(static_cast<int>(trailer + 32), 8, installer_test::int64Bytes(qint64(1) << 40));
    AppendedData d = read(env.writeFile("long.exe", bytes.toStdString()));
    EXPECT_TRUE(d.trailerFound);
    EXPECT_FALSE(d.configRead);
    EXPECT_EQ(d.config.ProductName, "");
    // Only the text is refused here; the archive fields before it are still taken.
    EXPECT_EQ(d.archiveSize, a.archive.size());
  }
  {
    // An archive range outside the file.
    for (const auto& [size, offset] : {std::pair<qint64, qint64>{1 << 20, 1008}, {14, -5}, {14, 1 << 20}, {-1, 1008}}) {
      // The pairs are a size that runs past the end, a negative offset, an offset past the end and
      // a negative size. Each starts from the whole bytes, so that one bad range does not mix with
      // another.
      QByteArray bytes = whole;
      // Size and offset are neighbours in the trailer, so one replacement of 16 bytes sets both.
      bytes.replace(static_cast<int>(trailer + 16), 16, installer_test::int64Bytes(size) + installer_test::int64Bytes(offset));
      AppendedData d = read(env.writeFile("range.exe", bytes.toStdString()));
      EXPECT_EQ(d.archiveSize, 0) << size << " at " << offset;
      EXPECT_EQ(d.compressDatapos, 0);
      // A bad archive range clears size and position together but leaves the configuration usable.
      EXPECT_TRUE(d.configRead);
    }
  }
  {
    // A need space that the space checks cannot reckon with refuses the
    // configuration; the largest that fits is taken.
    for (const auto& [need, usable] : {std::pair<qint64, bool>{std::numeric_limits<qint64>::max(), false},
                                       {kMaxNeedSpace + 1, false}, {-1, false}, {kMaxNeedSpace, true}}) {
      QByteArray bytes = whole;
      bytes.replace(static_cast<int>(trailer + 8), 8, installer_test::int64Bytes(need));
      AppendedData d = read(env.writeFile("need.exe", bytes.toStdString()));
      EXPECT_EQ(d.configRead, usable) << need;
      // A refused need space is reported as 0, not as the number found in the file.
      EXPECT_EQ(d.needSpace, usable ? need : 0) << need;
    }
  }
  // One file is cut three times, each time shorter: into the text, into the trailer, and down to
  // the bare program.
  const std::string path = env.writeFile("cut.exe", whole.toStdString());
  // This lands in the text only while the fixture's tail is shorter than 3 bytes.
  truncate(path, whole.size() - 3);  // inside the text
  AppendedData cutText = read(path);
  EXPECT_TRUE(cutText.trailerFound);
  EXPECT_FALSE(cutText.configRead);
  // 20 bytes leave the cookie, the need space and half of the archive size. Although the need
  // space is complete, nothing of a partial trailer is taken, so it reads as 0.
  truncate(path, trailer + 20);  // inside the trailer
  LogCapture log;
  AppendedData cutTrailer = read(path);
  EXPECT_FALSE(cutTrailer.trailerFound);
  EXPECT_EQ(cutTrailer.needSpace, 0);
  EXPECT_EQ(cutTrailer.compressDatapos, 0);
  truncate(path, 1000);  // the program alone
  AppendedData none = read(path);
  EXPECT_FALSE(none.trailerFound);
  EXPECT_TRUE(log.contains("critical: can't find cookie data, ReadConfig failed"));
  // Without a trailer the record keeps its defaults, among them the one language.
  EXPECT_EQ(none.config.SupportLanguage, QStringList({"zh-cn"}));

  // A zero byte inside the text: only the part before it counts.
  Appended zero;
  const QByteArray text = InstallerConfig::CipherText(zero.json, zero.flags).toLatin1();
  QByteArray bytes = installer_test::installerBytes(zero);
  // The text is the last thing in the file as long as the fixture's tail is empty, so its start is
  // counted back from the end.
  const int at = bytes.size() - text.size();
  bytes.insert(at + text.size(), QByteArray(1, '\0') + "garbage");
  // The length grows by 8 for the zero byte and the 7 letters of "garbage". The reader thus gets
  // all of them and has to stop at the zero itself.
  bytes.replace(static_cast<int>(trailer + 32), 8, installer_test::int64Bytes(text.size() + 8));
  AppendedData d = read(env.writeFile("zero.exe", bytes.toStdString()));
  EXPECT_TRUE(d.configRead);
  EXPECT_EQ(d.config.ProductName, "QLT");
}

// Every name that is joined to a path must be one plain name; one that is
// not refuses the whole configuration, the record keeps its defaults.
TEST_F(AppendedDataTest, AConfigurationWithANameThatIsNotPlainIsRefused) {
  const QJsonObject good{{"ProductName", "Quaylight"},          {"CompanyName", "Nerith"},
                         {"InstallAppendPath", "Nerith Launcher"}, {"LauncherExeName", "launcher.exe"},
                         {"StartMenuDir", "Nerith"},             {"LauncherVersion", "1.2.0.0"}};
  // plain tells whether the whole configuration is expected to be read with this one value put in.
  struct Case {
    const char* key;
    QString value;
    bool plain;
  };
  // The zero character is joined in as a QString, because a plain literal would end at it and the
  // rest would never reach the test.
  const QString nul = QString(QChar(0));
  // The length limit is 255 bytes of UTF-8, not characters: 255 times 'a' passes and 256 does not,
  // while U+542F takes 3 bytes, so 85 of them (255) pass and 86 (258) do not. An empty name and
  // shell characters are accepted.
  const Case cases[] = {
      {"InstallAppendPath", ".." + nul + "x", false},
      {"InstallAppendPath", "../Nerith", false},
      {"InstallAppendPath", "/etc", false},
      {"InstallAppendPath", "C:\\Games", false},
      {"InstallAppendPath", "..", false},
      {"InstallAppendPath", QString(5000, 'a'), false},
      {"InstallAppendPath", QString(256, 'a'), false},
      {"InstallAppendPath", QString(255, 'a'), true},
      {"LauncherExeName", "launcher.exe" + nul + "x", false},
      {"StartMenuDir", "../Startup", false},
      {"StartMenuDir", "", true},
      {"CompanyName", "a/b", false},
      {"ProductName", "line\nbreak", false},
      {"ProductName", "Corvalo启动器 `echo hi`; $(id) & x", true},
      {"LauncherVersion", QString(86, QChar(0x542F)), false},  // 258 UTF-8 bytes
      {"LauncherVersion", QString(85, QChar(0x542F)), true},
      {"LauncherVersion", "1.0" + nul + "/../..", false},
  };
  for (const Case& c : cases) {
    // Only 40 characters are shown, as one value is 5000 long.
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.left(40).toStdString());
    // All other names stay plain, so a refusal can come only from the key under test.
    QJsonObject json = good;
    json.insert(c.key, c.value);
    Appended a;
    a.json = QJsonDocument(json).toJson(QJsonDocument::Compact);
    // A new capture in each round drops earlier lines, so the refusal found below belongs to this
    // case.
    LogCapture log;
    AppendedData d = read(installer_test::writeInstaller(env, "setup.exe", a));
    EXPECT_TRUE(d.trailerFound);
    EXPECT_EQ(d.configRead, c.plain);
    if (c.plain) {
      EXPECT_EQ(d.config.ProductName, json.value("ProductName").toString());
      continue;
    }
    EXPECT_EQ(d.config.ProductName, "");
    EXPECT_EQ(d.config.InstallAppendPath, "");
    EXPECT_EQ(d.config.SupportLanguage, QStringList({"zh-cn"}));
    EXPECT_EQ(d.refusal, QString::fromLatin1(c.key) + " is not one plain name");
    EXPECT_TRUE(log.contains("critical: the configuration is refused: " + QString::fromLatin1(c.key)));
  }
}

// The archive range must hold a 7z archive's start header with the header
// it points to inside the range; one that points into the program is not
// taken, the configuration still is.
TEST_F(AppendedDataTest, AnArchiveRangeWithoutA7zStartHeaderIsNotTaken) {
  // The fixture's archive is nothing but a 32-byte start header whose next header is empty; this
  // is why a range of exactly 32 fits.
  const QByteArray head = Appended().archive;
  // Gives a changed copy with the bytes overwritten from position at on; head itself stays as it
  // is for the next check.
  auto with = [&head](int at, const QByteArray& bytes) { return QByteArray(head).replace(at, bytes.size(), bytes); };
  EXPECT_TRUE(SevenZipStartHeaderFits(head, 32));
  EXPECT_FALSE(SevenZipStartHeaderFits(head, 31));
  // Here the range claims 32 bytes but only 31 are at hand.
  EXPECT_FALSE(SevenZipStartHeaderFits(head.left(31), 32));
  EXPECT_FALSE(SevenZipStartHeaderFits(with(0, "8z"), 32));
  EXPECT_FALSE(SevenZipStartHeaderFits(with(9, "\x9C"), 32));  // start header CRC
  // A next header of 1 byte at 0 (CRC of the changed 20 bytes made right).
  QByteArray next = with(20, installer_test::int64Bytes(1));
  // The value is stored low byte first, so the four bytes are E2 D7 70 94. They go to positions 8
  // to 11 and cover bytes 12 to 31.
  const QByteArray crc = installer_test::int64Bytes(0x9470D7E2).left(4);  // CRC-32 of those 20 bytes
  next.replace(8, 4, crc);
  // The start header of 32 bytes, plus offset 0, plus 1 byte of next header needs 33 bytes.
  EXPECT_TRUE(SevenZipStartHeaderFits(next, 33));
  EXPECT_FALSE(SevenZipStartHeaderFits(next, 32));

  Appended a;
  QByteArray bytes = installer_test::installerBytes(a);
  const qint64 trailer = 1008 + a.archive.size() + 8;
  // With the size of 32 left alone, these ranges end at 33, 532 and 1032. All lie inside the file,
  // so the bounds alone would accept them and only the look at the header refuses them.
  for (qint64 offset : {qint64(1), qint64(500), qint64(1000)}) {
    bytes.replace(static_cast<int>(trailer + 24), 8, installer_test::int64Bytes(offset));
    AppendedData d = read(env.writeFile("into.exe", bytes.toStdString()));
    EXPECT_EQ(d.archiveSize, 0) << offset;
    EXPECT_EQ(d.compressDatapos, 0) << offset;
    // A refusal text can be set although the configuration was read; configRead is what tells
    // whether the record may be used.
    EXPECT_EQ(d.refusal, "the archive range holds no 7z archive");
    EXPECT_TRUE(d.configRead);
  }
}

TEST_F(AppendedDataTest, ReaderLogsItsSizesAndTheRecord) {
  LogCapture log;
  Appended a;
  a.json = R"({"ProductName":"QLT","ReportUrl":"http://127.0.0.1:1/r","Channel":"1"})";
  AppendedData d = read(installer_test::writeInstaller(env, "setup.exe", a));
  EXPECT_TRUE(d.configRead);
  // The double spaces are part of the line: QDebug adds its own space after each text that already
  // ends in one.
  EXPECT_TRUE(log.contains("info: need space:  4096 archive size:  32 compressDatapos:  1008"))
      << log.lines().join("\n").toStdString();
  EXPECT_TRUE(log.contains("debug: reportUrl:  \"http://127.0.0.1:1/r\""));
  EXPECT_TRUE(log.contains("info: read Config   I18nNameMap=QMap() ProductName=\"QLT\""));
}

}  // namespace

namespace {

TEST(FileOperatorTest, ReadBytesRefusesNegativeAndOversizedCounts) {
  QByteArray data("abcdef");
  QBuffer buffer(&data);
  ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
  // The counts are negative, just above the limit, or far above it. 2^32 is among them because it
  // would become 0 if it were narrowed to 32 bits.
  for (qint64 n : {qint64(-1), std::numeric_limits<qint64>::min(), FileOperator::kMaxReadBytes + 1,
                   std::numeric_limits<qint64>::max(), qint64(1) << 32}) {
    EXPECT_TRUE(FileOperator::ReadBytes(buffer, n).isEmpty()) << n;
    // The position must not move, so a refused count leaves the device as it was for the next
    // read.
    EXPECT_EQ(buffer.pos(), 0) << n;
  }
  EXPECT_EQ(FileOperator::ReadBytes(buffer, 4), QByteArray("abcd"));
  // Only two bytes are left, and the result is filled with zeros to the length asked for. A caller
  // cannot tell a short read from the size.
  EXPECT_EQ(FileOperator::ReadBytes(buffer, 4), QByteArray("ef\0\0", 4));
}

}  // namespace
