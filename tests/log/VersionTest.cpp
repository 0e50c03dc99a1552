/*
 * Checks how version texts are parsed, printed and compared, and how versions are read from a
 * program file's stamp, from the running program and from the system. The value tests need no
 * files. The fixture tests work in a temporary environment, where a helper tool makes stamped
 * copies of a probe program that are read back here and, in one test, by the copy itself. For
 * files without a readable stamp the log is compared too, which requires the logger to be closed
 * before its file is read.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "Common/FileSystem.h"
#include "Common/Logger.h"
#include "Common/Version.h"
#include "LogTestSupport.h"
#include "ProbeRunner.h"
#include "nrtest/TempEnv.h"

namespace fs = std::filesystem;
using namespace Nerith::Common;
using ::testing::EndsWith;

namespace {

// Runs of digits are the numbers and whatever lies between them separates, a minus sign included:
// "release 2.10.0-beta3" gives 2, 10, 0 and 3. Missing numbers are 0 and a fifth is dropped. A
// number too large for a 32-bit int ends the parsing, so "3.99999999999.1" keeps the 3 but does
// not go on to the 1.
TEST(VersionTest, TextParsesIntoUpToFourNumbers) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "0.0.0.0"},
      {"no digits", "0.0.0.0"},
      {"1.2.3", "1.2.3.0"},
      {"release 2.10.0-beta3", "2.10.0.3"},
      {"1.2.3.4.5", "1.2.3.4"},
      {"-5", "5.0.0.0"},
      {"007.0008", "7.8.0.0"},
      {"3.99999999999.1", "3.0.0.0"},
      {"2147483647.1", "2147483647.1.0.0"},
      {"2147483648.1", "0.0.0.0"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(Version(std::string(text)).str(), expected) << text;
}

TEST(VersionTest, ComparisonIsByNumberMajorFirst) {
  const std::tuple<Version, Version, bool, bool> cases[] = {
      // a, b, a < b, a == b
      {Version("1.2"), Version("1.2.0.1"), true, false},
      {Version("1.2"), Version("1.2.0.0"), false, true},
      {Version("1.9"), Version("1.10"), true, false},
      {Version("2.0"), Version("1.99.99.99"), false, false},
      {Version(1, -1), Version(1, 0), true, false},
      {Version(), Version("nothing"), false, true},
  };
  for (const auto& [a, b, less, equal] : cases) {
    EXPECT_EQ(a < b, less) << a.str() << " < " << b.str();
    EXPECT_EQ(a == b, equal) << a.str() << " == " << b.str();
    // Equal versions must not be less in either direction, or sorting and ordered containers would
    // misbehave.
    if (equal) {
      EXPECT_FALSE(b < a);
    }
  }
}

TEST(VersionTest, CopiesMovesAndNegativeNumbers) {
  Version v(1, -2, 3, 4);
  // Numbers given to the constructor keep their sign, whereas a text such as "-5" reads as 5.
  EXPECT_EQ(v.str(), "1.-2.3.4");
  Version copy = v;
  EXPECT_TRUE(copy == v);
  Version moved = std::move(copy);
  EXPECT_EQ(moved.major(), 1);
  EXPECT_EQ(moved.minor(), -2);
  EXPECT_EQ(copy.str(), "0.0.0.0");  // moved from: reads as zero, may be assigned
  copy = Version(9);
  EXPECT_EQ(copy.build(), 0);
  EXPECT_EQ(copy.str(), "9.0.0.0");
}

class FileVersionTest : public nr::test::TempEnvTest {
 protected:
  // Also runs in tests that never started the logger, and after errorLines has already closed it,
  // so ExitLogger must tolerate both.
  void TearDown() override { Log::ExitLogger(); }
  // The first argument becomes the file version and the second the product version. The output
  // path is fixed, so a second call in one test would write to the same file. A failed restamp is
  // only recorded, and the path is returned all the same.
  std::string stampedCopy(const std::string& version, const std::string& product) {
    std::string out = env.makeDir("bin") + "/stamped";
    probe::Result r = probe::run(probe::built("nr-version"),
                                 {"--restamp", probe::built("common_probe"), out, version, product});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return out;
  }
  std::vector<std::string> errorLines() {
    // Closing the logger first completes the file; whatever is logged after this call is not in
    // the result.
    Log::ExitLogger();
    std::vector<std::string> out;
    for (const logtest::Line& l :
         logtest::parse(nr::test::readFile(env.path("logs/") + FileSystem::GetAppFileName() + ".log")))
      if (l.level == "error") out.push_back(l.message);
    return out;
  }
};

TEST_F(FileVersionTest, AStampedFileReportsItsProductVersion) {
  EXPECT_EQ(GetAppVersion().str(), "5.6.7.8");  // file version 1.2.3.4
  EXPECT_EQ(GetFileVersion(probe::built("common_probe")).str(), "3.1.4.1");
  // The two versions differ so that a mix-up of file version and product version shows.
  std::string copy = stampedCopy("2.0.0.0", "4.3.2.1");
  EXPECT_EQ(GetFileVersion(copy).str(), "4.3.2.1");
  EXPECT_EQ(probe::run(probe::built("nr-version"), {"--file-version", copy}).out, "2.0.0.0\n");
  // The copy runs and reads its own new version.
  probe::Result r = probe::run(copy, {"app-version"}, {"LD_LIBRARY_PATH=" + nr::test::binDir()});
  EXPECT_EQ(r.out, "4.3.2.1\n") << r.err;
  EXPECT_EQ(GetFileVersion(probe::built("libNRCommon.so")).str(), "1.0.0.0");
}

TEST_F(FileVersionTest, FilesWithoutAStampGiveZeroAndAnErrorLine) {
  Log::InitializeLogger(env.path("logs"), LogLevel::INFO);
  std::string text = env.writeFile("notes.txt", "1.2.3.4");
  std::string foreign = env.path("true");
  fs::copy_file("/bin/true", foreign);
  std::string malformed = stampedCopy("1.0", "1.0");
  {
    // Shrink the description size the note declares.
    std::string bytes = nr::test::readFile(malformed);
    // The length 12 is given because the header contains zero bytes, at which a plain C string
    // would end.
    const std::string head = std::string("\x07\0\0\0\x10\0\0\0\x01\0\x52\x4e", 12) + "Nerith";
    size_t at = bytes.find(head);
    ASSERT_NE(at, std::string::npos);
    // Offset 4 is the low byte of the declared size: 16 becomes 12 while the file keeps its
    // length.
    bytes[at + 4] = 0x0c;
    // The temporary stream closes at the end of this statement, so the changed bytes are on disk
    // before the file is read.
    std::ofstream(malformed, std::ios::binary | std::ios::trunc) << bytes;
  }
  // The order of the cases is also the order of the expected log lines, which are matched by index
  // below.
  const std::pair<std::string, std::string> cases[] = {
      {"", "The path is empty or the file doesn't exist: path="},
      {env.path("missing.exe"), "The path is empty or the file doesn't exist: path=" + env.path("missing.exe")},
      {env.path(""), "The path is empty or the file doesn't exist: path=" + env.path("")},
      {text, "Failed to get the size of the file version info. Path = " + text},
      {foreign, "Failed to get the size of the file version info. Path = " + foreign},
      {malformed, "Failed to query the version. Path = " + malformed},
  };
  for (const auto& [path, line] : cases) EXPECT_EQ(GetFileVersion(path).str(), "0.0.0.0") << path;
  std::vector<std::string> lines = errorLines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], EndsWith("[Nerith::Common::GetFileVersion]" + cases[i].second));
  }
}

TEST_F(FileVersionTest, AStatusThatCannotBeReadThrows) {
  // Two links that point at each other never resolve. That is an error other than "not found", so
  // it comes out as an exception and not as version 0.0.0.0.
  fs::create_symlink(env.path("loop-b"), env.path("loop-a"));
  fs::create_symlink(env.path("loop-a"), env.path("loop-b"));
  EXPECT_THROW(GetFileVersion(env.path("loop-a")), fs::filesystem_error);
}

TEST_F(FileVersionTest, SystemVersionHasADefaultThatTheMachineStateOverrides) {
  EXPECT_EQ(GetSystemVersion().str(), "10.0.19045.0");
  env.writeFile("platform/system/osversion", "6.1.7601\n");
  // The file was written after the first call, so the version has to be read afresh each time; a
  // cached value would fail here.
  EXPECT_EQ(GetSystemVersion().str(), "6.1.7601.0");
}

}  // namespace
