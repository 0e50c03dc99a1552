// The installer's 7-Zip driver: its reading of 7-Zip's output (with a
// scripted 7z.exe), and real runs of the 7zz it carries on archives made at
// test time, including archives whose entries would leave the target.
#include "nrtest/QtText.h"
#include "ErrorDefine.h"
#include "Process7zWorker.h"
#include "SevenZipOutput.h"
#include "nrplatform/ArchiveEntries.h"
#include "nrtest/TempEnv.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nr::test::TempEnvTest;

// Checks the unpacking driver on three levels: the readers of 7-Zip's text and of entry lists on
// fixed input, the worker with a shell script in place of 7z.exe, and the worker with the real
// program. The worker tests share one path: SetProgramFolder names the folder that holds 7z.exe, a
// recorder is attached with watch, Start tells whether a run began, and WaitFinished waits for its
// end. The recorder has to be attached before Start, because a refused start reports its error
// from inside that call.
struct Signals {
  std::vector<std::pair<qint64, qint64>> progress;
  std::vector<int> finished;
  std::vector<std::pair<int, QString>> errors;
  // The lambdas hold this and no context object, so the connections last as long as the worker.
  // The recorder must not be moved or destroyed while the worker can still emit.
  void watch(Process7zWorker& w) {
    QObject::connect(&w, &Process7zWorker::unzipProgress, [this](qint64 f, qint64 t) { progress.emplace_back(f, t); });
    QObject::connect(&w, &Process7zWorker::unzipFinished, [this](int c) { finished.push_back(c); });
    QObject::connect(&w, &Process7zWorker::unzipError, [this](int e, QString m) { errors.emplace_back(e, m); });
  }
};

using nrtest::q;

