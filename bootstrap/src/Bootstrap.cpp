#include "Bootstrap.h"

#include "SetupFolder.h"

#include "nrplatform/CommandLine.h"
#include "nrplatform/CodeSign.h"
#include "nrplatform/ErrorText.h"
#include "nrplatform/MessageBoxLog.h"
#include "nrplatform/ObjectNames.h"
#include "nrplatform/ProcessStart.h"
#include "nrplatform/VersionStamp.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Bootstrap {
namespace {

constexpr size_t kPathStep = 260;
constexpr size_t kPathLimit = 32767;
constexpr const char kCaption[] = "QLT.exe";

// Windows errors of the version look-up: no version resource in the file,
// or one that cannot be read.
constexpr uint32_t kNoVersionResource = 1813;
constexpr uint32_t kInvalidData = 13;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kSubjectNotTrusted = 0x800B0004;  // TRUST_E_SUBJECT_NOT_TRUSTED

// The signer name of the company's own programs (a build setting).
constexpr const char kCompanySigner[] = NR_CODESIGN_COMPANY;

bool haveDisplay() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform)
    return std::strncmp(platform, "offscreen", 9) != 0 && std::strncmp(platform, "minimal", 7) != 0;
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

void showBox(const std::string& text) {
  if (nr::platform::recordMessageBox(kCaption, text)) return;
  if (!haveDisplay()) {
    // Nobody could answer a box: the text goes to the standard error.
    std::fprintf(stderr, "%s: %s\n", kCaption, text.c_str());
    return;
  }
  static int argc = 1;
  static char name[] = "launcher";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QMessageBox::critical(nullptr, QString::fromUtf8(kCaption), QString::fromStdString(text), QMessageBox::Ok,
                        QMessageBox::NoButton);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The value of an argument that is the option url ("-url=", "--url=", ...),
// with the leading dashes the command-line parser takes off; false for
// any other argument.
bool urlOption(const std::string& arg, std::string* value) {
  const size_t name = arg.find_first_not_of('-');
  if (name == 0 || name == std::string::npos || arg.compare(name, 4, "url=") != 0) return false;
  *value = arg.substr(name + 4);
  return true;
}

// Percent-encodes what could split the argument or break a line.
std::string encodeUrl(const std::string& url) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '"' || b == ' ' || b < 0x20 || b == 0x7F) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// The URL as the shell put it in place of %1: the raw text after "url=" of
// a first argument written as --url=... or "--url=...", up to the end.
bool rawUrl(const std::string& tail, std::string* url) {
  size_t end = tail.size();
  while (end > 0 && isBlank(tail[end - 1])) --end;
  const bool quoted = !tail.empty() && tail[0] == '"';
  size_t at = quoted ? 1 : 0;
  const size_t name = tail.find_first_not_of('-', at);
  if (name == at || name == std::string::npos || tail.compare(name, 4, "url=") != 0) return false;
  at = name + 4;
  if (quoted && end > at && tail[end - 1] == '"') --end;
  *url = tail.substr(at, end > at ? end - at : 0);
  return true;
}

}  // namespace

std::string MainProgramTail(const std::string& tail) {
  // The arguments as the main program would split them.
  std::vector<std::string> args = nr::platform::splitCommandLine("\"\" " + tail);
  for (size_t i = 1; i < args.size(); ++i) {
    std::string value;
    if (!urlOption(args[i], &value) || value.empty()) continue;
    std::string raw;
    if (i == 1 && rawUrl(tail, &raw) && !raw.empty()) value = raw;
    return "--url=" + encodeUrl(value);
  }
  return tail;
}

void ShowLaunchError(int stage, int step, uint32_t error, const std::string& text) {
  char code[32];
  std::snprintf(code, sizeof code, "[%d-%d]", stage, step);
  std::string message = code;
  const std::string system = nr::platform::systemErrorText(error);
  if (!system.empty()) message += ":" + system;
  message += text;
  showBox(message);
}

