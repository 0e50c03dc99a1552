// What another local user can do to an installation and to a user's named
// objects: run as second and third user ids, as a user of the same machine.
#include "OtherUser.h"

#include "../kobj/LogCapture.h"

#include "Common/AppSingleton.h"
#include "Common/WinUtils.h"
#include "nrplatform/AccessList.h"
#include "nrplatform/Paths.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nr::test::runAs;
using nr::test::UserRun;

class LocalUsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = nr::test::cannotSwitchUser();
    if (!why.empty()) GTEST_SKIP() << why;
    user = nr::test::unusedUid(0);
    other = nr::test::unusedUid(1);
    nr::test::makePassable(env.path(""));
    ::chmod(env.path("").c_str(), 0711);
    helper = nr::test::binDir() + "/local_users_helper";
    const UserRun probe = runAs(other, {helper, "runtime-dir"}, envWith({"HOME=" + env.path("")}));
    if (probe.status < 0) GTEST_SKIP() << "the helper does not run as another user";
  }

  // This process's environment with `changes` ("NAME=value", or "NAME" to
  // leave it out).
  std::vector<std::string> envWith(const std::vector<std::string>& changes) const {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool changed = false;
      for (const std::string& c : changes) changed = changed || c.substr(0, c.find('=')) == name;
      if (!changed) out.push_back(entry);
    }
    for (const std::string& c : changes)
      if (c.find('=') != std::string::npos) out.push_back(c);
    return out;
  }

  UserRun as(unsigned uid, const std::vector<std::string>& args, const std::vector<std::string>& changes = {}) {
    std::vector<std::string> full{helper};
    full.insert(full.end(), args.begin(), args.end());
    return runAs(uid, full, envWith(changes));
  }

  nr::test::TempEnv env;
  unsigned user = 0, other = 0;
  std::string helper;
};

// Another user can neither make names in the user's run-time folder nor the
// folder itself; names it makes in its own folder never meet the user's,
// and the single-instance guard still keeps a second start from running.
TEST_F(LocalUsersTest, AnotherUserTakesNoneOfTheUsersObjectNames) {
  const std::string base = "NRUpdater-{6cb1d895-93a0-48a5-8efa-4f253a1641c8}";
  const std::string runtime = nr::platform::runtimeDir();
  ASSERT_FALSE(runtime.empty());

  // In the user's own run-time folder: nothing.
  UserRun inTheUsers = as(other, {"take", base});
  EXPECT_EQ(inTheUsers.output, "event denied\nmutex denied\nmapping denied\npipe denied\n");

  // In a folder of its own, while the user starts: it holds its objects.
  const std::string own = env.makeDir("other-run");
  ASSERT_EQ(::chown(own.c_str(), other, other), 0);
  ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
  UserRun taken = as(other, {"take", base}, {"XDG_RUNTIME_DIR=" + own});
  EXPECT_EQ(taken.output, "event ok\nmutex ok\nmapping ok\npipe ok\n");

  Nerith::Common::AppSingleton first;
  EXPECT_FALSE(first.open(base)) << "no instance of the user runs yet";
  ASSERT_TRUE(first.create(base));
  std::mutex m;
  std::condition_variable cv;
  std::string received;
  first.setMessageHandler([&](const std::string& message) {
    std::lock_guard<std::mutex> lock(m);
    received = message;
    cv.notify_all();
  });
  // A second start of the user finds the first and hands it its command line.
  UserRun second = as(0, {"notify", base, "--silent"});
  EXPECT_EQ(second.status, 0) << second.output;
  std::unique_lock<std::mutex> lock(m);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !received.empty(); }));
  EXPECT_EQ(received, "--silent");
  lock.unlock();
  first.close();

  // Without a session folder the run-time folder lies below the home, where
  // the other user cannot make it first.
  const std::vector<std::string> noSession{"XDG_RUNTIME_DIR", "HOME=" + env.home()};
  UserRun early = as(other, {"runtime-dir"}, noSession);
  EXPECT_NE(early.status, 0) << early.output;
  EXPECT_FALSE(fs::exists(env.home() + "/.cache/nr-platform/run"));
  ::unsetenv("XDG_RUNTIME_DIR");
  const std::string fallback = nr::platform::runtimeDir();
  EXPECT_EQ(fallback, env.home() + "/.cache/nr-platform/run");
  struct stat st {};
  ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(as(other, {"take", base}, noSession).output, "event denied\nmutex denied\nmapping denied\npipe denied\n");
}

