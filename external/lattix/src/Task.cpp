/*
 * Carries one request from its checks to its Result. run validates the request, locks the chunk
 * folder for the actions that write, dispatches, and turns standard exceptions into a status and
 * error code. The version and size queries fetch a manifest, from the kept copies or the server,
 * and compare it with the local state. The rest deletes the engine's own files and hands progress
 * snapshots to the caller.
 */
#include "Task.h"

#include "FolderLock.h"
#include "ManifestKeep.h"
#include "Paths.h"
#include "nrplatform/BoundedJson.h"
#include "nrplatform/PlainHttpHosts.h"

#include <cerrno>

namespace lattix::detail {

Result Task::run() {
  res.action = req.action;
  // The status follows the cancel flag and not the exception, so an error raised while a cancelled
  // task unwinds counts as cancelled; its code and message are cleared further down.
  auto fail = [&](int code, const std::string& msg) {
    res.status = cancel.cancelled() ? "Cancelled" : "Failed";
    res.error_code = code;
    res.error_msg = msg;
  };
  FolderLock held;  // kept to the end of the run: the next writer waits for it
  try {
    // Checked before the lock is taken, so a bad request fails at once and does not wait for
    // another writer.
    check();
    if (req.action == Download || req.action == Repair || req.action == DeleteDatabase || req.action == EndSwitch)
      held = FolderLock::take(req.chunk_dir, cancel);
    switch (req.action) {
      case FetchVersion: fetchVersion(); break;
      case FetchSize: fetchSize(); break;
      case Download: download(false); break;
      case Repair: download(true); break;
      case DeleteDatabase: deleteDatabase(); break;
      case EndSwitch: endCutOffSwitch(); break;
      default: failWith(BadRequest, "unknown action");
    }
    // A cancel that arrives after the work is done still ends as "Cancelled".
    res.status = cancel.cancelled() ? "Cancelled" : "Success";
  } catch (const Failure& f) {
    fail(f.code, f.msg);
  } catch (const json::exception& e) {
    // Only the engine's own documents are JSON values here.
    fail(DamagedDocument, std::string("a document of the engine cannot be read: ") + e.what());
  } catch (const std::bad_alloc&) {
    fail(WriteError, "out of memory");
  } catch (const std::exception& e) {
    fail(WriteError, e.what());
  }
  if (res.status == "Cancelled") {
    res.error_code = Ok;
    res.error_msg.clear();
  }
  // A depot that already succeeded keeps its status and the others take the run's: in a cancelled
  // run, one finished and one unfinished depot end as "Success" and "Cancelled".
  for (auto& d : res.depots)
    if (d.status != "Success") d.status = res.status == "Success" ? "Success" : res.status;
  return res;
}

void Task::check() {
  // A NUL would cut a folder short where the system reads it.
  for (const std::string* dir : {&req.install_dir, &req.chunk_dir, &req.staging_dir})
    if (dir->find('\0') != std::string::npos) failWith(BadRequest, "a folder holding a NUL");
  // Deleting needs only the chunk folder and ending a switch only the three folders, so both
  // return before the server, package and branch are asked for.
  if (req.action == DeleteDatabase) {
    if (req.chunk_dir.empty()) failWith(BadRequest, "no chunk_dir");
    return;
  }
  if (req.action == EndSwitch) {
    if (req.install_dir.empty() || req.chunk_dir.empty() || req.staging_dir.empty()) failWith(BadRequest, "missing folders");
    return;
  }
  if (cfg.server.empty()) failWith(BadRequest, "the engine has no content server");
  if (!safeSegment(req.package_id) || !safeSegment(req.branch)) failWith(UnknownBranch, "bad package id or branch");
  if (req.install_dir.empty() || req.chunk_dir.empty() || req.staging_dir.empty()) failWith(BadRequest, "missing folders");
  // An empty digest is allowed and means none was given; upper-case hex passes because it is
  // lowered first.
  if (!req.manifest_sha256.empty() && !isHex(lowerAscii(req.manifest_sha256), 64))
    failWith(BadRequest, "manifest_sha256 is not a SHA-256 digest");
  if (!req.kept_manifest_sha256.empty() && !isHex(lowerAscii(req.kept_manifest_sha256), 64))
    failWith(BadRequest, "kept_manifest_sha256 is not a SHA-256 digest");
}

bool Task::authenticTransport() const {
  const std::string scheme = lowerAscii(cfg.server.substr(0, cfg.server.find("://")));
  return scheme == "https" || (scheme == "http" && nr::platform::plainHttpHostTrusted(cfg.server));
}

void Task::checkAuthentic() const {
  // A required digest makes up for plain HTTP because fetchManifest compares the body with it.
  // kept_manifest_sha256 does not count here, since a downloaded body is never compared with it.
  if (authenticTransport() || !req.manifest_sha256.empty()) return;
  failWith(NotAuthentic, "the manifest would come over plain HTTP from " + cfg.server +
                             ", a host not listed in " + nr::platform::plainHttpHostsFile() + ", without a digest");
}

// The copy kept of an earlier task of the job when the request names it
// (and it is still held), else the server's answer.
Manifest Task::fetchManifest() {
  checkAuthentic();
  const std::string path = manifestPath(req.package_id, req.branch, req.password);
  const std::vector<std::string> own = ownFolders();
  const std::string key = manifestKeepKey(cfg.server, path, req.token, own);
  // The required digest wins over the kept one. The kept one only picks an earlier copy: when that
  // copy is gone, the server's answer is taken even if its digest differs, and the result carries
  // the new digest. With neither given, kept copies are not looked at.
  const std::string wanted = lowerAscii(!req.manifest_sha256.empty() ? req.manifest_sha256 : req.kept_manifest_sha256);
  if (Manifest m; !wanted.empty() && keptManifest(key, wanted, &m)) {
    res.build_id = m.build_id;
    res.server_version = m.version;
    res.manifest_sha256 = wanted;
    return m;
  }
  LattixText body = fetchManifestText(path);
  const std::string digest = sha256Hex(body);
  // Compared before parsing, so a body with the wrong digest is neither parsed nor kept.
  if (!req.manifest_sha256.empty() && digest != lowerAscii(req.manifest_sha256))
    failWith(NotAuthentic, "the manifest does not match its digest");
  Manifest m = parseManifest(body, own);
  releaseAll(body);  // not held beside the manifest's kept form
  keepManifest(key, digest, m);
  res.build_id = m.build_id;
  res.server_version = m.version;
  res.manifest_sha256 = digest;
  return m;
}

LattixText Task::fetchManifestText(const std::string& path) {
  Http http{cfg, req, cancel};
  LattixText body;
  std::string why;
  using Clock = std::chrono::steady_clock;
  // A limit of zero or less becomes 1 ms. The deadline is shared by all attempts and does not
  // start again with each.
  const auto limit = std::chrono::milliseconds(std::max(1, cfg.manifestTimeLimitMs));
  const auto deadline = Clock::now() + limit;
  for (int attempt = 0;; ++attempt) {
    // Rounded up: the transfer's own limit ends at the deadline, not before.
    const long left = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now() + std::chrono::microseconds(999)).count());
    // With 0.4 ms to go, 0.4 + 0.999 is cut to 1 and one more request is made. At the deadline the
    // value is 0, later it may be negative, and no request starts.
    if (left > 0 && http.get(path, body, &why, kMaxManifestBytes, BadManifest, nullptr, left))
      break;
    cancelPoint();
    // Tested before the retry count, so running out of time is reported as such even on the last
    // attempt.
    if (Clock::now() >= deadline)
      failWith(Network, "the manifest did not arrive within " + std::to_string(limit.count()) + " ms (" + why + ")");
    // Attempts count from 0, so `retries` of 2 allows three requests.
    if (attempt >= cfg.retries) failWith(Network, why);
  }
  return body;
}

