/*
 * Hashes files on its own threads as their names are added and keeps each MD5 by inode, so that a
 * later reader can use it instead of reading the file again. Add queues a name, Work takes it and
 * lets Hash read the file with the lock released, and Find gives out the digest while the open
 * file still matches. mutex_ guards the queue, the digests and the counters, and one condition
 * variable wakes both the workers and Finish.
 */
#include "Setup/EarlyDigests.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "NRQComm/MD5CheckWorker.h"
#include "nrplatform/Durable.h"
#include "nrplatform/PathRules.h"

namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Which use of its inode number the file is: a file made anew at a freed
// number has another.
bool Generation(int fd, unsigned* out) {
  int generation = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &generation) != 0) return false;
  *out = unsigned(generation);
  return true;
}

}  // namespace

EarlyDigests::EarlyDigests(const nr::platform::RootedFolder& folder, unsigned threads) : folder_(folder.duplicate()) {
  // Without threads Add passes over every name, so Finish returns at once and Find has no digest
  // to give.
  if (!folder_.isOpen()) return;
  for (unsigned t = 0; t < (threads > 0 ? threads : 1); ++t) threads_.emplace_back([this] { Work(); });
}

EarlyDigests::~EarlyDigests() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    // Names not yet begun are given up; join still waits for the files being read.
    queue_.clear();
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void EarlyDigests::Add(const std::string& name) {
  // As the layer names it ("\" read as "/"); a folder or a name it refuses
  // is left to the check.
  if (name.empty() || name.back() == '/' || name.back() == '\\' || threads_.empty()) return;
  nr::platform::NameFault fault = nr::platform::NameFault::None;
  std::string layer = nr::platform::relativeName(name, &fault);
  if (fault != nr::platform::NameFault::None || layer.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return;
    queue_.push_back(std::move(layer));
  }
  changed_.notify_all();
}

void EarlyDigests::Finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  // An empty queue is not enough, as the last name leaves it before its file is hashed; busy_
  // counts those files.
  changed_.wait(lock, [this] { return stop_ || (queue_.empty() && busy_ == 0); });
}

bool EarlyDigests::Find(int fd, const struct stat& st, unsigned char out[16]) const {
  Digest d;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The digest is copied under the lock, so the system call below does not hold up the workers.
    const auto it = digests_.find(st.st_ino);
    if (it == digests_.end()) return false;
    d = it->second;
  }
  unsigned generation = 0;
  if (!S_ISREG(st.st_mode) || !Generation(fd, &generation) || generation != d.generation) return false;
  if (d.device != st.st_dev || d.size != st.st_size || !SameTime(d.modified, st.st_mtim) ||
      !SameTime(d.changed, st.st_ctim))
    return false;
  std::memcpy(out, d.md5, 16);
  return true;
}

bool EarlyDigests::Hash(MD5CheckWorker& md5, const std::string& name, ino_t* inode, Digest& d) const {
  int fd = -1;
  if (folder_.openFile(name, O_RDONLY, 0, fd) != 0 || fd < 0) return false;
  struct stat before {}, after {};
  bool ok = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode) && Generation(fd, &d.generation) &&
            md5.GetMd5BytesOfFile(fd, d.md5) && ::fstat(fd, &after) == 0;
  // Only a file that did not change while it was read.
  ok = ok && before.st_size == after.st_size && SameTime(before.st_mtim, after.st_mtim) &&
       SameTime(before.st_ctim, after.st_ctim);
  // On its way to disk now, not all at the switch's sync.
  if (ok) nr::platform::startWriteBack(fd);
  ::close(fd);
  if (!ok) return false;
  *inode = after.st_ino;
  d.device = after.st_dev;
  d.size = after.st_size;
  d.modified = after.st_mtim;
  d.changed = after.st_ctim;
  return true;
}

void EarlyDigests::Work() {
  MD5CheckWorker md5;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    const std::string name = std::move(queue_.front());
    queue_.pop_front();
    // Raised under the same lock as the pop, so Finish cannot see an empty queue and no busy
    // worker while a file is in hand.
    ++busy_;
    lock.unlock();
    Digest d;
    ino_t inode = 0;
    const bool ok = Hash(md5, name, &inode, d);
    lock.lock();
    --busy_;
    // Stored before the lock is released, so the digest is there when Finish returns.
    if (ok) digests_[inode] = d;
    if (queue_.empty() && busy_ == 0) changed_.notify_all();
  }
}
