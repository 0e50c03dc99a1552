#include "Files/PackageFolder.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <nlohmann/json.hpp>

#include "Common/Logger.h"
#include "Files/ChunkRecords.h"
#include "Files/GameConfigIni.h"
#include "Files/GameNames.h"
#include "Files/ListedFiles.h"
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
      if (!named.insert(n.get<std::string>()).second) return false;
      owners[it.key()].push_back(n.get<std::string>());
    }
  }
  if (named != std::set<std::string>(files.begin(), files.end())) return false;
  *out = std::move(owners);
  return true;
}

// A folder of ours that a kill (or a full disk) left between its making and
// its mark: made as we make it (0700), holding nothing but what the mark's
// write leaves.
bool HalfMade(const RootedFolder& there, const EntryInfo& info) {
  if ((info.mode & 07777) != 0700) return false;
  std::vector<nr::platform::FolderEntry> entries;
  if (there.listRoot(entries) != 0) return false;
  for (const nr::platform::FolderEntry& e : entries) {
    std::string of;
    if (e.kind != EntryKind::File || !RootedFolder::temporaryOf(e.name, &of) || of != PackageFolder::kMarker) return false;
  }
  return true;
}

// Marks a half-made folder as ours; 0, or an errno value.
int Mark(RootedFolder& there) {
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

// ---- a cut-off switch whose record no longer names its folders ----

constexpr char kBadSwitchRecord[] = "switch.json.bad";

bool IsFileIn(const RootedFolder& folder, const std::string& name) {
  return folder.isOpen() && folder.kind(name) == EntryKind::File;
}

// A package list of the game's root (a top-level "...pkg_manifest").
bool IsList(const std::string& name) {
  return name.find('/') == std::string::npos &&
         Nerith::Launcher::GameFiles::Decoded(name).endsWith(QLatin1String("pkg_manifest"));
}

// What a set-aside switch record's files are, by their content: the lists
// of the version switched to (staged, or moved into place) and of the one
// before (in place, or set aside) give each file's MD5.
struct ByContent {
  RootedFolder& target;
  RootedFolder stage, aside;
  const SwitchRecord& r;
  std::set<std::string> replaced;
  std::map<std::string, std::string> newMd5, oldMd5;
  bool listsKnown = true;

  // Where the new list `m` of the switch lies: the stage, or the target
  // once moved in (after the old one went aside, when there was one);
  // nullptr when neither can be told.
  const RootedFolder* NewListIn(const std::string& m) const {
    if (IsFileIn(stage, m)) return &stage;
    if (IsFileIn(target, m) && (!replaced.count(m) || IsFileIn(aside, m))) return &target;
    return nullptr;
  }
  const RootedFolder* OldListIn(const std::string& m) const {
    if (IsFileIn(aside, m)) return &aside;
    if (replaced.count(m) && IsFileIn(stage, m) && IsFileIn(target, m)) return &target;
    return nullptr;
  }

  void ReadLists() {
    replaced.insert(r.replaced.begin(), r.replaced.end());
    const auto add = [](std::map<std::string, std::string>& to, const RootedFolder& from, const std::string& list) {
      for (auto& [name, md5] : Nerith::Launcher::GameFiles::ListedMd5s(from, Nerith::Launcher::GameFiles::Decoded(list)))
        to.emplace(name, md5);
    };
    for (const std::string& m : r.files) {
      if (!IsList(m)) continue;
      const RootedFolder* in = NewListIn(m);
      const RootedFolder* was = OldListIn(m);
      if (!in || (replaced.count(m) && !was)) listsKnown = false;
      if (in) add(newMd5, *in, m);
      if (was) add(oldMd5, *was, m);
    }
  }

  bool Is(const std::map<std::string, std::string>& md5s, const RootedFolder& in, const std::string& name) const {
    const auto it = md5s.find(name);
    return it != md5s.end() && IsFileIn(in, name) &&
           Nerith::Launcher::GameFiles::FileMd5(in, name).toStdString() == it->second;
  }
  bool IsNew(const RootedFolder& in, const std::string& f) const { return Is(newMd5, in, f); }
  bool IsOld(const RootedFolder& in, const std::string& f) const { return Is(oldMd5, in, f); }
  // What lies at a file's name in the target is one of the two versions'
  // (or nothing).
  bool FreeOrOurs(const std::string& f) const {
    if (target.kind(f) == EntryKind::None) return true;
    if (!IsFileIn(target, f)) return false;
    if (IsList(f)) return NewListIn(f) == &target || OldListIn(f) == &target;
    return IsNew(target, f) || IsOld(target, f);
  }

  // Every staged file is there with the content its list gives, and each
  // file it replaces is one of the two versions'.
  bool Completable() const {
    if (!listsKnown) return false;
    for (const std::string& f : r.files) {
      if (!FreeOrOurs(f)) return false;
      if (IsList(f)) continue;
      if (!IsNew(stage, f) && !(!IsFileIn(stage, f) && IsNew(target, f))) return false;
    }
    return true;
  }

  // Every file of the version before is in place or set aside, and what
  // lies at each of the switch's names is one of the two versions'.
  bool Undoable() const {
    if (!listsKnown) return false;
    for (const std::string& f : r.files) {
      if (!FreeOrOurs(f)) return false;
      if (!IsList(f) && oldMd5.count(f) && !IsOld(target, f) && !IsOld(aside, f)) return false;
    }
    for (const std::string& g : r.removals)
      if (!IsFileIn(target, g) && !IsOld(aside, g)) return false;
    return true;
  }

  int Move(RootedFolder& from, RootedFolder& to, const std::string& name) {
    const size_t slash = name.find_last_of('/');
    if (slash != std::string::npos)
      if (int err = to.makeFolders(name.substr(0, slash), nullptr, 0755)) return err;
    return from.renameTo(name, to, name, false);
  }

  int Complete() {
    for (const std::string& f : r.files) {
      if (!IsFileIn(stage, f)) continue;
      if (IsFileIn(target, f)) {
        const int err = IsFileIn(aside, f) ? target.removeFile(f) : Move(target, aside, f);
        if (err) return err;
      }
      if (int err = Move(stage, target, f)) return err;
    }
    for (const std::string& g : r.removals)
      if (IsOld(target, g) && !IsFileIn(aside, g))
        if (int err = Move(target, aside, g)) return err;
    return 0;
  }

  int Undo() {
    for (auto it = r.files.rbegin(); it != r.files.rend(); ++it) {
      const std::string& f = *it;
      const bool newInPlace = IsList(f) ? NewListIn(f) == &target : IsFileIn(target, f) && !IsOld(target, f);
      const bool putBack = IsList(f) ? IsFileIn(aside, f) : IsOld(aside, f);
      if (newInPlace)
        if (int err = target.removeFile(f)) return err;
      if (putBack && target.kind(f) == EntryKind::None)
        if (int err = Move(aside, target, f)) return err;
    }
    for (auto it = r.removals.rbegin(); it != r.removals.rend(); ++it)
      if (IsOld(aside, *it) && target.kind(*it) == EntryKind::None)
        if (int err = Move(aside, target, *it)) return err;
    return 0;
  }
};

// Ends by the files' contents a switch whose record was set aside as no
// longer naming its folders (the folder was copied or restored): None when
// there is none, or when neither end can be reached without taking a file
// neither version gives (the record then stays).
SwitchOutcome SettleByContent(RootedFolder& target, RootedFolder& own, SwitchRecord& r) {
  if (!IsFileIn(own, kBadSwitchRecord) || StagedSwitch::read(own, kBadSwitchRecord, r) != 0 || r.state != "switching")
    return SwitchOutcome::None;
  int err = 0;
  ByContent c{target, RootedFolder(), RootedFolder(), r, {}, {}, {}, true};
  if (own.kind(r.stage) == EntryKind::Folder) c.stage = own.openFolder(r.stage, &err);
  if (own.kind(r.aside) == EntryKind::Folder) c.aside = own.openFolder(r.aside, &err);
  c.ReadLists();
  // Without a list of the version switched to, no content tells anything.
  if (c.newMd5.empty()) return SwitchOutcome::None;
  SwitchOutcome outcome = SwitchOutcome::None;
  if (c.stage.isOpen() && c.Completable()) {
    if ((err = c.Complete()) == 0) outcome = SwitchOutcome::Completed;
  }
  if (outcome == SwitchOutcome::None && c.Undoable()) {
    if ((err = c.Undo()) == 0) outcome = SwitchOutcome::Undone;
  }
  if (outcome == SwitchOutcome::None) {
    NR_LOG_WARN << " a package switch in " << target.path()
                << " was cut off and its folder copied: its files are neither version whole"
                << (err ? " (" + RootedFolder::errorText(err) + ")" : std::string()) << ", nothing more moved";
    return outcome;
  }
  if (target.syncVolume() != 0) return SwitchOutcome::None;
  NR_LOG_WARN << " a package switch in " << target.path() << " was cut off and its folder copied: "
              << (outcome == SwitchOutcome::Completed ? "completed" : "undone") << " by the files' contents";
  return outcome;
}

}  // namespace

