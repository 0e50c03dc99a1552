/*
 * Checks the memory-mapped file and the file helpers around it: opening, resizing, copying,
 * replacing, temporary files, folder creation, listing and zero filling. Results are compared with
 * what the system itself reports for the path, so a wrong size in the object and a wrong size on
 * disk both show. Several tests make an operation fail on purpose, through a size limit, an
 * environment switch or a folder in place of a file, and then check that the old contents and
 * mapping are still usable. The log capture of the fixture lets them check the message of a
 * failure too.
 */
#include "Core/EngineLog.h"
#include "Core/MappedFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "EngineLogCapture.h"
#include "nrtest/TempEnv.h"

using namespace mapstore;
using kvcore::g_logged;
using kvcore::logged;

namespace {



// A path that cannot be examined gives the largest 64-bit value, which keeps a missing file apart
// from an empty one.
uint64_t sizeOnDisk(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : uint64_t(-1);
}

bool allZero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// Returns names relative to dir, with "/" after folders. A set makes the result independent of the
// order of the listing. The + 1 skips the separator, so dir must be given without a trailing one.
std::set<std::string> entries(const std::string& dir, int types) {
  std::set<std::string> seen;
  listFolder(dir, types, [&](const Path& path, WalkType type) {
    seen.insert(path.substr(dir.size() + 1) + (type == kWalkFolders ? "/" : ""));
  });
  return seen;
}

std::string ownExecutable() {
  char buffer[4096];
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

class MappedFileTest : public nr::test::TempEnvTest {
 protected:
  kvcore::EngineLogCapture logCapture;
  // Expected sizes are multiples of the real page size and hold on systems with larger pages.
  const uint64_t page = pageSize();
};

}  // namespace

TEST_F(MappedFileTest, NewFileBecomesOneZeroPageMapped) {
  const std::string path = env.path("fresh.dat");
  MemoryFile file(path);
  ASSERT_TRUE(file.isValid());
  EXPECT_EQ(file.size(), page);
  EXPECT_EQ(sizeOnDisk(path), page);
  EXPECT_TRUE(allZero(file.memory(), file.size()));
  EXPECT_TRUE(logged("open: open fd["));
}

TEST_F(MappedFileTest, ExistingLengthsAreRoundedUpToWholePages) {
  // With 4096-byte pages, page + 904 is 5000 bytes and becomes 8192; a length that is already
  // whole, 2 * page, stays as it is.
  struct Case {
    uint64_t length, mapped;
  } cases[] = {{1, page}, {page - 1, page}, {page + 904, 2 * page}, {2 * page, 2 * page}};
  for (const auto& c : cases) {
    // Rewrites the same path each round; the mapping of the round before is gone by then, as it
    // ended with the loop body.
    const std::string path = env.writeFile("sized.dat", std::string(size_t(c.length), 'x'));
    MemoryFile file(path);
    ASSERT_TRUE(file.isValid()) << c.length;
    EXPECT_EQ(file.size(), c.mapped) << c.length;
    EXPECT_EQ(sizeOnDisk(path), c.mapped) << c.length;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(file.memory()), size_t(c.length)),
              std::string(size_t(c.length), 'x'));
    // The bytes added by rounding must read as zero. For 2 * page there are none, and the check
    // holds for an empty range.
    EXPECT_TRUE(allZero(file.memory() + c.length, size_t(c.mapped - c.length))) << c.length;
  }
}

TEST_F(MappedFileTest, WritesThroughOneMappingShowInAnotherAndOnDisk) {
  const std::string path = env.path("shared.dat");
  // Two separate mappings of one path. The write through a shows in b before any msync, so they
  // share the same pages.
  MemoryFile a(path), b(path);
  ASSERT_TRUE(a.isValid() && b.isValid());
  std::memcpy(a.memory() + 10, "hello", 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.memory()) + 10, 5), "hello");
  EXPECT_TRUE(a.msync(false));
  EXPECT_TRUE(a.msync(true));
  EXPECT_EQ(nr::test::readFile(path).substr(10, 5), "hello");
}

