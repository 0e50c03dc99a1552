/*
 * Opens a root and its own folder, then holds a lock there until the job ends. Take judges the
 * path, opens it, judges it again, and then tries the lock exclusively; whoever gets it that way
 * finishes an earlier switch and sweeps before stepping down to a shared lock. TakeAlone keeps the
 * exclusive lock instead, and SweepLeftRoot builds on it. Later calls check that the lock is still
 * held and answer EBADF once it is gone. One mutex covers the lock and the ledger, as staging
 * folders may be made from other threads.
 */
#include "Files/OwnFolder.h"

#include "JobCodes.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <cerrno>

#include "Common/Logger.h"
#include "Files/GameFolders.h"
#include "Files/OwnFolderSweep.h"
#include "Files/PackageFolder.h"

using nr::platform::EntryInfo;
using nr::platform::EntryKind;
using nr::platform::FolderLock;
using nr::platform::RootedFolder;
using nr::platform::StagedSwitch;
using nr::platform::StagingFolder;
using nr::platform::StagingLedger;
using nr::platform::SwitchRecord;

namespace {

std::string Std(const QString& text) { return QFile::encodeName(text).toStdString(); }

// Names joined for a log line, the first few of them.
std::string Listed(const std::vector<std::string>& names) {
  // With 23 names, the first 20 are written, then ", ... (23 in all)".
  constexpr size_t kShown = 20;
  std::string out;
  for (size_t i = 0; i < names.size() && i < kShown; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > kShown) out += ", ... (" + std::to_string(names.size()) + " in all)";
  return out;
}

// A static inside the function is built at first use, so setting the hook never depends on the
// order in which globals are initialised.
std::function<void()>& OpenedHook() {
  static std::function<void()> hook;
  return hook;
}

RootedFolder OpenRoot(const QString& root, bool create, int* error) {
  if (root.isEmpty()) {
    *error = EINVAL;
    return RootedFolder();
  }
  RootedFolder folder = RootedFolder::open(Std(root), error, create);
  if (!folder.isOpen() && create && *error == ENOENT) {
    // A plug-in's own folder: its parent is made too.
    const int slash = root.lastIndexOf(QLatin1Char('/'));
    // For "/games/x/plugin" this makes "/games/x", one level and no more. Its result is not looked
    // at: if it fails, the second open of the root fails too and leaves its own error. A slash at
    // 0 has no parent to make.
    if (slash > 0) RootedFolder::open(Std(root.left(slash)), error, true);
    folder = RootedFolder::open(Std(root), error, true);
  }
  return folder;
}

}  // namespace

void OwnFolder::SetOpenedHookForTest(std::function<void()> hook) { OpenedHook() = std::move(hook); }

