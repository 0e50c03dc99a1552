#pragma once
// The view a check of a pending update reads: each name from the stage
// when the stage holds it, else from the root unless the update removes it
// there. Made on the main thread (the removals are copied then); asked on
// the check's thread, which walks the staged files once.
#include <QString>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>

#include "Files/CheckPkgManifestWorker.h"
#include "LauncherExport.h"

class EarlyDigests;
class PackageStage;

class NR_LAUNCHER_EXPORT StagedView final : public CheckPkgManifestWorker::Source {
 public:
  explicit StagedView(std::shared_ptr<PackageStage> stage);

  Where Find(const std::string& name) const override;
  QString StagedFolder() const override { return stagedFolder; }
  bool EarlyDigest(int fd, const struct stat& st, unsigned char out[16]) const override;

 private:
  std::shared_ptr<PackageStage> stage;
  std::shared_ptr<const EarlyDigests> early;
  QString stagedFolder;
  std::set<std::string> removals;
  mutable std::once_flag walked;
  mutable std::unordered_set<std::string> staged;
};
