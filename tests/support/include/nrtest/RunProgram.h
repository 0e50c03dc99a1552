#pragma once
// Runs a program to its end for test set-up (making archives, patches).
#include <QString>
#include <QStringList>

#include <string>

namespace nr::test {

// Runs `program` with `args` in folder `cwd`; its exit code, or -1 when it
// does not start within 10 s or end within 60 s.
int runProgram(const QString& program, const QStringList& args, const std::string& cwd);

}  // namespace nr::test