std::shared_ptr<OwnFolder> OwnFolder::Take(const QString& root, bool create, const KeptDownloads& kept,
                                           Failure* failure) {
  auto fail = [failure](const std::string& text, int code = JobCode::kOwnFolder) {
    NR_LOG_ERROR << " " << text;
    if (failure) *failure = {code, QString::fromStdString(text)};
    return std::shared_ptr<OwnFolder>();
  };
  // Never in a folder another user may change: looked at before anything is
  // made, and again once it is there (another user may have made it first).
  std::string refused;
  auto othersFolder = [&root, &refused]() {
    const std::string refusal = Nerith::Launcher::GameFolders::OwnerRefusal(root);
    if (!refusal.empty()) refused = "the package folder " + Std(root) + " is refused: " + refusal;
    return !refusal.empty();
  };
  // An empty root skips this check and fails in OpenRoot with EINVAL, so it is reported as a
  // folder that cannot be opened, not as another user's.
  if (!root.isEmpty() && othersFolder()) return fail(refused, JobCode::kRefusedOtherUsersFolder);
  // The constructor is private, so make_shared cannot reach it. On each failure below, dropping
  // this pointer runs Release, which lets go of whatever was taken so far.
  std::shared_ptr<OwnFolder> h(new OwnFolder());
  h->root = root;
  int err = 0;
  h->target = OpenRoot(root, create, &err);
  if (!h->target.isOpen()) return fail("cannot open the package folder " + Std(root) + ": " + RootedFolder::errorText(err));
  if (OpenedHook()) OpenedHook()();
  // What was judged is the path: it must still name the folder opened.
  if (othersFolder()) return fail(refused, JobCode::kRefusedOtherUsersFolder);
  struct stat atPath {};
  const EntryInfo opened = h->target.identity();
  // Device and inode together identify the folder. If inode 71 was opened and the path now leads
  // to inode 90, the hold is refused. lstat does not follow a link at the last part, so a link put
  // in the folder's place shows its own inode and fails as well.
  if (::lstat(Std(root).c_str(), &atPath) != 0 || std::uint64_t(atPath.st_dev) != opened.device ||
      std::uint64_t(atPath.st_ino) != opened.inode)
    return fail("the package folder " + Std(root) + " is refused: it was moved or replaced while it was opened",
                JobCode::kRefusedOtherUsersFolder);
  std::string why;
  if (PackageFolder::Open(h->target, h->own, &why) != 0) return fail(why);

  h->lock = FolderLock::take(h->own, PackageFolder::kLock, FolderLock::Mode::Exclusive, &err);
  if (h->lock.isHeld()) {
    // Alone on the root: what an earlier run left is this job's to end.
    PackageFolder::ResumeSwitchIn(h->target, h->own);
    // A switch still unfinished after the resume needs its stage and aside folders to be completed
    // or undone later, so the sweep must spare them. It has to run after the resume, which may
    // settle the record.
    std::set<std::string> keep;
    SwitchRecord record;
    if (StagedSwitch::read(h->own, PackageFolder::kSwitchRecord, record) == 0 && record.state != "finished")
      for (const std::string& folder : {record.stage, record.aside})
        if (!folder.empty()) keep.insert(folder);
    const OwnFolderSweep::Result r = OwnFolderSweep::Sweep(h->own, keep, kept ? &*kept : nullptr);
    h->swept = true;
    if (!r.removed.empty())
      NR_LOG_WARN << " " << h->own.path() << ": removed what killed jobs left there: " << Listed(r.removed);
    if (!r.left.empty())
      NR_LOG_WARN << " " << h->own.path() << ": left as it is (not the platform's to remove): " << Listed(r.left);
    const std::vector<std::string> temporaries = OwnFolderSweep::SweepRootTemporaries(h->target);
    if (!temporaries.empty())
      NR_LOG_WARN << " " << h->target.path() << ": removed what killed writes left there: " << Listed(temporaries);
    // Stepping down comes last: once the lock is shared, another job may join and make staging
    // folders that a sweep still running could take for leftovers.
    err = h->lock.share();
  } else if (err == EWOULDBLOCK) {
    // Another job works here: what lies there may be its own.
    h->lock = FolderLock::take(h->own, PackageFolder::kLock, FolderLock::Mode::Shared, &err);
  }
  // Catches a failed step down, a first try that failed for a reason other than EWOULDBLOCK, and a
  // failed shared try.
  if (err || !h->lock.isHeld())
    return fail("cannot lock " + h->own.describe(PackageFolder::kLock) + ": " + RootedFolder::errorText(err));
  return h;
}

std::shared_ptr<OwnFolder> OwnFolder::TakeAlone(const QString& root, Failure* failure) {
  // A working job is an expected answer here, so it is handed to the caller through `jobWorks`
  // without an error in the log.
  auto fail = [failure](const std::string& text, bool jobWorks) {
    if (!jobWorks) NR_LOG_ERROR << " " << text;
    if (failure) *failure = {JobCode::kOwnFolder, QString::fromStdString(text), jobWorks};
    return std::shared_ptr<OwnFolder>();
  };
  std::shared_ptr<OwnFolder> h(new OwnFolder());
  h->root = root;
  int err = 0;
  h->target = OpenRoot(root, false, &err);
  if (!h->target.isOpen()) return fail("cannot open the package folder " + Std(root) + ": " + RootedFolder::errorText(err), false);
  EntryInfo info;
  if ((err = h->target.stat(PackageFolder::kName, info)) != 0)
    return fail("cannot read " + h->target.describe(PackageFolder::kName) + ": " + RootedFolder::errorText(err), false);
  // Missing, or not ours: no job of the platform's works there.
  if (info.kind != EntryKind::Folder || PackageFolder::Open(h->target, h->own) != 0) {
    // Reset so that Own().isOpen() is false whatever the failed Open left behind. This hold has no
    // lock either, so Alone() is false for it.
    h->own = RootedFolder();
    return h;
  }
  h->lock = FolderLock::take(h->own, PackageFolder::kLock, FolderLock::Mode::Exclusive, &err);
  if (err == EWOULDBLOCK) return fail(h->own.path() + ": a job works there", true);
  if (err || !h->lock.isHeld())
    return fail("cannot lock " + h->own.describe(PackageFolder::kLock) + ": " + RootedFolder::errorText(err), false);
  return h;
}

