// A second process for the tests: it runs one scenario of the process log,
// the known folders or the version functions and prints what it saw.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "Common/FileSystem.h"
#include "Common/Logger.h"
#include "Common/Version.h"

namespace fs = std::filesystem;
using namespace Nerith::Common;

namespace {

void print(const std::string& s) { std::printf("%s\n", s.c_str()); }

// "returned", or "threw" when the set-up let an exception out.
const char* tryInit(const fs::path& dir) {
  try {
    Log::InitializeLogger(dir, LogLevel::INFO);
    return "returned";
  } catch (...) {
    return "threw";
  }
}

int rotate(const fs::path& dir, long megabytes) {
  Log::InitializeLogger(dir, LogLevel::INFO);
  const std::string text(8000, 'r');
  const long total = megabytes * 1048576L;
  for (long written = 0, n = 0; written < total; ++n) {
    Logger(LogLevel::INFO).Stream() << n << ' ' << text;
    written += 8060;
  }
  Log::ExitLogger();
  return 0;
}

// The write calls of this process's threads but the main one, which is
// what the logger's worker made (/proc/self/task/<tid>/io); -1 unknown.
long long workerWriteCalls() {
  long long sum = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    if (task.path().filename() == std::to_string(::getpid())) continue;
    std::ifstream io(task.path() / "io");
    std::string key;
    long long value = -1;
    while (io >> key >> value && key != "syscw:") value = -1;
    if (key != "syscw:" || value < 0) return -1;
    sum += value;
  }
  return ec ? -1 : sum;
}

// Logs `count` lines of `bytes` bytes and prints, once they are in the
// file, the write calls the logger took for all its lines so far.
int longLines(const fs::path& dir, long bytes, long count) {
  Log::InitializeLogger(dir, LogLevel::INFO);
  const std::string text(bytes, 'w');
  for (long n = 0; n < count; ++n) Logger(LogLevel::INFO).Stream() << n << ' ' << text;
  const std::string last = std::to_string(count - 1) + ' ' + text + "\r\n";
  const fs::path file = dir / fs::path(FileSystem::GetAppFileName()).replace_extension(".log");
  for (int wait = 0; wait < 30000; ++wait) {  // the worker writes them; a guard against a hang
    std::ifstream in(file, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.size() >= last.size() && content.compare(content.size() - last.size(), last.size(), last) == 0)
      break;
    ::usleep(1000);
  }
  print("writes " + std::to_string(workerWriteCalls()));
  Log::ExitLogger();
  return 0;
}

int failedSetup(const fs::path& bad, const fs::path& good) {
  print(tryInit(bad));
  NR_LOG_ERROR << "to the fallback";
  Log::ExitLogger();
  print(tryInit(bad));
  NR_LOG_ERROR << "after the second failure";
  Log::ExitLogger();
  print(tryInit(good));
  NR_LOG_INFO << "recovered";
  Log::ExitLogger();
  print("done");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "paths") {
    print(FileSystem::GetAppFullPath().string());
    print(FileSystem::GetAppDir().string());
    print(FileSystem::GetAppFileName());
    return 0;
  }
  if (cmd == "folders") {
    print("local=" + FileSystem::GetAppDataLocalDir().string());
    print("roaming=" + FileSystem::GetAppDataRoamingDir().string());
    print("common=" + FileSystem::GetCommonAppDataDir().string());
    print("profile=" + FileSystem::GetCurrentUserProfileFolder().string());
    print("programfiles=" + FileSystem::GetProgramFilesDir().string());
    print("startup=" + FileSystem::GetStartupDir().string());
    print("temp=" + FileSystem::GetTempDir().string());
    return 0;
  }
  if (cmd == "startup-retry") {
    print(FileSystem::GetStartupDir().string());
    const char* config = std::getenv("XDG_CONFIG_HOME");
    fs::create_directories(fs::path(config ? config : "") / "autostart");
    print(FileSystem::GetStartupDir().string());
    return 0;
  }
  if (cmd == "app-version") {
    print(GetAppVersion().str());
    return 0;
  }
  if (cmd == "no-init") {
    NR_LOG_ERROR << "nobody opened the log";
    Logger(LogLevel::FATAL).Stream() << "nor this";
    return 0;
  }
  if (cmd == "rotate" && argc == 4) return rotate(argv[2], std::atol(argv[3]));
  if (cmd == "long-lines" && argc == 5) return longLines(argv[2], std::atol(argv[3]), std::atol(argv[4]));
  if (cmd == "failed-setup" && argc == 4) return failedSetup(argv[2], argv[3]);
  std::fprintf(stderr, "common_probe: unknown command\n");
  return 2;
}