std::vector<std::string> Task::fields() const {
  std::vector<std::string> f;
  // Repeats are dropped and the first-seen order stays: "game", "audio", "game" gives "game",
  // "audio". An empty request means "game".
  for (const auto& field : req.matching_fields)
    if (std::find(f.begin(), f.end(), field) == f.end()) f.push_back(field);
  if (f.empty()) f.push_back("game");
  return f;
}

// The pointers lead into `m.depots`, so the manifest must outlive the list. Depots come in the
// order of the requested fields; a field no depot has adds nothing.
std::vector<const Depot*> Task::selected(const Manifest& m) {
  std::vector<const Depot*> out;
  for (const auto& f : fields())
    for (const auto& d : m.depots)
      if (d.field == f) out.push_back(&d);
  return out;
}

void Task::fillVersions(const Manifest& m) {
  const json& local = req.pre_download ? state.object("predownload") : state.doc;
  res.local_version = nr::platform::JsonFields(local).text("game_version");
  // Only an ordinary query falls back on the version the caller named; for a pre-download an empty
  // version is left to stand.
  if (res.local_version.empty() && !req.pre_download) res.local_version = req.current_version;
  // The key is tested first because operator[] on a const json object must not be used with a
  // missing key.
  if (local.contains("depots") && local["depots"].is_object())
    for (const auto& [k, v] : local["depots"].items())
      if (v.is_string()) res.local_depots[k] = v.get<std::string>();
  for (const Depot* d : selected(m)) res.server_depots[d->field] = d->version;
}

// True only when version, build, branch and package all match and every selected depot is recorded
// at the manifest's version. Depots recorded but not selected do not matter.
bool Task::stateIsBuild(const Manifest& m) {
  nr::platform::JsonFields fields(state.doc);
  if (fields.text("game_version") != m.version || fields.text("build_id") != m.build_id ||
      fields.text("branch") != req.branch || fields.text("package_id") != req.package_id || fields.damaged())
    return false;
  const json& depots = state.object("depots");
  for (const Depot* d : selected(m)) {
    auto it = depots.find(d->field);
    if (it == depots.end() || !it->is_string() || it->get<std::string>() != d->version) return false;
  }
  return true;
}

