// Whose the files in a game folder are, as the chunk engine decides it: the
// installed builds' list with the files' bytes, never a record alone; what
// it leaves of its own; and a kill at each step with the state lost after it.
#include "lattix/Engine.h"
#include "nrtest/ChunkContent.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/TempEnv.h"

#include <QProcess>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using nlohmann::json;
using nr::test::fileTree;
using nr::test::randomBytes;
using nr::test::readFile;

class ChunkOwnFiles : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    server.serveFolder("/cdn/", env.makeDir("cdn"));
    nr::test::trustPlainHttp(server);
    install = env.path("game");
    // Version 1.0.0; 2.0.0 changes a.txt and adds a voice bank; 3.0.0 also
    // makes the file data/x a folder; 4.0.0 makes it a file again.
    write("v1", {{"bin/game.exe", randomBytes(300 << 10, 1)}, {"data/a.txt", "alpha\n"}, {"data/x", "x as a file\n"}});
    write("v2", {{"bin/game.exe", randomBytes(300 << 10, 1)}, {"data/a.txt", "alpha 2\n"}, {"data/x", "x as a file\n"},
                 {"data/voice/fr.bank", randomBytes(20 << 10, 2)}});
    write("v3", {{"bin/game.exe", randomBytes(300 << 10, 3)}, {"data/a.txt", "alpha 3\n"},
                 {"data/x/y", randomBytes(20 << 10, 4)}, {"readme.txt", "the game's readme\n"}});
    write("v4", {{"bin/game.exe", randomBytes(300 << 10, 6)}, {"data/a.txt", "alpha 4\n"},
                 {"data/x", "x a file again\n"}, {"readme.txt", "the game's readme\n"}});
  }
  void write(const std::string& dir, const std::map<std::string, std::string>& files) {
    for (const auto& [path, bytes] : files) env.writeFile(dir + "/" + path, bytes);
  }
  void pack(const std::string& dir, const std::string& version, const std::string& branch = "main") {
    lattix::BuildOptions o = nr::test::chunkContent(env.path(dir), env.path("cdn"), branch, "pw", version, 128 << 10);
    std::string err;
    ASSERT_TRUE(lattix::buildContentTree(o, &err)) << err;
  }
  lattix::Result run(lattix::Action action, bool pre = false, const std::string& branch = "main", int parallel = 8,
                     const std::string& currentVersion = "") {
    lattix::Config cfg;
    cfg.server = server.baseUrl() + "/cdn";
    cfg.retries = 1;
    cfg.parallel = parallel;
    lattix::Request req = nr::test::chunkTaskRequest(action, install);
    req.pre_download = pre;
    req.branch = branch;
    req.current_version = currentVersion;
    lattix::CancelToken cancel;
    return lattix::run(cfg, req, cancel, nullptr);
  }
  // The engine in a process of its own, ended at the fault point.
  int killedAt(const char* action, const std::string& fault) {
    QProcess p;
    QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
    pe.insert("NR_LATTIX_FAULT_AT", QString::fromStdString(fault));
    p.setProcessEnvironment(pe);
    p.start(QString::fromStdString(nr::test::binDir() + "/chunk_engine_helper"),
            {QString::fromStdString(server.baseUrl() + "/cdn"), QString::fromStdString(install), "0", action, "1"});
    EXPECT_TRUE(p.waitForFinished(60000)) << action << " " << fault;
    return p.exitCode();
  }
  std::map<std::string, std::string> installed() const { return fileTree(install, {"staging", "chunk"}); }
  std::map<std::string, std::string> tree(const std::string& dir) const { return fileTree(env.path(dir)); }
  // Every folder below `root`, empty ones too, but for the chunk folder's.
  static std::set<std::string> folders(const std::string& root) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), root).generic_string();
      if (rel == "chunk") it.disable_recursion_pending();
      else if (it->is_directory()) out.insert(rel);
    }
    return out;
  }
  std::string rel(const std::string& path) const { return install.substr(env.dir().size() + 1) + "/" + path; }
  size_t chunkRequests() const {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.path.rfind("/cdn/chunks/", 0) == 0;
    return n;
  }

  nr::test::HttpTestServer server;
  std::string install;
};

