#include "nrplatform/StagedSwitch.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "nrplatform/BoundedJson.h"
#include "nrplatform/PathRules.h"

#include "FolderIdentity.h"

namespace nr::platform {
namespace {

using nlohmann::json;

constexpr char kFormat[] = "nr-staged-switch";
constexpr int kVersion = 1;
constexpr std::uint64_t kMaxRecordBytes = std::uint64_t(256) << 20;
constexpr char kAsidePrefix[] = "aside";

// ---- fault points ----

std::mutex& hookMutex() {
  static std::mutex m;
  return m;
}

StagedSwitch::FaultHook& hook() {
  static StagedSwitch::FaultHook h;
  return h;
}

// True when the switch is to end here as a kill would.
bool killedAt(const char* point) {
  static std::mutex countMutex;
  static std::map<std::string, int> passes;
  if (const char* at = std::getenv("NR_STAGED_SWITCH_FAULT_AT"); at && *at) {
    std::string step = at;
    int wanted = 1;
    if (const size_t colon = step.find(':'); colon != std::string::npos) {
      wanted = std::atoi(step.c_str() + colon + 1);
      step.resize(colon);
    }
    if (step == point) {
      std::lock_guard<std::mutex> lock(countMutex);
      if (++passes[step] == wanted) ::_exit(86);
    }
  }
  StagedSwitch::FaultHook h;
  {
    std::lock_guard<std::mutex> lock(hookMutex());
    h = hook();
  }
  return h && h(point);
}

// ---- names ----

std::string parentOf(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

// Every folder on the way to `name`, outermost first.
std::vector<std::string> foldersOnTheWay(const std::string& name) {
  std::vector<std::string> out;
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
    out.push_back(name.substr(0, slash));
  return out;
}

std::string kindWords(EntryKind kind) {
  switch (kind) {
    case EntryKind::Link: return "a link is in the way";
    case EntryKind::Folder: return "a folder is in the way";
    case EntryKind::File: return "a file is in the way";
    default: return "an entry that is no file is in the way";
  }
}

// ---- the record ----

bool namesOf(const json& j, const char* key, std::vector<std::string>& out) {
  out.clear();
  const auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_array()) return false;
  for (const json& v : *it) {
    if (!v.is_string() || !RootedFolder::validName(v.get_ref<const std::string&>())) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

bool textOf(const json& j, const char* key, std::string& out) {
  out.clear();
  const auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

struct Doc {
  std::string state;
  SwitchLabels labels;
  std::string stageName, asideName;
  EntryInfo stageId, asideId;
  bool hasFolders = false;
  std::vector<std::string> files, replaced, removals, folders;
};

std::string serialise(const Doc& d) {
  json j = {{"format", kFormat}, {"version", kVersion}, {"state", d.state}, {"label", d.labels.label},
            {"previous", d.labels.previous}, {"tag", d.labels.tag}};
  if (d.hasFolders) {
    j["stage"] = detail::folderJson(d.stageName, d.stageId);
    j["aside"] = detail::folderJson(d.asideName, d.asideId);
    j["files"] = d.files;
    j["replaced"] = d.replaced;
    j["removals"] = d.removals;
    j["folders"] = d.folders;
  }
  return j.dump(1) + "\n";
}

int load(const RootedFolder& records, std::string_view name, Doc& d) {
  std::string text;
  if (int err = records.readFile(name, text, kMaxRecordBytes)) return err;
  const json j = parseJsonBounded(text);
  if (!j.is_object()) return EINVAL;
  const auto format = j.find("format");
  const auto version = j.find("version");
  if (format == j.end() || *format != kFormat || version == j.end() || !version->is_number_integer() ||
      version->get<int>() != kVersion)
    return EINVAL;
  if (!textOf(j, "state", d.state) || !textOf(j, "label", d.labels.label) ||
      !textOf(j, "previous", d.labels.previous) || !textOf(j, "tag", d.labels.tag))
    return EINVAL;
  static const std::set<std::string> states = {"switching", "done", "undone", "finished"};
  if (!states.count(d.state)) return EINVAL;
  d.hasFolders = j.contains("stage");
  if (d.hasFolders) {
    const auto aside = j.find("aside");
    if (!detail::folderOf(j["stage"], d.stageName, d.stageId) || aside == j.end() ||
        !detail::folderOf(*aside, d.asideName, d.asideId))
      return EINVAL;
    if (!namesOf(j, "files", d.files) || !namesOf(j, "replaced", d.replaced) || !namesOf(j, "removals", d.removals) ||
        !namesOf(j, "folders", d.folders))
      return EINVAL;
  } else if (d.state != "finished") {
    return EINVAL;
  }
  return 0;
}

int save(RootedFolder& records, std::string_view name, const Doc& d) {
  return records.writeFile(name, serialise(d), 0600);
}

// The record after the moves it tells of: those, and the folders they
// changed, are on disk first.
int saveDurably(RootedFolder& records, std::string_view name, const RootedFolder& target, const Doc& d) {
  if (int err = target.syncVolume()) return err;
  return save(records, name, d);
}

// Sets a record that cannot be obeyed aside (a link at its name too, never
// followed).
void setAside(RootedFolder& records, std::string_view name) { records.setAside(name, std::string(name) + ".bad"); }

// ---- the steps ----

// What is true of a name in a folder: a file there.
bool isFile(const RootedFolder& folder, const std::string& name) { return folder.kind(name) == EntryKind::File; }

SeenFile seenFile(const EntryInfo& info) {
  return {info.inode, info.changedSeconds * 1000000000 + std::int64_t(info.changedNanoseconds)};
}

// Moves `name` from one folder to the same name in another, making the
// folders on the way; those in `made` were made by an earlier move of this
// run (the move itself still walks them, refusing a link).
int moveTo(RootedFolder& from, RootedFolder& to, const std::string& name, std::set<std::string>* made = nullptr) {
  if (const std::string parent = parentOf(name); !parent.empty() && !(made && made->count(parent))) {
    if (int err = to.makeFolders(parent, nullptr, 0700)) return err;
    if (made) made->insert(parent);
  }
  return from.renameTo(name, to, name, false);
}

// The folder a name lies in below a root, kept open from one name to the
// next of the same folder: a run of moves in one folder opens it once.
class Near {
 public:
  explicit Near(RootedFolder& root) : m_root(root) {}
  RootedFolder& root() { return m_root; }
  // The folder of `name` and its leaf there; null (with *err) when the
  // folder cannot be opened without following a link.
  RootedFolder* of(const std::string& name, std::string& leaf, int* err) {
    const size_t slash = name.find_last_of('/');
    if (slash == std::string::npos) {
      leaf = name;
      return &m_root;
    }
    leaf = name.substr(slash + 1);
    if (!m_folder.isOpen() || name.compare(0, slash, m_parent) != 0 || m_parent.size() != slash) {
      m_parent = name.substr(0, slash);
      m_folder = m_root.openFolder(m_parent, err);
      if (!m_folder.isOpen()) {
        m_parent.clear();
        return nullptr;
      }
    }
    return &m_folder;
  }
  bool isFile(const std::string& name) {
    std::string leaf;
    int err = 0;
    RootedFolder* folder = RootedFolder::validName(name) ? of(name, leaf, &err) : nullptr;
    return folder && folder->kind(leaf) == EntryKind::File;
  }

 private:
  RootedFolder& m_root;
  std::string m_parent;
  RootedFolder m_folder;
};

// moveTo through the folders kept open.
int moveNear(Near& from, Near& to, const std::string& name, std::set<std::string>* made) {
  if (const std::string parent = parentOf(name); !parent.empty() && !made->count(parent)) {
    if (int err = to.root().makeFolders(parent, nullptr, 0700)) return err;
    made->insert(parent);
  }
  if (!RootedFolder::validName(name)) return EINVAL;
  std::string fromLeaf, toLeaf;
  int err = 0;
  RootedFolder* a = from.of(name, fromLeaf, &err);
  if (!a) return err;
  RootedFolder* b = to.of(name, toLeaf, &err);
  if (!b) return err;
  return a->renameTo(fromLeaf, *b, toLeaf, false);
}

struct Run {
  RootedFolder& target;
  RootedFolder& stage;
  RootedFolder& aside;
  const Doc& doc;
  SwitchRefusal* why;
  // What the plan saw at the names it sets aside (a run of a plan; a
  // resumed switch has none).
  const std::map<std::string, SeenFile>* seen = nullptr;

  // The target's file at `name` is still the one the plan saw there.
  bool asPlanned(const std::string& name) const {
    if (!seen) return true;
    const auto it = seen->find(name);
    EntryInfo now;
    return it == seen->end() || (target.stat(name, now) == 0 && now.kind == EntryKind::File && seenFile(now) == it->second);
  }
  int changedSincePlan(const std::string& name) {
    return fail(EEXIST, name, "another file came since the switch was planned at");
  }

  int fail(int err, const std::string& name, const std::string& what) {
    if (why) {
      why->error = err;
      why->name = name;
      why->reason = what + " " + target.describe(name) + ": " + RootedFolder::errorText(err);
    }
    return err;
  }

  // Forward, from wherever an earlier run ended: each step done is skipped.
  int forward() {
    std::set<std::string> replaced(doc.replaced.begin(), doc.replaced.end());
    std::set<std::string> inTarget, inAside;  // folders made there
    if (killedAt("recorded")) return StagedSwitch::kKilled;
    for (const std::string& r : doc.removals) {
      if (killedAt("aside")) return StagedSwitch::kKilled;
      if (!isFile(target, r) || aside.kind(r) != EntryKind::None) continue;
      if (!asPlanned(r)) return changedSincePlan(r);
      if (int err = moveTo(target, aside, r, &inAside)) return fail(err, r, "cannot set aside");
    }
    // The files come folder by folder: each folder is opened once a root.
    Near inStage(stage), inPlace(target), setAside(aside);
    for (const std::string& f : doc.files) {
      if (!inStage.isFile(f)) continue;  // moved by an earlier run
      if (killedAt("aside")) return StagedSwitch::kKilled;
      if (replaced.count(f) && inPlace.isFile(f) && aside.kind(f) == EntryKind::None) {
        if (!asPlanned(f)) return changedSincePlan(f);
        if (int err = moveNear(inPlace, setAside, f, &inAside)) return fail(err, f, "cannot set aside");
      }
      if (killedAt("move")) return StagedSwitch::kKilled;
      if (int err = moveNear(inStage, inPlace, f, &inTarget)) return fail(err, f, "cannot move into place");
    }
    if (killedAt("moved")) return StagedSwitch::kKilled;
    return 0;
  }

  // Back to the version before, from wherever a run ended.
  void backward() {
    const std::set<std::string> replaced(doc.replaced.begin(), doc.replaced.end());
    for (auto it = doc.files.rbegin(); it != doc.files.rend(); ++it) {
      const std::string& f = *it;
      if (stage.isOpen()) {
        // Not in the stage any more: the switch moved it into place.
        if (!isFile(stage, f) && isFile(target, f)) moveTo(target, stage, f);
      } else if (isFile(target, f) && (isFile(aside, f) || !replaced.count(f))) {
        // Without the stage: what lies there is the switch's own file
        // (the old one is aside, or there was none).
        target.removeFile(f);
      }
      if (isFile(aside, f) && target.kind(f) == EntryKind::None) moveTo(aside, target, f);
    }
    for (auto it = doc.removals.rbegin(); it != doc.removals.rend(); ++it)
      if (isFile(aside, *it) && target.kind(*it) == EntryKind::None) moveTo(aside, target, *it);
    for (auto it = doc.folders.rbegin(); it != doc.folders.rend(); ++it) target.removeEmptyFolder(*it);
  }

  // Every staged file is still in the stage or already in place.
  bool completable() const {
    for (const std::string& f : doc.files)
      if (!isFile(stage, f) && !isFile(target, f)) return false;
    return true;
  }
};

}  // namespace

void StagedSwitch::setFaultHook(FaultHook h) {
  std::lock_guard<std::mutex> lock(hookMutex());
  hook() = std::move(h);
}

int StagedSwitch::plan(const StagingFolder& stage, const RootedFolder& target, const std::vector<std::string>& removals,
                       const SwitchRules& rules, SwitchPlan& out, SwitchRefusal& why) {
  out = SwitchPlan();
  why = SwitchRefusal();
  auto refuse = [&](int err, const std::string& name, const std::string& reason) {
    why.error = err;
    why.name = name;
    why.reason = reason;
    out = SwitchPlan();
    return err;
  };
  std::string bad;
  if (int err = stage.walk(out.files, nullptr, &bad)) {
    const std::string reason =
        err == ELOOP ? "the staged files hold a link: " : (err == EINVAL ? "the staged files hold an entry that is no plain file of its own name: " : "cannot read the staged files at ");
    return refuse(err == ELOOP ? EINVAL : err, bad, reason + stage.files().describe(bad));
  }
  const auto mayReplace = [&](const std::string& n) { return rules.mayReplace && rules.mayReplace(n); };
  // A name not in the target may still be one Windows opens as another
  // entry there ("Data" for "data"): the entries of each folder by identity.
  std::map<std::string, std::map<std::string, std::string>> keysIn;
  const auto twinOf = [&](const std::string& name) -> std::string {
    const std::string parent = parentOf(name);
    auto it = keysIn.find(parent);
    if (it == keysIn.end()) {
      std::vector<FolderEntry> entries;
      std::map<std::string, std::string> keys;
      if ((parent.empty() ? target.listRoot(entries) : target.list(parent, entries)) == 0)
        for (const FolderEntry& e : entries) keys.emplace(nameKey(e.name), e.name);
      it = keysIn.emplace(parent, std::move(keys)).first;
    }
    const std::string part = name.substr(parent.empty() ? 0 : parent.size() + 1);
    const auto twin = it->second.find(nameKey(part));
    return twin == it->second.end() ? std::string() : (parent.empty() ? "" : parent + "/") + twin->second;
  };
  std::set<std::string> newFolders;
  std::set<std::string> checked;  // folders known to be real
  for (const std::string& f : out.files) {
    if (rules.mayPlace && !rules.mayPlace(f)) return refuse(EPERM, f, "a name kept for other files: " + target.describe(f));
    bool missing = false;
    for (const std::string& q : foldersOnTheWay(f)) {
      if (missing || newFolders.count(q)) {
        if (newFolders.insert(q).second) out.folders.push_back(q);
        missing = true;
        continue;
      }
      if (checked.count(q)) continue;
      EntryInfo info;
      if (int err = target.stat(q, info))
        return refuse(err, q, (err == ELOOP ? "a link is in the way at " : "cannot look at ") + target.describe(q));
      if (info.kind == EntryKind::None) {
        if (const std::string twin = twinOf(q); !twin.empty())
          return refuse(EEXIST, q, target.describe(q) + " is another name for " + target.describe(twin));
        newFolders.insert(q);
        out.folders.push_back(q);
        missing = true;
      } else if (info.kind == EntryKind::Folder) {
        checked.insert(q);
      } else {
        return refuse(info.kind == EntryKind::File ? ENOTDIR : ELOOP, q, kindWords(info.kind) + " at " + target.describe(q));
      }
    }
    if (missing) continue;
    EntryInfo info;
    if (int err = target.stat(f, info))
      return refuse(err, f, (err == ELOOP ? "a link is in the way at " : "cannot look at ") + target.describe(f));
    switch (info.kind) {
      case EntryKind::None:
        if (const std::string twin = twinOf(f); !twin.empty())
          return refuse(EEXIST, f, target.describe(f) + " is another name for " + target.describe(twin));
        break;
      case EntryKind::File:
        if (!mayReplace(f))
          return refuse(EEXIST, f, "a file the platform did not write is in the way at " + target.describe(f));
        out.replaced.push_back(f);
        out.seen[f] = seenFile(info);
        break;
      case EntryKind::Folder: return refuse(EISDIR, f, kindWords(info.kind) + " at " + target.describe(f));
      case EntryKind::Link: return refuse(ELOOP, f, kindWords(info.kind) + " at " + target.describe(f));
      default: return refuse(EINVAL, f, kindWords(info.kind) + " at " + target.describe(f));
    }
  }
  const std::set<std::string> staged(out.files.begin(), out.files.end());
  std::set<std::string> seen;
  for (const std::string& r : removals) {
    if (!RootedFolder::validName(r) || staged.count(r) || !seen.insert(r).second) continue;
    EntryInfo info;
    // A link on the way or at the name, a folder, a file not the
    // platform's: left as they are.
    if (target.stat(r, info) != 0 || info.kind != EntryKind::File || !mayReplace(r)) continue;
    out.removals.push_back(r);
    out.seen[r] = seenFile(info);
  }
  return 0;
}

int StagedSwitch::run(RootedFolder& records, std::string_view recordName, StagingFolder& stage, RootedFolder& target,
                      const SwitchPlan& plan, const SwitchLabels& labels, SwitchRefusal* why) {
  Doc old;
  if (load(records, recordName, old) == 0 && (old.state == "switching" || old.state == "done")) return EBUSY;
  int err = 0;
  // Beside the stage, in its ledger when it has one.
  StagingFolder aside = stage.makeBeside(kAsidePrefix, &err);
  if (err) {
    if (why) *why = {err, std::string(), "cannot make a folder to set files aside: " + RootedFolder::errorText(err)};
    return err;
  }
  Doc d;
  d.state = "switching";
  d.labels = labels;
  d.hasFolders = true;
  d.stageName = stage.name();
  d.stageId = stage.identity();
  d.asideName = aside.name();
  d.asideId = aside.identity();
  d.files = plan.files;
  d.replaced = plan.replaced;
  d.removals = plan.removals;
  d.folders = plan.folders;
  // Every staged file is on disk before the record names it.
  if ((err = target.syncVolume())) {
    aside.discard();
    if (why) *why = {err, std::string(), "the staged files did not reach the disk of " + target.path() + ": " + RootedFolder::errorText(err)};
    return err;
  }
  if ((err = save(records, recordName, d))) {
    aside.discard();
    if (why) *why = {err, std::string(), "cannot write the record of the switch: " + RootedFolder::errorText(err)};
    return err;
  }
  Run r{target, stage.files(), aside.files(), d, why, &plan.seen};
  err = r.forward();
  if (err == kKilled) return err;
  if (err) {
    r.backward();
    d.state = "undone";
    saveDurably(records, recordName, target, d);
    return err;
  }
  d.state = "done";
  if ((err = saveDurably(records, recordName, target, d))) {
    // Nothing may say the switch is under way when it is not: back it goes.
    r.backward();
    d.state = "undone";
    saveDurably(records, recordName, target, d);
    if (why) *why = {err, std::string(), "cannot write the record of the switch: " + RootedFolder::errorText(err)};
    return err;
  }
  return 0;
}

namespace {

// The target's file at `name` was made after the stage (a staged file the
// switch moved into place): born no earlier than the stage, where the file
// system keeps birth times. A stage named without one there is no proof.
bool bornAfterStage(const RootedFolder& target, const std::string& name, const EntryInfo& stageId) {
  EntryInfo info;
  if (target.statBorn(name, info) != 0 || info.kind != EntryKind::File) return false;
  const bool fileBorn = info.bornSeconds || info.bornNanoseconds;
  const bool stageBorn = stageId.bornSeconds || stageId.bornNanoseconds;
  if (!fileBorn) return true;  // the file system keeps none
  if (!stageBorn) return false;
  return info.bornSeconds > stageId.bornSeconds ||
         (info.bornSeconds == stageId.bornSeconds && info.bornNanoseconds >= stageId.bornNanoseconds);
}

// The first name of a switching or done record whose file in the target it
// may not take (set aside, discard, move into the stage, hand to an owner):
// one the platform may replace, or one the switch put there; "" when there
// is none.
std::string takenWithoutRight(const Doc& d, const RootedFolder& target,
                              const std::function<bool(const std::string&)>& platformsFile) {
  if (!platformsFile) return std::string();
  for (const std::vector<std::string>* names : {&d.removals, &d.replaced, &d.files})
    for (const std::string& n : *names)
      if (isFile(target, n) && !platformsFile(n) && !bornAfterStage(target, n, d.stageId)) return n;
  return std::string();
}

}  // namespace

SwitchOutcome StagedSwitch::resume(RootedFolder& records, std::string_view recordName, RootedFolder& target,
                                   SwitchRecord* record, int* error,
                                   const std::function<bool(const std::string& name)>& platformsFile) {
  if (error) *error = 0;
  Doc d;
  const int loaded = load(records, recordName, d);
  if (loaded == ENOENT) return SwitchOutcome::None;
  if (loaded) {
    setAside(records, recordName);
    if (error) *error = loaded;
    return SwitchOutcome::None;
  }
  auto fill = [&] {
    if (!record) return;
    record->state = d.state;
    record->labels = d.labels;
    record->files = d.files;
    record->replaced = d.replaced;
    record->removals = d.removals;
    record->stage = d.stageName;
    record->aside = d.asideName;
  };
  if (d.state == "finished") {
    fill();
    return SwitchOutcome::None;
  }
  if (d.state == "switching" || d.state == "done") {
    if (!takenWithoutRight(d, target, platformsFile).empty()) {
      setAside(records, recordName);
      if (error) *error = EPERM;
      return SwitchOutcome::None;
    }
  }
  if (d.state != "switching") {
    fill();
    return d.state == "done" ? SwitchOutcome::Completed : SwitchOutcome::Undone;
  }
  int err = 0;
  StagingFolder stage = StagingFolder::reopen(records, d.stageName, d.stageId, &err);
  StagingFolder aside = StagingFolder::reopen(records, d.asideName, d.asideId, &err);
  // Named without the birth time the file system keeps: not the folders made.
  if (stage.isOpen() && !detail::recordedFolder(d.stageId, stage.files().identity())) stage = StagingFolder();
  if (aside.isOpen() && !detail::recordedFolder(d.asideId, aside.files().identity())) {
    aside = StagingFolder();
    err = ESTALE;
  }
  if (!aside.isOpen()) {
    // Nothing set aside can be found: the files in place decide, the
    // record is not obeyed.
    setAside(records, recordName);
    if (error) *error = err ? err : ESTALE;
    return SwitchOutcome::None;
  }
  RootedFolder none;
  Run r{target, stage.isOpen() ? stage.files() : none, aside.files(), d, nullptr};
  if (stage.isOpen() && r.completable()) {
    err = r.forward();
    if (err == kKilled) {
      if (error) *error = err;
      return SwitchOutcome::None;
    }
    if (!err) {
      d.state = "done";
      // Not on disk, the moves prove nothing: the record still says the
      // switch is under way, for the next look.
      if ((err = saveDurably(records, recordName, target, d))) {
        if (error) *error = err;
        return SwitchOutcome::None;
      }
      fill();
      return SwitchOutcome::Completed;
    }
  }
  r.backward();
  d.state = "undone";
  if ((err = saveDurably(records, recordName, target, d))) {
    if (error) *error = err;
    return SwitchOutcome::None;
  }
  fill();
  return SwitchOutcome::Undone;
}

int StagedSwitch::finish(RootedFolder& records, std::string_view recordName) {
  Doc d;
  if (int err = load(records, recordName, d)) return err;
  if (d.state == "switching") return EBUSY;
  if (d.state == "finished") return 0;
  if (killedAt("finish")) return kKilled;
  for (const auto& [name, id] : {std::pair{d.stageName, d.stageId}, std::pair{d.asideName, d.asideId}}) {
    if (name.empty()) continue;
    int err = 0;
    StagingFolder folder = StagingFolder::reopen(records, name, id, &err);
    if (folder.isOpen() && detail::recordedFolder(id, folder.files().identity())) folder.discard();
  }
  Doc done;
  done.state = "finished";
  done.labels = d.labels;
  return save(records, recordName, done);
}

int StagedSwitch::read(const RootedFolder& records, std::string_view recordName, SwitchRecord& record) {
  Doc d;
  if (int err = load(records, recordName, d)) return err;
  record.state = d.state;
  record.labels = d.labels;
  record.files = d.files;
  record.replaced = d.replaced;
  record.removals = d.removals;
  record.stage = d.stageName;
  record.aside = d.asideName;
  return 0;
}

}  // namespace nr::platform
