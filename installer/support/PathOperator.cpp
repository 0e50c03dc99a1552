#include "PathOperator.h"

#include "nrplatform/Drives.h"
#include "nrplatform/PathRules.h"

#include <QFileInfo>

QString PathOperator::JoinInstallFolder(QString path, const QString& folder) {
  path.replace(QStringLiteral("\\\\"), QStringLiteral("/"));
  path.replace(QLatin1Char('\\'), QLatin1Char('/'));
  if (path.endsWith(QLatin1Char('/'))) path.chop(1);
  const QString last = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
  if (!folder.isEmpty() && last.toLower() != folder.toLower()) return QStringLiteral("%1/%2").arg(path, folder);
  return path;
}

bool PathOperator::IsValidPath(QString path) {
  if (path.isEmpty()) return false;
  // No part a device, a short name or ending in a dot or blank (each
  // another folder on Windows), also of a folder that is there; the
  // characters are the rule below.
  for (const QString& part : QString(path).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    const nr::platform::NameFault fault = nr::platform::partFault(part.toStdString());
    if (fault == nr::platform::NameFault::Device || fault == nr::platform::NameFault::Trailing ||
        fault == nr::platform::NameFault::ShortName)
      return false;
  }
  if (QFileInfo::exists(path)) return true;
  const std::string drive = nr::platform::driveOf(path.toStdString());
  if (drive.empty() || !QFileInfo::exists(QString::fromStdString(drive))) return false;
  // The rest of the path after its mount root; the typed text is kept as it
  // is (the mount root is matched on the text, else only "/" counts).
  QString root = QString::fromStdString(drive);
  if (!root.endsWith(QLatin1Char('/'))) root += QLatin1Char('/');
  const QString rest = path.startsWith(root) ? path.mid(root.size()) : path.mid(1);
  static const QString forbidden = QStringLiteral("\uff1f*><|:\"");
  for (const QChar c : rest)
    if (forbidden.contains(c)) return false;
  return true;
}

bool PathOperator::IsPlainName(const QString& name) {
  if (name.isEmpty() || name.size() > kMaxNameLength || name == QLatin1String(".") || name == QLatin1String(".."))
    return false;
  // A NUL would cut the name wherever it is handed on as a C string.
  for (const QChar c : name)
    if (c.unicode() < 0x20 || c == QLatin1Char('/') || c == QLatin1Char('\\')) return false;
  return name.toUtf8().size() <= kMaxNameLength && nr::platform::plainPart(name.toStdString());
}
