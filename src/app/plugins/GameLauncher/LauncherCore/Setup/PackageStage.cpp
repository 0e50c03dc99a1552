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
    StagedSwitch::finish(own, kSwitchRecord);
    if (outcome == SwitchOutcome::Completed) RecordSwitched(own, r.labels.tag, r.files, r.removals);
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
  Owned owned = ReadOwned(own);
  owned[owner].insert(files.begin(), files.end());
  for (const std::string& gone : removals)
    for (auto& [who, names] : owned) names.erase(gone);
  if (const int written = WriteOwned(own, owned))
    NR_LOG_WARN << " cannot record the files of " << owner << " in " << own.path() << ": " << RootedFolder::errorText(written);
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

void PackageStage::Remove(const std::string& name) {
  if (removalSet.insert(name).second) removals.push_back(name);
}

void PackageStage::Move(const std::string& name) {
  proven.insert(name);
  Remove(name);
}

bool PackageStage::Commit(const nr::platform::SwitchRules& rules, const nr::platform::SwitchLabels& labels,
                          const std::string& owner, Failure* failure) {
  placed.clear();
  for (const char* list : kControlLists)
    if (Staged().kind(list) == EntryKind::File) Staged().removeFile(list);
  const auto fail = [&](int code, const std::string& name, const std::string& reason) {
    const QString text = QLatin1Char('[') + root + (name.empty() ? QString() : QLatin1Char('/') + Text(name)) +
                         QStringLiteral("] ") + Text(reason);
    NR_LOG_ERROR << " the package cannot go into " << Std(root) << ": " << text.toStdString();
    if (failure) *failure = {code, text};
    return false;
  };
  if (!stage.isOpen()) return fail(PackageFolder::kSwitchError, std::string(), "no staged files");
  nr::platform::SwitchRules judged = rules;
  judged.mayReplace = [this, &rules](const std::string& n) {
    return proven.count(n) > 0 || (rules.mayReplace && rules.mayReplace(n));
  };
  SwitchPlan plan;
  SwitchRefusal why;
  if (int err = StagedSwitch::plan(stage, target, removals, judged, plan, why)) return fail(CodeOf(err), why.name, why.reason);
  const int err = StagedSwitch::run(own, PackageFolder::kSwitchRecord, stage, target, plan, labels, &why);
  if (err == StagedSwitch::kKilled) {
    // Ended as a kill would (a test's fault point): the record stays for
    // the next run, and so does the stage.
    stage = StagingFolder();
    return fail(PackageFolder::kSwitchError, std::string(), "the switch was cut off");
  }
  if (err) {
    StagedSwitch::finish(own, PackageFolder::kSwitchRecord);
    return fail(PackageFolder::kSwitchError, why.name, why.reason.empty() ? RootedFolder::errorText(err) : why.reason);
  }
  stage = StagingFolder();  // the switch's own now: finish removes it
  if (StagedSwitch::finish(own, PackageFolder::kSwitchRecord) == StagedSwitch::kKilled)
    return fail(PackageFolder::kSwitchError, std::string(), "the switch was cut off");
  placed = plan.files;
  PackageFolder::RecordSwitched(own, owner, plan.files, plan.removals);
  return true;
}

void PackageStage::Drop() {
  if (stage.isOpen()) stage.discard();
  stage = StagingFolder();
}
