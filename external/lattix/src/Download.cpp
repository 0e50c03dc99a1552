#include "Task.h"
#include "nrplatform/BoundedJson.h"
#include "nrplatform/Durable.h"


namespace lattix::detail {

void Task::download(bool repair) {
  if (repair && req.pre_download) failWith(BadRequest, "repair of a pre-download");
  if (!req.pre_download) resumeSwitch();
  Manifest m = fetchManifest();  // refused or damaged: nothing more is written
  openForWriting();
  fillVersions(m);
  useManifest(m);
  res.depots.clear();
  for (const Depot* d : selected(m)) {
    DepotProgress dp;
    dp.field = d->field;
    dp.guid = d->guid;
    dp.status = "PreProcessing";
    dp.files_total = static_cast<int64_t>(d->files.size());
    res.depots.push_back(dp);
  }
  // Every chunk of the selected depots; the verify of a repair counts
  // those of the files it finds good as it goes.
  {
    size_t i = 0;
    for (const Depot* d : selected(m)) {
      for (const auto& f : d->files) {
        res.depots[i].chunks_total += static_cast<int64_t>(f.chunks.size());
        res.chunks_total += static_cast<int64_t>(f.chunks.size());
        res.bytes_total += f.size;
      }
      ++i;
    }
  }
  bool useBuilt = false;
  if (!req.pre_download) {
    if (takeBuilt()) state.save(chunk);  // good once, whatever this task's end
    useBuilt = repair;
  }
  report("PreProcessing", true);

  // A state set aside says nothing of what is installed: the files are read.
  // So does a state lost while the installed list names the game's files.
  bool stateLost = false;
  if (!req.pre_download && state.files.empty()) {
    // Both records lost: the version recorded tells the files by their bytes.
    recoverInstalled(m);
    if (!repair && !stateDamaged) stateLost = !installedList.files.empty() || !recoveredFiles.empty();
  }
  const bool rehash = repair || stateDamaged || stateLost;
  // The installed list a repair reads at its end is read while the files are
  // checked (a plan of what is in the way takes it from there too).
  std::optional<Beside> listRead;
  if (rehash && !req.pre_download && !installedRead && !listedByThisProcess()) listRead.emplace([this] { loadInstalled(); });
  const BigVec<const FileEntry*> work = stale(m, rehash, useBuilt);
  if (listRead) listRead->wait();
  // The files the check found good are installed, whatever the state said
  // of them (a state set aside, a record lost): recorded as they are.
  bool recorded = false;
  if (rehash && !req.pre_download) {
    BigVec<uint8_t> bad(fileCount(), 0);
    for (const FileEntry* f : work) bad[fileNo(*f)] = 1;
    for (const Depot* d : selected(m))
      for (const auto& f : d->files)
        if (!bad[fileNo(f)] && !installedAs(f.path, f.md5)) {
          LattixStateFile& rec = state.files[f.path];
          rec = LattixStateFile();
          rec.md5 = f.md5.b;
          rec.hasMd5 = rec.hasSize = true;
          rec.size = f.size;
          recorded = true;
        }
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    res.chunks_done = 0;  // counted again below, at least as far
    res.bytes_done = 0;
  }
  // The selected depots' paths, sorted (views of the manifest's): made
  // for each plan of conflicts, not held while the chunks are fetched.
  auto sortedNewPaths = [&] {
    BigVec<const std::string*> paths;
    for (const Depot* d : selected(m))
      for (const auto& f : d->files) paths.push_back(&f.path);
    const auto byText = [](const std::string* a, const std::string* b) { return *a < *b; };
    if (!std::is_sorted(paths.begin(), paths.end(), byText)) std::sort(paths.begin(), paths.end(), byText);
    return paths;
  };
  json clears = json::array(), folders = json::array();
  // Refused before anything is fetched; with nothing to build, nothing is in the way.
  if (!req.pre_download && !work.empty()) planConflicts(work, sortedNewPaths(), clears, folders);
  // Read again when needed: not held while the chunks are fetched (with
  // nothing to fetch, a repair's end takes it as it is).
  if (!work.empty()) {
    installedList.reset();
    installedRead = false;
  }
  // The job's staged list views the manifest's paths: it is not used past
  // this download.
  struct ForgetViews {
    OwnDoc& job;
    ~ForgetViews() { job.staged.clear(); }
  } forgetViews{job};
  stagedAt.assign(fileCount(), kNone);
  if (!work.empty() && !req.pre_download) {
    // The record of a staging folder made here is written with the staged
    // names (nothing goes into the folder before), or alone on a failure.
    openStaging(false);
    try {
      LattixTaken taken;
      for (const FileEntry* f : work) taken.insert(claimName("staged", f->path, ".part", taken, true));
      LattixNames& staged = job.names("staged");
      staged.sort();
      for (const FileEntry* f : work) {
        const size_t at = staged.indexOf(f->path);
        if (at >= staged.items.size()) failWith(WriteError, "no staged name for " + f->path);
        stagedAt[fileNo(*f)] = static_cast<uint32_t>(at);
      }
    } catch (...) {
      job.save(chunk);
      throw;
    }
    job.save(chunk);
  }
 const std::set<std::string> listed = listedBlobs();
  // Chunk counts: every chunk of the selected files; those of good files
  // and those already at hand count as pre-processed.
  // What an earlier run left of each file to build (bit 1: a staged file
  // of its size, bit 2: an installed file), looked up side by side; bit 4:
  // the file is to be built. By file number.
  BigVec<uint8_t> found(fileCount(), 0);
  {
    BigVec<uint8_t> bits(work.size(), 0);
    BigVec<int64_t> more(work.size(), 0);  // bytes of the disk each staged file still takes
    if (!req.pre_download)
      onPool(work.size(), verifyThreads(), [&](size_t i) {
        const FileEntry& f = *work[i];
        EntryInfo si, ii;
        const bool there = staging.stat(stagedName(f), si) == 0 && si.kind == EntryKind::File;
        if (there && si.size == static_cast<uint64_t>(f.size)) bits[i] |= 1;
        const int64_t blocks = (f.size + 4095) / 4096 * 4096;
        more[i] = std::max<int64_t>(0, blocks - ((bits[i] & 1) ? static_cast<int64_t>(si.allocated) : 0));
        if (install.stat(f.path, ii) == 0 && ii.kind == EntryKind::File) bits[i] |= 2;
      });
    for (size_t i = 0; i < work.size(); ++i) found[fileNo(*work[i])] = uint8_t(bits[i] | 4);
    // The new files lie beside the installed ones until the switch: refused
    // here, before a range is read or a chunk fetched, when they cannot.
    int64_t needed = 0;
    for (const int64_t b : more) needed += b;
    if (!req.pre_download) checkRoom(req.staging_dir, needed, "the files to build");
  }
  // Where each chunk of a file to build comes from (by chunk number): a
  // staged range that holds it, a good range of the installed file, a
  // blob, or this run's fetch of its id.
  rangeFrom.assign(m.chunks.size(), kFromBlob);
  fileOfChunk.assign(m.chunks.size(), kNone);
  // What an earlier run left: a staged file of the right size, and an
  // installed one (a damaged file, or the old build's). Each range counts
  // only when it holds its chunk: read side by side, a file at a time. An
  // installed file of one chunk that the state records with another MD5
  // is the old build's (or damaged): it cannot hold the new chunk, and is
  // not read. Each file is staged once its ranges are read; from then on a
  // failure gives back the blocks of the ranges no chunk was written into.
  stagedHere.assign(work.size(), 0);
  struct GiveBack {
    Task& task;
    const BigVec<const FileEntry*>& work;
    bool armed = true;
    ~GiveBack() {
      if (!armed) return;
      task.releaseUnwritten(work);
      task.writtenChunk.reset();
    }
  } giveBack{*this, work};
  if (!req.pre_download)
    onPool(work.size(), verifyThreads(), [&](size_t i) {
      const FileEntry& f = *work[i];
      const uint8_t there = found[fileNo(f)];
      const std::string_view staged = stagedName(f);
      bool installedThere = there & 2;
      if (installedThere && f.chunks.size() == 1)
        if (auto rec = state.files.find(f.path); rec != state.files.end() && rec->second.hasMd5 && rec->second.md5 != f.chunks[0].id.b)
          installedThere = false;
      for (const auto& c : f.chunks) {
        if (cancel.cancelled()) return;
        const uint32_t cn = chunkNo(c);
        if ((there & 1) && rangeHolds(staging, staged, c.offset, c.size, c.id)) rangeFrom[cn] = kStagedGood;
        else if (installedThere && rangeHolds(install, f.path, c.offset, c.size, c.id)) rangeFrom[cn] = kFromInstall;
      }
      stage(f);
      stagedHere[i] = 1;
    }, true, "PreProcessing");
  BigVec<uint32_t> cand;     // chunks no file at hand holds, in the order met
  BigVec<bool> missing(m.chunks.size(), false);  // ... and no blob either
  BigVec<uint32_t> depotOfChunk;  // entry in res.depots, by place in `cand`
  LattixIdSet needed;             // a pre-download's ids of the files to build
  int64_t toBuild = 0;            // chunks at hand that the build writes
  size_t di = 0;
  for (const Depot* d : selected(m)) {
    DepotProgress& dp = res.depots[di];
    for (const auto& f : d->files) {
      const size_t fn = fileNo(f);
      if (!found[fn]) {
        dp.chunks_done += static_cast<int64_t>(f.chunks.size());
        ++dp.files_done;
        res.chunks_preprocess += static_cast<int64_t>(f.chunks.size());
        res.bytes_done += f.size;
        continue;
      }
      for (const auto& c : f.chunks) {
        cancelPoint();
        const uint32_t cn = chunkNo(c);
        fileOfChunk[cn] = static_cast<uint32_t>(fn);
        if (req.pre_download) needed.insert(c.id);
        bool have = rangeFrom[cn] == kStagedGood || rangeFrom[cn] == kFromInstall;
        if (!have) {
          cand.push_back(cn);
          depotOfChunk.push_back(static_cast<uint32_t>(di));
          have = blobValid(c.id, c.size, listed);
          missing[cn] = !have;
        }
        if (have) {
          ++res.chunks_preprocess;
          // A range the build writes into the file counts once written.
          if (req.pre_download || rangeFrom[cn] == kStagedGood) {
            ++dp.chunks_done;
            res.bytes_done += c.size;
          } else {
            ++toBuild;
          }
        }
      }
      report("PreProcessing", false);
    }
    ++di;
  }
  // Each missing id is fetched once, by its first chunk met that is
  // missing; the fetch writes it at every place of the id in the files to
  // build that no file at hand holds. The same missing chunk again counts
  // as pre-processed (counted once fetched).
  BigVec<Fetch> todo;
  nextPlace.assign(req.pre_download ? 0 : m.chunks.size(), kNone);
  {
    BigVec<uint32_t> order(cand.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    // By id, places of one id in the order met (in place: no buffer of malloc's).
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      const LattixId& x = m.chunks[cand[a]].id;
      const LattixId& y = m.chunks[cand[b]].id;
      return x < y || (x == y && a < b);
    });
    BigVec<std::pair<uint32_t, Fetch>> met;  // by the place of its first missing chunk in `cand`
    for (size_t i = 0; i < order.size();) {
      size_t j = i;
      const LattixId& id = m.chunks[cand[order[i]]].id;
      while (j < order.size() && m.chunks[cand[order[j]]].id == id) ++j;
      size_t head = j;
      for (size_t k = i; k < j; ++k)
        if (missing[cand[order[k]]]) {
          if (head == j) head = k;
          else {
            ++res.depots[depotOfChunk[order[k]]].chunks_done;
            ++res.chunks_preprocess;
          }
        }
      if (head != j) {
        Fetch fe;
        fe.chunk = cand[order[head]];
        fe.depot = depotOfChunk[order[head]];
        if (!req.pre_download) {
          fe.place = cand[order[i]];
          for (size_t k = i; k < j; ++k) {
            // A place a blob held is written by the fetch: at hand, not built.
            if (!missing[cand[order[k]]]) {
              ++res.depots[depotOfChunk[order[k]]].chunks_done;
              res.bytes_done += m.chunks[cand[order[k]]].size;
              --toBuild;
            }
            rangeFrom[cand[order[k]]] = kFetched;
            if (k + 1 < j) nextPlace[cand[order[k]]] = cand[order[k + 1]];
          }
        }
        met.emplace_back(order[head], fe);
      }
      i = j;
    }
    std::sort(met.begin(), met.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    todo.reserve(met.size());
    for (const auto& e : met) todo.push_back(e.second);
  }
  releaseAll(cand, missing, depotOfChunk, found);
  res.chunks_done = res.chunks_preprocess - toBuild;
  for (auto& dp : res.depots) dp.status = "Progressing";
  report("Progressing", true);
 
  if (req.pre_download) {
    int64_t blobBytes = 0;
    for (const Fetch& fe : todo) blobBytes += m.chunks[fe.chunk].size;
    checkRoom(req.chunk_dir, blobBytes, "the chunks to fetch");
    predownload(m, todo, needed);
    return;
  }
  // Fetched chunks go straight into the files being built, at every
  // place they take there: each byte is checked once and written once.
  BigVec<const FileEntry*> wholeByFetch;
  for (const FileEntry* f : work) {
    size_t placed = 0;
    for (const auto& c : f->chunks) placed += rangeFrom[chunkNo(c)] == kFetched;
    if (f->chunks.size() > 1 && placed == f->chunks.size()) wholeByFetch.push_back(f);
  }
  arrivals.reset(new ArrivalCheck[wholeByFetch.size()]);
  arrivalOf.clear();
  for (size_t i = 0; i < wholeByFetch.size(); ++i) {
    arrivals[i].file = wholeByFetch[i];
    arrivals[i].left = static_cast<int64_t>(wholeByFetch[i]->chunks.size());
    arrivalOf[static_cast<uint32_t>(fileNo(*wholeByFetch[i]))] = i;
  }
  for (Fetch& fe : todo) {
    bool all = true;
    for (uint32_t p = fe.place; p != kNone && all; p = nextPlace[p]) all = arrivalOf.count(fileOfChunk[p]) > 0;
    fe.withFile = all;
  }
  writtenChunk.reset(new std::atomic<uint8_t>[m.chunks.size()]());
  {
    // What is written goes to disk as it comes: the sync before the switch
    // waits for the last of it only.
    const RootedFolder& written = volume();
    nr::platform::FlushAhead ahead([&written] { written.flushVolumeAhead(); });
    spreadOverFiles(todo);
    fetchChunks(m, todo, true);
    buildAll(work);
  }
  giveBack.armed = false;
  writtenChunk.reset();
  releaseAll(stagedHere);
  // What the fetch and the build needed goes before the switch is planned.
  releaseAll(todo, rangeFrom, fileOfChunk, nextPlace, arrivalOf);
  arrivals.reset();
  // So do the chunk lists: the switch and the lists after it need the files alone.
  releaseAll(m.chunks);
  for (Depot& d : m.depots)
    for (FileEntry& f : d.files) f.chunks = ChunkSpan();

  // Nothing to build, no job under way and the state already names this
  // build (a repair of an intact install): nothing to switch or record.
  if (work.empty() && !recorded && stateIsBuild(m) && !job.find("own") && !job.find("switch") && job.names("staged").empty() &&
      job.names("backups").empty()) {
    for (auto& dp : res.depots) dp.files_done = dp.files_total;
    cleanUpStaging();
  } else {
    // Every file is built and checked: the switch is written down, then run.
    // The staged files go to disk while the way is planned again (which
    // only looks); the record naming them waits for both.
    Beside durable([this] { makeDurable("the staged files"); });
    json sw = {{"game_version", m.version}, {"build_id", m.build_id}, {"branch", req.branch},
               {"package_id", req.package_id}, {"depots", json::object()}};
    for (const Depot* d : selected(m)) sw["depots"][d->field] = d->version;
    clears = json::array();
    folders = json::array();
    BigVec<EntryKind> placeKinds;
    BigVec<PlaceSeen> placesSeen;  // what each move finds at its place, looked at again before it
    if (!work.empty()) planConflicts(work, sortedNewPaths(), clears, folders, &placeKinds, &placesSeen);
    sw["clears"] = clears;
    sw["folders"] = folders;
    LattixTaken taken;
    for (const std::string_view name : jobNames()) taken.insert(name);
    for (const auto& p : clears) taken.insert(claimName("backups", p.get<std::string>(), ".old", taken));
    job.moves = BigVec<LattixMove>(work.size());
    // Each staged file's identity before its move, the one a repair may
    // trust once it is in place.
    BigVec<LattixStamp> stagedStamps(repair ? 0 : work.size());
    onPool(work.size(), verifyThreads(), [&](size_t i) {
      LattixMove& mv = job.moves[i];
      mv.from = stagedName(*work[i]);
      mv.to = work[i]->path;
      mv.md5 = work[i]->md5.b;
      mv.size = work[i]->size;
      // The staged file's own identity: where it lies tells a resumed switch
      // whether this move is done.
      if (!repair) stagedStamps[i] = fileStamp(staging, mv.from);
      if (!repair && stagedStamps[i].ok) mv.ino = stagedStamps[i].ino;
      else if (EntryInfo si; staging.stat(mv.from, si) == 0 && si.kind == EntryKind::File) mv.ino = si.inode;
    }, false);
    for (size_t i = 0; i < work.size(); ++i)
      if (placeKinds[i] == EntryKind::File) taken.insert(claimName("backups", work[i]->path, ".old", taken));
    job.names("backups").sort();
    job.doc["switch"] = std::move(sw);
    job.movesHeld = true;
    releaseAll(taken, clears, folders);  // the job holds the plan now
    // Every staged file is on disk before the record names it.
    durable.wait();
    job.save(chunk);
   const json& planned = job.doc["switch"];
    runSwitch(planned, job.moves, true, &placesSeen);
    for (auto& dp : res.depots) dp.files_done = dp.files_total;
    finishSwitch(planned, job.moves, repair ? nullptr : &stagedStamps, &m);
  }
  // The blobs of a pre-download of this build are used up.
  // Read without making the records: a state without them is not written again.
  auto recordedText = [&](const char* key, const char* field) {
    const json* o = state.find(key);
    return o && o->is_object() ? nr::platform::JsonFields(*o).text(field) : std::string();
  };
  bool changed = false;
  if (recordedText("blobs", "build") == m.build_id) {
    dropBlobs({}, m.build_id);
    changed = true;
  }
  if (recordedText("predownload", "build_id") == m.build_id) {
    state.doc.erase("predownload");
    changed = true;
  }
  if (changed) state.save(chunk);
  listBuild(m);
  dropStaleBlobs(m);
  res.local_version = m.version;
  res.local_depots.clear();
  for (const auto& [k, v] : state.object("depots").items())
    if (v.is_string()) res.local_depots[k] = v.get<std::string>();
  res.chunks_done = res.chunks_total;
  for (auto& dp : res.depots) dp.status = "Success";
}

}  // namespace lattix::detail
