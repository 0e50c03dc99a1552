// INI files (NRCommon's InIFile, the launcher core's GameConfigIni): the
// input is a file's text, then a section, a key and a value (split at the
// part mark). What a file holds reads back the same once written, merged
// into the text it came from or on its own, and a value that is set reads
// back as set, with nothing else changed.
#include <QString>
#include <QVariant>

#include <algorithm>
#include <string>
#include <vector>

#include "Common/InIFile.h"
#include "Files/GameConfigIni.h"
#include "FuzzTarget.h"

namespace nr::fuzz::ini_target {

using Nerith::Common::InIFile;

// The table of an INI text in one canonical form.
std::string tableOf(const std::string& text) {
  InIFile ini{std::filesystem::path()};
  ini.load(text);
  return ini.save(nullptr);
}

// The same with the keys of each section in byte order: a key added to a
// section that the file holds more than once is written into each place,
// so it may read back ahead of keys that came before it in memory.
std::string keysSorted(const std::string& table) {
  std::vector<std::vector<std::string>> blocks;
  size_t at = 0;
  while (at <= table.size()) {
    size_t end = table.find("\r\n", at);
    if (end == std::string::npos) end = table.size();
    const std::string line = table.substr(at, end - at);
    // A header is the one line that makes a table of its own (after a
    // first line, so that bytes of a byte-order mark stay in it).
    if (blocks.empty() || !tableOf("\n" + line).empty()) blocks.emplace_back();
    blocks.back().push_back(line);
    at = end + 2;
  }
  std::string out;
  for (auto& block : blocks) {
    std::sort(block.begin() + 1, block.end());
    for (const std::string& line : block) out += line + "\n";
  }
  return out;
}

std::string trimmed(const std::string& s);

// Whether a key line of the text has a key that ends with a backslash: its
// written "\=" turns into an escape, so it does not read back from a table
// written anew (set refuses such a key; a merge keeps the file's own line).
bool keyEndsWithBackslash(const std::string& text) {
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line;
    for (size_t i = at; i < end; ++i)
      if (text[i] != '\r' && text[i] != '\0') line += text[i];
    at = end + 1;
    line = trimmed(line);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[' && line.substr(0, line.find(';')).find(']') != std::string::npos) continue;
    std::string masked = line;
    for (size_t i = masked.find("\\="); i != std::string::npos; i = masked.find("\\=", i + 2))
      masked.replace(i, 2, "  ");
    const size_t eq = masked.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trimmed(line.substr(0, eq));
    if (!key.empty() && key.back() == '\\') return true;
  }
  return false;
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
  NR_FUZZ_CHECK(tableOf(table) == table || keyEndsWithBackslash(text), "the written table reads otherwise: " + table);
  InIFile ini{std::filesystem::path()};
  ini.load(text);
  const std::string merged = ini.save(&text);
  NR_FUZZ_CHECK(tableOf(merged) == table, "the merged text reads otherwise: " + merged);

  if (ini.set(section, key, value)) {
    NR_FUZZ_CHECK(ini.hasKey(section, key) && ini.hasSection(section), "a key set is not there");
    const std::string written = ini.save(&text);
    InIFile back{std::filesystem::path()};
    back.load(written);
    NR_FUZZ_CHECK(back.get(section, key) == trimmed(value),
                  "a value set reads back as [" + back.get(section, key) + "]");
    ini.set(section, key, trimmed(value));
    NR_FUZZ_CHECK(keysSorted(tableOf(written)) == keysSorted(ini.save(nullptr)),
                  "setting a key changed others: " + written);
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
    const bool same = plain.get("General", "game_version") == value;
    if (version.toStdString() == value && game.SetGameVersion(version)) {
      NR_FUZZ_CHECK(game.GetGameVersion().toStdString() == trimmed(value), "the game's version is not kept");
      const std::string file = nr::fuzz::readFile(dir + "/config.ini");
      if (same) {
        // A value that reads as it is already leaves the file as it was.
        NR_FUZZ_CHECK(file == text, "setting the game's version to the one read rewrote the file");
      } else {
        plain.set("General", "game_version", trimmed(value));
        NR_FUZZ_CHECK(keysSorted(tableOf(file)) == keysSorted(plain.save(nullptr)),
                      "setting the game's version changed other keys: " + file);
      }
    }
  }
}
