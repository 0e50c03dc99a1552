/*
 * Runs a program in a given directory and returns its exit code, or -1 when it does not start
 * within 10 s or then end within 60 s.
 */
#include "nrtest/RunProgram.h"

#include <QProcess>

namespace nr::test {

int runProgram(const QString& program, const QStringList& args, const std::string& cwd) {
  QProcess p;
  p.setWorkingDirectory(QString::fromStdString(cwd));
  p.start(program, args);
  if (!p.waitForStarted(10000) || !p.waitForFinished(60000)) return -1;
  return p.exitCode();
}

}  // namespace nr::test
