/*
 * Starts a child process from a command line, watches it and reports its exit code. start()
 * resolves the program, spawns it and registers a watch that calls onExit(), which hands the code
 * to the stored callback. The object owns both the child and its watch. m_mutex guards the cached
 * exit code, the callback and the storing of the watch.
 */
#include "Common/Process.h"

#include "KernelObjectLog.h"
#include "nrplatform/ChildProcess.h"
#include "nrplatform/CommandLine.h"
#include "nrplatform/Programs.h"

#include <unistd.h>

namespace Nerith::Common {
namespace {

using nr::platform::ChildProcess;
using nr::platform::ProcessWatch;

ChildProcess* childOf(void* h) { return static_cast<ChildProcess*>(h); }

// The program named by the first token, or an error number.
std::string resolve(const std::string& token, int* err) {
  std::string path = nr::platform::resolveProgram(token);
  if (!path.empty()) {
    *err = 0;
    return path;
  }
  *err = (!token.empty() && token[0] == '/' && ::access(token.c_str(), F_OK) == 0) ? 5 : 2;
  return std::string();
}

}  // namespace

std::string Process::resolveProgram(const std::string& name) { return nr::platform::resolveProgram(name); }

uint32_t Process::windowsExitCode(const std::string& program, uint32_t status) {
  return uint32_t(nr::platform::windowsExitCode(program, int(status)));
}

Process::Process() = default;

Process::~Process() {
  // The watch was started on the child, so it goes first.
  delete static_cast<ProcessWatch*>(m_wait);
  m_wait = nullptr;
  delete childOf(m_process);
  m_process = nullptr;
  m_id = 0;
}

bool Process::start(const std::string& commandLine) {
  constexpr const char* kFn = "Nerith::Common::Process::start";
  // A child that has ended doesn't block a new start; its handle is replaced further down.
  if (m_process && isRunning()) {
    NR_KLOG(ERROR, kFn) << "There is one game process running already, cannot start another one";
    return false;
  }
  m_commandLine = commandLine;
  int err = 0;
  std::unique_ptr<ChildProcess> child;
  if (commandLine.find_first_not_of(" \t") == std::string::npos) {
    err = 87;
  } else {
    const std::vector<std::string> args = nr::platform::splitCommandLine(commandLine);
    const std::string program = args.empty() ? std::string() : resolve(args[0], &err);
    if (!program.empty()) {
      ChildProcess::StdHandles handles;
      if (m_startupInfo.useStdHandles)
        handles = {m_startupInfo.stdInput, m_startupInfo.stdOutput, m_startupInfo.stdError};
      child = ChildProcess::spawn(program, args, handles, &err);
    } else if (err == 0) {
      // resolve() sets an error whenever it returns nothing, so err is still 0 only if the split
      // gave no arguments.
      err = 2;
    }
  }
  // Returning here leaves the previous child, its id and its exit code in place.
  if (!child) {
    NR_KLOG(ERROR, kFn) << "Failed create game process with cmd" << commandLine << ", error:" << err;
    return false;
  }
  // Forget the previous child; its watch has fired already (or never will).
  delete static_cast<ProcessWatch*>(m_wait);
  m_wait = nullptr;
  delete childOf(m_process);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Otherwise exitCode() would go on answering with the cached code of the previous child.
    m_exitCode.reset();
  }
  m_id = child->id();
  m_process = child.release();
  {
    // onExit takes this lock first: a child that ends at once finds the
    // watch stored (its callback may destroy this object).
    std::lock_guard<std::mutex> lock(m_mutex);
    std::unique_ptr<ProcessWatch> watch =
        ProcessWatch::start(*childOf(m_process), [this] { onExit(this, 0); }, &err);
    m_wait = watch.release();
    // The child runs all the same, so start() still succeeds, but the exit callback won't be
    // called for it.
    if (!m_wait) NR_KLOG(ERROR, kFn) << "Failed to register wait object, error:" << err;
  }
  return true;  // nothing of this object is touched past the lock
}

void Process::setExitCallback(std::function<void(unsigned int)> callback) {
  // An empty function is ignored, so a callback can be replaced but not removed.
  if (!callback) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_exitCallback = std::move(callback);
}

bool Process::isRunning() { return m_process && !childOf(m_process)->exitCode(); }

// Gives 0 before any start and kStillActive while the child runs. The final code is cached on
// first sight and answers later calls.
uint32_t Process::exitCode() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_exitCode) return *m_exitCode;
  if (!m_process) return 0;
  std::optional<uint32_t> code = childOf(m_process)->exitCode();
  if (!code) return kStillActive;
  m_exitCode = code;
  return *code;
}

Process::WaitResult Process::wait(uint32_t milliseconds) {
  if (!m_process) return WaitFailed;
  // The cast relies on the child's wait results having the same numbers as WaitResult.
  return static_cast<WaitResult>(childOf(m_process)->wait(milliseconds));
}

void Process::terminate() {
  if (m_process) childOf(m_process)->terminate(0xFFFFFFFFu);
}

void Process::onExit(void* context, unsigned char /*timedOut*/) {
  auto* self = static_cast<Process*>(context);
  if (!self) return;
  std::function<void(unsigned int)> callback;
  {
    std::lock_guard<std::mutex> lock(self->m_mutex);
    // Copied so that it can run without the lock: exitCode() takes the same mutex and would
    // deadlock under it. The local copy also outlives this object if the callback destroys it.
    callback = self->m_exitCallback;
  }
  if (!callback) return;
  callback(self->exitCode());
}

}  // namespace Nerith::Common
