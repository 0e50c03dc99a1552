/*
 * Makes and applies binary patches: a 64-byte header, a run of copy and add operations closed by
 * an end mark, then an MD5 of everything before it. makePatch maps both inputs, and writeOps finds
 * matches that OpWriter encodes into an AtomicOutput. applyPatch first checks the patch's own MD5,
 * then replays the operations from a PatchStream into an AtomicOutput while a second thread hashes
 * OLD, and commits only when the digests agree. Both leave the temporary file and the rename to
 * AtomicOutput. A process-wide flag, set by requestStop, is polled along the way.
 */
#include "hpatch/HPatch.h"

#include <openssl/evp.h>

#include "nrplatform/RootedFolder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace nr::hpatch {
namespace {

using nr::platform::RootedFolder;

constexpr char kMagic[8] = {'N', 'R', 'H', 'P', 'A', 'T', 'C', 'H'};
constexpr uint32_t kVersion = 1;
// A copy is followed by two varints, the offset in OLD and the length; an add by one varint, the
// length, and then that many literal bytes.
constexpr uint8_t kOpEnd = 0, kOpCopy = 1, kOpAdd = 2;
constexpr size_t kSlice = size_t(1) << 20;  // bytes read or hashed at a time

using Digest = std::array<uint8_t, kDigestSize>;

// Nothing here clears the flag, so once set it also ends later runs in the same process.
std::atomic<bool> g_stop{false};

// Relaxed order is enough because the flag publishes no other data.
bool stopped() { return g_stop.load(std::memory_order_relaxed); }

// With err 0 the text comes from errno, so call this before anything else can change errno.
std::string errnoText(const std::string& what, const std::string& path, int err = 0) {
  return what + " " + path + ": " + std::strerror(err ? err : errno);
}

// One object makes one digest: after final() the context takes no more data.
class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~Md5() { EVP_MD_CTX_free(ctx_); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(const uint8_t* data, size_t size) {
    // An empty mapping has a null data pointer, so nothing is passed on for size 0.
    if (size) EVP_DigestUpdate(ctx_, data, size);
  }
  Digest final() {
    Digest d{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d.data(), &n);
    return d;
  }

