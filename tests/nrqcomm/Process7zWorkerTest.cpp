// Process7zWorker against Debian's 7-Zip, with archives made at test time,
// and against fake 7-Zip programs under the platform root.
#include "NRQComm/Process7zWorker.h"
#include "nrtest/EventLoop.h"
#include "nrtest/RunProgram.h"
#include "nrtest/TempEnv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>

namespace {

using nr::platform::RootedFolder;
using nr::platform::StagingFolder;
using nr::test::readFile;

// Runs Process7zWorker on real archives and on shell scripts posing as 7-Zip, and judges a run by
// its signals, its exit code and what lies in the staging folder afterwards. Tests build files and
// an archive in the temporary environment, then mostly go through `unpack`, which connects the
// signals, calls Start and turns the event loop until the end is reported. Two tests drive the
// worker themselves, because they need the entry callback or must end the run midway. A script is
// used where output, timing or arguments have to be known exactly.
class Process7zWorkerTest : public nr::test::TempEnvTest {
 protected:
  static int run(const QString& program, const QStringList& args, const std::string& cwd) {
    return nr::test::runProgram(program, args, cwd);
  }
  int sevenZip(const QStringList& args, const std::string& cwd) {
    return run(Process7zWorker::ProgramPath(), args, cwd);
  }

  // A tree of files: a few small ones, one in a sub-folder, one of 2 MiB.
  void makeTree(const std::string& rel) {
    env.writeFile(rel + "/a.txt", "alpha\n");
    // The length is given because the text begins with a zero byte: built from the bare literal,
    // the string would be empty.
    env.writeFile(rel + "/sub/b.bin", std::string("\0\1\2\3", 4));
    std::string big(2 << 20, '\0');
    // A fixed seed gives the same bytes on every run. Random bytes hardly compress, so the archive
    // stays large, which the damage test relies on when it asks for more than 100000 bytes.
    std::mt19937 rng(7);
    for (char& c : big) c = static_cast<char>(rng());
    env.writeFile(rel + "/sub/deep/big.dat", big);
  }

  // A fake "7z" under the platform root: a shell script.
  void fake7z(const std::string& script) {
    const std::string path = env.writeFile("platform/bin/7z", "#!/bin/sh\n" + script);
    ::chmod(path.c_str(), 0755);
  }

  struct Run {
    std::string folder;  // the staging folder 7-Zip was given
    bool started = false;
    // A program's exit status runs from 0 to 255, so -100 still standing means that unzipFinished
    // did not come.
    int exitCode = -100;
    QList<int> progress;
    QList<QPair<int, QString>> errors;
  };

  // A fresh staging folder below the test's folder `t`.
  StagingFolder staging() {
    int err = 0;
    RootedFolder parent = RootedFolder::open(env.path("t"), &err, true);
    StagingFolder s = StagingFolder::make(parent, "unpack", &err);
    EXPECT_EQ(err, 0);
    return s;
  }

  // Starts the worker on a fresh staging folder (or `given`) and waits for
  // its end (or only for Start when it fails); onProgress sees each
  // percentage as it is reported.
  Run unpack(const std::string& archive, const std::function<void(int)>& onProgress = nullptr,
             const StagingFolder* given = nullptr) {
    Process7zWorker w;
    Run r;
    // A folder is made here unless the caller gave one; a given folder is used by reference and
    // must outlive this call.
    StagingFolder made = given ? StagingFolder() : staging();
    const StagingFolder& folder = given ? *given : made;
    r.folder = folder.path();
    bool done = false;
    QObject::connect(&w, &Process7zWorker::unzipProgress, [&](int p) {
      r.progress.append(p);
      if (onProgress) onProgress(p);
    });
    QObject::connect(&w, &Process7zWorker::unzipError, [&](int c, const QString& m) { r.errors.append({c, m}); });
    QObject::connect(&w, &Process7zWorker::unzipFinished, [&](int c) {
      r.exitCode = c;
      done = true;
    });
    r.started = w.Start(QString::fromStdString(archive), folder);
    // A refused Start has no end to wait for. EXPECT is used because ASSERT returns without a
    // value, which a function returning a Run does not allow.
    if (r.started) {
      EXPECT_TRUE(nr::test::waitUntil([&] { return done; }, 60000));
    }
    return r;
  }

  static bool sameTree(const std::string& a, const std::string& b) {
    for (const char* f : {"a.txt", "sub/b.bin", "sub/deep/big.dat"}) {
      const std::string x = readFile(a + "/" + f);
      // An empty read counts as a difference, so two files that could not be read do not pass as
      // equal. None of the three files may therefore be empty.
      if (x.empty() || x != readFile(b + "/" + f)) return false;
    }
    return true;
  }

