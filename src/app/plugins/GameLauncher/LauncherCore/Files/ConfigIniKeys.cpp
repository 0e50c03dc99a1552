#include "Files/ConfigIniKeys.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

namespace Nerith::Launcher::GameFiles {
namespace {

using nr::platform::EntryInfo;
using nr::platform::EntryKind;

constexpr std::uint64_t kMaxIniBytes = std::uint64_t(16) << 20;

// The launcher's sections of a game's config.ini (names as the INI reader
// sees them: in any case).
bool LauncherIniSection(const QString& section) {
  return section.compare(QLatin1String("General"), Qt::CaseInsensitive) == 0 ||
         section.compare(QLatin1String("launcher"), Qt::CaseInsensitive) == 0;
}

// The keys the launcher writes into a game's config.ini.
bool LauncherIniKey(const QString& section, const QString& text) {
  const QString key = text.toLower();
  if (section.compare(QLatin1String("launcher"), Qt::CaseInsensitive) == 0)
    return key == QLatin1String("download_transaction_no");
  if (section.compare(QLatin1String("General"), Qt::CaseInsensitive) != 0) return false;
  static const QStringList keys{QStringLiteral("game_version"), QStringLiteral("cps"), QStringLiteral("channel"),
                                QStringLiteral("sub_channel"), QStringLiteral("utag")};
  return keys.contains(key) || (key.startsWith(QLatin1String("plugin_")) && key.endsWith(QLatin1String("_version")));
}

// What DropIniKeys leaves.
enum class IniLeft { None, Some, Unchanged };

// Takes the keys `drop` picks (by section and key) out of the folder's
// config.ini, written whole and durably (a section of the launcher's left
// without entries goes with its header); the file goes when nothing else is
// left in it, and its folder is synced then. Unchanged when there is a
// config.ini that is no file or that cannot be read or written.
IniLeft DropIniKeys(RootedFolder& root, const std::function<bool(const QString&, const QString&)>& drop) {
  EntryInfo info;
  if (root.stat("config.ini", info) != 0) return IniLeft::Unchanged;
  if (info.kind == EntryKind::None) return IniLeft::None;
  std::string data;
  if (info.kind != EntryKind::File || root.readFile("config.ini", data, kMaxIniBytes) != 0) return IniLeft::Unchanged;
  const QStringList lines = QString::fromUtf8(QByteArray::fromStdString(data)).split(QLatin1Char('\n'));
  QStringList kept;
  QString section;
  int sectionStart = -1;  // the current section's header in `kept`
  bool sectionHasOwn = false;
  const auto closeSection = [&] {
    // A section of the launcher's left without entries goes with its header.
    if (sectionStart >= 0 && !sectionHasOwn && LauncherIniSection(section))
      kept.erase(kept.begin() + sectionStart, kept.end());
  };
  for (const QString& raw : lines) {
    const QString line = raw.trimmed();
    if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
      closeSection();
      section = line.mid(1, line.size() - 2).trimmed();
      sectionStart = kept.size();
      sectionHasOwn = false;
      kept << raw;
      continue;
    }
    const int eq = line.indexOf(QLatin1Char('='));
    if (eq > 0 && drop(section, line.left(eq).trimmed())) continue;
    if (!line.isEmpty()) sectionHasOwn = true;
    kept << raw;
  }
  closeSection();
  if (std::all_of(kept.begin(), kept.end(), [](const QString& l) { return l.trimmed().isEmpty(); }))
    return root.removeFile("config.ini") == 0 && root.syncFolder() == 0 ? IniLeft::None : IniLeft::Unchanged;
  const std::string text = kept.join(QLatin1Char('\n')).toUtf8().toStdString();
  if (text == data) return IniLeft::Some;
  return root.writeFile("config.ini", text, info.mode) == 0 ? IniLeft::Some : IniLeft::Unchanged;
}

}  // namespace

bool RemoveGameVersion(RootedFolder& root) {
  EntryInfo info;
  if (root.stat("config.ini", info) != 0) return false;
  // Anything but a file there is never read as the game's config.ini.
  if (info.kind != EntryKind::File) return true;
  return DropIniKeys(root, [](const QString& section, const QString& key) {
           return section.compare(QLatin1String("General"), Qt::CaseInsensitive) == 0 &&
                  key.compare(QLatin1String("game_version"), Qt::CaseInsensitive) == 0;
         }) != IniLeft::Unchanged;
}

bool RemoveLauncherIniKeys(RootedFolder& root) { return DropIniKeys(root, LauncherIniKey) == IniLeft::None; }

}  // namespace Nerith::Launcher::GameFiles