 private:
  EVP_MD_CTX* ctx_;
};

Digest md5Of(const uint8_t* data, size_t size) {
  Md5 m;
  // In slices, so that a large mapping is read once, front to back.
  for (size_t done = 0; done < size;) {
    size_t n = std::min<size_t>(size - done, size_t(8) << 20);
    m.update(data + done, n);
    done += n;
  }
  return m.final();
}

// Where a file named on the command line lives: the folder that holds it,
// opened without following a link at its last part, and its name there.
// With a root folder the whole name is walked below it the same way.
struct Place {
  RootedFolder folder;
  std::string leaf;
  std::string shown;  // for messages
};

// Splits the name at its last slash and opens the folder part. Without a root, "a/b/c" opens "a/b"
// with leaf "c", "/c" opens "/", and "c" opens ".". The returns use the comma operator: the error
// is stored, then false is returned.
bool locate(const std::string& root, const std::string& name, Place& place, std::string& error) {
  place.shown = root.empty() ? name : root + "/" + name;
  const size_t slash = name.find_last_of('/');
  place.leaf = slash == std::string::npos ? name : name.substr(slash + 1);
  if (!RootedFolder::validName(place.leaf)) return error = "not a file name: " + place.shown, false;
  int err = 0;
  if (root.empty()) {
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    place.folder = RootedFolder::open(dir, &err);
  } else {
    if (!RootedFolder::validName(name)) return error = "not a relative name below " + root + ": " + name, false;
    RootedFolder top = RootedFolder::open(root, &err);
    if (!err) {
      // A name without a slash lies directly in the root, so the root handle itself becomes the
      // folder.
      if (slash == std::string::npos)
        place.folder = std::move(top);
      else
        place.folder = top.openFolder(name.substr(0, slash), &err);
    }
  }
  if (err) return error = "cannot open the folder of " + place.shown + ": " + RootedFolder::errorText(err), false;
  return true;
}

// A whole file mapped read-only (no mapping for an empty file); for the
// patch maker, whose inputs are its own.
class Mapped {
 public:
  ~Mapped() {
    if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool open(const std::string& path, std::string& error) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return error = errnoText("cannot open", path), false;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return error = errnoText("cannot read", path), false;
    if (!S_ISREG(st.st_mode)) return error = "not a regular file: " + path, false;
    size_ = size_t(st.st_size);
    // mmap refuses a length of zero, so an empty file succeeds with data() null and size() 0.
    if (size_ == 0) return true;
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) return error = errnoText("cannot map", path), false;
    data_ = static_cast<const uint8_t*>(p);
    ::madvise(p, size_, MADV_WILLNEED);
    return true;
  }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  int fd_ = -1;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// A file read with pread: another program that shortens it makes a read
// come up short, which ends the run with an error (a mapping would end it
// with SIGBUS).
class Input {
 public:
  ~Input() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open(const Place& place, std::string& error) {
    shown_ = place.shown;
    if (int err = place.folder.openFile(place.leaf, O_RDONLY, 0, fd_))
      return error = "cannot open " + shown_ + ": " + RootedFolder::errorText(err), false;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return error = errnoText("cannot read", shown_), false;
    // The size is taken once, at opening; bytes appended to the file later are not looked at.
    size_ = uint64_t(st.st_size);
    return true;
  }
  uint64_t size() const { return size_; }
  const std::string& shown() const { return shown_; }
  // Exactly n bytes at `offset`.
  bool read(uint64_t offset, uint8_t* out, size_t n, std::string& error) const {
    while (n > 0) {
      // pread takes its own offset and leaves the descriptor's position alone, so applyPatch and
      // its hashing thread can read the same Input at once.
      const ssize_t got = ::pread(fd_, out, n, off_t(offset));
      if (got < 0 && errno == EINTR) {
        if (stopped()) return error = "stopped", false;
        continue;
      }
      if (got < 0) return error = errnoText("cannot read", shown_), false;
      if (got == 0) return error = shown_ + " became shorter while the patch was applied", false;
      out += got;
      offset += uint64_t(got);
      n -= size_t(got);
    }
    return true;
  }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string shown_;
};

// The MD5 of a whole input, in slices; false with a reason when it cannot
// be read whole or a stop came.
bool md5OfInput(const Input& in, uint64_t size, Digest& out, std::string& error) {
  Md5 m;
  // The buffer is at most 8 MiB. For size 0 it is empty, but then the loop does not run.
  std::vector<uint8_t> buf(std::min<uint64_t>(size, uint64_t(8) << 20));
  for (uint64_t done = 0; done < size;) {
    if (stopped()) return error = "stopped", false;
    const size_t n = size_t(std::min<uint64_t>(size - done, buf.size()));
    if (!in.read(done, buf.data(), n, error)) return false;
    m.update(buf.data(), n);
    done += n;
  }
  out = m.final();
  return true;
}

// A file written under a temporary name in the target's folder, renamed
// over the target by commit(); removed when not committed. Writes past the
// limit fail.
class AtomicOutput {
 public:
  // Keeps a reference, so the Place must outlive this object; the destructor still uses its
  // folder.
  explicit AtomicOutput(Place& target) : target_(target) {}
  ~AtomicOutput() {
    if (fd_ >= 0) ::close(fd_);
    if (!tmp_.empty() && !committed_) target_.folder.removeFile(tmp_);
  }
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  // O_EXCL makes the creation fail on an existing name, so a file left by an earlier process with
  // the same id is passed over, not overwritten. Up to 100 numbers are tried.
  bool open(std::string& error) {
    for (int n = 0; n < 100; ++n) {
      tmp_ = tempName(target_.leaf, long(::getpid()), n);
      const int err = target_.folder.openFile(tmp_, O_WRONLY | O_CREAT | O_EXCL, 0666, fd_);
      if (!err) return true;
      if (err != EEXIST) {
        error = "cannot create " + tmpShown() + ": " + RootedFolder::errorText(err);
        // The message needs the name, so it is built first. Clearing the name then keeps the
        // destructor from removing a file that this object did not create.
        tmp_.clear();
        return false;
      }
    }
    error = "cannot create " + tmpShown() + ": " + std::strerror(EEXIST);
    tmp_.clear();
    return false;
  }
  // Free bytes of the file system that holds the output.
  uint64_t freeBytes() const {
    struct statvfs v {};
    // On failure it reports 0, which makes applyPatch refuse an output that is not empty.
    if (::fstatvfs(fd_, &v) != 0) return 0;
    return uint64_t(v.f_bavail) * uint64_t(v.f_frsize);
  }
  void setLimit(uint64_t limit) { limit_ = limit; }

