#include "nrplatform/Paths.h"
#include "nrplatform/PlainHttpHosts.h"
#include "nrplatform/Programs.h"
#include "nrplatform/SocketPaths.h"
#include "nrtest/TempEnv.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>

namespace {

using nr::test::TempEnvTest;

TEST_F(TempEnvTest, RootFollowsTheEnvironment) {
  EXPECT_EQ(nr::platform::root(), env.platformRoot());
  ::unsetenv("NR_PLATFORM_ROOT");
  EXPECT_EQ(nr::platform::root(), env.home() + "/.local/share/nr-platform");
  std::string reg = nr::platform::ensureRootDir("registry");
  EXPECT_EQ(reg, env.home() + "/.local/share/nr-platform/registry");
  EXPECT_TRUE(std::filesystem::is_directory(reg));
}

TEST_F(TempEnvTest, RuntimeDirIsPrivateToTheUser) {
  std::string dir = nr::platform::runtimeDir();
  ASSERT_EQ(dir, env.path("run") + "/nr-platform");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A run-time folder found open to others (made before by a program of the
// user's with its umask) is closed to them before a name is made in it.
TEST_F(TempEnvTest, ARuntimeDirFoundOpenIsMadePrivate) {
  for (const mode_t open : {0755, 0777, 0711, 0750}) {
    SCOPED_TRACE(std::to_string(open));
    const std::string dir = env.path("run") + "/nr-platform";
    std::filesystem::create_directories(dir);
    ASSERT_EQ(::chmod(dir.c_str(), open), 0);
    EXPECT_EQ(nr::platform::runtimeDir(), dir);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

// Without a session folder the run-time folder is one below the user's
// home; one that another user owns is refused, and the cause is told.
TEST_F(TempEnvTest, RuntimeDirWithoutASessionFolderLiesInTheHome) {
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(nr::platform::runtimeDir(), env.home() + "/.cache/nr-platform/run");
  EXPECT_EQ(nr::platform::runtimeDirProblem(), "");
  ::setenv("XDG_RUNTIME_DIR", env.path("other").c_str(), 1);
  env.writeFile("other/nr-platform", "not a folder");
  EXPECT_EQ(nr::platform::runtimeDir(), "");
  EXPECT_NE(nr::platform::runtimeDirProblem().find(env.path("other") + "/nr-platform"), std::string::npos)
      << nr::platform::runtimeDirProblem();
}

// A socket in a folder too deep for a socket address is reached through a
// kept descriptor of the folder; a name that fits neither way is refused.
TEST_F(TempEnvTest, SocketPathsFitTheAddressOrSayWhyNot) {
  const std::string shallow = env.makeDir("s");
  const std::string deep = env.makeDir("d/" + std::string(120, 'x'));
  std::string why;
  // The plain path while it fits (the test folder may itself be deep).
  if ((shallow + "/a").size() <= nr::platform::kSocketPathLimit)
    EXPECT_EQ(nr::platform::socketAddressPath(shallow, "a", &why), shallow + "/a");
  else
    EXPECT_EQ(nr::platform::socketAddressPath(shallow, "a", &why).rfind("/proc/self/fd/", 0), 0u);
  const std::string viaFd = nr::platform::socketAddressPath(deep, "a", &why);
  ASSERT_EQ(viaFd.rfind("/proc/self/fd/", 0), 0u) << why;
  EXPECT_LE(viaFd.size(), nr::platform::kSocketPathLimit);
  env.writeFile("d/" + std::string(120, 'x') + "/a", "");
  EXPECT_TRUE(std::filesystem::exists(viaFd));
  EXPECT_EQ(nr::platform::socketAddressPath(deep, std::string(100, 'n'), &why), "");
  EXPECT_NE(why.find("bytes, at most 107"), std::string::npos) << why;
  EXPECT_EQ(nr::platform::socketAddressPath(env.path("missing") + "/" + std::string(120, 'y'), "a", &why), "");
  EXPECT_NE(why.find("No such file"), std::string::npos) << why;
}

// The kept descriptor is of the folder at the path now: when another folder
// takes the path (the first moved away or removed), a socket is made in the
// new one, never in the folder that went.
TEST_F(TempEnvTest, ASocketFolderMadeAnewUnderItsPathIsOpenedAnew) {
  const std::string rel = "deep/" + std::string(120, 'x');
  const std::string deep = env.makeDir(rel);
  std::string why;
  const std::string first = nr::platform::socketAddressPath(deep, "s", &why);
  ASSERT_EQ(first.rfind("/proc/self/fd/", 0), 0u) << why;
  EXPECT_EQ(nr::platform::socketAddressPath(deep, "s", &why), first);  // kept while it is the same folder
  std::filesystem::rename(deep, env.path("moved"));
  env.makeDir(rel);
  const std::string second = nr::platform::socketAddressPath(deep, "s", &why);
  ASSERT_EQ(second.rfind("/proc/self/fd/", 0), 0u) << why;
  EXPECT_NE(second, first);
  env.writeFile(rel + "/here", "");
  EXPECT_TRUE(std::filesystem::exists(second.substr(0, second.size() - 1) + "here"));
  // A socket bound at the path lands in the folder that holds the path now.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, second.c_str(), second.size() + 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);
  EXPECT_TRUE(std::filesystem::exists(deep + "/s"));
  EXPECT_FALSE(std::filesystem::exists(env.path("moved") + "/s"));
  // Removed and made again: the same.
  std::filesystem::remove_all(deep);
  env.makeDir(rel);
  const std::string third = nr::platform::socketAddressPath(deep, "s", &why);
  env.writeFile(rel + "/again", "");
  EXPECT_TRUE(std::filesystem::exists(third.substr(0, third.size() - 1) + "again")) << third;
}

TEST_F(TempEnvTest, ProgramsResolveOnlyToKnownAbsolutePaths) {
  // Bare names that are not in the table, and relative paths, never resolve.
  EXPECT_EQ(nr::platform::resolveProgram("sh"), "");
  EXPECT_EQ(nr::platform::resolveProgram("./x"), "");
  EXPECT_EQ(nr::platform::resolveProgram("..\\x.exe"), "");
  EXPECT_EQ(nr::platform::resolveProgram("/bin/sh"), "/bin/sh");
  // 7-Zip comes from Debian.
  EXPECT_EQ(nr::platform::resolveProgram("7z.exe").rfind("/usr/bin/7z", 0), 0u);
  // A fake under the platform root wins over the table.
  std::string fake = env.writeFile("platform/bin/shutdown", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  EXPECT_EQ(nr::platform::resolveProgram("SHUTDOWN.EXE"), fake);
  EXPECT_EQ(nr::platform::executableDir(), nr::test::binDir());
}

// Only the hosts and ports the machine's file lists are trusted for plain
// HTTP; without the file, none.
TEST_F(TempEnvTest, PlainHttpHostsAreThoseTheMachineLists) {
  EXPECT_FALSE(nr::platform::plainHttpHostTrusted("http://127.0.0.1:8080/cdn"));
  env.writeFile("platform/system/plain-http-hosts.txt",
                "# content servers of this machine\n127.0.0.1:8080\n  cdn.Example.org  # port 80\n[::1]:9000\nbad:port\n");
  EXPECT_EQ(nr::platform::plainHttpHostsFile(), env.platformRoot() + "/system/plain-http-hosts.txt");
  struct Case {
    const char* url;
    bool trusted;
  };
  for (const Case& c : {Case{"http://127.0.0.1:8080/cdn", true}, Case{"HTTP://127.0.0.1:8080", true},
                        Case{"http://127.0.0.1:8081/cdn", false}, Case{"http://127.0.0.1/cdn", false},
                        Case{"http://cdn.example.org/x", true}, Case{"http://cdn.example.org:80/x", true},
                        Case{"http://cdn.example.org:8080/x", false}, Case{"http://[::1]:9000/x", true},
                        Case{"http://user@127.0.0.1:8080/cdn", false}, Case{"https://127.0.0.1:8080/cdn", false},
                        Case{"ftp://127.0.0.1:8080/cdn", false}, Case{"http://127.0.0.1:8080.evil/cdn", false},
                        Case{"http://bad:port/", false}, Case{"http://", false}})
    EXPECT_EQ(nr::platform::plainHttpHostTrusted(c.url), c.trusted) << c.url;
}

}  // namespace
