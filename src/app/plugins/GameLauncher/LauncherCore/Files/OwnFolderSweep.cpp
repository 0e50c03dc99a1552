/*
 * Deletes what cut-off jobs left behind and tells the caller which names went and which stayed.
 * Sweep lets the staging ledgers settle their folders first, then judges the other top-level names
 * by kind and name, and goes through the downloads last, if given a list to keep.
 * SweepRootTemporaries does the temporary-file part alone, for the game's root folder. Nothing
 * here takes a lock, so the caller must already hold the root alone.
 */
#include "Files/OwnFolderSweep.h"

#include <unistd.h>

#include "Files/PackageFolder.h"
#include "nrplatform/StagingLedger.h"

using nr::platform::EntryKind;
using nr::platform::FolderEntry;
using nr::platform::RootedFolder;
using nr::platform::StagingLedger;

namespace {

constexpr char kPartSuffix[] = "_tmp";
constexpr char kBadRecord[] = "switch.json.bad";
constexpr char kBadFilesRecord[] = "installed.json.bad";

// The records the folder's writes replace whole.
bool OwnRecord(const std::string& name) {
  return name == PackageFolder::kMarker || name == PackageFolder::kSwitchRecord ||
         name == PackageFolder::kOwnersRecord || name == PackageFolder::kFilesRecord;
}

// The process that wrote it runs no more.
bool WriterGone(long pid) {
  // A pid of 0 or our own never counts as gone. A number since reused by another process reads as
  // running, so the file waits for a later sweep.
  return pid > 0 && pid != long(::getpid()) && ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0;
}

// The records of the platform's in a game's root folder.
bool RootRecord(const std::string& name) { return name == "config.ini"; }

std::string KindWords(EntryKind kind) {
  switch (kind) {
    case EntryKind::Link: return "a link";
    case EntryKind::Folder: return "a folder";
    case EntryKind::File: return "a file";
    default: return "an entry that is no file";
  }
}

// The downloaded file a name is, or is the part file of.
std::string DownloadOf(const std::string& name) {
  const std::string suffix = kPartSuffix;
  // "base.zip_tmp" gives "base.zip", so keeping the download keeps its part file too. A bare
  // "_tmp" stays as it is, not an empty name.
  if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    return name.substr(0, name.size() - suffix.size());
  return name;
}

void SweepDownloads(RootedFolder& own, const std::set<std::string>& kept, OwnFolderSweep::Result& out) {
  std::vector<FolderEntry> entries;
  if (own.kind(PackageFolder::kDownloads) != EntryKind::Folder || own.list(PackageFolder::kDownloads, entries) != 0) return;
  const std::string folder = std::string(PackageFolder::kDownloads) + "/";
  for (const FolderEntry& e : entries) {
    const std::string name = folder + e.name;
    // Tested before `kept`, so a link or folder is reported even under a kept name.
    if (e.kind != EntryKind::File) {
      out.left.push_back(name + " (" + KindWords(e.kind) + " the downloads never make)");
      continue;
    }
    if (kept.count(DownloadOf(e.name))) continue;
    const int err = own.removeFile(name);
    if (!err) out.removed.push_back(name);
    else out.left.push_back(name + " (" + RootedFolder::errorText(err) + ")");
  }
}

}  // namespace

namespace OwnFolderSweep {

Result Sweep(RootedFolder& own, const std::set<std::string>& keep, const std::set<std::string>* keptDownloads) {
  Result out;
  const StagingLedger::Swept ledgers = StagingLedger::sweep(own, keep);
  // Starts with `keep`, so the folders of a switch still to be resumed are not reported as foreign
  // below.
  std::set<std::string> accounted(keep.begin(), keep.end());
  for (const std::string& name : ledgers.removed) {
    out.removed.push_back(name);
    accounted.insert(name);
  }
  for (const auto& [name, why] : ledgers.left) {
    out.left.push_back(name + " (" + why + ")");
    accounted.insert(name);
  }
  const bool switchUnderWay = !keep.empty();
  std::vector<FolderEntry> entries;
  if (own.listRoot(entries) != 0) return out;
  for (const FolderEntry& e : entries) {
    const std::string& name = e.name;
    if (accounted.count(name)) continue;
    if (e.kind == EntryKind::File) {
      std::string of;
      long pid = 0;
      // ".switch.json.nrtmp.4711.2" gives "switch.json" and 4711. A temporary of another name
      // falls through and is reported as left.
      if (RootedFolder::temporaryOf(name, &of, &pid) && OwnRecord(of)) {
        // Left by a write that was killed; one under way is its writer's.
        if (WriterGone(pid) && own.removeFile(name) == 0) out.removed.push_back(name);
        continue;
      }
      // Must come before the OwnRecord test below, which would skip this record too.
      if (name == PackageFolder::kOwnersRecord && !switchUnderWay) {
        // Written before a switch that never began.
        if (own.removeFile(name) == 0) out.removed.push_back(name);
        continue;
      }
      if (OwnRecord(name) || name == PackageFolder::kLock || name == kBadRecord || name == kBadFilesRecord || StagingLedger::isLedgerName(name))
        continue;
    } else if (e.kind == EntryKind::Folder && name == PackageFolder::kDownloads) {
      continue;
    }
    out.left.push_back(name + " (" + KindWords(e.kind) + " the platform did not make)");
  }
  // Null leaves the downloads alone; an empty set keeps none of the files there.
  if (keptDownloads) SweepDownloads(own, *keptDownloads, out);
  return out;
}

std::vector<std::string> SweepRootTemporaries(RootedFolder& root) {
  std::vector<std::string> removed;
  std::vector<FolderEntry> entries;
  if (!root.isOpen() || root.listRoot(entries) != 0) return removed;
  for (const FolderEntry& e : entries) {
    std::string of;
    long pid = 0;
    // Temporaries of other files in the root are passed over without a report.
    if (e.kind != EntryKind::File || !RootedFolder::temporaryOf(e.name, &of, &pid) || !RootRecord(of)) continue;
    if (WriterGone(pid) && root.removeFile(e.name) == 0) removed.push_back(e.name);
  }
  return removed;
}

}  // namespace OwnFolderSweep