  // Buffered; pieces of 64 KiB and more go straight to the file.
  bool write(const uint8_t* data, size_t size, bool hashed = true) {
    // Comparing with what is left avoids overflow in written_ + size, and the min keeps the
    // subtraction from wrapping. With limit 100 and 90 written, 11 more bytes fail and 10 pass.
    // errno is set because callers build their message from it.
    if (size > limit_ - std::min(limit_, written_)) {
      errno = EFBIG;
      failed_ = true;
      return false;
    }
    // The trailer is written with hashed false, since it is the digest of the bytes before it.
    if (hashed) md5_.update(data, size);
    written_ += size;
    // The buffered bytes must go out first, or the large piece would land ahead of them in the
    // file.
    if (size >= (size_t(64) << 10)) return flush() && writeAll(data, size);
    if (buf_.size() + size > kBuffer && !flush()) return false;
    buf_.insert(buf_.end(), data, data + size);
    return true;
  }
  bool flush() {
    // A failed write stays failed: after a lost piece, a later flush, and so commit, cannot
    // succeed.
    if (failed_) return false;
    bool ok = writeAll(buf_.data(), buf_.size());
    buf_.clear();
    return ok;
  }
  uint64_t written() const { return written_; }
  Digest digest() { return md5_.final(); }

  // The order matters: the data is flushed, synced and closed before the rename, so the target
  // name does not point to contents still waiting to be written. A failure at a step leaves
  // committed_ false, and the destructor removes the temporary file.
  bool commit(std::string& error) {
    if (!flush()) return error = errnoText("cannot write", tmpShown()), false;
    if (::fsync(fd_) != 0) return error = errnoText("cannot write", tmpShown()), false;
    int fd = fd_;
    // Cleared before the close, so that the destructor does not close the same number again when
    // close reports an error.
    fd_ = -1;
    if (::close(fd) != 0) return error = errnoText("cannot write", tmpShown()), false;
    // The last point at which a stop still leaves the target as it was.
    if (stopped()) return error = "stopped", false;
    if (target_.folder.kind(target_.leaf) == nr::platform::EntryKind::Folder)
      return error = "cannot rename to " + target_.shown + ": " + std::strerror(EISDIR), false;
    if (int err = target_.folder.rename(tmp_, target_.leaf, true))
      return error = "cannot rename to " + target_.shown + ": " + RootedFolder::errorText(err), false;
    committed_ = true;
    return true;
  }
  std::string tmpShown() const { return target_.folder.describe(tmp_); }
  const std::string& tmpName() const { return tmp_; }

 private:
  static constexpr size_t kBuffer = size_t(1) << 20;
  // Loops because write may take fewer bytes than asked. An interrupted call is repeated unless a
  // stop was requested.
  bool writeAll(const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, std::min<size_t>(n, size_t(1) << 30));
      if (w < 0 && errno == EINTR) {
        if (stopped()) {
          failed_ = true;
          return false;
        }
        continue;
      }
      if (w <= 0) {
        // A write of zero bytes sets no errno, so one is supplied for the message.
        if (w == 0) errno = ENOSPC;
        failed_ = true;
        return false;
      }
      p += w;
      n -= size_t(w);
    }
    return true;
  }

  Place& target_;
  std::string tmp_;
  int fd_ = -1;
  bool committed_ = false;
  bool failed_ = false;
  std::vector<uint8_t> buf_;
  Md5 md5_;
  uint64_t written_ = 0;
  // makePatch sets no limit; applyPatch lowers it to the size in the header.
  uint64_t limit_ = UINT64_MAX;
};

