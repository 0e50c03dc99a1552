#include "Task.h"
#include "nrplatform/BoundedJson.h"

#include "Paths.h"

#include <cerrno>

namespace lattix::detail {

namespace {

// The installed lists this process wrote with every file of a build (a
// download's switch), by chunk folder: the repair of the same job that
// follows finds the list as written and need not read it to know that it
// holds the build. Taken only while the file has the identity it had.
struct ListedBuild {
  uint64_t dev = 0, ino = 0;
  LattixStamp list;
  std::string digest;
  std::vector<std::string> fields;
};
std::mutex& listedMutex() {
  static auto* m = new std::mutex;  // never destroyed: tasks may end after static destruction began
  return *m;
}
std::vector<ListedBuild>& listedBuilds() {
  static auto* v = new std::vector<ListedBuild>;
  return *v;
}

// Dotted versions compared part by part, numbers as numbers ("2.10" after
// "2.9"); a part that is no number is compared as text.
int compareVersions(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    const size_t ie = std::min(a.find('.', i), a.size()), je = std::min(b.find('.', j), b.size());
    const std::string x = i < a.size() ? a.substr(i, ie - i) : "0", y = j < b.size() ? b.substr(j, je - j) : "0";
    const bool nx = !x.empty() && std::all_of(x.begin(), x.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool ny = !y.empty() && std::all_of(y.begin(), y.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (nx && ny) {
      const std::string xs = x.substr(std::min(x.find_first_not_of('0'), x.size()));
      const std::string ys = y.substr(std::min(y.find_first_not_of('0'), y.size()));
      if (xs.size() != ys.size()) return xs.size() < ys.size() ? -1 : 1;
      if (xs != ys) return xs < ys ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
    i = ie + 1;
    j = je + 1;
  }
  return 0;
}

}  // namespace

void Task::loadInstalled() {
  if (installedRead) return;
  installedRead = true;
  const OwnDoc::Found found = chunk.isOpen() ? installedList.load(chunk, true) : OwnDoc::Found::None;
  noteDamaged(installedList, found);
  if (found == OwnDoc::Found::Taken) return;
  // No list kept: the state's records of an engine that kept none.
  for (const auto& [path, rec] : state.files)
    if (rec.hasMd5) installedList.files[path] = LattixMove{{}, {}, rec.md5, rec.size, 0}.record();
}

bool Task::isGameFile(const std::string& p, bool pathSuffices, const LattixId* wanted) {
  loadInstalled();
  const auto it = installedList.files.find(p);
  const bool listed = it != installedList.files.end() && it->second.hasMd5;
  if (listed && pathSuffices) return true;
  if (listed) {
    LattixId md5;
    md5.b = it->second.md5;
    if (fileHasMd5(install, p, md5, &cancel)) return true;
  }
  if (const auto r = recoveredFiles.find(p); r != recoveredFiles.end() && fileHasMd5(install, p, r->second, &cancel))
    return true;
  return wanted && fileHasMd5(install, p, *wanted, &cancel);
}

void Task::recoverInstalled(const Manifest& offered) {
  loadInstalled();
  const std::string& version = req.current_version;
  if (req.pre_download || !installedList.files.empty() || version.empty()) return;
  const auto take = [this](const Manifest& m) {
    for (const Depot* d : selected(m))
      for (const FileEntry& f : d->files) recoveredFiles.emplace(f.path, f.md5);
  };
  if (version == offered.version) {
    take(offered);
    return;
  }
  const std::string path = manifestOfVersionPath(req.package_id, req.branch, req.password, version);
  // Only a transport that authenticates it: a request's digest names the
  // latest manifest alone.
  if (path.empty() || !authenticTransport()) return;
  try {
    const LattixText body = fetchManifestText(path);
    const Manifest m = parseManifest(body, ownFolders());
    if (m.version == version) take(m);
  } catch (const Failure&) {
    if (cancel.cancelled()) throw;
    // Not to be had: the files are told by the version offered alone.
  }
}

void Task::refuseUserFile(const std::string& p) {
  failWith(UserFileInTheWay, "a file of the user's is in the way of the new build: " + install.describe(p));
}

void Task::listSwitched(const json& sw, const BigVec<LattixMove>& moves, const BigVec<uint8_t>& there,
                        const Manifest* build) {
  loadInstalled();
  for (const auto& p : sw.at("clears")) installedList.files.erase(p.get<std::string>());
  for (size_t i = 0; i < moves.size(); ++i)
    if (there[i]) installedList.files[std::string(moves[i].to)] = moves[i].record();
  if (build) addBuild(*build);
  installedList.save(chunk);
  listedBuild = build != nullptr;
  const EntryInfo folder = chunk.identity();
  std::lock_guard<std::mutex> lock(listedMutex());
  auto& table = listedBuilds();
  table.erase(std::remove_if(table.begin(), table.end(),
                             [&](const ListedBuild& e) { return e.dev == folder.device && e.ino == folder.inode; }),
              table.end());
  if (!build || res.manifest_sha256.empty()) return;
  // The file under the name must be the one written (the rename gave it
  // another change time, nothing else), kept once a change from now on
  // would give it another.
  const LattixStamp& written = installedList.lastWritten;
  const LattixStamp placed = fileStamp(chunk, installedList.name);
  if (!written.ok || !placed.ok || placed.dev != written.dev || placed.ino != written.ino || placed.size != written.size ||
      placed.mtimeS != written.mtimeS || placed.mtimeNs != written.mtimeNs)
    return;
  waitPastChangeTime(placed.changed());
  if (table.size() >= 8) table.erase(table.begin());
  table.push_back({folder.device, folder.inode, placed, res.manifest_sha256, fields()});
}

bool Task::addBuild(const Manifest& m) {
  bool changed = false;
  for (const Depot* d : selected(m))
    for (const auto& f : d->files) {
      LattixStateFile& rec = installedList.files[f.path];
      if (rec.hasMd5 && rec.md5 == f.md5.b && rec.hasSize && rec.size == f.size) continue;
      rec = LattixMove{{}, {}, f.md5.b, f.size, 0}.record();
      changed = true;
    }
  return changed;
}

bool Task::listedByThisProcess() {
  if (installedRead || !chunk.isOpen() || res.manifest_sha256.empty()) return false;
  const EntryInfo folder = chunk.identity();
  const LattixStamp now = fileStamp(chunk, installedList.name);
  std::lock_guard<std::mutex> lock(listedMutex());
  for (const ListedBuild& e : listedBuilds())
    if (e.dev == folder.device && e.ino == folder.inode && now.ok && e.list == now && e.digest == res.manifest_sha256 &&
        e.fields == fields())
      return true;
  return false;
}

void Task::listBuild(const Manifest& m) {
  if (listedBuild) return;  // with the switch
  if (listedByThisProcess()) return;
  loadInstalled();
  const bool changed = addBuild(m);
  if (changed || !chunk.isOpen() || chunk.kind(installedList.name) != EntryKind::File) installedList.save(chunk);
}

void Task::dropStaleBlobs(const Manifest& installed) {
  const json* pre = state.find("predownload");
  // A pre-download killed before its record was written names its version with its blobs.
  const json* blobs = state.find("blobs");
  std::string pending = pre ? nr::platform::JsonFields(*pre).text("game_version") : std::string();
  if (pending.empty() && blobs) pending = nr::platform::JsonFields(*blobs).text("version");
  if ((blobs || pre) && (pending.empty() || compareVersions(pending, installed.version) <= 0)) {
    // The pre-download recorded is installed or passed over: none of its blobs is needed.
    dropBlobs({}, std::string());
    state.doc.erase("predownload");
    state.save(chunk);
  }
}

}  // namespace lattix::detail
