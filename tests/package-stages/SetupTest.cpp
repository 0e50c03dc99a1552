// Package set-up: unpacking with 7-Zip, the delete and patch lists with the
// patch tool, the plug-in's set-up program, failures and stop.
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Common/FileSystem.h"
#include "Common/Logger.h"
#include "NRQComm/Process7zWorker.h"
#include "Setup/PackageStage.h"
#include "Setup/SetupManager.h"
#include "CopyBomb.h"
#include "StageFixture.h"
#include "nrtest/EventLoop.h"
#include "nrtest/RunProgram.h"

namespace {

using nr::test::readFile;

// Every signal of a setup manager, in order, as text.
struct Recorder {
  explicit Recorder(SetupManager& m) {
    auto add = [this](const char* name) { return [this, name]() { names.push_back(name); }; };
    QObject::connect(&m, &SetupManager::unzipStarted, add("unzipStarted"));
    QObject::connect(&m, &SetupManager::unzipProgress, [this](int) {
      if (names.empty() || names.back() != "unzipProgress") names.push_back("unzipProgress");
    });
    QObject::connect(&m, &SetupManager::unzipFinished, [this](bool ok, const QString& code) {
      names.push_back(std::string("unzipFinished ") + (ok ? "true " : "false ") + code.toStdString());
    });
    QObject::connect(&m, &SetupManager::dmdStartTotal, add("dmdStartTotal"));
    QObject::connect(&m, &SetupManager::dmdStart, add("dmdStart"));
    QObject::connect(&m, &SetupManager::dmdSkip, add("dmdSkip"));
    QObject::connect(&m, &SetupManager::diffFileStarted, add("diffFileStarted"));
    QObject::connect(&m, &SetupManager::diffFileFinished, add("diffFileFinished"));
    QObject::connect(&m, &SetupManager::shellTotoalStart, add("shellTotoalStart"));
    QObject::connect(&m, &SetupManager::shellStarted, add("shellStarted"));
    QObject::connect(&m, &SetupManager::shellFinished, add("shellFinished"));
    QObject::connect(&m, &SetupManager::finished, add("finished"));
    QObject::connect(&m, &SetupManager::cancelled, add("cancelled"));
    QObject::connect(&m, &SetupManager::setupError, [this](int error, const QString& msg, const QString& id) {
      names.push_back("setupError " + std::to_string(error) + " " + id.toStdString());
      messages.push_back(msg.toStdString());
    });
  }
  bool Ended() const {
    for (const std::string& n : names)
      if (n == "finished" || n == "cancelled" || n.rfind("setupError", 0) == 0) return true;
    return false;
  }
  std::vector<std::string> names;
  std::vector<std::string> messages;
};

std::string Md5Hex(const std::string& data) {
  return QCryptographicHash::hash(QByteArray::fromStdString(data), QCryptographicHash::Md5).toHex().toStdString();
}

std::vector<std::string> WithoutProgress(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names)
    if (n != "unzipProgress") out.push_back(n);
  return out;
}

class Setup : public stages::StageTest {
 protected:
  void SetUp() override {
    StageTest::SetUp();
    root = env.makeDir("game");
    dc->SetInstallPath(QString::fromStdString(root));
  }
  static int run(const QString& program, const QStringList& args, const std::string& cwd) {
    return nr::test::runProgram(program, args, cwd);
  }
  // The downloaded package file `name`: in the root's downloads folder.
  std::string archive(const std::string& name) {
    const std::shared_ptr<OwnFolder> hold = OwnFolder::Take(QString::fromStdString(root), true, std::nullopt, nullptr);
    EXPECT_TRUE(hold && hold->PrepareDownloads() == 0);
    return PackageFolder::DownloadDir(QString::fromStdString(root)).toStdString() + "/" + name;
  }
  // Packs the files of folder `rel` (below the test folder) into the
  // downloaded package file `name`.
  void pack(const std::string& rel, const std::string& name) {
    ASSERT_EQ(run(Process7zWorker::ProgramPath(), {"a", QString::fromStdString(archive(name)), "."}, env.path(rel)), 0);
  }
  // The old version's list in the game folder: the files the platform put there.
  void oldList(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& n : names) list += "{\"remoteName\":\"" + n + "\",\"md5\":\"" + Md5Hex(n) + "\"}\n";
    env.writeFile("game/pkg_manifest", list);
  }
  // What the root holds besides the platform's own folder, which holds no
  // more than its mark, its lock and downloads.
  std::vector<std::string> rootEntries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> ownEntries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root + "/.nr-package")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Writes a patch turning `from` into `to` at `patch`.
  void makePatch(const std::string& from, const std::string& to, const std::string& patch) {
    const std::string a = env.writeFile("tmp/old", from);
    const std::string b = env.writeFile("tmp/new", to);
    ASSERT_EQ(run(QString::fromStdString(nr::test::binDir() + "/mkpatch"),
                  {QString::fromStdString(a), QString::fromStdString(b), QString::fromStdString(patch)}, env.dir()),
              0);
  }
  DownloadFileModel Package(const std::string& name, int kind = 1, const QString& id = "game") {
    DownloadFileModel p;
    p.valid = true;
    p.fileName = QString::fromStdString(name);
    p.url = "http://h/" + p.fileName;
    p.kind = kind;
    p.type = id;
    p.rootDir = QString::fromStdString(root);
    return p;
  }
  // A package "pkg.7z" with one patch, a.bin from oldA to newA, and its
  // list naming newA's digest and size.
  DownloadFileModel OnePatchPackage(const std::string& oldA, const std::string& newA) {
    env.makeDir("pkg");
    makePatch(oldA, newA, env.path("pkg/a.bin.hdiff"));
    env.writeFile("pkg/patchfiles.txt", "{\"remoteName\":\"a.bin\"}\n");
    env.writeFile("pkg/pkg_manifest", "{\"remoteName\":\"a.bin\",\"md5\":\"" + Md5Hex(newA) +
                                          "\",\"fileSize\":" + std::to_string(newA.size()) + "}\n");
    pack("pkg", "pkg.7z");
    DownloadFileModel p = Package("pkg.7z");
    p.pkgManifest = "pkg_manifest";
    return p;
  }
  void RunSetup(SetupManager& m, Recorder& r, const DownloadFileModel& p) {
    m.Start(p);
    ASSERT_TRUE(nr::test::waitUntil([&] { return r.Ended(); }, 60000));
    nr::test::spinFor(20);
  }
  std::string file(const std::string& rel) const { return readFile(root + "/" + rel); }
  bool exists(const std::string& rel) const { return QFileInfo::exists(QString::fromStdString(root + "/" + rel)); }
  void executable(const std::string& rel, const std::string& script) {
    const std::string path = env.writeFile(rel, "#!/bin/sh\n" + script);
    ::chmod(path.c_str(), 0755);
  }

  std::string root;
};

