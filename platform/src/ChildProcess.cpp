/*
 * Starts programs as child processes, follows them through a pidfd and reports results as Windows
 * codes. spawn checks its input, builds arguments and environment, and starts the child by
 * posix_spawn or forkAsRoot. Shared holds the pid, the pidfd and the exit code; the ChildProcess,
 * its background reaper and a ProcessWatch own it jointly, so the pidfd stays open as long as one
 * of them needs it. After a successful spawn, Shared::poll alone reaps the child, under a mutex,
 * and keeps the code for later callers.
 */
#include "nrplatform/ChildProcess.h"

#include "nrplatform/ObjectNames.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <cstdlib>
#include <csignal>
#include <poll.h>
#include <grp.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace nr::platform {

struct ChildProcess::Shared {
  pid_t pid = 0;
  int pidfd = -1;
  std::mutex mutex;
  std::optional<uint32_t> code;
  std::optional<uint32_t> terminateCode;

  ~Shared() {
    if (pidfd >= 0) ::close(pidfd);
  }

  // Reaps the child when it has ended; the code is kept from then on.
  std::optional<uint32_t> poll() {
    std::lock_guard<std::mutex> lock(mutex);
    // A reaped pid can be given to a new process, so waitid must not run again once the code is
    // known.
    if (code) return code;
    // With WNOHANG, waitid also succeeds while the child still runs and then leaves si_pid at 0;
    // that is why `info` is checked as well as the result.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0)
      return std::nullopt;
    // An exit with 3 gives 3. A SIGKILL after terminate(7) gives 7, and a SIGSEGV, signal 11,
    // gives 128 + 11 = 139.
    if (info.si_code == CLD_EXITED)
      code = static_cast<uint32_t>(info.si_status);
    else if (terminateCode && info.si_status == SIGKILL)
      code = *terminateCode;
    else
      code = 128u + static_cast<uint32_t>(info.si_status);
    return code;
  }
};

