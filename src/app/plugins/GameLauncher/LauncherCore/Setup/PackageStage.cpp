#include "Setup/PackageStage.h"

#include <QFile>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "Common/Logger.h"
#include "nrplatform/BoundedJson.h"
#include "nrplatform/PathRules.h"

using nr::platform::EntryInfo;
using nr::platform::EntryKind;
using nr::platform::RootedFolder;
using nr::platform::StagedSwitch;
using nr::platform::StagingFolder;
using nr::platform::SwitchOutcome;
using nr::platform::SwitchPlan;
using nr::platform::SwitchRecord;
using nr::platform::SwitchRefusal;

namespace {

constexpr char kMarkerText[] = "made by the platform for its own files; it removes this folder itself\n";
constexpr char kFilesFormat[] = "nr-package-files";
constexpr char kOwnersFormat[] = "nr-package-switch-owners";
constexpr std::uint64_t kMaxRecordBytes = std::uint64_t(256) << 20;
// The package's control lists: read from the stage, never put in place.
const char* const kControlLists[] = {"deletefiles.txt", "patchfiles.txt"};

std::string Std(const QString& text) { return QFile::encodeName(text).toStdString(); }
QString Text(const std::string& text) { return QString::fromStdString(text); }

RootedFolder OpenRoot(const QString& root, bool create, int* error) {
  if (root.isEmpty()) {
    *error = EINVAL;
    return RootedFolder();
  }
  return RootedFolder::open(Std(root), error, create);
}

// The launcher's code for a refused or failed switch.
int CodeOf(int error) {
  switch (error) {
    case ELOOP:
    case EEXIST:
    case EISDIR:
    case ENOTDIR: return PackageFolder::kUserEntryError;
    case EPERM: return PackageFolder::kKeptNameError;
    case EINVAL: return PackageFolder::kStagedEntryError;
    default: return PackageFolder::kSwitchError;
  }
}

// Whose each file of a switch is, by owner.
using FileOwners = std::map<std::string, std::vector<std::string>>;

int WriteFileOwners(RootedFolder& own, const FileOwners& owners) {
  nlohmann::json byOwner = nlohmann::json::object();
  for (const auto& [owner, files] : owners) byOwner[owner] = files;
  const nlohmann::json j = {{"format", kOwnersFormat}, {"version", 1}, {"owners", byOwner}};
  return own.writeFile(PackageFolder::kOwnersRecord, j.dump(1) + "\n", 0600);
}

// The owners record, when it reads and names exactly the switch's files.
bool ReadFileOwners(const RootedFolder& own, const std::vector<std::string>& files, FileOwners* out) {
  std::string text;
  if (own.readFile(PackageFolder::kOwnersRecord, text, kMaxRecordBytes) != 0) return false;
  const nlohmann::json j = nr::platform::parseJsonBounded(text);
  if (!j.is_object() || j.value("format", std::string()) != kOwnersFormat) return false;
  const auto byOwner = j.find("owners");
  if (byOwner == j.end() || !byOwner->is_object()) return false;
  std::set<std::string> named;
  FileOwners owners;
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

// Records the files a switch put in place for their owners and drops the
// ones it removed; the owners record goes.
void RecordOwners(RootedFolder& own, const FileOwners& owners, const std::vector<std::string>& removals) {
  PackageFolder::Owned owned = PackageFolder::ReadOwned(own);
  for (const auto& [owner, files] : owners) owned[owner].insert(files.begin(), files.end());
  for (const std::string& gone : removals)
    for (auto& [who, names] : owned) names.erase(gone);
  if (const int written = PackageFolder::WriteOwned(own, owned))
    NR_LOG_WARN << " cannot record the files of a switch in " << own.path() << ": " << RootedFolder::errorText(written);
  if (own.kind(PackageFolder::kOwnersRecord) == EntryKind::File) own.removeFile(PackageFolder::kOwnersRecord);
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
    if (!err && there.kind(kMarker) != EntryKind::File) err = EEXIST;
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

int PrepareDownloads(const QString& root, QString* why) {
  int err = 0;
  RootedFolder folder = OpenRoot(root, true, &err);
  if (!folder.isOpen() && err == ENOENT) {
    // A plug-in's own folder: its parent is made too.
    const int slash = root.lastIndexOf(QLatin1Char('/'));
    if (slash > 0) OpenRoot(root.left(slash), true, &err);
    folder = OpenRoot(root, true, &err);
  }
  std::string text;
  RootedFolder own;
  if (!folder.isOpen()) {
    text = "cannot open the package folder " + Std(root) + ": " + RootedFolder::errorText(err);
  } else if (Open(folder, own, &text) == 0) {
    EntryInfo info;
    err = own.stat(kDownloads, info);
    if (!err && info.kind == EntryKind::None) err = own.makeFolder(kDownloads, 0700);
    else if (!err && info.kind != EntryKind::Folder) err = EEXIST;
    if (!err) return 0;
    text = "cannot make " + own.describe(kDownloads) + ": " + RootedFolder::errorText(err);
  }
  NR_LOG_ERROR << " " << text;
  if (why) *why = Text(text);
  return kOwnFolderError;
}

void SetSwitchFaultHook(StagedSwitch::FaultHook hook) { StagedSwitch::setFaultHook(std::move(hook)); }

SwitchOutcome ResumeSwitch(const QString& root, SwitchRecord* record) {
  int err = 0;
  RootedFolder target = OpenRoot(root, false, &err);
  if (!target.isOpen() || target.kind(kName) != EntryKind::Folder) return SwitchOutcome::None;
  RootedFolder own;
  if (Open(target, own) != 0) return SwitchOutcome::None;
  SwitchRecord r;
  const SwitchOutcome outcome = StagedSwitch::resume(own, kSwitchRecord, target, &r, &err);
  if (outcome != SwitchOutcome::None) {
    NR_LOG_WARN << " a package switch in " << Std(root) << " was cut off: "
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
    } else if (own.kind(kOwnersRecord) == EntryKind::File) {
      own.removeFile(kOwnersRecord);
    }
    StagedSwitch::finish(own, kSwitchRecord);
  }
  if (record) *record = r;
  return outcome;
}

Owned ReadOwned(const RootedFolder& own) {
  Owned out;
  std::string text;
  if (!own.isOpen() || own.readFile(kFilesRecord, text, kMaxRecordBytes) != 0) return out;
  const nlohmann::json j = nr::platform::parseJsonBounded(text);
  if (!j.is_object() || j.value("format", std::string()) != kFilesFormat) return out;
  const auto owners = j.find("owners");
  if (owners == j.end() || !owners->is_object()) return out;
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
  RootedFolder target = OpenRoot(root, false, &err);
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

void RecordSwitched(RootedFolder& own, const std::string& owner, const std::vector<std::string>& files,
                    const std::vector<std::string>& removals) {
  if (owner.empty()) return;
  RecordOwners(own, FileOwners{{owner, files}}, removals);
}

}  // namespace PackageFolder

std::shared_ptr<PackageStage> PackageStage::Open(const QString& root, Failure* failure) {
  auto fail = [failure](int code, const std::string& text) {
    NR_LOG_ERROR << " " << text;
    if (failure) *failure = {code, Text(text)};
    return std::shared_ptr<PackageStage>();
  };
  std::shared_ptr<PackageStage> s(new PackageStage());
  s->root = root;
  int err = 0;
  s->target = OpenRoot(root, false, &err);
  if (!s->target.isOpen())
    return fail(PackageFolder::kOwnFolderError, "cannot open the package folder " + Std(root) + ": " + RootedFolder::errorText(err));
  std::string why;
  if (PackageFolder::Open(s->target, s->own, &why) != 0) return fail(PackageFolder::kOwnFolderError, why);
  PackageFolder::ResumeSwitch(root);
  s->stage = StagingFolder::make(s->own, "unpack", &err);
  if (!s->stage.isOpen())
    return fail(PackageFolder::kOwnFolderError,
                "cannot make a folder to unpack into in " + s->own.path() + ": " + RootedFolder::errorText(err));
  return s;
}

PackageStage::~PackageStage() { Drop(); }

StagingFolder PackageStage::MakeProgramFolder(const char* prefix, int* error) {
  return StagingFolder::make(own, prefix, error);
}

bool PackageStage::IsEmpty() const { return removals.empty() && (!stage.isOpen() || stage.isEmpty()); }

PackageStage::Failure PackageStage::Refusal(int code, const std::string& name, const std::string& reason) const {
  const QString text = QLatin1Char('[') + root + (name.empty() ? QString() : QLatin1Char('/') + Text(name)) +
                       QStringLiteral("] ") + Text(reason);
  NR_LOG_ERROR << " the package cannot go into " << Std(root) << ": " << text.toStdString();
  return {code, text};
}

namespace {

// Moves the entries of `from`'s folder `folder` over the staged ones: an
// entry the stage lacks moves whole, a file replaces the staged file, two
// folders merge. 0, or an errno with the name it concerns.
int MergeInto(RootedFolder& from, RootedFolder& to, const std::string& folder, std::string* bad) {
  std::vector<nr::platform::FolderEntry> entries;
  if (int err = folder.empty() ? from.listRoot(entries) : from.list(folder, entries)) {
    *bad = folder;
    return err;
  }
  for (const nr::platform::FolderEntry& e : entries) {
    const std::string name = folder.empty() ? e.name : folder + "/" + e.name;
    const EntryKind there = to.kind(name);
    int err = 0;
    if (there == EntryKind::None) {
      err = from.renameTo(name, to, name, false);
    } else if (e.kind == EntryKind::File && there == EntryKind::File) {
      err = from.renameTo(name, to, name, true);
    } else if (e.kind == EntryKind::Folder && there == EntryKind::Folder) {
      err = MergeInto(from, to, name, bad);
      if (err) return err;
      continue;
    } else {
      err = there == EntryKind::Folder ? EISDIR : ENOTDIR;
    }
    if (err) {
      *bad = name;
      return err;
    }
  }
  return 0;
}

}  // namespace

bool PackageStage::TakeUnpacked(StagingFolder* unpacked, Failure* failure) {
  const auto fail = [&](int code, const std::string& name, const std::string& reason) {
    if (failure) *failure = Refusal(code, name, reason);
    if (unpacked && unpacked->isOpen()) unpacked->discard();
    return false;
  };
  if (!stage.isOpen()) return fail(PackageFolder::kSwitchError, std::string(), "no staging folder");
  StagingFolder& from = unpacked ? *unpacked : stage;
  std::vector<std::string> files;
  std::string bad;
  if (int err = from.walk(files, nullptr, &bad))
    return fail(err == ELOOP || err == EINVAL ? PackageFolder::kStagedEntryError : PackageFolder::kSwitchError, bad,
                (err == ELOOP ? "the package holds a link: " : "the package holds an entry that is no plain file: ") +
                    from.files().describe(bad));
  if (unpacked) {
    if (int err = MergeInto(unpacked->files(), stage.files(), std::string(), &bad))
      return fail(err == EISDIR || err == ENOTDIR ? PackageFolder::kStagedEntryError : PackageFolder::kSwitchError, bad,
                  "cannot stage " + stage.files().describe(bad) + " over the packages before: " +
                      RootedFolder::errorText(err));
    unpacked->discard();
  }
  for (const std::string& f : files) owners[f] = current;
  return true;
}

void PackageStage::Unstage(const std::string& name) {
  if (stage.isOpen() && Staged().kind(name) == EntryKind::File) Staged().removeFile(name);
  owners.erase(name);
}

void PackageStage::Remove(const std::string& name) {
  removers[name] = current;
  if (removalSet.insert(name).second) removals.push_back(name);
}

void PackageStage::Move(const std::string& name) {
  proven.insert(name);
  Remove(name);
}

void PackageStage::Patched(const std::string& name) {
  proven.insert(name);
  owners[name] = current;
}

nr::platform::SwitchRules PackageStage::SwitchRulesOf(const Rules& rules, std::string* unowned) const {
  // A staged name is judged by its owner's rules, a removal by the rules of
  // the owner whose list removes it.
  const auto ownerOf = [this](const std::string& n) -> const std::string* {
    const auto staged = owners.find(n);
    if (staged != owners.end()) return &staged->second;
    const auto removed = removers.find(n);
    return removed == removers.end() ? nullptr : &removed->second;
  };
  nr::platform::SwitchRules judged;
  judged.mayReplace = [this, &rules, ownerOf](const std::string& n) {
    if (proven.count(n)) return true;
    const std::string* owner = ownerOf(n);
    const auto it = owner ? rules.find(*owner) : rules.end();
    return it != rules.end() && it->second.replaceable.count(n) > 0;
  };
  judged.mayPlace = [this, &rules, unowned](const std::string& n) {
    if (PackageFolder::IsOwnName(n)) return false;
    const auto owner = owners.find(n);
    if (owner == owners.end()) {
      if (unowned) *unowned = n;
      return false;
    }
    const auto it = rules.find(owner->second);
    return it == rules.end() || !it->second.keptKeys.count(nr::platform::nameKey(n));
  };
  return judged;
}

bool PackageStage::Plan(const Rules& rules, SwitchPlan& plan, Failure* failure) const {
  if (!stage.isOpen()) {
    if (failure) *failure = Refusal(PackageFolder::kSwitchError, std::string(), "no staged files");
    return false;
  }
  std::string unowned;
  SwitchRefusal why;
  if (const int err = StagedSwitch::plan(stage, target, removals, SwitchRulesOf(rules, &unowned), plan, why)) {
    if (failure)
      *failure = !unowned.empty() && unowned == why.name
                     ? Refusal(PackageFolder::kStagedEntryError, unowned, "a staged file no package brought")
                     : Refusal(CodeOf(err), why.name, why.reason);
    return false;
  }
  return true;
}

bool PackageStage::Judge(const Rules& rules, Failure* failure) const {
  SwitchPlan plan;
  return Plan(rules, plan, failure);
}

bool PackageStage::Commit(const Rules& rules, const nr::platform::SwitchLabels& labels, Failure* failure) {
  placed.clear();
  for (const char* list : kControlLists)
    if (stage.isOpen() && Staged().kind(list) == EntryKind::File) Unstage(list);
  const auto fail = [&](int code, const std::string& name, const std::string& reason) {
    if (failure) *failure = Refusal(code, name, reason);
    return false;
  };
  SwitchPlan plan;
  if (!Plan(rules, plan, failure)) return false;
  // Whose each file is, for a resume that completes the switch.
  FileOwners byOwner;
  for (const std::string& f : plan.files) byOwner[owners.at(f)].push_back(f);
  if (const int err = WriteFileOwners(own, byOwner))
    return fail(PackageFolder::kSwitchError, PackageFolder::kOwnersRecord, "cannot write the owners of the switch: " + RootedFolder::errorText(err));
  SwitchRefusal why;
  const int err = StagedSwitch::run(own, PackageFolder::kSwitchRecord, stage, target, plan, labels, &why);
  if (err == StagedSwitch::kKilled) {
    // Ended as a kill would (a test's fault point): the record stays for
    // the next run, and so does the stage.
    stage = StagingFolder();
    return fail(PackageFolder::kSwitchError, std::string(), "the switch was cut off");
  }
  if (err) {
    StagedSwitch::finish(own, PackageFolder::kSwitchRecord);
    own.removeFile(PackageFolder::kOwnersRecord);
    return fail(PackageFolder::kSwitchError, why.name, why.reason.empty() ? RootedFolder::errorText(err) : why.reason);
  }
  stage = StagingFolder();  // the switch's own now: finish removes it
  // Recorded before the switch is finished: a kill in between completes it
  // again at the next run, which records the same.
  RecordOwners(own, byOwner, plan.removals);
  placed = plan.files;
  if (StagedSwitch::finish(own, PackageFolder::kSwitchRecord) == StagedSwitch::kKilled)
    return fail(PackageFolder::kSwitchError, std::string(), "the switch was cut off");
  return true;
}

void PackageStage::Drop() {
  if (stage.isOpen()) stage.discard();
  stage = StagingFolder();
  owners.clear();
  removers.clear();
  removals.clear();
  removalSet.clear();
  proven.clear();
}

void PackageStage::Abandon() { stage = StagingFolder(); }
