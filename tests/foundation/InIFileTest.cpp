#include "Common/FileSystem.h"
#include "Common/InIFile.h"
#include "Common/Logger.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using Nerith::Common::InIFile;
using nr::test::readFile;

class InIFileTest : public nr::test::TempEnvTest {};

// Field escapes of the case files: \n \r \t \\ and \xHH; any other backslash
// stays as it is.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[i + 1];
    if (c == 'n') out += '\n';
    else if (c == 'r') out += '\r';
    else if (c == 't') out += '\t';
    else if (c == '\\') out += '\\';
    else if (c == 'x' && i + 3 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
      i += 2;
    } else {
      out += '\\';
      continue;
    }
    ++i;
  }
  return out;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> f;
  std::string cur;
  std::istringstream in(line);
  while (std::getline(in, cur, '\t')) f.push_back(unescape(cur));
  if (!line.empty() && line.back() == '\t') f.push_back("");
  return f;
}

bool exists(const std::string& p) { return fs::exists(p); }

// Every case in the case folder: NAME.in is the file before (none: no file),
// NAME.ops the operations one a line ("set S K V", "refuse S K V" for a set
// that must fail, "get S K EXPECTED",
// "read", "write", "disk CONTENT" replacing the file behind the object's
// back, "remove" deleting it), NAME.out the exact bytes afterwards.
TEST_F(InIFileTest, GoldenFiles) {
  int cases = 0;
  for (const auto& entry : fs::directory_iterator(NR_INI_CASES)) {
    if (entry.path().extension() != ".ops") continue;
    ++cases;
    const std::string name = entry.path().stem().string();
    SCOPED_TRACE(name);
    const std::string base = (entry.path().parent_path() / name).string();
    const std::string file = env.path(name + "/config.ini");
    env.makeDir(name);
    if (exists(base + ".in")) env.writeFile(name + "/config.ini", readFile(base + ".in"));

    InIFile ini(file);
    std::ifstream ops(entry.path());
    std::string line;
    while (std::getline(ops, line)) {
      std::vector<std::string> f = fields(line);
      ASSERT_FALSE(f.empty());
      if (f[0] == "set" && f.size() == 4) {
        EXPECT_TRUE(ini.set(f[1], f[2], f[3])) << line;
      } else if (f[0] == "refuse" && f.size() == 4) {
        EXPECT_FALSE(ini.set(f[1], f[2], f[3])) << line;
        EXPECT_FALSE(ini.hasKey(f[1], f[2])) << line;
      } else if (f[0] == "get" && f.size() == 4) {
        EXPECT_EQ(ini.get(f[1], f[2]), f[3]) << line;
        EXPECT_TRUE(ini.hasKey(f[1], f[2])) << line;
        EXPECT_TRUE(ini.hasSection(f[1])) << line;
      } else if (f[0] == "read") {
        ini.read();
      } else if (f[0] == "write") {
        EXPECT_TRUE(ini.write());
      } else if (f[0] == "disk" && f.size() == 2) {
        env.writeFile(name + "/config.ini", f[1]);
      } else if (f[0] == "remove") {
        fs::remove(file);
      } else {
        FAIL() << "bad operation: " << line;
      }
    }
    EXPECT_EQ(readFile(file), readFile(base + ".out"));
    // Nothing but the file itself is left in its folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(env.path(name)), fs::directory_iterator()), 1);
  }
  EXPECT_GE(cases, 10);
}

// What set accepts is written so that it reads back the same; what could not
// be is refused, logged, and never reaches memory or the file.
TEST_F(InIFileTest, SetRefusesWhatWouldNotReadBackAndTheRestRoundTrips) {
  struct Row {
    std::string section, key, value;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"s", "plain", "v", true},
      {"s", "semi;inside", "a;b ; c", true},
      {"s", "br[ack]et", "[x]", true},
      {"s", "#hash", "=lead = and trail=", true},
      {"s", "back\\slash", "ends\\", true},
      {"s", "tab\tinside", "x\ty", true},
      {"s", "utf8 \xC3\xA9", "\xE2\x82\xAC", true},
      {"s", "", "empty key", true},
      {"[odd] name", "k", "v", true},
      {"s", "cr\rkey", "v", false},
      {"s", "lf\nkey", "v", false},
      {"s", "k1", "line\nbreak", false},
      {"s", "k2", "carriage\rreturn", false},
      {"s", "k3", std::string("nul\0", 4), false},
      {"s", "a=b", "v", false},
      {"s", "a\\=b", "v", false},
      {"s", ";comment", "v", false},
      {"s", "  ;comment", "v", false},
      {"s", "[header]", "v", false},
      {"s", "trailing\\", "v", false},
      {"sec;tion", "k", "v", false},
      {"sec\ntion", "k", "v", false},
  };
  const std::string before = "[s]\r\nold=1";
  std::string file = env.writeFile("rt/config.ini", before);
  Nerith::Common::Log::InitializeLogger(env.path("logs"), Nerith::Common::LogLevel::TRACE);
  InIFile ini(file);
  size_t refused = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.section + "|" + row.key + "|" + row.value));
    EXPECT_EQ(ini.set(row.section, row.key, row.value), row.accepted);
    if (!row.accepted) ++refused;
  }
  Nerith::Common::Log::ExitLogger();
  const std::string log =
      readFile(env.path("logs/" + Nerith::Common::FileSystem::GetAppFileName() + ".log"));
  size_t lines = 0;
  for (size_t pos = 0; (pos = log.find("Refused to set", pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, refused);
  EXPECT_NE(log.find("[error]"), std::string::npos);

  ASSERT_TRUE(ini.write());
  InIFile back(file);
  EXPECT_EQ(back.get("s", "old"), "1");
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.section + "|" + row.key + "|" + row.value));
    if (row.accepted) {
      EXPECT_TRUE(back.hasKey(row.section, row.key));
      EXPECT_EQ(back.get(row.section, row.key), row.value);
    } else {
      EXPECT_FALSE(back.hasKey(row.section, row.key));
    }
  }
  // Only refused sets: the file is written back byte for byte.
  InIFile again(file);
  const std::string written = readFile(file);
  EXPECT_FALSE(again.set("s", "x=y", "v"));
  EXPECT_FALSE(again.set("s", "old", "2\r\n[t]"));
  ASSERT_TRUE(again.write());
  EXPECT_EQ(readFile(file), written);
  EXPECT_EQ(InIFile(file).get("s", "old"), "1");
}

