/*
 * Carries names between Qt strings and the file system's bytes for the rooted folder layer. Text
 * is encoded, judged by the platform's path rules and decoded again, so the helpers share one
 * encoding.
 */
#include "Files/GameNames.h"

#include <QFile>

#include <cerrno>

namespace Nerith::Launcher::GameFiles {

QString LayerName(const QString& text) { return LayerName(text, nullptr); }

QString LayerName(const QString& text, nr::platform::NameFault* fault) {
  // A name that ends in a separator or "." means a folder only.
  QString slashed = text;
  // Folded first so that "mods\" is caught like "mods/". The copy serves this test alone:
  // relativeName gets the text as it came.
  slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
  if (slashed.endsWith(QLatin1Char('/')) || slashed.endsWith(QLatin1String("/."))) {
    if (fault) *fault = nr::platform::NameFault::Empty;
    return QString();
  }
  return Decoded(nr::platform::relativeName(Encoded(text), fault));
}

std::string Encoded(const QString& name) { return QFile::encodeName(name).toStdString(); }

QString Decoded(const std::string& name) { return QFile::decodeName(QByteArray::fromStdString(name)); }

QString NameKey(const QString& path) { return Decoded(nr::platform::nameKey(Encoded(path))); }

RootedFolder Open(const QString& folder, int* error) {
  if (folder.isEmpty()) {
    if (error) *error = EINVAL;
    return RootedFolder();
  }
  return RootedFolder::open(Encoded(folder), error);
}

}  // namespace Nerith::Launcher::GameFiles
