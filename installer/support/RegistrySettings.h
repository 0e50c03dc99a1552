#pragma once
// Settings on one registry key of the machine's registry (the platform's
// stand-in), in the manner of QSettings' native format on Windows: the path
// begins with the root key's name ("HKEY_CURRENT_USER\SOFTWARE\..."), the
// value name "Default" is the key's default value, a QString is stored as
// REG_SZ and an int as REG_DWORD. Reads never create the key.
#include <QString>
#include <QStringList>
#include <QVariant>

class RegistrySettings {
 public:
  explicit RegistrySettings(const QString& path);

  // The value, converted from its registry type (REG_SZ and REG_EXPAND_SZ
  // QString, REG_DWORD int, REG_QWORD qlonglong, REG_MULTI_SZ QStringList,
  // others QByteArray); `defaultValue` when missing.
  QVariant value(const QString& name, const QVariant& defaultValue = QVariant()) const;
  bool contains(const QString& name) const;
  // int and uint as REG_DWORD, 64-bit integers as REG_QWORD, QStringList as
  // REG_MULTI_SZ, QByteArray as REG_BINARY, anything else as REG_SZ text.
  void setValue(const QString& name, const QVariant& value);
  void remove(const QString& name);
  // Names of the key's sub-keys, in the registry's order; empty when the
  // key is missing.
  QStringList childGroups() const;
  // Every value name of the key and its sub-keys ("sub/name"; "Default"
  // for a default value), as QSettings::allKeys.
  QStringList allKeys() const;

  // The Windows status of the last operation (0 done).
  long status() const { return m_status; }
  bool isValid() const { return m_valid; }

 private:
  // The key and the value name of `name` ("a\b" or "a/b" name sub-keys).
  void split(const QString& name, std::string* key, std::string* value) const;

  bool m_valid = false;
  int m_hive = 0;
  std::string m_key;
  mutable long m_status = 0;
};