// Lowest byte first whatever the host's byte order, as parseHeader reads it: 1 becomes 01 00 00
// 00.
void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void putU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Seven bits per byte, lowest first, with the high bit set on each byte but the last. 300 becomes
// AC 02: its low seven bits are 2C, plus 80, and 300 >> 7 is 2. A 64-bit value takes at most 10
// bytes.
size_t putVarint(uint8_t* p, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    p[n++] = uint8_t(v | 0x80);
    v >>= 7;
  }
  p[n++] = uint8_t(v);
  return n;
}

// ---- making a patch ----

constexpr size_t kBlock = 32;       // bytes of OLD indexed per table entry
// After a mismatch this many equal bytes count as being back in step; kResyncReach is how far
// ahead they are sought.
constexpr size_t kResyncWindow = 16;
constexpr size_t kResyncReach = 256;
constexpr uint32_t kPrime = 0x01000193u;

// A polynomial modulo 2^32 in which the first byte has the weight kPrime^31 and the last the
// weight 1. writeOps relies on this form to roll the hash.
uint32_t blockHash(const uint8_t* p) {
  uint32_t h = 0;
  for (size_t i = 0; i < kBlock; ++i) h = h * kPrime + p[i];
  return h;
}

// Gives kPrime^31, the weight of the byte that leaves the window when the hash rolls.
uint32_t primePower() {
  uint32_t v = 1;
  for (size_t i = 1; i < kBlock; ++i) v *= kPrime;
  return v;
}

// Compares eight bytes at a time. At the first unequal word the byte loop takes over and finds the
// exact end. memcpy allows unaligned addresses.
size_t matchLength(const uint8_t* a, size_t aLen, const uint8_t* b, size_t bLen) {
  const size_t n = std::min(aLen, bLen);
  size_t i = 0;
  while (i + 8 <= n) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) break;
    i += 8;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Holds back the latest copy so that an adjoining one can be joined to it. The held copy is
// written before a literal or the end mark, which keeps the operations in the order of NEW;
// without end() it would be lost.
class OpWriter {
 public:
  explicit OpWriter(AtomicOutput& out, const uint8_t* newData) : out_(out), new_(newData) {}
  // Literal bytes of NEW [from, to).
  bool add(size_t from, size_t to) {
    if (to <= from) return true;
    if (!flushCopy()) return false;
    // One operation byte and a varint of up to 10 bytes.
    uint8_t head[11];
    head[0] = kOpAdd;
    size_t n = 1 + putVarint(head + 1, to - from);
    return out_.write(head, n) && out_.write(new_ + from, to - from);
  }
  bool copy(uint64_t offset, uint64_t length) {
    if (length == 0) return true;
    // copy(0, 32) followed by copy(32, 10) becomes one copy of 42 bytes from offset 0.
    if (copyLength_ && copyOffset_ + copyLength_ == offset) {
      copyLength_ += length;
      return true;
    }
    if (!flushCopy()) return false;
    copyOffset_ = offset;
    copyLength_ = length;
    return true;
  }
  bool end() {
    if (!flushCopy()) return false;
    uint8_t e = kOpEnd;
    return out_.write(&e, 1);
  }

 private:
  bool flushCopy() {
    if (!copyLength_) return true;
    // One operation byte and two varints of up to 10 bytes each.
    uint8_t head[21];
    head[0] = kOpCopy;
    size_t n = 1 + putVarint(head + 1, copyOffset_);
    n += putVarint(head + n, copyLength_);
    copyLength_ = 0;
    return out_.write(head, n);
  }
  AtomicOutput& out_;
  const uint8_t* new_;
  uint64_t copyOffset_ = 0, copyLength_ = 0;
};

