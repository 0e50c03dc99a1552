#include "Task.h"

#include "Paths.h"
#include "nrplatform/BoundedJson.h"

#include <cerrno>
#include <deque>
#include <unordered_set>

namespace lattix::detail {

void Task::planConflicts(const BigVec<const FileEntry*>& work, const BigVec<const std::string*>& newPaths,
                         json& clears, json& folders, BigVec<EntryKind>* placeKinds, BigVec<PlaceSeen>* placesSeen) {
  // What lies at each new file's place, looked at side by side (the folders
  // on the way below, once each).
  BigVec<EntryKind> place(work.size(), EntryKind::None);
  BigVec<int> placeErr(work.size(), 0);
  BigVec<PlaceSeen> found(placesSeen ? work.size() : 0);
  onPool(work.size(), verifyThreads(), [&](size_t i) {
    EntryInfo info;
    placeErr[i] = install.stat(work[i]->path, info);
    place[i] = info.kind;  // none when the look failed
    if (placesSeen && info.kind == EntryKind::File) found[i] = placeSeen(info);
  }, false);
  std::set<std::string> seen;
  auto isNew = [&](const std::string& p) {
    return std::binary_search(newPaths.begin(), newPaths.end(), &p,
                              [](const std::string* a, const std::string* b) { return *a < *b; });
  };
  // A file in the way of a new path goes aside only when it is the game's by
  // the installed list, its bytes too.
  auto ours = [&](const std::string& p) { return !isNew(p) && isGameFile(p, false, nullptr); };
  auto clearFile = [&](const std::string& p) {
    if (seen.insert(p).second) clears.push_back(p);
  };
  // Every file and folder below `dir` must be the old build's.
  std::function<void(const std::string&)> clearFolder = [&](const std::string& dir) {
    std::vector<nr::platform::FolderEntry> entries;
    if (const int err = install.list(dir, entries))
      failWith(WriteError, "cannot read " + install.describe(dir) + ": " + errorText(err));
    for (const auto& e : entries) {
      const std::string p = dir + "/" + e.name;
      if (e.kind == EntryKind::File && ours(p)) clearFile(p);
      else if (e.kind == EntryKind::File) refuseUserFile(p);
      else if (e.kind == EntryKind::Folder) clearFolder(p);
      else failWith(WriteError, "target is a link or a folder holding other files: " + install.describe(dir));
    }
    if (seen.insert(dir + "/").second) folders.push_back(dir);
  };
  // The folders on the way to a path, each looked at once a plan: a
  // folder there, none there, or the game's file set aside in its place.
  enum class Way : uint8_t { Folder, None, Cleared };
  std::unordered_map<std::string, Way> way;
  for (size_t i = 0; i < work.size(); ++i) {
    const FileEntry* f = work[i];
    for (size_t slash = f->path.find('/'); slash != std::string::npos; slash = f->path.find('/', slash + 1)) {
      const std::string q = f->path.substr(0, slash);
      if (auto it = way.find(q); it != way.end()) {
        if (it->second == Way::Folder) continue;
        break;
      }
      EntryInfo info;
      if (const int err = install.stat(q, info))
        failWith(WriteError, "cannot use " + install.describe(q) + ": " + errorText(err));
      if (info.kind == EntryKind::None) {
        way.emplace(q, Way::None);
        break;
      }
      if (info.kind == EntryKind::Folder) {
        way.emplace(q, Way::Folder);
        continue;
      }
      if (info.kind == EntryKind::File && ours(q)) {
        clearFile(q);
        way.emplace(q, Way::Cleared);
        break;
      }
      if (info.kind == EntryKind::File) refuseUserFile(q);
      failWith(WriteError, "not a folder: " + install.describe(q));
    }
    const EntryKind kind = place[i];
    if (const int err = placeErr[i])
      if (err != ENOTDIR) failWith(WriteError, "cannot use " + install.describe(f->path) + ": " + errorText(err));
    if (kind == EntryKind::Folder) clearFolder(f->path);
    else if (kind == EntryKind::File && !isGameFile(f->path, true, &f->md5)) refuseUserFile(f->path);
    else if (kind == EntryKind::Link || kind == EntryKind::Other)
      failWith(WriteError, "target is a link or a folder: " + install.describe(f->path));
  }
  if (placeKinds) *placeKinds = std::move(place);
  if (placesSeen) *placesSeen = std::move(found);
  // Deepest folders first.
  std::vector<std::string> list = folders.get<std::vector<std::string>>();
  std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  folders = list;
}

void Task::rollBack(BigVec<Undo>& undo) {
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    switch (it->kind) {
      case Undo::Moved: install.renameTo(it->a, staging, it->b, false); break;       // new file back to staging
      case Undo::BackedUp: staging.renameTo(it->b, install, it->a, false); break;    // old file back into place
      case Undo::Exchanged: staging.exchange(it->b, install, it->a); break;          // both back
      case Undo::RemovedFolder: install.makeFolder(it->a); break;
      case Undo::MadeFolder: install.removeEmptyFolder(it->a); break;
    }
  }
}

