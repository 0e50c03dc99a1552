/*
 * Keeps the platform's bookkeeping in its own marked folder inside a root: who put which file
 * there, and the record of a package switch under way. Open makes or recognises that folder, and
 * the readers and writers work on the handle it hands back. ResumeSwitch takes the folder's lock
 * and settles a switch that was cut off. For a completed one the owners are recorded first, then
 * the game version, and only then is the switch finished, so a kill in between repeats steps that
 * give the same result.
 */
#include "Setup/PackageFolder.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <nlohmann/json.hpp>

#include "Common/Logger.h"
#include "Manager/GameConfigIni.h"
#include "Manager/GameFiles.h"
#include "nrplatform/BoundedJson.h"
#include "nrplatform/FolderLock.h"
#include "nrplatform/PathRules.h"

using nr::platform::EntryInfo;
using nr::platform::EntryKind;
using nr::platform::FolderLock;
using nr::platform::RootedFolder;
using nr::platform::StagedSwitch;
using nr::platform::SwitchOutcome;
using nr::platform::SwitchRecord;

namespace {

constexpr char kMarkerText[] = "made by the platform for its own files; it removes this folder itself\n";
constexpr char kFilesFormat[] = "nr-package-files";
constexpr char kOwnersFormat[] = "nr-package-switch-owners";
// 256 << 20 is 268,435,456 bytes (256 MiB), the limit passed to both record reads below.
constexpr std::uint64_t kMaxRecordBytes = std::uint64_t(256) << 20;

std::string Std(const QString& text) { return QFile::encodeName(text).toStdString(); }

// The owners record, when it reads and names exactly the switch's files.
bool ReadFileOwners(const RootedFolder& own, const std::vector<std::string>& files, PackageFolder::FileOwners* out) {
  std::string text;
  if (own.readFile(PackageFolder::kOwnersRecord, text, kMaxRecordBytes) != 0) return false;
  const nlohmann::json j = nr::platform::parseJsonBounded(text);
  nr::platform::JsonFields fields(j);
  const bool ours = fields.textIs("format", kOwnersFormat);
  const nlohmann::json* byOwner = fields.object("owners");
  if (!ours || fields.damaged() || !byOwner) return false;
  std::set<std::string> named;
  PackageFolder::FileOwners owners;
  for (auto it = byOwner->begin(); it != byOwner->end(); ++it) {
    if (it.key().empty() || !it->is_array()) return false;
    for (const nlohmann::json& n : *it) {
      if (!n.is_string() || !RootedFolder::validName(n.get_ref<const std::string&>())) return false;
      // A name listed twice, under one owner or two, spoils the whole record, because each file of
      // a switch has one owner.
      if (!named.insert(n.get<std::string>()).second) return false;
      owners[it.key()].push_back(n.get<std::string>());
    }
  }
  // With switch files a and b, a record naming only a, or a, b and c, belongs to no such switch
  // and is refused. The output is written only after this check, so a false return leaves it
  // untouched.
  if (named != std::set<std::string>(files.begin(), files.end())) return false;
  *out = std::move(owners);
  return true;
}

// A folder of ours that a kill (or a full disk) left between its making and
// its mark: made as we make it (0700), holding nothing but what the mark's
// write leaves.
bool HalfMade(const RootedFolder& there, const EntryInfo& info) {
  // The mode must be exactly 0700, special bits included: a folder with 0755 counts as the user's.
  if ((info.mode & 07777) != 0700) return false;
  std::vector<nr::platform::FolderEntry> entries;
  if (there.listRoot(entries) != 0) return false;
  // An empty folder passes, since a cut may come before the mark's write began. One other entry,
  // even a finished file, makes the folder not ours.
  for (const nr::platform::FolderEntry& e : entries) {
    std::string of;
    if (e.kind != EntryKind::File || !RootedFolder::temporaryOf(e.name, &of) || of != PackageFolder::kMarker) return false;
  }
  return true;
}

// Marks a half-made folder as ours; 0, or an errno value.
int Mark(RootedFolder& there) {
  // Deletes what it finds without looking, so it may run only after HalfMade has shown that the
  // entries are leftovers of the mark's write. Errors of the clean-up are ignored; the write of
  // the mark decides the result.
  std::vector<nr::platform::FolderEntry> entries;
  there.listRoot(entries);
  for (const nr::platform::FolderEntry& e : entries) there.removeFile(e.name);
  const int err = there.writeFile(PackageFolder::kMarker, kMarkerText, 0600);
  if (!err) NR_LOG_WARN << " " << there.path() << " was made without its mark (a cut-off run): taken over";
  return err;
}

// The files of the root the platform may replace, as a resumed record is
// judged: those its record says an owner put there, those the package
// lists in the root name (every "...pkg_manifest" file at its top), and
// those the chunk engine's state names.
std::set<std::string> PlatformsFiles(const RootedFolder& target, const RootedFolder& own) {
  // Each source only adds names. One that cannot be read therefore narrows the set, and a resumed
  // record is then refused rather than trusted.
  std::set<std::string> out;
  for (const auto& [owner, names] : PackageFolder::ReadOwned(own)) out.insert(names.begin(), names.end());
  std::vector<nr::platform::FolderEntry> entries;
  if (target.listRoot(entries) == 0)
    for (const nr::platform::FolderEntry& e : entries) {
      const QString name = Nerith::Launcher::GameFiles::Decoded(e.name);
      if (e.kind != EntryKind::File || !name.endsWith(QLatin1String("pkg_manifest"))) continue;
      for (const QString& f : Nerith::Launcher::GameFiles::ListedFiles(target, name))
        out.insert(Nerith::Launcher::GameFiles::Encoded(f));
    }
  for (const QString& f : Nerith::Launcher::GameFiles::ChunkStateFiles(target))
    out.insert(Nerith::Launcher::GameFiles::Encoded(f));
  return out;
}

}  // namespace