namespace {

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdKill(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

int pollRetry(struct pollfd* fds, nfds_t n, int timeout) {
  int r;
  do {
    r = ::poll(fds, n, timeout);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

bool canStartAsRoot() {
  uid_t ruid = 1, euid = 1, suid = 1;
  // One root id among the three is enough, since setresuid may take up any of them.
  if (::getresuid(&ruid, &euid, &suid) == 0 && (ruid == 0 || euid == 0 || suid == 0)) return true;
  // A plain user id that root left the rights to change user and group.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    // The hexadecimal mask starts after the seven characters of "CapEff:". Both bits, together
    // 0xC0, must be set.
    const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
    constexpr unsigned long long kSetIds = (1ull << 6) | (1ull << 7);  // CAP_SETGID, CAP_SETUID
    return (caps & kSetIds) == kSetIds;
  }
  return false;
}

namespace {

// posix_spawn cannot change the user: a child of its own then, that takes
// back the saved root ids before it runs the program. Only calls that are
// safe after fork run in the child; a failure ends it with 127.
int forkAsRoot(pid_t* pid, const std::string& program, const ChildProcess::StdHandles& handles,
               const ChildProcess::Options& options, char* const* argv, char* const* envp) {
  // Tested before the fork, so the caller gets an error instead of a child that ends with 127.
  if (!canStartAsRoot()) return EPERM;
  const pid_t child = ::fork();
  if (child < 0) return errno;
  if (child == 0) {
    const int sources[3] = {handles.in, handles.out, handles.err};
    for (int i = 0; i < 3; ++i)
      if (sources[i] >= 0 && ::dup2(sources[i], i) < 0) ::_exit(127);
    ::close_range(3, ~0u, 0);
    // The folder is entered before the ids change, so with the rights the caller had.
    if (!options.workingDir.empty() && ::chdir(options.workingDir.c_str()) != 0) ::_exit(127);
    if (options.newSession) ::setsid();
    // A blocked signal mask and ignored signals outlast execve, so the program would inherit them
    // without this reset.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGCHLD, SIG_DFL);
    // The user id comes first: taking root back restores the rights the two group calls need.
    if (::setresuid(0, 0, 0) != 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0) ::_exit(127);
    ::execve(program.c_str(), argv, envp);
    ::_exit(127);
  }
  *pid = child;
  // This says only that the fork worked. A later failure in the child shows as exit code 127.
  return 0;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                                                  const StdHandles& handles, int* err) {
  return spawn(program, args, handles, Options(), err);
}

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                                                  const StdHandles& handles, const Options& options, int* err) {
  int dummy = 0;
  if (!err) err = &dummy;
  *err = 0;
  if (program.empty() || program[0] != '/') {
    *err = 2;
    return nullptr;
  }
  if (!options.workingDir.empty()) {
    // Checked here so that a bad folder has its own error; the forked child could only end with
    // 127.
    struct stat st {};
    if (::stat(options.workingDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      *err = 267;  // ERROR_DIRECTORY
      return nullptr;
    }
  }
  // The environment: the parent's, with the given entries set or replaced;
  // or the given entries alone.
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  // Without changes to make, the parent's own environment is passed on as it is.
  char** childEnv = environ;
  if (!options.environment.empty() || options.freshEnvironment) {
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = options.freshEnvironment ? nullptr : environ; e && *e; ++e) {
      std::string entry(*e);
      bool replaced = false;
      // With A=1 and B=2 in the parent and A=3 given, the child gets B=2 and A=3.
      for (const auto& o : options.environment) replaced = replaced || nameOf(o) == nameOf(entry);
      if (!replaced) envStore.push_back(std::move(entry));
    }
    for (const auto& o : options.environment) envStore.push_back(o);
    // The pointers lead into envStore's strings, so they are taken only once it has stopped
    // growing; a reallocation would leave them dangling.
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    childEnv = envp.data();
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // `args` includes the program's own name as its first element; an empty list gets the path in
  // its place.
  if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  const int targets[3] = {0, 1, 2};
  const int sources[3] = {handles.in, handles.out, handles.err};
  // A negative handle leaves the child with the parent's stream of that number.
  for (int i = 0; i < 3; ++i)
    if (sources[i] >= 0) ::posix_spawn_file_actions_adddup2(&actions, sources[i], targets[i]);
  // Nothing but the standard handles reaches the child.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.workingDir.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                      (options.newSession ? POSIX_SPAWN_SETSID : 0)));
  pid_t pid = 0;
  int rc = 0;
  // forkAsRoot uses neither `actions` nor `attr` but does the same steps by hand, so a change to
  // one way of starting belongs in the other too.
  if (options.asRoot) {
    rc = forkAsRoot(&pid, program, handles, options, argv.data(), childEnv);
  } else {
    rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), childEnv);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    *err = windowsErrorFromErrno(rc);
    return nullptr;
  }
  auto shared = std::make_shared<Shared>();
  shared->pid = pid;
  shared->pidfd = pidfdOpen(pid);  // close-on-exec by default
  // Without a pidfd the child could be neither awaited nor ended through this class, so it is
  // killed and reaped at once. errno is read first because these calls may change it.
  if (shared->pidfd < 0) {
    *err = windowsErrorFromErrno(errno);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return nullptr;
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess);
  child->pid_ = static_cast<uint32_t>(pid);
  child->shared_ = std::move(shared);
  return child;
}

ChildProcess::~ChildProcess() {
  // A child that has already ended is reaped by this poll and needs no thread.
  if (!shared_ || shared_->poll()) return;
  // The child goes on; somebody must still collect it when it ends.
  std::shared_ptr<Shared> shared = shared_;
  try {
    // The thread holds its own share of the state, so the pidfd outlives this object.
    std::thread([shared] {
      struct pollfd p {shared->pidfd, POLLIN, 0};
      pollRetry(&p, 1, -1);
      shared->poll();
    }).detach();
  } catch (const std::system_error&) {
  }
}

uint32_t startDetached(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& workingDir, int* err) {
  std::error_code ec;
  // spawn takes absolute paths only. A relative one is resolved against the caller's current
  // folder, not workingDir; an empty one stays empty and is refused there.
  const std::string path = program.empty() || program[0] == '/' ? program : std::filesystem::absolute(program, ec).string();
  std::vector<std::string> args{path};
  args.insert(args.end(), arguments.begin(), arguments.end());
  ChildProcess::Options options;
  options.workingDir = workingDir;
  options.newSession = true;
  const std::unique_ptr<ChildProcess> child = ChildProcess::spawn(path, args, ChildProcess::StdHandles(), options, err);
  return child ? child->id() : 0;  // the handle goes; the child is reaped when it ends
}

std::optional<uint32_t> ChildProcess::exitCode() { return shared_->poll(); }

uint32_t ChildProcess::wait(uint32_t milliseconds) {
  struct pollfd p {shared_->pidfd, POLLIN, 0};
  // 0xFFFFFFFF waits without end. Other values are capped at 0x7FFFFFFF, since 0x80000000 would
  // turn negative as an int and poll would wait forever.
  int timeout = milliseconds == 0xFFFFFFFFu ? -1 : static_cast<int>(std::min<uint32_t>(milliseconds, 0x7FFFFFFF));
  int r = pollRetry(&p, 1, timeout);
  if (r < 0) return 0xFFFFFFFFu;
  // 0 means ended and 258 that the time ran out. The child is not reaped here; exitCode does that.
  return r == 0 ? 258u : 0u;
}

bool ChildProcess::terminate(uint32_t code, int* err) {
  if (err) *err = 0;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->code) return true;  // already ended
    // Noted before the signal goes out, because another thread may reap the child right after it.
    // With repeated calls the first code stays.
    if (!shared_->terminateCode) shared_->terminateCode = code;
  }
  // ESRCH means the child ended in the meantime, which is what was asked for. The pidfd cannot
  // reach a later process with the same pid.
  if (pidfdKill(shared_->pidfd, SIGKILL) != 0 && errno != ESRCH) {
    if (err) *err = windowsErrorFromErrno(errno);
    return false;
  }
  return true;
}

