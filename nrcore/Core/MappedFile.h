#pragma once
// The store engine's file layer: files bound to a path, files mapped into
// memory as a whole in page multiples, and the folder and copy helpers the
// engine needs. Every failure is written to the engine log.
//
// Paths are UTF-8 file-system paths with "/" as separator.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Core/ByteBuffer.h"

namespace mapstore {

using Path = std::string;

// Text up to its first NUL byte, as a path and back.
Path utf8ToPath(const std::string& text);
std::string pathToUtf8(const Path& path);

enum OpenMode : unsigned {
  kOpenRead = 1,
  kOpenWrite = 2,
  kOpenCreate = 4,
  kOpenTruncate = 8,
};
// Store files: read and write, created when missing, kept when present.
constexpr unsigned kOpenStoreFile = kOpenRead | kOpenWrite | kOpenCreate;
// Target of a content copy: emptied when present.
constexpr unsigned kOpenCopyTarget = kOpenWrite | kOpenCreate | kOpenTruncate;

// A file descriptor bound to a path; -1 while closed.
class DiskFile {
 public:
  DiskFile(Path path, unsigned mode);  // opens at once
  ~DiskFile();
  DiskFile(const DiskFile&) = delete;
  DiskFile& operator=(const DiskFile&) = delete;

  bool open();  // true at once when already open
  void close();
  uint64_t fileSize() const;  // 0 when it cannot be read
  bool isOpen() const { return fd_ >= 0; }
  int handle() const { return fd_; }
  const Path& path() const { return path_; }

 private:
  Path path_;
  unsigned mode_;
  int fd_ = -1;
};

// A file mapped whole (MAP_SHARED), always sized in whole pages. Used by
// one store under that store's locks.
class MemoryFile {
 public:
  // Opens, sizes and maps the file; a new file becomes one zero page.
  explicit MemoryFile(Path path);
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // (Re)opens, sizes and maps the file: a length below a page or not a
  // page multiple is rounded up with zeros. Guarded against other processes
  // by an exclusive lock on a byte of the file that the stores' own locks
  // never use. True when the file is valid afterwards.
  bool remap();
  bool mmap();
  // Writes the mapped pages back; with `sync` also waits for the disk.
  // False when nothing is mapped.
  bool msync(bool sync);
  // Resizes file and mapping to the page multiple that holds `size`.
  // A size whose page multiple no file can have is refused, as is a
  // failure while resizing: both keep the old size and mapping (false); a
  // failure to map again closes the file (false).
  bool truncate(uint64_t size);
  void closeAll();

  bool isValid() const { return file_.isOpen() && size_ != 0 && view_ != nullptr; }
  uint8_t* memory() const { return view_; }
  uint64_t size() const { return size_; }
  // The file's length as remap() found it, before it was rounded up to
  // whole pages (the mapped size once this file sized it itself).
  uint64_t foundSize() const { return found_; }
  int handle() const { return file_.handle(); }
  const Path& path() const { return file_.path(); }

  // The byte of the file that remap() locks.
  static constexpr off_t kResizeGuardOffset = 1;

 private:
  void unmapView(const char* function);

  DiskFile file_;
  uint8_t* view_ = nullptr;
  uint64_t size_ = 0;
  uint64_t found_ = 0;
};

// What a folder walk reports.
enum WalkType : int { kWalkFiles = 1, kWalkFolders = 2 };

// Creates every missing folder of `dir`; true when the whole path exists
// as folders at the end.
bool makeDirs(const Path& dir);
// False for an empty path; true for an existing file or folder.
bool fileExists(const Path& path);
size_t systemPageSize();
// The page size every mapped file is sized by (read once).
size_t pageSize();
// The smallest positive multiple of `page` that holds `size` bytes, in
// `rounded`; false when no file offset can hold it.
bool pageMultipleFor(uint64_t size, uint64_t page, uint64_t& rounded);
// The whole file, or null when it is missing, empty or unreadable. The file
// is opened read-only.
std::unique_ptr<ByteBuffer> readFile(const Path& path);
// Writes `length` zero bytes at `start`. Both leave errno to the caller,
// which logs the reason.
bool zeroFill(int fd, uint64_t start, uint64_t length);
bool ftruncate(int fd, uint64_t size);

struct TempFile {
  Path path;  // empty on failure
  int handle = -1;
};
// A new empty file named after `prefix` in `dir` (the temporary folder
// when `dir` is empty), open for writing. The caller closes and removes it.
TempFile makeTempFile(const Path& dir, const std::string& prefix);
// Renames `from` onto `to`, replacing it; across file systems it copies.
bool atomicReplace(const Path& from, const Path& to);
// Copies `src` into a temporary file beside `dst`, writes it to disk and
// renames it onto `dst`: `dst` is either untouched or the whole copy.
bool copyFile(const Path& src, const Path& dst);
// Copies all of `src` into the open file from its start; with
// `truncateToSource` a longer target is cut to the source's length.
bool copyInto(const Path& src, int dstHandle, bool truncateToSource);
// Copies `src` into `dst` (created or emptied first).
bool copyInto(const Path& src, const Path& dst);
// Part of a file's contents.
struct FilePart {
  const uint8_t* data;
  size_t length;
};
// Writes the parts one after the other into a new file at `path` (replacing
// one there), calls `between` after each part, then writes the file and its
// folder entry to disk. A file that could not be written whole is removed.
bool writeSyncedFile(const Path& path, const FilePart* parts, size_t count, const std::function<void()>& between);
// Writes a folder's entries to disk.
void syncFolder(const Path& folder);
// True when `path` names no file afterwards.
bool removeFile(const Path& path);
// Reports the entries of one folder (not of its sub-folders) whose kind is
// in `types` (a combination of WalkType values) as dir + "/" + name.
void listFolder(const Path& dir, int types, const std::function<void(const Path&, WalkType)>& callback);

}  // namespace mapstore
