#include "Task.h"

#include "Md5Lanes.h"
#include "Paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <utility>
#include <vector>

namespace lattix::detail {

BigVec<const FileEntry*> Task::stale(const Manifest& m, bool rehash, bool useBuilt) {
  if (rehash && !req.pre_download) return verifyInstalled(m, useBuilt);
  // Good: the state records the file as this build's and, but for a
  // pre-download, a file of its size is there (looked at side by side).
  BigVec<const FileEntry*> out;
  for (const Depot* d : selected(m)) {
    BigVec<uint8_t> good(d->files.size(), 0);
    // The files recorded, by folder (a manifest in that order is taken as
    // it is), in runs of one folder's files, each looked at by one thread
    // with the folder held open.
    constexpr size_t kLookups = 1024;  // records looked up a claim of the pool
    BigVec<uint8_t> recorded(d->files.size(), 0);
    onPool((d->files.size() + kLookups - 1) / kLookups, verifyThreads(), [&](size_t b) {
      for (size_t i = b * kLookups; i < std::min(d->files.size(), (b + 1) * kLookups); ++i)
        recorded[i] = installedAs(d->files[i].path, d->files[i].md5);
    });
    BigVec<uint32_t> look;
    for (size_t i = 0; i < d->files.size(); ++i)
      if (recorded[i]) {
        if (req.pre_download) good[i] = 1;
        else look.push_back(static_cast<uint32_t>(i));
      }
    releaseAll(recorded);
    auto folderOf = [&](uint32_t i) { return parentView(d->files[i].path); };
    auto byFolder = [&](uint32_t a, uint32_t b) {
      const int c = folderOf(a).compare(folderOf(b));
      return c < 0 || (c == 0 && a < b);
    };
    if (!std::is_sorted(look.begin(), look.end(), byFolder)) std::sort(look.begin(), look.end(), byFolder);
    constexpr size_t kRun = 256;
    BigVec<uint32_t> runs;  // where each run starts in `look`
    for (size_t k = 0; k < look.size(); ++k)
      if (k == 0 || k - runs.back() >= kRun || folderOf(look[k]) != folderOf(look[k - 1])) runs.push_back(static_cast<uint32_t>(k));
    if (install.isOpen())
      onPool(runs.size(), verifyThreads(), [&](size_t r) {
        FolderLook folder(install);
        const size_t end = r + 1 < runs.size() ? runs[r + 1] : look.size();
        for (size_t k = runs[r]; k < end; ++k) {
          const FileEntry& f = d->files[look[k]];
          EntryInfo info;
          good[look[k]] = folder.stat(f.path, info) == 0 && info.kind == EntryKind::File &&
                          info.size == static_cast<uint64_t>(f.size);
        }
      });
    cancelPoint();
    for (size_t i = 0; i < good.size(); ++i)
      if (!good[i]) out.push_back(&d->files[i]);
  }
  return out;
}

BigVec<const FileEntry*> Task::verifyInstalled(const Manifest& m, bool useBuilt) {
  BigVec<const FileEntry*> all;
  for (const Depot* d : selected(m))
    for (const auto& f : d->files) all.push_back(&f);
  BigVec<char> good(all.size(), 0);
  constexpr size_t kLarge = size_t(1) << 20;  // a large file: this or more
  // Largest first, so that no thread is left with a large file at the end;
  // the small ones after them folder by folder, so that a thread opens a
  // few of one folder with the folder held open.
  BigVec<uint32_t> order(all.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  auto small = [&](uint32_t i) { return all[i]->size < static_cast<int64_t>(kLarge); };
  auto folderOf = [&](uint32_t i) { return parentView(all[i]->path); };
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const bool sa = small(a), sb = small(b);
    if (sa != sb) return sb;
    if (!sa) return all[a]->size > all[b]->size || (all[a]->size == all[b]->size && a < b);
    const int c = folderOf(a).compare(folderOf(b));
    return c < 0 || (c == 0 && a < b);
  });
  const size_t largeCount = static_cast<size_t>(std::count_if(order.begin(), order.end(), [&](uint32_t i) { return !small(i); }));
  std::atomic<size_t> nextLarge{0}, nextSmall{largeCount};  // places in `order`
  std::mutex vm;
  std::condition_variable wake;
  size_t finished = 0;
  std::optional<Failure> failure;
  constexpr int64_t kAhead = int64_t(8) << 20;
  const LattixStateFiles& files = state.files;  // read, never changed, by the pool
  const VerifyHook hook = verifyHook();
  // Small files are claimed a few at a time, opened first and each asked
  // for whole, so that the disk reads them while those before are hashed.
  constexpr size_t kFewSmall = 32;
  const int threads = std::max(1, std::min<int>(verifyThreads(), static_cast<int>(all.size())));
  // Each thread hashes up to eight files at once, one in each lane of its
  // MD5 (Md5Lanes), a block of each at a time; a lane is given its file's
  // bytes in pieces, the eight of which stay in the processor's cache.
  constexpr int kLanes = Md5Lanes::kLanes;
  constexpr size_t kPiece = size_t(64) << 10;
  auto worker = [&] {
    struct Lane {
      int fd = -1;
      size_t file = 0;         // in `all`
      bool large = false;      // claimed as one of the large files
      int64_t total = 0;       // read
      int64_t asked = 0;       // asked for ahead
      size_t have = 0, at = 0; // bytes in the piece, and hashed of them
      bool end = false;        // the file is read to its end
      unsigned char* piece = nullptr;
    };
    BigVec<unsigned char> pieces(kLanes * kPiece);
    Lane lanes[kLanes];
    for (int l = 0; l < kLanes; ++l) lanes[l].piece = pieces.data() + static_cast<size_t>(l) * kPiece;
    Md5Lanes md5;
    FolderLook folder(install);
    std::vector<std::pair<size_t, int>> few;  // small files claimed (place in `order`, the file opened or -1)
    size_t fewAt = 0;
    size_t largeHeld = 0;
    bool over = false;
    auto done = [&](size_t i, bool ok) {
      good[i] = ok ? 1 : 0;
      if (ok) {
        std::lock_guard<std::mutex> lock(mu);
        res.chunks_done += static_cast<int64_t>(all[i]->chunks.size());
        res.bytes_done += all[i]->size;
      }
      std::lock_guard<std::mutex> lock(vm);
      if (++finished == all.size() || failure) wake.notify_all();
      over = failure.has_value();
    };
    auto close = [&](Lane& ln) {
      ::close(std::exchange(ln.fd, -1));
      if (ln.large) --largeHeld;
    };
    // The next file for an idle lane of the `busy` ones: a large one while
    // this thread holds fewer than its share of the large ones left, else
    // one of its few small ones. A thread that hashes already claims more
    // only while more than its share is left, so that every thread has
    // work to the last.
    auto take = [&](size_t busy, size_t& k, int& fd) -> bool {
      fd = -1;
      const size_t t = static_cast<size_t>(threads);
      const size_t largeLeft = largeCount - std::min(largeCount, nextLarge.load());
      const size_t left = largeLeft + (all.size() - std::min(all.size(), nextSmall.load()));
      const bool mayClaim = busy == 0 || busy < (left + t - 1) / t;
      const size_t share = std::clamp<size_t>((largeLeft + t - 1) / t, 1, kLanes);
      if (mayClaim && largeLeft && largeHeld < share && (k = nextLarge++) < largeCount) return true;
      if (fewAt == few.size()) {
        if (!mayClaim) return false;
        few.clear();
        fewAt = 0;
        size_t at = nextSmall.load(), n = 1;
        do {
          // Fewer toward the end.
          n = std::clamp<size_t>((all.size() - std::min(all.size(), at)) / (t * 4), 1, kFewSmall);
        } while (at < all.size() && !nextSmall.compare_exchange_weak(at, at + n));
        if (at >= all.size()) return (k = nextLarge++) < largeCount;
        const size_t end = std::min(all.size(), at + n);
        for (size_t j = at; j < end; ++j) {
          int opened = -1;
          if (end - at > 1 && install.isOpen() && folder.openFile(all[order[j]]->path, O_RDONLY, 0, opened) == 0)
            ::posix_fadvise(opened, 0, 0, POSIX_FADV_WILLNEED);
          few.emplace_back(j, opened);  // not opened: opened again in its turn
        }
      }
      k = few[fewAt].first;
      fd = std::exchange(few[fewAt].second, -1);
      ++fewAt;
      return true;
    };
    // A file into lane `l`; false when it is decided without its bytes (not
    // there, another size, built by this job and not changed since).
    auto begin = [&](int l, size_t k, int fd) -> bool {
      const size_t i = order[k];
      const FileEntry& f = *all[i];
      if (hook) hook(f.path, f.size);
      if (fd < 0 && (!install.isOpen() || folder.openFile(f.path, O_RDONLY, 0, fd) != 0)) {
        done(i, false);
        return false;
      }
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != f.size) {
        ::close(fd);
        done(i, false);
        return false;
      }
      if (useBuilt) {
        auto rec = files.find(f.path);
        if (rec != files.end() && rec->second.builtTaken && rec->second.hasMd5 && rec->second.md5 == f.md5.b &&
            rawStampOfFd(fd) == rec->second.built) {
          ::close(fd);
          done(i, true);
          return false;
        }
      }
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
      Lane& ln = lanes[l];
      ln.fd = fd;
      ln.file = i;
      ln.large = k < largeCount;
      ln.total = ln.asked = 0;
      ln.have = ln.at = 0;
      ln.end = false;
      if (ln.large) ++largeHeld;
      md5.start(l);
      return true;
    };
    // The lane holds a whole block, or the rest of its file; false on a
    // failed read.
    auto fill = [&](Lane& ln) -> bool {
      const FileEntry& f = *all[ln.file];
      while (!ln.end && ln.have - ln.at < Md5Lanes::kBlock) {
        if (ln.at) {
          std::memmove(ln.piece, ln.piece + ln.at, ln.have - ln.at);
          ln.have -= ln.at;
          ln.at = 0;
        }
        const ssize_t n = ::read(ln.fd, ln.piece + ln.have, kPiece - ln.have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
          ln.end = true;
          break;
        }
        ln.have += static_cast<size_t>(n);
        ln.total += n;
        // The disk kept busy a few blocks ahead of the hash.
        if (f.size > static_cast<int64_t>(kLarge) && ln.asked - ln.total < kAhead / 2 && ln.total < f.size) {
          const int64_t from = std::max(ln.asked, ln.total);
          ::posix_fadvise(ln.fd, from, kAhead, POSIX_FADV_WILLNEED);
          ln.asked = from + kAhead;
        }
      }
      return true;
    };
    try {
      while (!over && !cancel.cancelled()) {
        // Every idle lane gets a file, and every lane a whole block or the
        // end of its file (which ends the file's check).
        bool any = false;
        size_t busy = 0;
        for (const Lane& ln : lanes) busy += ln.fd >= 0;
        for (int l = 0; l < kLanes && !over; ++l) {
          Lane& ln = lanes[l];
          for (;;) {
            if (ln.fd < 0) {
              size_t k = 0;
              int fd = -1;
              if (!take(busy, k, fd)) break;
              ++busy;
              if (!begin(l, k, fd)) {
                --busy;
                continue;
              }
            }
            if (!fill(ln) || cancel.cancelled()) {
              close(ln);
              --busy;
              done(ln.file, false);
              continue;
            }
            if (ln.end && ln.have - ln.at < Md5Lanes::kBlock) {
              const LattixId got = md5.finish(l, ln.piece + ln.at, ln.have - ln.at);
              close(ln);
              --busy;
              faultPoint("verify-read", cancel);
              const FileEntry& f = *all[ln.file];
              done(ln.file, ln.total == f.size && got == f.md5);
              continue;
            }
            break;
          }
          any = any || ln.fd >= 0;
        }
        if (!any) break;
        const unsigned char* data[kLanes] = {};
        size_t blocks = SIZE_MAX;
        for (int l = 0; l < kLanes; ++l)
          if (lanes[l].fd >= 0) {
            data[l] = lanes[l].piece + lanes[l].at;
            blocks = std::min(blocks, (lanes[l].have - lanes[l].at) / Md5Lanes::kBlock);
          }
        md5.addBlocks(data, blocks);
        for (int l = 0; l < kLanes; ++l)
          if (data[l]) lanes[l].at += blocks * Md5Lanes::kBlock;
      }
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(vm);
      if (!failure) failure = Failure{WriteError, e.what()};
    }
    for (Lane& ln : lanes)
      if (ln.fd >= 0) close(ln);
    for (size_t j = fewAt; j < few.size(); ++j)
      if (few[j].second >= 0) ::close(few[j].second);
    std::lock_guard<std::mutex> lock(vm);
    wake.notify_all();
  };
  std::vector<std::thread> pool;
  for (int i = 0; i < threads && !all.empty(); ++i) pool.emplace_back(worker);
  for (;;) {
    std::unique_lock<std::mutex> lock(vm);
    // Checked before the wait: the last file may have ended while progress
    // was reported.
    bool over = finished >= all.size() || failure || cancel.cancelled();
    if (!over) {
      wake.wait_for(lock, std::chrono::milliseconds(std::clamp(progressIntervalMs() / 4, 5, 250)));
      over = finished >= all.size() || failure || cancel.cancelled();
    }
    lock.unlock();
    if (over) break;
    report("PreProcessing", false);
  }
  for (auto& t : pool) t.join();
  cancelPoint();
  if (failure) throw *failure;
  BigVec<const FileEntry*> out;
  for (size_t i = 0; i < all.size(); ++i)
    if (!good[i]) out.push_back(all[i]);
  return out;
}

bool Task::takeBuilt() {
  bool any = false;
  for (auto& [path, rec] : state.files) {
    if (rec.built.ok && !rec.builtTaken) {
      rec.builtTaken = true;
      any = true;
    }
    if (rec.other.is_object())
      if (auto it = rec.other.value().find("built");
          it != rec.other.value().end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        rec.other.object().erase("built");
        any = true;
      }
  }
  return any;
}

}  // namespace lattix::detail
