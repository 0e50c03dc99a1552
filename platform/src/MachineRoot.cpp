/*
 * Writes the resolved path of the machine state folder into a record inside an install folder, and
 * reads it back. recordMachineRoot takes the text from machineRootRecordText and writes it.
 * administratorsRoot resolves the install folder, checks it and the record with othersMayChange,
 * and only then follows the path the record names. A failure comes back as an empty string or
 * false.
 */
#include "nrplatform/MachineRoot.h"

#include "nrplatform/FileWrite.h"
#include "nrplatform/OwnedPath.h"
#include "nrplatform/Paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nr::platform {
namespace {

std::string canonical(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The record's first line; "" with the reason when it cannot be read.
std::string readRecord(const std::string& file, std::string* why) {
  // O_NOFOLLOW refuses a symbolic link in the record's place, and O_NONBLOCK keeps the open from
  // hanging on a FIFO. The fstat below looks at the opened descriptor, so the type check and the
  // read concern the same file.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = file + ": " + std::strerror(errno);
    return std::string();
  }
  char buf[PATH_MAX + 2];
  struct stat st {};
  ssize_t n = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::read(fd, buf, sizeof buf) : -1;
  ::close(fd);
  if (n <= 0) {
    *why = file + ": not a record of a machine state";
    return std::string();
  }
  std::string text(buf, static_cast<size_t>(n));
  const size_t end = text.find('\n');
  // A newline must lie within the bytes read, so a record cut short or longer than the buffer is
  // refused instead of giving a partial path.
  if (end == std::string::npos || text.find('\0') != std::string::npos) {
    *why = file + ": not a record of a machine state";
    return std::string();
  }
  return text.substr(0, end);
}

}  // namespace

std::string machineRootRecordText(std::string* why) {
  const std::string made = ensureRootDir(std::string());
  const std::string machine = made.empty() ? std::string() : canonical(made);
  if (machine.empty()) {
    if (why) *why = "no machine state to record: " + root();
    return std::string();
  }
  return machine + "\n";
}

bool recordMachineRoot(const std::string& installFolder, std::string* why) {
  const std::string text = machineRootRecordText(why);
  if (text.empty()) return false;
  int err = 0;
  if (writeFileWhole(installFolder + "/" + kMachineRootRecord, text, 0644, err)) return true;
  if (why) *why = installFolder + "/" + kMachineRootRecord + ": " + std::strerror(err);
  return false;
}

std::string administratorsRoot(const std::string& installFolder, std::string* why) {
  std::string unused;
  std::string& reason = why ? *why : unused;
  const std::string install = canonical(installFolder);
  if (install.empty()) {
    reason = installFolder + ": " + std::strerror(errno);
    return std::string();
  }
  const std::string record = install + "/" + kMachineRootRecord;
  for (const std::string& path : {install, record}) {
    reason = othersMayChange(path, 0);
    if (!reason.empty()) return std::string();
  }
  const std::string named = readRecord(record, &reason);
  if (named.empty()) return std::string();
  if (named[0] != '/') {
    reason = record + ": names no absolute folder";
    return std::string();
  }
  // The folder is resolved before the checks, so they apply to the real target of a link, and that
  // resolved path is what the caller gets.
  const std::string machine = canonical(named);
  struct stat st {};
  if (machine.empty() || ::stat(machine.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    reason = named + " (named by " + record + "): no such folder";
    return std::string();
  }
  reason = othersMayChange(machine, 0);
  if (!reason.empty()) return std::string();
  return machine;
}

}  // namespace nr::platform