// The user's own entries in the game folder: links named like the
// package's folders (saves -> the thesis, data -> Documents), a file named
// like one of the package's. An install, a patch update and a plug-in are
// each refused whole before anything is written (through a link, over the
// user's file, over the game's own file for a plug-in, a link the archive
// brings), and every decoy and the installed version are byte for byte as
// before.
TEST_F(Setup, TheUsersEntriesRefuseThePackageWholeAndStayByteForByte) {
  namespace fs = std::filesystem;
  env.writeFile("home/Documents/thesis/chapter1.txt", "my thesis");
  env.writeFile("home/Documents/notes.txt", "my notes");
  fs::create_directory_symlink(env.path("home/Documents/thesis"), root + "/saves");
  fs::create_directory_symlink(env.path("home/Documents"), root + "/data");
  env.writeFile("game/options.txt", "the user's options");
  // Version 1 of the game, by its list.
  env.writeFile("game/bin/game.exe", "exe 1");
  env.writeFile("game/bin/Outer.exe", "outer 1");
  oldList({"bin/game.exe", "bin/Outer.exe"});
  const auto home = nr::test::fileTree(env.path("home"));
  const auto game = nr::test::fileTree(root);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // the package
    int kind;
    const char* last;
    const char* entry;  // the entry the refusal names
    std::vector<std::string> validation = {};  // the plug-in's list of files it checks
  };
  const Case cases[] = {
      {"an install whose files go below the user's data link",
       {{"bin/game.exe", "exe 1"}, {"data/a.pak", "pak"}}, 1, "setupError 2011 game", "data"},
      {"a patch update with a file through the user's saves link",
       {{"bin/game.exe", "exe 2"}, {"saves/chapter1.txt", "the package's text"}}, 1, "setupError 2011 game", "saves"},
      {"a plug-in with a file through the user's saves link",
       {{"plug/one.dll", "one"}, {"saves/chapter1.txt", "the plug-in's text"}}, 4, "setupError 2011 plugA", "saves"},
      {"a package over the user's file", {{"new.txt", "new"}, {"options.txt", "the package's options"}}, 1,
       "setupError 2011 game", "options.txt"},
      {"a plug-in over the game's own file", {{"plug/one.dll", "one"}, {"bin/Outer.exe", "the plug-in's"}}, 4,
       "setupError 2015 plugA", "bin/Outer.exe"},
      {"a link the archive brings", {{"plug/one.dll", "one"}, {"plug/up", ""}}, 4, "setupError 2016 plugA", "plug/up"},
      // Its validation names files it checks, not files it may take.
      {"a plug-in over the game's own file its validation names",
       {{"plug/one.dll", "one"}, {"bin/Outer.exe", "the plug-in's"}}, 4, "setupError 2015 plugA", "bin/Outer.exe",
       {"plug/one.dll", "bin/Outer.exe"}},
      {"a plug-in over the user's file its validation names",
       {{"plug/one.dll", "one"}, {"options.txt", "the plug-in's options"}}, 4, "setupError 2011 plugA", "options.txt",
       {"plug/one.dll", "options.txt"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pkg = "decoy" + std::to_string(n++);
    env.makeDir(pkg);
    for (const auto& [name, content] : c.files) {
      if (name == "plug/up")
        fs::create_symlink("one.dll", env.path(pkg + "/" + name));
      else
        env.writeFile(pkg + "/" + name, content);
    }
    // A tar keeps the link as it is.
    ASSERT_EQ(run("/bin/tar", {"-cf", QString::fromStdString(archive(pkg + ".tar")), "."}, env.path(pkg)), 0);
    SetupManager m;
    m.SetGameSlug("g1");
    Recorder r(m);
    DownloadFileModel p = Package(pkg + ".tar", c.kind, c.kind == 4 ? "plugA" : "game");
    for (const std::string& v : c.validation) p.validation.insert(QString::fromStdString(v), Md5Hex(v).c_str());
    RunSetup(m, r, p);
    EXPECT_EQ(r.names.back(), c.last);
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(r.messages.back().rfind("[" + root + "/" + c.entry + "]", 0), 0u) << r.messages.back();
    EXPECT_EQ(nr::test::fileTree(env.path("home")), home);
    EXPECT_EQ(nr::test::fileTree(root, {".nr-package"}), game);
    EXPECT_TRUE(fs::is_symlink(root + "/saves") && fs::is_symlink(root + "/data"));
    EXPECT_EQ(ownEntries(), (std::vector<std::string>{".nr-owner", "downloads", "jobs.lock"}));
  }
}

// A re-run of an update whose patches went in already: the package comes
// again with its patches; a file that already has its patched digest stays
// as it is and its patch goes.
TEST_F(Setup, RerunOfAnAppliedPatchLeavesTheFileAndRemovesThePatch) {
  const std::string oldA = nr::test::randomBytes(40000, 7);
  std::string newA = oldA;
  newA.replace(100, 20, std::string(20, 'y'));
  env.writeFile("game/a.bin", newA);  // patched by the first run
  const DownloadFileModel p = OnePatchPackage(oldA, newA);

  SetupManager m;
  m.SetGameSlug("g1");
  Recorder r(m);
  RunSetup(m, r, p);
  EXPECT_EQ(r.names.back(), "finished");
  EXPECT_EQ(file("a.bin"), newA);
  EXPECT_FALSE(exists("a.bin.hdiff"));
  EXPECT_FALSE(exists("a.bin.hdiffnew"));
  EXPECT_FALSE(exists("patchfiles.txt"));
}

TEST_F(Setup, UpdatePackageWithPatchAndDeleteLists) {
  const std::string oldA = nr::test::randomBytes(40000, 1);
  std::string newA = oldA;
  newA.replace(1000, 50, std::string(50, 'x'));
  const std::string oldC = nr::test::randomBytes(3000, 2);
  env.writeFile("game/a.bin", oldA);
  env.writeFile("game/c.bin", oldC);
  oldList({"a.bin", "c.bin", "old.txt", "sub/readonly.txt"});
  env.writeFile("game/old.txt", "old");
  const std::string ro = env.writeFile("game/sub/readonly.txt", "ro");
  ::chmod(ro.c_str(), 0444);
  env.writeFile("outside.txt", "keep");

  // The package: a new file, a patch for a.bin, one for c.bin made from other
  // bytes (it fails), the two lists with entries that must be passed over.
  env.writeFile("pkg/new.txt", "new");
  makePatch(oldA, newA, env.path("pkg/a.bin.hdiff"));
  makePatch(nr::test::randomBytes(3000, 3), "other", env.path("pkg/c.bin.hdiff"));
  env.writeFile("pkg/deletefiles.txt", "old.txt\n  sub/readonly.txt  \ngone.txt\n\nsub\n../outside.txt\n");
  env.writeFile("pkg/patchfiles.txt",
                "{\"remoteName\":\"a.bin\"}\n {\"remoteName\":\"c.bin\",\"md5\":\"x\"} \n"
                "{\"remoteName\":\"missing.bin\"}\nnot json\n{\"remoteName\":\"../outside.txt\"}\n");
  env.writeFile("outside.txt.hdiff", "patch");
  // The new list names c.bin: the check after the setup repairs it.
  env.writeFile("pkg/pkg_manifest", "{\"remoteName\":\"a.bin\",\"md5\":\"" + Md5Hex(newA) +
                                        "\"}\n{\"remoteName\":\"c.bin\",\"md5\":\"" + Md5Hex("other") + "\"}\n");
  pack("pkg", "pkg.7z");

  SetupManager m;
  m.SetGameSlug("g1");
  Recorder r(m);
  const std::string logs = env.makeDir("logs");
  Nerith::Common::Log::InitializeLogger(logs, Nerith::Common::LogLevel::TRACE);
  DownloadFileModel listed = Package("pkg.7z");
  listed.pkgManifest = "pkg_manifest";
  RunSetup(m, r, listed);
  Nerith::Common::Log::ExitLogger();
  // The log says what became of the failed patch: it is removed, not kept.
  const std::string log =
      readFile(logs + "/" + std::filesystem::path(Nerith::Common::FileSystem::GetAppFileName()).replace_extension(".log").string());
  EXPECT_NE(log.find("hdiff failed for " + root + "/c.bin"), std::string::npos) << log;
  EXPECT_NE(log.find("repairs it from the package list"), std::string::npos);
  EXPECT_NE(log.find("hdiff patch removed: " + root + "/c.bin.hdiff"), std::string::npos);
  EXPECT_EQ(log.find("kept"), std::string::npos);
  const std::vector<std::string> expected = {"unzipStarted",    "unzipFinished true 2002-0-0",
                                             "dmdStartTotal",   "dmdStart",
                                             "diffFileStarted", "diffFileFinished",
                                             "shellTotoalStart", "finished"};
  EXPECT_EQ(WithoutProgress(r.names), expected);
  EXPECT_EQ(m.GetState(), 0);

  EXPECT_EQ(file("new.txt"), "new");
  EXPECT_EQ(file("a.bin"), newA);
  EXPECT_FALSE(exists("a.bin.hdiff"));
  EXPECT_FALSE(exists("a.bin.hdiffnew"));
  // The failed patch keeps the file for the check after the setup to
  // repair; its patch is spent and leaves no output.
  EXPECT_EQ(file("c.bin"), oldC);
  EXPECT_FALSE(exists("c.bin.hdiff"));
  EXPECT_FALSE(exists("c.bin.hdiffnew"));
  EXPECT_FALSE(exists("old.txt"));
  EXPECT_FALSE(exists("sub/readonly.txt"));
  EXPECT_TRUE(exists("sub"));
  EXPECT_EQ(readFile(env.path("outside.txt")), "keep");
  EXPECT_FALSE(exists("deletefiles.txt"));
  EXPECT_FALSE(exists("patchfiles.txt"));

  // The next package needs no dmd step.
  env.writeFile("pkg2/two.txt", "2");
  pack("pkg2", "pkg2.7z");
  r.names.clear();
  RunSetup(m, r, Package("pkg2.7z"));
  EXPECT_EQ(r.names.back(), "finished");
  EXPECT_NE(std::find(r.names.begin(), r.names.end(), "dmdSkip"), r.names.end());
  EXPECT_EQ(std::find(r.names.begin(), r.names.end(), "diffFileStarted"), r.names.end());
}

TEST_F(Setup, VoiceFilesMoveIntoTheListedFolder) {
  dc->UpdateLaunchConfig(R"({"audio_pkg_cache_dir":"Cache","audio_pkg_res_dir":"Res","audio_pkg_scan_dir":"voices.txt"})");
  dc->ApplyLaunchConfig();
  env.writeFile("game/voices.txt", "English-US\n");
  env.writeFile("game/Cache/English-US/v1.pck", "v1");
  env.writeFile("game/Cache/English-US/v2.pck", "cached v2");
  env.writeFile("game/Res/English-US/v2.pck", "v2");
  env.writeFile("game/Cache/Japanese/j.pck", "j");
  env.writeFile("en/Audio_English-US_pkg_manifest",
                "{\"remoteName\":\"Res/English-US/v1.pck\",\"md5\":\"0123456789abcdef0123456789abcdef\"}\n"
                "Res/English-US/v2.pck0123456789abcdef0123456789abcdef|2\n"
                "{\"remoteName\":\"Res/English-US/v3.pck\",\"md5\":\"0123456789abcdef0123456789abcdef\"}\n");
  env.writeFile("ja/Audio_Japanese_pkg_manifest",
                "{\"remoteName\":\"Res/Japanese/j.pck\",\"md5\":\"0123456789abcdef0123456789abcdef\"}\n");
  pack("en", "en.7z");
  pack("ja", "ja.7z");
  SetupManager m;
  m.SetGameSlug("g1");
  Recorder r(m);
  DownloadFileModel en = Package("en.7z", 2, "en-us");
  en.pkgManifest = "Audio_English-US_pkg_manifest";
  RunSetup(m, r, en);
  EXPECT_EQ(r.names.back(), "finished");
  EXPECT_NE(std::find(r.names.begin(), r.names.end(), "diffFileFinished"), r.names.end());
  EXPECT_EQ(file("Res/English-US/v1.pck"), "v1");
  EXPECT_FALSE(exists("Cache/English-US/v1.pck"));
  EXPECT_EQ(file("Res/English-US/v2.pck"), "v2");  // present: left alone
  EXPECT_EQ(file("Cache/English-US/v2.pck"), "cached v2");
  EXPECT_FALSE(exists("Res/English-US/v3.pck"));

  // A voice language that is not installed moves nothing.
  r.names.clear();
  DownloadFileModel ja = Package("ja.7z", 2, "ja-jp");
  ja.pkgManifest = "Audio_Japanese_pkg_manifest";
  RunSetup(m, r, ja);
  EXPECT_NE(std::find(r.names.begin(), r.names.end(), "dmdSkip"), r.names.end());
  EXPECT_TRUE(exists("Cache/Japanese/j.pck"));
  EXPECT_FALSE(exists("Res/Japanese/j.pck"));
}

// The delete list removes files only: a link in the game folder (to the
// user's documents and pictures) is the user's and is neither followed nor
// removed, and a folder is never removed as a tree.
TEST_F(Setup, DeleteListLeavesTheUsersLinksAndFolders) {
  env.writeFile("home/Documents/thesis/chapter1.txt", "my thesis");
  env.writeFile("home/Pictures/photo.png", "my photo");
  ASSERT_EQ(::symlink(env.path("home/Documents/thesis").c_str(), (root + "/saves").c_str()), 0);
  ASSERT_EQ(::symlink(env.path("home/Pictures").c_str(), (root + "/Screenshots").c_str()), 0);
  ASSERT_EQ(::symlink("/proc/self", (root + "/locked").c_str()), 0);
  env.writeFile("game/photos/mine.png", "mine");
  env.writeFile("game/first.txt", "1");
  env.writeFile("game/after.txt", "2");
  oldList({"first.txt", "after.txt", "saves/chapter1.txt", "Screenshots/photo.png"});
  const auto thesis = nr::test::fileTree(env.path("home"));
  env.writeFile("pkg/deletefiles.txt",
                "first.txt\nsaves/chapter1.txt\nScreenshots\nScreenshots/photo.png\nphotos\nlocked/status\nafter.txt\n");
  pack("pkg", "pkg.7z");
  SetupManager m;
  Recorder r(m);
  RunSetup(m, r, Package("pkg.7z"));
  EXPECT_EQ(r.names.back(), "finished");
  EXPECT_FALSE(exists("first.txt"));
  EXPECT_FALSE(exists("after.txt"));
  EXPECT_EQ(nr::test::fileTree(env.path("home")), thesis);
  EXPECT_TRUE(std::filesystem::is_symlink(root + "/saves"));
  EXPECT_TRUE(std::filesystem::is_symlink(root + "/Screenshots"));
  EXPECT_EQ(file("photos/mine.png"), "mine");
  EXPECT_FALSE(exists("deletefiles.txt"));
}

// A file that cannot be removed (immutable, which not even root may
// remove) fails the setup with 2005, and the folder is as it was: the
// files removed before it are back.
TEST_F(Setup, DeleteFailureStopsTheSetup) {
  env.writeFile("game/first.txt", "1");
  env.writeFile("game/after.txt", "2");
  oldList({"first.txt", "stuck.txt", "after.txt"});
  const std::string stuck = env.writeFile("game/stuck.txt", "s");
  if (run("chattr", {"+i", QString::fromStdString(stuck)}, root) != 0) GTEST_SKIP() << "no immutable files here";
  struct Release {
    std::string path;
    ~Release() { nr::test::runProgram("chattr", {"-i", QString::fromStdString(path)}, "/"); }
  } release{stuck};
  env.writeFile("pkg/deletefiles.txt", "first.txt\nstuck.txt\nafter.txt\n");
  pack("pkg", "pkg.7z");
  SetupManager m;
  Recorder r(m);
  RunSetup(m, r, Package("pkg.7z"));
  ASSERT_EQ(r.names.back(), "setupError 2005 game");
  EXPECT_EQ(r.messages.back().rfind("[" + root + "/stuck.txt] ", 0), 0u) << r.messages.back();
  EXPECT_EQ(file("first.txt"), "1");
  EXPECT_EQ(file("after.txt"), "2");
  EXPECT_EQ(file("stuck.txt"), "s");
  EXPECT_FALSE(exists("deletefiles.txt"));
  // The switch was undone and its record says so; nothing staged is left.
  EXPECT_EQ(ownEntries(), (std::vector<std::string>{".nr-owner", "downloads", "jobs.lock", "switch.json"}));
}

// A file counts as patched by what the patch makes, never by the folder's
// list of the version before; a patch that fails for a file no list of
// the package names fails the setup.
TEST_F(Setup, PatchesAreJudgedByWhatTheyMake) {
  const std::string oldA = nr::test::randomBytes(40000, 11);
  std::string newA = oldA;
  newA.replace(2000, 30, std::string(30, 'z'));
  const std::string oldList = "{\"remoteName\":\"a.bin\",\"md5\":\"" + Md5Hex(oldA) + "\",\"fileSize\":40000}\n";
  const std::string newList = "{\"remoteName\":\"a.bin\",\"md5\":\"" + Md5Hex(newA) + "\",\"fileSize\":40000}\n";
  struct Case {
    const char* name;
    bool honest;          // a.bin's patch is right, else x.bin's patch fails
    const char* list;     // the package's pkg_manifest: "", "new"
    const char* deletes;  // its delete list
    const char* last;
  };
  const Case cases[] = {
      {"an honest patch with only the old list in the folder", true, "", "", "finished"},
      {"a failing patch of a file the new list does not name", false, "new", "", "setupError 2009 game"},
      {"a failing patch, the delete list names the list", false, "new", "pkg_manifest\n", "setupError 2009 game"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pkg = "pkg" + std::to_string(n);
    const std::string archive = pkg + ".7z";
    ++n;
    env.writeFile("game/a.bin", oldA);
    env.writeFile("game/x.bin", "x old");
    env.writeFile("game/pkg_manifest", oldList);
    env.makeDir(pkg);
    if (c.honest) {
      makePatch(oldA, newA, env.path(pkg + "/a.bin.hdiff"));
      env.writeFile(pkg + "/patchfiles.txt", "{\"remoteName\":\"a.bin\"}\n");
    } else {
      makePatch("other old", "x new", env.path(pkg + "/x.bin.hdiff"));
      env.writeFile(pkg + "/patchfiles.txt", "{\"remoteName\":\"x.bin\"}\n");
    }
    if (std::string(c.list) == "new") env.writeFile(pkg + "/pkg_manifest", newList);
    if (*c.deletes) env.writeFile(pkg + "/deletefiles.txt", c.deletes);
    pack(pkg, archive);
    SetupManager m;
    m.SetGameSlug("g1");
    Recorder r(m);
    DownloadFileModel p = Package(archive);
    p.pkgManifest = "pkg_manifest";
    RunSetup(m, r, p);
    EXPECT_EQ(r.names.back(), c.last);
    if (c.honest) {
      EXPECT_TRUE(file("a.bin") == newA);
      // The folder's list was the old version's: it is gone, not kept as if new.
      EXPECT_FALSE(exists("pkg_manifest"));
    } else {
      EXPECT_EQ(r.messages.back(), "[" + root + "/x.bin]");
      EXPECT_EQ(file("x.bin"), "x old");
      EXPECT_FALSE(exists("x.bin.hdiffnew"));
      // Nothing of the package went in.
      EXPECT_FALSE(exists("patchfiles.txt"));
      EXPECT_FALSE(exists("x.bin.hdiff"));
    }
    std::filesystem::remove(root + "/patchfiles.txt");
  }
}

// The patch tool is bounded by the size the package's list gives for the
// file, or without one by its own bound: a copy bomb is refused before it
// writes, the file stays for the check.
TEST_F(Setup, ACopyBombIsRefusedAtTheListedSize) {
  const std::string oldA = nr::test::randomBytes(64 << 10, 12);
  struct Case {
    const char* line;
    const char* bound;
  };
  const Case cases[] = {
      {",\"fileSize\":70000}\n", "more than the bound of 70000"},
      {"}\n", "more than the bound of 1073741824"},
  };
  // Should the tool write anyway, a file-size limit keeps it from the disk.
  const nr::test::FileSizeLimit limit(64 << 20);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    const std::string pkg = "bomb" + std::to_string(n++);
    env.writeFile("game/a.bin", oldA);
    env.writeFile(pkg + "/a.bin.hdiff", nr::test::CopyBomb(oldA, uint64_t(1) << 62));
    env.writeFile(pkg + "/patchfiles.txt", "{\"remoteName\":\"a.bin\"}\n");
    env.writeFile(pkg + "/pkg_manifest",
                  "{\"remoteName\":\"a.bin\",\"md5\":\"" + Md5Hex("new") + "\"" + std::string(c.line));
    pack(pkg, pkg + ".7z");
    const std::string logs = env.makeDir("logs-" + pkg);
    Nerith::Common::Log::InitializeLogger(logs, Nerith::Common::LogLevel::TRACE);
    SetupManager m;
    m.SetGameSlug("g1");
    Recorder r(m);
    DownloadFileModel p = Package(pkg + ".7z");
    p.pkgManifest = "pkg_manifest";
    RunSetup(m, r, p);
    Nerith::Common::Log::ExitLogger();
    EXPECT_EQ(r.names.back(), "finished");
    EXPECT_TRUE(file("a.bin") == oldA);
    const std::string log = readFile(
        logs + "/" + std::filesystem::path(Nerith::Common::FileSystem::GetAppFileName()).replace_extension(".log").string());
    EXPECT_NE(log.find(c.bound), std::string::npos) << log;
    for (const auto& e : std::filesystem::directory_iterator(root))
      EXPECT_EQ(e.path().filename().string().find("a.bin."), std::string::npos) << e.path();
  }
}

// A pause while the patch tool works (held by its hook) ends the tool,
// which leaves no temporary file; the resume patches the file, and what a
// run that was killed left is removed by the tool's naming rule.
TEST_F(Setup, APauseDuringThePatchLeavesNothingBehind) {
  const std::string oldA = nr::test::randomBytes(200000, 13);
  std::string newA = oldA;
  newA.replace(5000, 40, std::string(40, 'q'));
  env.writeFile("game/a.bin", oldA);
  const DownloadFileModel p = OnePatchPackage(oldA, newA);
  const std::string hook = env.path("hook");
  qputenv("NR_HPATCHZ_PAUSE", QByteArray::fromStdString(hook));
  {
    SetupManager m;
    m.SetGameSlug("g1");
    Recorder r(m);
    m.Start(p);
    ASSERT_TRUE(nr::test::waitUntil([&] { return QFileInfo::exists(QString::fromStdString(hook + ".paused")); }, 60000));
    // The tool works in a staging folder of its own, never in the game folder.
    const std::string tmp = readFile(hook + ".paused");
    std::string inStaging;
    for (const auto& e : std::filesystem::directory_iterator(root + "/.nr-package"))
      if (e.path().filename().string().rfind("patch.", 0) == 0) inStaging = e.path().string() + "/" + tmp;
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(inStaging))) << tmp;
    EXPECT_FALSE(exists(tmp));
    m.Stop();
    ASSERT_TRUE(nr::test::waitUntil([&] { return r.Ended(); }, 60000));
    EXPECT_EQ(r.names.back(), "cancelled");
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(inStaging)));
    EXPECT_TRUE(file("a.bin") == oldA);
    EXPECT_EQ(rootEntries(), (std::vector<std::string>{".nr-package", "a.bin"}));
    EXPECT_EQ(ownEntries(), (std::vector<std::string>{".nr-owner", "downloads", "jobs.lock"}));
  }
  qunsetenv("NR_HPATCHZ_PAUSE");
  SetupManager m;
  m.SetGameSlug("g1");
  Recorder r(m);
  RunSetup(m, r, p);
  EXPECT_EQ(r.names.back(), "finished");
  EXPECT_TRUE(file("a.bin") == newA);
  EXPECT_EQ(rootEntries(), (std::vector<std::string>{".nr-package", "a.bin", "pkg_manifest"}));
  EXPECT_EQ(ownEntries(), (std::vector<std::string>{".nr-owner", "downloads", "installed.json", "jobs.lock", "switch.json"}));
}

