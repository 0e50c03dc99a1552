/*
 * Reads and writes a game's text values in the registry through the process-wide registry manager.
 * The public functions only pick a value name and pass their own name along for the log; Read and
 * Write do the work, and both ask SafeSubKey before they touch the registry.
 */
#include "DataCenter/GameRegistry.h"

#include "Base/RegistryManager.h"
#include "Common/Logger.h"

namespace {

using Registry = Nerith::Common::StackSingleton<Nerith::Base::RegistryManager>;

// The sub key of a game, or nullptr-like false when it would name another key.
bool SafeSubKey(const QString& subKey, const char* function) {
  // A backslash separates key levels in the registry, so "a\b" would reach a key below "a". The
  // ".." test is on the whole name: "a..b" is accepted.
  if (!subKey.isEmpty() && !subKey.contains(QLatin1Char('\\')) && subKey != QLatin1String("..")) return true;
  Nerith::Common::Logger(__FILE__, __LINE__, function, Nerith::Common::LogLevel::ERROR).Stream()
      << "Refused game registry sub key:[" << subKey.toStdString() << "]";
  return false;
}

QString Read(const char* name, const QString& subKey, const char* function) {
  // A refused sub key and an empty value both come back as "", so the caller cannot tell them
  // apart.
  if (!SafeSubKey(subKey, function)) return QString();
  std::string value;
  Registry::getInstance().getStringValue(name, value, subKey.toStdString());
  return QString::fromStdString(value);
}

void Write(const char* name, const QString& subKey, const std::string& value, const char* function) {
  // Nothing is returned, so a refused write shows only in the log.
  if (!SafeSubKey(subKey, function)) return;
  Registry::getInstance().setStringValue(name, value, subKey.toStdString());
}

}  // namespace

QString GetRegistryDeviceId(const QString& subKey) { return Read("DeviceId", subKey, "GetRegistryDeviceId"); }
QString GetRegistryGameDeviceId(const QString& subKey) {
  return Read("GameDeviceId", subKey, "GetRegistryGameDeviceId");
}
QString GetRegistryGameInstallPath(const QString& subKey) {
  return Read("GameInstallPath", subKey, "GetRegistryGameInstallPath");
}
QString GetRegistryLangMark(const QString& subKey) { return Read("LangMark", subKey, "GetRegistryLangMark"); }
QString GetRegistryUTAG(const QString& subKey) { return Read("UTAG", subKey, "GetRegistryUTAG"); }

void SetRegistryDeviceId(const QString& subKey, const QString& value) {
  Write("DeviceId", subKey, value.toStdString(), "SetRegistryDeviceId");
}
void SetRegistryGameDeviceId(const QString& subKey, const QString& value) {
  Write("GameDeviceId", subKey, value.toStdString(), "SetRegistryGameDeviceId");
}
void SetRegistryLangMark(const QString& subKey, const QString& value) {
  Write("LangMark", subKey, value.toStdString(), "SetRegistryLangMark");
}
void SetRegistryUTAG(const QString& subKey, const QString& value) {
  Write("UTAG", subKey, value.toStdString(), "SetRegistryUTAG");
}
void SetRegistryGameInstallPath(const QString& subKey, const std::string& value) {
  Write("GameInstallPath", subKey, value, "SetRegistryGameInstallPath");
}