  static bool folderEmptyOrMissing(const std::string& p) {
    // A folder that does not exist lists nothing and so passes as empty. The System flag brings in
    // dangling links, which would otherwise go unseen.
    return QDir(QString::fromStdString(p)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).isEmpty();
  }
};

TEST_F(Process7zWorkerTest, UnpacksA7zArchiveWithProgress) {
  ASSERT_FALSE(Process7zWorker::ProgramPath().isEmpty());
  makeTree("src");
  ASSERT_EQ(sevenZip({"a", "-mx=1", env.path("pkg.7z").c_str(), "a.txt", "sub"}, env.path("src")), 0);

  const Run r = unpack(env.path("pkg.7z"));
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.errors.isEmpty());
  ASSERT_FALSE(r.progress.isEmpty());
  EXPECT_EQ(r.progress.last(), 100);
  for (int i = 1; i < r.progress.size(); ++i) EXPECT_LE(r.progress[i - 1], r.progress[i]);
  EXPECT_TRUE(sameTree(env.path("src"), r.folder));
}

// Each file is reported once 7-Zip is done with it: whole by then.
TEST_F(Process7zWorkerTest, EachEntryIsReportedOnceSevenZipIsDoneWithIt) {
  makeTree("src");
  ASSERT_EQ(sevenZip({"a", "-mx=1", env.path("pkg.7z").c_str(), "a.txt", "sub"}, env.path("src")), 0);
  Process7zWorker w;
  StagingFolder folder = staging();
  std::map<std::string, qint64> sizes;  // as each was reported
  w.SetEntryDone([&](const QString& path) {
    // The size is taken inside the callback. Were big.dat reported too early, a size below 2097152
    // would be kept here and fail the comparison at the end.
    sizes[path.toStdString()] = QFileInfo(QString::fromStdString(folder.path()) + "/" + path).size();
  });
  int exitCode = -100;
  // The map is checked inside this handler because a report that came after the end would go
  // unnoticed if it were checked after the wait.
  QObject::connect(&w, &Process7zWorker::unzipFinished, [&](int c) {
    exitCode = c;
    // Every entry was reported before the end.
    EXPECT_EQ(sizes.count("sub/deep/big.dat"), 1u);
  });
  ASSERT_TRUE(w.Start(env.path("pkg.7z").c_str(), folder));
  ASSERT_TRUE(nr::test::waitUntil([&] { return exitCode != -100; }, 60000));
  EXPECT_EQ(exitCode, 0);
  for (const char* f : {"a.txt", "sub/b.bin", "sub/deep/big.dat"}) {
    ASSERT_EQ(sizes.count(f), 1u) << f;
    EXPECT_EQ(sizes.at(f), qint64(readFile(env.path("src") + "/" + f).size())) << f;
  }
}

TEST_F(Process7zWorkerTest, DamagedAndTruncatedArchivesEndWithSevenZipsCode) {
  makeTree("src");
  ASSERT_EQ(sevenZip({"a", "-mx=1", env.path("pkg.7z").c_str(), "a.txt", "sub"}, env.path("src")), 0);
  const std::string whole = readFile(env.path("pkg.7z"));
  ASSERT_GT(whole.size(), 100000u);
  std::string flipped = whole;
  // XOR with a nonzero value changes the byte whatever it was, and the middle lies at least 50000
  // bytes from either end.
  flipped[whole.size() / 2] = static_cast<char>(flipped[whole.size() / 2] ^ 0x5a);
  const std::pair<const char*, std::string> cases[] = {
      {"truncated", whole.substr(0, whole.size() / 2)},
      {"flipped", flipped},
  };
  for (const auto& [name, bytes] : cases) {
    const std::string archive = env.writeFile(std::string(name) + ".7z", bytes);
    const Run r = unpack(archive);
    // Damage is no reason to refuse: Start succeeds, and the failure comes later as a nonzero exit
    // code with one RunError.
    ASSERT_TRUE(r.started) << name;
    EXPECT_NE(r.exitCode, 0) << name;
    EXPECT_NE(r.exitCode, -100) << name;
    ASSERT_EQ(r.errors.size(), 1) << name;
    EXPECT_EQ(r.errors[0].first, Process7zWorker::RunError) << name;
  }
}