// Greedy block matching: OLD is indexed in blocks of kBlock bytes; a rolling
// hash over NEW finds candidate blocks, matches grow both ways, and after a
// match the scan first looks a little ahead at the same offset, so that
// small in-place changes cost a short literal each.
bool writeOps(const uint8_t* oldData, size_t oldSize, const uint8_t* newData, size_t newSize, OpWriter& ops) {
  // Entries store the block number plus one, with 0 for an empty slot; the cap keeps that sum
  // within 32 bits.
  const size_t blocks = std::min<size_t>(oldSize / kBlock, 0xfffffffeu);
  // A power of two, at least twice the number of blocks, so the table is at most half full.
  size_t slots = 1024;
  while (slots < 2 * blocks) slots <<= 1;
  // Keeps the top bits of the 32-bit product as the slot number: 1024 slots give a shift of 22,
  // leaving 10 bits.
  const int shift = 32 - __builtin_ctzll(slots);
  std::vector<uint32_t> table(blocks ? slots : 0, 0);
  auto slotOf = [shift](uint32_t h) { return size_t(uint32_t(h * 0x9E3779B1u) >> shift); };
  for (size_t b = 0; b < blocks; ++b) {
    // A slot holds one block and has no chain. A different block that falls into a taken slot is
    // dropped, which may cost a match but does not make the patch wrong.
    uint32_t& e = table[slotOf(blockHash(oldData + b * kBlock))];
    if (!e) e = uint32_t(b + 1);  // the first block of equal content wins
  }

  const uint32_t power = primePower();
  // i is the scan position; literal is where the bytes of NEW not yet handed to ops begin.
  size_t i = 0, literal = 0;
  uint32_t h = 0;
  bool haveHash = false;
  // An OLD shorter than one block has no table to look in, so NEW becomes a single literal.
  while (blocks && i + kBlock <= newSize) {
    if (!haveHash) h = blockHash(newData + i), haveHash = true;
    uint32_t e = table[slotOf(h)];
    if (e) {
      size_t o = size_t(e - 1) * kBlock;
      // The hash only proposes a block; different contents can share a slot, so the bytes decide.
      if (std::memcmp(oldData + o, newData + i, kBlock) == 0) {
        // Blocks start only at multiples of 32 in OLD, so a match often began earlier. Growing
        // back stops at literal, because the bytes before it are already handed over.
        size_t s = i;
        while (s > literal && o > 0 && newData[s - 1] == oldData[o - 1]) --s, --o;
        size_t len = matchLength(oldData + o, oldSize - o, newData + s, newSize - s);
        if (!ops.add(literal, s) || !ops.copy(o, len)) return false;
        i = s + len;
        size_t j = o + len;
        // Looks for the same distance k ahead in both files, so it catches replaced bytes but not
        // inserted ones. Four changed bytes give k = 4: a 4-byte literal, then a new copy. Each
        // round advances by at least 17 bytes, so the loop ends.
        for (;;) {
          size_t k = 1;
          for (; k <= kResyncReach; ++k) {
            if (i + k + kResyncWindow > newSize || j + k + kResyncWindow > oldSize) {
              // One past the reach marks that no match was found, here because too few bytes
              // remain in a file.
              k = kResyncReach + 1;
              break;
            }
            if (std::memcmp(newData + i + k, oldData + j + k, kResyncWindow) == 0) break;
          }
          if (k > kResyncReach) break;
          size_t l = matchLength(oldData + j + k, oldSize - j - k, newData + i + k, newSize - i - k);
          if (!ops.add(i, i + k) || !ops.copy(j + k, l)) return false;
          i += k + l;
          j += k + l;
        }
        literal = i;
        // The scan jumped ahead, so the hash no longer belongs to the window at i.
        haveHash = false;
        continue;
      }
    }
    // Takes out the leading byte, moves the others up one weight and adds the next byte; unsigned
    // wraparound keeps this equal to blockHash at i + 1. The last window has no next byte, and the
    // loop ends after it.
    if (i + kBlock < newSize) h = (h - newData[i] * power) * kPrime + newData[i + kBlock];
    ++i;
  }
  return ops.add(literal, newSize);
}

// ---- applying a patch ----

