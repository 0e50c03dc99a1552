/*
 * Reads and overwrites a version stamp held in a note of a 64-bit little-endian ELF file. Both
 * public functions open the file, take its size and let locate find the file offset of the note's
 * description; locate walks the section or segment table and hands note areas to scanNotes. Reads
 * go through readAt, which checks offsets and lengths taken from the file against its size.
 */
#include "nrplatform/VersionStamp.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace nr::platform {
namespace {

constexpr uint32_t kShtNote = 7;
constexpr uint32_t kPtNote = 4;
// Caps what one note area may make locate allocate and read, at 1 MiB.
constexpr uint64_t kMaxNoteArea = 1 << 20;

uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const unsigned char* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool readAt(int fd, uint64_t size, uint64_t off, uint64_t len, std::vector<unsigned char>& out) {
  // The second test subtracts instead of adding, so a huge off + len cannot wrap round and pass.
  // It also comes before the resize, so a false length allocates nothing.
  if (off > size || len > size - off) return false;
  out.resize(len);
  uint64_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, out.data() + done, len - done, off_t(off + done));
    if (n <= 0) return false;
    done += uint64_t(n);
  }
  return true;
}

enum class Found { Yes, No, Malformed };

// Looks for the version note in one note area; sets the file offset of its
// description.
Found scanNotes(const std::vector<unsigned char>& area, uint64_t areaOffset, uint64_t& descOffset) {
  const size_t nameLen = sizeof(kVersionNoteName);  // with the NUL
  size_t pos = 0;
  // pos stays within area.size(), since descEnd is checked below, so the subtraction cannot wrap.
  while (area.size() - pos >= 12) {
    uint32_t namesz = le32(&area[pos]);
    uint32_t descsz = le32(&area[pos + 4]);
    uint32_t type = le32(&area[pos + 8]);
    // Names and descriptions are padded to four bytes, so a length of 5 takes 8. The sum is made
    // in 64 bits because a 32-bit length close to its maximum would wrap to a small one.
    uint64_t nameEnd = pos + 12 + ((uint64_t(namesz) + 3) & ~uint64_t(3));
    if (nameEnd > area.size()) return Found::No;
    uint64_t descEnd = nameEnd + ((uint64_t(descsz) + 3) & ~uint64_t(3));
    if (descEnd > area.size()) return Found::No;
    if (namesz == nameLen && type == kVersionNoteType && std::memcmp(&area[pos + 12], kVersionNoteName, nameLen) == 0) {
      // A matching note of another size ends the search; a later one is not looked for.
      if (descsz != kVersionNoteDescSize) return Found::Malformed;
      descOffset = areaOffset + nameEnd;
      return Found::Yes;
    }
    pos = size_t(descEnd);
  }
  return Found::No;
}

// Finds the description of the version note: SHT_NOTE sections first, the
// PT_NOTE segments when the file has no section table.
StampStatus locate(int fd, uint64_t size, uint64_t& descOffset) {
  std::vector<unsigned char> eh;
  // A file too short for an ELF header simply has no stamp; a longer one that fails here could not
  // be read.
  if (!readAt(fd, size, 0, 64, eh)) return size < 64 ? StampStatus::NoStamp : StampStatus::Unreadable;
  if (std::memcmp(eh.data(), "\x7f" "ELF", 4) != 0 || eh[4] != 2 /*64-bit*/ || eh[5] != 1 /*LE*/)
    return StampStatus::NoStamp;
  struct Table {
    uint64_t off;
    uint16_t entsize, num;
    uint32_t want;
    bool sections;
  };
  const Table tables[] = {{le64(&eh[0x28]), le16(&eh[0x3a]), le16(&eh[0x3c]), kShtNote, true},
                          {le64(&eh[0x20]), le16(&eh[0x36]), le16(&eh[0x38]), kPtNote, false}};
  for (const Table& t : tables) {
    if (t.off == 0 || t.num == 0) continue;
    // An entry size smaller than the ELF64 section header (64) or program header (56) would let
    // the field reads below run past the last entry.
    if (t.entsize < (t.sections ? 64 : 56)) continue;
    std::vector<unsigned char> entries;
    // A section table that cannot be read lets the loop go on to the segments.
    if (!readAt(fd, size, t.off, uint64_t(t.entsize) * t.num, entries)) continue;
    for (uint16_t i = 0; i < t.num; ++i) {
      const unsigned char* e = &entries[size_t(i) * t.entsize];
      if (le32(e + (t.sections ? 4 : 0)) != t.want) continue;
      uint64_t off = t.sections ? le64(e + 0x18) : le64(e + 0x08);
      uint64_t len = t.sections ? le64(e + 0x20) : le64(e + 0x20);
      if (len == 0 || len > kMaxNoteArea) continue;
      std::vector<unsigned char> area;
      if (!readAt(fd, size, off, len, area)) continue;
      switch (scanNotes(area, off, descOffset)) {
        case Found::Yes:
          return StampStatus::Ok;
        case Found::Malformed:
          return StampStatus::Malformed;
        case Found::No:
          break;
      }
    }
    // The sections describe every note; the segments are only a fallback.
    if (t.sections) return StampStatus::NoStamp;
  }
  return StampStatus::NoStamp;
}

bool fileSize(int fd, uint64_t& size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = uint64_t(st.st_size);
  return true;
}

}  // namespace

StampStatus readVersionStamp(const std::string& path, VersionStamp& stamp) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  uint64_t size = 0;
  if (fd.get() < 0 || !fileSize(fd.get(), size)) return StampStatus::Unreadable;
  uint64_t desc = 0;
  StampStatus st = locate(fd.get(), size, desc);
  if (st != StampStatus::Ok) return st;
  std::vector<unsigned char> d;
  if (!readAt(fd.get(), size, desc, kVersionNoteDescSize, d)) return StampStatus::Unreadable;
  for (int i = 0; i < 4; ++i) {
    // The description is eight 16-bit little-endian values: four for the file version, then four
    // for the product version from byte 8.
    stamp.fileVersion[i] = le16(&d[size_t(i) * 2]);
    stamp.productVersion[i] = le16(&d[8 + size_t(i) * 2]);
  }
  return StampStatus::Ok;
}

StampStatus writeVersionStamp(const std::string& path, const VersionStamp& stamp) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  uint64_t size = 0;
  if (fd.get() < 0 || !fileSize(fd.get(), size)) return StampStatus::Unreadable;
  uint64_t desc = 0;
  StampStatus st = locate(fd.get(), size, desc);
  if (st != StampStatus::Ok) return st;
  unsigned char d[kVersionNoteDescSize];
  for (int i = 0; i < 4; ++i) {
    d[i * 2] = uint8_t(stamp.fileVersion[i]);
    d[i * 2 + 1] = uint8_t(stamp.fileVersion[i] >> 8);
    d[8 + i * 2] = uint8_t(stamp.productVersion[i]);
    d[8 + i * 2 + 1] = uint8_t(stamp.productVersion[i] >> 8);
  }
  // The description is replaced in place with the same number of bytes, so no offset in the file
  // moves. A file without the note is not given one.
  if (::pwrite(fd.get(), d, sizeof d, off_t(desc)) != ssize_t(sizeof d)) return StampStatus::Unreadable;
  return ::fsync(fd.get()) == 0 ? StampStatus::Ok : StampStatus::Unreadable;
}

}  // namespace nr::platform
