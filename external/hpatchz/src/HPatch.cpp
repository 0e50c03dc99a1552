#include "hpatch/HPatch.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace nr::hpatch {
namespace {

constexpr char kMagic[8] = {'N', 'R', 'H', 'P', 'A', 'T', 'C', 'H'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 64;
constexpr size_t kDigestSize = 16;
constexpr uint8_t kOpEnd = 0, kOpCopy = 1, kOpAdd = 2;

using Digest = std::array<uint8_t, kDigestSize>;

std::string errnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~Md5() { EVP_MD_CTX_free(ctx_); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(const uint8_t* data, size_t size) {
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

// A whole file mapped read-only (no mapping for an empty file).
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

// A file written under a temporary name in the target's folder, renamed
// over the target by commit(); removed when not committed.
class AtomicOutput {
 public:
  explicit AtomicOutput(std::string target) : target_(std::move(target)) {}
  ~AtomicOutput() {
    if (fd_ >= 0) ::close(fd_);
    if (!tmp_.empty() && !committed_) ::unlink(tmp_.c_str());
  }
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  bool open(std::string& error) {
    const size_t slash = target_.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    if (name.empty()) return error = "no output file name: " + target_, false;
    for (int n = 0; n < 100; ++n) {
      tmp_ = dir + "." + name + ".hpatch." + std::to_string(::getpid()) + "." + std::to_string(n);
      fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) return true;
      if (errno != EEXIST) break;
    }
    error = errnoText("cannot create", tmp_);
    tmp_.clear();
    return false;
  }

  // Buffered; pieces of 64 KiB and more go straight to the file.
  bool write(const uint8_t* data, size_t size, bool hashed = true) {
    if (hashed) md5_.update(data, size);
    written_ += size;
    if (size >= (size_t(64) << 10)) return flush() && writeAll(data, size);
    if (buf_.size() + size > kBuffer && !flush()) return false;
    buf_.insert(buf_.end(), data, data + size);
    return true;
  }
  uint64_t written() const { return written_; }
  Digest digest() { return md5_.final(); }

  bool commit(std::string& error) {
    if (!flush()) return error = errnoText("cannot write", tmp_), false;
    if (::fsync(fd_) != 0) return error = errnoText("cannot write", tmp_), false;
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return error = errnoText("cannot write", tmp_), false;
    if (::rename(tmp_.c_str(), target_.c_str()) != 0) return error = errnoText("cannot rename to", target_), false;
    committed_ = true;
    return true;
  }
  const std::string& tmpPath() const { return tmp_; }

 private:
  static constexpr size_t kBuffer = size_t(1) << 20;
  bool flush() {
    if (failed_) return false;
    bool ok = writeAll(buf_.data(), buf_.size());
    buf_.clear();
    return ok;
  }
  bool writeAll(const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, std::min<size_t>(n, size_t(1) << 30));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = ENOSPC;
        failed_ = true;
        return false;
      }
      p += w;
      n -= size_t(w);
    }
    return true;
  }

  std::string target_;
  std::string tmp_;
  int fd_ = -1;
  bool committed_ = false;
  bool failed_ = false;
  std::vector<uint8_t> buf_;
  Md5 md5_;
  uint64_t written_ = 0;
};

void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void putU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t getU32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(p[i]) << (8 * i);
  return v;
}
uint64_t getU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

size_t putVarint(uint8_t* p, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    p[n++] = uint8_t(v | 0x80);
    v >>= 7;
  }
  p[n++] = uint8_t(v);
  return n;
}

// False for a varint that runs past `end` or does not fit 64 bits.
bool getVarint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p >= end) return false;
    uint8_t b = *p++;
    if (shift == 63 && b > 1) return false;
    v |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// ---- making a patch ----

constexpr size_t kBlock = 32;       // bytes of OLD indexed per table entry
constexpr size_t kResyncWindow = 16;
constexpr size_t kResyncReach = 256;
constexpr uint32_t kPrime = 0x01000193u;

uint32_t blockHash(const uint8_t* p) {
  uint32_t h = 0;
  for (size_t i = 0; i < kBlock; ++i) h = h * kPrime + p[i];
  return h;
}

uint32_t primePower() {
  uint32_t v = 1;
  for (size_t i = 1; i < kBlock; ++i) v *= kPrime;
  return v;
}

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