// A user's file where the new build puts one of its own, or where it puts a
// folder: the task fails with its code and the path, and nothing in the
// game folder changes — also when the engine's state names the user's file.
TEST_F(ChunkOwnFiles, AUsersFileInTheWayRefusesTheBuild) {
  struct Case {
    const char* what;
    const char* installed;  // nullptr: a first install
    const char* build;
    const char* version;
    const char* userFile;
    bool stateNamesIt;
  };
  const Case cases[] = {
      {"a first install over the user's readme", nullptr, "v3", "3.0.0", "readme.txt", false},
      {"a new path of an update", "v1", "v2", "2.0.0", "data/voice/fr.bank", false},
      {"a new folder where the user has a file", "v2", "v3", "3.0.0", "data/x/y", false},
      {"a state that names the user's file", "v2", "v3", "3.0.0", "data/x", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    install = env.path("refused" + std::to_string(n++));
    if (c.installed) {
      pack(c.installed, c.installed == std::string("v1") ? "1.0.0" : "2.0.0");
      ASSERT_EQ(run(lattix::Download).status, "Success") << c.what;
    }
    std::string userPath = c.userFile;
    if (c.stateNamesIt) {
      // data/x is the game's file in 2.0.0: the user's own takes its place,
      // and the state (not the installed list) is made to name it.
      env.writeFile(rel("data/x"), "my notes");
      json state = json::parse(readFile(install + "/chunk/lattix-state.json"));
      state["files"]["data/x"] = {{"md5", lattix::md5Hex("my notes", 8)}, {"size", 8}};
      std::ofstream(install + "/chunk/lattix-state.json", std::ios::trunc) << state.dump(1);
    } else if (userPath == "data/x/y") {
      fs::remove(install + "/data/x");
      env.writeFile(rel("data/x/y"), "my own y");
      userPath = "data/x/y";
    } else {
      env.writeFile(rel(userPath), "the user's own");
    }
    const auto before = fileTree(install);
    pack(c.build, c.version);
    for (const lattix::Action action : {lattix::Download, lattix::Repair}) {
      const lattix::Result r = run(action);
      EXPECT_EQ(r.status, "Failed") << c.what;
      EXPECT_EQ(r.error_code, lattix::UserFileInTheWay) << c.what << ": " << r.error_msg;
      EXPECT_NE(r.error_msg.find(userPath), std::string::npos) << c.what << ": " << r.error_msg;
      auto after = fileTree(install);
      for (auto it = after.begin(); it != after.end();)
        it = it->first.rfind("chunk/", 0) == 0 ? after.erase(it) : std::next(it);
      auto was = before;
      for (auto it = was.begin(); it != was.end();) it = it->first.rfind("chunk/", 0) == 0 ? was.erase(it) : std::next(it);
      EXPECT_EQ(after, was) << c.what << ": nothing of the game's folder changed";
    }
  }
}

// A job's record whose move would put a staged file over the user's file
// (names in the engine's form, as a writer of the folder could forge them):
// the resumed switch is refused and undone, the user's file stays.
TEST_F(ChunkOwnFiles, AJobsMoveOntoAUsersFileIsRefused) {
  pack("v1", "1.0.0");
  ASSERT_EQ(run(lattix::Download).status, "Success");
  env.writeFile(rel("my-notes.txt"), "my notes");
  const std::string bytes = "forged";
  const std::string name = lattix::md5Hex("my-notes.txt", 12) + ".part";
  env.writeFile(rel("staging/" + name), bytes);
  const json job = {{"format", "lattix-job"},
                    {"version", 1},
                    {"staged", {{"my-notes.txt", name}}},
                    {"switch",
                     {{"game_version", "1.0.0"}, {"build_id", "main1.0.0"}, {"branch", "main"}, {"package_id", "pkg1"},
                      {"depots", {{"game", "1.0.0"}}}, {"clears", json::array()}, {"folders", json::array()},
                      {"moves", {{{"from", name}, {"to", "my-notes.txt"}, {"md5", lattix::md5Hex(bytes.data(), bytes.size())},
                                  {"size", bytes.size()}}}}}}};
  env.writeFile(rel("chunk/lattix-job.json"), job.dump(1));
  const lattix::Result r = run(lattix::Download);
  EXPECT_EQ(r.status, "Failed");
  EXPECT_EQ(r.error_code, lattix::UserFileInTheWay) << r.error_msg;
  EXPECT_EQ(readFile(install + "/my-notes.txt"), "my notes");
  ASSERT_EQ(run(lattix::Repair).status, "Success");
  EXPECT_EQ(readFile(install + "/my-notes.txt"), "my notes");
  auto v1 = tree("v1");
  v1["my-notes.txt"] = "my notes";
  EXPECT_EQ(installed(), v1);
}

// With the state removed, torn or of another type, an update in which a
// file becomes a folder goes through: the installed list and the files'
// bytes tell which files are the game's. The next download fetches nothing.
TEST_F(ChunkOwnFiles, ALostOrDamagedStateNeverWedgesAnUpdate) {
  for (const char* damage : {"removed", "torn", "another type"}) {
    install = env.path(std::string("lost-") + damage);
    pack("v1", "1.0.0");
    ASSERT_EQ(run(lattix::Download).status, "Success") << damage;
    const std::string state = install + "/chunk/lattix-state.json";
    const std::string text = readFile(state);
    if (damage == std::string("removed")) fs::remove(state);
    else std::ofstream(state, std::ios::trunc) << (damage == std::string("torn") ? text.substr(0, text.size() / 2) : "{\"format\": 7}");
    pack("v3", "3.0.0");
    const lattix::Result r = run(lattix::Download);
    ASSERT_EQ(r.status, "Success") << damage << ": " << r.error_msg;
    EXPECT_EQ(installed(), tree("v3")) << damage;
    server.clearRequests();
    ASSERT_EQ(run(lattix::Download).status, "Success") << damage;
    EXPECT_EQ(chunkRequests(), 0u) << damage;
    ASSERT_EQ(run(lattix::Repair).status, "Success") << damage;
    EXPECT_EQ(installed(), tree("v3")) << damage;
  }
}

// Both records lost (the chunk folder gone, or its installed list and state
// damaged): the version the launcher records tells the game's files by
// their bytes, its manifest fetched again. An update and a repair go
// through; a file of other bytes where the new build puts one is the
// user's, and stays.
TEST_F(ChunkOwnFiles, BothRecordsLostNeverWedgeAnUpdateOrARepair) {
  const auto lose = [&](const char* how) {
    if (how == std::string("removed")) {
      fs::remove_all(install + "/chunk");
      return;
    }
    for (const char* doc : {"lattix-state.json", "lattix-installed.json"})
      std::ofstream(install + "/chunk/" + doc, std::ios::trunc) << "{\"format\": 7}";
  };
  for (const char* how : {"removed", "damaged"}) {
    SCOPED_TRACE(how);
    install = env.path(std::string("records-") + how);
    pack("v1", "1.0.0");
    ASSERT_EQ(run(lattix::Download).status, "Success");
    lose(how);
    pack("v3", "3.0.0");
    // The user's readme where 3.0.0 puts its own: refused, kept, 1.0.0 whole.
    env.writeFile(rel("readme.txt"), "the user's readme");
    lattix::Result r = run(lattix::Download, false, "main", 8, "1.0.0");
    EXPECT_EQ(r.error_code, lattix::UserFileInTheWay) << r.error_msg;
    EXPECT_NE(r.error_msg.find("readme.txt"), std::string::npos) << r.error_msg;
    auto v1AndReadme = tree("v1");
    v1AndReadme["readme.txt"] = "the user's readme";
    EXPECT_EQ(installed(), v1AndReadme);
    fs::remove(install + "/readme.txt");
    r = run(lattix::Download, false, "main", 8, "1.0.0");
    ASSERT_EQ(r.status, "Success") << r.error_msg;
    EXPECT_EQ(installed(), tree("v3"));
    lose(how);
    r = run(lattix::Repair, false, "main", 8, "3.0.0");
    ASSERT_EQ(r.status, "Success") << r.error_msg;
    EXPECT_EQ(installed(), tree("v3"));
  }
}

// The switch looks again before each move: a file the user saved since the
// plan at a path the new build adds, or put in the place of a game's file
// it replaces, stops the switch; it is undone, the user's bytes and the
// installed version stay as they were.
TEST_F(ChunkOwnFiles, AFileThatComesAfterThePlanStopsTheSwitchAndStays) {
  struct Case {
    const char* what;
    const char* path;
  };
  const Case cases[] = {
      {"a path the new build adds", "data/voice/fr.bank"},
      {"the place of a file it replaces", "data/a.txt"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    install = env.path("late-" + std::to_string(n++));
    pack("v1", "1.0.0");
    ASSERT_EQ(run(lattix::Download).status, "Success");
    pack("v2", "2.0.0");
    // Held at the first move of the switch, after its plan.
    bool saved = false;
    lattix::setFaultHook([&](const char* name, lattix::CancelToken&) {
      if (std::string(name) != "file-move" || saved) return;
      saved = true;
      fs::remove(install + "/" + c.path);
      env.writeFile(rel(c.path), "the user's own");
    });
    const lattix::Result r = run(lattix::Download);
    lattix::setFaultHook(nullptr);
    ASSERT_TRUE(saved);
    EXPECT_EQ(r.error_code, lattix::UserFileInTheWay) << r.error_msg;
    EXPECT_NE(r.error_msg.find(c.path), std::string::npos) << r.error_msg;
    auto expected = tree("v1");
    expected[c.path] = "the user's own";
    EXPECT_EQ(installed(), expected);
  }
}

// A switch cut off and its folder copied back in place (a restored backup):
// every inode differs from the record, so the staged files are told by
// their bytes and the files in place by theirs. The resume ends with the
// whole new build, the old one's files of the same size never taken for it.
TEST_F(ChunkOwnFiles, ASwitchResumedInACopiedFolderEndsWithTheNewBuildWhole) {
  write("s1", {{"a.txt", "alpha 1"}, {"b.txt", "bravo 1"}, {"c.txt", "charlie 1"}});
  write("s2", {{"a.txt", "alpha 2"}, {"b.txt", "bravo 2"}, {"c.txt", "charlie 2"}});
  pack("s1", "1.0.0");
  ASSERT_EQ(run(lattix::Download).status, "Success");
  pack("s2", "2.0.0");
  ASSERT_EQ(killedAt("download", "file-move:2"), lattix::kFaultExitCode);
  const std::string aside = env.path("copied-away");
  fs::rename(install, aside);
  fs::copy(aside, install, fs::copy_options::recursive);
  fs::remove_all(aside);
  lattix::Result r = run(lattix::Download);
  ASSERT_EQ(r.status, "Success") << r.error_msg;
  EXPECT_EQ(installed(), tree("s2"));
  r = run(lattix::Repair);
  ASSERT_EQ(r.status, "Success") << r.error_msg;
  EXPECT_EQ(installed(), tree("s2"));
}

// A file changed after its move into place and before the switch ends is
// read by the repair that follows the download: the identity it trusts is
// the staged file's from before its move.
TEST_F(ChunkOwnFiles, AFileChangedDuringTheSwitchIsReadByTheRepairAfterIt) {
  write("w1", {{"a.txt", "alpha 1"}, {"b.txt", "bravo 1"}});
  write("w2", {{"a.txt", "alpha 2"}, {"b.txt", "bravo 2"}});
  pack("w1", "1.0.0");
  ASSERT_EQ(run(lattix::Download).status, "Success");
  pack("w2", "2.0.0");
  // Held before the second move: the first file is in place, and changed.
  int moves = 0;
  std::string changed;
  lattix::setFaultHook([&](const char* name, lattix::CancelToken&) {
    if (std::string(name) != "file-move" || ++moves != 2) return;
    for (const char* f : {"a.txt", "b.txt"})
      if (readFile(install + "/" + f) == tree("w2").at(f)) changed = f;
    std::ofstream(install + "/" + changed, std::ios::binary | std::ios::in | std::ios::out) << "CHANGED";
  });
  lattix::Result r = run(lattix::Download);
  lattix::setFaultHook(nullptr);
  ASSERT_EQ(r.status, "Success") << r.error_msg;
  ASSERT_FALSE(changed.empty());
  ASSERT_EQ(readFile(install + "/" + changed), "CHANGED");
  r = run(lattix::Repair);
  ASSERT_EQ(r.status, "Success") << r.error_msg;
  EXPECT_EQ(installed(), tree("w2"));
}

// A switch that sets the game's data/x aside (3.0.0 makes it a folder),
// killed after that and before its moves; the user then saves a file of
// their own at data/x. The resumed switch looks at what it would set aside
// again: the user's file is not the game's, so the resume stops there and
// the file stays, byte for byte.
TEST_F(ChunkOwnFiles, AResumedSwitchNeverSetsAsideAUsersFileAtAPathItClears) {
  pack("v1", "1.0.0");
  ASSERT_EQ(run(lattix::Download).status, "Success");
  pack("v3", "3.0.0");
  ASSERT_EQ(killedAt("download", "file-move:1"), lattix::kFaultExitCode);
  ASSERT_FALSE(fs::exists(install + "/data/x")) << "set aside before the first move";
  env.writeFile(rel("data/x"), "the user's x");
  const lattix::Result r = run(lattix::Download);
  EXPECT_EQ(r.error_code, lattix::UserFileInTheWay) << r.error_msg;
  EXPECT_EQ(readFile(install + "/data/x"), "the user's x");
  for (const auto& [name, content] : fileTree(install))
    if (name != "data/x") EXPECT_NE(content, "the user's x") << name << ": a copy of the user's file";
}

// An old file that will not go at the end of a switch (another program
// holds it) stays named by the job, and the next task removes it.
TEST_F(ChunkOwnFiles, AnOldFileThatWouldNotGoIsRemovedByTheNextTask) {
  pack("v1", "1.0.0");
  ASSERT_EQ(run(lattix::Download).status, "Success");
  pack("v2", "2.0.0");
  lattix::setWriteFault("clean-up", EBUSY);
  lattix::Result r = run(lattix::Download);
  lattix::setWriteFault(nullptr, 0);
  ASSERT_EQ(r.status, "Success") << r.error_msg;
  EXPECT_EQ(installed(), tree("v2"));
  ASSERT_FALSE(fileTree(install + "/staging").empty()) << "the old files stay";
  ASSERT_TRUE(fs::exists(install + "/chunk/lattix-job.json")) << "named by the job";
  r = run(lattix::Download);
  ASSERT_EQ(r.status, "Success") << r.error_msg;
  EXPECT_FALSE(fs::exists(install + "/staging"));
  EXPECT_FALSE(fs::exists(install + "/chunk/lattix-job.json"));
  EXPECT_EQ(installed(), tree("v2"));
}

// A staged file the job names that has another name elsewhere (a hard link
// to a file outside the game folder), is a link, or is another user's file:
// the outside file is never written, the staged file is made anew and the
// update ends whole, every file of it the engine's own.
TEST_F(ChunkOwnFiles, AStagedFileWithAnotherNameIsMadeAnew) {
  enum Kind { Hard, Soft, OtherUsers };
  for (const Kind kind : {Hard, Soft, OtherUsers}) {
    if (kind == OtherUsers && ::geteuid() != 0) continue;  // only root gives a file to another user
    const bool hard = kind == Hard;
    install = env.path(kind == Hard ? "hard" : kind == Soft ? "soft" : "other");
    pack("v1", "1.0.0");
    ASSERT_EQ(run(lattix::Download).status, "Success");
    pack("v3", "3.0.0");
    ASSERT_EQ(killedAt("download", "chunk-done:1"), lattix::kFaultExitCode);
    const json job = json::parse(readFile(install + "/chunk/lattix-job.json"));
    const std::string staged = install + "/staging/" + job.at("staged").at("bin/game.exe").get<std::string>();
    const std::string outside = env.writeFile(hard ? "outside-hard" : "outside-soft", std::string(300 << 10, 'o'));
    fs::remove(staged);
    if (kind == Hard) fs::create_hard_link(outside, staged);
    else if (kind == Soft) fs::create_symlink(outside, staged);
    else {
      fs::copy_file(outside, staged);
      ASSERT_EQ(::chown(staged.c_str(), 61000, 61000), 0);
    }
    const lattix::Result r = run(lattix::Download);
    ASSERT_EQ(r.status, "Success") << r.error_msg;
    EXPECT_EQ(readFile(outside), std::string(300 << 10, 'o')) << kind;
    EXPECT_EQ(installed(), tree("v3")) << kind;
    EXPECT_EQ(fs::hard_link_count(install + "/bin/game.exe"), 1u) << kind;
    struct stat st {};
    ASSERT_EQ(::stat((install + "/bin/game.exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid()) << kind;
  }
}

// The blobs of a pre-download that a later build passed over, and the
// temporary blob of a killed write, go with the install of the later build;
// a pending pre-download's stay through a repair of the installed build.
TEST_F(ChunkOwnFiles, BlobsNoBuildNeedsGo) {
  auto blobs = [&] {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(install + "/chunk/blobs", ec)) out.insert(e.path().filename().string());
    return out;
  };
  pack("v1", "1.0.0");
  ASSERT_EQ(run(lattix::Download).status, "Success");
  pack("v2", "2.0.0", "pre");
  ASSERT_EQ(run(lattix::Download, true, "pre").status, "Success");
  const auto fetched = blobs();
  ASSERT_FALSE(fetched.empty());
  ASSERT_EQ(run(lattix::Repair).status, "Success");
  EXPECT_EQ(blobs(), fetched) << "the pending pre-download keeps its blobs";
  EXPECT_EQ(installed(), tree("v1"));
  // A pre-download of a later build killed in the middle of a blob's write.
  env.writeFile("v2/data/voice/fr.bank", randomBytes(300 << 10, 5));
  pack("v2", "2.0.1");
  ASSERT_EQ(killedAt("pre", "chunk-write:2"), lattix::kFaultExitCode);
  bool temporary = false;
  for (const auto& name : blobs()) temporary = temporary || name.find(".tmp") != std::string::npos;
  ASSERT_TRUE(temporary);
  pack("v3", "3.0.0");
  ASSERT_EQ(run(lattix::Download).status, "Success");
  EXPECT_EQ(installed(), tree("v3"));
  EXPECT_TRUE(blobs().empty());
  EXPECT_FALSE(fs::exists(install + "/chunk/blobs"));
}

// Killed when its staging folder is made, before the job records it: the
// folder lies under a name of the engine's, never as a staging folder no
// record names, and goes with the next download or the delete.
TEST_F(ChunkOwnFiles, AStagingFolderKilledInTheMakingGoes) {
  pack("v3", "3.0.0");
  const std::string making = ".staging.nrtmp";
  int passes = 0, at = 0;
  lattix::setFaultHook([&](const char* name, lattix::CancelToken&) {
    if (std::string(name) != "doc-write") return;
    ++passes;
    if (!at && fs::exists(install + "/" + making)) at = passes;
  });
  ASSERT_EQ(run(lattix::Download).status, "Success");
  lattix::setFaultHook(nullptr);
  ASSERT_GT(at, 0);
  EXPECT_FALSE(fs::exists(install + "/" + making));
  for (const lattix::Action next : {lattix::Download, lattix::DeleteDatabase}) {
    install = env.path(next == lattix::Download ? "making-download" : "making-delete");
    ASSERT_EQ(killedAt("download", "doc-write:" + std::to_string(at)), lattix::kFaultExitCode);
    ASSERT_TRUE(fs::is_directory(install + "/" + making));
    EXPECT_FALSE(fs::exists(install + "/staging"));
    ASSERT_EQ(run(next).status, "Success") << next;
    EXPECT_FALSE(fs::exists(install + "/" + making)) << next;
    EXPECT_FALSE(fs::exists(install + "/staging")) << next;
    if (next == lattix::Download) EXPECT_EQ(installed(), tree("v3"));
  }
}

// A kill at every step of an install, of updates in which a file becomes a
// folder and the reverse, of a repair and of a pre-download (each pass of
// each moment the job goes through, counted on a run left to end), and the
// state removed before the next job: that job ends in one whole version.
TEST_F(ChunkOwnFiles, EveryKillEndsWholeWithTheStateRemoved) {
  struct Job {
    const char* what;
    const char* action;
    const char* from;  // installed first (nullptr: nothing)
    const char* to;    // the build the job installs (nullptr: a repair of `from`)
  };
  const Job jobs[] = {
      {"an install", "download", nullptr, "v3"},
      {"an update where a file becomes a folder", "download", "v1", "v3"},
      {"an update where a folder becomes a file", "download", "v3", "v4"},
      {"a repair", "repair", "v1", nullptr},
      {"a pre-download", "pre", "v1", "v3"},
  };
  const std::vector<std::string> moments = {"chunk-write", "chunk-done", "chunk-built", "assemble",
                                            "verify-read", "file-move",  "doc-write"};
  int n = 0;
  for (const Job& job : jobs) {
    const bool repair = job.to == nullptr;
    const bool pre = job.action == std::string("pre");
    const std::string end = repair ? job.from : job.to;
    // The game as the job finds it, the job's build on the server.
    auto ready = [&] {
      install = env.path("kill" + std::to_string(n++));
      if (job.from) {
        pack(job.from, job.from[1] + std::string(".0.0"));
        ASSERT_EQ(run(lattix::Download).status, "Success") << job.what;
      }
      if (repair) {
        env.writeFile(rel("bin/game.exe"), randomBytes(300 << 10, 9));
        fs::remove(install + "/data/a.txt");
      } else {
        pack(job.to, job.to[1] + std::string(".0.0"));
      }
    };
    const lattix::Action action = repair ? lattix::Repair : lattix::Download;
    ready();
    const std::vector<std::string> kills = nr::test::everyPass(
        moments, [&] { ASSERT_EQ(run(action, pre, "main", 1).status, "Success") << job.what; });
    ASSERT_FALSE(kills.empty()) << job.what;
    for (const std::string& kill : kills) {
      const std::string what = std::string(job.what) + ", killed at " + kill;
      ready();
      ASSERT_EQ(killedAt(job.action, kill), lattix::kFaultExitCode) << what;
      fs::remove(install + "/chunk/lattix-state.json");
      const lattix::Result r = run(action, pre);
      ASSERT_EQ(r.status, "Success") << what << ": " << r.error_msg;
      if (pre) {
        EXPECT_EQ(installed(), tree(job.from)) << what;
        ASSERT_EQ(run(lattix::Download).status, "Success") << what;
      }
      EXPECT_EQ(installed(), tree(end)) << what;
      EXPECT_EQ(folders(install), folders(env.path(end))) << what;
      // The blobs are used up (a folder of them that no record names stays).
      EXPECT_TRUE(!fs::exists(install + "/chunk/blobs") || fs::is_empty(install + "/chunk/blobs")) << what;
      EXPECT_FALSE(fs::exists(install + "/chunk/lattix-job.json")) << what;
      EXPECT_FALSE(fs::exists(install + "/staging")) << what;
      for (const auto& e : fs::directory_iterator(install + "/chunk"))
        EXPECT_EQ(e.path().filename().string().find(".nrtmp."), std::string::npos) << what << ": " << e.path();
    }
  }
}

}  // namespace
