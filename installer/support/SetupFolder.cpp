#include "SetupFolder.h"

#include <cerrno>
#include <map>
#include <set>
#include <string>

#include "nrplatform/PathRules.h"

namespace SetupFolder {
namespace {

using nr::platform::EntryInfo;
using nr::platform::EntryKind;
using nr::platform::FolderEntry;
using nr::platform::FolderLock;
using nr::platform::RootedFolder;
using nr::platform::StagedSwitch;
using nr::platform::SwitchRecord;

constexpr char kMarkerText[] = "the installer's own folder\n";
// The staging folders of the programs a switch holds back: "last.<hex>".
constexpr char kHeldPrefix[] = "last";
constexpr int kRounds = 16;

// Holds the folder's lock alone, waiting while another holds it (a shared
// hold waits for the end of an exclusive one).
int lockAlone(const RootedFolder& own, FolderLock& lock) {
  for (int round = 0; round < kRounds; ++round) {
    int err = 0;
    lock = FolderLock::take(own, kLock, FolderLock::Mode::Exclusive, &err);
    if (err != EWOULDBLOCK) return err;
    const FolderLock wait = FolderLock::take(own, kLock, FolderLock::Mode::Shared, &err);
    if (err) return err;
  }
  return EWOULDBLOCK;
}

// The own folder of `install`: made and marked (with `create`), or one of
// ours found there. A folder made and not marked (a run cut off between the
// two) is private and holds nothing but the mark's temporary file: it is
// marked now.
int openOwn(RootedFolder& install, bool create, RootedFolder& own) {
  EntryInfo info;
  int err = install.stat(kName, info);
  if (err) return err;
  if (info.kind == EntryKind::None) {
    if (!create) return ENOENT;
    if ((err = install.makeFolder(kName, 0700))) return err;
    own = install.openFolder(kName, &err);
    return err ? err : own.writeFile(kMarker, kMarkerText, 0600);
  }
  if (info.kind != EntryKind::Folder) return info.kind == EntryKind::Link ? ELOOP : EEXIST;
  own = install.openFolder(kName, &err);
  if (err || own.kind(kMarker) == EntryKind::File) return err;
  if ((info.mode & 07777) != 0700) return EEXIST;
  std::vector<FolderEntry> entries;
  if ((err = own.listRoot(entries))) return err;
  std::string name;
  for (const FolderEntry& e : entries)
    if (e.kind != EntryKind::File || !RootedFolder::temporaryOf(e.name, &name) || name != kMarker) return EEXIST;
  for (const FolderEntry& e : entries) own.removeFile(e.name);
  return own.writeFile(kMarker, kMarkerText, 0600);
}

// The first part of a staged name is this folder's (as Windows reads names).
bool inOwnFolder(const std::string& name) {
  return nr::platform::nameKey(name.substr(0, name.find('/'))) == nr::platform::nameKey(kName);
}

}  // namespace

std::unique_ptr<Hold> Hold::take(RootedFolder& install, bool create, int* error) {
  int err = EBADF;
  for (int round = 0; round < kRounds && install.isOpen(); ++round) {
    std::unique_ptr<Hold> hold(new Hold());
    hold->m_install = install.duplicate();
    err = openOwn(install, create, hold->m_own);
    if (!err) err = lockAlone(hold->m_own, hold->m_lock);
    // The folder went while its last holder was waited for: once more.
    if (err == ENOENT && hold->m_own.isOpen()) continue;
    if (error) *error = err;
    if (err) return nullptr;
    return hold;
  }
  if (error) *error = err;
  return nullptr;
}

Hold::~Hold() { release(); }

int Hold::placeHeldPrograms(std::set<std::string>& folders) {
  std::vector<FolderEntry> entries;
  int err = m_own.listRoot(entries);
  const std::string prefix = std::string(kHeldPrefix) + ".";
  for (const FolderEntry& e : entries) {
    if (err) break;
    if (e.kind != EntryKind::Folder || e.name.rfind(prefix, 0) != 0) continue;
    folders.insert(e.name);
    RootedFolder held = m_own.openFolder(e.name, &err);
    std::vector<FolderEntry> entries;
    if (!err) err = held.listRoot(entries);
    // "<place>.<name>": they go in the order they were given.
    std::map<unsigned long, std::string> programs;
    for (const FolderEntry& p : entries) {
      const size_t dot = p.name.find('.');
      if (p.kind == EntryKind::File && dot != std::string::npos && dot > 0 && dot <= 3 &&
          p.name.find_first_not_of("0123456789") == dot)
        programs.emplace(std::stoul(p.name.substr(0, dot)), p.name);
    }
    for (const auto& [place, name] : programs)
      if (!err) err = held.renameTo(name, m_install, name.substr(name.find('.') + 1), true);
  }
  if (!err) err = m_install.syncFolder();
  return err;
}

std::string Settled::describe() const {
  if (error) return "an installation cut off cannot be ended: " + RootedFolder::errorText(error);
  if (outcome == nr::platform::SwitchOutcome::None) return std::string();
  return std::string("an installation cut off was ") +
         (outcome == nr::platform::SwitchOutcome::Completed ? "completed" : "undone");
}

Settled Hold::settle() {
  Settled settled;
  SwitchRecord record;
  settled.outcome = StagedSwitch::resume(m_own, kSwitchRecord, m_install, &record, &settled.error);
  std::set<std::string> keep;
  if (StagedSwitch::read(m_own, kSwitchRecord, record) == 0 && record.state != "finished") {
    // A switch done: the programs it held back replace theirs before it is
    // finished; until they are all in place, nothing of it goes.
    std::set<std::string> held;
    if (record.state == "done" && (settled.error = placeHeldPrograms(held)) != 0) {
      keep = {record.stage, record.aside};
      keep.insert(held.begin(), held.end());
    } else {
      if (record.state != "switching") StagedSwitch::finish(m_own, kSwitchRecord);
      // What a record still needs is never swept.
      if (StagedSwitch::read(m_own, kSwitchRecord, record) == 0 && record.state != "finished")
        keep = {record.stage, record.aside};
    }
  }
  settled.swept = nr::platform::StagingLedger::sweep(m_own, keep).removed;
  // The temporary files of killed whole-file writes (the record's, the
  // mark's): nobody else writes here while the folder is held.
  std::vector<FolderEntry> entries;
  if (m_own.listRoot(entries) == 0)
    for (const FolderEntry& e : entries)
      if (e.kind == EntryKind::File && RootedFolder::temporaryOf(e.name)) m_own.removeFile(e.name);
  return settled;
}

nr::platform::StagingFolder Hold::makeStaging(std::string_view prefix, int* error) {
  int err = 0;
  if (!m_ledger) m_ledger = nr::platform::StagingLedger::create(m_own, &err);
  if (!m_ledger) {
    if (error) *error = err;
    return {};
  }
  return m_ledger->make(prefix, error);
}

int Hold::switchIn(nr::platform::StagingFolder& stage, const std::vector<std::string>& last,
                   const nr::platform::SwitchRules& rules, const nr::platform::SwitchLabels& labels,
                   nr::platform::SwitchRefusal& why) {
  const auto refuse = [&why, this](int err, const std::string& name, const std::string& what) {
    why = {err, name, what + " " + m_install.describe(name) + ": " + RootedFolder::errorText(err)};
    return err;
  };
  // The programs that go last wait in a folder of their own, and their
  // places must take a file.
  int err = 0;
  nr::platform::StagingFolder held = makeStaging(kHeldPrefix, &err);
  if (!held.isOpen()) return refuse(err, kName, "cannot stage in");
  struct Discard {
    nr::platform::StagingFolder& folder;
    ~Discard() {
      if (folder.isOpen()) folder.discard();
    }
  } discard{held};
  for (size_t place = 0; place < last.size(); ++place) {
    const std::string& name = last[place];
    if (stage.files().kind(name) != EntryKind::File) continue;
    EntryInfo there;
    if ((err = m_install.stat(name, there)) == 0 && there.kind != EntryKind::None && there.kind != EntryKind::File)
      err = there.kind == EntryKind::Link ? ELOOP : EISDIR;
    if (!err) err = stage.files().renameTo(name, held.files(), std::to_string(place) + "." + name, false);
    if (err) return refuse(err, name, "cannot put in place");
  }
  nr::platform::SwitchRules checked = rules;
  checked.mayPlace = [&rules](const std::string& name) {
    return !inOwnFolder(name) && (!rules.mayPlace || rules.mayPlace(name));
  };
  nr::platform::SwitchPlan plan;
  if ((err = StagedSwitch::plan(stage, m_install, {}, checked, plan, why))) return err;
  // Every staged file, those held back too, is on disk before the record.
  err = StagedSwitch::run(m_own, kSwitchRecord, stage, m_install, plan, labels, &why);
  if (err == StagedSwitch::kKilled) return err;
  if (err) {
    // Undone: what it set aside, and the stage, go.
    StagedSwitch::finish(m_own, kSwitchRecord);
    return err;
  }
  // Done and on disk: each program replaces the one there at once (a start
  // finds the one before or the new one, whole, never none), before the
  // record is finished, so that a cut in between is ended by the next
  // settle() the same way.
  std::set<std::string> folders;
  err = placeHeldPrograms(folders);
  StagedSwitch::finish(m_own, kSwitchRecord);
  return err ? refuse(err, std::string(), "cannot put the programs in place in") : 0;
}

void Hold::release(bool all) {
  if (!m_own.isOpen()) return;
  if (m_ledger) m_ledger->close();
  m_ledger.reset();
  const std::string setAside = std::string(kSwitchRecord) + ".bad";
  std::vector<FolderEntry> entries;
  bool spent = m_own.listRoot(entries) == 0;
  for (const FolderEntry& e : entries) {
    SwitchRecord record;
    if (e.name == kLock || e.name == kMarker || (all && (e.name == kSwitchRecord || e.name == setAside))) continue;
    if (e.name == kSwitchRecord && StagedSwitch::read(m_own, kSwitchRecord, record) == 0 && record.state == "finished")
      continue;
    spent = false;
  }
  // The mark last: cut off before it, the folder is still ours.
  for (const char* name : {kSwitchRecord, setAside.c_str(), kLock, kMarker}) {
    if (!spent) break;
    const int err = m_own.removeFile(name);
    spent = err == 0 || err == ENOENT;
  }
  if (spent) m_install.removeEmptyFolder(kName);
  m_lock.release();
  m_own = RootedFolder();
}

nr::platform::SwitchOutcome SettleInstallation(const std::string& folder) {
  int err = 0;
  RootedFolder install = RootedFolder::open(folder, &err);
  if (!install.isOpen() || install.kind(kName) != EntryKind::Folder) return nr::platform::SwitchOutcome::None;
  const std::unique_ptr<Hold> hold = Hold::take(install, false, &err);
  return hold ? hold->settle().outcome : nr::platform::SwitchOutcome::None;
}

}  // namespace SetupFolder