TEST_F(InIFileTest, ReadReportsMissingAndEmptyFiles) {
  InIFile missing(env.path("none.ini"));
  EXPECT_FALSE(missing.read());
  EXPECT_EQ(missing.get("general", "channel"), "");
  EXPECT_FALSE(missing.hasSection("general"));

  InIFile empty(env.writeFile("empty.ini", ""));
  EXPECT_TRUE(empty.read());
  EXPECT_FALSE(empty.hasSection(""));

  InIFile ini(env.writeFile("a.ini", "[General]\nchannel=1\n"));
  EXPECT_EQ(ini.get(" GENERAL\t", "Channel "), "1");
  EXPECT_FALSE(ini.hasKey("general", "cps"));
  ini.set("general", "cps", "2");
  EXPECT_TRUE(ini.read());  // memory is replaced by the file
  EXPECT_FALSE(ini.hasKey("general", "cps"));
}

TEST_F(InIFileTest, EmptyPathReadsAndWritesNothing) {
  InIFile ini{fs::path()};
  ini.set("s", "k", "v");
  EXPECT_FALSE(ini.read());
  ini.set("s", "k", "v");
  EXPECT_FALSE(ini.write());
}

TEST_F(InIFileTest, UnreadableTargetsAreLeftAlone) {
  // A folder in place of the file cannot be read: write refuses to merge.
  env.makeDir("dir.ini/inside");
  InIFile dir(env.path("dir.ini"));
  EXPECT_FALSE(dir.read());
  dir.set("s", "k", "v");
  EXPECT_FALSE(dir.write());
  EXPECT_TRUE(fs::is_directory(env.path("dir.ini/inside")));

  // A missing folder: nothing is created.
  InIFile nofolder(env.path("missing/config.ini"));
  nofolder.set("s", "k", "v");
  EXPECT_FALSE(nofolder.write());
  EXPECT_FALSE(exists(env.path("missing")));
}

TEST_F(InIFileTest, StatusErrorsOtherThanAbsenceThrow) {
  fs::create_symlink("loop", env.path("loop"));
  InIFile ini(env.path("loop/config.ini"));
  ini.set("s", "k", "v");
  try {
    ini.write();
    FAIL() << "no error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.path1(), fs::path(env.path("loop/config.ini")));
    EXPECT_NE(std::string(e.what()).find("exists"), std::string::npos) << e.what();
  }
}

// A write that fails part-way (a full disk) leaves the old file whole and
// reports the failure.
TEST_F(InIFileTest, FailedWriteKeepsTheOldFile) {
  const std::string before = "[General]\r\nchannel=1\r\n";
  std::string file = env.writeFile("cfg/config.ini", before);
  InIFile ini(file);
  ini.set("general", "big", std::string(4096, 'x'));

  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool ok = ini.write();
  ::setrlimit(RLIMIT_FSIZE, &old);

  EXPECT_FALSE(ok);
  EXPECT_EQ(readFile(file), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(env.path("cfg")), fs::directory_iterator()), 1);
  // The same write succeeds once there is room.
  EXPECT_TRUE(ini.write());
  EXPECT_EQ(readFile(file), before + "big=" + std::string(4096, 'x') + "\r\n");
}

TEST_F(InIFileTest, WriteKeepsModeAndFollowsLinks) {
  std::string real = env.writeFile("real/config.ini", "[s]\nk=1\n");
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  env.makeDir("game");
  fs::create_symlink(real, env.path("game/config.ini"));
  InIFile ini(env.path("game/config.ini"));
  EXPECT_EQ(ini.get("s", "k"), "1");
  ini.set("s", "k", "2");
  ASSERT_TRUE(ini.write());
  EXPECT_TRUE(fs::is_symlink(env.path("game/config.ini")));
  EXPECT_EQ(readFile(real), "[s]\r\nk=2\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
