#pragma once
// Start-up and shut-down of the installer program.
#include <QString>
#include <QStringList>

// The installed launcher's arguments: the program's arguments without the
// program itself, then "--jump=installer".
QStringList LauncherArguments(const QStringList& arguments);
// The install source named by the first "--data=" argument's "game_slug"
// ("a_b" → "a_update"); empty when there is none.
QString SourceFromDataArgument(const QStringList& arguments);

int RunInstaller(int argc, char** argv);