TEST_F(Process7zWorkerTest, RefusesEntriesThatLeaveTheFolder) {
  env.writeFile("w/x", "outside");
  env.writeFile("w/sub/in.txt", "inside");
  // The archives are made from w/sub, where "../x" names w/x. Unpacked into a staging folder below
  // t, the same name would land in t/x, which is looked for at the end.
  const std::string sub = env.path("w/sub");
  // "../x" kept by tar -P; an absolute path kept by 7z -spf; links kept by -snl.
  ASSERT_EQ(run("/bin/tar", {"-cPf", env.path("dotdot.tar").c_str(), "../x"}, sub), 0);
  ASSERT_EQ(sevenZip({"a", "-spf", env.path("abs.7z").c_str(), env.path("w/x").c_str()}, sub), 0);
  ASSERT_EQ(::symlink("../../../x", env.path("w/sub/up").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/hostname", env.path("w/sub/etc").c_str()), 0);
  ASSERT_EQ(sevenZip({"a", "-snl", env.path("uplink.7z").c_str(), "in.txt", "up"}, sub), 0);
  ASSERT_EQ(run("/bin/tar", {"-cf", env.path("uplink.tar").c_str(), "in.txt", "up"}, sub), 0);
  ASSERT_EQ(run("/bin/tar", {"-cf", env.path("abslink.tar").c_str(), "etc"}, sub), 0);

  for (const char* name : {"dotdot.tar", "abs.7z", "uplink.7z", "uplink.tar", "abslink.tar"}) {
    const Run r = unpack(env.path(name));
    EXPECT_FALSE(r.started) << name;
    ASSERT_EQ(r.errors.size(), 1) << name;
    EXPECT_EQ(r.errors[0].first, Process7zWorker::UnsafeArchive) << name;
    // Two of the archives also hold the harmless in.txt. The folder must be empty all the same:
    // one bad entry refuses the whole archive before anything is unpacked.
    EXPECT_TRUE(folderEmptyOrMissing(r.folder)) << name;
  }
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(env.path("t/x"))));
  EXPECT_EQ(readFile(env.path("w/x")), "outside");
}