void Task::makeDurable(const char* what) {
  const RootedFolder& on = volume();
  if (!on.isOpen()) return;
  if (const int err = on.syncVolume())
    failWith(WriteError, std::string("cannot make ") + what + " durable on " + on.path() + ": " + errorText(err));
}

void Task::runSwitch(const json& sw, const BigVec<LattixMove>& moves, bool undoOnFailure,
                     const BigVec<PlaceSeen>* planned) {
  BigVec<Undo> undo;
  undo.reserve(moves.size());
  std::deque<std::string> madeFolders;    // what the Undo of a folder made views
  std::unordered_set<std::string> ready;  // folders made or found by this switch
  try {
    auto backup = [&](std::string_view path, std::string_view name) {
      if (install.kind(path) != EntryKind::File) return;
      if (const int err = install.renameTo(path, staging, name, true))
        failWith(WriteError, "cannot move " + install.describe(path) + " aside: " + errorText(err));
      undo.push_back({Undo::BackedUp, path, name});
    };
    const LattixNames& backups = job.names("backups");
    // A switch resumed from its record: what it would set aside or replace
    // must be the game's (a record names paths, the installed list says
    // whose the files there are).
    const bool resumed = !undoOnFailure;
    // What the plan set aside is looked at again: still the game's by the
    // installed list and its bytes.
    for (const auto& p : sw.at("clears")) {
      const std::string& path = p.get_ref<const std::string&>();
      if (install.kind(path) == EntryKind::File && !isGameFile(path, false, nullptr)) refuseUserFile(path);
      if (const std::string_view* name = backups.find(path)) backup(path, *name);
    }
    // A place that no longer holds what the plan saw there: a file came
    // since, or another took the game's file's place.
    const auto changedSincePlan = [&](std::string_view to) {
      failWith(UserFileInTheWay, "a file came where the new build puts one since the switch was planned: " +
                                     install.describe(to) + "; the switch is undone and the file kept");
    };
    for (const auto& p : sw.at("folders")) {
      const std::string& dir = p.get_ref<const std::string&>();
      if (install.kind(dir) != EntryKind::Folder) continue;
      if (const int err = install.removeEmptyFolder(dir))
        failWith(WriteError, "cannot clear the way at " + install.describe(dir) + ": " + errorText(err));
      undo.push_back({Undo::RemovedFolder, dir, std::string_view()});
    }
    // One move after another: renames across folders take the file
    // system's rename lock, side by side they only wait on each other. A
    // file that replaces an installed one swaps places with it in one step
    // (the old file then lies under the staged name until it is removed);
    // where the file system cannot swap, the old file is set aside first.
    bool canSwap = true;
    for (size_t i = 0; i < moves.size(); ++i) {
      const LattixMove& mv = moves[i];
      const std::string_view from = mv.from;
      const std::string_view to = mv.to;
      LattixId md5;
      md5.b = mv.md5;
      // Moved by an earlier run: the staged file is no longer under its
      // name (the old file it swapped with may be). One of another inode
      // than the record's (a copy of the folder put back) is the new file
      // only when it holds the new bytes.
      EntryInfo staged;
      if (staging.stat(from, staged) != 0 || staged.kind != EntryKind::File) continue;
      if (mv.ino && staged.inode != mv.ino && !fileHasMd5(staging, from, md5, &cancel)) continue;
      if (resumed && install.kind(to) == EntryKind::File) {
        if (!isGameFile(std::string(to), true, &md5)) refuseUserFile(std::string(to));
      }
      faultPoint("file-move", cancel);
      const PlaceSeen was = planned && i < planned->size() ? (*planned)[i] : PlaceSeen();
      if (planned) {
        EntryInfo now;
        install.stat(to, now);
        const bool same = was.ino ? now.kind == EntryKind::File && placeSeen(now).ino == was.ino &&
                                        placeSeen(now).changed == was.changed
                                  : now.kind == EntryKind::None;
        if (!same) changedSincePlan(to);
      }
      if (const std::string dir = parentOf(to); !dir.empty() && ready.insert(dir).second) {
        std::vector<std::string> made;
        const int err = install.makeFolders(dir, &made);
        for (auto& d : made) {
          madeFolders.push_back(std::move(d));
          undo.push_back({Undo::MadeFolder, madeFolders.back(), std::string_view()});
        }
        if (err) failWith(WriteError, "cannot make " + install.describe(dir) + ": " + errorText(err));
      }
      if (const int err = writeFault("file-move"))
        failWith(WriteError, "cannot move " + std::string(to) + " into place: " + errorText(err));
      const std::string_view* name = backups.find(to);
      if (name && mv.ino && canSwap) {
        int err = writeFault("file-swap");
        if (!err) err = staging.exchange(from, install, to);
        if (!err) {
          undo.push_back({Undo::Exchanged, to, from});
          // What went aside is the file the plan saw (no other took its
          // place in the meantime).
          EntryInfo aside;
          if (was.ino && (staging.stat(from, aside) != 0 || aside.inode != was.ino)) changedSincePlan(to);
          continue;
        }
        if (err == EINVAL) canSwap = false;  // the file system cannot swap: one move after the other
        else if (err != ENOENT) failWith(WriteError, "cannot move " + std::string(to) + " into place: " + errorText(err));
      }
      if (name) backup(to, *name);
      // A planned place is free now: a file that comes meanwhile is never
      // written over.
      if (const int err = staging.renameTo(from, install, to, !planned)) {
        if (planned && err == EEXIST) changedSincePlan(to);
        failWith(WriteError, "cannot move " + std::string(to) + " into place: " + errorText(err));
      }
      undo.push_back({Undo::Moved, to, from});
    }
  } catch (const Failure&) {
    if (undoOnFailure) {
      rollBack(undo);
      // The moves back are on disk before the record says there is no
      // switch; while they may not be, the record stays for the next task.
      if (!install.isOpen() || install.syncVolume() == 0) {
        job.dropSwitch();
        job.save(chunk);
      }
    }
    throw;
  }
}

