/*
 * Reads and writes values below one registry key, translating between QVariant and the registry's
 * byte layouts. The constructor resolves the path once into a hive and a key; value, setValue and
 * remove then pass their name through split to get the key and value name to use. An unknown root
 * leaves the object invalid: reads return the default or an empty list, and writes do nothing.
 */
#include "RegistrySettings.h"

#include "nrplatform/Registry.h"

#include <QStringList>

#include <functional>

namespace reg = nr::platform::registry;

namespace {

reg::Hive hiveOf(int h) { return h == 0 ? reg::Hive::CurrentUser : reg::Hive::LocalMachine; }

// Decodes little-endian UTF-16 up to a zero unit or the end of the data; a trailing odd byte is
// ignored. *end lands just past the terminator: bytes 41 00 00 00 from 0 give "A" and 4. Without a
// terminator it lies beyond the data, which ends the caller's loop.
QString utf16Text(const std::vector<uint8_t>& data, int from, int* end) {
  QString out;
  int i = from;
  for (; i + 1 < static_cast<int>(data.size()); i += 2) {
    const ushort unit = static_cast<ushort>(data[i] | data[i + 1] << 8);
    if (unit == 0) break;
    out.append(QChar(unit));
  }
  if (end) *end = i + 2;
  return out;
}

// Each text gets its own zero unit and one more closes the list: {"a", "b"} becomes 61 00 00 00 62
// 00 00 00 00 00.
std::vector<uint8_t> multiStringData(const QStringList& texts) {
  std::vector<uint8_t> out;
  auto unit = [&out](ushort u) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  for (const QString& t : texts) {
    for (QChar c : t) unit(c.unicode());
    unit(0);
  }
  unit(0);
  return out;
}

}  // namespace

RegistrySettings::RegistrySettings(const QString& path) {
  QString p = path;
  p.replace(QLatin1Char('/'), QLatin1Char('\\'));
  const int sep = p.indexOf(QLatin1Char('\\'));
  const QString root = sep < 0 ? p : p.left(sep);
  reg::Hive hive;
  if (!reg::parseHive(root.toStdString(), hive)) return;
  m_valid = true;
  m_hive = hive == reg::Hive::CurrentUser ? 0 : 1;
  m_key = sep < 0 ? std::string() : p.mid(sep + 1).toStdString();
}

// With m_key "SOFTWARE\X", the name "a/b/Default" gives the key "SOFTWARE\X\a\b" and an empty
// value name, which is how the registry names a key's default value.
void RegistrySettings::split(const QString& name, std::string* key, std::string* value) const {
  QString n = name;
  n.replace(QLatin1Char('/'), QLatin1Char('\\'));
  const int sep = n.lastIndexOf(QLatin1Char('\\'));
  QString valueName = sep < 0 ? n : n.mid(sep + 1);
  *key = m_key;
  // The separator is left out when m_key is empty, since a key path must not begin with a
  // backslash.
  if (sep > 0) *key += (key->empty() ? "" : "\\") + n.left(sep).toStdString();
  if (valueName.compare(QLatin1String("Default"), Qt::CaseInsensitive) == 0) valueName.clear();
  *value = valueName.toStdString();
}

QVariant RegistrySettings::value(const QString& name, const QVariant& defaultValue) const {
  if (!m_valid) return defaultValue;
  std::string key, valueName;
  split(name, &key, &valueName);
  reg::Value v;
  m_status = reg::queryValue(hiveOf(m_hive), key, valueName, v);
  if (m_status != reg::kOk) return defaultValue;
  switch (v.type) {
    case reg::kSz:
    case reg::kExpandSz: {
      std::string text;
      reg::stringFromData(v.data, text);
      return QString::fromStdString(text);
    }
    case reg::kDword: {
      quint32 d = 0;
      // Low byte first, so 01 02 00 00 gives 513; bytes absent from short data count as zero.
      for (size_t i = 0; i < 4 && i < v.data.size(); ++i) d |= static_cast<quint32>(v.data[i]) << (8 * i);
      return static_cast<int>(d);
    }
    case reg::kQword: {
      quint64 q = 0;
      for (size_t i = 0; i < 8 && i < v.data.size(); ++i) q |= static_cast<quint64>(v.data[i]) << (8 * i);
      return static_cast<qlonglong>(q);
    }
    case reg::kMultiSz: {
      QStringList list;
      int at = 0;
      while (at + 1 < static_cast<int>(v.data.size())) {
        int end = 0;
        const QString s = utf16Text(v.data, at, &end);
        // An empty string here is the list's closing zero unit, so data holding nothing else reads
        // as an empty list.
        if (s.isEmpty()) break;
        list.append(s);
        at = end;
      }
      return list;
    }
    default: return QByteArray(reinterpret_cast<const char*>(v.data.data()), static_cast<int>(v.data.size()));
  }
}