// fs::permissions replaces the whole mode unless told otherwise, so the file ends up as 0744
// whatever it had before. Without the owner's execute bit, QProcess could not start the script or
// the copied program.
void makeExecutable(const std::string& path) {
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

TEST(SevenZipOutputTest, ReadsPercentTotalsAndVersion) {
  struct PercentCase {
    const char* chunk;
    int percent;
  };
  // The first percent sign decides, and what stands before it must read as a number: 12% followed
  // by 13% gives 12, while nothing or x5 before the sign gives 0. A chunk without a sign gives -1,
  // which keeps it apart from a real 0.
  for (const auto& c : std::vector<PercentCase>{{"  5% 3 - a.txt", 5},
                                                {"100%", 100},
                                                {"% done", 0},
                                                {"12%\b\b\b\b13%", 12},
                                                {" x5%", 0},
                                                {"no sign", -1}}) {
    EXPECT_EQ(SevenZipOutput::Percent(QString::fromLatin1(c.chunk)), c.percent) << c.chunk;
  }
  // The total row leaves the Attr column blank, so its third field is the size, 27; in the row of
  // a.txt the third field is the attributes.
  const QString listing = QStringLiteral(
      "   Date      Time    Attr         Size   Compressed  Name\n"
      "------------------- ----- ------------ ------------  ------------------------\n"
      "2026-12-15 15:28:33 ....A            6           31  a.txt\n"
      "------------------- ----- ------------ ------------  ------------------------\n"
      "2026-12-15 15:28:33                 27           31  4 files, 1 folders\n");
  EXPECT_EQ(SevenZipOutput::TotalSize(listing), 27);
  // A short line after the total row hides it, and the result is 0, the same as for a third field
  // that is no number and for empty output.
  EXPECT_EQ(SevenZipOutput::TotalSize(listing + QStringLiteral("\r\nsizes 12\r\n")), 0);
  EXPECT_EQ(SevenZipOutput::TotalSize(QStringLiteral("a b many\n")), 0);
  EXPECT_EQ(SevenZipOutput::TotalSize(QString()), 0);

  EXPECT_EQ(SevenZipOutput::Version(QStringLiteral("\n7-Zip (z) 26.02 (x64) : Copyright (c) 1999-2026\n")), "26.02");
  EXPECT_EQ(SevenZipOutput::Version(QStringLiteral("7-Zip 19.00 (x64) : Igor Pavlov\r\n")), "19.00");
  // Null means there was no banner; empty but non-null means there was one without a version in
  // it. Comparing with an empty string would not tell them apart, since QString treats the two as
  // equal.
  EXPECT_TRUE(SevenZipOutput::Version(QString()).isNull());
  const QString single = SevenZipOutput::Version(QStringLiteral("7-Zip\n"));
  EXPECT_TRUE(single.isEmpty() && !single.isNull());
}

TEST(SevenZipOutputTest, ReadsWhereTheArchiveLiesInALargerFile) {
  const QString block = QStringLiteral(
      "Listing archive: setup.exe\n\n--\nPath = setup.exe\nType = 7z\nWARNINGS:\n"
      "There are data after the end of archive\nOffset = 4104\nPhysical Size = 1300\nTail Size = 38\n\n");
  // One file is named Offset = 1, which looks like a property line of the block above. A reader
  // that took properties from the file table would see offset 1 in place of 4104.
  const QString table = QStringLiteral(
      "   Date      Time    Attr         Size   Compressed  Name\n"
      "------------------- ----- ------------ ------------  ------------------------\n"
      "2026-12-15 15:28:33 ....A            6           31  Offset = 1\n"
      "------------------- ----- ------------ ------------  ------------------------\n"
      "2026-12-15 15:28:33                 27           31  4 files, 1 folders\n\nWarnings: 1\n");
  // Offset and physical size must both match: 4104 and 1300 pass, one byte more in size or one
  // less in offset does not.
  EXPECT_TRUE(SevenZipOutput::ArchiveAt(block + table, 4104, 1300));
  EXPECT_FALSE(SevenZipOutput::ArchiveAt(block + table, 4104, 1301));
  EXPECT_FALSE(SevenZipOutput::ArchiveAt(block + table, 4103, 1300));
  QString other = block;
  // QString::replace edits other in place, so it is copied from block again before each change.
  EXPECT_FALSE(SevenZipOutput::ArchiveAt(other.replace("Type = 7z", "Type = zip") + table, 4104, 1300));
  other = block;
  EXPECT_FALSE(SevenZipOutput::ArchiveAt(other.replace("WARNINGS:\n", "WARNINGS:\nHeaders Error\n") + table, 4104, 1300));
  // No "Offset" line: the archive starts the file.
  EXPECT_TRUE(SevenZipOutput::ArchiveAt(QStringLiteral("--\nPath = a.7z\nType = 7z\nPhysical Size = 9\n") + table, 0, 9));

  // The count of the one warning about the data after the archive is passed
  // over in place only; any other warning still ends in no total.
  EXPECT_EQ(SevenZipOutput::TotalSize(block + table, true), 27);
  // Without the flag even the expected warning about trailing data costs the total, so a caller
  // that reads an archive in place has to pass true.
  EXPECT_EQ(SevenZipOutput::TotalSize(block + table), 0);
  other = block;
  EXPECT_EQ(SevenZipOutput::TotalSize(other.replace("WARNINGS:\n", "WARNINGS:\nHeaders Error\n") + table, true), 0);
}

TEST(ArchiveEntriesTest, FindsEntriesThatLeaveTheTarget) {
  using nr::platform::ArchiveEntry;
  auto file = [](const char* p) {
    ArchiveEntry e;
    e.path = p;
    return e;
  };
  auto link = [](const char* p, const char* target) {
    ArchiveEntry e;
    e.path = p;
    e.symlink = true;
    e.linkTarget = target;
    return e;
  };
  ArchiveEntry hard = file("h");
  hard.hardLink = "../h";
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    const char* unsafe;  // the entry named, "" when all are safe
  };
  // Link targets are taken from the link's own folder: sub/in to ../a.txt stays in the target,
  // while sub/out to ../../x goes up twice from one level deep and leaves it. With l1 pointing to
  // the target itself, l1/l2 really lies in the target and its .. is the parent. A path with .. is
  // refused even where it would stay inside, as sub/../x does. Of two names that differ in case,
  // the later one is reported.
  const std::vector<Case> cases = {
      {"plain tree", {file("a.txt"), file("./sub/b.txt"), link("sub/in", "../a.txt"), link("cur", ".")}, ""},
      {"absolute", {file("a.txt"), file("/etc/cron.d/x")}, "/etc/cron.d/x"},
      {"drive", {file("C:\\Windows\\x.dll")}, "C:\\Windows\\x.dll"},
      {"dot dot", {file("sub/../../x")}, "sub/../../x"},
      {"dot dot that stays inside", {file("sub/../x")}, "sub/../x"},
      {"backslash dot dot", {file("sub\\..\\..\\x")}, "sub\\..\\..\\x"},
      {"absolute link", {link("out", "/etc/passwd")}, "out"},
      {"relative link out", {link("sub/out", "../../x")}, "sub/out"},
      {"link without a target", {link("none", "")}, "none"},
      {"below a link", {link("l1", "."), link("l1/l2", "..")}, "l1/l2"},
      {"through another link", {link("a", "b/.."), link("b", "sub/x")}, "a"},
      {"hard link out", {hard}, "h"},
      // Names Windows reads as another file, and two entries of one file.
      {"device", {file("a.txt"), file("data/aux.txt")}, "data/aux.txt"},
      {"device in any case", {file("Com1.log")}, "Com1.log"},
      {"stream", {file("game_a.exe:hidden")}, "game_a.exe:hidden"},
      {"trailing dot", {file("readme.txt.")}, "readme.txt."},
      {"trailing blank of a folder", {file("data /level2.pak")}, "data /level2.pak"},
      {"short name", {file("data/TEXTUR~1/atlas.pak")}, "data/TEXTUR~1/atlas.pak"},
      {"case twins", {file("readme.txt"), file("README.TXT")}, "README.TXT"},
      {"folder twins", {file("data/maps/a.map"), file("data\\Maps\\b.map")}, "data\\Maps\\b.map"},
      {"one folder entry and its files", {file("data"), file("data/a.pak"), file("./data/b.pak")}, ""},
  };
  for (const auto& c : cases) {
    const std::string why = nr::platform::firstUnsafeArchiveEntry(c.entries);
    if (!*c.unsafe) {
      EXPECT_EQ(why, "") << c.name;
    } else {
      // rfind with position 0 is a prefix test: the message has to open with the offending entry,
      // a colon and a blank, and the reason after that is left open.
      EXPECT_EQ(why.rfind(std::string(c.unsafe) + ": ", 0), 0u) << c.name << ": " << why;
    }
  }
  // A 7z link keeps its target as its data, handed over by index.
  EXPECT_NE(nr::platform::firstUnsafeArchiveEntry({file("a"), link("x", "")}, {{1, "/tmp"}}), "");
  // Indexes count from 0, so 1 is x. Its own linkTarget is empty, which alone would be refused;
  // the target a from the map is what makes it pass.
  EXPECT_EQ(nr::platform::firstUnsafeArchiveEntry({file("a"), link("x", "")}, {{1, "a"}}), "");

  std::vector<ArchiveEntry> parsed;
  EXPECT_FALSE(nr::platform::parseArchiveListing("Path = a\n", parsed));
  ASSERT_TRUE(nr::platform::parseArchiveListing(
      "Listing archive: t.tar\r\n--\r\nPath = t.tar\r\nType = tar\r\n\r\n----------\r\n"
      "Path = dir\r\nFolder = +\r\nSize = 0\r\n\r\n"
      "Path = dir/out\r\nMode = lrwxrwxrwx\r\nSymbolic Link = /etc/passwd\r\nSize = 0\r\n\r\n"
      "Path = dir/h\r\nHard Link = dir/f\r\n\r\nPath = in\r\nSize = 5\r\nPacked Size = \r\n"
      "Attributes = A lrwxrwxrwx\r\n",
      parsed));
  // The Path of the archive's own block above the dashes is not an entry, so four remain of five.
  // The fatal form of the check guards the indexing below.
  ASSERT_EQ(parsed.size(), 4u);
  EXPECT_TRUE(parsed[0].folder);
  EXPECT_TRUE(parsed[1].symlink);
  EXPECT_EQ(parsed[1].linkTarget, "/etc/passwd");
  EXPECT_EQ(parsed[2].hardLink, "dir/f");
  // This entry has no Symbolic Link line; the l that starts the Unix mode inside Attributes marks
  // it as a link. Its target therefore stays empty.
  EXPECT_TRUE(parsed[3].symlink);
  EXPECT_EQ(parsed[3].size, 5);
  EXPECT_EQ(parsed[3].linkTarget, "");
}

