#include "nrplatform/ProcessStart.h"

#include "nrplatform/CommandLine.h"
#include "nrplatform/ObjectNames.h"
#include "nrplatform/Paths.h"
#include "nrplatform/Programs.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

uint32_t start(const std::string& program, const std::vector<std::string>& args, const std::string& commandLine,
               const std::string& workingDir, bool elevated, std::unique_ptr<ChildProcess>* child) {
  ChildProcess::Options options;
  options.workingDir = workingDir;
  if (elevated) options.environment.push_back(std::string(kElevatedVariable) + "=1");
  // Administrators are root: a prompt accepted for a process that root
  // runs as a plain user starts the program as root. Any other process
  // starts it as itself, marked elevated.
  if (elevated && ::geteuid() != 0 && canStartAsRoot()) options.asRoot = true;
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
  return v && std::string(v) == "1";
}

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
  return start(program, args, commandLine, workingDir, processElevated(), child);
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
  bool elevated = processElevated();
  if (!elevated && (runas || requiresElevation(program))) {
    uint32_t failure = 0;
    switch (askPrompt(program, request.parameters, &failure)) {
      case Answer::Accept: elevated = true; break;
      case Answer::Decline: return 1223;
      case Answer::Fail: return failure;
    }
  }
  return start(program, args, commandLine, request.directory, elevated, child);
}

}  // namespace nr::platform
