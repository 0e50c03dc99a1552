#pragma once
// The game's registry values, in a sub key named after the game below the
// application's registry key. A sub key that is empty, holds a "\" or is
// ".." is refused (logged at ERROR): reads give "", writes write nothing.
#include <QString>

#include <string>

#include "LauncherExport.h"

NR_LAUNCHER_EXPORT QString GetRegistryDeviceId(const QString& subKey);
NR_LAUNCHER_EXPORT QString GetRegistryGameDeviceId(const QString& subKey);
NR_LAUNCHER_EXPORT QString GetRegistryGameInstallPath(const QString& subKey);
NR_LAUNCHER_EXPORT QString GetRegistryLangMark(const QString& subKey);
NR_LAUNCHER_EXPORT QString GetRegistryUTAG(const QString& subKey);

NR_LAUNCHER_EXPORT void SetRegistryDeviceId(const QString& subKey, const QString& value);
NR_LAUNCHER_EXPORT void SetRegistryGameDeviceId(const QString& subKey, const QString& value);
NR_LAUNCHER_EXPORT void SetRegistryLangMark(const QString& subKey, const QString& value);
NR_LAUNCHER_EXPORT void SetRegistryUTAG(const QString& subKey, const QString& value);
// The value is already UTF-8.
NR_LAUNCHER_EXPORT void SetRegistryGameInstallPath(const QString& subKey, const std::string& value);