// A scripted 7z.exe: "l" prints list.txt, "l -slt" slt.txt, no arguments
// banner.txt; "x" writes its arguments to args.txt, one a line, and runs
// x.sh, whose exit status it returns.
class ScriptedSevenZip : public TempEnvTest {
 protected:
  // Called by the tests themselves and not named SetUp, so a test can first try the worker without
  // any program. The default listings give a total of 1000 and one plain entry; x.sh is left for
  // the test to write.
  void SetUpProgram() {
    dir = env.makeDir("7z");
    // The script changes to its own folder first, so its text files are found wherever the worker
    // starts it. The -slt case must come before the plain l case, which would catch it too. x.sh
    // is sourced, not run as a child, so its exit ends 7z.exe itself with that status.
    const std::string script =
        "#!/bin/sh\n"
        "cd \"$(dirname \"$0\")\"\n"
        "if [ $# -eq 0 ]; then cat banner.txt 2>/dev/null; exit 0; fi\n"
        "if [ \"$1\" = l ] && [ \"$2\" = -slt ]; then cat slt.txt; exit 0; fi\n"
        "if [ \"$1\" = l ]; then cat list.txt; exit 0; fi\n"
        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > args.txt\n"
        ". ./x.sh\n";
    env.writeFile("7z/7z.exe", script);
    makeExecutable(dir + "/7z.exe");
    env.writeFile("7z/list.txt", "header\n2026-01-01 10:00:00   1000   400  3 files\n");
    env.writeFile("7z/slt.txt", "Listing archive: a.7z\n--\nPath = a.7z\n\n----------\nPath = a.txt\nSize = 1000\n");
  }
  std::string dir;
};