std::string Task::installedMd5(const std::string& p) {
  auto it = state.files.find(p);
  return it != state.files.end() ? it->second.md5Text() : std::string();
}

bool Task::installedAs(const std::string& p, const LattixId& md5) const {
  auto it = state.files.find(p);
  // hasMd5 is tested first, since the digest bytes of a record without one mean nothing.
  return it != state.files.end() && it->second.hasMd5 && it->second.md5 == md5.b;
}

void Task::fetchVersion() {
  const Manifest m = fetchManifest();
  // Must come before fillVersions, which reads the local state.
  openForReading();
  fillVersions(m);
}

void Task::fetchSize() {
  const Manifest m = fetchManifest();
  openForReading();
  // Each chunk once (its first place counts): the chunks of the files to
  // build by id, in a table of the engine's room, not in nodes of malloc's
  // heap that would stay there after the query.
  BigVec<uint32_t> chunks;
  for (const FileEntry* f : stale(m, false)) {
    if (!req.pre_download) res.uncompressed_bytes += f->size;
    // The index is the chunk's distance from the start of `m.chunks`, which holds only because a
    // file's chunks are a view into that table.
    for (const auto& c : f->chunks) chunks.push_back(static_cast<uint32_t>(&c - m.chunks.data()));
  }
  // Equal ids sort by index, so the first place leads its group. Places 2 and 7 with one id and 5
  // with a higher one sort as 2, 7, 5; the loop below then skips 7.
  std::sort(chunks.begin(), chunks.end(), [&](uint32_t a, uint32_t b) {
    return m.chunks[a].id < m.chunks[b].id || (m.chunks[a].id == m.chunks[b].id && a < b);
  });
  for (size_t i = 0; i < chunks.size(); ++i) {
    const ChunkRef& c = m.chunks[chunks[i]];
    if (i > 0 && m.chunks[chunks[i - 1]].id == c.id) continue;
    if (!blobSized(c.id, c.size)) {
      res.compressed_bytes += c.size;
      // A pre-download stores the chunks as they come, so the room it needs is their compressed
      // size; otherwise it is the full size of the files to build, added above.
      if (req.pre_download) res.uncompressed_bytes += c.size;
    }
  }
}

void Task::deleteDatabase() {
  ownFolders();
  int err = 0;
  install = RootedFolder::open(req.install_dir, &err, false);
  chunk = openOwn(chunkIn, req.chunk_dir, false, nullptr);
  // No chunk folder means nothing to delete and counts as success, but a link in its place is
  // reported as a failure.
  if (!chunk.isOpen()) {
    EntryInfo info;
    if (!chunkIn.empty() && install.isOpen() && install.stat(chunkIn, info) == 0 && info.kind == EntryKind::Link)
      failWith(WriteError, "the chunk folder is a link: " + req.chunk_dir);
    return;  // nothing of ours there
  }
  sweepTemporaries();
  state.load(chunk, true);
  job.load(chunk, true);
  // Here only the blobs and the "predownload" section go; the rest of the state, the job and the
  // staging folder stay.
  if (req.pre_download) {
    if (!state.find("blobs") && !state.find("predownload")) return;
    dropBlobs({}, std::string());
    state.doc.erase("predownload");
    state.save(chunk);
    return;
  }
  dropBlobs({}, std::string());
  staging = openOwn(stagingIn, req.staging_dir, false, nullptr);
  if (staging.isOpen()) {
    // The staged names are gathered before the loop below deletes the documents.
    for (const auto& name : jobNames()) staging.removeFile(name);
    removeStagingIfOurs();
  }
  if (const std::string making = stagingMaking(); !making.empty() && install.isOpen()) install.removeEmptyFolder(making);
  // The documents, and those the engine set aside as damaged.
  OwnDoc& list = installedList;
  for (OwnDoc* d : {&job, &state, &list})
    for (const std::string& name : {std::string(d->name), std::string(d->name) + ".bad"}) {
      const int e = chunk.removeFile(name);
      // A document that is not there is fine; any other error stops the deletion, and files
      // already removed stay removed.
      if (e && e != ENOENT) failWith(WriteError, "cannot delete " + chunk.describe(name) + ": " + errorText(e));
    }
  if (!chunkIn.empty()) {
    EntryInfo info;
    if (install.stat(chunkIn, info) == 0 && madeByUs("chunk", info)) install.removeEmptyFolder(chunkIn);
  }
}

void Task::report(const std::string& status, bool force) {
  const auto now = std::chrono::steady_clock::now();
  // A report held back by the interval leaves `res.status` unchanged too; a forced one goes out at
  // once and restarts the interval.
  if (!force && now - lastReport < std::chrono::milliseconds(progressIntervalMs())) return;
  lastReport = now;
  Result snap;
  {
    std::lock_guard<std::mutex> lock(mu);
    res.status = status;
    snap = res;
  }
  // Called on a copy and after the lock is released, so a slow callback does not hold up threads
  // that need `mu`.
  if (progress) progress(snap);
}

}  // namespace lattix::detail