void Task::finishSwitch(const json& sw, const BigVec<LattixMove>& moves, const BigVec<LattixStamp>* staged,
                        const Manifest* build) {
  const bool stamp = staged != nullptr;
  // Bit 1: the file is in place; bit 2: nothing is left under its staged
  // name (no old file it swapped with). The tables are made here; the pools
  // only write into them (nothing of a pool's own outlives it).
  BigVec<uint8_t> there(moves.size(), 0);
  onPool(moves.size(), verifyThreads(), [&](size_t i) {
    const LattixMove& mv = moves[i];
    EntryInfo info;
    there[i] = install.stat(mv.to, info) == 0 && info.kind == EntryKind::File &&
               info.size == static_cast<uint64_t>(mv.size);
    // The staged file moved there, by its inode; any other file there (a
    // copy put back, an older engine's move) by its bytes.
    if (there[i] && !(mv.ino && info.inode == mv.ino)) {
      LattixId md5;
      md5.b = mv.md5;
      there[i] = fileHasMd5(install, mv.to, md5, &cancel);
    }
    if (there[i] && stamp && staging.kind(mv.from) == EntryKind::None) there[i] |= 2;
  });
  // The installed list first (it is written before the state that names
  // the build), and let go before the state's records are made: the two
  // are not held at once.
  listSwitched(sw, moves, there, build);
  installedList.reset();
  installedRead = false;
  LattixStateFiles& files = state.files;
  for (const auto& p : sw.at("clears")) files.erase(p.get<std::string>());
  BigVec<LattixStateFile*> recs(moves.size(), nullptr);
  for (size_t i = 0; i < moves.size(); ++i) {
    if (there[i]) recs[i] = &(files[std::string(moves[i].to)] = moves[i].record());
    else files.erase(std::string(moves[i].to));
  }
  // Each file's identity as it lies in place, taken once the list is let
  // go, and trusted only while it is the staged file's as it was before its
  // move (one changed since, or no longer there, gets none: the repair
  // reads it).
  if (stamp)
    onPool(moves.size(), verifyThreads(), [&](size_t i) {
      if (!recs[i] || i >= staged->size()) return;
      const LattixStamp s = fileStamp(install, moves[i].to);
      const LattixStamp& before = (*staged)[i];
      if (s.ok && before.ok && s.size == moves[i].size && s.dev == before.dev && s.ino == before.ino &&
          s.size == before.size && s.mtimeS == before.mtimeS && s.mtimeNs == before.mtimeNs)
        recs[i]->built = s;
    });
  int64_t lastChange = 0;
  BigVec<std::string_view> moved;  // staged names now empty (views of `moves`)
  for (size_t i = 0; i < moves.size(); ++i) {
    if (!recs[i]) continue;
    if (there[i] & 2) moved.push_back(moves[i].from);
    if (recs[i]->built.ok) lastChange = std::max(lastChange, recs[i]->built.changed());
  }
  releaseAll(recs, there);
  // The moves are done with (`moved` views the job's names): a planned
  // switch's go before the state is written.
  if (&moves == &job.moves) job.moves = BigVec<LattixMove>();
  if (lastChange) waitPastChangeTime(lastChange);
  std::sort(moved.begin(), moved.end());
  // The moves and the folders they changed are on disk before the state
  // names the new build.
  makeDurable("the switched files");
  for (const char* key : {"game_version", "build_id", "branch", "package_id"}) state.doc[key] = sw.at(key);
  for (const auto& [k, v] : sw.at("depots").items()) state.object("depots")[k] = v;
  if (const json* own = job.find("own"))
    for (const auto& [k, v] : own->items()) state.object("own")[k] = v;
  state.save(chunk);
  job.dropSwitch();
  job.save(chunk);
  cleanUpStaging(&moved);
}

