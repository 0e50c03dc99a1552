/*
 * Lets a root test process run a program under a user id that has no account and collect its exit
 * status and standard output. A test first asks whether switching is possible, then picks free
 * ids, opens its own folders for passage, and spawns through setpriv. No state is kept between
 * calls.
 */
#include "OtherUser.h"

#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nr::test {

// Zero doubles as the failure value, since the search covers only 61000 to 64999. With 61000
// taken, n = 0 gives 61001 and n = 1 gives 61002.
unsigned unusedUid(int n) {
  int found = 0;
  for (unsigned uid = 61000; uid < 65000; ++uid) {
    if (::getpwuid(uid) != nullptr) continue;
    if (found++ == n) return uid;
  }
  return 0;
}

namespace {

// The first folder above this test program that other user ids may not
// pass through ("" when they reach it): they load its libraries from there.
std::string closedAboveThisProgram() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::string();
  std::string dir(self, static_cast<size_t>(n));
  while (dir.size() > 1) {
    // Keeps the slash when it is the first character, so "/a/b" becomes "/a", then "/", which is
    // still checked before the loop ends.
    dir.erase(dir.find_last_of('/') == 0 ? 1 : dir.find_last_of('/'));
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) return dir;
  }
  return std::string();
}

}  // namespace

std::string cannotSwitchUser() {
  if (::geteuid() != 0) return "not root: another user id cannot be taken (run as root, as CI does)";
  if (::access("/usr/bin/setpriv", X_OK) != 0) return "no /usr/bin/setpriv to take another user id";
  // Asking for the second free id also proves that a first exists.
  if (unusedUid(1) == 0) return "no unused user id found";
  if (const std::string closed = closedAboveThisProgram(); !closed.empty())
    return "other user ids may not enter " + closed + ", above the build tree whose libraries they load";
  return std::string();
}

UserRun runAs(unsigned uid, const std::vector<std::string>& args, const std::vector<std::string>& env,
              const std::string& input) {
  std::vector<std::string> full;
  if (uid != 0) {
    const std::string id = std::to_string(uid);
    full = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
  }
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // These pointers reach into the strings of `full`, which must stay unchanged until the spawn.
  for (std::string& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  for (std::string& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);

  UserRun run;
  int out[2], in[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; otherwise it would hold its own
  // input's write end and never see it end. The dup2 copies on 0 and 1 stay open.
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return run;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  if (rc == 0 && !input.empty()) {
    ssize_t n = ::write(in[1], input.data(), input.size());
    (void)n;
  }
  ::close(in[1]);
  char buf[4096];
  ssize_t n;
  // Drained before waiting, because a child blocked on a full pipe would never exit.
  while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) run.output.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  if (rc != 0) return run;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by signal 9 gives 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

void makePassable(const std::string& path) {
  std::string p = path;
  while (p.size() > 1) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) break;
    const std::string base = p.substr(p.rfind('/') + 1);
    // A trailing slash makes `base` empty, so that round only strips it. Mode 0700 becomes 0701.
    if (base.rfind("nrtest-", 0) == 0 && st.st_uid == ::geteuid() && (st.st_mode & S_IXOTH) == 0)
      ::chmod(p.c_str(), (st.st_mode & 07777) | S_IXOTH);
    const size_t slash = p.rfind('/');
    if (slash == 0 || slash == std::string::npos) break;
    p = p.substr(0, slash);
  }
}

}  // namespace nr::test
