// mkpatch and hpatchz end to end: patches rebuild the new file exactly, stay
// small for small changes, and every failure leaves no output behind.
#include "ProgramRun.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QThread>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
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

// Xorshift generator: the same seed gives the same bytes on every run, so size bounds and failures
// repeat exactly. The state must not be zero, because shifts and xors would keep it zero for good;
// the added 1 keeps seed 0 usable. The output has no pattern a patch could shorten, so bytes
// absent from the old file have to travel in the patch.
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
  // The stream is a temporary that ends with this statement, which flushes and closes the file
  // before a program is started on it.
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
  // The names are fixed, so a later call in the same test overwrites the earlier files, and
  // hpatchz then has to replace an output that already exists.
  const std::string a = env.path("a"), b = env.path("b"), p = env.path("p"), o = env.path("o");
  writeBytes(a, oldData);
  writeBytes(b, newData);
  auto made = runProgram(builtProgram("mkpatch"), q({a, b, p}));
  EXPECT_EQ(made.code, 0) << made.err;
  auto applied = runProgram(builtProgram("hpatchz"), q({a, p, o}));
  EXPECT_EQ(applied.code, 0) << applied.err;
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both strings on a mismatch, up to 64
  // MiB of binary data each.
  EXPECT_TRUE(nr::test::readFile(o) == newData) << "rebuilt file differs";
  // file_size throws when the file is absent, so a failed mkpatch yields 0 here and the failure
  // stays with the checks above.
  return fs::exists(p) ? fs::file_size(p) : 0;
}

TEST_F(TempEnvTest, PatchesRebuildTheNewFileExactly) {
  const std::string base = randomBytes(200 << 10, 1);
  std::string scattered = base;
  // Inverting a byte always changes it. In 204800 bytes this touches 205 places, so the bound of
  // 10240 bytes used below leaves about 50 bytes of patch per change.
  for (size_t i = 500; i < scattered.size(); i += 997) scattered[i] = char(~scattered[i]);
  // Keeps bytes 0 to 49999, inserts 3000 new ones, keeps 50000 to 129999 and drops the 10000
  // before 140000. Only the 3000 inserted bytes are new, so a bound of 8000 holds only if the
  // shifted parts are found again in the old file.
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
    // Called even for cases without a bound, because the exact rebuild is checked inside.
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
  // Each of the 64 stretches of 1 MiB gets its own 10240 bytes of noise, 4096 bytes after its
  // start. Neither the insertion nor the removal below falls into one of these runs, so all 655360
  // noise bytes are in the new file.
  for (size_t r = 0; r < 64; ++r) newData.replace(r * (size / 64) + 4096, 10240, noise, r * 10240, 10240);
  newData.insert(size / 3, randomBytes(4096, 9));
  // The removal undoes the 4096 bytes of growth, so the new file is 64 MiB again and the data
  // between the two points sits 4096 bytes later than in the old file.
  newData.erase(2 * size / 3, 4096);

  const uintmax_t patch = roundTrip(env, oldData, newData);
  // The noise is random and cannot be stored in less than its 655360 bytes; a smaller patch would
  // mean the test data is not what it should be. The upper bound is 1342177 bytes, about twice the
  // noise.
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
  // The 3000 replaced bytes are random and must be in the patch. This size also makes the cuts at
  // 30 and 64 bytes below real cuts, and puts the middle byte well past the header.
  ASSERT_GT(patch.size(), 3000u);

  std::string otherOld = oldData;
  // Byte 150000 lies outside the replaced range 1000 to 3999 and the size stays the same, so only
  // a look at the old file's content can reveal the difference.
  otherOld[150000] ^= 1;
  std::string damaged = patch;
  damaged[patch.size() / 2] ^= 0x40;
  std::string badTrailer = patch;
  // The patch ends with its check sum, so this leaves the header and the operations intact.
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
  // The output gets a folder of its own, so that counting its entries also reveals a forgotten
  // temporary file.
  const std::string outDir = env.makeDir("out");
  const std::string o = outDir + "/o";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string oldPath = env.path("case-old"), patchPath = env.path("case-patch");
    // Files of the previous case would otherwise still be there, and the cases with a missing file
    // would find one.
    fs::remove(oldPath);
    fs::remove(patchPath);
    if (c.writeOld) writeBytes(oldPath, c.oldData);
    if (c.writePatch) writeBytes(patchPath, c.patch);
    // Written anew for each case: a failed run must leave an earlier output as it was, neither
    // emptied nor removed.
    writeBytes(o, "previous");
    auto run = runProgram(builtProgram("hpatchz"), q({oldPath, patchPath, o}));
    EXPECT_EQ(run.code, 1);
    EXPECT_FALSE(run.err.empty());
    EXPECT_EQ(nr::test::readFile(o), "previous");
    // The single entry is the earlier output itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(outDir), fs::directory_iterator()), 1);
  }
  // Without an earlier output nothing appears at all.
  fs::remove(o);
  writeBytes(env.path("case-old"), otherOld);
  // The patch is intact here and only the old file is wrong.
  EXPECT_EQ(runProgram(builtProgram("hpatchz"), q({env.path("case-old"), p, o})).code, 1);
  EXPECT_TRUE(fs::is_empty(outDir));
  // Wrong usage ends with 2, which sets it apart from the 1 of a run that failed.
  EXPECT_EQ(runProgram(builtProgram("hpatchz"), q({a, p})).code, 2);
  EXPECT_EQ(runProgram(builtProgram("mkpatch"), q({a, b})).code, 2);
}

