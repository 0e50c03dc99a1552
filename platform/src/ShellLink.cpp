/*
 * Keeps shortcuts as small text files: a section line, then one key=value line per field.
 * writeShellLink and parseShellLink are the two halves of that format, joined by escape and
 * unescape. checkOwnLink opens a file without following a symbolic link and compares its target
 * and arguments with those given; writeOwnShellLink replaces and removeOwnShellLink deletes only
 * after such a match.
 */
#include "nrplatform/ShellLink.h"

#include "nrplatform/FileWrite.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace nr::platform {
namespace {

constexpr const char* kSection = "[ShellLink]";

// Keeps a value on one line, since the reader splits at newlines.
std::string escape(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string unescape(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // A backslash at the very end stands for itself. Otherwise the pair is taken whole, so a
    // doubled backslash followed by n gives a backslash and an n, not a newline.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char n = v[++i];
    out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
  }
  return out;
}

bool toInt(const std::string& s, int& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtol reports overflow through errno but never clears it, so an old value has to go first; a
  // rest such as the x in 12x fails at *end.
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (errno || *end || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

bool parseShellLink(std::istream& in, ShellLink& link) {
  std::string line;
  if (!std::getline(in, line) || line != kSection) return false;
  // Filled apart and copied at the end, so a bad number leaves the caller's link untouched.
  ShellLink out;
  while (std::getline(in, line)) {
    // The first = ends the key, so Arguments=--mode=fast gives --mode=fast; lines without one and
    // unknown keys are passed over.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = unescape(line.substr(eq + 1));
    if (key == "Target") out.target = value;
    else if (key == "Arguments") out.arguments = value;
    else if (key == "WorkingDirectory") out.workingDirectory = value;
    else if (key == "Description") out.description = value;
    else if (key == "IconLocation") out.iconPath = value;
    else if (key == "ShowCommand" && !toInt(value, out.showCommand)) return false;
    else if (key == "IconIndex" && !toInt(value, out.iconIndex)) return false;
  }
  link = out;
  return true;
}

constexpr off_t kMaxLinkBytes = 64 * 1024;

// A link file held open while it is read.
struct OpenLinkFile {
  int fd = -1;
  ~OpenLinkFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens `path` without following a link and tells whether it is a link
// file with the target and arguments; `st` is the file that was read.
// -1 with errno when it cannot be opened (ELOOP: a symbolic link).
int checkOwnLink(const std::string& path, const std::string& target, const std::string& arguments,
                 struct stat& st) {
  OpenLinkFile f;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the S_ISREG test
  // then turns it away.
  f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (f.fd < 0) return -1;
  if (::fstat(f.fd, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxLinkBytes) return 0;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // read may return less than asked or be interrupted; if the file shrank meanwhile, the loop ends
  // at 0 and text is cut to what came.
  while (got < text.size()) {
    const ssize_t n = ::read(f.fd, &text[got], text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  std::istringstream in(text);
  ShellLink link;
  return parseShellLink(in, link) && link.target == target && link.arguments == arguments ? 1 : 0;
}

}  // namespace

bool writeShellLink(const std::string& path, const ShellLink& link, int& error, bool replace) {
  std::ostringstream text;
  text << kSection << "\n"
       << "Target=" << escape(link.target) << "\n"
       << "Arguments=" << escape(link.arguments) << "\n"
       << "WorkingDirectory=" << escape(link.workingDirectory) << "\n"
       << "Description=" << escape(link.description) << "\n"
       << "ShowCommand=" << link.showCommand << "\n"
       << "IconLocation=" << escape(link.iconPath) << "\n"
       << "IconIndex=" << link.iconIndex << "\n";
  return replace ? writeFileWhole(path, text.str(), 0644, error) : writeFileNew(path, text.str(), 0644, error);
}

bool readShellLink(const std::string& path, ShellLink& link) {
  std::ifstream in(path, std::ios::binary);
  return in && parseShellLink(in, link);
}

bool isShellLinkTo(const std::string& path, const std::string& target, const std::string& arguments) {
  struct stat st {};
  return checkOwnLink(path, target, arguments, st) == 1;
}

bool writeOwnShellLink(const std::string& path, const ShellLink& link, int& error) {
  // Over the same shortcut only; elsewhere the write goes in only where
  // nothing is, which also holds against one that came after the check.
  return writeShellLink(path, link, error, isShellLinkTo(path, link.target, link.arguments));
}

OwnLinkRemoval removeOwnShellLink(const std::string& path, const std::string& target, const std::string& arguments,
                                  int& error) {
  error = 0;
  struct stat read {};
  const int own = checkOwnLink(path, target, arguments, read);
  if (own < 0) {
    error = errno;
    // A symbolic link is not the shortcut, so it is kept. error still holds ENOENT or ELOOP then,
    // so the outcome, not error, tells whether the call failed.
    return error == ENOENT ? OwnLinkRemoval::Gone : error == ELOOP ? OwnLinkRemoval::Kept : OwnLinkRemoval::Failed;
  }
  if (own == 0) return OwnLinkRemoval::Kept;
  // The very file that was read, not one put in its place since.
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) {
    error = errno;
    return error == ENOENT ? OwnLinkRemoval::Gone : OwnLinkRemoval::Failed;
  }
  // Device and inode together name one file; lstat reports a link put there since as itself, so it
  // differs too.
  if (now.st_dev != read.st_dev || now.st_ino != read.st_ino) return OwnLinkRemoval::Kept;
  if (::unlink(path.c_str()) == 0) return OwnLinkRemoval::Removed;
  error = errno;
  return error == ENOENT ? OwnLinkRemoval::Gone : OwnLinkRemoval::Failed;
}

}  // namespace nr::platform
