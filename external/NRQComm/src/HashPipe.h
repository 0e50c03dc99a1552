#pragma once
// The downloader's hashing: an MD5 fed as a file's bytes arrive, on the
// receiving thread or on threads beside it.
#include "nrplatform/Durable.h"
#include "nrplatform/Md5.h"

#include <QByteArray>
#include <QString>
#include <QThread>

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A file open for writing by its descriptor (which the rooted folder layer
// opened); every write goes straight to the system, so a full disk shows at
// the write that hits it.
class PartFile {
 public:
  PartFile() = default;
  ~PartFile() { close(); }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  // Takes the descriptor, closing the one it held.
  void adopt(int fd) {
    close();
    fd_ = fd;
    error_ = 0;
    unstarted_ = 0;
  }
  bool isOpen() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) {
      // On its way to disk now: the sync before the file is named finished
      // waits little.
      nr::platform::startWriteBack(fd_);
      ::close(fd_);
    }
    fd_ = -1;
  }
  // What the system took (it may be less than n), -1 on an error. A large
  // file goes to disk as it comes, a few megabytes at a time, not all at
  // the sync before it is named (nor held back until the system's limit of
  // unwritten pages slows every writer).
  qint64 write(const char* data, qint64 n) {
    for (;;) {
      const ssize_t put = ::write(fd_, data, size_t(n));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) error_ = errno;
      if (put > 0 && (unstarted_ += put) >= kWriteBackEvery) {
        nr::platform::startWriteBack(fd_);
        unstarted_ = 0;
      }
      return qint64(put);
    }
  }
  // The file's size now, -1 when it is not open.
  qint64 size() const {
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? qint64(st.st_size) : -1;
  }
  QString errorString() const { return QString::fromLocal8Bit(std::strerror(error_ ? error_ : EBADF)); }

 private:
  static constexpr qint64 kWriteBackEvery = qint64(8) << 20;
  int fd_ = -1;
  int error_ = 0;
  qint64 unstarted_ = 0;  // bytes written since write-back was last started
};

// Writes all n bytes, going on after a short write; false with the
// system's reason in *why (a write that takes nothing names a full disk).
inline bool writeWhole(PartFile* file, const char* data, qint64 n, QString* why) {
  qint64 done = 0;
  while (done < n) {
    const qint64 put = file->write(data + done, n - done);
    if (put > 0) {
      done += put;
      continue;
    }
    if (why) *why = put < 0 ? file->errorString() : QString::fromLocal8Bit(std::strerror(ENOSPC));
    return false;
  }
  return true;
}

// An MD5 fed as bytes are written; valid from reset() to finish().
class StreamMd5 {
 public:
  void reset() {
    md5_.reset();
    valid_ = true;
    bytes_ = 0;
  }
  void invalidate() { valid_ = false; }
  bool valid() const { return valid_; }
  qint64 bytes() const { return bytes_; }
  void add(const char* data, qint64 n) {
    if (!valid_) return;
    md5_.add(data, size_t(n));
    bytes_ += n;
  }
  // Lower-case hex; the stream is used up.
  QString finish() {
    if (!valid_) return QString();
    valid_ = false;
    unsigned char d[16];
    md5_.finish(d);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(d), int(sizeof d)).toHex());
  }

 private:
  nr::platform::Md5 md5_;
  bool valid_ = false;
  qint64 bytes_ = 0;
};

// StreamMd5s fed on threads of their own, so that hashing runs beside the
// transfer: add copies the bytes into one of kBlocks blocks of kBlock bytes
// and hands each full block over, waiting only while all blocks are still
// in use (no allocation per piece, memory bounded). A stream goes whole to
// one hashing thread, the least busy one; a new thread (up to kMaxHashers)
// starts when every one is busy, so that the streams of many files are
// hashed side by side while one large file takes one thread. The blocks of
// a stream larger than all blocks together also go to a thread that writes
// them to the attached file, so that neither the receiving nor the hashing
// waits for the disk; detach writes what is left and waits for it. finish
// ends a stream without waiting for its digest: it returns a ticket that
// take() redeems later, so the next file's transfer overlaps the hashing of
// the last one's tail. A small file is hashed on the caller's thread:
// handing it over would cost more than it saves. The caller writes the
// bytes of every stream not written here (takesWrites() is false).
class HashPipe {
 public:
  static constexpr qint64 kBlock = 1 << 20;
  static constexpr int kBlocks = 8;
  static constexpr int kRefill = kBlocks / 2;
  static constexpr qint64 kHandOverFrom = 64 << 10;
  // Smaller streams are written by the caller: waking a writer for each
  // one would cost more than it saves.
  static constexpr qint64 kWriteBesideFrom = kBlock * kBlocks;
  static constexpr int kMaxHashers = 4;

