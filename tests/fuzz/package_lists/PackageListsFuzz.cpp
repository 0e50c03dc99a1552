// A package's lists (pkg_manifest, deletefiles.txt, patchfiles.txt) and the
// chunk engine's state as the uninstall reads it: the input is the four
// files' texts (split at the part mark), put into a game folder that holds a
// few files, beside a folder outside it that a link in the game folder
// points to (the set-up's lists also in the package's stage). Lines name
// paths below the folder only; the check, the set-up's deletion and patch
// step, its switch and the uninstall's removal by the lists never touch a
// file outside the folder or a link.
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "Files/CheckPkgManifestWorker.h"
#include "Files/ChunkRecords.h"
#include "Files/FileRemoval.h"
#include "Files/GameNames.h"
#include "Files/ListedFiles.h"
#include "Files/PackagePath.h"
#include "FuzzTarget.h"
#include "Model/DownloadFileModel.h"
#include "Setup/FileDiffWorker.h"
#include "Setup/PackageStage.h"
#include "nrplatform/RootedFolder.h"

namespace nr::fuzz::package_lists_target {

namespace GF = Nerith::Launcher::GameFiles;

// A name below a folder in the layer's form: relative, no empty, "." or
// ".." part.
bool plainBelow(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  size_t at = 0;
  while (at <= name.size()) {
    const size_t end = std::min(name.find('/', at), name.size());
    const std::string part = name.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

// The files outside the game folder and the link inside it are as made.
void outsideIntact(const std::string& dir, const char* step) {
  for (const char* name : {"/outside/keep.dll", "/outside/keep.dll.hdiff", "/outside/sub/deep.pak"})
    NR_FUZZ_CHECK(nr::fuzz::fileSize(dir + name) == 4, std::string(step) + " touched " + name);
  char target[64] = {};
  NR_FUZZ_CHECK(::readlink((dir + "/game/out").c_str(), target, sizeof target - 1) > 0,
                std::string(step) + " removed or followed the link");
}

}  // namespace nr::fuzz::package_lists_target

NR_FUZZ_TARGET(package_lists) {
  using namespace nr::fuzz::package_lists_target;
  using nr::fuzz::writeFile;
  const auto parts = nr::fuzz::splitParts(data, size, 4);
  const std::string dir = nr::fuzz::freshFolder("package_lists");
  const std::string game = dir + "/game";
  for (const char* sub : {"/game", "/game/data", "/game/chunk", "/outside", "/outside/sub"})
    ::mkdir((dir + sub).c_str(), 0755);
  for (const char* name : {"/game/a.dll", "/game/data/b.pak", "/outside/keep.dll", "/outside/keep.dll.hdiff",
                           "/outside/sub/deep.pak"})
    writeFile(dir + name, "data");
  ::symlink("../outside", (game + "/out").c_str());
  writeFile(game + "/pkg_manifest", parts[0]);
  writeFile(game + "/deletefiles.txt", parts[1]);
  writeFile(game + "/patchfiles.txt", parts[2]);
  writeFile(game + "/chunk/lattix-state.json", parts[3]);
  const QString root = QString::fromStdString(game);

  // Every line of the list, as the readers take it.
  nr::platform::RootedFolder folder = nr::platform::RootedFolder::open(game);
  NR_FUZZ_CHECK(folder.isOpen(), "the game folder does not open");
  for (const char* list : {"pkg_manifest", "deletefiles.txt", "patchfiles.txt"}) {
    PackagePath::ListReader reader(folder, QString::fromLatin1(list));
    QString line;
    while (reader.Next(&line) == PackagePath::ListReader::kLine) {
      NR_FUZZ_CHECK(line.size() <= PackagePath::kLongestListLine, "a line longer than a list may hold");
      QString path, md5;
      qint64 bytes = 0;
      if (!CheckPkgManifestWorker::ParseLine(root, line, &path, &md5, &bytes)) continue;
      NR_FUZZ_CHECK(path.startsWith(root + QLatin1Char('/')),
                    "a listed path outside the folder: " + path.toStdString());
      const std::string name = PackagePath::NameBelow(root, path);
      NR_FUZZ_CHECK(name.empty() || plainBelow(name), "a listed name that leaves the folder: " + name);
      NR_FUZZ_CHECK(!md5.isEmpty(), "a listed file without its MD5");
    }
  }
  const QStringList listed = GF::ListedFiles(folder, QStringLiteral("pkg_manifest"));
  const QStringList chunkFiles = GF::ChunkStateFiles(folder);
  for (const QString& name : listed + chunkFiles) {
    NR_FUZZ_CHECK(plainBelow(name.toStdString()), "a listed name that leaves the folder: " + name.toStdString());
    NR_FUZZ_CHECK(GF::LayerName(name) == name, "a listed name not in the layer's form: " + name.toStdString());
  }

  // The check of the installed files against the list.
  {
    CheckPkgManifestWorker check;
    int finished = 0, failed = 0;
    QObject::connect(&check, &CheckPkgManifestWorker::checkFinished, [&] { ++finished; });
    QObject::connect(&check, &CheckPkgManifestWorker::checkError, [&](int, QString) { ++failed; });
    check.SetCheckInfo(root, QStringLiteral("pkg_manifest"), {});
    check.Run();
    NR_FUZZ_CHECK(finished + failed == 1, "the check did not end exactly once");
    const QMap<QString, QString> bad = check.GetErrorFiles();
    for (auto it = bad.constBegin(); it != bad.constEnd(); ++it)
      NR_FUZZ_CHECK(it.key().startsWith(root + QLatin1Char('/')),
                    "a checked file outside the folder: " + it.key().toStdString());
  }
  outsideIntact(dir, "the check");

  // The set-up's deletion and patch lists, read in the package's stage,
  // and the switch that puts the stage in.
  {
    PackageStage::Failure failure;
    std::shared_ptr<PackageStage> stage = PackageStage::Open(root, &failure);
    NR_FUZZ_CHECK(stage != nullptr, "the stage does not open: " + failure.text.toStdString());
    stage->Staged().writeFile("pkg_manifest", parts[0]);
    stage->Staged().writeFile("deletefiles.txt", parts[1]);
    stage->Staged().writeFile("patchfiles.txt", parts[2]);
    stage->Begin("game");
    NR_FUZZ_CHECK(stage->TakeUnpacked(nullptr, &failure), "the staged lists are refused: " + failure.text.toStdString());
    DownloadFileModel package;
    package.gameSlug = QStringLiteral("fuzz");
    package.rootDir = root;
    package.pkgManifest = QStringLiteral("pkg_manifest");
    package.type = QStringLiteral("game");
    FileDiffWorker diff;
    int finished = 0, failed = 0;
    QObject::connect(&diff, &FileDiffWorker::diffFinished, [&] { ++finished; });
    QObject::connect(&diff, &FileDiffWorker::checkError, [&](int, QString) { ++failed; });
    diff.SetModel(package, stage);
    if (diff.NeedDiff()) {
      diff.Run();
      NR_FUZZ_CHECK(finished + failed >= 1, "the set-up step did not end");
    }
    outsideIntact(dir, "the set-up step");
    if (finished == 1 && failed == 0) {
      // The game's own files are what its installed lists name.
      PackageStage::Rules rules;
      for (const QString& name : listed + QStringList{"pkg_manifest", "deletefiles.txt", "patchfiles.txt"})
        rules["game"].replaceable.insert(name.toStdString());
      nr::platform::SwitchLabels labels;
      labels.label = "1.0.0";
      labels.tag = "game";
      stage->Commit(rules, labels, &failure);
    }
    stage->Drop();
  }
  outsideIntact(dir, "the switch");

  // The uninstall's removal of what the lists name.
  GF::RemoveFilesAndEmptyFolders(folder, listed + chunkFiles);
  outsideIntact(dir, "the removal by the lists");
}