// A line of a list longer than the longest path takes no more than that
// bound and fails the setup with 2010 before anything is removed.
TEST_F(Setup, AnOverLongListLineFailsTheSetup) {
  const std::string longLine(1 << 20, 'a');
  const std::string oldA = nr::test::randomBytes(30000, 14);
  struct Case {
    const char* list;
    std::string content;
  };
  const Case cases[] = {
      {"deletefiles.txt", "keep.txt\n" + longLine + "\n"},
      {"patchfiles.txt", "{\"remoteName\":\"" + longLine + "\"}\n"},
      {"pkg_manifest", "{\"remoteName\":\"a.bin\",\"md5\":\"" + Md5Hex("x") + "\"}\n" + longLine},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    const std::string pkg = "long" + std::to_string(n++);
    env.writeFile("game/keep.txt", "kept");
    env.writeFile("game/a.bin", oldA);
    env.makeDir(pkg);
    makePatch(oldA, oldA + "more", env.path(pkg + "/a.bin.hdiff"));
    if (std::string(c.list) != "patchfiles.txt") env.writeFile(pkg + "/patchfiles.txt", "{\"remoteName\":\"a.bin\"}\n");
    env.writeFile(pkg + "/" + c.list, c.content);
    pack(pkg, pkg + ".7z");
    SetupManager m;
    m.SetGameSlug("g1");
    Recorder r(m);
    DownloadFileModel p = Package(pkg + ".7z");
    p.pkgManifest = "pkg_manifest";
    RunSetup(m, r, p);
    EXPECT_EQ(r.names.back(), "setupError 2010 game");
    EXPECT_NE(r.messages.back().find("is longer than 25600 bytes"), std::string::npos) << r.messages.back().substr(0, 200);
    EXPECT_EQ(file("keep.txt"), "kept");
    EXPECT_TRUE(file("a.bin") == oldA);
    for (const char* list : {"deletefiles.txt", "patchfiles.txt", "pkg_manifest"}) std::filesystem::remove(root + "/" + list);
  }
}

