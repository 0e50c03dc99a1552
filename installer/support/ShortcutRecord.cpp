/*
 * Turns a list of shortcuts into compact JSON text and back. Text and Parse share three keys and
 * the limit kMaxShortcuts. Parse also checks each entry and keeps only those that pass.
 */
#include "ShortcutRecord.h"

#include "nrplatform/BoundedJsonQt.h"

#include <QJsonArray>
#include <QJsonObject>

namespace ShortcutRecord {
namespace {

// Compared with the UTF-8 length, not the number of QString characters.
constexpr int kMaxTextBytes = 1024 * 1024;

bool PlausiblePath(const QString& path) {
  // "/.lnk" has five characters and is refused for lack of a name; "/a.lnk" has six and passes.
  return path.startsWith(QLatin1Char('/')) && !path.contains(QChar(0)) && path.endsWith(QLatin1String(".lnk")) &&
         path.size() > 5;
}

}  // namespace

QString Text(const QList<Shortcut>& shortcuts) {
  QJsonArray all;
  for (const Shortcut& s : shortcuts.mid(0, kMaxShortcuts))
    all.append(QJsonObject{{QStringLiteral("path"), s.path},
                           {QStringLiteral("target"), s.target},
                           {QStringLiteral("arguments"), s.arguments}});
  return QString::fromUtf8(QJsonDocument(all).toJson(QJsonDocument::Compact));
}

QList<Shortcut> Parse(const QString& text, bool* ok) {
  if (ok) *ok = false;
  const QByteArray bytes = text.toUtf8();
  if (bytes.size() > kMaxTextBytes) return {};
  const QJsonDocument doc = nr::platform::parseQJsonBounded(bytes);
  if (!doc.isArray()) return {};
  QList<Shortcut> out;
  for (const QJsonValue& v : doc.array()) {
    // Only accepted entries count towards the limit.
    if (out.size() == kMaxShortcuts) break;
    const QJsonObject o = v.toObject();
    const QJsonValue path = o.value(QStringLiteral("path")), target = o.value(QStringLiteral("target")),
                     arguments = o.value(QStringLiteral("arguments"));
    if (!path.isString() || !target.isString() || !arguments.isString() || !PlausiblePath(path.toString())) continue;
    out.append({path.toString(), target.toString(), arguments.toString()});
  }
  // True also for an empty array or when entries were skipped.
  if (ok) *ok = true;
  return out;
}

}  // namespace ShortcutRecord
