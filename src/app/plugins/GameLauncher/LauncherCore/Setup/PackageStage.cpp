#include "Setup/PackageStage.h"

#include "JobCodes.h"

#include <QFile>

#include <algorithm>
#include <cerrno>

#include "Common/Logger.h"
#include "Files/ListedFiles.h"
#include "NRQComm/TaskInfo.h"
#include "Setup/InstalledList.h"
#include "nrplatform/PathRules.h"

using nr::platform::EntryKind;
using nr::platform::RootedFolder;
using nr::platform::StagedSwitch;
using nr::platform::StagingFolder;
using nr::platform::SwitchPlan;
using nr::platform::SwitchRefusal;

namespace {

// The package's control lists: read from the stage, never put in place.
const char* const kControlLists[] = {"deletefiles.txt", "patchfiles.txt"};

QString Text(const std::string& text) { return QString::fromStdString(text); }

// A write that did not reach the disk, or found no room there.
bool WriteFailed(int error) { return error == EIO || error == ENOSPC || error == EDQUOT || error == EROFS; }

// The launcher's code for a refused or failed switch.
int CodeOf(int error) {
  switch (error) {
    case ELOOP:
    case EEXIST:
    case EISDIR:
    case ENOTDIR: return JobCode::kUserEntry;
    case EPERM: return JobCode::kKeptName;
    case EINVAL: return JobCode::kStagedEntry;
    default: return WriteFailed(error) ? TaskInfo::WriteError : JobCode::kSwitchUndone;
  }
}

}  // namespace

std::shared_ptr<PackageStage> PackageStage::Open(std::shared_ptr<OwnFolder> hold, Failure* failure) {
  std::shared_ptr<PackageStage> s(new PackageStage());
  s->hold = std::move(hold);
  int err = 0;
  s->stage = s->hold->MakeStaging("unpack", &err);
  if (!s->stage.isOpen()) {
    const std::string text =
        "cannot make a folder to unpack into in " + s->hold->Own().path() + ": " + RootedFolder::errorText(err);
    NR_LOG_ERROR << " " << text;
    if (failure) *failure = {JobCode::kOwnFolder, Text(text)};
    return nullptr;
  }
  return s;
}

std::shared_ptr<PackageStage> PackageStage::Open(const QString& root, Failure* failure) {
  std::shared_ptr<OwnFolder> hold = OwnFolder::Take(root, false, std::nullopt, failure);
  return hold ? Open(std::move(hold), failure) : nullptr;
}

PackageStage::~PackageStage() { Drop(); }

StagingFolder PackageStage::MakeProgramFolder(const char* prefix, int* error) {
  return hold->MakeStaging(prefix, error);
}

bool PackageStage::IsEmpty() const { return removals.empty() && (!stage.isOpen() || stage.isEmpty()); }

