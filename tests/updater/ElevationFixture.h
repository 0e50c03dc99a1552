#pragma once
// The self-update of a plain user whose installation is the
// administrators': the installed updater run as a second user id that root
// plays, the elevation prompt it asks answered by the machine state, and
// what the runs leave in the user's folders.
#include "UpdaterFixture.h"

#include "../local-users/OtherUser.h"
#include "nrplatform/AccessList.h"

#include <chrono>
#include <future>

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
    machine = env.platformRoot();
    // The user's own folders are the user's; the installation is made the
    // administrators' as the installer leaves it.
    for (const std::string& own : {env.home(), env.platformRoot(), env.path("run"), env.path("tmp")}) chownTree(own);
    for (const char* file : {"boxes.txt", "telemetry.jsonl", "orrelis.jsonl", "launcher-record.txt"}) {
      put(env.path(file), "");
      ASSERT_EQ(::chown(env.path(file).c_str(), user, user), 0);
    }
    nr::test::makePassable(env.path(""));
    ::chmod(env.path("").c_str(), 0711);
    adminsOnly();
  }

  // The installation as the installer leaves it. The record of this call
  // goes again: the machine state holds only what the runs make.
  void adminsOnly() {
    std::string failed;
    ASSERT_TRUE(nr::platform::applyInstallAccessList(root, "games", &failed)) << failed;
    fs::remove_all(env.platformRoot() + "/system");
  }

  void chownTree(const std::string& top) {
    ASSERT_EQ(::lchown(top.c_str(), user, user), 0) << top;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(top, ec)) ::lchown(e.path().c_str(), user, user);
  }

  void answerPrompt(const std::string& answer) {
    const std::string dir = machine + "/elevation";
    fs::create_directories(dir);
    put(dir + "/prompt", answer + "\n");
    chownTree(dir);
  }

  std::vector<std::string> prompts() const { return lines(machine + "/elevation/prompts.log"); }

  // The runs find the machine state where it is without NR_PLATFORM_ROOT:
  // below the user's application data.
  void machineStateAtItsDefaultPlace() {
    machine = env.home() + "/.local/share/nr-platform";
    fs::create_directories(fs::path(machine).parent_path());
    fs::rename(env.platformRoot(), machine);
    userEnv["NR_PLATFORM_ROOT"] = "";
  }

  // Runs the installed updater as the plain user, whom root plays: every id
  // is the user's, and root leaves it the rights to change user and group,
  // so that an accepted prompt can start a program as an administrator.
  Exit runAsUser(const std::vector<std::string>& args, const std::map<std::string, std::string>& extraEnv = {}) {
    std::map<std::string, std::string> more = userEnv;
    more.insert(extraEnv.begin(), extraEnv.end());
    std::vector<std::string> vars;
    // Offscreen: the display of the test is not the user's to open.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      bool display = more.count(v.substr(0, v.find('='))) != 0;
      for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "XAUTHORITY=", "QT_QPA_PLATFORM="})
        display = display || v.rfind(name, 0) == 0;
      if (!display) vars.push_back(v);
    }
    vars.push_back("QT_QPA_PLATFORM=offscreen");
    vars.push_back("LD_LIBRARY_PATH=" + nr::test::binDir());
    vars.push_back("NR_MESSAGEBOX_LOG=" + env.path("boxes.txt"));
    vars.push_back("NR_TELEMETRY_TRACE=" + env.path("telemetry.jsonl"));
    vars.push_back("NR_ORRELIS_TRACE=" + env.path("orrelis.jsonl"));
    for (const auto& [k, v] : more) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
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
    install("updater_probe");
    adminsOnly();
    const std::string md5 = makeUserPackage();
    answerPrompt("accept");
    return md5;
  }

  // What root owns in the user's folders and the machine's state, the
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

  // The user's run of `args` on a thread of its own, to be held at `point`
  // of the elevated run (with the probe's settings `more` besides).
  std::future<Exit> startHeld(const std::vector<std::string>& args, const std::string& point,
                              const std::map<std::string, std::string>& more = {}) {
    std::map<std::string, std::string> probe = holdEnv(point);
    probe.insert(more.begin(), more.end());
    chownTree(probe["NR_PROBE_HOLD_DIR"]);
    return std::async(std::launch::async, [this, args, probe] { return runAsUser(args, probe); });
  }
  // Whether a held run got to `point` in time.
  bool heldAt(const std::string& point) const {
    return nr::test::waitUntil([&] { return fs::exists(holdReached(point)); }, kWaitMs);
  }

  // Releases a held run when the test leaves early, before its run is
  // waited for.
  struct ReleaseAtEnd {
    const ElevationTest& test;
    std::string point;
    ~ReleaseAtEnd() { test.release(point); }
  };

  unsigned user = 0;
  std::string machine;                         // the platform root of the runs
  std::map<std::string, std::string> userEnv;  // for every run
};

}  // namespace updatertest