TEST_F(TempEnvTest, AFullDiskLeavesNoOutput) {
  // A file-size limit makes every write past 32 KiB fail as on a full disk.
  const std::string oldData = randomBytes(1 << 20, 13);
  // Unrelated to the old data, so both the patch and the rebuilt file come to about 1 MiB and each
  // tool runs into the limit.
  const std::string newData = randomBytes(1 << 20, 14);
  const std::string a = env.path("a"), b = env.path("b"), p = env.path("p");
  writeBytes(a, oldData);
  writeBytes(b, newData);
  ASSERT_EQ(runProgram(builtProgram("mkpatch"), q({a, b, p})).code, 0);
  const std::string outDir = env.makeDir("out");
  // ulimit -f counts blocks of 512 bytes: 64 of them are 32768 bytes. The shell receives the tool
  // as $0 and its arguments as $@, and exec puts the tool in the shell's place, so the exit code
  // is the tool's own. Passing the limit raises SIGXFSZ, which ends a process by default, so an
  // ordinary exit needs the tool to ignore or handle it.
  auto run = runProgram("/bin/sh", q({"-c", "ulimit -f 64; exec \"$0\" \"$@\"", builtProgram("hpatchz"), a, p,
                                      outDir + "/o"}));
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_TRUE(fs::is_empty(outDir));
  run = runProgram("/bin/sh", q({"-c", "ulimit -f 64; exec \"$0\" \"$@\"", builtProgram("mkpatch"), a, b,
                                 outDir + "/p"}));
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_TRUE(fs::is_empty(outDir));
}

// A patch of the format written by hand: its header with the given sizes
// and digests, the operations, the end mark and the check sum.
std::string handPatch(uint64_t oldSize, const std::string& oldMd5, uint64_t newSize, const std::string& ops) {
  std::string p = "NRHPATCH";
  // The length is given because the literal contains zero bytes; without it the string would end
  // after the first byte.
  p += std::string("\x01\0\0\0\0\0\0\0", 8);
  // Lowest byte first: 65536 becomes 00 00 01 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) p += char(oldSize >> (8 * i));
  p += oldMd5;
  for (int i = 0; i < 8; ++i) p += char(newSize >> (8 * i));
  p += std::string(16, '\0');
  p += ops;
  p += '\0';
  // The check sum covers everything before it and is correct, so a refusal of such a patch comes
  // from what it claims and not from damage.
  return p + QCryptographicHash::hash(QByteArray::fromStdString(p), QCryptographicHash::Md5).toStdString();
}

// Seven bits per byte, lowest first, with the top bit set on all bytes but the last. 65536 becomes
// 80 80 04, and 0 is a single zero byte.
std::string varint(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s += char(v | 0x80);
    v >>= 7;
  }
  return s + char(v);
}