std::string GetModulePath() {
  std::vector<char> buffer(kPathStep);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) {
      ShowLaunchError(0, 0, static_cast<uint32_t>(nr::platform::windowsErrorFromErrno(errno)), "");
      return std::string();
    }
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
    // The buffer was too small: grow it while the size stays in range.
    if (buffer.size() + kPathStep >= kPathLimit) {
      ShowLaunchError(0, 0, 206, "");
      return std::string();
    }
    buffer.resize(buffer.size() + kPathStep);
  }
}

std::string GetProductVersion(const std::string& path) {
  nr::platform::VersionStamp stamp;
  errno = 0;
  switch (nr::platform::readVersionStamp(path, stamp)) {
    case nr::platform::StampStatus::Ok: break;
    case nr::platform::StampStatus::Unreadable: {
      int err = nr::platform::windowsErrorFromErrno(errno);
      ShowLaunchError(1, 0, err ? static_cast<uint32_t>(err) : 5u, "");
      return std::string();
    }
    case nr::platform::StampStatus::NoStamp: ShowLaunchError(1, 0, kNoVersionResource, ""); return std::string();
    case nr::platform::StampStatus::Malformed: ShowLaunchError(1, 1, kInvalidData, ""); return std::string();
  }
  char text[32];
  const uint16_t* v = stamp.productVersion;
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
  return text;
}

int LaunchMainProgram(const std::string& path, const std::string& tail, const std::string& workingDir) {
  const std::string commandLine = "\"" + path + "\" " + tail;
  uint32_t err = nr::platform::createProcess(commandLine, workingDir);
  if (err == 0) return 0;
  if (err != 740) {
    ShowLaunchError(2, 0, err, commandLine);
    return -1;
  }
  nr::platform::ShellExecuteRequest request;
  request.verb = "runas";
  request.className = "exefile";
  request.file = path;
  request.parameters = tail;
  request.directory = workingDir;
  err = nr::platform::shellExecute(request);
  if (err == 0 || err == 1223) return 0;  // started, or the user said no
  ShowLaunchError(2, 1, err, commandLine);
  return -1;
}

int CheckMainProgram(const std::string& folder, const std::string& version) {
  const std::string versionFolder = (folder == "/" ? "" : folder) + "/" + version;
  const std::string program = versionFolder + "/QLT.exe";
  // No link on the way: the own folder is the resolved path of this program,
  // the version folder and QLT.exe must be a real folder and file in it. A
  // missing one is left to the start, which tells it as Windows does.
  struct stat st {};
  bool real = false;
  if (::lstat(versionFolder.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
  } else if (S_ISDIR(st.st_mode)) {
    if (::lstat(program.c_str(), &st) != 0) {
      if (errno == ENOENT) return 0;
    } else if (S_ISDIR(st.st_mode)) {
      return 0;  // a folder named so: the start is refused
    } else {
      real = S_ISREG(st.st_mode);
    }
  }
  if (!real) {
    ShowLaunchError(3, 0, kAccessDenied, program + " is not a file of the installation");
    return -1;
  }
  const nr::platform::codesign::Verification v = nr::platform::codesign::verifyFile(program);
  if (v.status != nr::platform::codesign::kTrusted || kCompanySigner[0] == '\0' || v.signerName != kCompanySigner) {
    // A trusted signature of another signer: the subject is not trusted.
    const uint32_t status = v.status != nr::platform::codesign::kTrusted ? static_cast<uint32_t>(v.status)
                                                                         : kSubjectNotTrusted;
    ShowLaunchError(3, 1, status, program + " is not signed by " + kCompanySigner);
    return -1;
  }
  return 0;
}

int Run(const std::string& commandLineTail) {
  const std::string own = GetModulePath();
  if (own.empty()) return -1;
  const size_t slash = own.find_last_of('/');
  const std::string folder = slash == 0 || slash == std::string::npos ? "/" : own.substr(0, slash);
  // An installation a cut left between two versions is settled first; the
  // version whole then, the one of the launcher.exe there now, is started.
  SetupFolder::SettleInstallation(folder);
  const std::string version = GetProductVersion(own);
  if (version.empty()) return -1;
  if (CheckMainProgram(folder, version) != 0) return -1;
  const std::string program = (folder == "/" ? "" : folder) + "/" + version + "/QLT.exe";
  return LaunchMainProgram(program, MainProgramTail(commandLineTail), folder);
}

}  // namespace Bootstrap
