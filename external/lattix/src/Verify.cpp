#include "Task.h"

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
  constexpr size_t kBlock = size_t(1) << 20;  // a large file: this or more
  // Read in pieces that stay in the processor's cache for the hash.
  constexpr size_t kRead = size_t(128) << 10;
  // Largest first, so that no thread is left with a large file at the end;
  // the small ones after them folder by folder, so that a thread opens a
  // few of one folder with the folder held open.
  BigVec<uint32_t> order(all.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  auto small = [&](uint32_t i) { return all[i]->size < static_cast<int64_t>(kBlock); };
  auto folderOf = [&](uint32_t i) { return parentView(all[i]->path); };
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const bool sa = small(a), sb = small(b);
    if (sa != sb) return sb;
    if (!sa) return all[a]->size > all[b]->size || (all[a]->size == all[b]->size && a < b);
    const int c = folderOf(a).compare(folderOf(b));
    return c < 0 || (c == 0 && a < b);
  });
  std::atomic<size_t> next{0};
  std::mutex vm;
  std::condition_variable wake;
  size_t finished = 0;
  std::optional<Failure> failure;
  constexpr int64_t kAhead = int64_t(8) << 20;
  const LattixStateFiles& files = state.files;  // read, never changed, by the pool
  const VerifyHook hook = verifyHook();
  // A file's MD5 in a context of its thread, its method looked up once: a
  // lookup per file costs more than hashing a small file.
  struct Md5 {
    EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Md5() {
      EVP_MD_CTX_free(ctx);
      EVP_MD_free(md);
    }
  };
  // `fd`: the file opened ahead, or -1; closed here.
  auto check = [&](const FileEntry& f, char* buf, Md5& md5, FolderLook& folder, int fd) -> bool {
    if (hook) hook(f.path, f.size);
    if (fd < 0 && (!install.isOpen() || folder.openFile(f.path, O_RDONLY, 0, fd) != 0)) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != f.size) {
      ::close(fd);
      return false;
    }
    if (useBuilt) {
      auto rec = files.find(f.path);
      if (rec != files.end() && rec->second.builtTaken && rec->second.hasMd5 && rec->second.md5 == f.md5.b &&
          rawStampOfFd(fd) == rec->second.built) {
        ::close(fd);
        return true;
      }
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (!md5.md || !md5.ctx || EVP_DigestInit_ex2(md5.ctx, md5.md, nullptr) != 1) {
      ::close(fd);
      return false;
    }
    int64_t total = 0, asked = 0;  // read; asked for ahead
    ssize_t n;
    while ((n = ::read(fd, buf, kRead)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || cancel.cancelled()) break;
      total += n;
      // The disk kept busy a few blocks ahead of the hash.
      if (f.size > static_cast<int64_t>(kBlock) && asked - total < kAhead / 2 && total < f.size) {
        const int64_t from = std::max(asked, total);
        ::posix_fadvise(fd, from, kAhead, POSIX_FADV_WILLNEED);
        asked = from + kAhead;
      }
      EVP_DigestUpdate(md5.ctx, buf, static_cast<size_t>(n));
    }
    ::close(fd);
    faultPoint("verify-read", cancel);
    unsigned char d[EVP_MAX_MD_SIZE] = {0};
    unsigned int dn = 0;
    EVP_DigestFinal_ex(md5.ctx, d, &dn);
    LattixId got;
    std::memcpy(got.b.data(), d, got.b.size());
    return n == 0 && total == f.size && dn == got.b.size() && got == f.md5;
  };
  // A large file is claimed alone; small ones a few at a time, opened
  // first and each asked for whole, so that the disk reads them while those
  // before are hashed.
  constexpr size_t kFewSmall = 16;
  const int threads = std::max(1, std::min<int>(verifyThreads(), static_cast<int>(all.size())));
  auto worker = [&] {
    BigVec<char> buf(kRead);
    Md5 md5;
    FolderLook folder(install);
    std::vector<int> ahead;
    for (;;) {
      size_t at = next.load();
      size_t n = 1;
      do {
        // Fewer toward the end, so that every thread has work to the last.
        n = at < all.size() && all[order[at]]->size < static_cast<int64_t>(kBlock)
                ? std::clamp<size_t>((all.size() - at) / (static_cast<size_t>(threads) * 4), 1, kFewSmall)
                : 1;
      } while (!next.compare_exchange_weak(at, at + n));
      if (at >= all.size() || cancel.cancelled()) break;
      const size_t end = std::min(all.size(), at + n);
      ahead.assign(end - at, -1);
      if (end - at > 1 && install.isOpen())
        for (size_t k = at; k < end; ++k) {
          int fd = -1;
          if (folder.openFile(all[order[k]]->path, O_RDONLY, 0, fd) != 0) continue;  // opened again in its turn
          ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
          ahead[k - at] = fd;
        }
      bool over = false;
      for (size_t k = at; k < end; ++k) {
        const size_t i = order[k];
        const int fd = std::exchange(ahead[k - at], -1);
        if (over || cancel.cancelled()) {
          if (fd >= 0) ::close(fd);
          continue;
        }
        try {
          good[i] = check(*all[i], buf.data(), md5, folder, fd) ? 1 : 0;
        } catch (const std::exception& e) {
          std::lock_guard<std::mutex> lock(vm);
          if (!failure) failure = Failure{WriteError, e.what()};
        }
        if (good[i]) {
          std::lock_guard<std::mutex> lock(mu);
          res.chunks_done += static_cast<int64_t>(all[i]->chunks.size());
          res.bytes_done += all[i]->size;
        }
        std::lock_guard<std::mutex> lock(vm);
        if (++finished == all.size() || failure) wake.notify_all();
        over = failure.has_value();
      }
      if (over) break;
    }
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