namespace PackageFolder {

QString DownloadDir(const QString& root) {
  // Without this an empty root would give a path starting at "/", outside any root.
  if (root.isEmpty()) return QString();
  return root + QLatin1Char('/') + QLatin1String(kName) + QLatin1Char('/') + QLatin1String(kDownloads);
}

bool IsOwnName(const std::string& name) {
  // Only the first part of the path is judged: "a/b/c" is compared as "a", and a name without a
  // slash as a whole. Both sides go through nameKey, so another spelling with the same key is
  // caught too.
  const size_t slash = name.find('/');
  return nr::platform::nameKey(name.substr(0, slash)) == nr::platform::nameKey(kName);
}

int Open(RootedFolder& root, RootedFolder& own, std::string* why) {
  // Cleared first, so that on every failure the caller holds a closed handle and not one from an
  // earlier call.
  own = RootedFolder();
  EntryInfo info;
  int err = root.stat(kName, info);
  if (!err && info.kind == EntryKind::None) {
    // Made here, marked before anything else goes in.
    err = root.makeFolder(kName, 0700);
    RootedFolder made = err ? RootedFolder() : root.openFolder(kName, &err);
    if (!err) err = made.writeFile(kMarker, kMarkerText, 0600);
    if (err) {
      if (why) *why = "cannot make " + root.describe(kName) + ": " + RootedFolder::errorText(err);
      return err;
    }
    own = std::move(made);
    return 0;
  }
  if (!err && info.kind == EntryKind::Folder) {
    RootedFolder there = root.openFolder(kName, &err);
    // A folder without the mark is taken over only in the half-made state; any other is reported
    // as EEXIST and left as it is. A failed Mark also ends in the refusal below.
    if (!err && there.kind(kMarker) != EntryKind::File) err = HalfMade(there, info) ? Mark(there) : EEXIST;
    if (!err) {
      own = std::move(there);
      return 0;
    }
  } else if (!err) {
    err = info.kind == EntryKind::Link ? ELOOP : EEXIST;
  }
  if (why)
    *why = root.describe(kName) + " is not the platform's own folder (" +
           (err == ELOOP ? std::string("a link") : err == EEXIST ? std::string("the user's") : RootedFolder::errorText(err)) +
           "): nothing is written there";
  return err;
}

void SetSwitchFaultHook(StagedSwitch::FaultHook hook) { StagedSwitch::setFaultHook(std::move(hook)); }

// Takes no lock itself; ResumeSwitch takes it before calling. The outcome is None when there was
// nothing to settle, else the switch was completed or undone.
SwitchOutcome ResumeSwitchIn(RootedFolder& target, RootedFolder& own, SwitchRecord* record) {
  SwitchRecord r;
  int err = 0;
  // A record decides nothing a plan could not: it takes only the
  // platform's files, or those it put there itself.
  // (Read only when a record asks: most starts find none.)
  std::optional<std::set<std::string>> platforms;
  const SwitchOutcome outcome =
      StagedSwitch::resume(own, kSwitchRecord, target, &r, &err, [&](const std::string& n) {
        if (!platforms) platforms = PlatformsFiles(target, own);
        return platforms->count(n) > 0;
      });
  if (err == EPERM)
    NR_LOG_WARN << " the record of a package switch in " << target.path()
                << " names files that are not the platform's: set aside, nothing moved";
  if (outcome != SwitchOutcome::None) {
    NR_LOG_WARN << " a package switch in " << target.path() << " was cut off: "
                << (outcome == SwitchOutcome::Completed ? "completed" : "undone") << ", " << r.labels.tag
                << " is at version " << (outcome == SwitchOutcome::Completed ? r.labels.label : r.labels.previous);
    if (outcome == SwitchOutcome::Completed) {
      // Whose files they are: by the owners record of the switch, else by
      // its one owner; a switch of several owners without its record
      // records none of them (an uninstall then leaves them).
      FileOwners owners;
      // For a tag "game" without a usable owners record, all files go to "game". For "game,x" the
      // owner of each file cannot be told, so the map stays empty; the call below still takes the
      // removals out of the record.
      if (!ReadFileOwners(own, r.files, &owners) && !r.labels.tag.empty() && r.labels.tag.find(',') == std::string::npos)
        owners[r.labels.tag] = r.files;
      RecordOwners(own, owners, r.removals);
      // The files are that version now: the record says so before the
      // switch is finished (a failed write leaves it for the next job).
      if (!RecordGameVersion(target, r.labels)) {
        if (record) *record = r;
        return outcome;
      }
    } else if (own.kind(kOwnersRecord) == EntryKind::File) {
      own.removeFile(kOwnersRecord);
    }
    StagedSwitch::finish(own, kSwitchRecord);
  }
  if (record) *record = r;
  return outcome;
}

SwitchOutcome ResumeSwitch(const QString& root, SwitchRecord* record) {
  int err = 0;
  RootedFolder target = root.isEmpty() ? RootedFolder() : RootedFolder::open(Std(root), &err);
  // Checked before Open, which would otherwise make the folder in a root that never had one.
  if (!target.isOpen() || target.kind(kName) != EntryKind::Folder) return SwitchOutcome::None;
  RootedFolder own;
  if (Open(target, own) != 0) return SwitchOutcome::None;
  // Held until the return, so the record is read and settled under one lock. If someone else holds
  // it, None comes back, the same answer as for no switch at all; SettleSwitch tells the two
  // apart.
  const FolderLock alone = FolderLock::take(own, kLock, FolderLock::Mode::Exclusive, &err);
  if (!alone.isHeld()) return SwitchOutcome::None;
  return ResumeSwitchIn(target, own, record);
}

bool SettleSwitch(const QString& root) {
  // The outcome is ignored because None may also mean that the lock was busy; the record is read
  // afresh below.
  ResumeSwitch(root);
  int err = 0;
  RootedFolder target = root.isEmpty() ? RootedFolder() : RootedFolder::open(Std(root), &err);
  if (!target.isOpen() || target.kind(kName) != EntryKind::Folder) return true;
  RootedFolder own;
  if (Open(target, own) != 0) return true;
  SwitchRecord r;
  const int read = StagedSwitch::read(own, kSwitchRecord, r);
  // Settled means no record or a finished one. A record that cannot be read for another reason
  // counts as still under way.
  if (read == ENOENT || (read == 0 && r.state == "finished")) return true;
  NR_LOG_WARN << " a package switch in " << target.path() << " is still under way ("
              << (read == 0 ? r.state : RootedFolder::errorText(read)) << ")";
  return false;
}

bool RecordGameVersion(const RootedFolder& target, const nr::platform::SwitchLabels& labels) {
  bool game = false;
  // Compares whole parts of the comma list. For "sdk,game" the parts are 0 to 3 and 4 to 8, then
  // at becomes 9 and the loop ends; "gamepad" would not match. An empty tag goes round once and
  // matches nothing.
  for (size_t at = 0; at <= labels.tag.size();) {
    const size_t comma = std::min(labels.tag.find(',', at), labels.tag.size());
    game = game || labels.tag.compare(at, comma - at, "game") == 0;
    at = comma + 1;
  }
  // True also means that there was nothing to record; false comes only from a failed write.
  if (!game || labels.label.empty() || !target.isOpen()) return true;
  GameConfigIni ini;
  ini.SetDir(QFile::decodeName(QByteArray::fromStdString(target.path())));
  // A repeated resume finds the version already there and writes nothing.
  if (ini.GetGameVersion() == QString::fromStdString(labels.label)) return true;
  NR_LOG_INFO << " the game's files in " << target.path() << " are version " << labels.label << ": recorded";
  const bool ok = ini.SetGameVersion(QString::fromStdString(labels.label));
  return ok;
}

Owned ReadOwned(const RootedFolder& own, bool* damaged) {
  Owned out;
  std::string text;
  if (damaged) *damaged = false;
  // A missing or unreadable record gives an empty result with damaged still false; damaged is set
  // only for text that was read but has the wrong shape.
  if (!own.isOpen() || own.readFile(kFilesRecord, text, kMaxRecordBytes) != 0) return out;
  const nlohmann::json j = nr::platform::parseJsonBounded(text);
  nr::platform::JsonFields fields(j);
  const bool ours = fields.textIs("format", kFilesFormat);
  const nlohmann::json* owners = fields.object("owners");
  if (!ours || fields.damaged() || !owners) {
    NR_LOG_WARN << " the record of the files in " << own.path() << " is damaged: no file is taken as the platform's";
    if (damaged) *damaged = true;
    return out;
  }
  for (auto it = owners->begin(); it != owners->end(); ++it) {
    // Milder than ReadFileOwners: a bad owner entry or name is skipped and the rest still counts.
    if (!it->is_array()) continue;
    std::set<std::string>& names = out[it.key()];
    for (const nlohmann::json& n : *it)
      if (n.is_string() && RootedFolder::validName(n.get_ref<const std::string&>())) names.insert(n.get<std::string>());
  }
  return out;
}

Owned ReadOwned(const QString& root) {
  int err = 0;
  RootedFolder target = root.isEmpty() ? RootedFolder() : RootedFolder::open(Std(root), &err);
  if (!target.isOpen() || target.kind(kName) != EntryKind::Folder) return Owned();
  RootedFolder own;
  if (Open(target, own) != 0) return Owned();
  return ReadOwned(own);
}

int WriteOwned(RootedFolder& own, const Owned& owned) {
  nlohmann::json owners = nlohmann::json::object();
  // Owners whose last file is gone drop out of the record.
  for (const auto& [owner, names] : owned)
    if (!names.empty()) owners[owner] = names;
  const nlohmann::json j = {{"format", kFilesFormat}, {"version", 1}, {"owners", owners}};
  return own.writeFile(kFilesRecord, j.dump(1) + "\n", 0600);
}

// Written before the switch runs, so that a resume after a kill can still tell whose each file is.
int WriteSwitchOwners(RootedFolder& own, const FileOwners& owners) {
  nlohmann::json byOwner = nlohmann::json::object();
  for (const auto& [owner, files] : owners) byOwner[owner] = files;
  const nlohmann::json j = {{"format", kOwnersFormat}, {"version", 1}, {"owners", byOwner}};
  return own.writeFile(kOwnersRecord, j.dump(1) + "\n", 0600);
}

void RecordOwners(RootedFolder& own, const FileOwners& owners, const std::vector<std::string>& removals) {
  bool damaged = false;
  Owned owned = ReadOwned(own, &damaged);
  if (damaged) {
    // The damaged record is set aside before the new one is written. An older ".bad" goes first to
    // free the name, so one such copy is kept.
    const std::string bad = std::string(kFilesRecord) + ".bad";
    if (own.kind(bad) == EntryKind::File) own.removeFile(bad);
    own.rename(kFilesRecord, bad, false);
  }
  // Adds to what is recorded, then takes removals from every owner. With game owning a and b, new
  // file c and removal a, game ends with b and c. A name in both lists ends up unrecorded.
  for (const auto& [owner, files] : owners) owned[owner].insert(files.begin(), files.end());
  for (const std::string& gone : removals)
    for (auto& [who, names] : owned) names.erase(gone);
  if (const int written = WriteOwned(own, owned))
    NR_LOG_WARN << " cannot record the files of a switch in " << own.path() << ": " << RootedFolder::errorText(written);
  // Goes last: a kill before this point leaves it for the resume to read again.
  if (own.kind(kOwnersRecord) == EntryKind::File) own.removeFile(kOwnersRecord);
}

void RecordSwitched(RootedFolder& own, const std::string& owner, const std::vector<std::string>& files,
                    const std::vector<std::string>& removals) {
  // With no owner nothing is recorded, the removals included.
  if (owner.empty()) return;
  RecordOwners(own, FileOwners{{owner, files}}, removals);
}

}  // namespace PackageFolder
