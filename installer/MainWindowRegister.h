#pragma once
// Helpers of the registration step: the copied game icon (the shortcuts
// are InstallShortcuts').
#include <QString>

// Copies the icon resource to <folder>/<name>.ico; the copy's path, or ""
// on failure.
QString CopyGameIcon(const QString& resource, const QString& folder, const QString& name);