// The operations of a patch, read through a buffer from the patch file.
class PatchStream {
 public:
  PatchStream(const Input& in, uint64_t from, uint64_t end) : in_(in), pos_(from), end_(end), buf_(kSlice) {}
  // Bytes not yet fetched from the file plus those still unread in the buffer.
  uint64_t remaining() const { return end_ - pos_ + uint64_t(have_ - at_); }
  // False at the end of the operations (error empty) or when reading fails.
  bool byte(uint8_t& b, std::string& error) {
    if (at_ == have_ && !fill(error)) return false;
    b = buf_[at_++];
    return true;
  }
  // False for a varint that runs past the end or does not fit 64 bits.
  bool varint(uint64_t& v, std::string& error) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b = 0;
      if (!byte(b, error)) return false;
      // Nine bytes carry 63 bits, so the tenth may add only one; a value above 1 would overflow or
      // ask for another byte.
      if (shift == 63 && b > 1) return false;
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  // Up to `want` bytes of the buffer.
  bool take(size_t want, const uint8_t*& p, size_t& got, std::string& error) {
    // Can give fewer than want, so callers loop. The pointer goes into the buffer and holds only
    // until the next call that refills it.
    if (at_ == have_ && !fill(error)) return false;
    got = std::min(want, have_ - at_);
    p = buf_.data() + at_;
    at_ += got;
    return true;
  }

 private:
  // Overwrites the buffer, so it is called only when everything in it has been used. At the end it
  // returns false and leaves error alone, which is how callers tell an end from a failed read.
  bool fill(std::string& error) {
    if (pos_ >= end_) return false;
    const size_t n = size_t(std::min<uint64_t>(end_ - pos_, buf_.size()));
    if (!in_.read(pos_, buf_.data(), n, error)) return false;
    pos_ += n;
    at_ = 0;
    have_ = n;
    return true;
  }
  const Input& in_;
  uint64_t pos_, end_;
  std::vector<uint8_t> buf_;
  size_t at_ = 0, have_ = 0;
};

// With NR_HPATCHZ_PAUSE=<path> set (tests only), the run stops after its
// first operation is written: it writes the temporary file's name to
// <path>.paused and goes on when <path>.go exists, or ends at a stop.
void pauseForTest(const std::string& tmpName) {
  const char* at = std::getenv("NR_HPATCHZ_PAUSE");
  if (!at || !*at) return;
  const std::string mark = std::string(at) + ".paused";
  const std::string go = std::string(at) + ".go";
  // Written under another name and then renamed, so whoever waits for the mark finds the whole
  // name in it.
  const std::string part = mark + ".part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (::write(fd, tmpName.data(), tmpName.size()) < 0) {
    }
    ::close(fd);
    ::rename(part.c_str(), mark.c_str());
  }
  const timespec step{0, 5 * 1000 * 1000};
  // 24000 steps of 5 ms: after about two minutes the run goes on even without the go file.
  for (int i = 0; i < 120 * 200 && !stopped(); ++i) {
    if (::access(go.c_str(), F_OK) == 0) return;
    ::nanosleep(&step, nullptr);
  }
}

}  // namespace

uint64_t defaultBound(uint64_t oldSize) {
  const uint64_t floor = uint64_t(1) << 30;
  // The division guards the product against overflow. 100 MiB allows 1600 MiB; 10 MiB would give
  // 160 MiB, so the 1 GiB floor applies.
  const uint64_t multiple = oldSize > UINT64_MAX / 16 ? UINT64_MAX : oldSize * 16;
  return std::max(multiple, floor);
}

void requestStop() { g_stop.store(true, std::memory_order_relaxed); }

Result makePatch(const std::string& oldPath, const std::string& newPath, const std::string& patchPath) {
  Result r;
  Mapped oldFile, newFile;
  if (!oldFile.open(oldPath, r.error) || !newFile.open(newPath, r.error)) return r;

  Digest oldDigest{}, newDigest{};
  // Each thread writes only its own digest, and the join comes before either is used.
  std::thread hasher([&] { oldDigest = md5Of(oldFile.data(), oldFile.size()); });
  newDigest = md5Of(newFile.data(), newFile.size());
  hasher.join();

  Place place;
  if (!locate(std::string(), patchPath, place, r.error)) return r;
  AtomicOutput out(place);
  if (!out.open(r.error)) return r;
  // Zeroed first, so the bytes between the version and the old size are written as 0. The offsets
  // must stay in step with parseHeader.
  uint8_t header[kHeaderSize] = {};
  std::memcpy(header, kMagic, 8);
  putU32(header + 8, kVersion);
  putU64(header + 16, oldFile.size());
  std::memcpy(header + 24, oldDigest.data(), kDigestSize);
  putU64(header + 40, newFile.size());
  std::memcpy(header + 48, newDigest.data(), kDigestSize);
  OpWriter ops(out, newFile.data());
  bool ok = out.write(header, kHeaderSize) &&
            writeOps(oldFile.data(), oldFile.size(), newFile.data(), newFile.size(), ops) && ops.end();
  if (ok) {
    // Taken after the end mark, so it covers the header and the operations.
    Digest whole = out.digest();
    ok = out.write(whole.data(), whole.size(), false);
  }
  if (!ok) return r.error = errnoText("cannot write", out.tmpShown()), r;
  if (!out.commit(r.error)) return r;
  r.ok = true;
  return r;
}

