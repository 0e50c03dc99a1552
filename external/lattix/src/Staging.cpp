#include "Task.h"

#include "Paths.h"
#include "nrplatform/Durable.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "nrplatform/Drives.h"

namespace lattix::detail {

std::string_view Task::claimName(const char* key, const std::string& path, const char* suffix, const LattixTaken& taken,
                                 bool viewPath) {
  LattixNames& list = job.names(key);
  std::string_view* have = list.find(path);
  if (have && isEngineName(path, *have, suffix) && ownStagedName(*have)) return *have;
  const std::string base = engineNameBase(path);
  for (int n = 0;; ++n) {
    const std::string name = base + (n ? "-" + std::to_string(n) : std::string()) + suffix;
    if (!taken.count(name) && staging.kind(name) == EntryKind::None) {
      if (have) return *have = list.arena.add(name);
      return list.add(path, name, viewPath);
    }
  }
}

bool Task::ownStagedName(std::string_view name) {
  const EntryKind k = staging.kind(name);
  if (k == EntryKind::None) return true;
  if (k != EntryKind::File) return false;  // a link or a folder: the name is passed over
  int fd = -1;
  if (staging.openFile(name, O_RDONLY, 0, fd) != 0) return false;
  struct stat st {};
  const bool single = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
  ::close(fd);
  // Another name of the file is elsewhere, or another user's file took the
  // name: this name goes (the other file stays as it is).
  return single || staging.removeFile(name) == 0;
}

void Task::writeAt(const RootedFolder& dir, std::string_view name, int64_t offset, const char* data, int64_t size) {
  int fd = -1;
  if (const int err = openOwnFile(dir, name, O_WRONLY, 0, fd))
    failWith(WriteError, "cannot write " + dir.describe(name) + ": " + errorText(err));
  int64_t done = 0;
  bool half = false;
  while (done < size) {
    if (!half && done >= size / 2) {
      half = true;
      faultPoint("chunk-write", cancel);
    }
    const int64_t upTo = half ? size : size / 2;
    if (upTo == done) continue;
    const int failed = writeFault("chunk-write");
    const ssize_t n = failed ? (errno = failed, -1) : ::pwrite(fd, data + done, static_cast<size_t>(upTo - done), offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      ::close(fd);
      failWith(WriteError, "cannot write " + dir.describe(name) + ": " + errorText(err));
    }
    done += n;
  }
  // On its way to disk now, so that the sync before the switch waits little.
  nr::platform::startWriteBack(fd, offset, size);
  if (::close(fd) != 0) failWith(WriteError, "cannot write " + dir.describe(name) + ": " + errorText(errno));
}

void Task::stage(const FileEntry& f) {
  const std::string_view name = stagedName(f);
  EntryInfo info;
  const bool kept = staging.stat(name, info) == 0 && info.kind == EntryKind::File &&
                    info.size == static_cast<uint64_t>(f.size);
  // A file not kept is made anew under the name, never written through.
  if (!kept && info.kind == EntryKind::File)
    if (const int err = staging.removeFile(name); err && err != ENOENT)
      failWith(WriteError, "cannot write " + staging.describe(name) + ": " + errorText(err));
  int fd = -1;
  if (const int err = openOwnFile(staging, name, O_WRONLY | (kept ? 0 : O_CREAT | O_EXCL), 0644, fd))
    failWith(WriteError, "cannot write " + staging.describe(name) + ": " + errorText(err));
  // The file's blocks are reserved whole, where the file system can (a
  // kept file keeps its bytes, its holes get blocks); elsewhere a new file
  // gets its size from its last byte. The chunks fill the rest.
  int err = 0;
  if (f.size > 0) {
    err = writeFault("stage-size");
    if (!err && ::fallocate(fd, 0, 0, static_cast<off_t>(f.size)) != 0) {
      err = errno;
      if (err == EOPNOTSUPP || err == ENOSYS) {
        err = 0;
        const char zero = 0;
        if (!kept && ::pwrite(fd, &zero, 1, static_cast<off_t>(f.size - 1)) != 1) err = errno ? errno : ENOSPC;
      }
    }
  }
  if (::close(fd) != 0 && !err) err = errno;
  if (err) failWith(WriteError, "cannot write " + staging.describe(name) + ": " + errorText(err));
}

void Task::checkRoom(const std::string& folder, int64_t bytes, const char* what) {
  if (bytes <= 0) return;
  nr::platform::VolumeSpace space;
  if (!nr::platform::volumeSpace(folder, &space)) return;  // not measured: the writes tell
  if (space.available >= bytes) return;
  failWith(WriteError, "not enough room in " + folder + " for " + what + ": " + std::to_string(bytes) +
                           " bytes needed, " + std::to_string(space.available) + " free");
}

void Task::releaseUnwritten(const BigVec<const FileEntry*>& work) {
  if (!staging.isOpen() || rangeFrom.empty()) return;
  constexpr int64_t kBlock = 4096;  // whole blocks only: a neighbour's bytes stay
  for (size_t i = 0; i < work.size(); ++i) {
    const FileEntry* f = work[i];
    if (i >= stagedHere.size() || !stagedHere[i] || stagedAt.empty() || stagedAt[fileNo(*f)] == kNone) continue;
    int fd = -1;
    if (openOwnFile(staging, stagedName(*f), O_WRONLY, 0, fd) != 0) continue;  // never staged (or not ours)
    int64_t from = -1, to = -1;
    auto give = [&] {
      if (from < 0) return;
      const int64_t a = (from + kBlock - 1) / kBlock * kBlock;
      const int64_t b = to >= f->size ? (to + kBlock - 1) / kBlock * kBlock : to / kBlock * kBlock;
      if (b > a) ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, a, b - a);
      from = to = -1;
    };
    for (const auto& c : f->chunks) {
      const uint32_t cn = chunkNo(c);
      const bool holds = rangeFrom[cn] == kStagedGood || (writtenChunk && writtenChunk[cn].load(std::memory_order_relaxed));
      if (holds) {
        give();
        continue;
      }
      if (from < 0) from = c.offset;
      to = c.offset + c.size;
    }
    give();
    ::close(fd);
  }
}

