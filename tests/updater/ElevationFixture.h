#pragma once
// The self-update of a plain user whose installation is the
// administrators': the installed updater run as a second user id that root
// plays, the elevation prompt it asks answered by the machine state, and
// what the runs leave in the user's folders.
#include "UpdaterFixture.h"

#include "../local-users/OtherUser.h"
#include "nrplatform/AccessList.h"
#include "nrplatform/MachineRoot.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <sstream>

#include <grp.h>
#include <sys/stat.h>

namespace updatertest {

class ElevationTest : public UpdaterTest {
 protected:
  void SetUp() override {
    const std::string why = nr::test::cannotSwitchUser();
    if (!why.empty()) GTEST_SKIP() << why;
    UpdaterTest::SetUp();
    if (HasFatalFailure()) return;
    user = nr::test::unusedUid(0);
    other = nr::test::unusedUid(1);
    userRoot = env.platformRoot();
    // The administrators' machine state, which the installer recorded in
    // the installation: root's alone, trusting the company's signing root.
    machine = env.makeDir("machine");
    ASSERT_TRUE(signer->trustIn(machine));
    // The user's own folders are the user's; the installation is made the
    // administrators' as the installer leaves it.
    for (const std::string& own : {env.home(), env.platformRoot(), env.path("run"), env.path("tmp")}) chownTree(own);
    for (const char* file : {"boxes.txt", "telemetry.jsonl", "orrelis.jsonl", "launcher-record.txt"}) {
      put(env.path(file), "");
      ASSERT_EQ(::chown(env.path(file).c_str(), user, user), 0);
    }
    nr::test::makePassable(env.path(""));
    ::chmod(env.path("").c_str(), 0711);
    bringLibraries("NRUpdater");
    adminsOnly();
  }

  // The installation as the installer leaves it, with the machine state it
  // recorded (the administrators' unless another is given). The record of
  // the access list's call goes again: the user's machine state holds only
  // what the runs make.
  void adminsOnly(const std::string& recorded = "") {
    std::string failed;
    ASSERT_TRUE(nr::platform::applyInstallAccessList(root, "games", &failed)) << failed;
    ::setenv("NR_PLATFORM_ROOT", (recorded.empty() ? machine : recorded).c_str(), 1);
    const bool written = nr::platform::recordMachineRoot(root, &failed);
    ::setenv("NR_PLATFORM_ROOT", env.platformRoot().c_str(), 1);
    ASSERT_TRUE(written) << failed;
    fs::remove_all(env.platformRoot() + "/system");
  }

  // The program `name` of the build as the installation's updater.
  void installProgram(const std::string& name) {
    install(name);
    bringLibraries(name);
    adminsOnly();
  }

  // The libraries of the build's program `name` beside the installed copy,
  // as an installation holds them: the elevated run's fresh environment
  // names no folder of libraries.
  void bringLibraries(const std::string& name) {
    const std::string dir = root + "/" + kCurrentVersion;
    const std::string command = "ldd '" + nr::test::binDir() + "/" + name + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
      const std::string text = line;
      const size_t from = text.find("=> " + nr::test::binDir() + "/");
      if (from == std::string::npos) continue;
      const std::string library = text.substr(from + 3, text.find(' ', from + 3) - from - 3);
      const std::string file = fs::path(library).filename().string();
      std::error_code ec;
      fs::remove(dir + "/" + file, ec);
      fs::create_symlink(fs::path(library).lexically_normal(), dir + "/" + file, ec);
    }
    ::pclose(pipe);
  }