struct ProcessWatch::State {
  std::shared_ptr<ChildProcess::Shared> child;
  std::function<void()> callback;
  std::thread thread;
  std::mutex published;  // held by start() until `thread` is set
  int cancelFd = -1;

  ~State() {
    if (cancelFd >= 0) ::close(cancelFd);
  }

  void run() {
    { std::lock_guard<std::mutex> wait(published); }
    struct pollfd fds[2] = {{child->pidfd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
    if (pollRetry(fds, 2, -1) <= 0) return;
    // When both are ready, the cancellation wins and the callback is not run.
    if (fds[1].revents) return;  // cancelled
    callback();
  }
};

std::unique_ptr<ProcessWatch> ProcessWatch::start(ChildProcess& child, std::function<void()> callback, int* err) {
  int dummy = 0;
  if (!err) err = &dummy;
  *err = 0;
  auto state = std::make_shared<State>();
  state->child = child.shared_;
  state->callback = std::move(callback);
  state->cancelFd = ::eventfd(0, EFD_CLOEXEC);
  if (state->cancelFd < 0) {
    *err = windowsErrorFromErrno(errno);
    return nullptr;
  }
  try {
    std::lock_guard<std::mutex> publish(state->published);
    // The thread's copy of `state` keeps it alive until run() returns, even when the callback
    // destroys the watch.
    state->thread = std::thread([state] { state->run(); });
  } catch (const std::system_error&) {
    *err = 8;
    return nullptr;
  }
  std::unique_ptr<ProcessWatch> watch(new ProcessWatch);
  watch->state_ = std::move(state);
  return watch;
}

ProcessWatch::~ProcessWatch() {
  State& s = *state_;
  // The callback itself may destroy the watch. Joining would then make the thread wait for itself,
  // so it is let go instead.
  if (s.thread.get_id() == std::this_thread::get_id()) {
    s.thread.detach();
    return;
  }
  // An eventfd takes eight-byte values; a nonzero one makes it readable and wakes run().
  const uint64_t one = 1;
  ssize_t w = ::write(s.cancelFd, &one, sizeof one);
  (void)w;
  // After the join no callback is running and none can follow.
  s.thread.join();
}

}  // namespace nr::platform