// An archive holding a name Windows reads as another file, or two names of
// one file there, is refused whole: nothing of it is written.
TEST_F(Setup, AnArchiveWithANameWindowsReadsOtherwiseIsRefusedWhole) {
  const std::vector<std::vector<std::string>> cases = {
      {"nul"},          {"data/aux.txt"},    {"CON.log"},         {"game_a.exe:hidden"},
      {"readme.txt."},  {"data /level2.pak"}, {"data/TEXTUR~1/a"}, {"readme.txt", "README.TXT"},
      {"data/maps/a.map", "data/Maps/b.map"},
  };
  int n = 0;
  for (const auto& names : cases) {
    SCOPED_TRACE(names.back());
    const std::string pkg = "names" + std::to_string(n++);
    env.writeFile(pkg + "/keep.txt", "plain");
    for (const std::string& name : names) env.writeFile(pkg + "/" + name, "odd");
    pack(pkg, pkg + ".7z");
    const auto before = nr::test::fileTree(root);
    SetupManager m;
    Recorder r(m);
    RunSetup(m, r, Package(pkg + ".7z"));
    ASSERT_EQ(r.names, std::vector<std::string>{"setupError 1002 game"});
    EXPECT_EQ(r.messages.back().rfind("unsafe archive entry ", 0), 0u) << r.messages.back();
    EXPECT_EQ(nr::test::fileTree(root), before) << "nothing of the archive is written";
  }
}

