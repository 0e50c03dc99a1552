#pragma once
// Helpers of the registration step: shortcuts and the copied game icon.
#include <QString>

// A shell link with arguments and icon; no working folder.
void CreateShellShortcut(const QString& target, const QString& linkPath, const QString& iconPath,
                         const QString& description, const QString& arguments);
// A shell link without arguments: the target's folder as working folder
// (what QFile::link stores on Windows).
bool CreateLinkShortcut(const QString& target, const QString& linkPath);
// Copies the icon resource to <folder>/<name>.ico; the copy's path, or ""
// on failure.
QString CopyGameIcon(const QString& resource, const QString& folder, const QString& name);