TEST_F(MappedFileTest, TruncateResizesToPageMultiplesWithZeros) {
  const std::string path = env.path("grow.dat");
  MemoryFile file(path);
  ASSERT_TRUE(file.isValid());
  // A value other than zero lets the checks below tell kept bytes from newly added ones.
  std::memset(file.memory(), 0xAB, size_t(page));

  EXPECT_TRUE(file.truncate(file.size()));  // no change
  EXPECT_EQ(file.size(), page);

  ASSERT_TRUE(file.truncate(3 * page));
  EXPECT_EQ(file.size(), 3 * page);
  EXPECT_EQ(sizeOnDisk(path), 3 * page);
  EXPECT_EQ(file.memory()[page - 1], 0xAB);
  // memory() is asked for again after each resize, since the mapping may have moved and an old
  // pointer would no longer be good.
  EXPECT_TRUE(allZero(file.memory() + page, size_t(2 * page)));

  // Rounds up to the three pages the file already has; asking for 1 byte below leaves one page,
  // never zero.
  ASSERT_TRUE(file.truncate(2 * page + 1));  // rounded up
  EXPECT_EQ(file.size(), 3 * page);
  ASSERT_TRUE(file.truncate(1));  // shrink to one page
  EXPECT_EQ(file.size(), page);
  EXPECT_EQ(sizeOnDisk(path), page);
  EXPECT_EQ(file.memory()[0], 0xAB);
}

TEST_F(MappedFileTest, FailedResizeKeepsTheOldMapping) {
  const std::string path = env.path("limited.dat");
  MemoryFile file(path);
  ASSERT_TRUE(file.isValid());
  std::memcpy(file.memory(), "keep", 4);

  // Files may not grow beyond two pages in this process for a moment.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limited = saved;
  // Only the soft limit is lowered. The hard one stays, which allows an ordinary user to raise the
  // soft limit again.
  limited.rlim_cur = rlim_t(2 * page);
  // Writing past the limit raises SIGXFSZ, which ends the process by default; when it is ignored,
  // the call just fails.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  // The result is kept and checked only after limit and handler are back, so nothing the checks
  // write falls under the limit.
  const bool grown = file.truncate(8 * page);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(grown);
  ASSERT_TRUE(file.isValid());
  EXPECT_EQ(file.size(), page);
  EXPECT_EQ(sizeOnDisk(path), page);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(file.memory()), 4), "keep");
  file.memory()[page - 1] = 1;  // still writable
  EXPECT_TRUE(logged("truncate: fail to truncate [" + path + "] to size " + std::to_string(8 * page)));
}

// A full disk: a new file that cannot get its first page is not left behind
// as an empty file, a grown one keeps its size and bytes, and each failure
// names the system's reason in one line.
TEST_F(MappedFileTest, FullDiskLeavesNoEmptyFileAndNamesItsReason) {
  const std::string reason = std::strerror(ENOSPC);
  // Counts instead of only searching, so that a reason logged twice on its way up would be
  // noticed.
  auto lines = [&] {
    return std::count_if(g_logged.begin(), g_logged.end(),
                         [&](const std::string& l) { return l.find(reason) != std::string::npos; });
  };
  const std::string fresh = env.path("fresh.dat");
  ::setenv("NR_KV_FAIL_GROW", "1", 1);
  {
    // The file object is created and destroyed while growing is made to fail, so the check for a
    // leftover file comes after its cleanup.
    MemoryFile file(fresh);
    EXPECT_FALSE(file.isValid());
  }
  ::unsetenv("NR_KV_FAIL_GROW");
  EXPECT_EQ(sizeOnDisk(fresh), uint64_t(-1)) << "no empty file";
  EXPECT_EQ(lines(), 1);
  EXPECT_TRUE(logged("truncate: fail to grow [" + fresh + "] to size " + std::to_string(page) + ": " + reason));

  const std::string kept = env.path("kept.dat");
  MemoryFile file(kept);
  ASSERT_TRUE(file.isValid());
  std::memcpy(file.memory(), "keep", 4);
  // Drops the first failure's line, so that the count below covers only the failed resize.
  g_logged.clear();
  ::setenv("NR_KV_FAIL_GROW", "1", 1);
  const bool grown = file.truncate(4 * page);
  ::unsetenv("NR_KV_FAIL_GROW");
  EXPECT_FALSE(grown);
  ASSERT_TRUE(file.isValid());
  EXPECT_EQ(sizeOnDisk(kept), page);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(file.memory()), 4), "keep");
  EXPECT_EQ(lines(), 1);
  // Space back: the next open makes the file.
  MemoryFile again(fresh);
  EXPECT_TRUE(again.isValid());
  EXPECT_EQ(sizeOnDisk(fresh), page);
}