namespace PackageFolder {

QString DownloadDir(const QString& root) {
  if (root.isEmpty()) return QString();
  return root + QLatin1Char('/') + QLatin1String(kName) + QLatin1Char('/') + QLatin1String(kDownloads);
}

bool IsOwnName(const std::string& name) {
  const size_t slash = name.find('/');
  return nr::platform::nameKey(name.substr(0, slash)) == nr::platform::nameKey(kName);
}

int Open(RootedFolder& root, RootedFolder& own, std::string* why) {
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

SwitchOutcome ResumeSwitchIn(RootedFolder& target, RootedFolder& own, SwitchRecord* record) {
  SwitchRecord r;
  int err = 0;
  // A record decides nothing a plan could not: it takes only the
  // platform's files, or those it put there itself.
  // (Read only when a record asks: most starts find none.)
  std::optional<std::set<std::string>> platforms;
  SwitchOutcome outcome =
      StagedSwitch::resume(own, kSwitchRecord, target, &r, &err, [&](const std::string& n) {
        if (!platforms) platforms = PlatformsFiles(target, own);
        return platforms->count(n) > 0;
      });
  if (err == EPERM)
    NR_LOG_WARN << " the record of a package switch in " << target.path()
                << " names files that are not the platform's: set aside, nothing moved";
  if (err == ELOOP)
    NR_LOG_WARN << " the record of a package switch in " << target.path()
                << " is a link, not the platform's: set aside, nothing read or written through it";
  bool byContent = false;
  if (outcome == SwitchOutcome::None && own.kind(kSwitchRecord) == EntryKind::None) {
    outcome = SettleByContent(target, own, r);
    byContent = outcome != SwitchOutcome::None;
  }
  if (outcome != SwitchOutcome::None) {
    NR_LOG_WARN << " a package switch in " << target.path() << " was cut off: "
                << (outcome == SwitchOutcome::Completed ? "completed" : "undone") << ", " << r.labels.tag
                << " is at version " << (outcome == SwitchOutcome::Completed ? r.labels.label : r.labels.previous);
    if (outcome == SwitchOutcome::Completed) {
      // Whose files they are: by the owners record of the switch, else by
      // its one owner; a switch of several owners without its record
      // records none of them (an uninstall then leaves them).
      FileOwners owners;
      if (!ReadFileOwners(own, r.files, &owners) && !r.labels.tag.empty() && r.labels.tag.find(',') == std::string::npos)
        owners[r.labels.tag] = r.files;
      RecordOwners(own, owners, r.removals);
      // The files are that version now: the record says so before the
      // switch is finished (a failed write leaves it for the next job).
      if (!RecordGameVersion(target, r.labels)) {
        if (record) *record = r;
        return outcome;
      }
    } else {
      if (own.kind(kOwnersRecord) == EntryKind::File) own.removeFile(kOwnersRecord);
      // The version before is in place again: so says the record.
      if (byContent && !RecordGameVersion(target, {r.labels.previous, std::string(), r.labels.tag})) {
        if (record) *record = r;
        return outcome;
      }
    }
    if (byContent) {
      // Its folders are the copies of the ones it named: ours, and done with.
      for (const std::string& folder : {r.stage, r.aside})
        if (!folder.empty() && own.kind(folder) == EntryKind::Folder) own.removeTree(folder);
      own.removeFile(kBadSwitchRecord);
    } else {
      StagedSwitch::finish(own, kSwitchRecord);
    }
  }
  if (record) *record = r;
  return outcome;
}

SwitchOutcome ResumeSwitch(const QString& root, SwitchRecord* record) {
  int err = 0;
  RootedFolder target = root.isEmpty() ? RootedFolder() : RootedFolder::open(Std(root), &err);
  if (!target.isOpen() || target.kind(kName) != EntryKind::Folder) return SwitchOutcome::None;
  RootedFolder own;
  if (Open(target, own) != 0) return SwitchOutcome::None;
  const FolderLock alone = FolderLock::take(own, kLock, FolderLock::Mode::Exclusive, &err);
  if (!alone.isHeld()) return SwitchOutcome::None;
  return ResumeSwitchIn(target, own, record);
}

bool SettleSwitch(const QString& root) {
  ResumeSwitch(root);
  int err = 0;
  RootedFolder target = root.isEmpty() ? RootedFolder() : RootedFolder::open(Std(root), &err);
  if (!target.isOpen() || target.kind(kName) != EntryKind::Folder) return true;
  RootedFolder own;
  if (Open(target, own) != 0) return true;
  SwitchRecord r;
  const int read = StagedSwitch::read(own, kSwitchRecord, r);
  if (read == 0 && r.state == "finished") return true;
  if (read == ENOENT) {
    // A cut-off switch set aside and not yet ended by the files' contents
    // (a later switch's record means a later job ended it).
    if (StagedSwitch::read(own, kBadSwitchRecord, r) != 0 || r.state != "switching") return true;
    NR_LOG_WARN << " a package switch in " << target.path()
                << " was cut off and its folder copied; its files are neither version whole";
    return false;
  }
  NR_LOG_WARN << " a package switch in " << target.path() << " is still under way ("
              << (read == 0 ? r.state : RootedFolder::errorText(read)) << ")";
  return false;
}

bool RecordGameVersion(const RootedFolder& target, const nr::platform::SwitchLabels& labels) {
  bool game = false;
  for (size_t at = 0; at <= labels.tag.size();) {
    const size_t comma = std::min(labels.tag.find(',', at), labels.tag.size());
    game = game || labels.tag.compare(at, comma - at, "game") == 0;
    at = comma + 1;
  }
  if (!game || labels.label.empty() || !target.isOpen()) return true;
  GameConfigIni ini;
  ini.SetDir(QFile::decodeName(QByteArray::fromStdString(target.path())));
  if (ini.GetGameVersion() == QString::fromStdString(labels.label)) return true;
  NR_LOG_INFO << " the game's files in " << target.path() << " are version " << labels.label << ": recorded";
  const bool ok = ini.SetGameVersion(QString::fromStdString(labels.label));
  return ok;
}

Owned ReadOwned(const RootedFolder& own, bool* damaged) {
  Owned out;
  std::string text;
  if (damaged) *damaged = false;
  if (!own.isOpen()) return out;
  // A link at its name is not the platform's record: never followed.
  const int read = own.readFile(kFilesRecord, text, kMaxRecordBytes);
  if (read == ENOENT) return out;
  const nlohmann::json j = read ? nlohmann::json() : nr::platform::parseJsonBounded(text);
  nr::platform::JsonFields fields(j);
  const bool ours = fields.textIs("format", kFilesFormat);
  const nlohmann::json* owners = fields.object("owners");
  if (!ours || fields.damaged() || !owners) {
    NR_LOG_WARN << " the record of the files in " << own.path() << " is damaged"
                << (read ? " (" + RootedFolder::errorText(read) + ")" : std::string())
                << ": no file is taken as the platform's";
    if (damaged) *damaged = true;
    return out;
  }
  for (auto it = owners->begin(); it != owners->end(); ++it) {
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
  for (const auto& [owner, names] : owned)
    if (!names.empty()) owners[owner] = names;
  const nlohmann::json j = {{"format", kFilesFormat}, {"version", 1}, {"owners", owners}};
  return own.writeFile(kFilesRecord, j.dump(1) + "\n", 0600);
}

int WriteSwitchOwners(RootedFolder& own, const FileOwners& owners) {
  nlohmann::json byOwner = nlohmann::json::object();
  for (const auto& [owner, files] : owners) byOwner[owner] = files;
  const nlohmann::json j = {{"format", kOwnersFormat}, {"version", 1}, {"owners", byOwner}};
  if (own.kind(kOwnersRecord) == EntryKind::Link) {
    NR_LOG_WARN << " the owners record of a switch in " << own.path()
                << " is a link, not the platform's: set aside, nothing written through it";
    own.setAside(kOwnersRecord, std::string(kOwnersRecord) + ".bad");
  }
  return own.writeFile(kOwnersRecord, j.dump(1) + "\n", 0600);
}

void RecordOwners(RootedFolder& own, const FileOwners& owners, const std::vector<std::string>& removals) {
  bool damaged = false;
  Owned owned = ReadOwned(own, &damaged);
  if (damaged) own.setAside(kFilesRecord, std::string(kFilesRecord) + ".bad");
  for (const auto& [owner, files] : owners) owned[owner].insert(files.begin(), files.end());
  for (const std::string& gone : removals)
    for (auto& [who, names] : owned) names.erase(gone);
  if (const int written = WriteOwned(own, owned))
    NR_LOG_WARN << " cannot record the files of a switch in " << own.path() << ": " << RootedFolder::errorText(written);
  if (own.kind(kOwnersRecord) == EntryKind::File) own.removeFile(kOwnersRecord);
}

void RecordSwitched(RootedFolder& own, const std::string& owner, const std::vector<std::string>& files,
                    const std::vector<std::string>& removals) {
  if (owner.empty()) return;
  RecordOwners(own, FileOwners{{owner, files}}, removals);
}

}  // namespace PackageFolder