bool Task::undoSwitch(const json& sw, const BigVec<LattixMove>& moves) {
  if (!staging.isOpen()) staging = openOwn(stagingIn, req.staging_dir, false, nullptr);
  if (!staging.isOpen()) return false;
  bool whole = true;
  auto step = [&](int err) { whole = whole && err == 0; };
  const LattixNames& backups = job.names("backups");
  // A move done: its staged file is gone and a file of its size is in place
  // (the old file of that path, if any, was set aside first).
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    if (it->ino) {
      // Done when the staged file is in place (by its inode, or a copy of
      // it by its bytes while the staged name holds other bytes); the old
      // file it swapped with, if any, lies under the staged name.
      EntryInfo in, left;
      if (install.stat(it->to, in) != 0 || in.kind != EntryKind::File) continue;
      if (in.inode != it->ino) {
        LattixId md5;
        md5.b = it->md5;
        if (!fileHasMd5(install, it->to, md5, &cancel) ||
            (staging.kind(it->from) == EntryKind::File && fileHasMd5(staging, it->from, md5, &cancel)))
          continue;
      }
      if (staging.stat(it->from, left) == 0 && left.kind == EntryKind::File) step(staging.exchange(it->from, install, it->to));
      else step(install.renameTo(it->to, staging, it->from, false));
      continue;
    }
    if (staging.kind(it->from) != EntryKind::None) continue;
    EntryInfo info;
    if (install.stat(it->to, info) != 0 || info.kind != EntryKind::File || info.size != static_cast<uint64_t>(it->size))
      continue;
    const std::string_view* aside = backups.find(it->to);
    if (aside && staging.kind(*aside) != EntryKind::File) continue;  // the old file was never set aside: it is in place
    step(install.renameTo(it->to, staging, it->from, false));
  }
  // The folders that made way for new files, shallowest first.
  const json& folders = sw.at("folders");
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    const std::string& dir = it->get_ref<const std::string&>();
    if (install.kind(dir) == EntryKind::None) step(install.makeFolders(dir));
  }
  for (const auto& [path, name] : backups.items) {
    if (staging.kind(name) != EntryKind::File || install.kind(path) != EntryKind::None) continue;
    if (const std::string dir = parentOf(path); !dir.empty()) step(install.makeFolders(dir));
    step(staging.renameTo(name, install, path, false));
  }
  return whole;
}