// A delete or patch list naming a name Windows reads as another file, or
// two names of one file, refuses the setup before any of it is done.
TEST_F(Setup, AListWithANameWindowsReadsOtherwiseIsRefusedWhole) {
  const std::string oldA = nr::test::randomBytes(3000, 8);
  struct Case {
    const char* list;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"deletefiles.txt", "keep.txt\nnul\n"},
      {"deletefiles.txt", "keep.txt\ndata\\aux.txt\n"},
      {"deletefiles.txt", "keep.txt\nCOM1\n"},
      {"deletefiles.txt", "keep.txt\nlpt\xC2\xB9.txt\n"},
      {"deletefiles.txt", "keep.txt\nkeep.txt:Zone.Identifier\n"},
      {"deletefiles.txt", "keep.txt\nkeep.txt.\n"},
      {"deletefiles.txt", "keep.txt\nKEEP~1.TXT\n"},
      {"deletefiles.txt", "keep.txt\nKEEP.TXT\n"},
      {"deletefiles.txt", "sub/x.txt\nSub/y.txt\n"},
      {"patchfiles.txt", "{\"remoteName\":\"a.bin\"}\n{\"remoteName\":\"A.BIN\"}\n"},
      {"patchfiles.txt", "{\"remoteName\":\"a.bin\"}\n{\"remoteName\":\"a.bin::$DATA\"}\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string pkg = "list" + std::to_string(n++);
    env.writeFile("game/keep.txt", "kept");
    env.writeFile("game/a.bin", oldA);
    env.makeDir(pkg);
    makePatch(oldA, oldA + "more", env.path(pkg + "/a.bin.hdiff"));
    env.writeFile(pkg + "/" + c.list, c.content);
    pack(pkg, pkg + ".7z");
    const auto before = nr::test::fileTree(root);
    SetupManager m;
    m.SetGameSlug("g1");
    Recorder r(m);
    RunSetup(m, r, Package(pkg + ".7z"));
    EXPECT_EQ(r.names.back(), "setupError 2013 game");
    EXPECT_NE(r.messages.back().find(c.list), std::string::npos) << r.messages.back();
    EXPECT_EQ(file("keep.txt"), "kept");
    EXPECT_TRUE(file("a.bin") == oldA) << "no patch is applied";
    EXPECT_EQ(nr::test::fileTree(root), before) << "nothing of the package is put in place";
  }
}