// A copy bomb: a few KiB of operations that copy OLD over and over, with a
// header that claims far more output than any file of the game has.
TEST_F(TempEnvTest, OutputPastTheBoundIsRefusedBeforeAByteIsWritten) {
  const std::string oldData = randomBytes(64 << 10, 20);
  const std::string a = env.path("a"), p = env.path("p"), outDir = env.makeDir("out"), o = outDir + "/o";
  writeBytes(a, oldData);
  std::string ops;
  // Each operation takes 5 bytes and yields 65536, so 2000 bytes of operations stand for 26214400
  // bytes of output.
  for (int i = 0; i < 400; ++i) ops += char(1) + varint(0) + varint(oldData.size());
  const std::string md5 = QCryptographicHash::hash(QByteArray::fromStdString(oldData), QCryptographicHash::Md5).toStdString();
  struct Case {
    const char* name;
    uint64_t claimed;
    std::vector<std::string> options;
  };
  // The first claim matches what the operations really yield, so only the given bound can refuse
  // it. In the last case 16 times OLD is just 1 MiB, so the claim is one byte past the larger of
  // the two figures.
  const std::vector<Case> cases = {
      {"over the given bound", 400 * oldData.size(), {"--max-size", std::to_string(oldData.size())}},
      {"without a bound, 2^62 bytes", uint64_t(1) << 62, {}},
      {"without a bound, past 1 GiB and 16 times OLD", (uint64_t(1) << 30) + 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(p, handPatch(oldData.size(), md5, c.claimed, ops));
    // 65536 blocks of 512 bytes are 32 MiB, more than the 25 MiB the operations yield, so the
    // limit does not cause the expected failure. The message checked below confirms that the bound
    // did.
    QStringList args = {"-c", "ulimit -f 65536; exec \"$0\" \"$@\"", QString::fromStdString(builtProgram("hpatchz"))};
    for (const auto& opt : c.options) args << QString::fromStdString(opt);
    args << QString::fromStdString(a) << QString::fromStdString(p) << QString::fromStdString(o);
    // The file-size limit only keeps a tool without a bound from filling the disk.
    auto run = runProgram("/bin/sh", args);
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_NE(run.err.find("more than the bound"), std::string::npos) << run.err;
    EXPECT_TRUE(fs::is_empty(outDir));
  }
  // An honest patch within its bound: exactly the new file's size passes.
  const std::string b = env.path("b");
  // "changed" replaces seven bytes, so the size stays 65536: a bound of 65535 must refuse the
  // patch and 65536 must let it pass.
  const std::string newData = oldData.substr(0, 30000) + "changed" + oldData.substr(30007);
  writeBytes(b, newData);
  ASSERT_EQ(runProgram(builtProgram("mkpatch"), q({a, b, p})).code, 0);
  auto small = runProgram(builtProgram("hpatchz"), q({"--max-size", std::to_string(newData.size() - 1), a, p, o}));
  EXPECT_EQ(small.code, 1);
  EXPECT_TRUE(fs::is_empty(outDir));
  auto exact = runProgram(builtProgram("hpatchz"), q({"--max-size", std::to_string(newData.size()), a, p, o}));
  EXPECT_EQ(exact.code, 0) << exact.err;
  EXPECT_TRUE(nr::test::readFile(o) == newData);
  EXPECT_EQ(runProgram(builtProgram("hpatchz"), q({"--max-size", "x", a, p, o})).code, 2);
  auto help = runProgram(builtProgram("hpatchz"), q({"--help"}));
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("--max-size"), std::string::npos);
}

// A run held after its first operation (NR_HPATCHZ_PAUSE): what another
// program or a stop does to it then.
class HeldPatch : public TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    oldData = randomBytes(300 << 10, 30);
    newData = oldData;
    newData.replace(1000, 50, std::string(50, 'n'));
    a = env.path("a");
    p = env.path("p");
    outDir = env.makeDir("out");
    writeBytes(a, oldData);
    writeBytes(env.path("b"), newData);
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a valid
    // patch.
    ASSERT_EQ(runProgram(builtProgram("mkpatch"), q({a, env.path("b"), p})).code, 0);
    hook = env.path("hook");
  }
  // Starts the tool and waits until it holds; the name of its temporary file.
  std::string startHeld(QProcess& process) {
    // Starts from the test's own environment, so that the hook variable is an addition and the
    // tool keeps everything else it inherits.
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("NR_HPATCHZ_PAUSE", QString::fromStdString(hook));
    process.setProcessEnvironment(e);
    process.start(QString::fromStdString(builtProgram("hpatchz")), q({a, p, outDir + "/o"}));
    EXPECT_TRUE(process.waitForStarted(30000));
    QElapsedTimer t;
    t.start();
    while (!fs::exists(hook + ".paused") && t.elapsed() < 60000) QThread::msleep(5);
    // If the tool never holds, the wait ends after 60 seconds; callers check for an empty name
    // before they go on.
    return nr::test::readFile(hook + ".paused");
  }
  // oldData and newData are the expected contents; the others are paths, and hook is only a prefix
  // for the two signal files.
  std::string oldData, newData, a, p, outDir, hook;
};

