#include "nrplatform/ProcessStart.h"

#include "nrplatform/CommandLine.h"
#include "nrplatform/ObjectNames.h"
#include "nrplatform/Paths.h"
#include "nrplatform/Programs.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char** environ;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NR_SANITIZED_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NR_SANITIZED_BUILD 1
#endif

namespace nr::platform {
namespace {

std::string readSmallFile(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::string out(limit, '\0');
  in.read(out.data(), static_cast<std::streamsize>(limit));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

// The program of a command line: an absolute path, or a bare name that the
// resolver knows. 2 when there is none.
uint32_t programPath(const std::string& name, std::string* path) {
  if (name.empty()) return 2;
  if (name[0] == '/') {
    *path = name;
    return 0;
  }
  *path = resolveProgram(name);
  return path->empty() ? 2 : 0;
}

// Like CreateProcess, a folder or an unreadable file is refused before the
// start, and the working folder is checked first.
uint32_t checkProgram(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return static_cast<uint32_t>(windowsErrorFromErrno(errno));
  if (S_ISDIR(st.st_mode)) return 5;
  return 0;
}

// Longest command line Windows starts a program with.
constexpr size_t kCommandLineLimit = 32767;

// The system's folders, the PATH an administrator's run gets.
constexpr const char kSystemPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// A value made only of the characters `allowed` (and letters and digits),
// of at most `limit` bytes.
bool plainValue(const char* value, const char* allowed, size_t limit) {
  const size_t n = std::strlen(value);
  if (n == 0 || n > limit) return false;
  for (const char* c = value; *c; ++c)
    if (!std::isalnum(static_cast<unsigned char>(*c)) && !std::strchr(allowed, *c)) return false;
  return true;
}

// What an accepted prompt starts gets a fresh environment, as sudo's
// env_reset makes one: the elevated flag, the system's PATH, the account's
// home, name and shell, and of the caller's only the display and the
// language (which sudo keeps too), when they name nothing but a display, its
// cookie file and a locale. Never a loader, Qt, trace or platform variable
// of the caller's.
std::vector<std::string> elevatedEnvironment(uid_t uid) {
  std::vector<std::string> env = {std::string(kElevatedVariable) + "=1", std::string("PATH=") + kSystemPath};
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  const bool known = ::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found;
  env.push_back(std::string("HOME=") + (known && pw.pw_dir && pw.pw_dir[0] == '/' ? pw.pw_dir : "/"));
  env.push_back(std::string("SHELL=") + (known && pw.pw_shell && pw.pw_shell[0] == '/' ? pw.pw_shell : "/bin/sh"));
  if (known && pw.pw_name && *pw.pw_name) {
    env.push_back(std::string("USER=") + pw.pw_name);
    env.push_back(std::string("LOGNAME=") + pw.pw_name);
  }
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    const std::string name(*e, static_cast<size_t>(eq - *e));
    const char* value = eq + 1;
    bool keep = false;
    if (name == "DISPLAY") keep = plainValue(value, "._:/-", 256);
    else if (name == "XAUTHORITY") keep = value[0] == '/' && plainValue(value, "._:/-+@", 4096);
    else if (name == "LANG" || name == "LANGUAGE" || name.rfind("LC_", 0) == 0) keep = plainValue(value, "._@:-", 128);
#ifdef NR_SANITIZED_BUILD
    // A test tree's own settings of its sanitizers.
    else if (name == "ASAN_OPTIONS" || name == "LSAN_OPTIONS" || name == "UBSAN_OPTIONS" || name == "TSAN_OPTIONS" ||
             name == "ASAN_SYMBOLIZER_PATH")
      keep = true;
#endif
    if (keep) env.push_back(*e);
  }
  return env;
}

// Starts the program: `elevated` as a process of an elevated caller does
// (the caller's environment, marked elevated), `elevating` as an accepted
// prompt does.
uint32_t start(const std::string& program, const std::vector<std::string>& args, const std::string& commandLine,
               const std::string& workingDir, bool elevated, bool elevating, std::unique_ptr<ChildProcess>* child) {
  ChildProcess::Options options;
  options.workingDir = workingDir;
  if (elevating) {
    // Administrators are root: a prompt accepted for a process that root
    // runs as a plain user starts the program as root. Any other process
    // starts it as itself, marked elevated. Either way nothing of the
    // caller's environment goes along.
    options.asRoot = ::geteuid() != 0 && canStartAsRoot();
    options.environment = elevatedEnvironment(options.asRoot ? 0 : ::geteuid());
    options.freshEnvironment = true;
  } else if (elevated) {
    options.environment.push_back(std::string(kElevatedVariable) + "=1");
  }
  // The child reads its command line as it was given, not as its arguments
  // would be joined again (they lose where the quotes stood).
  if (commandLine.size() <= kCommandLineLimit)
    options.environment.push_back(std::string(kCommandLineVariable) + "=" + commandLine);
  int err = 0;
  std::unique_ptr<ChildProcess> started = ChildProcess::spawn(program, args, ChildProcess::StdHandles(), options, &err);
  if (!started) return err ? static_cast<uint32_t>(err) : 87u;
  if (child) *child = std::move(started);
  return 0;
}

enum class Answer { Accept, Decline, Fail };

// The answer of the elevation prompt: the first word of <root>/elevation/
// prompt ("accept", "decline", "fail" with an optional error number); no
// file, or anything else, declines. Every prompt is logged.
Answer askPrompt(const std::string& file, const std::string& parameters, uint32_t* failure) {
  *failure = 1155;
  const std::string dir = root() + "/elevation";
  std::string text = readSmallFile(dir + "/prompt", 256);
  std::string word;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  while (i < text.size() && text[i] >= 'a' && text[i] <= 'z') word += text[i++];
  Answer answer = Answer::Decline;
  if (word == "accept") {
    answer = Answer::Accept;
  } else if (word == "fail") {
    answer = Answer::Fail;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    unsigned long n = 0;
    bool digits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && n < 0xFFFFFFFFul) {
      n = n * 10 + static_cast<unsigned long>(text[i++] - '0');
      digits = true;
    }
    if (digits && n > 0 && n <= 0xFFFFFFFFul) *failure = static_cast<uint32_t>(n);
  }
  static const char* const names[] = {"accept", "decline", "fail"};
  if (!ensureRootDir("elevation").empty()) {
    std::string line = file + "\t" + parameters + "\t" + names[static_cast<int>(answer)] + "\n";
    int fd = ::open((dir + "/prompts.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ssize_t w = ::write(fd, line.data(), line.size());
      (void)w;
      ::close(fd);
    }
  }
  return answer;
}

}  // namespace

bool processElevated() {
  const char* v = std::getenv(kElevatedVariable);
  if (!v || std::string(v) != "1") return false;
  // Where root plays a plain user, an elevated process runs as root: the
  // mark in a plain user's own environment elevates nothing.
  return ::geteuid() == 0 || !canStartAsRoot();
}

bool runsAsAdministrator() { return ::geteuid() == 0 && processElevated(); }

bool requiresElevation(const std::string& program) {
  if (program.empty()) return false;
  const std::string text = readSmallFile(program + ".manifest", 1 << 20);
  size_t tag = text.find("requestedExecutionLevel");
  if (tag == std::string::npos) return false;
  size_t end = text.find('>', tag);
  const std::string element = text.substr(tag, end == std::string::npos ? std::string::npos : end - tag);
  return element.find("\"requireAdministrator\"") != std::string::npos ||
         element.find("'requireAdministrator'") != std::string::npos;
}

uint32_t createProcess(const std::string& commandLine, const std::string& workingDir,
                       std::unique_ptr<ChildProcess>* child) {
  if (commandLine.find_first_not_of(" \t") == std::string::npos) return 87;
  const std::vector<std::string> args = splitCommandLine(commandLine);
  std::string program;
  if (uint32_t err = programPath(args.empty() ? std::string() : args[0], &program)) return err;
  if (uint32_t err = checkProgram(program)) return err;
  if (requiresElevation(program) && !processElevated()) return 740;
  return start(program, args, commandLine, workingDir, processElevated(), false, child);
}

uint32_t shellExecute(const ShellExecuteRequest& request, std::unique_ptr<ChildProcess>* child) {
  const bool runas = request.verb == "runas";
  if (!runas && !request.verb.empty() && request.verb != "open") return 1155;
  if (!request.className.empty() && request.className != "exefile") return 1155;
  std::string program;
  if (uint32_t err = programPath(request.file, &program)) return err;
  if (uint32_t err = checkProgram(program)) return err;
  // The arguments as the program would see them from its command line.
  std::vector<std::string> args = splitCommandLine("\"\" " + request.parameters);
  args[0] = program;
  const std::string commandLine = "\"" + program + "\" " + request.parameters;
  const bool elevated = processElevated();
  bool elevating = false;
  if (!elevated && (runas || requiresElevation(program))) {
    uint32_t failure = 0;
    switch (askPrompt(program, request.parameters, &failure)) {
      case Answer::Accept: elevating = true; break;
      case Answer::Decline: return 1223;
      case Answer::Fail: return failure;
    }
  }
  return start(program, args, commandLine, request.directory, elevated, elevating, child);
}

}  // namespace nr::platform