// 7-Zip writes, for a link's name, the data of every entry below that name
// too: the refusal names the link's own target, not those bytes run on.
TEST_F(Process7zWorkerTest, ALinkWithEntriesBelowItsNameIsJudgedByItsOwnTarget) {
  struct Case {
    const char* folder;
    const char* target;
    const char* refusal;
  };
  // In the first case the link itself leads out. In the second its target stays inside, so the
  // refusal falls on d/f, the entry below the link.
  const Case cases[] = {
      {"out", "../../../etc", "unsafe archive entry d: link to ../../../etc leads out"},
      {"in", "in.txt", "unsafe archive entry d/f: lies below the link d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string top = env.makeDir(c.folder);
    // Two source trees are needed because d cannot be a link and a folder in one place. The second
    // 7-Zip call adds d/f to the archive that already holds the link.
    env.makeDir(std::string(c.folder) + "/t1");
    ASSERT_EQ(::symlink(c.target, (top + "/t1/d").c_str()), 0);
    env.writeFile(std::string(c.folder) + "/t2/d/f", "secret\n");
    const std::string archive = top + "/h.7z";
    ASSERT_EQ(sevenZip({"a", "-snl", archive.c_str(), "d"}, top + "/t1"), 0);
    ASSERT_EQ(sevenZip({"a", archive.c_str(), "d/f"}, top + "/t2"), 0);
    const Run r = unpack(archive);
    EXPECT_FALSE(r.started);
    ASSERT_EQ(r.errors.size(), 1);
    EXPECT_EQ(r.errors[0].first, Process7zWorker::UnsafeArchive);
    const std::string why = r.errors[0].second.toStdString();
    EXPECT_EQ(why.rfind(c.refusal, 0), 0u) << why;
    EXPECT_EQ(why.find("secret"), std::string::npos) << why;
    EXPECT_TRUE(folderEmptyOrMissing(r.folder));
  }
}

TEST_F(Process7zWorkerTest, LinksThatStayInsideAreUnpacked) {
  env.writeFile("w/sub/in.txt", "inside");
  ASSERT_EQ(::symlink("in.txt", env.path("w/sub/same").c_str()), 0);
  ASSERT_EQ(run("/bin/tar", {"-cf", env.path("inlink.tar").c_str(), "sub"}, env.path("w")), 0);
  const Run r = unpack(env.path("inlink.tar"));
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(readFile(r.folder + "/sub/in.txt"), "inside");
  EXPECT_EQ(readFile(r.folder + "/sub/same"), "inside");
}

TEST_F(Process7zWorkerTest, StartErrors) {
  // No archive.
  Run r = unpack(env.path("none.7z"));
  EXPECT_FALSE(r.started);
  ASSERT_EQ(r.errors.size(), 1);
  EXPECT_EQ(r.errors[0].first, Process7zWorker::StartError);
  // A staging folder not made, or one that already holds files: 7-Zip is
  // never started on it.
  makeTree("src");
  ASSERT_EQ(sevenZip({"a", "-mx=1", env.path("pkg.7z").c_str(), "a.txt"}, env.path("src")), 0);
  const StagingFolder none;
  r = unpack(env.path("pkg.7z"), nullptr, &none);
  EXPECT_FALSE(r.started);
  ASSERT_EQ(r.errors.size(), 1);
  EXPECT_EQ(r.errors[0].first, Process7zWorker::StartError);
  StagingFolder used = staging();
  env.writeFile("t/" + used.name() + "/a.txt", "the old text");
  r = unpack(env.path("pkg.7z"), nullptr, &used);
  EXPECT_FALSE(r.started);
  ASSERT_EQ(r.errors.size(), 1);
  EXPECT_EQ(r.errors[0].first, Process7zWorker::StartError);
  // The archive holds an a.txt with "alpha", so the old text still being there shows that nothing
  // was unpacked over it.
  EXPECT_EQ(readFile(used.path() + "/a.txt"), "the old text");
  // A "7z" that cannot run.
  env.writeFile("a.7z", "x");
  // A folder takes the program's place. This case comes last because the archive above has to be
  // made with a working 7-Zip.
  env.makeDir("platform/bin/7z");
  r = unpack(env.path("a.7z"));
  EXPECT_FALSE(r.started);
  ASSERT_EQ(r.errors.size(), 1);
  EXPECT_EQ(r.errors[0].first, Process7zWorker::StartError);
  EXPECT_TRUE(folderEmptyOrMissing(r.folder));
}

TEST_F(Process7zWorkerTest, PassesTheDocumentedCommandLineAndReportsPercent) {
  // Fake 7-Zip: an empty listing, then an unpacking that logs its arguments.
  // It writes the last percentage only once the one before has been
  // reported, so that the two never arrive in one read.
  const std::string go = env.path("go");
  // The arguments are logged one per line before the first percentage, and a doubled percent sign
  // prints as one. The wait gives up after 3000 rounds of 0.02 s, about 60 s, so the script ends
  // even if the go file does not appear.
  fake7z("if [ \"$1\" = l ]; then echo ----------; exit 0; fi\n"
         "printf '%s\\n' \"$@\" > \"" + env.path("args") + "\"\n"
         "printf '  5%% 1 - a\\b\\b\\b\\b 42%% 2 - b'\n"
         "i=0; while [ ! -e \"" + go + "\" ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i+1)); done\n"
         "printf ' 100%%'\nexit 3\n");
  env.writeFile("a.7z", "x");
  const Run r = unpack(env.path("a.7z"), [&](int p) {
    if (p == 42) env.writeFile("go", "");
  });
  ASSERT_TRUE(r.started);
  // Reaching 100 percent does not make a run succeed: code 3 comes through unchanged and brings a
  // RunError.
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(readFile(env.path("args")), "x\n" + env.path("a.7z") + "\n-o" + r.folder + "\n-aoa\n-bsp1\n");
  ASSERT_FALSE(r.progress.isEmpty());
  EXPECT_EQ(r.progress.last(), 100);
  EXPECT_TRUE(r.progress.contains(42));
  ASSERT_EQ(r.errors.size(), 1);
  EXPECT_EQ(r.errors[0].first, Process7zWorker::RunError);
}

TEST_F(Process7zWorkerTest, StopAndDeleteEndSevenZipAtOnce) {
  // The pid is written under a temporary name and moved into place, so the test cannot read half a
  // number. exec keeps the shell's pid, so the number in the file is that of the sleeping process.
  fake7z("if [ \"$1\" = l ]; then echo ----------; exit 0; fi\n"
         "echo $$ > \"" + env.path("pid") + ".tmp\"; mv \"" + env.path("pid") + ".tmp\" \"" + env.path("pid") +
         "\"\nexec sleep 600\n");
  env.writeFile("a.7z", "x");
  // The pid file is removed at the top of the round; left in place, the second round would read
  // the first process's number.
  for (const bool viaDelete : {false, true}) {
    ::unlink(env.path("pid").c_str());
    auto* w = new Process7zWorker;
    QSignalSpy finished(w, &Process7zWorker::unzipFinished);
    const StagingFolder out = staging();
    ASSERT_TRUE(w->Start(QString::fromStdString(env.path("a.7z")), out));
    ASSERT_TRUE(nr::test::waitUntil([&] { return !readFile(env.path("pid")).empty(); }, 10000));
    const pid_t pid = std::stoi(readFile(env.path("pid")));
    const auto t0 = std::chrono::steady_clock::now();
    if (viaDelete) {
      delete w;
      w = nullptr;
    } else {
      w->Stop();
      EXPECT_FALSE(w->IsRunning());
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // Ended, not waited for (the fake sleeps 600 s): a bound for a busy machine.
    EXPECT_LT(ms.count(), 10000);
    errno = 0;
    // Signal 0 sends nothing and tests whether the process exists. A zombie would still be found,
    // so ESRCH shows that the child was collected as well as ended.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    if (w) {
      nr::test::spinFor(50);
      EXPECT_EQ(finished.count(), 0);  // a stopped run reports nothing
      delete w;
    }
  }
}

}  // namespace
