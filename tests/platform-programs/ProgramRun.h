#pragma once
// Runs one of the built programs and collects what it did.
#include <QProcess>
#include <QStringList>

#include <string>

#include "nrtest/TempEnv.h"

namespace nr::test {

struct ProgramRun {
  int code = -1;  // exit status; -1 when it did not start or end normally
  std::string out;
  std::string err;
};

inline ProgramRun runProgram(const std::string& program, const QStringList& args, const std::string& cwd = {}) {
  QProcess p;
  if (!cwd.empty()) p.setWorkingDirectory(QString::fromStdString(cwd));
  p.start(QString::fromStdString(program), args);
  ProgramRun r;
  if (!p.waitForStarted(30000) || !p.waitForFinished(240000)) return r;
  r.out = p.readAllStandardOutput().toStdString();
  r.err = p.readAllStandardError().toStdString();
  if (p.exitStatus() == QProcess::NormalExit) r.code = p.exitCode();
  return r;
}

inline std::string builtProgram(const std::string& name) { return binDir() + "/" + name; }

}  // namespace nr::test