std::vector<std::string> OwnFolder::SweepLeftRoot(const QString& root) {
  const std::shared_ptr<OwnFolder> h = TakeAlone(root, nullptr);
  if (!h || !h->own.isOpen()) return {};
  PackageFolder::ResumeSwitchIn(h->target, h->own);
  // An empty set differs from a null pointer: null leaves the downloads as they are, while an
  // empty set keeps none of them.
  const std::set<std::string> noDownloads;
  const OwnFolderSweep::Result r = OwnFolderSweep::Sweep(h->own, {}, &noDownloads);
  if (!r.removed.empty())
    NR_LOG_WARN << " " << h->own.path() << ": the game left this folder; removed what its jobs left: " << Listed(r.removed);
  return r.removed;
}

OwnFolder::~OwnFolder() { Release(); }

bool OwnFolder::Alone() const {
  std::lock_guard<std::mutex> guard(ledgerMutex);
  return lock.isHeld() && lock.mode() == FolderLock::Mode::Exclusive;
}

StagingFolder OwnFolder::MakeStaging(const char* prefix, int* error) {
  // Held until the folder is made and recorded, so Release cannot close the ledger halfway
  // through. The ledger itself is created with the first staging folder; a job that makes none
  // leaves no ledger.
  std::lock_guard<std::mutex> guard(ledgerMutex);
  int err = lock.isHeld() ? 0 : EBADF;
  if (!err && !ledger) ledger = StagingLedger::create(own, &err);
  if (err) {
    if (error) *error = err;
    return StagingFolder();
  }
  return ledger->make(prefix, error);
}

int OwnFolder::PrepareDownloads(QString* why) {
  std::string text;
  int err = IsHeld() ? 0 : EBADF;
  EntryInfo info;
  // A missing entry comes back as kind None with 0, so an error here is a real failure to look.
  // Anything there that is not a folder gives EEXIST and is left untouched.
  if (!err) err = own.stat(PackageFolder::kDownloads, info);
  if (!err && info.kind == EntryKind::None) err = own.makeFolder(PackageFolder::kDownloads, 0700);
  else if (!err && info.kind != EntryKind::Folder) err = EEXIST;
  if (!err) return 0;
  text = "cannot make " + own.describe(PackageFolder::kDownloads) + ": " + RootedFolder::errorText(err);
  NR_LOG_ERROR << " " << text;
  if (why) *why = QString::fromStdString(text);
  return JobCode::kOwnFolder;
}

bool OwnFolder::IsHeld() const {
  std::lock_guard<std::mutex> guard(ledgerMutex);
  return lock.isHeld();
}

void OwnFolder::Release() {
  std::lock_guard<std::mutex> guard(ledgerMutex);
  // The ledger is closed while the lock is still held, as a job that then got the lock exclusively
  // would sweep by it. The destructor comes through here again after an explicit Release or
  // Abandon and finds no ledger to close.
  if (ledger) ledger->close();
  ledger.reset();
  lock.release();
}

void OwnFolder::Abandon() {
  std::lock_guard<std::mutex> guard(ledgerMutex);
  // Dropped without close(), the one difference from Release, so the record stays for the next
  // sweep to go by.
  ledger.reset();
  lock.release();
}
