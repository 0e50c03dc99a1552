// mkpatch and hpatchz end to end: patches rebuild the new file exactly, stay
// small for small changes, and every failure leaves no output behind.
#include "ProgramRun.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nr::test::builtProgram;
using nr::test::runProgram;
using nr::test::TempEnvTest;

std::string randomBytes(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = char(x >> 24);
  }
  return s;
}

void writeBytes(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), std::streamsize(data.size()));
}

QStringList q(std::initializer_list<std::string> items) {
  QStringList l;
  for (const auto& i : items) l << QString::fromStdString(i);
  return l;
}

// Runs mkpatch and hpatchz on the pair and checks the rebuilt file; returns
// the patch size.
uintmax_t roundTrip(const nr::test::TempEnv& env, const std::string& oldData, const std::string& newData) {
  const std::string a = env.path("a"), b = env.path("b"), p = env.path("p"), o = env.path("o");
  writeBytes(a, oldData);
  writeBytes(b, newData);
  auto made = runProgram(builtProgram("mkpatch"), q({a, b, p}));
  EXPECT_EQ(made.code, 0) << made.err;
  auto applied = runProgram(builtProgram("hpatchz"), q({a, p, o}));
  EXPECT_EQ(applied.code, 0) << applied.err;
  EXPECT_TRUE(nr::test::readFile(o) == newData) << "rebuilt file differs";
  return fs::exists(p) ? fs::file_size(p) : 0;
}

