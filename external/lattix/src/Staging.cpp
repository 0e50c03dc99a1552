#include "Task.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace lattix::detail {

std::string_view Task::claimName(const char* key, const std::string& path, const char* suffix, const LattixTaken& taken,
                                 bool viewPath) {
  LattixNames& list = job.names(key);
  std::string_view* have = list.find(path);
  if (have && RootedFolder::validName(*have) && have->find('/') == std::string_view::npos) {
    const EntryKind k = staging.kind(*have);
    if (k == EntryKind::None || k == EntryKind::File) return *have;
  }
  const std::string base = md5Hex(path.data(), path.size());
  for (int n = 0;; ++n) {
    const std::string name = base + (n ? "-" + std::to_string(n) : std::string()) + suffix;
    if (!taken.count(name) && staging.kind(name) == EntryKind::None) {
      if (have) return *have = list.arena.add(name);
      return list.add(path, name, viewPath);
    }
  }
}

void Task::writeAt(const RootedFolder& dir, std::string_view name, int64_t offset, const char* data, int64_t size) {
  int fd = -1;
  if (const int err = dir.openFile(name, O_WRONLY, 0, fd))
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
    const ssize_t n = ::pwrite(fd, data + done, static_cast<size_t>(upTo - done), offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      ::close(fd);
      failWith(WriteError, "cannot write " + dir.describe(name) + ": " + std::strerror(err));
    }
    done += n;
  }
  if (::close(fd) != 0) failWith(WriteError, "cannot write " + dir.describe(name) + ": " + std::strerror(errno));
}

void Task::stage(const FileEntry& f) {
  const std::string_view name = stagedName(f);
  EntryInfo info;
  const bool kept = staging.stat(name, info) == 0 && info.kind == EntryKind::File &&
                    info.size == static_cast<uint64_t>(f.size);
  int fd = -1;
  if (const int err = staging.openFile(name, O_WRONLY | O_CREAT | (kept ? 0 : O_TRUNC), 0644, fd))
    failWith(WriteError, "cannot write " + staging.describe(name) + ": " + errorText(err));
  // A new file gets its size from its last byte; the chunks fill the rest.
  const char zero = 0;
  const bool sized = kept || f.size == 0 || ::pwrite(fd, &zero, 1, static_cast<off_t>(f.size - 1)) == 1;
  if (::close(fd) != 0 || !sized) failWith(WriteError, "cannot write " + staging.describe(name));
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
      if (whole && fromInstall) {  // no longer there whole: fetched
        mend(f);
        return;
      }
      failWith(BadChunk, "chunk " + c.id.hex() + " of " + f.path + " fails its check");
    }
    writeAt(staging, name, c.offset, data.data(), c.size);
    if (whole) md.add(data.data(), data.size());
  }
  cancelPoint();
  if (!whole) verifyStaged(f);
  else if (LattixId{md.raw16()} != f.md5) mend(f);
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
  }
  verifyStaged(f);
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
  onPool(work.size(), cfg.parallel, [&](size_t i) {
    if (checkedOnArrival(*work[i])) return;
    assemble(*work[i]);
  });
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
    }
    verifyStaged(f);
  }
  a.done = true;
}

}  // namespace lattix::detail