PackageStage::Failure PackageStage::Refusal(int code, const std::string& name, const std::string& reason) const {
  const QString& root = hold->Root();
  const QString text = QLatin1Char('[') + root + (name.empty() ? QString() : QLatin1Char('/') + Text(name)) +
                       QStringLiteral("] ") + Text(reason);
  NR_LOG_ERROR << " the package cannot go into " << QFile::encodeName(root).toStdString() << ": " << text.toStdString();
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

std::shared_ptr<EarlyDigests> PackageStage::HashAsUnpacked(unsigned threads) {
  early = stage.isOpen() ? std::make_shared<EarlyDigests>(stage.files(), threads) : nullptr;
  return early;
}

bool PackageStage::TakeUnpacked(StagingFolder* unpacked, Failure* failure) {
  if (early) early->Finish();
  const auto fail = [&](int code, const std::string& name, const std::string& reason) {
    if (failure) *failure = Refusal(code, name, reason);
    if (unpacked && unpacked->isOpen()) unpacked->discard();
    return false;
  };
  if (!stage.isOpen()) return fail(JobCode::kSwitchUndone, std::string(), "no staging folder");
  StagingFolder& from = unpacked ? *unpacked : stage;
  std::vector<std::string> files;
  std::string bad;
  if (int err = from.walk(files, nullptr, &bad))
    return fail(err == ELOOP || err == EINVAL ? JobCode::kStagedEntry : JobCode::kSwitchUndone, bad,
                (err == ELOOP ? "the package holds a link: " : "the package holds an entry that is no plain file: ") +
                    from.files().describe(bad));
  if (unpacked) {
    if (int err = MergeInto(unpacked->files(), stage.files(), std::string(), &bad))
      return fail(err == EISDIR || err == ENOTDIR ? JobCode::kStagedEntry : JobCode::kSwitchUndone, bad,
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
    if (it == rules.end()) return false;
    if (it->second.replaceable.count(n)) return true;
    // What the lists say the file is, it is: the owner's, whatever record
    // was lost.
    const OwnerRules& r = it->second;
    const auto listed = r.listedMd5.find(n);
    if (listed == r.listedMd5.end() && r.installedListUrls.empty()) return false;
    const std::string md5 = Nerith::Launcher::GameFiles::FileMd5(hold->Target(), n).toStdString();
    if (listed != r.listedMd5.end() && md5 == listed->second) return true;
    // The root's records lost: the list of the version installed, fetched
    // again, says what the file is.
    if (r.installedListUrls.empty()) return false;
    std::lock_guard<std::mutex> lock(installedMutex);
    auto fetched = installedMd5.find(*owner);
    if (fetched == installedMd5.end()) fetched = installedMd5.emplace(*owner, InstalledList::Fetch(r.installedListUrls)).first;
    const auto was = fetched->second.find(n);
    return was != fetched->second.end() && md5 == was->second;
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
    if (failure) *failure = Refusal(JobCode::kSwitchUndone, std::string(), "no staged files");
    return false;
  }
  std::string unowned;
  SwitchRefusal why;
  if (const int err = StagedSwitch::plan(stage, hold->Target(), removals, SwitchRulesOf(rules, &unowned), plan, why)) {
    if (failure)
      *failure = !unowned.empty() && unowned == why.name
                     ? Refusal(JobCode::kStagedEntry, unowned, "a staged file no package brought")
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
  RootedFolder& own = hold->Own();
  PackageFolder::FileOwners byOwner;
  for (const std::string& f : plan.files) byOwner[owners.at(f)].push_back(f);
  if (const int err = PackageFolder::WriteSwitchOwners(own, byOwner))
    return fail(JobCode::kSwitchUndone, PackageFolder::kOwnersRecord, "cannot write the owners of the switch: " + RootedFolder::errorText(err));
  SwitchRefusal why;
  const int err = StagedSwitch::run(own, PackageFolder::kSwitchRecord, stage, hold->Target(), plan, labels, &why);
  if (err == StagedSwitch::kKilled) {
    // Ended as a kill would (a test's fault point): the record stays for
    // the next run, and so does the stage.
    stage = StagingFolder();
    return fail(JobCode::kSwitchUndone, std::string(), "the switch was cut off");
  }
  if (err) {
    StagedSwitch::finish(own, PackageFolder::kSwitchRecord);
    own.removeFile(PackageFolder::kOwnersRecord);
    // A file of a delete list that cannot be removed keeps its own code.
    const bool removal = std::find(plan.removals.begin(), plan.removals.end(), why.name) != plan.removals.end();
    return fail(removal ? JobCode::kDeleteList : WriteFailed(err) ? TaskInfo::WriteError : JobCode::kSwitchUndone, why.name,
                why.reason.empty() ? RootedFolder::errorText(err) : why.reason);
  }
  stage = StagingFolder();  // the switch's own now: finish removes it
  // Recorded before the switch is finished: a kill in between completes it
  // again at the next run, which records the same.
  PackageFolder::RecordOwners(own, byOwner, plan.removals);
  placed = plan.files;
  // The game's files are the switch's version now: recorded before the
  // switch is finished, so that no run sees them under the version before.
  if (!PackageFolder::RecordGameVersion(hold->Target(), labels))
    return fail(TaskInfo::WriteError, "config.ini", "cannot record the version the files are");
  if (StagedSwitch::finish(own, PackageFolder::kSwitchRecord) == StagedSwitch::kKilled)
    return fail(JobCode::kSwitchUndone, std::string(), "the switch was cut off");
  return true;
}

void PackageStage::Drop() {
  early.reset();
  if (stage.isOpen()) stage.discard();
  stage = StagingFolder();
  owners.clear();
  removers.clear();
  removals.clear();
  removalSet.clear();
  proven.clear();
}

void PackageStage::Abandon() {
  early.reset();
  stage = StagingFolder();
}
