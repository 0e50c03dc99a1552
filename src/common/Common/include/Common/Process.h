#pragma once
// One child process started from a UTF-8 command line: whether it runs,
// waiting for it, ending it and its exit code, also through a callback that
// runs on a thread of its own as soon as the child has ended.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "Common/CommonExport.h"

namespace Nerith::Common {

class NR_COMMON_EXPORT Process {
 public:
  enum WaitResult : uint32_t { WaitObject0 = 0, WaitTimeout = 258, WaitFailed = 0xFFFFFFFFu };
  static constexpr uint32_t kStillActive = 259;

  // How the child starts. With useStdHandles the three descriptors (-1:
  // the parent's) become the child's standard input, output and error.
  struct StartupInfo {
    uint32_t cb = sizeof(StartupInfo);
    bool useStdHandles = false;
    int stdInput = -1;
    int stdOutput = -1;
    int stdError = -1;
  };

  // Absolute path of a program named by a bare name ("wusa", "hpatchz.exe")
  // or an absolute path, as start() finds it; empty when unknown.
  static std::string resolveProgram(const std::string& name);
  // The Windows exit code that an exit status of the program means: the
  // stand-ins of Windows programs exit with the low byte of codes above 255
  // ("wusa": 194 is 3010, 6 is 2359302); any other status as it is.
  static uint32_t windowsExitCode(const std::string& program, uint32_t status);

  Process();
  // Stops watching (a running exit callback is waited for) and lets go of
  // the child, which keeps running.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The first token names the program: an absolute path, or a bare name
  // known to the platform's program resolver (never the current folder).
  bool start(const std::string& commandLine);
  StartupInfo& startupInfo() { return m_startupInfo; }
  // An empty function keeps the callback set before.
  void setExitCallback(std::function<void(unsigned int)> callback);
  uint32_t id() const { return m_id; }
  bool isRunning();
  // 259 while the child runs, its exit code afterwards, 0 without a child.
  uint32_t exitCode();
  // 0xFFFFFFFF waits without limit.
  WaitResult wait(uint32_t milliseconds);
  // Ends the child; its exit code becomes 0xFFFFFFFF.
  void terminate();

 protected:
  static void onExit(void* context, unsigned char timedOut);

 private:
  uint32_t m_id = 0;
  std::string m_commandLine;
  std::function<void(unsigned int)> m_exitCallback;
  std::mutex m_mutex;  // the remembered exit code and the callback
  std::optional<uint32_t> m_exitCode;
  void* m_wait = nullptr;
  void* m_process = nullptr;
  StartupInfo m_startupInfo;
};

}  // namespace Nerith::Common