void Task::endCutOffSwitch() {
  resumeSwitch();
  // A switch whose moves back could not be made durable stays recorded.
  if (job.find("switch")) failWith(WriteError, "the switch a kill cut off could not be ended");
}

void Task::resumeSwitch() {
  ownFolders();
  int err = 0;
  install = RootedFolder::open(req.install_dir, &err, false);
  if (!install.isOpen()) return;
  chunk = openOwn(chunkIn, req.chunk_dir, false, nullptr);
  if (!chunk.isOpen()) return;
  sweepTemporaries();
  noteDamaged(job, job.load(chunk, true));
  const json* sw = job.find("switch");
  // Without a switch to complete, the state is read after the manifest
  // (the two are not in memory as text and records at once).
  if (!sw) return;
  noteDamaged(state, state.load(chunk, true));
  stateLoaded = true;
  staging = openOwn(stagingIn, req.staging_dir, false, nullptr);
  BigVec<LattixMove> moves;  // views of the job's switch
  for (const auto& mv : sw->at("moves")) {
    LattixMove m;
    m.from = mv.at("from").get_ref<const std::string&>();
    m.to = mv.at("to").get_ref<const std::string&>();
    m.md5 = [&] {
      LattixId id;
      id.setHex(mv.at("md5").get_ref<const std::string&>());
      return id.b;
    }();
    m.size = mv.at("size").get<int64_t>();
    if (auto ino = mv.find("ino"); ino != mv.end()) m.ino = ino->get<uint64_t>();
    moves.push_back(m);
  }
  try {
    if (staging.isOpen()) runSwitch(*sw, moves, false);
  } catch (const Failure& f) {
    // It cannot be completed: back to the version the state names, and the
    // switch given up, so that the next task works from the files on disk.
    const bool whole = undoSwitch(*sw, moves);
    const std::string to = sw->at("game_version").get<std::string>();
    const std::string from = nr::platform::JsonFields(state.doc).text("game_version");
    // Given up once the moves back are on disk (else the next task
    // resumes it again).
    if (!install.isOpen() || install.syncVolume() == 0) {
      job.dropSwitch();
      job.save(chunk);
    }
    failWith(f.code, f.msg + "; the switch to " + (to.empty() ? "the new build" : to) +
                         (whole ? " was undone: the game is " + (from.empty() ? "as before it" : from)
                                : " was undone in part: a repair mends the files from what is on disk"));
  }
  finishSwitch(*sw, moves);
}

}  // namespace lattix::detail
