// The records of a root's own folder as a resumed job reads them: the input
// is the files record (installed.json), the owners record
// (switch-owners.json) and the switch record (switch.json), split at the
// part mark; "@STAGE@" and "@ASIDE@" in the switch record stand for a real
// staging folder and a real folder set aside (as the record names them),
// "@STAGE0@" and "@ASIDE0@" for the same without their birth times. The
// game folder holds the game's listed files, the user's save and options
// and a link to a folder outside. Whatever the records say, the resume and
// the reads of the records end (no exception), the user's files and what
// lies outside are byte for byte as made, the link stays, and no file of
// the user's becomes a file of an owner that the files record did not
// already name.
#include <QString>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "Files/PackageFolder.h"
#include "FuzzTarget.h"
#include "Setup/PackageStage.h"
#include "nrplatform/BoundedJson.h"
#include "nrplatform/RootedFolder.h"

namespace nr::fuzz::package_records_target {

const char* const kUsersFiles[] = {"options.txt", "saves/slot1.sav"};

std::string folderText(const nr::platform::StagingFolder& f, bool born) {
  const nr::platform::EntryInfo& id = f.identity();
  return nlohmann::json{{"name", f.name()},
                        {"dev", id.device},
                        {"ino", id.inode},
                        {"born_s", born ? id.bornSeconds : 0},
                        {"born_ns", born ? id.bornNanoseconds : 0u}}
      .dump();
}

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// The names the files record gives any owner, read as the platform reads
// it (a damaged record gives none).
std::set<std::string> recorded(const std::string& text) {
  std::set<std::string> out;
  const nlohmann::json j = nr::platform::parseJsonBounded(text);
  nr::platform::JsonFields fields(j);
  const nlohmann::json* owners = fields.object("owners");
  if (!owners) return out;
  for (const auto& [owner, names] : owners->items())
    if (names.is_array())
      for (const auto& n : names)
        if (n.is_string()) out.insert(n.get<std::string>());
  return out;
}

void intact(const std::string& dir, const char* step) {
  NR_FUZZ_CHECK(nr::fuzz::readFile(dir + "/game/options.txt") == "the user's options",
                std::string(step) + " changed the user's options");
  NR_FUZZ_CHECK(nr::fuzz::readFile(dir + "/game/saves/slot1.sav") == "the user's save",
                std::string(step) + " changed the user's save");
  NR_FUZZ_CHECK(nr::fuzz::readFile(dir + "/outside/keep.dll") == "keep", std::string(step) + " touched outside");
  char target[64] = {};
  NR_FUZZ_CHECK(::readlink((dir + "/game/out").c_str(), target, sizeof target - 1) > 0,
                std::string(step) + " removed or followed the link");
}

}  // namespace nr::fuzz::package_records_target

NR_FUZZ_TARGET(package_records) {
  using namespace nr::fuzz::package_records_target;
  using nr::fuzz::writeFile;
  const auto parts = nr::fuzz::splitParts(data, size, 3);
  const std::string dir = nr::fuzz::freshFolder("package_records");
  const std::string game = dir + "/game";
  for (const char* sub : {"/game", "/game/bin", "/game/data", "/game/saves", "/outside"}) ::mkdir((dir + sub).c_str(), 0755);
  writeFile(game + "/bin/game.exe", "exe 1");
  writeFile(game + "/data/a.pak", "a 1");
  writeFile(game + "/pkg_manifest",
            "{\"remoteName\":\"bin/game.exe\",\"md5\":\"0123456789abcdef0123456789abcdef\"}\n"
            "{\"remoteName\":\"data/a.pak\",\"md5\":\"0123456789abcdef0123456789abcdef\"}\n");
  writeFile(game + "/options.txt", "the user's options");
  writeFile(game + "/saves/slot1.sav", "the user's save");
  writeFile(dir + "/outside/keep.dll", "keep");
  ::symlink("../outside", (game + "/out").c_str());
  const QString root = QString::fromStdString(game);

  // A real stage holding a new game file, and a real folder to set aside
  // into, left as a kill would leave them.
  std::string stageText, stage0Text, asideText, aside0Text;
  {
    PackageStage::Failure failure;
    std::shared_ptr<PackageStage> stage = PackageStage::Open(root, &failure);
    NR_FUZZ_CHECK(stage != nullptr, failure.text.toStdString());
    stage->Unpacked().files().makeFolders("bin");
    stage->Unpacked().files().writeFile("bin/game.exe", "exe 2");
    stage->Unpacked().files().writeFile("saves.txt", "new");
    int err = 0;
    nr::platform::StagingFolder aside = stage->MakeProgramFolder("aside", &err);
    NR_FUZZ_CHECK(aside.isOpen(), "no folder to set aside into");
    stageText = folderText(stage->Unpacked(), true);
    stage0Text = folderText(stage->Unpacked(), false);
    asideText = folderText(aside, true);
    aside0Text = folderText(aside, false);
    stage->Abandon();
  }
  const std::string own = game + "/.nr-package/";
  std::string switched(parts[2]);
  replaceAll(switched, "@STAGE0@", stage0Text);
  replaceAll(switched, "@ASIDE0@", aside0Text);
  replaceAll(switched, "@STAGE@", stageText);
  replaceAll(switched, "@ASIDE@", asideText);
  if (!parts[0].empty()) writeFile(own + "installed.json", parts[0]);
  if (!parts[1].empty()) writeFile(own + "switch-owners.json", parts[1]);
  if (!switched.empty()) writeFile(own + "switch.json", switched);
  const std::set<std::string> before = recorded(std::string(parts[0]));

  PackageFolder::ResumeSwitch(root);
  intact(dir, "the resume");
  const PackageFolder::Owned owned = PackageFolder::ReadOwned(root);
  for (const char* user : kUsersFiles) {
    if (before.count(user)) continue;
    for (const auto& [owner, names] : owned)
      NR_FUZZ_CHECK(!names.count(user), std::string("the resume gave the user's ") + user + " to " + owner);
  }
  // A second resume (the next job) finds nothing more to do.
  PackageFolder::ResumeSwitch(root);
  intact(dir, "the second resume");
}
