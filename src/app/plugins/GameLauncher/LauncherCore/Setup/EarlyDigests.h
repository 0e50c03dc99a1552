#pragma once
// The MD5 of each file 7-Zip has unpacked into a stage, taken while it goes
// on with the next ones: the file is read while warm, on the cores 7-Zip
// leaves free, and its write-back starts at once. The check later takes a
// digest only for a file that is still the one hashed (the same inode and
// generation of it, size, change and modification times); any other file
// it reads itself. Where the file system gives no inode generations no
// digest is kept.
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "LauncherExport.h"
#include "nrplatform/RootedFolder.h"

class MD5CheckWorker;

class NR_LAUNCHER_EXPORT EarlyDigests {
 public:
  // Hashes below `folder` (a copy of the descriptor is kept) on up to
  // `threads` threads.
  EarlyDigests(const nr::platform::RootedFolder& folder, unsigned threads);
  ~EarlyDigests();  // the hashing stops
  EarlyDigests(const EarlyDigests&) = delete;
  EarlyDigests& operator=(const EarlyDigests&) = delete;

  // 7-Zip is done with the entry `name` (as it logs it): a plain file of
  // the folder at that name is hashed. Anything else is passed over.
  void Add(const std::string& name);
  // Waits until everything added is hashed.
  void Finish();
  // The digest of the open file `fd` whose status is `st`: false unless it
  // is still a file hashed, as it was then.
  bool Find(int fd, const struct stat& st, unsigned char out[16]) const;

 private:
  struct Digest {
    dev_t device = 0;
    unsigned generation = 0;
    off_t size = 0;
    struct timespec modified {};
    struct timespec changed {};
    unsigned char md5[16] = {};
  };
  void Work();
  bool Hash(MD5CheckWorker& md5, const std::string& name, ino_t* inode, Digest& d) const;

  nr::platform::RootedFolder folder_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::unordered_map<ino_t, Digest> digests_;  // by inode
  unsigned busy_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};