TEST_F(ScriptedSevenZip, ReportsProgressErrorsAndTheEnd) {
  SetUpProgram();
  // Each chunk waits for the test to have seen the one before, so that every
  // write reaches the worker as a chunk of its own.
  env.writeFile("7z/x.sh",
                "printf '  5%%'; while [ ! -e seen1 ]; do sleep 0.01; done\n"
                "printf '12%%\\b\\b\\b\\b13%%'; while [ ! -e seen2 ]; do sleep 0.01; done\n"
                "printf 'first problem\\n' >&2; while [ ! -e seen3 ]; do sleep 0.01; done\n"
                "printf 'second problem\\n' >&2; while [ ! -e seen4 ]; do sleep 0.01; done\n"
                "printf '%% 33%%'; while [ ! -e seen5 ]; do sleep 0.01; done\n"
                "printf 'no sign'\n"
                "exit 0\n");
  Process7zWorker worker;
  worker.SetProgramFolder(q(dir));
  Signals s;
  s.watch(worker);
  int seen = 0;
  // Creates seen1, seen2 and so on, one for each signal, in the folder where the script waits for
  // them. It is connected after watch, so the recorder has already stored the signal when the
  // script goes on.
  auto next = [&] { QFile f(q(dir + "/seen" + std::to_string(++seen))); f.open(QIODevice::WriteOnly); };
  QObject::connect(&worker, &Process7zWorker::unzipProgress, next);
  QObject::connect(&worker, &Process7zWorker::unzipError, next);
  const std::string target = env.path("Program Files/Nerith Launcher");
  ASSERT_TRUE(worker.Start(q(env.path("my archive.7z")), q(target)));
  worker.WaitFinished();

  // Against the total of 1000, 5% is 50, 12% with 13% behind it is 120, and a sign with no number
  // before it is 0. The chunk without a sign adds nothing, and exit code 0 adds the closing 1000
  // of 1000.
  const std::vector<std::pair<qint64, qint64>> progress = {{50, 1000}, {120, 1000}, {0, 1000}, {1000, 1000}};
  EXPECT_EQ(s.progress, progress);
  ASSERT_EQ(s.errors.size(), 2u);
  // Each write to stderr is one error without its line break. Errors do not end the run: output
  // after them is still reported, and the finish still carries exit code 0.
  EXPECT_EQ(s.errors[0], std::make_pair(int(ErrorDefine::UNZIP_PROCESS_ERROR), QStringLiteral("first problem")));
  EXPECT_EQ(s.errors[1], std::make_pair(1002, QStringLiteral("second problem")));
  EXPECT_EQ(s.finished, std::vector<int>{0});
  // The blanks must not split the paths, and -o takes its folder without a blank between. -aoa
  // overwrites existing files without a question that nobody could answer here, and -bsp1 sends
  // the progress to stdout, where the percent signs are read.
  EXPECT_EQ(nr::test::readFile(dir + "/args.txt"),
            "x\n" + env.path("my archive.7z") + "\n-o" + target + "\n-aoa\n-bsp1\n");

  // The worker runs again with a new child; exit code 2 gives no final progress.
  env.writeFile("7z/list.txt", "2026-01-01 10:00:00   7   4  1 files\n");
  env.writeFile("7z/x.sh", "printf ' 50%%'\nexit 2\n");
  // A second recorder sees this run alone. The first stays connected and goes on recording, so its
  // lists would mix both runs.
  Signals again;
  again.watch(worker);
  ASSERT_TRUE(worker.Start(q(env.path("b.7z")), q(target)));
  worker.WaitFinished();
  // 50% of 7 is 3.5 and is cut to 3. A failed run must not end on 7 of 7.
  EXPECT_EQ(again.progress, (std::vector<std::pair<qint64, qint64>>{{3, 7}}));
  EXPECT_EQ(again.finished, std::vector<int>{2});
}