TEST_F(Setup, ArchiveFailures) {
  // "../x" in a tar archive: refused before anything is written.
  env.writeFile("w/x", "x");
  env.makeDir("w/sub");
  ASSERT_EQ(run("/bin/tar", {"-cPf", QString::fromStdString(archive("dotdot.tar")), "../x"}, env.path("w/sub")), 0);
  {
    SetupManager m;
    Recorder r(m);
    RunSetup(m, r, Package("dotdot.tar"));
    ASSERT_EQ(r.names, std::vector<std::string>{"setupError 1002 game"});
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(env.path("x"))));
    // Refused from now on: no signal at all.
    m.Start(Package("dotdot.tar"));
    nr::test::spinFor(50);
    EXPECT_EQ(r.names.size(), 1u);
  }
  // A cut archive: one failed unzipFinished and one setup error.
  env.writeFile("pkg/a.txt", nr::test::randomBytes(20000, 5));
  pack("pkg", "whole.7z");
  const std::string whole = readFile(archive("whole.7z"));
  env.writeFile("game/.nr-package/downloads/cut.7z", whole.substr(0, whole.size() / 2));
  {
    SetupManager m;
    Recorder r(m);
    m.Start(Package("cut.7z"));
    ASSERT_TRUE(nr::test::waitUntil([&] { return r.Ended(); }, 60000));
    nr::test::spinFor(50);
    std::vector<std::string> names;
    for (const std::string& n : r.names)
      if (n != "unzipProgress" && n != "unzipStarted") names.push_back(n);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "unzipFinished false 2002-0-0");
    EXPECT_EQ(names[1], "setupError 2002 game");
    EXPECT_EQ(r.messages[0].rfind("unzip cut.7z error, exit code ", 0), 0u) << r.messages[0];
    EXPECT_EQ(m.GetState(), 1);
  }
  {
    // Missing archive, named by the URL when the file name is empty; invalid package.
    SetupManager m;
    Recorder r(m);
    DownloadFileModel p = Package("");
    p.url = "http://h/dir/none%20here.7z?x=1";
    DownloadFileModel invalid = p;
    invalid.valid = false;
    m.Start(invalid);  // ignored
    nr::test::spinFor(20);
    EXPECT_TRUE(r.names.empty());
    RunSetup(m, r, p);
    EXPECT_EQ(r.names, std::vector<std::string>{"setupError 1001 game"});
  }
}

