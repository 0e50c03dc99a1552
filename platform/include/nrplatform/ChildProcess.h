#pragma once
// Stand-in for a Windows process handle: a child started with posix_spawn
// and watched through a pidfd. The child inherits no descriptor of ours
// apart from the three standard ones.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nr::platform {

class ChildProcess {
 public:
  // Standard handles for the child; -1 keeps the parent's.
  struct StdHandles {
    int in = -1;
    int out = -1;
    int err = -1;
  };

  // What the child gets besides the parent's: a working folder (empty:
  // the parent's) and "NAME=value" entries that set or replace variables
  // of the parent's environment (with `freshEnvironment`, the entries are
  // the child's whole environment and nothing of the parent's reaches it).
  struct Options {
    std::string workingDir;
    std::vector<std::string> environment;
    bool freshEnvironment = false;
    bool newSession = false;  // the child leads a session of its own
    // The child runs as root (user and group 0, no other groups): what an
    // accepted elevation prompt gives a process that root runs as a plain
    // user (canStartAsRoot, see ProcessStart.h).
    bool asRoot = false;
  };

  // Starts `program` (an absolute path) with `args` (args[0] included) in
  // the parent's environment and folder. nullptr with *err (a Windows
  // error: 2 not found, 5 not executable, 267 no such working folder, ...)
  // on failure.
  static std::unique_ptr<ChildProcess> spawn(const std::string& program, const std::vector<std::string>& args,
                                             const StdHandles& handles, int* err);
  static std::unique_ptr<ChildProcess> spawn(const std::string& program, const std::vector<std::string>& args,
                                             const StdHandles& handles, const Options& options, int* err);

  // A child not yet reaped is left running and reaped in the background.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  uint32_t id() const { return pid_; }
  // The exit code once the child has ended; empty while it runs. A child
  // ended by terminate() reports the code given there, one ended by a
  // signal 128 + the signal number.
  std::optional<uint32_t> exitCode();
  // 0 when the child has ended, 258 on time-out (0xFFFFFFFF waits for ever).
  uint32_t wait(uint32_t milliseconds);
  // Kills the child (SIGKILL through its pidfd); its exit code becomes `code`.
  bool terminate(uint32_t code, int* err = nullptr);

  struct Shared;

 private:
  friend class ProcessWatch;
  ChildProcess() = default;
  std::shared_ptr<Shared> shared_;
  uint32_t pid_ = 0;
};

// Whether this process may start a program as root (Options::asRoot): it
// runs as root, or root runs it as a plain user id and left it the rights
// to change user and group (CAP_SETUID and CAP_SETGID).
bool canStartAsRoot();

// QProcess::startDetached without a fork of this process (a forked copy of
// a process with many threads can hang before its exec): `program` runs
// with `arguments` after its name, in a session of its own, in `workingDir`
// (empty: ours), and is reaped in the background when it ends. A relative
// program is taken from our folder. Its pid; 0 with *err (as spawn).
uint32_t startDetached(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& workingDir, int* err = nullptr);

// Calls the callback once, on a thread of its own, when the child ends.
class ProcessWatch {
 public:
  static std::unique_ptr<ProcessWatch> start(ChildProcess& child, std::function<void()> callback, int* err);
  // Stops watching. A callback running on another thread is waited for;
  // called from the callback itself, it returns at once.
  ~ProcessWatch();
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  struct State;

 private:
  ProcessWatch() = default;
  std::shared_ptr<State> state_;
};

}  // namespace nr::platform