TEST_F(ScriptedSevenZip, RefusesToStartWithoutProgramOrSize) {
  Signals s;
  Process7zWorker worker;
  s.watch(worker);
  // No folder, a relative folder, a folder without 7z.exe.
  for (const std::string& folder : {std::string(), std::string("7z"), env.makeDir("empty")}) {
    worker.SetProgramFolder(q(folder));
    EXPECT_FALSE(worker.Start(q(env.path("a.7z")), q(env.path("out"))));
  }
  ASSERT_EQ(s.errors.size(), 3u);
  for (const auto& e : s.errors) EXPECT_EQ(e, std::make_pair(1001, QStringLiteral("7z.exe is not exists")));

  SetUpProgram();
  env.writeFile("7z/x.sh", "exit 0\n");
  // The first listing has no third field, the second no text, the third a word where the size
  // belongs. Each reads as 0, and a total of 0 is refused.
  for (const char* listing : {"2026-01-01 10:00:00\n", "", "2026-01-01 10:00:00 many 4 1 files\n"}) {
    Process7zWorker sized;
    sized.SetProgramFolder(q(dir));
    Signals t;
    t.watch(sized);
    env.writeFile("7z/list.txt", listing);
    EXPECT_FALSE(sized.Start(q(env.path("a.7z")), q(env.path("out"))));
    EXPECT_EQ(t.errors, (std::vector<std::pair<int, QString>>{{1001, QStringLiteral("zip file size is 0")}}));
    sized.WaitFinished();  // nothing runs: returns at once
  }
  // The script writes args.txt just for the x command, so its absence shows that the refused
  // starts did not get as far as unpacking.
  EXPECT_FALSE(fs::exists(dir + "/args.txt"));

  env.writeFile("7z/banner.txt", "\n7-Zip (z) 26.02 (x64) : Copyright\n");
  EXPECT_EQ(Process7zWorker::version(q(dir)), "26.02");
  env.writeFile("7z/banner.txt", "");
  EXPECT_TRUE(Process7zWorker::version(q(dir)).isNull());
  EXPECT_TRUE(Process7zWorker::version(q(env.path("empty"))).isNull());
}

