// INI files (NRCommon's InIFile, the launcher core's GameConfigIni): the
// input is a file's text, then a section, a key and a value (split at the
// part mark). What a file holds reads back the same once written, merged
// into the text it came from or on its own, and a value that is set reads
// back as set, with nothing else changed.
#include <QString>
#include <QVariant>

#include <string>

#include "Common/InIFile.h"
#include "FuzzTarget.h"
#include "Manager/GameConfigIni.h"

namespace nr::fuzz::ini_target {

using Nerith::Common::InIFile;

// The table of an INI text in one canonical form.
std::string tableOf(const std::string& text) {
  InIFile ini{std::filesystem::path()};
  ini.load(text);
  return ini.save(nullptr);
}

std::string trimmed(const std::string& s) {
  const char* blanks = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

}  // namespace nr::fuzz::ini_target

NR_FUZZ_TARGET(ini) {
  using namespace nr::fuzz::ini_target;
  const auto parts = nr::fuzz::splitParts(data, size, 4);
  const std::string text(parts[0]), section(parts[1]), key(parts[2]), value(parts[3]);

  const std::string table = tableOf(text);
  NR_FUZZ_CHECK(tableOf(table) == table, "the written table reads otherwise: " + table);
  InIFile ini{std::filesystem::path()};
  ini.load(text);
  const std::string merged = ini.save(&text);
  NR_FUZZ_CHECK(tableOf(merged) == table, "the merged text reads otherwise: " + merged);

  if (ini.set(section, key, value)) {
    NR_FUZZ_CHECK(ini.hasKey(section, key) && ini.hasSection(section), "a key set is not there");
    const std::string written = ini.save(&text);
    InIFile back{std::filesystem::path()};
    back.load(written);
    NR_FUZZ_CHECK(back.get(section, key) == trimmed(value), "a value set reads back as [" + back.get(section, key) + "]");
    ini.set(section, key, trimmed(value));
    NR_FUZZ_CHECK(tableOf(written) == ini.save(nullptr), "setting a key changed others: " + written);
  }

  // The game's config.ini, through its folder.
  if (section.empty()) {
    const std::string dir = nr::fuzz::freshFolder("ini");
    nr::fuzz::writeFile(dir + "/config.ini", text);
    GameConfigIni game;
    game.SetDir(QString::fromStdString(dir));
    InIFile plain{std::filesystem::path()};
    plain.load(text);
    NR_FUZZ_CHECK(game.GetGameVersion() == QString::fromStdString(plain.get("General", "game_version")),
                  "the game's version reads otherwise");
    const QString version = QString::fromStdString(value);
    if (version.toStdString() == value && game.SetGameVersion(version)) {
      NR_FUZZ_CHECK(game.GetGameVersion().toStdString() == trimmed(value), "the game's version is not kept");
      plain.set("General", "game_version", trimmed(value));
      NR_FUZZ_CHECK(tableOf(nr::fuzz::readFile(dir + "/config.ini")) == plain.save(nullptr),
                    "setting the game's version changed other keys");
    }
  }
}