TEST_F(Setup, PluginSetupProgram) {
  env.writeFile("pkg/p.txt", "p");
  pack("pkg", "plug.7z");
  executable("game/setup.sh", "pwd > \"$0.cwd\"; printf '%s|' \"$@\" > \"$0.args\"\n");
  executable("game/fail.sh", "exit 3\n");
  executable("outside.sh", "touch \"$0.ran\"\n");
  env.writeFile("game/plain.sh", "#!/bin/sh\n");  // not executable
  struct Case {
    int kind;
    const char* command;
    const char* last;
    bool ran;
  };
  const Case cases[] = {
      {4, "setup.sh a  c", "finished", true},
      {1, "setup.sh a  c", "finished", false},  // a game package never runs a program
      {4, "nothere.sh x", "finished", false},
      {4, "fail.sh", "setupError 2008 plugA", false},
      {4, "../outside.sh", "setupError 2008 plugA", false},
      {4, "plain.sh", "setupError 2008 plugA", false},
  };
  for (const Case& c : cases) {
    QFile::remove(QString::fromStdString(root + "/setup.sh.args"));
    QFile::remove(QString::fromStdString(root + "/p.txt"));
    SetupManager m;
    Recorder r(m);
    DownloadFileModel p = Package("plug.7z", c.kind, c.kind == 4 ? "plugA" : "game");
    p.command = c.command;
    RunSetup(m, r, p);
    EXPECT_EQ(r.names.back(), c.last) << c.command;
    EXPECT_EQ(exists("setup.sh.args"), c.ran) << c.command;
    const bool started = std::find(r.names.begin(), r.names.end(), "shellStarted") != r.names.end();
    const bool shellFinished = std::find(r.names.begin(), r.names.end(), "shellFinished") != r.names.end();
    EXPECT_EQ(shellFinished, c.ran) << c.command;
    if (c.ran) {
      EXPECT_TRUE(started);
      EXPECT_EQ(file("setup.sh.args"), "a||c|");  // two blanks pass an empty argument
      EXPECT_EQ(file("setup.sh.cwd"), root + "\n");
    }
  }
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(env.path("outside.sh.ran"))));
}

// A stage of two plug-ins' files (the second unpacked apart and moved over
// the first's) switched in at once: a kill once every file is moved leaves
// the switch to the next run, which records each file as its own
// plug-in's, as the switch run to its end does. A link where the owners
// record goes is set aside, never written through.
TEST_F(Setup, ASwitchOfTwoOwnersRecordsEachOwnersFilesAlsoWhenCutOff) {
  const PackageFolder::Owned expected = {{"plugin:one", {"plug/one.dll", "plug/one.txt"}},
                                         {"plugin:two", {"plug/two.dll"}}};
  struct Case {
    const char* name;
    bool cut, linked;
  };
  for (const Case c : {Case{"whole", false, false}, Case{"cut", true, false}, Case{"linked", false, true}}) {
    SCOPED_TRACE(c.name);
    const bool cut = c.cut;
    const QString folder = QString::fromStdString(env.makeDir(c.name));
    PackageStage::Failure failure;
    std::shared_ptr<PackageStage> stage = PackageStage::Open(folder, &failure);
    ASSERT_TRUE(stage) << failure.text.toStdString();
    const std::string record = folder.toStdString() + "/.nr-package/" + PackageFolder::kOwnersRecord;
    if (c.linked) {
      env.writeFile("elsewhere.json", "not the platform's");
      std::filesystem::create_symlink(env.path("elsewhere.json"), record);
    }
    const auto rel = [&](const std::string& path) { return path.substr(env.dir().size() + 1); };
    env.writeFile(rel(stage->Unpacked().path()) + "/plug/one.dll", "one");
    env.writeFile(rel(stage->Unpacked().path()) + "/plug/one.txt", "one's");
    stage->Begin("plugin:one");
    ASSERT_TRUE(stage->TakeUnpacked(nullptr, &failure)) << failure.text.toStdString();
    int err = 0;
    nr::platform::StagingFolder second = stage->MakeProgramFolder("unpack", &err);
    ASSERT_TRUE(second.isOpen()) << err;
    env.writeFile(rel(second.path()) + "/plug/two.dll", "two");
    stage->Begin("plugin:two");
    ASSERT_TRUE(stage->TakeUnpacked(&second, &failure)) << failure.text.toStdString();

    bool hit = false;
    PackageFolder::SetSwitchFaultHook([&](const char* point) { return cut && !hit && (hit = std::string(point) == "moved"); });
    const bool committed = stage->Commit({{"plugin:one", {}}, {"plugin:two", {}}}, {"2", "1", "plugin:one,plugin:two"}, &failure);
    PackageFolder::SetSwitchFaultHook(nullptr);
    EXPECT_EQ(committed, !cut) << failure.text.toStdString();
    EXPECT_EQ(hit, cut);
    stage.reset();
    if (cut) EXPECT_EQ(PackageFolder::ResumeSwitch(folder), nr::platform::SwitchOutcome::Completed);
    EXPECT_EQ(PackageFolder::ReadOwned(folder), expected);
    EXPECT_EQ(readFile(folder.toStdString() + "/plug/two.dll"), "two");
    EXPECT_FALSE(QFileInfo::exists(folder + "/.nr-package/" + PackageFolder::kOwnersRecord));
    if (c.linked) {
      EXPECT_EQ(readFile(env.path("elsewhere.json")), "not the platform's");
      EXPECT_TRUE(std::filesystem::is_symlink(record + ".bad"));
    }
  }
}