TEST_F(MappedFileTest, ClosedFileReportsNothingMappedAndRemapRestoresIt) {
  const std::string path = env.path("cycle.dat");
  MemoryFile file(path);
  std::memcpy(file.memory(), "data", 4);
  // From here on msync and truncate must fail rather than touch an address that is no longer
  // mapped. remap() opens the same path again and finds the bytes written before.
  file.closeAll();
  EXPECT_FALSE(file.isValid());
  EXPECT_FALSE(file.msync(false));
  EXPECT_FALSE(file.msync(true));
  EXPECT_FALSE(file.truncate(2 * page));
  ASSERT_TRUE(file.remap());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(file.memory()), 4), "data");
  EXPECT_FALSE(logged("while still mapped"));
  // Still answers true on a mapped file, but leaves a log line; the check before it shows that the
  // proper remap left none.
  EXPECT_TRUE(file.remap());
  EXPECT_TRUE(logged("remap: remap of " + path + " while still mapped"));
}

TEST_F(MappedFileTest, UnopenableFileStaysInvalid) {
  // A folder cannot be opened for writing, whatever rights the user has, so the failure does not
  // depend on who runs the test.
  env.makeDir("folder.dat");
  MemoryFile file(env.path("folder.dat"));
  EXPECT_FALSE(file.isValid());
  EXPECT_EQ(file.memory(), nullptr);
  EXPECT_TRUE(logged("open: fail to open:[" + env.path("folder.dat") + "]"));
}

TEST_F(MappedFileTest, DiskFileModes) {
  const std::string path = env.writeFile("modes.dat", "0123456789");
  {
    DiskFile keep(path, kOpenStoreFile);
    ASSERT_TRUE(keep.isOpen());
    EXPECT_TRUE(keep.open());  // idempotent
    EXPECT_EQ(keep.fileSize(), 10u);
    keep.close();
    EXPECT_FALSE(keep.isOpen());
    // A closed file reports 0, the same as an empty one; isOpen() tells the two apart.
    EXPECT_EQ(keep.fileSize(), 0u);
  }
  {
    // This mode empties the file while opening it: the ten bytes are gone before anything is
    // written.
    DiskFile emptied(path, kOpenCopyTarget);
    ASSERT_TRUE(emptied.isOpen());
    EXPECT_EQ(emptied.fileSize(), 0u);
  }
  DiskFile missing(env.path("missing.dat"), kOpenRead);
  EXPECT_FALSE(missing.isOpen());
  EXPECT_FALSE(fileExists(env.path("missing.dat")));
  EXPECT_TRUE(logged("close: closing fd["));
}

TEST_F(MappedFileTest, ReadFileReadsWholeFilesReadOnly) {
  const std::string content(size_t(3 * page + 17), 'r');
  auto whole = readFile(env.writeFile("r.dat", content));
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(whole->data()), whole->length()), content);

  // An empty file gives null just as a missing one does, so callers cannot tell them apart by the
  // result.
  EXPECT_EQ(readFile(env.writeFile("empty.dat", "")), nullptr);
  EXPECT_EQ(readFile(env.path("none.dat")), nullptr);
  EXPECT_TRUE(logged("readFile: fail to open " + env.path("none.dat")));

  // A running program cannot be opened for writing, even by root.
  const std::string exe = ownExecutable();
  auto program = readFile(exe);
  ASSERT_TRUE(program);
  EXPECT_EQ(program->length(), sizeOnDisk(exe));
}

