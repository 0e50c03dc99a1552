#pragma once
// Reads of files below a rooted folder (ranges, whole files, their MD5) and
// the identity of a file as it lies on disk.
#include "Digest.h"
#include "Memory.h"
#include "lattix/Engine.h"
#include "nrplatform/RootedFolder.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace lattix::detail {

using nr::platform::RootedFolder;

// The system's words for an error number.
std::string errorText(int err);

// Opens a file below `dir` for writing only as the engine's own: a plain
// file of this process's user with no other name (a link count of one), so
// that no write, size or hole goes through to another's file. EMLINK when it
// is not. The one way the engine opens a file of its folders for writing.
int openOwnFile(const RootedFolder& dir, std::string_view name, int flags, unsigned mode, int& fd);

// Exactly `size` bytes at `offset` of a regular file below `dir` (no link is
// followed); false when the file is shorter or cannot be read.
bool readRange(const RootedFolder& dir, std::string_view name, int64_t offset, int64_t size, LattixText& out);

// Whether the range of the file holds the chunk's bytes.
bool rangeHolds(const RootedFolder& dir, std::string_view name, int64_t offset, int64_t size, const LattixId& id);

// Whether a whole file below `dir` can be read and has the MD5 `want`.
bool fileHasMd5(const RootedFolder& dir, std::string_view name, const LattixId& want, CancelToken* cancel = nullptr);

// A whole file below `dir` into `data` (as RootedFolder::readFile, into room
// of its own): 0 or the error; EFBIG when longer than maxBytes.
int readWhole(const RootedFolder& dir, std::string_view name, LattixText& data, uint64_t maxBytes);
// The same from an open file, read from where it stands; the file stays open.
int readWholeFd(int fd, LattixText& data, uint64_t maxBytes);

// Looks at and opens entries below a rooted folder as RootedFolder does, with
// the folder of the last one kept open: the entries of one folder looked at
// one after another cost a look each, not a walk from the root.
class FolderLook {
 public:
  explicit FolderLook(const RootedFolder& root) : root_(root) {}
  int stat(std::string_view path, nr::platform::EntryInfo& info);
  // As RootedFolder::openFile.
  int openFile(std::string_view path, int flags, unsigned mode, int& fd);

 private:
  // The folder of `path` held (or the error of opening it); the name in it.
  std::string_view hold(std::string_view path);

  const RootedFolder& root_;
  std::string parent_;
  bool held_ = false;
  int error_ = 0;  // of opening parent_
  RootedFolder folder_;
};

// The identity of a file as it lies on disk: device, inode, size and both
// change times to the nanosecond. Any write, truncation, rename or change of
// mode gives another; "" when the file cannot be opened or is not regular.
struct LattixStamp {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtimeS = 0, ctimeS = 0;
  int32_t mtimeNs = 0, ctimeNs = 0;
  bool ok = false;
  int64_t changed() const { return ctimeS * 1000000000 + ctimeNs; }
  bool operator==(const LattixStamp& o) const {
    return ok == o.ok && dev == o.dev && ino == o.ino && size == o.size && mtimeS == o.mtimeS && ctimeS == o.ctimeS &&
           mtimeNs == o.mtimeNs && ctimeNs == o.ctimeNs;
  }
  // "dev:ino:size:mtime.ns:ctime.ns"; "" when there is none.
  std::string text() const {
    if (!ok) return std::string();
    return std::to_string(dev) + ":" + std::to_string(ino) + ":" + std::to_string(size) + ":" + std::to_string(mtimeS) +
           "." + std::to_string(mtimeNs) + ":" + std::to_string(ctimeS) + "." + std::to_string(ctimeNs);
  }
  // Takes a text in exactly the form text() writes; false for any other.
  bool setText(std::string_view t) {
    LattixStamp s;
    const char* p = t.data();
    const char* end = t.data() + t.size();
    auto num = [&](auto& v, char sep) {
      auto r = std::from_chars(p, end, v);
      if (r.ec != std::errc()) return false;
      p = r.ptr;
      if (sep) {
        if (p == end || *p != sep) return false;
        ++p;
      }
      return true;
    };
    if (!num(s.dev, ':') || !num(s.ino, ':') || !num(s.size, ':') || !num(s.mtimeS, '.') || !num(s.mtimeNs, ':') ||
        !num(s.ctimeS, '.') || !num(s.ctimeNs, 0) || p != end)
      return false;
    s.ok = true;
    if (s.text() != t) return false;  // leading zeros, a plus sign: not this form
    *this = s;
    return true;
  }
};

// Taken without allocating (on worker threads: nothing of theirs outlives them).
LattixStamp rawStampOfFd(int fd);

LattixStamp fileStamp(const RootedFolder& dir, std::string_view name);

// Waits until the system's coarse clock, which file systems stamp changes
// with, has passed `ns`: a write from now on gives a file another change time
// than one taken before, even within the same clock tick.
void waitPastChangeTime(int64_t ns);

// The system's coarse clock now, in nanoseconds.
int64_t coarseNow();

// Threads for work on the disk and the processor: the cores this process may
// run on, within bounds.
int verifyThreads();

}  // namespace lattix::detail