// Records in the root's own folder that are damaged (a field of another
// type) or written by someone else: no job ends on them, and none of them
// takes the user's save, which the platform never wrote.
TEST_F(Setup, ADamagedOrForgedRecordDecidesNothing) {
  const QString folder = QString::fromStdString(env.makeDir("forged"));
  env.writeFile("forged/saves/slot1.sav", "my save");
  PackageStage::Failure failure;
  const auto id = [](const nr::platform::StagingFolder& f) {
    const nr::platform::EntryInfo& i = f.identity();
    return "{\"name\":\"" + f.name() + "\",\"dev\":" + std::to_string(i.device) + ",\"ino\":" + std::to_string(i.inode) +
           ",\"born_s\":" + std::to_string(i.bornSeconds) + ",\"born_ns\":" + std::to_string(i.bornNanoseconds) + "}";
  };
  ASSERT_TRUE(PackageStage::Open(folder, &failure)) << failure.text.toStdString();  // the own folder
  const std::string own = "forged/.nr-package/";
  const std::string slot = R"(["saves/slot1.sav"])";
  // A record naming a real stage and a real aside folder, made for it.
  const auto record = [&](const std::string& state, const std::string& files, const std::string& removals) {
    std::shared_ptr<PackageStage> stage = PackageStage::Open(folder, &failure);
    EXPECT_TRUE(stage) << failure.text.toStdString();
    if (!stage) return std::string();
    int err = 0;
    nr::platform::StagingFolder aside = stage->MakeProgramFolder("aside", &err);
    EXPECT_TRUE(aside.isOpen()) << err;
    const std::string stageId = id(stage->Unpacked()), asideId = id(aside);
    stage->Abandon();
    return R"({"format":"nr-staged-switch","version":1,"state":")" + state + R"(","label":"2","previous":"1",)" +
           R"("tag":"game","stage":)" + stageId + R"(,"aside":)" + asideId + R"(,"files":)" + files +
           R"(,"replaced":[],"removals":)" + removals + R"(,"folders":[]})";
  };
  struct Case {
    const char* name;
    std::string installed, owners;
    std::function<std::string()> switched;
  };
  const Case cases[] = {
      {"a files record whose format is a number", R"({"format":1,"version":1,"owners":{"game":["saves/slot1.sav"]}})",
       "", nullptr},
      {"a files record whose owners are a text", R"({"format":"nr-package-files","version":1,"owners":"game"})", "",
       nullptr},
      {"an owners record whose format is a number", "", R"({"format":2,"owners":{"game":["saves/slot1.sav"]}})",
       [&] { return record("done", "[]", "[]"); }},
      {"a switching record that removes the save", "", "", [&] { return record("switching", "[]", slot); }},
      {"a switching record that moved the save into place", "", "", [&] { return record("switching", slot, "[]"); }},
      {"a done record that hands the save to the game", "", "", [&] { return record("done", slot, "[]"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"installed.json", "switch-owners.json", "switch.json", "switch.json.bad"})
      QFile::remove(QString::fromStdString(env.path(own + name)));
    if (!c.installed.empty()) env.writeFile(own + "installed.json", c.installed);
    if (!c.owners.empty()) env.writeFile(own + "switch-owners.json", c.owners);
    if (c.switched) env.writeFile(own + "switch.json", c.switched());
    const nr::platform::SwitchOutcome outcome = PackageFolder::ResumeSwitch(folder);
    EXPECT_EQ(outcome, c.switched && !c.owners.empty() ? nr::platform::SwitchOutcome::Completed
                                                       : nr::platform::SwitchOutcome::None);
    EXPECT_TRUE(PackageFolder::ReadOwned(folder)["game"].empty());
    EXPECT_EQ(readFile(env.path("forged/saves/slot1.sav")), "my save");
    // A job on the root goes on over the damaged record.
    std::shared_ptr<PackageStage> job = PackageStage::Open(folder, &failure);
    EXPECT_TRUE(job) << failure.text.toStdString();
    if (job) job->Abandon();
  }
  // A damaged files record is set aside, never written over.
  QFile::remove(QString::fromStdString(env.path(own + "switch.json")));
  env.writeFile(own + "installed.json", R"({"format":1,"owners":{"game":["saves/slot1.sav"]}})");
  {
    std::shared_ptr<OwnFolder> hold = OwnFolder::Take(folder, false, std::nullopt, nullptr);
    ASSERT_TRUE(hold);
    PackageFolder::RecordSwitched(hold->Own(), "game", {"a.txt"}, {});
  }
  EXPECT_EQ(readFile(env.path(own + "installed.json.bad")), R"({"format":1,"owners":{"game":["saves/slot1.sav"]}})");
  EXPECT_EQ(PackageFolder::ReadOwned(folder)["game"], (std::set<std::string>{"a.txt"}));
}

TEST_F(Setup, StopEndsThePrograms) {
  env.writeFile("pkg/p.txt", "p");
  env.writeFile("pkg/f.bin.hdiff", "patch");
  env.writeFile("pkg/patchfiles.txt", "{\"remoteName\":\"f.bin\"}\n");
  pack("pkg", "plug.7z");
  env.writeFile("game/f.bin", "old");
  // A patch tool and a set-up program that hang until they are killed.
  executable("platform/bin/hpatchz", "echo $$ > \"" + env.path("patch.pid") + "\"\nexec sleep 600\n");
  executable("game/hang.sh", "echo $$ > \"$0.pid\"\nexec sleep 600\n");
  auto pidOf = [](const std::string& path) { return std::stoi(readFile(path)); };
  auto alive = [](int pid) { return ::kill(pid, 0) == 0; };
  {
    SetupManager m;
    Recorder r(m);
    DownloadFileModel p = Package("plug.7z", 4, "plugA");
    p.command = "hang.sh";
    m.Start(p);
    ASSERT_TRUE(nr::test::waitUntil([&] { return readFile(env.path("patch.pid")).size() > 1; }, 60000));
    const int pid = pidOf(env.path("patch.pid"));
    m.Stop();
    ASSERT_TRUE(nr::test::waitUntil([&] { return r.Ended(); }, 60000));
    EXPECT_EQ(r.names.back(), "cancelled");
    // Never the set-up program after a stop.
    EXPECT_EQ(std::find(r.names.begin(), r.names.end(), "shellStarted"), r.names.end());
    EXPECT_TRUE(nr::test::waitUntil([&] { return !alive(pid); }, 10000));
    EXPECT_EQ(file("f.bin"), "old");
    EXPECT_FALSE(exists("f.bin.hdiff"));
    EXPECT_FALSE(exists("f.bin.hdiffnew"));
    EXPECT_FALSE(exists("p.txt"));
  }
  QFile::remove(QString::fromStdString(env.path("platform/bin/hpatchz")));
  env.writeFile("pkg/patchfiles.txt", "");
  QFile::remove(QString::fromStdString(root + "/f.bin.hdiff"));
  pack("pkg", "plug2.7z");
  {
    SetupManager m;
    Recorder r(m);
    DownloadFileModel p = Package("plug2.7z", 4, "plugA");
    p.command = "hang.sh";
    m.Start(p);
    ASSERT_TRUE(nr::test::waitUntil([&] { return readFile(root + "/hang.sh.pid").size() > 1; }, 60000));
    const int pid = pidOf(root + "/hang.sh.pid");
    EXPECT_EQ(m.GetState(), 3);
    m.Stop();
    ASSERT_TRUE(nr::test::waitUntil([&] { return r.Ended(); }, 60000));
    EXPECT_EQ(r.names.back(), "cancelled");
    EXPECT_EQ(m.GetState(), 0);
    EXPECT_TRUE(nr::test::waitUntil([&] { return !alive(pid); }, 10000));
  }
}

}  // namespace