TEST_F(TempEnvTest, PatchesRebuildTheNewFileExactly) {
  const std::string base = randomBytes(200 << 10, 1);
  std::string scattered = base;
  for (size_t i = 500; i < scattered.size(); i += 997) scattered[i] = char(~scattered[i]);
  std::string moved = base.substr(0, 50000) + randomBytes(3000, 2) + base.substr(50000, 80000) + base.substr(140000);
  std::string zeros(1 << 20, '\0');
  std::string zerosEdited = zeros;
  zerosEdited[1000] = 'x';
  zerosEdited.replace(700000, 5, "hello");

  struct Case {
    const char* name;
    std::string oldData, newData;
    uintmax_t maxPatch;  // 0: no bound
  };
  const std::vector<Case> cases = {
      {"both empty", "", "", 200},
      {"from nothing", "", randomBytes(5000, 3), 0},
      {"to nothing", randomBytes(5000, 4), "", 200},
      {"identical", base, base, 200},
      {"one byte in every 997", base, scattered, base.size() / 20},
      {"insertion and deletion", base, moved, 8000},
      {"shorter than a block", "0123456789", "0123456789abcdefghij", 0},
      {"repetitive content", zeros, zerosEdited, 2000},
      {"unrelated", randomBytes(70000, 5), randomBytes(60000, 6), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uintmax_t size = roundTrip(env, c.oldData, c.newData);
    if (c.maxPatch) {
      EXPECT_LE(size, c.maxPatch);
    }
  }
}

TEST_F(TempEnvTest, OnePercentChangedIn64MiBGivesASmallPatch) {
  const size_t size = size_t(64) << 20;
  const std::string oldData = randomBytes(size, 7);
  std::string newData = oldData;
  // 64 runs of 10 KiB (1% of the file) rewritten, then a block inserted and
  // one removed, so that the rest of the file moves.
  const std::string noise = randomBytes(64 * 10240, 8);
  for (size_t r = 0; r < 64; ++r) newData.replace(r * (size / 64) + 4096, 10240, noise, r * 10240, 10240);
  newData.insert(size / 3, randomBytes(4096, 9));
  newData.erase(2 * size / 3, 4096);

  const uintmax_t patch = roundTrip(env, oldData, newData);
  EXPECT_GT(patch, 64u * 10240u);
  EXPECT_LT(patch, size / 50) << "patch of " << patch << " bytes";
}

TEST_F(TempEnvTest, FailuresLeaveNoOutput) {
  const std::string oldData = randomBytes(200 << 10, 10);
  std::string newData = oldData;
  newData.replace(1000, 3000, randomBytes(3000, 11));
  const std::string a = env.path("a"), b = env.path("b"), p = env.path("p");
  writeBytes(a, oldData);
  writeBytes(b, newData);
  ASSERT_EQ(runProgram(builtProgram("mkpatch"), q({a, b, p})).code, 0);
  const std::string patch = nr::test::readFile(p);
  ASSERT_GT(patch.size(), 3000u);

  std::string otherOld = oldData;
  otherOld[150000] ^= 1;
  std::string damaged = patch;
  damaged[patch.size() / 2] ^= 0x40;
  std::string badTrailer = patch;
  badTrailer.back() ^= 1;

  struct Case {
    const char* name;
    std::string oldData;  // written as the old file
    std::string patch;    // written as the patch file
    bool writeOld = true, writePatch = true;
  };
  const std::vector<Case> cases = {
      {"old file differs in one byte", otherOld, patch},
      {"old file of another size", oldData + "x", patch},
      {"old file missing", oldData, patch, false, true},
      {"patch missing", oldData, patch, true, false},
      {"patch empty", oldData, ""},
      {"patch cut inside its header", oldData, patch.substr(0, 30)},
      {"patch cut after its header", oldData, patch.substr(0, 64)},
      {"patch cut in half", oldData, patch.substr(0, patch.size() / 2)},
      {"patch without its last byte", oldData, patch.substr(0, patch.size() - 1)},
      {"patch with a damaged byte", oldData, damaged},
      {"patch with a damaged check sum", oldData, badTrailer},
      {"not a patch", oldData, randomBytes(5000, 12)},
  };
  const std::string outDir = env.makeDir("out");
  const std::string o = outDir + "/o";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string oldPath = env.path("case-old"), patchPath = env.path("case-patch");
    fs::remove(oldPath);
    fs::remove(patchPath);
    if (c.writeOld) writeBytes(oldPath, c.oldData);
    if (c.writePatch) writeBytes(patchPath, c.patch);
    writeBytes(o, "previous");
    auto run = runProgram(builtProgram("hpatchz"), q({oldPath, patchPath, o}));
    EXPECT_EQ(run.code, 1);
    EXPECT_FALSE(run.err.empty());
    EXPECT_EQ(nr::test::readFile(o), "previous");
    EXPECT_EQ(std::distance(fs::directory_iterator(outDir), fs::directory_iterator()), 1);
  }
  // Without an earlier output nothing appears at all.
  fs::remove(o);
  writeBytes(env.path("case-old"), otherOld);
  EXPECT_EQ(runProgram(builtProgram("hpatchz"), q({env.path("case-old"), p, o})).code, 1);
  EXPECT_TRUE(fs::is_empty(outDir));
  EXPECT_EQ(runProgram(builtProgram("hpatchz"), q({a, p})).code, 2);
  EXPECT_EQ(runProgram(builtProgram("mkpatch"), q({a, b})).code, 2);
}

TEST_F(TempEnvTest, AFullDiskLeavesNoOutput) {
  // A file-size limit makes every write past 32 KiB fail as on a full disk.
  const std::string oldData = randomBytes(1 << 20, 13);
  const std::string newData = randomBytes(1 << 20, 14);
  const std::string a = env.path("a"), b = env.path("b"), p = env.path("p");
  writeBytes(a, oldData);
  writeBytes(b, newData);
  ASSERT_EQ(runProgram(builtProgram("mkpatch"), q({a, b, p})).code, 0);
  const std::string outDir = env.makeDir("out");
  auto run = runProgram("/bin/sh", q({"-c", "ulimit -f 64; exec \"$0\" \"$@\"", builtProgram("hpatchz"), a, p,
                                      outDir + "/o"}));
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_TRUE(fs::is_empty(outDir));
  run = runProgram("/bin/sh", q({"-c", "ulimit -f 64; exec \"$0\" \"$@\"", builtProgram("mkpatch"), a, b,
                                 outDir + "/p"}));
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_TRUE(fs::is_empty(outDir));
}

}  // namespace