TEST_F(MappedFileTest, CopyFileReplacesTheTargetInOneRename) {
  env.makeDir("out");
  const std::string content(size_t(2 * page + 300), 'c');
  const std::string src = env.writeFile("src.dat", content);
  const std::string dst = env.writeFile("out/dst.dat", "old contents");
  struct stat before;
  ASSERT_EQ(::stat(dst.c_str(), &before), 0);
  ASSERT_TRUE(copyFile(src, dst));
  EXPECT_EQ(nr::test::readFile(dst), content);
  struct stat after;
  // Old and new file exist side by side until the rename, so the new one cannot have been given
  // the old inode number.
  ASSERT_EQ(::stat(dst.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed over the old one
  // The folder holds just the target, so the temporary file used on the way is gone.
  EXPECT_EQ(entries(env.path("out"), kWalkFiles), std::set<std::string>{"dst.dat"});

  // A source that cannot be read leaves the target and no temporary file.
  EXPECT_FALSE(copyFile(env.path("nothing.dat"), dst));
  EXPECT_EQ(nr::test::readFile(dst), content);
  EXPECT_EQ(entries(env.path("out"), kWalkFiles), std::set<std::string>{"dst.dat"});

  // Copying from a file that is open only for reading.
  ASSERT_TRUE(copyFile(ownExecutable(), env.path("out/program")));
  EXPECT_EQ(sizeOnDisk(env.path("out/program")), sizeOnDisk(ownExecutable()));
}

TEST_F(MappedFileTest, CopyIntoOpenFileCutsOrKeepsTheTail) {
  const std::string content(size_t(page + 5), 's');
  const std::string src = env.writeFile("src.dat", content);
  // Uncut, the target keeps its length of three pages: page + 5 copied bytes, then 2 * page - 5 of
  // the old ones.
  for (bool cut : {true, false}) {
    const std::string dst = env.writeFile("dst.dat", std::string(size_t(3 * page), 'T'));
    DiskFile target(dst, kOpenStoreFile);
    ASSERT_TRUE(copyInto(src, target.handle(), cut));
    const std::string result = nr::test::readFile(dst);
    if (cut) {
      EXPECT_EQ(result, content);
    } else {
      EXPECT_EQ(result, content + std::string(size_t(3 * page) - content.size(), 'T'));
    }
  }
  EXPECT_FALSE(copyInto(src, -1, true));
  // The unnamed DiskFile lives until the end of the whole expression, so its handle is still open
  // during the call.
  EXPECT_FALSE(copyInto(env.path("none.dat"), DiskFile(env.path("t.dat"), kOpenStoreFile).handle(), true));
}

TEST_F(MappedFileTest, CopyIntoPathEmptiesTheTargetFirstButNeverTheSource) {
  const std::string src = env.writeFile("src.dat", "short");
  // Longer than the source on purpose: without emptying the target, "short" would be followed by
  // the rest of the old text.
  const std::string dst = env.writeFile("dst.dat", "a much longer old text");
  ASSERT_TRUE(copyInto(src, dst));
  EXPECT_EQ(nr::test::readFile(dst), "short");
  // Emptying the target first would destroy the source here, so copying a file onto itself must
  // succeed and leave it alone.
  EXPECT_TRUE(copyInto(src, src));
  EXPECT_EQ(nr::test::readFile(src), "short");
  // The source is missing, and the target still has its text afterwards, so it was not emptied
  // before the failure.
  EXPECT_FALSE(copyInto(env.path("none.dat"), dst));
  EXPECT_EQ(nr::test::readFile(dst), "short");
  EXPECT_TRUE(logged("copyInto: fail to copyfile(): target file " + dst));
}

TEST_F(MappedFileTest, AtomicReplaceAndTempFiles) {
  TempFile temp = makeTempFile(env.dir(), "MapStore");
  ASSERT_GE(temp.handle, 0);
  // rfind with start 0 can match only at the beginning, so this tests for a prefix.
  EXPECT_EQ(temp.path.rfind(env.dir() + "/MapStore", 0), 0u);
  ASSERT_EQ(::write(temp.handle, "new", 3), 3);
  ::close(temp.handle);
  const std::string target = env.writeFile("target.dat", "old");
  ASSERT_TRUE(atomicReplace(temp.path, target));
  EXPECT_EQ(nr::test::readFile(target), "new");
  EXPECT_FALSE(fileExists(temp.path));
  EXPECT_FALSE(atomicReplace(env.path("gone"), target));
  EXPECT_TRUE(logged("atomicReplace: MoveFileEx [" + env.path("gone") + "]"));

  TempFile inTmp = makeTempFile("", "MapStore");  // TMPDIR of the test
  ASSERT_GE(inTmp.handle, 0);
  ::close(inTmp.handle);
  EXPECT_TRUE(fileExists(inTmp.path));
  // The folder must exist already; the failure shows as handle -1.
  EXPECT_EQ(makeTempFile(env.path("no/such/dir"), "x").handle, -1);
}

TEST_F(MappedFileTest, MakeDirsCreatesMissingLevelsOrFailsOnAFile) {
  const std::string deep = env.path("a/b");
  ASSERT_TRUE(makeDirs(deep));
  EXPECT_TRUE(fileExists(env.path("a")));
  EXPECT_TRUE(fileExists(deep));
  EXPECT_TRUE(makeDirs(deep + "/"));  // existing, trailing separator

  env.writeFile("plain", "x");
  // A file stands where a folder is needed, so nothing below it can be made and the log names the
  // level that is in the way.
  EXPECT_FALSE(makeDirs(env.path("plain/c/d")));
  EXPECT_FALSE(fileExists(env.path("plain/c")));
  EXPECT_TRUE(logged("makeDirs: " + env.path("plain") + " exists and is not a folder (attr "));
  EXPECT_FALSE(makeDirs(""));
  EXPECT_FALSE(fileExists(""));
}

TEST_F(MappedFileTest, ListFolderReportsOneLevelByKind) {
  env.writeFile("walk/a.dat", "a");
  env.writeFile("walk/b.dat.crc", "b");
  // inner.dat lies one level down and must not appear in any of the listings; only its folder
  // does.
  env.writeFile("walk/sub/inner.dat", "c");
  const std::string dir = env.path("walk");
  EXPECT_EQ(entries(dir, kWalkFiles), (std::set<std::string>{"a.dat", "b.dat.crc"}));
  EXPECT_EQ(entries(dir, kWalkFolders), (std::set<std::string>{"sub/"}));
  EXPECT_EQ(entries(dir, kWalkFiles | kWalkFolders), (std::set<std::string>{"a.dat", "b.dat.crc", "sub/"}));
  EXPECT_TRUE(entries(env.path("no-such"), 3).empty());
  EXPECT_TRUE(g_logged.empty() || !logged("WalkInDir"));
}

TEST_F(MappedFileTest, ZeroFillAndFtruncateOnPlainDescriptors) {
  const std::string path = env.writeFile("z.dat", std::string(10000, 'q'));
  const int fd = ::open(path.c_str(), O_RDWR);
  EXPECT_TRUE(zeroFill(fd, 100, 0));
  // Zeros bytes 5 to 9004 and leaves 5 bytes before and 10000 - 9005 = 995 bytes after them
  // untouched.
  ASSERT_TRUE(zeroFill(fd, 5, 9000));
  const std::string after = nr::test::readFile(path);
  EXPECT_EQ(after.substr(0, 5), "qqqqq");
  EXPECT_EQ(after.substr(5, 9000), std::string(9000, '\0'));
  EXPECT_EQ(after.substr(9005), std::string(995, 'q'));
  // A run across two 2 MiB boundaries, from an odd offset, past the end.
  const size_t block = size_t(2) << 20;
  // Starts 3 bytes before the first boundary and ends at block - 3 + block + 10 = 2 * block + 7,
  // which becomes the new file size.
  ASSERT_TRUE(zeroFill(fd, block - 3, block + 10));
  const std::string grown = nr::test::readFile(path);
  ASSERT_EQ(grown.size(), 2 * block + 7);
  EXPECT_EQ(grown.substr(9005, 995), std::string(995, 'q'));
  // Also covers the stretch between the old end and the start of the run, which was never written;
  // such a gap in a file reads as zeros.
  EXPECT_EQ(grown.find_first_not_of('\0', 10000), std::string::npos);
  // The name is qualified because the system's own ftruncate is visible here as well.
  ASSERT_TRUE(mapstore::ftruncate(fd, 3));
  EXPECT_EQ(sizeOnDisk(path), 3u);
  ::close(fd);
  EXPECT_FALSE(zeroFill(-1, 0, 10));
  EXPECT_FALSE(mapstore::ftruncate(-1, 10));
  // The path ends at the first zero byte, even though the string goes on to five.
  EXPECT_EQ(utf8ToPath(std::string("ab\0cd", 5)), "ab");
  EXPECT_EQ(pathToUtf8("/x/\xc3\xa9.dat"), "/x/\xc3\xa9.dat");
}
