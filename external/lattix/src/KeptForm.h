#pragma once
// What the engine keeps of one task for the tasks of the same job that
// follow (a manifest, a state): a compact form of its own in an unnamed file
// in the temp folder, written and read back in blocks with a digest of its
// own, every count and length bounded; gone with the process.
#include "Digest.h"
#include "Memory.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lattix::detail {

// An unnamed file in the temp folder ($TMPDIR, else /tmp): nothing of it
// stays once it is closed. -1 when none can be made.
int unnamedTempFile();

// A descriptor closed when the last holder lets go.
std::shared_ptr<int> ownFd(int fd);

// The blocks a kept form is written and read in (mapped, see Memory.h):
// small beside what a task holds at its peak (the state's records and the
// manifest, as a form is written or read), large enough for few calls.
constexpr size_t kKeptBlock = size_t(64) << 10;

// The kept form written in blocks as it is made, its digest taken on the way.
class FormWriter {
 public:
  explicit FormWriter(int fd) : fd_(fd), sha_(EVP_sha256()) { buf_.reserve(kKeptBlock); }
  void bytes(const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
      const size_t take = std::min(n, kKeptBlock - buf_.size());
      buf_.append(c, take);
      c += take;
      n -= take;
      if (buf_.size() == kKeptBlock) flush();
    }
  }
  void u8(uint8_t v) { bytes(&v, sizeof v); }
  void u32(uint32_t v) { bytes(&v, sizeof v); }
  void u64(uint64_t v) { bytes(&v, sizeof v); }
  void i64(int64_t v) { bytes(&v, sizeof v); }
  void text(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    bytes(s.data(), s.size());
  }
  // False when a write failed; else the form's size and digest.
  bool finish(size_t* size, std::string* digest) {
    flush();
    *size = static_cast<size_t>(at_);
    *digest = sha_.hex();
    return ok_;
  }

 private:
  void flush() {
    sha_.add(buf_.data(), buf_.size());
    for (size_t done = 0; ok_ && done < buf_.size();) {
      const ssize_t n = ::pwrite(fd_, buf_.data() + done, buf_.size() - done, at_ + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok_ = false;
      else done += static_cast<size_t>(n);
    }
    at_ += static_cast<off_t>(buf_.size());
    buf_.clear();
  }
  int fd_;
  Digest sha_;
  LattixText buf_;
  off_t at_ = 0;
  bool ok_ = true;
};

// Reads the kept form back in blocks, every count and length within what
// is left, its digest taken on the way.
class FormReader {
 public:
  FormReader(int fd, size_t size) : fd_(fd), size_(size), sha_(EVP_sha256()) {}
  bool bytes(void* out, size_t n) {
    if (n > size_ - at_) return false;
    char* o = static_cast<char*>(out);
    while (n > 0) {
      if (pos_ == buf_.size() && !fill()) return false;
      const size_t take = std::min(n, buf_.size() - pos_);
      std::memcpy(o, buf_.data() + pos_, take);
      pos_ += take;
      at_ += take;
      o += take;
      n -= take;
    }
    return true;
  }
  bool u8(uint8_t* v) { return bytes(v, sizeof *v); }
  bool u32(uint32_t* v) { return bytes(v, sizeof *v); }
  bool u64(uint64_t* v) { return bytes(v, sizeof *v); }
  bool i64(int64_t* v) { return bytes(v, sizeof *v); }
  bool text(std::string* out) {
    uint32_t n = 0;
    if (!u32(&n) || n > size_ - at_) return false;
    out->resize(n);
    return bytes(out->data(), n);
  }
  // Whether `count` items of at least `each` bytes can still follow.
  bool room(uint64_t count, size_t each) const { return count <= (size_ - at_) / each; }
  // Read to its end, with the digest it was kept with.
  bool whole(const std::string& digest) { return at_ == size_ && sha_.hex() == digest; }

 private:
  bool fill() {
    const size_t want = std::min(kKeptBlock, size_ - read_);
    buf_.resize(want);
    pos_ = 0;
    for (size_t done = 0; done < want;) {
      const ssize_t n = ::pread(fd_, buf_.data() + done, want - done, static_cast<off_t>(read_ + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    sha_.add(buf_.data(), want);
    read_ += want;
    return want > 0;
  }
  int fd_;
  size_t size_;
  size_t at_ = 0, read_ = 0, pos_ = 0;
  LattixText buf_;  // mapped, not malloc's: see Memory.h
  Digest sha_;
};


// Kept entries of one kind (each with its form's `fd` and a `used` count),
// at most `most` at a time: the least recently used goes first.
template <class Entry>
class KeptTable {
 public:
  explicit KeptTable(size_t most) : most_(most) {}
  // Puts `e` in place of the entries `same` picks; with `written` false
  // (its form could not be made), only those go.
  template <class Same>
  void put(Entry e, bool written, const Same& same) {
    std::lock_guard<std::mutex> lock(mu_);
    dropLocked(same);
    if (!written) return;
    if (entries_.size() >= most_)
      entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                      [](const Entry& a, const Entry& b) { return a.used < b.used; }));
    e.used = ++clock_;
    entries_.push_back(std::move(e));
  }
  // A copy of the last entry `match` picks, now the most recently used;
  // false when there is none.
  template <class Match>
  bool find(const Match& match, Entry* out) {
    std::lock_guard<std::mutex> lock(mu_);
    bool found = false;
    for (Entry& e : entries_)
      if (match(e)) {
        e.used = ++clock_;
        *out = e;
        found = true;
      }
    return found;
  }
  template <class Same>
  void drop(const Same& same) {
    std::lock_guard<std::mutex> lock(mu_);
    dropLocked(same);
  }

 private:
  template <class Same>
  void dropLocked(const Same& same) {
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), same), entries_.end());
  }
  std::mutex mu_;
  std::vector<Entry> entries_;
  uint64_t clock_ = 0;
  size_t most_;
};

}  // namespace lattix::detail
