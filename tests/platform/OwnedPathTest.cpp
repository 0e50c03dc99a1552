// Who besides a user may change what a path names, and an administrator's
// run, which takes its machine state, the programs it starts by bare name
// and the code-signing roots it trusts only from where root alone writes.
// The owners are set by root (skips without it).
#include "../local-users/OtherUser.h"
#include "nrplatform/MachineRoot.h"
#include "nrplatform/OwnedPath.h"
#include "nrplatform/Paths.h"
#include "nrplatform/ProcessStart.h"
#include "nrplatform/Programs.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class OwnedPathTest : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "not root: the owners of the folders cannot be set";
    user = nr::test::unusedUid(0);
    other = nr::test::unusedUid(1);
    ::unsetenv(nr::platform::kElevatedVariable);
  }
  void TearDown() override { ::unsetenv(nr::platform::kElevatedVariable); }

  // A folder (or, with `file`, a file) below the test's folder with that
  // owner and mode.
  std::string make(const std::string& rel, unsigned owner, unsigned mode, bool file = false) const {
    const std::string path = file ? env.writeFile(rel, "x") : env.makeDir(rel);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
  }

  unsigned user = 0, other = 0;
};

TEST_F(OwnedPathTest, OnlyTheUserAndRootMayChangeWhatItNames) {
  make("shared", 0, 01777);
  make("shared/mine", user, 0755);
  make("shared/theirs", other, 0777);
  make("shared/private", other, 0700);
  make("shared/root", 0, 0755);
  make("shared/group", user, 0775);
  make("shared/open", user, 0777);
  make("shared/open/in", user, 0755);
  make("shared/sticky-theirs", other, 01777);
  make("shared/sticky-theirs/in", user, 0755);
  make("shared/mine/file", user, 0644, true);
  make("shared/mine/group-file", user, 0664, true);
  fs::create_directory_symlink(env.path("shared/mine"), env.path("shared/link"));
  struct Case {
    std::string rel;
    std::string fault;  // "" when no one else may change it, else a part of the reason
  } cases[] = {
      {"shared/mine", ""},
      {"shared/root", ""},
      {"shared/mine/file", ""},
      {"shared/mine/missing/deeper", ""},
      {"shared/missing", ""},  // made by its owner alone, in a shared folder
      {"shared/theirs", "shared/theirs: owned by user " + std::to_string(other)},
      {"shared/private", "owned by user " + std::to_string(other)},
      {"shared/private/inside", "owned by user " + std::to_string(other)},
      {"shared/group", "writable by its group (mode 0775)"},
      {"shared/mine/group-file", "writable by its group (mode 0664)"},
      {"shared/open", "writable by others (mode 0777)"},
      {"shared/open/in", "shared/open: writable by others (mode 0777)"},
      {"shared/open/missing", "writable by others"},
      {"shared", "shared: writable by others (mode 1777)"},  // a shared folder itself is no one's own
      {"shared/sticky-theirs/in", "owned by user " + std::to_string(other)},
      {"shared/link", "shared/link: a link"},
      {"shared/link/file", "shared/link: a link"},
      {"shared/mine/file/below", "shared/mine/file: not a folder"},
      {"relative", "not an absolute path"},
  };
  for (const Case& c : cases) {
    const std::string path = c.rel == "relative" ? c.rel : env.path(c.rel);
    const std::string fault = nr::platform::othersMayChange(path, user);
    if (c.fault.empty())
      EXPECT_EQ(fault, "") << c.rel;
    else
      EXPECT_NE(fault.find(c.fault), std::string::npos) << c.rel << ": " << fault;
  }
  EXPECT_NE(nr::platform::othersMayChange(env.path("shared/mine/../theirs"), user), "");
  // Root's own: another user's folder is refused to root too.
  EXPECT_EQ(nr::platform::othersMayChange(env.path("shared/root"), 0), "");
  EXPECT_NE(nr::platform::othersMayChange(env.path("shared/mine"), 0), "");
}

// An administrator's run (elevated and root) finds no machine state and no
// program that someone else may change; the same process, not elevated,
// takes them as before.
TEST_F(OwnedPathTest, AnAdministratorsRunTakesTheMachineStateOnlyFromWhereRootAloneWrites) {
  const std::string machine = env.platformRoot();
  const std::string fake = env.writeFile("platform/bin/shutdown", "#!/bin/sh\nexit 0\n");
  ::chmod(fake.c_str(), 0755);
  ::setenv(nr::platform::kElevatedVariable, "1", 1);
  ASSERT_TRUE(nr::platform::runsAsAdministrator());
  EXPECT_EQ(nr::platform::root(), machine);
  EXPECT_EQ(nr::platform::resolveProgram("shutdown"), fake);

  // The user's program and the user's machine state.
  ASSERT_EQ(::chown(fake.c_str(), user, user), 0);
  EXPECT_NE(nr::platform::resolveProgram("shutdown"), fake);
  ASSERT_EQ(::chown(fake.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(fs::path(fake).parent_path().c_str(), 0777), 0);
  EXPECT_NE(nr::platform::resolveProgram("shutdown"), fake) << "a folder others write";
  ASSERT_EQ(::chmod(fs::path(fake).parent_path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(machine.c_str(), user, user), 0);
  EXPECT_EQ(nr::platform::root(), "");
  EXPECT_EQ(nr::platform::ensureRootDir("registry"), "");
  EXPECT_NE(nr::platform::resolveProgram("shutdown"), fake);
  EXPECT_FALSE(fs::exists(machine + "/registry"));

  ::unsetenv(nr::platform::kElevatedVariable);
  EXPECT_EQ(nr::platform::root(), machine);
  EXPECT_EQ(nr::platform::resolveProgram("shutdown"), fake);
}

// The installer records its machine state in the installation; an elevated
// run takes it only while the installation, the record and the state are
// root's alone.
TEST_F(OwnedPathTest, TheMachineStateOfAnInstallationIsTheRecordedOneWhileRootAloneWritesIt) {
  const std::string install = make("install", 0, 0755);
  std::string why;
  ASSERT_TRUE(nr::platform::recordMachineRoot(install, &why)) << why;
  EXPECT_EQ(nr::test::readFile(install + "/machine-root"), env.platformRoot() + "\n");
  EXPECT_EQ(nr::platform::administratorsRoot(install, &why), env.platformRoot()) << why;

  const std::string record = install + "/machine-root";
  struct Change {
    const char* what;
    std::string path;
    unsigned owner;
    unsigned mode;
  } changes[] = {
      {"owned by user", env.platformRoot(), user, 0755},
      {"writable by others", env.platformRoot(), 0, 0777},
      {"owned by user", record, user, 0644},
      {"writable by its group", record, 0, 0664},
      {"owned by user", install, user, 0755},
  };
  for (const Change& c : changes) {
    struct stat before {};
    ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
    ASSERT_EQ(::chown(c.path.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    EXPECT_EQ(nr::platform::administratorsRoot(install, &why), "") << c.path;
    EXPECT_NE(why.find(c.what), std::string::npos) << why;
    ::chown(c.path.c_str(), before.st_uid, before.st_gid);
    ::chmod(c.path.c_str(), before.st_mode & 07777);
  }
  EXPECT_EQ(nr::platform::administratorsRoot(install, &why), env.platformRoot()) << why;
  fs::remove(record);
  EXPECT_EQ(nr::platform::administratorsRoot(install, &why), "");
  EXPECT_NE(why.find("machine-root"), std::string::npos) << why;
}

}  // namespace
