#include "Setup/StagedView.h"

#include <vector>

#include "Setup/PackageStage.h"

StagedView::StagedView(std::shared_ptr<PackageStage> s)
    : stage(std::move(s)),
      early(stage->Early()),
      stagedFolder(QString::fromStdString(stage->Unpacked().path())),
      removals(stage->Removals()) {}

CheckPkgManifestWorker::Source::Where StagedView::Find(const std::string& name) const {
  std::call_once(walked, [this] {
    // Only files: a staged link or special file never gets this far (the
    // set-up refuses it).
    std::vector<std::string> files;
    stage->Unpacked().walk(files);
    staged.insert(files.begin(), files.end());
  });
  if (staged.count(name)) return kStaged;
  return removals.count(name) ? kGone : kFolder;
}

bool StagedView::EarlyDigest(int fd, const struct stat& st, unsigned char out[16]) const {
  return early && early->Find(fd, st, out);
}