class OpWriter {
 public:
  explicit OpWriter(AtomicOutput& out, const uint8_t* newData) : out_(out), new_(newData) {}
  // Literal bytes of NEW [from, to).
  bool add(size_t from, size_t to) {
    if (to <= from) return true;
    if (!flushCopy()) return false;
    uint8_t head[11];
    head[0] = kOpAdd;
    size_t n = 1 + putVarint(head + 1, to - from);
    return out_.write(head, n) && out_.write(new_ + from, to - from);
  }
  bool copy(uint64_t offset, uint64_t length) {
    if (length == 0) return true;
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
  const size_t blocks = std::min<size_t>(oldSize / kBlock, 0xfffffffeu);
  size_t slots = 1024;
  while (slots < 2 * blocks) slots <<= 1;
  const int shift = 32 - __builtin_ctzll(slots);
  std::vector<uint32_t> table(blocks ? slots : 0, 0);
  auto slotOf = [shift](uint32_t h) { return size_t(uint32_t(h * 0x9E3779B1u) >> shift); };
  for (size_t b = 0; b < blocks; ++b) {
    uint32_t& e = table[slotOf(blockHash(oldData + b * kBlock))];
    if (!e) e = uint32_t(b + 1);  // the first block of equal content wins
  }

  const uint32_t power = primePower();
  size_t i = 0, literal = 0;
  uint32_t h = 0;
  bool haveHash = false;
  while (blocks && i + kBlock <= newSize) {
    if (!haveHash) h = blockHash(newData + i), haveHash = true;
    uint32_t e = table[slotOf(h)];
    if (e) {
      size_t o = size_t(e - 1) * kBlock;
      if (std::memcmp(oldData + o, newData + i, kBlock) == 0) {
        size_t s = i;
        while (s > literal && o > 0 && newData[s - 1] == oldData[o - 1]) --s, --o;
        size_t len = matchLength(oldData + o, oldSize - o, newData + s, newSize - s);
        if (!ops.add(literal, s) || !ops.copy(o, len)) return false;
        i = s + len;
        size_t j = o + len;
        for (;;) {
          size_t k = 1;
          for (; k <= kResyncReach; ++k) {
            if (i + k + kResyncWindow > newSize || j + k + kResyncWindow > oldSize) {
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
        haveHash = false;
        continue;
      }
    }
    if (i + kBlock < newSize) h = (h - newData[i] * power) * kPrime + newData[i + kBlock];
    ++i;
  }
  return ops.add(literal, newSize);
}

}  // namespace

Result makePatch(const std::string& oldPath, const std::string& newPath, const std::string& patchPath) {
  Result r;
  Mapped oldFile, newFile;
  if (!oldFile.open(oldPath, r.error) || !newFile.open(newPath, r.error)) return r;

  Digest oldDigest{}, newDigest{};
  std::thread hasher([&] { oldDigest = md5Of(oldFile.data(), oldFile.size()); });
  newDigest = md5Of(newFile.data(), newFile.size());
  hasher.join();

  AtomicOutput out(patchPath);
  if (!out.open(r.error)) return r;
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
    Digest whole = out.digest();
    ok = out.write(whole.data(), whole.size(), false);
  }
  if (!ok) return r.error = errnoText("cannot write", out.tmpPath()), r;
  if (!out.commit(r.error)) return r;
  r.ok = true;
  return r;
}

Result applyPatch(const std::string& oldPath, const std::string& patchPath, const std::string& outPath) {
  Result r;
  Mapped patch;
  if (!patch.open(patchPath, r.error)) return r;
  const uint8_t* p = patch.data();
  const size_t size = patch.size();
  if (size < kHeaderSize + 1 + kDigestSize || std::memcmp(p, kMagic, 8) != 0)
    return r.error = "not a patch file (or truncated): " + patchPath, r;
  if (getU32(p + 8) != kVersion) return r.error = "unknown patch version in " + patchPath, r;
  const size_t body = size - kDigestSize;
  if (md5Of(p, body) != [&] {
        Digest d;
        std::memcpy(d.data(), p + body, kDigestSize);
        return d;
      }())
    return r.error = "patch is damaged or truncated: " + patchPath, r;
  const uint64_t oldSize = getU64(p + 16);
  const uint64_t newSize = getU64(p + 40);
  Digest oldDigest, newDigest;
  std::memcpy(oldDigest.data(), p + 24, kDigestSize);
  std::memcpy(newDigest.data(), p + 48, kDigestSize);

  Mapped oldFile;
  if (!oldFile.open(oldPath, r.error)) return r;
  if (oldFile.size() != oldSize) return r.error = "old file does not match the patch (size): " + oldPath, r;
  bool oldMatches = false;
  std::thread hasher([&] { oldMatches = md5Of(oldFile.data(), oldFile.size()) == oldDigest; });
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } joiner{hasher};

  AtomicOutput out(outPath);
  if (!out.open(r.error)) return r;
  const uint8_t* q = p + kHeaderSize;
  const uint8_t* end = p + body;
  for (;;) {
    if (q >= end) return r.error = "patch has no end mark: " + patchPath, r;
    const uint8_t op = *q++;
    if (op == kOpEnd) break;
    uint64_t a = 0, b = 0;
    if (op == kOpCopy) {
      if (!getVarint(q, end, a) || !getVarint(q, end, b) || b == 0 || a > oldSize || b > oldSize - a ||
          b > newSize - out.written())
        return r.error = "bad copy in patch " + patchPath, r;
      if (!out.write(oldFile.data() + a, size_t(b))) return r.error = errnoText("cannot write", out.tmpPath()), r;
    } else if (op == kOpAdd) {
      if (!getVarint(q, end, a) || a == 0 || a > uint64_t(end - q) || a > newSize - out.written())
        return r.error = "bad literal in patch " + patchPath, r;
      if (!out.write(q, size_t(a))) return r.error = errnoText("cannot write", out.tmpPath()), r;
      q += a;
    } else {
      return r.error = "unknown operation in patch " + patchPath, r;
    }
  }
  if (q != end || out.written() != newSize) return r.error = "patch ends early: " + patchPath, r;
  if (out.digest() != newDigest) return r.error = "result does not match the MD5 in the patch", r;
  hasher.join();
  if (!oldMatches) return r.error = "old file does not match the patch (MD5): " + oldPath, r;
  if (!out.commit(r.error)) return r;
  r.ok = true;
  return r;
}

}  // namespace nr::hpatch
