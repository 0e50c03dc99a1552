/*
 * Keeps a job's holds and stages in two vectors keyed by the cleaned root path. A stage is opened
 * only on top of a live hold, and lookups pass over entries that have been closed, so a later
 * request fills the same entry again. Ending the job closes the stages first and the holds after
 * them.
 */
#include "Setup/JobStage.h"

#include <QDir>

namespace {
// On Windows "C:\Games\X\" and "C:/Games/X" both give "C:/Games/X", so they share one hold and one
// stage.
QString Key(const QString& root) { return QDir::cleanPath(QDir::fromNativeSeparators(root)); }
}  // namespace

// After Abandon the vectors are empty, so this removes nothing that Abandon left on disk.
JobStage::~JobStage() { Release(); }

std::shared_ptr<OwnFolder> JobStage::Hold(const QString& root, bool create, PackageStage::Failure* failure) {
  const QString key = Key(root);
  for (const Held& h : holds)
    if (h.root == key && h.hold->IsHeld()) return h.hold;
  std::shared_ptr<OwnFolder> taken = OwnFolder::Take(root, create, keptDownloads, failure);
  if (!taken) return taken;
  // A hold that was let go is replaced in its entry, which keeps one entry per root.
  for (Held& h : holds)
    if (h.root == key) {
      h.hold = taken;
      return taken;
    }
  holds.push_back({key, taken});
  return taken;
}

std::shared_ptr<PackageStage> JobStage::For(const QString& root, PackageStage::Failure* failure) {
  if (std::shared_ptr<PackageStage> open = Find(root)) return open;
  // With create false, staging does not ask for a missing root folder to be made.
  std::shared_ptr<OwnFolder> hold = Hold(root, false, failure);
  std::shared_ptr<PackageStage> made = hold ? PackageStage::Open(hold, failure) : nullptr;
  if (!made) return made;
  const QString key = Key(root);
  for (Entry& e : stages) {
    if (e.root != key) continue;
    e.stage = made;  // one closed before: the root's stage anew
    return made;
  }
  stages.push_back({key, made});
  return made;
}

std::shared_ptr<PackageStage> JobStage::Find(const QString& root) const {
  const QString key = Key(root);
  for (const Entry& e : stages)
    if (e.root == key && e.stage && e.stage->IsOpen()) return e.stage;
  return nullptr;
}

bool JobStage::IsPending() const {
  for (const Entry& e : stages)
    if (e.stage && e.stage->IsOpen()) return true;
  return false;
}

std::vector<std::shared_ptr<PackageStage>> JobStage::Stages() const {
  std::vector<std::shared_ptr<PackageStage>> out;
  for (const Entry& e : stages)
    if (e.stage && e.stage->IsOpen()) out.push_back(e.stage);
  return out;
}

void JobStage::AddPackage(const DownloadFileModel& package) {
  for (const DownloadFileModel& p : packages)
    if (p.md5 == package.md5 && p.url == package.url && p.type == package.type) return;
  packages.append(package);
}

void JobStage::Drop() {
  for (Entry& e : stages)
    if (e.stage) e.stage->Drop();
  stages.clear();
  packages.clear();
}

void JobStage::Release() {
  // The staged files go while the roots are still held, before another job can take them.
  Drop();
  for (Held& h : holds) h.hold->Release();
  holds.clear();
}

void JobStage::Abandon() {
  for (Entry& e : stages)
    if (e.stage) e.stage->Abandon();
  stages.clear();
  packages.clear();
  for (Held& h : holds) h.hold->Abandon();
  holds.clear();
}