void Task::assemble(const FileEntry& f) {
  cancelPoint();
  const std::string_view name = stagedName(f);
  // Whole: the chunks lie end to end from 0, so the file's MD5 is taken as
  // they are written. An installed range was checked when it was found; a
  // change since is caught by the whole check.
  bool whole = f.chunks.size() > 1;
  int64_t end = 0;
  for (const auto& c : f.chunks) {
    whole = whole && c.offset == end;
    end = c.offset + c.size;
  }
  whole = whole && end == f.size;
  if (whole) faultPoint("assemble", cancel);
  Digest md;
  LattixText data;
  bool broken = false;  // a range of the installed file no longer there: the mend fetches it
  for (const auto& c : f.chunks) {
    const uint8_t from = rangeFrom[chunkNo(c)];
    if (from == kStagedGood || from == kFetched) {  // checked in place when the run began, or on arrival
      if (whole && readRange(staging, name, c.offset, c.size, data)) md.add(data.data(), data.size());
      else whole = false;
      continue;
    }
    const bool fromInstall = from == kFromInstall;
    if (fromInstall) readRange(install, f.path, c.offset, c.size, data);
    else readRange(chunk, blobName(c.id), 0, c.size, data);
    if (static_cast<int64_t>(data.size()) != c.size || ((!whole || !fromInstall) && md5Of(data.data(), data.size()) != c.id)) {
      if (!whole || !fromInstall) failWith(BadChunk, "chunk " + c.id.hex() + " of " + f.path + " fails its check");
      broken = true;
      countBuilt(f, c);
      continue;
    }
    writeAt(staging, name, c.offset, data.data(), c.size);
    markWritten(chunkNo(c));
    if (whole) md.add(data.data(), data.size());
    countBuilt(f, c);
    faultPoint("chunk-built", cancel);
  }
  cancelPoint();
  if (broken || (whole && LattixId{md.raw16()} != f.md5)) mend(f);
  else if (!whole) verifyStaged(f);
}

void Task::mend(const FileEntry& f) {
  const std::string_view name = stagedName(f);
  std::unique_ptr<Http> http;
  LattixText body;
  for (const auto& c : f.chunks) {
    cancelPoint();
    if (rangeHolds(staging, name, c.offset, c.size, c.id)) continue;
    if (!http) http = std::make_unique<Http>(cfg, req, cancel);
    if (!fetchOne(*http, c, body, true)) cancelPoint();
    writeAt(staging, name, c.offset, body.data(), c.size);
    markWritten(chunkNo(c));
  }
  verifyStaged(f);
}

void Task::countBuilt(const FileEntry& f, const ChunkRef& c) {
  const Depot* depot = nullptr;
  const std::less<const FileEntry*> before;
  for (const Depot& d : man->depots)
    if (!d.files.empty() && !before(&f, d.files.data()) && before(&f, d.files.data() + d.files.size())) depot = &d;
  std::lock_guard<std::mutex> lock(mu);
  ++res.chunks_done;
  res.bytes_done += c.size;
  for (DepotProgress& dp : res.depots)
    if (depot && dp.field == depot->field) ++dp.chunks_done;
}

void Task::verifyStaged(const FileEntry& f) {
  static const LattixId kEmptyMd5 = md5Of("", 0);
  bool good;
  if (f.chunks.empty()) good = f.md5 == kEmptyMd5;
  else if (f.chunks.size() == 1) good = f.chunks[0].id == f.md5;
  else good = fileHasMd5(staging, stagedName(f), f.md5, &cancel);
  cancelPoint();
  if (!good) failWith(BadChunk, "assembled " + f.path + " fails its check");
}

void Task::buildAll(const BigVec<const FileEntry*>& work) {
  onPool(
      work.size(), cfg.parallel,
      [&](size_t i) {
        if (checkedOnArrival(*work[i])) return;
        assemble(*work[i]);
      },
      true, "Progressing");
}

void Task::arrived(uint32_t file, Http& http) {
  auto it = arrivalOf.find(file);
  if (it == arrivalOf.end()) return;
  ArrivalCheck& a = arrivals[it->second];
  if (--a.left != 0) return;
  const FileEntry& f = *a.file;
  const std::string_view name = stagedNameOf(file);
  if (!fileHasMd5(staging, name, f.md5, &cancel)) {
    cancelPoint();
    LattixText body;  // not the caller's: it still holds the chunk it writes
    for (const auto& c : f.chunks) {
      if (rangeHolds(staging, name, c.offset, c.size, c.id)) continue;
      if (!fetchOne(http, c, body, true)) cancelPoint();
      writeAt(staging, name, c.offset, body.data(), c.size);
      markWritten(chunkNo(c));
    }
    verifyStaged(f);
  }
  a.done = true;
}

}  // namespace lattix::detail