// A run-time folder that another user made is refused, and the refusal
// names the folder and its owner.
TEST_F(LocalUsersTest, ARunTimeFolderOfAnotherUserIsRefusedWithItsCause) {
  const std::string run = env.makeDir("shared-run");
  ::chmod(run.c_str(), 01777);
  UserRun made = as(other, {"runtime-dir"}, {"XDG_RUNTIME_DIR=" + run});
  ASSERT_EQ(made.status, 0) << made.output;
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  EXPECT_EQ(nr::platform::runtimeDir(), "");
  const std::string why = nr::platform::runtimeDirProblem();
  EXPECT_NE(why.find(run + "/nr-platform: owned by user " + std::to_string(other)), std::string::npos) << why;
  // The refusal is in the log, with its cause.
  kobj::LogCapture log(env.makeDir("logs"));
  Nerith::Common::WinUtils::WinEvent event;
  EXPECT_FALSE(event.create("x", false, false));
  EXPECT_TRUE(log.has("Failed to create event:5 (" + run + "/nr-platform: owned by user " + std::to_string(other)))
      << log.text();
}

// The program files are the administrators': another user replaces and adds
// nothing there. In games, a user makes a folder of its own that no other
// user writes into, renames or removes.
TEST_F(LocalUsersTest, AnotherUserChangesNoProgramFileAndNoOtherUsersGameFolder) {
  const std::string install = env.makeDir("Program Files/Quaylight");
  env.writeFile("Program Files/Quaylight/launcher.exe", "launcher");
  env.writeFile("Program Files/Quaylight/uninstall.exe", "uninstall");
  env.writeFile("Program Files/Quaylight/1.2.0/QLT.exe", "qlt");
  env.writeFile("Program Files/Quaylight/1.2.0/libNRCommon.so", "lib");
  env.writeFile("Program Files/Quaylight/config.ini", "[qlt]\n");
  // What an earlier installation opened to everyone.
  for (const auto& e : fs::recursive_directory_iterator(install))
    fs::permissions(e.path(), fs::perms::all, fs::perm_options::add);
  fs::permissions(install, fs::perms::all, fs::perm_options::add);
  const std::string outside = env.writeFile("outside.txt", "mine");
  fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(outside, install + "/1.2.0/link");
  nr::test::makePassable(install);
  ::chmod(env.path("Program Files").c_str(), 0755);

  std::string why;
  ASSERT_TRUE(nr::platform::applyInstallAccessList(install, "games", &why)) << why;
  EXPECT_EQ(fs::status(outside).permissions(), fs::perms::owner_read | fs::perms::owner_write) << "no link is followed";

  struct Try {
    unsigned uid;
    std::vector<std::string> args;
    bool allowed;
  };
  const std::string games = install + "/games";
  const Try tries[] = {
      {other, {"write", install + "/launcher.exe"}, false},
      {other, {"write", install + "/uninstall.exe"}, false},
      {other, {"write", install + "/version.dll"}, false},
      {other, {"write", install + "/1.2.0/QLT.exe"}, false},
      {other, {"write", install + "/1.2.0/libevil.so"}, false},
      {other, {"write", install + "/config.ini"}, false},
      {other, {"rename", install + "/launcher.exe", games + "/launcher.exe"}, false},
      {other, {"mkdir", install + "/1.3.0"}, false},
      {user, {"mkdir", games + "/Genshin"}, true},
      {user, {"write", games + "/Genshin/data.pak"}, true},
      {other, {"write", games + "/Genshin/data.pak"}, false},
      {other, {"write", games + "/Genshin/version.dll"}, false},
      {other, {"unlink", games + "/Genshin/data.pak"}, false},
      {other, {"rename", games + "/Genshin", games + "/Mine"}, false},
      {other, {"mkdir", games + "/Other"}, true},
  };
  for (const Try& t : tries) {
    const UserRun r = as(t.uid, t.args);
    EXPECT_EQ(r.status == 0, t.allowed) << t.uid << " " << t.args[0] << " " << t.args[1] << ": " << r.output;
  }
  EXPECT_EQ(nr::test::readFile(install + "/launcher.exe"), "launcher");
  EXPECT_EQ(nr::test::readFile(games + "/Genshin/data.pak"), "x");
  struct stat st {};
  ASSERT_EQ(::stat(games.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_EQ(::stat((games + "/Genshin").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user) << "a user owns what it makes in games";
  // A second application leaves what users made in games as it is.
  ASSERT_TRUE(nr::platform::applyInstallAccessList(install, "games", &why)) << why;
  ASSERT_EQ(::stat((games + "/Genshin").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user);
}

}  // namespace