// The 7zz that the library carries, taken out of its resources as 7z.exe.
class RealSevenZip : public TempEnvTest {
 protected:
  // A resource cannot be executed, so the program is copied to disk first. The test machine needs
  // 7zz in /usr/bin, since the carried copy is held against its size; the bytes are not compared.
  void SetUp() override {
    dir = env.makeDir("setup-tmp");
    QFile resource(QStringLiteral(":/7z.exe"));
    ASSERT_TRUE(resource.exists());
    ASSERT_TRUE(resource.copy(q(dir + "/7z.exe")));
    makeExecutable(dir + "/7z.exe");
    ASSERT_TRUE(QFile(QStringLiteral(":/7z.dll")).exists());
    ASSERT_EQ(fs::file_size(dir + "/7z.exe"), fs::file_size("/usr/bin/7zz"));
  }
  // Runs `7zz a` in `cwd` with the given arguments.
  void pack(const std::string& cwd, const QStringList& args) {
    // The names in args are resolved in cwd, and relative ones become the entry names, which is
    // how a test decides what the archive calls its files.
    QProcess p;
    p.setWorkingDirectory(q(cwd));
    p.start(q(dir + "/7z.exe"), QStringList{QStringLiteral("a")} + args);
    ASSERT_TRUE(p.waitForFinished(60000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  }
  std::string dir;
};

TEST_F(RealSevenZip, UnpacksIntoAFolderWithBlanks) {
  env.writeFile("src/readme.txt", "hello");
  env.writeFile("src/data dir/big file.bin", std::string(300000, 'z'));
  fs::create_symlink("big file.bin", env.path("src/data dir/link"));
  const std::string archive = env.path("payload.7z");
  // -snl stores the link as a link; without it 7-Zip would pack the contents of the file it points
  // to.
  pack(env.path("src"), {q(archive), QStringLiteral("-snl"), QStringLiteral("readme.txt"), QStringLiteral("data dir")});

  Process7zWorker worker;
  worker.SetProgramFolder(q(dir));
  Signals s;
  s.watch(worker);
  const std::string target = env.path("Program Files/Nerith Launcher");
  ASSERT_TRUE(worker.Start(q(archive), q(target)));
  worker.WaitFinished();
  EXPECT_TRUE(s.errors.empty());
  EXPECT_EQ(s.finished, std::vector<int>{0});
  ASSERT_FALSE(s.progress.empty());
  // Links count too, with the length of their target text: 5 for hello, 300000 for the big file
  // and 12 for the text "big file.bin" make 300017.
  EXPECT_EQ(s.progress.back(), std::make_pair(qint64(300017), qint64(300017)));
  EXPECT_EQ(nr::test::readFile(target + "/readme.txt"), "hello");
  EXPECT_EQ(nr::test::readFile(target + "/data dir/big file.bin"), std::string(300000, 'z'));
  EXPECT_EQ(fs::read_symlink(target + "/data dir/link"), "big file.bin");

  QString v = Process7zWorker::version(q(dir));
  EXPECT_FALSE(v.isEmpty());
  EXPECT_TRUE(v.at(0).isDigit()) << v.toStdString();

}

TEST_F(RealSevenZip, DamagedAndTruncatedCopiesNeverReportSuccess) {
  // A generator with a fixed start value gives the same bytes on each run. Such noise hardly
  // compresses, while 200000 equal bytes would shrink to an archive too small for the damage
  // below.
  std::string noise(200000, '\0');
  uint32_t x = 12345;
  for (auto& c : noise) c = char((x = x * 1103515245u + 12345u) >> 24);
  env.writeFile("src/noise.bin", noise);
  const std::string archive = env.path("payload.7z");
  pack(env.path("src"), {q(archive), QStringLiteral("noise.bin")});
  const std::string bytes = nr::test::readFile(archive);
  // Keeps the changed range, bytes 5000 to 5099, well inside the packed data, away from the start
  // header and from the entry list that a 7z file keeps at its end.
  ASSERT_GT(bytes.size(), 100000u);

  // Damaged data, intact headers: 7-Zip unpacks with errors and exit code 2.
  std::string damaged = bytes;
  // XOR with a nonzero value changes each of the 100 bytes for certain; overwriting with a
  // constant could leave some as they were.
  for (size_t i = 5000; i < 5100; ++i) damaged[i] = char(damaged[i] ^ 0x5a);
  Process7zWorker worker;
  worker.SetProgramFolder(q(dir));
  Signals s;
  s.watch(worker);
  ASSERT_TRUE(worker.Start(q(env.writeFile("damaged.7z", damaged)), q(env.path("out1"))));
  worker.WaitFinished();
  EXPECT_EQ(s.finished, std::vector<int>{2});
  ASSERT_FALSE(s.errors.empty());
  for (const auto& e : s.errors) EXPECT_EQ(e.first, 1002);

  // Cut short: no listing, so no start.
  Process7zWorker cut;
  cut.SetProgramFolder(q(dir));
  Signals t;
  t.watch(cut);
  // The entry list is in the lost half, so there is no total to read and the size counts as 0, the
  // same error as for an empty listing.
  EXPECT_FALSE(cut.Start(q(env.writeFile("cut.7z", bytes.substr(0, bytes.size() / 2))), q(env.path("out2"))));
  EXPECT_EQ(t.errors, (std::vector<std::pair<int, QString>>{{1001, QStringLiteral("zip file size is 0")}}));
  EXPECT_TRUE(t.finished.empty());
}

// An archive behind a program with data after it, as an installer carries
// its payload: found in place only at exactly its range, and unpacked there.
TEST_F(RealSevenZip, UnpacksAnArchiveWhereItLiesInALargerFile) {
  env.writeFile("src/app/readme.txt", "hello");
  env.writeFile("src/app/data.bin", nr::test::randomBytes(200000, 5));
  fs::create_symlink("data.bin", env.path("src/app/link"));
  pack(env.path("src"), {q(env.path("payload.7z")), QStringLiteral("-snl"), QStringLiteral("app")});
  env.writeFile("src/other.txt", "other");
  pack(env.path("src"), {q(env.path("other.7z")), QStringLiteral("other.txt")});
  const std::string archive = nr::test::readFile(env.path("payload.7z"));
  const std::string stub(5000, 's');
  // The payload starts at 5000, the stub's length, and ends where the JSON text begins.
  const std::string installer = env.writeFile("setup.exe", stub + archive + "{\"config\":1}trailer");
  const qint64 at = qint64(stub.size()), size = qint64(archive.size());
  EXPECT_TRUE(Process7zWorker::OpensArchiveAt(q(dir), q(installer), at, size));
  for (const auto& [offset, length] : std::vector<std::pair<qint64, qint64>>{
           {at, size - 1}, {at, size + 1}, {at - 1, size}, {at + 1, size}, {0, size}, {at, 0}})
    EXPECT_FALSE(Process7zWorker::OpensArchiveAt(q(dir), q(installer), offset, length)) << offset << " " << length;
  // A stub that holds an archive of its own: 7-Zip would open that one.
  const std::string nested =
      env.writeFile("nested.exe", stub + nr::test::readFile(env.path("other.7z")) + stub + archive + "trailer");
  // The payload begins after two stubs of 5000 and the whole of other.7z. The range is right, and
  // still the answer must be no, because unpacking would take the first archive.
  EXPECT_FALSE(Process7zWorker::OpensArchiveAt(q(dir), q(nested), qint64(fs::file_size(env.path("other.7z"))) + 2 * at, size));

  Process7zWorker worker;
  worker.SetProgramFolder(q(dir));
  worker.SetArchiveOffset(at);
  Signals s;
  s.watch(worker);
  const std::string target = env.path("out");
  ASSERT_TRUE(worker.Start(q(installer), q(target)));
  worker.WaitFinished();
  EXPECT_TRUE(s.errors.empty());
  EXPECT_EQ(s.finished, std::vector<int>{0});
  ASSERT_FALSE(s.progress.empty());
  // hello has 5 bytes, data.bin 200000 and the link's text "data.bin" 8: 200013 in all. The stub
  // and the trailer do not count.
  EXPECT_EQ(s.progress.back(), std::make_pair(qint64(200013), qint64(200013)));
  EXPECT_EQ(worker.Entries(), (QStringList{"app", "app/data.bin", "app/link", "app/readme.txt"}));
  EXPECT_EQ(nr::test::readFile(target + "/app/readme.txt"), "hello");
  EXPECT_EQ(nr::test::readFile(target + "/app/data.bin"), nr::test::readFile(env.path("src/app/data.bin")));
  EXPECT_EQ(fs::read_symlink(target + "/app/link"), "data.bin");
}

TEST_F(RealSevenZip, RefusesEntriesThatLeaveTheTarget) {
  env.writeFile("work/inner/file.txt", "inner");
  env.writeFile("work/outside.txt", "outside");
  env.writeFile("links/readme.txt", "r");
  fs::create_symlink("/etc/passwd", env.path("links/absolute"));
  fs::create_symlink("../../escape", env.path("links/relative"));
  struct Case {
    const char* name;
    std::string cwd;
    QStringList args;  // after the archive
    std::string entry;  // named in the error
  };
  // -spf makes 7-Zip keep paths as given; without it the leading ../ or / would be stripped and
  // the entry would stay inside. The case with readme.txt puts a good entry beside the bad link,
  // so the refusal has to cover the archive as a whole.
  const std::vector<Case> cases = {
      {"dot dot entry", env.path("work/inner"), {QStringLiteral("-spf"), QStringLiteral("../outside.txt")},
       "../outside.txt"},
      {"absolute entry", env.path("work"), {QStringLiteral("-spf"), q(env.path("work/outside.txt"))},
       env.path("work/outside.txt")},
      {"absolute link", env.path("links"), {QStringLiteral("-snl"), QStringLiteral("readme.txt"), QStringLiteral("absolute")},
       "absolute"},
      {"relative link out", env.path("links"), {QStringLiteral("-snl"), QStringLiteral("relative")}, "relative"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = env.path("bad" + std::to_string(++n) + ".7z");
    pack(c.cwd, QStringList{q(archive)} + c.args);
    // The target lies two levels deep, so an entry that climbed out of it by ../ would still land
    // inside the test's own folder.
    const std::string target = env.makeDir("target" + std::to_string(n) + "/deep/er");
    Process7zWorker worker;
    worker.SetProgramFolder(q(dir));
    Signals s;
    s.watch(worker);
    // The entries are checked before the unpacking begins, so Start itself returns false and
    // WaitFinished has no run to wait for.
    EXPECT_FALSE(worker.Start(q(archive), q(target)));
    worker.WaitFinished();
    ASSERT_EQ(s.errors.size(), 1u);
    EXPECT_EQ(s.errors[0].first, 1001);
    EXPECT_NE(s.errors[0].second.indexOf(q(c.entry)), -1) << s.errors[0].second.toStdString();
    EXPECT_TRUE(s.finished.empty());
    EXPECT_TRUE(fs::is_empty(target));
  }
  EXPECT_FALSE(fs::exists(env.path("escape")));
}

}  // namespace
