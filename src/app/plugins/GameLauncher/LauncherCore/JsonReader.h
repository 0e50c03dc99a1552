#pragma once
// The one set of readers every model of the launcher core parses with.
// Values are read member by member with a default: a missing key, or a
// value of another kind than asked, reads as empty text, 0 or false.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <limits>
#include <optional>

#include "LauncherExport.h"

namespace ModelJson {

// Parses text into its top-level object. nullopt when the text is not JSON;
// a top-level array gives an empty object (every key then reads as missing).
NR_LAUNCHER_EXPORT std::optional<QJsonObject> Parse(const QByteArray& text);

// A nested value as the model below it sees it when handed on as JSON text:
// an object as it is, an array as an empty object, anything else (missing,
// null, text, number, boolean) as text that does not parse (nullopt).
NR_LAUNCHER_EXPORT std::optional<QJsonObject> Nested(const QJsonValue& value);
// An array element: objects as they are, anything else as {}.
NR_LAUNCHER_EXPORT QJsonObject Element(const QJsonValue& value);

// The text form of a value: texts as they are, whole numbers as plain
// decimal digits (never an exponent form), other numbers in their shortest
// form, booleans as "true"/"false"; objects, arrays, null and missing as "".
NR_LAUNCHER_EXPORT QString TextOf(const QJsonValue& value);
inline QString Text(const QJsonObject& o, const QString& key) { return TextOf(o.value(key)); }

// The value only when it is a JSON string, else "".
inline QString JsonString(const QJsonObject& o, const QString& key) {
  const QJsonValue v = o.value(key);
  return v.isString() ? v.toString() : QString();
}

// Signed 64-bit from the text form in base 10; 0 unless that text is a plain
// integer (an optional sign and digits) that fits.
NR_LAUNCHER_EXPORT qint64 Int64OfText(const QString& text);
inline qint64 Int64(const QJsonObject& o, const QString& key) { return Int64OfText(Text(o, key)); }
// Unsigned 64-bit likewise: 0 unless the text is digits only.
NR_LAUNCHER_EXPORT quint64 UInt64OfText(const QString& text);
inline quint64 UInt64(const QJsonObject& o, const QString& key) { return UInt64OfText(Text(o, key)); }

// 32-bit: a number rounded to the nearest whole number (cut to 32 bits),
// a text holding a plain integer, true as 1; anything else 0.
NR_LAUNCHER_EXPORT int IntOf(const QJsonValue& value);
inline int Int(const QJsonObject& o, const QString& key) { return IntOf(o.value(key)); }
// 32-bit only from a JSON number ("1000" as text reads as 0).
NR_LAUNCHER_EXPORT int JsonInt(const QJsonObject& o, const QString& key);
// 32-bit from a text in base 10 (0 unless a plain integer that fits).
NR_LAUNCHER_EXPORT int Int32OfText(const QString& text);

// The usual boolean conversion: booleans as they are, a number when not 0,
// a text unless it is empty, "0" or "false" (any letter case).
NR_LAUNCHER_EXPORT bool BoolOf(const QJsonValue& value);
inline bool Bool(const QJsonObject& o, const QString& key) { return BoolOf(o.value(key)); }

inline QJsonObject Object(const QJsonObject& o, const QString& key) { return o.value(key).toObject(); }
inline QJsonArray Array(const QJsonObject& o, const QString& key) { return o.value(key).toArray(); }

// Sums of sizes from outside stop at the ends of the 64-bit range.
inline qint64 SaturatingAdd(qint64 a, qint64 b) {
  qint64 r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
  return r;
}
inline qint64 SaturatingSub(qint64 a, qint64 b) {
  qint64 r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
  return r;
}
// A double cut to a whole number inside the 64-bit range (NaN gives 0).
NR_LAUNCHER_EXPORT qint64 Int64OfDouble(double d);
// Compact JSON text of an object.
NR_LAUNCHER_EXPORT QByteArray Compact(const QJsonObject& o);

// The last path segment of a URL text, without query or fragment, fully
// percent-decoded.
NR_LAUNCHER_EXPORT QString FileNameOfUrl(const QString& url);
// A name from the server that is safe to use as one file name: empty
// (nothing to write) or IsOnePlainName.
NR_LAUNCHER_EXPORT bool IsPlainFileName(const QString& name);
// One plain name from the host or a server (a shortcut name, a package's
// file name), by the one rule of names (nrplatform/PathRules.h plainPart):
// not empty, not "." or "..", no separator, and nothing Windows reads as
// another file (a device such as CON or nul.txt, a ":", a trailing dot or
// blank, a short name, a control character or one of < > " | ? *).
NR_LAUNCHER_EXPORT bool IsOnePlainName(const QString& name);
// A relative path that stays inside the folder it is joined to: not
// absolute, no drive, no ".." segment. Only that: the names it joins are
// judged by the one rule of names where they are used (GameFiles::LayerName,
// PackagePath::LayerName and ListNames).
NR_LAUNCHER_EXPORT bool IsInsidePath(QStringView relative);
NR_LAUNCHER_EXPORT bool IsInsidePath(const QString& relative);

}  // namespace ModelJson
