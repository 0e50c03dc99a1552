// NRSetup cut off at every step of a first install and of a re-install of
// the same version: killed at each point of its run, and cut by a power loss
// in every state the recorder's log of a run permits. The launcher started
// then runs a version that is whole (the one before, the new one, or after a
// first install cut early none), and the installer run again ends with the
// new version whole and nothing of the cut-off run left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CutStates.h"
#include "nrtest/RunProgram.h"
#include "nrtest/TempEnv.h"
#include "nrtest/TestSigner.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;
using Vars = std::map<std::string, std::string>;

constexpr char kVersion[] = "1.0.0.0";
constexpr char kOwnFolder[] = ".nr-setup";

// States checked a rule set: every one; in a sanitizer's tree, where each
// run of the installer takes seconds, twelve spread over the run (its first
// and last among them).
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStatesPerRules = 12;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kStatesPerRules = 12;
#else
constexpr size_t kStatesPerRules = size_t(-1);
#endif
#else
constexpr size_t kStatesPerRules = size_t(-1);
#endif

// A kill at a point of the run (the driver's and the switch's fault points).
struct Kill {
  const char* variable;
  const char* point;
};

class SetupCut : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    signer = std::make_unique<nr::test::TestSigner>(env.path("signing"));
    ASSERT_TRUE(signer->ok());
    ASSERT_TRUE(signer->trustIn(env.platformRoot()));
    // The programs as a release ships them: launcher.exe of the version,
    // the recorder as its main program, signed, and the uninstaller.
    const std::string bin = env.makeDir("programs");
    ASSERT_TRUE(Stripped("launcher", bin + "/launcher"));
    ASSERT_EQ(nr::test::runProgram(Q(nr::test::binDir() + "/nr-version"),
                                   {"--restamp", Q(bin + "/launcher"), Q(bin + "/launcher.exe"), "9.8.7.6", kVersion},
                                   env.dir()),
              0);
    ASSERT_TRUE(Stripped("launcher_recorder", bin + "/QLT.exe"));
    ASSERT_TRUE(signer->sign({bin + "/QLT.exe"}));
    ASSERT_TRUE(Stripped("uninstall.exe", bin + "/uninstall.exe"));
    env.writeFile("setup.exe", std::string(4096, 's'));
    env.writeFile("config.json", std::string(R"({"ProductName":"Quaylight","Channel":"1","SubChannel":"0",
        "Region":"os","EnvValue":"production","InstallAppendPath":"Nerith Launcher","LauncherExeName":"launcher.exe",
        "LauncherVersion":")") + kVersion + R"(","SupportLanguage":["en-us"],"DefaultLanguage":"en-us"})");
    fresh = Payload("fresh", "the new version");
  }

  static QString Q(const std::string& s) { return QString::fromStdString(s); }

  static bool Stripped(const std::string& program, const std::string& out) {
    return nr::test::runProgram("strip", {"--strip-debug", "-o", Q(out), Q(nr::test::binDir() + "/" + program)},
                                nr::test::binDir()) == 0;
  }

  // The payload `name`, packed into NRSetup-<name>.exe; the installation
  // it makes (launcher.exe copied out of the version folder).
  Tree Payload(const std::string& name, const std::string& text) {
    const std::string v = "payload-" + name + "/" + kVersion;
    env.makeDir(v);
    for (const char* program : {"launcher.exe", "QLT.exe"})
      fs::copy_file(env.path("programs/") + program, env.path(v + "/" + program));
    // Each version's launcher.exe its own bytes (past the program's end),
    // so that an installation tells whose it holds.
    std::ofstream(env.path(v + "/launcher.exe"), std::ios::app | std::ios::binary) << "launcher of " << text;
    fs::copy_file(env.path("programs/uninstall.exe"), env.path("payload-" + name + "/uninstall.exe"));
    env.writeFile(v + "/data.txt", text + "\n");
    env.writeFile("payload-" + name + "/QLTHelper.exe", "helper of " + text);
    QProcess pack;
    pack.start(Q(nr::test::binDir() + "/nr-pack"),
               {"make", "--exe", Q(env.path("setup.exe")), "--payload", Q(env.path("payload-" + name)), "--config",
                Q(env.path("config.json")), "--out", Q(env.path("NRSetup-" + name + ".exe"))});
    EXPECT_TRUE(pack.waitForFinished(60000));
    EXPECT_EQ(pack.exitCode(), 0) << pack.readAllStandardError().toStdString();
    Tree tree = nr::test::fileTree(env.path("payload-" + name));
    tree["launcher.exe"] = tree[std::string(kVersion) + "/launcher.exe"];
    return tree;
  }

  std::string Folder() const { return env.path("platform/Program Files/Nerith Launcher"); }

  struct Ran {
    int code = -1;
    std::string out;
  };
  // A program run to its end, its standard output read until every writer
  // (it and what it started) has closed it.
  static Ran RunToEnd(const std::vector<std::string>& argv, Vars vars = {}) {
    Ran ran;
    // What Qt keeps to its end is no leak of the program's.
    if (!vars.count("ASAN_OPTIONS")) vars["ASAN_OPTIONS"] = AsanOptions();
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (!vars.count(v.substr(0, v.find('=')))) envs.push_back(v);
    }
    for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& v : envs) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> all = argv;
    for (auto& a : all) args.push_back(a.data());
    args.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return ran;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = 0;
    const int err = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (err == 0) {
      char buf[4096];
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) ran.out.append(buf, size_t(n));
      int status = 0;
      ::waitpid(pid, &status, 0);
      ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ::close(fds[0]);
    return ran;
  }

  // The installer through its window: the first box (the question of
  // installing the same version again) answered with OK, any later one
  // with Cancel.
  Ran Setup(const std::string& name, Vars vars = {}) {
    vars["QT_QPA_PLATFORM"] = "offscreen";
    return RunToEnd({nr::test::binDir() + "/nrsetup-driver", env.path("NRSetup-" + name + ".exe"), "btnOk", "1"}, vars);
  }

  // What of the installation differs from the tree ("" when it holds it).
  std::string Differs(const Tree& tree) const {
    std::string out;
    for (const auto& [name, content] : tree) {
      const std::string path = Folder() + "/" + name;
      if (!fs::is_regular_file(fs::symlink_status(path)) || nr::test::readFile(path) != content) out += " " + name;
    }
    return out;
  }

  // "" when launcher.exe starts the main program of a version whole in the
  // folder, one of `versions` (or there is no launcher.exe and `none` may
  // be), else what is wrong.
  std::string Started(const std::vector<const Tree*>& versions, bool none) const {
    if (!fs::exists(fs::symlink_status(Folder() + "/launcher.exe")))
      return none ? "" : "the launcher.exe of the version before is gone";
    const Ran ran = RunToEnd({Folder() + "/launcher.exe"}, {{"NR_MESSAGEBOX_LOG", env.path("boxes.log")}});
    const nlohmann::json started = nlohmann::json::parse(ran.out, nullptr, false);
    if (ran.code != 0 || !started.is_object())
      return "launcher.exe ends " + std::to_string(ran.code) + " and starts nothing: " + nr::test::readFile(env.path("boxes.log"));
    if (started["argv0"] != Folder() + "/" + kVersion + "/QLT.exe") return "it starts " + started["argv0"].dump();
    std::string differs;
    for (const Tree* t : versions) {
      const std::string d = Differs(*t);
      if (d.empty()) return "";
      differs += " [" + d + " ]";
    }
    return "it starts a version that is not whole, differing in" + differs;
  }

  // After a cut: the launcher, then the installer once more.
  std::string AfterCut(const std::vector<const Tree*>& versions, bool none) {
    // Programs come back with what a cut keeps of their modes.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(Folder(), ec); it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->path().extension() == ".exe" && it->is_regular_file()) ::chmod(it->path().c_str(), 0755);
    std::string problem = Started(versions, none);
    const Ran again = Setup("fresh");
    if (again.code != 0 || again.out.find("page=2\n") == std::string::npos) {
      problem += "; the installer again ends " + std::to_string(again.code) + ": " + again.out;
    } else {
      const std::string d = Differs(fresh);
      if (!d.empty()) problem += "; after the installer again these differ:" + d;
      if (fs::exists(Folder() + "/" + kOwnFolder)) {
        problem += "; after the installer again its own folder is left:";
        for (const auto& e : fs::recursive_directory_iterator(Folder() + "/" + kOwnFolder, ec))
          problem += " " + e.path().lexically_relative(Folder()).string();
      }
    }
    return problem;
  }

  // The installation of the version before, once, kept as a copy.
  void InstallBefore() {
    before = Payload("before", "the version before");
    fs::remove_all(Folder());
    const Ran ran = Setup("before");
    ASSERT_EQ(ran.code, 0) << ran.out;
    ASSERT_NE(ran.out.find("page=2\n"), std::string::npos) << ran.out;
    ASSERT_EQ(Differs(before), "");
    fs::copy(Folder(), env.path("installed-before"), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  void RestoreBefore() {
    fs::remove_all(Folder());
    fs::copy(env.path("installed-before"), Folder(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  // Runs the new version's installer under the recorder, then checks every
  // state a power cut may leave under both rule sets.
  void CutEverywhere(const std::vector<const Tree*>& versions, bool none) {
    const std::string log = env.path("setup.log");
    const powerloss::Before was = powerloss::TakeBefore(Folder(), env.path("before-cut"));
    const Ran ran = Setup("fresh", {{"LD_PRELOAD", nr::test::binDir() + "/libnr-pl-recorder.so"},
                                    {"NR_PL_LOG", log},
                                    {"NR_PL_WATCH", Folder()},
                                    {"ASAN_OPTIONS", AsanOptions()}});
    ASSERT_EQ(ran.code, 0) << ran.out;
    ASSERT_NE(ran.out.find("page=2\n"), std::string::npos) << ran.out;
    const std::string after = env.path("after-cut");
    fs::rename(Folder(), after);
    std::set<std::string> checked;
    std::vector<std::string> failures;
    size_t states = 0;
    for (const auto rules : {powerloss::Rules::Ordered, powerloss::Rules::Strict}) {
      for (const powerloss::CutState& s : powerloss::BuildStates(log, Folder(), after, was, rules, kStatesPerRules)) {
        if (!checked.insert(powerloss::StateKey(s)).second) continue;
        ++states;
        powerloss::Materialize(s, Folder(), {after, was.copy});
        std::string where = std::string(rules == powerloss::Rules::Ordered ? "ordered" : "strict") +
                            " cut after record " + std::to_string(s.record) + " (" + s.what + ")";
        for (const auto& f : s.emptied) where += " " + f;
        const std::string problem = AfterCut(versions, none);
        if (!problem.empty()) failures.push_back(where + ": " + problem);
      }
    }
    EXPECT_GT(states, 1u);
    std::string all;
    for (const auto& f : failures) all += "\n  " + f;
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << states << " states fail:" << all;
  }

  // Under a sanitizer: the recorder before its runtime still works, and
  // what Qt keeps to a program's end is no leak of the program's.
  static std::string AsanOptions() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0:detect_leaks=0";
  }

  std::unique_ptr<nr::test::TestSigner> signer;
  Tree before, fresh;
};

// Killed at each point of its run: once 7-Zip has unpacked, with the switch
// recorded, setting a file aside, moving one in (the first and a later one),
// with all moved and at its clean-up.
const Kill kKills[] = {{"NR_SETUP_KILL_AT", "unpacked"},          {"NR_STAGED_SWITCH_FAULT_AT", "recorded"},
                       {"NR_STAGED_SWITCH_FAULT_AT", "aside"},     {"NR_STAGED_SWITCH_FAULT_AT", "move"},
                       {"NR_STAGED_SWITCH_FAULT_AT", "move:5"},    {"NR_STAGED_SWITCH_FAULT_AT", "moved"},
                       {"NR_STAGED_SWITCH_FAULT_AT", "finish"}};

TEST_F(SetupCut, AFirstInstallKilledAtEachStep) {
  for (const Kill& k : kKills) {
    SCOPED_TRACE(k.point);
    fs::remove_all(Folder());
    const Ran killed = Setup("fresh", {{k.variable, k.point}});
    ASSERT_EQ(killed.code, 86) << killed.out;
    EXPECT_EQ(AfterCut({&fresh}, true), "");
  }
}

TEST_F(SetupCut, AReinstallKilledAtEachStep) {
  InstallBefore();
  if (HasFatalFailure()) return;
  for (const Kill& k : kKills) {
    SCOPED_TRACE(k.point);
    RestoreBefore();
    const Ran killed = Setup("fresh", {{k.variable, k.point}});
    ASSERT_EQ(killed.code, 86) << killed.out;
    EXPECT_EQ(AfterCut({&before, &fresh}, false), "");
  }
  // Killed in the middle of its switch, the installation goes whole with
  // its uninstaller: the switch is ended first, by the record of its files.
  RestoreBefore();
  ASSERT_EQ(Setup("fresh", {{"NR_STAGED_SWITCH_FAULT_AT", "move:3"}}).code, 86);
  const Ran removed = RunToEnd({Folder() + "/uninstall.exe"});
  EXPECT_EQ(removed.code, 0) << removed.out;
  EXPECT_FALSE(fs::exists(Folder())) << removed.out;
}

TEST_F(SetupCut, AFirstInstallCutAnywhere) {
  fs::create_directories(Folder());
  CutEverywhere({&fresh}, true);
}

TEST_F(SetupCut, AReinstallCutAnywhere) {
  InstallBefore();
  if (HasFatalFailure()) return;
  CutEverywhere({&before, &fresh}, false);
}

}  // namespace