  // Up to `hashers` hashing threads (0: by the number of cores, two at least).
  explicit HashPipe(int hashers = 0)
      : maxHashers_(hashers > 0 ? hashers : std::max(2, std::min(kMaxHashers, QThread::idealThreadCount() - 1))) {}
  ~HashPipe() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    for (auto& h : hashers_) h->wake.notify_all();
    toWrite_.notify_all();
    for (auto& h : hashers_) h->thread.join();
    if (writer_.joinable()) writer_.join();
  }
  HashPipe(const HashPipe&) = delete;
  HashPipe& operator=(const HashPipe&) = delete;

  // Starts a new stream of about `expected` bytes (-1: not known). Not
  // while a file is attached with bytes not yet written.
  void reset(qint64 expected) {
    valid_ = true;
    bytes_ = 0;
    fill_ = written_ = 0;  // bytes of an abandoned stream go
    here_ = expected >= 0 && expected < kHandOverFrom;
    beside_ = expected >= kWriteBesideFrom;
    if (here_) {
      local_.reset();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hasher_ = pickHasher();
    }
    push({Item::Reset, nullptr, nullptr, 0, 0, 0});
  }
  void invalidate() { valid_ = false; }
  bool valid() const { return valid_; }
  qint64 bytes() const { return bytes_; }

  // For tests: called on a hashing thread before it hashes an item. Set
  // before the first stream.
  void setBeforeHash(std::function<void()> fn) { beforeHash_ = std::move(fn); }

  // The open file the bytes added from now on go to, until detach; it is
  // not touched by the caller in between.
  void attach(PartFile* file) {
    file_ = file;
    writeFailed_.store(false, std::memory_order_relaxed);
    writeError_.clear();
  }
  // Whether add() writes the bytes to the attached file (else the caller
  // writes them).
  bool takesWrites() const { return file_ && valid_ && beside_; }
  // A write to the attached file failed: its bytes from then on are lost.
  bool writeFailed() const { return writeFailed_.load(std::memory_order_relaxed); }
  // Writes the bytes still held for the attached file, waits until every
  // write is done and lets the file go: false, with the file's error text
  // in *why, when a write failed.
  bool detach(QString* why) {
    if (!file_) return true;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      forCaller_.wait(lock, [&] { return writes_.empty() && !writing_; });
    }
    if (beside_ && block_ && fill_ > written_ && !writeFailed())
      writeOut(file_, block_->data.get() + written_, fill_ - written_);
    written_ = fill_;
    file_ = nullptr;
    if (!writeFailed()) return true;
    if (why) *why = writeError_;
    return false;
  }

  void add(const char* data, qint64 n) {
    if (!valid_ || n <= 0) return;
    bytes_ += n;
    if (here_) return local_.add(data, n);
    while (n > 0) {
      if (!block_) block_ = freeBlock();
      const qint64 part = std::min(n, kBlock - fill_);
      std::memcpy(block_->data.get() + fill_, data, size_t(part));
      fill_ += part;
      data += part;
      n -= part;
      if (fill_ == kBlock) handOver();
    }
  }
  // Ends the stream: a ticket for its digest (0: none, the stream failed).
  quint64 finish() {
    if (!valid_) return 0;
    valid_ = false;
    const quint64 ticket = ++lastTicket_;
    if (here_) {
      std::lock_guard<std::mutex> lock(mutex_);
      results_[ticket] = local_.finish();
    } else {
      if (fill_ > 0) handOver();
      push({Item::Finish, nullptr, nullptr, 0, 0, ticket});
    }
    return ticket;
  }
  // Lower-case hex of a finished stream, once; "" when it failed.
  QString take(quint64 ticket) {
    if (ticket == 0) return QString();
    std::unique_lock<std::mutex> lock(mutex_);
    forCaller_.wait(lock, [&] { return results_.count(ticket) != 0; });
    QString hex = std::move(results_[ticket]);
    results_.erase(ticket);
    return hex;
  }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    int users = 0;  // the hashing and the writing, while they still need it
  };
  struct Item {
    enum Kind { Reset, Data, Finish } kind;
    Block* block;  // Data
    PartFile* file;   // Data: where it is written, if anywhere
    qint64 from;   // Data: the block's bytes from here on are to be written
    qint64 size;
    quint64 ticket;
  };
  struct Hasher {
    std::deque<Item> queue;  // under mutex_
    bool busy = false;       // an item taken from the queue is being hashed
    std::condition_variable wake;
    std::thread thread;
  };

  // The hasher for a new stream: an idle one, else a new one while there
  // are fewer than maxHashers_, else the one with the least queued. Under
  // mutex_.
  Hasher* pickHasher() {
    Hasher* best = nullptr;
    size_t bestLoad = 0;
    for (auto& h : hashers_) {
      const size_t load = h->queue.size() + (h->busy ? 1 : 0);
      if (!best || load < bestLoad) best = h.get(), bestLoad = load;
    }
    if (best && (bestLoad == 0 || int(hashers_.size()) >= maxHashers_)) return best;
    hashers_.push_back(std::make_unique<Hasher>());
    Hasher* h = hashers_.back().get();
    h->thread = std::thread([this, h] { hashLoop(h); });
    return h;
  }

  // A block to fill: a free one, a new one while there are fewer than
  // kBlocks, else one of the next kRefill the hashing and writing are done
  // with: the caller is woken once per kRefill blocks, not for each.
  Block* freeBlock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (free_.empty() && int(blocks_.size()) < kBlocks) {
      blocks_.emplace_back(new Block{std::unique_ptr<char[]>(new char[size_t(kBlock)])});
      return blocks_.back().get();
    }
    if (free_.empty()) forCaller_.wait(lock, [&] { return free_.size() >= size_t(kRefill); });
    Block* b = free_.back();
    free_.pop_back();
    return b;
  }

  void handOver() {
    const bool write = beside_ && file_ && fill_ > written_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      block_->users = write ? 2 : 1;
      const Item item{Item::Data, block_, write ? file_ : nullptr, written_, fill_, 0};
      hasher_->queue.push_back(item);
      if (write) {
        if (!writer_.joinable()) writer_ = std::thread([this] { writeLoop(); });
        writes_.push_back(item);
      }
    }
    hasher_->wake.notify_one();
    if (write) toWrite_.notify_one();
    block_ = nullptr;
    fill_ = written_ = 0;
  }

  // To the current stream's hasher.
  void push(Item item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hasher_->queue.push_back(item);
    }
    hasher_->wake.notify_one();
  }

  // A block's user is done with it; under mutex_. True when the caller
  // may be waiting for what is free now.
  bool release(Block* b) {
    if (--b->users == 0) free_.push_back(b);
    return free_.size() >= size_t(kRefill);
  }

  // In pieces of the size the transfer hands over, as the caller would
  // write them: a failing write ends and reports as it would there.
  void writeOut(PartFile* file, const char* data, qint64 n) {
    constexpr qint64 kPiece = CURL_MAX_WRITE_SIZE;
    for (qint64 at = 0; at < n; at += kPiece) {
      const qint64 part = std::min(kPiece, n - at);
      if (writeWhole(file, data + at, part, &writeError_)) continue;
      writeFailed_.store(true, std::memory_order_relaxed);
      return;
    }
  }

  void hashLoop(Hasher* self) {
    StreamMd5 md5;
    for (;;) {
      Item item;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        self->wake.wait(lock, [&] { return quit_ || !self->queue.empty(); });
        if (self->queue.empty()) return;
        item = self->queue.front();
        self->queue.pop_front();
        self->busy = true;
      }
      if (beforeHash_) beforeHash_();
      QString digest;
      if (item.kind == Item::Reset) md5.reset();
      if (item.kind == Item::Data) md5.add(item.block->data.get(), item.size);
      if (item.kind == Item::Finish) digest = md5.finish();
      bool wake = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        self->busy = false;
        if (item.kind == Item::Data) wake = release(item.block);
        if (item.kind == Item::Finish) {
          results_[item.ticket] = digest;
          wake = true;
        }
      }
      if (wake) forCaller_.notify_one();
    }
  }

  // Writes handed-over blocks in order; after a failed write the rest of
  // the attached file's bytes are dropped.
  void writeLoop() {
    for (;;) {
      Item item;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        toWrite_.wait(lock, [&] { return quit_ || !writes_.empty(); });
        if (writes_.empty()) return;
        item = writes_.front();
        writes_.pop_front();
        writing_ = true;
      }
      if (!writeFailed()) writeOut(item.file, item.block->data.get() + item.from, item.size - item.from);
      bool wake = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        writing_ = false;
        wake = release(item.block) || writes_.empty();
      }
      if (wake) forCaller_.notify_one();
    }
  }

  bool valid_ = false;  // the producer's side
  qint64 bytes_ = 0;
  bool here_ = false;  // this stream is hashed on the caller's thread
  bool beside_ = false;  // its blocks are written here
  quint64 lastTicket_ = 0;
  Block* block_ = nullptr;  // being filled
  qint64 fill_ = 0;
  qint64 written_ = 0;  // bytes of block_ already written (by detach)
  StreamMd5 local_;
  // The attached file, on the caller's side; the writing thread uses it
  // while blocks are queued for it, the caller only once they are written.
  PartFile* file_ = nullptr;
  std::atomic<bool> writeFailed_{false};
  QString writeError_;  // set with writeFailed_, read after detach waited
  std::mutex mutex_;
  std::condition_variable toWrite_;
  std::condition_variable forCaller_;  // a block is free, writes are done, a digest is ready
  const int maxHashers_;
  std::vector<std::unique_ptr<Hasher>> hashers_;  // under mutex_; never fewer
  Hasher* hasher_ = nullptr;  // the current stream's, on the producer's side
  std::deque<Item> writes_;  // to write
  bool writing_ = false;     // a write taken from writes_ runs
  std::vector<std::unique_ptr<Block>> blocks_;
  std::vector<Block*> free_;
  bool quit_ = false;
  std::function<void()> beforeHash_;
  std::map<quint64, QString> results_;  // by ticket, until taken
  std::thread writer_;
};