Result applyPatch(const std::string& oldPath, const std::string& patchPath, const std::string& outPath,
                  const ApplyOptions& options) {
  Result r;
  Place patchPlace, oldPlace, outPlace;
  if (!locate(options.root, patchPath, patchPlace, r.error) || !locate(options.root, oldPath, oldPlace, r.error) ||
      !locate(options.root, outPath, outPlace, r.error))
    return r;
  Input patch;
  if (!patch.open(patchPlace, r.error)) return r;
  const std::string& shown = patchPlace.shown;
  const uint64_t size = patch.size();
  uint8_t head[kHeaderSize];
  // The smallest patch is 81 bytes: 64 of header, one end mark and 16 of MD5.
  if (size < kHeaderSize + 1 + kDigestSize || !patch.read(0, head, kHeaderSize, r.error) ||
      std::memcmp(head, kMagic, 8) != 0)
    return r.error = "not a patch file (or truncated): " + shown, r;
  PatchHeader header;
  if (!parseHeader(head, kHeaderSize, header)) return r.error = "unknown patch version in " + shown, r;
  // Both the number of bytes the MD5 covers and the offset at which it is stored.
  const uint64_t body = size - kDigestSize;
  Digest whole{}, trailer{};
  if (!md5OfInput(patch, body, whole, r.error) || !patch.read(body, trailer.data(), kDigestSize, r.error)) return r;
  if (whole != trailer) return r.error = "patch is damaged or truncated: " + shown, r;
  const uint64_t oldSize = header.oldSize;
  const uint64_t newSize = header.newSize;
  Digest oldDigest, newDigest;
  std::memcpy(oldDigest.data(), header.oldMd5, kDigestSize);
  std::memcpy(newDigest.data(), header.newMd5, kDigestSize);

  const uint64_t bound = options.maxOutput ? options.maxOutput : defaultBound(oldSize);
  if (newSize > bound)
    return r.error = "the patch would make " + std::to_string(newSize) + " bytes, more than the bound of " +
                     std::to_string(bound) + ": " + shown,
           r;

  Input oldFile;
  if (!oldFile.open(oldPlace, r.error)) return r;
  if (oldFile.size() != oldSize) return r.error = "old file does not match the patch (size): " + oldPlace.shown, r;
  // OLD is hashed beside the work; a run that ends early ends the hashing.
  std::atomic<bool> ending{false};
  // The main thread reads these fields only after joining. The destructor joins too, because
  // destroying a thread that is still joinable ends the program.
  struct Hashing {
    std::thread thread;
    bool done = false;
    Digest digest{};
    std::string error;
    ~Hashing() {
      if (thread.joinable()) thread.join();
    }
  } hashing;
  hashing.thread = std::thread([&] {
    Md5 m;
    std::vector<uint8_t> buf(size_t(std::min<uint64_t>(oldSize, uint64_t(8) << 20)));
    for (uint64_t done = 0; done < oldSize;) {
      if (ending.load() || stopped()) return void(hashing.error = "stopped");
      const size_t n = size_t(std::min<uint64_t>(oldSize - done, buf.size()));
      if (!oldFile.read(done, buf.data(), n, hashing.error)) return;
      m.update(buf.data(), n);
      done += n;
    }
    hashing.digest = m.final();
    hashing.done = true;
  });
  // Declared after hashing and so destroyed before it: an early return first sets the flag, then
  // the join in ~Hashing waits only until the thread notices it.
  struct EndHashing {
    std::atomic<bool>& ending;
    ~EndHashing() { ending.store(true); }
  } endHashing{ending};

  AtomicOutput out(outPlace);
  if (!out.open(r.error)) return r;
  const uint64_t free = out.freeBytes();
  // With 100 MiB free, 36 MiB may be used; with 64 MiB or less, nothing.
  const uint64_t room = free > kSpareBytes ? free - kSpareBytes : 0;
  if (newSize > room)
    return r.error = "the patch would make " + std::to_string(newSize) + " bytes, more than the " +
                     std::to_string(room) + " the disk can spare: " + outPlace.shown,
           r;
  out.setLimit(newSize);
  auto writeFailed = [&] {
    r.error = stopped() ? std::string("stopped") : errnoText("cannot write", out.tmpShown());
    return r;
  };
  PatchStream ops(patch, kHeaderSize, body);
  std::vector<uint8_t> buf(size_t(std::min<uint64_t>(std::max<uint64_t>(oldSize, 1), kSlice)));
  bool first = true;
  for (;;) {
    if (stopped()) return r.error = "stopped", r;
    uint8_t op = 0;
    if (!ops.byte(op, r.error)) {
      if (r.error.empty()) r.error = "patch has no end mark: " + shown;
      return r;
    }
    if (op == kOpEnd) break;
    uint64_t a = 0, b = 0;
    if (op == kOpCopy) {
      // a is tested before the subtraction so that oldSize - a cannot wrap. With an OLD of 100
      // bytes, offset 90 and length 11 are refused because only 10 remain. The last test keeps the
      // output within the size in the header.
      if (!ops.varint(a, r.error) || !ops.varint(b, r.error) || b == 0 || a > oldSize || b > oldSize - a ||
          b > newSize - out.written()) {
        if (r.error.empty()) r.error = "bad copy in patch " + shown;
        return r;
      }
      while (b > 0) {
        if (stopped()) return r.error = "stopped", r;
        const size_t n = size_t(std::min<uint64_t>(b, buf.size()));
        if (!oldFile.read(a, buf.data(), n, r.error)) return r;
        if (!out.write(buf.data(), n)) return writeFailed();
        a += n;
        b -= n;
      }
    } else if (op == kOpAdd) {
      // The length must fit both the rest of the operations and the rest of the output; a zero
      // length is refused as well.
      if (!ops.varint(a, r.error) || a == 0 || a > ops.remaining() || a > newSize - out.written()) {
        if (r.error.empty()) r.error = "bad literal in patch " + shown;
        return r;
      }
      while (a > 0) {
        const uint8_t* p = nullptr;
        size_t got = 0;
        if (!ops.take(size_t(std::min<uint64_t>(a, kSlice)), p, got, r.error)) {
          if (r.error.empty()) r.error = "bad literal in patch " + shown;
          return r;
        }
        if (!out.write(p, got)) return writeFailed();
        a -= got;
      }
    } else {
      return r.error = "unknown operation in patch " + shown, r;
    }
    if (first) {
      first = false;
      // Brings the first operation's bytes out of the buffer, so the temporary file has contents
      // while the test pause holds.
      if (!out.flush()) return writeFailed();
      pauseForTest(out.tmpName());
    }
  }
  // Refuses both bytes left after the end mark and an output of the wrong size.
  if (ops.remaining() != 0 || out.written() != newSize) return r.error = "patch ends early: " + shown, r;
  if (out.digest() != newDigest) return r.error = "result does not match the MD5 in the patch", r;
  // OLD's digest is checked last, since its thread may still be running when the output is
  // finished; until then nothing has been renamed.
  hashing.thread.join();
  if (!hashing.done) return r.error = hashing.error, r;
  if (hashing.digest != oldDigest) return r.error = "old file does not match the patch (MD5): " + oldPlace.shown, r;
  if (stopped()) return r.error = "stopped", r;
  if (!out.commit(r.error)) return r;
  r.ok = true;
  return r;
}

}  // namespace nr::hpatch
