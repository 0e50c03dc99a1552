/*
 * Turns loosely typed JSON into plain C++ values, with a default in place of an error. Parse and
 * Nested give the objects, and the converters below them read single values. Most number reading
 * from text meets in Int64OfText, which takes digits strictly. The file name checks at the end
 * leave the judgement to nr::platform.
 */
#include "JsonReader.h"

#include "nrplatform/BoundedJsonQt.h"
#include "nrplatform/PathRules.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocale>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <cmath>
#include <limits>

namespace ModelJson {

std::optional<QJsonObject> Parse(const QByteArray& text) {
  QJsonParseError error;
  const QJsonDocument doc = nr::platform::parseQJsonBounded(text, &error);
  if (error.error != QJsonParseError::NoError) return std::nullopt;
  // Text that parses but has no object at the top is not an error here; only a parse error gives
  // nullopt.
  return doc.isObject() ? doc.object() : QJsonObject();
}

std::optional<QJsonObject> Nested(const QJsonValue& value) {
  if (value.isObject()) return value.toObject();
  if (value.isArray()) return QJsonObject();
  return std::nullopt;
}

QJsonObject Element(const QJsonValue& value) { return value.toObject(); }

QString TextOf(const QJsonValue& value) {
  switch (value.type()) {
    case QJsonValue::String:
      return value.toString();
    case QJsonValue::Bool:
      return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
      // Whole numbers come in as 64-bit integers and keep every digit.
      const QVariant v = value.toVariant();
      if (v.userType() == QMetaType::LongLong) return QString::number(v.toLongLong());
      const double d = value.toDouble();
      // The bound lies below 2^63 (about 9.22e18), so the cast to qint64 stays in range.
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e18)
        return QString::number(static_cast<qint64>(d));
      return QString::number(d, 'g', QLocale::FloatingPointShortest);
    }
    default:
      return QString();
  }
}

namespace {
bool AllDigits(const QString& text, int from) {
  // Empty text and a lone sign end here, so neither counts as a number.
  if (from >= text.size()) return false;
  for (int i = from; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  }
  return true;
}
}  // namespace

// The digit check runs before toLongLong, so "+5" gives 5 while "-", "12 " and "1e3" give 0. A
// number too large for 64 bits also gives 0 and is not cut to the limit.
qint64 Int64OfText(const QString& text) {
  const int from = (!text.isEmpty() && (text.at(0) == QLatin1Char('-') || text.at(0) == QLatin1Char('+'))) ? 1 : 0;
  if (!AllDigits(text, from)) return 0;
  bool ok = false;
  const qint64 v = text.toLongLong(&ok, 10);
  return ok ? v : 0;
}

quint64 UInt64OfText(const QString& text) {
  if (!AllDigits(text, 0)) return 0;
  bool ok = false;
  const quint64 v = text.toULongLong(&ok, 10);
  return ok ? v : 0;
}

qint64 Int64OfDouble(double d) {
  if (std::isnan(d)) return 0;
  // The constant is 2^63, one above the largest qint64, which a double cannot hold exactly; hence
  // ">=" here. The lower end, -2^63, is exact and may be cast, hence "<" there. Inside the range
  // the fraction is dropped: -2.7 gives -2.
  if (d >= 9223372036854775808.0) return std::numeric_limits<qint64>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<qint64>::min();
  return static_cast<qint64>(d);
}

int Int32OfText(const QString& text) {
  const qint64 v = Int64OfText(text);
  // Text out of range gives 0, while IntOf cuts a JSON number: 3000000000 is 0 as text but
  // -1294967296 as a number.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(v);
}

int IntOf(const QJsonValue& value) {
  switch (value.type()) {
    case QJsonValue::Double: {
      const QVariant v = value.toVariant();
      if (v.userType() == QMetaType::LongLong) return static_cast<int>(v.toLongLong());
      const double d = value.toDouble();
      if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return 0;
      // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. The range test above keeps
      // llround's result within 64 bits.
      return static_cast<int>(std::llround(d));
    }
    case QJsonValue::String:
      return Int32OfText(value.toString());
    case QJsonValue::Bool:
      return value.toBool() ? 1 : 0;
    default:
      return 0;
  }
}

int JsonInt(const QJsonObject& o, const QString& key) {
  const QJsonValue v = o.value(key);
  return v.isDouble() ? IntOf(v) : 0;
}

bool BoolOf(const QJsonValue& value) {
  switch (value.type()) {
    case QJsonValue::Bool:
      return value.toBool();
    case QJsonValue::Double:
      return value.toDouble() != 0.0;
    case QJsonValue::String: {
      const QString t = value.toString();
      // Only these exact forms are false; "0.0" and "no" read as true.
      return !t.isEmpty() && t != QLatin1String("0") && t.compare(QLatin1String("false"), Qt::CaseInsensitive) != 0;
    }
    default:
      return false;
  }
}

QByteArray Compact(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

QString FileNameOfUrl(const QString& url) {
  if (url.isEmpty()) return QString();
  // "files/My%20Game.zip?v=2" gives "My Game.zip". A path ending in "/" gives an empty name, which
  // IsPlainFileName accepts and IsOnePlainName refuses.
  return QUrl(url).fileName(QUrl::FullyDecoded);
}

bool IsPlainFileName(const QString& name) { return name.isEmpty() || IsOnePlainName(name); }

bool IsOnePlainName(const QString& name) { return nr::platform::plainPart(name.toUtf8().toStdString()); }

bool IsInsidePath(QStringView relative) {
  // The length goes along because a view need not end in a zero character.
  return nr::platform::staysInside(reinterpret_cast<const char16_t*>(relative.utf16()),
                                   static_cast<std::size_t>(relative.size()));
}

bool IsInsidePath(const QString& relative) { return IsInsidePath(QStringView(relative)); }

}  // namespace ModelJson