// Relies on the invalid QVariant that value returns by default; an existing but empty text still
// counts as present.
bool RegistrySettings::contains(const QString& name) const { return value(name).isValid(); }

void RegistrySettings::setValue(const QString& name, const QVariant& value) {
  if (!m_valid) return;
  std::string key, valueName;
  split(name, &key, &valueName);
  // The key must exist before a value can be set in it; if this fails, its status is kept and
  // nothing is written.
  m_status = reg::createKey(hiveOf(m_hive), key);
  if (m_status != reg::kOk) return;
  uint32_t type = reg::kSz;
  std::vector<uint8_t> data;
  // The cast lets QVariant's type be matched against QMetaType ids. Types without a case, such as
  // bool, are stored as their text, "true" or "false".
  switch (static_cast<int>(value.type())) {
    case QMetaType::Int:
    case QMetaType::UInt: {
      type = reg::kDword;
      const quint32 d = value.toUInt();
      for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(d >> (8 * i)));
      break;
    }
    case QMetaType::LongLong:
    case QMetaType::ULongLong: {
      type = reg::kQword;
      const quint64 q = value.toULongLong();
      for (int i = 0; i < 8; ++i) data.push_back(static_cast<uint8_t>(q >> (8 * i)));
      break;
    }
    case QMetaType::QStringList:
      type = reg::kMultiSz;
      data = multiStringData(value.toStringList());
      break;
    case QMetaType::QByteArray: {
      type = reg::kBinary;
      const QByteArray b = value.toByteArray();
      data.assign(b.begin(), b.end());
      break;
    }
    default: data = reg::stringData(value.toString().toStdString()); break;
  }
  m_status = reg::setValue(hiveOf(m_hive), key, valueName, type, data.data(), data.size());
}

void RegistrySettings::remove(const QString& name) {
  if (!m_valid) return;
  std::string key, valueName;
  split(name, &key, &valueName);
  m_status = reg::deleteValue(hiveOf(m_hive), key, valueName);
}

QStringList RegistrySettings::childGroups() const {
  QStringList out;
  if (!m_valid) return out;
  std::vector<std::string> names;
  m_status = reg::subKeys(hiveOf(m_hive), m_key, names);
  if (m_status != reg::kOk) return out;
  for (const std::string& n : names) out << QString::fromStdString(n);
  return out;
}

QStringList RegistrySettings::allKeys() const {
  QStringList out;
  if (!m_valid) return out;
  // Depth first, a key's values before its subkeys; a key that cannot be read adds nothing. The
  // prefix grows with "/", so a value v in subkey a is listed as "a/v", a name that value()
  // accepts as it is.
  std::function<void(const std::string&, const QString&)> walk = [&](const std::string& key, const QString& prefix) {
    std::vector<reg::Value> vals;
    if (reg::values(hiveOf(m_hive), key, vals) == reg::kOk)
      for (const reg::Value& v : vals)
        out.append(prefix + (v.name.empty() ? QStringLiteral("Default") : QString::fromStdString(v.name)));
    std::vector<std::string> subs;
    if (reg::subKeys(hiveOf(m_hive), key, subs) == reg::kOk)
      for (const std::string& sub : subs)
        walk(key.empty() ? sub : key + "\\" + sub, prefix + QString::fromStdString(sub) + QLatin1Char('/'));
  };
  walk(m_key, QString());
  return out;
}