// OLD cut short while the tool applies the patch: a clear error, no signal,
// and nothing left in the output folder.
TEST_F(HeldPatch, AnOldFileShortenedMeanwhileEndsWithAnError) {
  QProcess process;
  const std::string tmp = startHeld(process);
  ASSERT_FALSE(tmp.empty());
  EXPECT_TRUE(fs::exists(outDir + "/" + tmp));
  // Must happen before the .go file exists, or the tool could finish first. With 500 bytes left,
  // even the data just before the change at byte 1000 is gone.
  fs::resize_file(a, 500);
  writeBytes(hook + ".go", "");
  ASSERT_TRUE(process.waitForFinished(60000));
  // Reading a mapped file past its new end raises SIGBUS, and Qt reports a death by signal as
  // CrashExit.
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 1);
  const std::string err = process.readAllStandardError().toStdString();
  EXPECT_NE(err.find("became shorter"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_empty(outDir));
}

// A stop (SIGTERM, as the launcher pauses a job) removes the temporary file.
TEST_F(HeldPatch, AStopRemovesTheTemporaryFile) {
  QProcess process;
  const std::string tmp = startHeld(process);
  ASSERT_FALSE(tmp.empty());
  EXPECT_TRUE(fs::exists(outDir + "/" + tmp));
  ::kill(pid_t(process.processId()), SIGTERM);
  ASSERT_TRUE(process.waitForFinished(60000));
  // SIGTERM left to its default action would show up as CrashExit, so this proves that the tool
  // caught it and ended by itself. No .go file exists yet, so the tool was still holding when the
  // signal came.
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 1);
  EXPECT_TRUE(fs::is_empty(outDir));
  // Let go, the same run makes the file.
  fs::remove(hook + ".paused");
  // In place before the start, so the second run need not wait. The old .paused file had to go
  // first, or startHeld would take it for the new run's.
  writeBytes(hook + ".go", "");
  QProcess again;
  startHeld(again);
  ASSERT_TRUE(again.waitForFinished(60000));
  EXPECT_EQ(again.exitCode(), 0) << again.readAllStandardError().toStdString();
  EXPECT_TRUE(nr::test::readFile(outDir + "/o") == newData);
}

// With --root no name reaches through a link: not to read, not to write.
TEST_F(TempEnvTest, NamesBelowARootNeverFollowALink) {
  const std::string root = env.makeDir("game"), outside = env.makeDir("outside");
  const std::string oldData = randomBytes(40 << 10, 40);
  std::string newData = oldData;
  newData[100] ^= 1;
  // Both folders get the same valid old file, and the patch is copied too, so a run that followed
  // the link would succeed. Only the rule about links can make it fail.
  writeBytes(outside + "/f", oldData);
  writeBytes(root + "/f", oldData);
  writeBytes(env.path("new"), newData);
  ASSERT_EQ(runProgram(builtProgram("mkpatch"), q({root + "/f", env.path("new"), root + "/f.hdiff"})).code, 0);
  fs::copy_file(root + "/f.hdiff", outside + "/f.hdiff");
  fs::create_directory_symlink(outside, root + "/saves");
  writeBytes(outside + "/keep", "user's");
  fs::create_symlink(outside + "/keep", root + "/out");
  const std::string tool = builtProgram("hpatchz");
  auto through = runProgram(tool, q({"--root", root, "saves/f", "saves/f.hdiff", "saves/f.new"}));
  EXPECT_EQ(through.code, 1);
  EXPECT_NE(through.err.find("a link is in the way"), std::string::npos) << through.err;
  // Here both inputs are proper files and only the output name is a link. It must be neither
  // written through nor replaced by a new file.
  auto overLink = runProgram(tool, q({"--root", root, "f", "f.hdiff", "out"}));
  EXPECT_EQ(overLink.code, 1);
  EXPECT_EQ(nr::test::readFile(outside + "/keep"), "user's");
  EXPECT_TRUE(fs::is_symlink(root + "/out"));
  // This name leaves the root by its dots, with no link involved.
  EXPECT_EQ(runProgram(tool, q({"--root", root, "../outside/f", "f.hdiff", "x"})).code, 1);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before the comparison.
  // An f.new or a temporary file in this list would mean that a run wrote through the link.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f", "f.hdiff", "keep"}));
  auto inside = runProgram(tool, q({"--root", root, "f", "f.hdiff", "f.new"}));
  EXPECT_EQ(inside.code, 0) << inside.err;
  EXPECT_TRUE(nr::test::readFile(root + "/f.new") == newData);
  // The five are f, f.hdiff, saves, out and f.new; the refused runs left neither x nor a temporary
  // file.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 5);
}

}  // namespace