  void chownTree(const std::string& top) { chownTree(top, user); }
  void chownTree(const std::string& top, unsigned owner) {
    ASSERT_EQ(::lchown(top.c_str(), owner, owner), 0) << top;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(top, ec)) ::lchown(e.path().c_str(), owner, owner);
  }

  void answerPrompt(const std::string& answer) {
    const std::string dir = userRoot + "/elevation";
    fs::create_directories(dir);
    put(dir + "/prompt", answer + "\n");
    chownTree(dir);
  }

  std::vector<std::string> prompts() const { return lines(userRoot + "/elevation/prompts.log"); }

  // The user's runs find their machine state where it is without
  // NR_PLATFORM_ROOT: below the user's application data.
  void machineStateAtItsDefaultPlace() {
    userRoot = env.home() + "/.local/share/nr-platform";
    fs::create_directories(fs::path(userRoot).parent_path());
    fs::rename(env.platformRoot(), userRoot);
    userEnv["NR_PLATFORM_ROOT"] = "";
  }

  // Settings of the probe for both runs: the elevated one starts with the
  // elevation's fresh environment and reads them beside the program.
  void probeSettings(const std::map<std::string, std::string>& settings) const {
    std::string text;
    for (const auto& [name, value] : settings) text += name + "=" + value + "\n";
    put(root + "/" + kCurrentVersion + "/probe.env", text);
  }

  // Runs the installed updater as the plain user, whom root plays: every id
  // is the user's, and root leaves it the rights to change user and group,
  // so that an accepted prompt can start a program as an administrator.
  Exit runAsUser(const std::vector<std::string>& args, const std::map<std::string, std::string>& extraEnv = {}) {
    // Offscreen: the display of the test is not the user's to open.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      vars[v.substr(0, v.find('='))] = v.substr(v.find('=') + 1);
    }
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"}) vars.erase(name);
    vars["QT_QPA_PLATFORM"] = "offscreen";
    vars["LD_LIBRARY_PATH"] = nr::test::binDir();
    vars["NR_MESSAGEBOX_LOG"] = env.path("boxes.txt");
    vars["NR_TELEMETRY_TRACE"] = env.path("telemetry.jsonl");
    vars["NR_ORRELIS_TRACE"] = env.path("orrelis.jsonl");
    for (const auto& [k, v] : userEnv) vars[k] = v;
    for (const auto& [k, v] : extraEnv) vars[k] = v;
    std::vector<std::string> entries;
    for (const auto& [k, v] : vars) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : entries) envp.push_back(v.data());
    envp.push_back(nullptr);
    const std::string id = std::to_string(user);
    std::vector<std::string> all = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                    "--inh-caps=+setuid,+setgid", "--ambient-caps=+setuid,+setgid", "--", exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
    EXPECT_GT(pid, 0);
    running.push_back(pid);
    return wait(pid);
  }

  std::string makeUserPackage() {
    // The new launcher tells which user started it.
    const std::string script = "#!/bin/sh\necho \"new $* $(id -u)\" >> '" + recordPath() + "'\nexit 0\n";
    const std::string md5 = makePackage({{std::string(kNewVersion) + "/launcher.exe", script},
                                         {std::string(kNewVersion) + "/QLT.exe", "main program"}});
    newLauncher = packed[std::string(kNewVersion) + "/launcher.exe"];
    return md5;
  }

  // A machine-wide installation of the probe, the user's package of the new
  // version, and a prompt the user accepts: the package's MD5.
  std::string acceptedUserUpdate() {
    installProgram("updater_probe");
    const std::string md5 = makeUserPackage();
    answerPrompt("accept");
    return md5;
  }

  // The same, and served beside it "other.7z": signed by the company and of
  // the same version, only not the package the update names.
  std::string acceptedUpdateBesideAnother() {
    installProgram("updater_probe");
    makePackage({{std::string(kNewVersion) + "/launcher.exe", "#!/bin/sh\necho swapped >> '" + recordPath() + "'\n"},
                 {std::string(kNewVersion) + "/QLT.exe", "other program"}},
                "other.7z");
    const std::string md5 = makeUserPackage();
    answerPrompt("accept");
    return md5;
  }

  // What root owns in the user's folders and the user's machine state, the
  // installation aside.
  std::vector<std::string> rootMade() const {
    std::vector<std::string> out;
    for (const std::string& top : {env.home(), env.platformRoot(), env.path("run"), env.path("tmp")}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->path().string().rfind(root, 0) == 0) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid != user) out.push_back(it->path().string());
      }
    }
    return out;
  }

  std::string elevatedLog() const {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root + "/.update-elevated", ec))
      if (e.path().filename() == "NRUpdater.log") return nr::test::readFile(e.path().string());
    return "";
  }

  // The user's run of `args` (with `more` in the user's environment) on a
  // thread of its own, both runs held at `point` (with the probe's settings
  // `settings` besides).
  std::future<Exit> startHeld(const std::vector<std::string>& args, const std::string& point,
                              const std::map<std::string, std::string>& settings = {},
                              const std::map<std::string, std::string>& more = {}) {
    std::map<std::string, std::string> probe = holdEnv(point);
    probe.insert(settings.begin(), settings.end());
    chownTree(probe["NR_PROBE_HOLD_DIR"]);
    probeSettings(probe);
    return std::async(std::launch::async, [this, args, more] { return runAsUser(args, more); });
  }
  // Whether a held run got to `point` in time.
  bool heldAt(const std::string& point) const {
    return nr::test::waitUntil([&] { return !nr::test::readFile(holdReached(point)).empty(); }, kWaitMs);
  }
  // The process held there.
  pid_t heldProcess(const std::string& point) const { return std::atoi(nr::test::readFile(holdReached(point)).c_str()); }

  // Releases a held run when the test leaves early, before its run is
  // waited for.
  struct ReleaseAtEnd {
    const ElevationTest& test;
    std::string point;
    ~ReleaseAtEnd() { test.release(point); }
  };

  // The installation's files, but what a run makes of its own there (its
  // folder, the settings a start writes) and the probe's settings.
  std::map<std::string, std::string> installTree() const {
    return nr::test::fileTree(root, {".update-elevated", "config.ini", std::string(kCurrentVersion) + "/probe.env"});
  }

  unsigned user = 0, other = 0;
  std::string userRoot;                        // the platform root of the user's runs
  std::string machine;                         // the administrators' machine state
  std::map<std::string, std::string> userEnv;  // for every run
};

}  // namespace updatertest
