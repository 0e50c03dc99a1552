/*
 * Runs a helper program to its end with QProcess and hands back its exit code and both output
 * streams, plus small helpers to locate a built program and split its output.
 */
#include "ProbeRunner.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include "nrtest/TempEnv.h"

namespace probe {

Result run(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const std::string& kv : extraEnv) {
    size_t eq = kv.find('=');
    // "NAME=" sets the variable to an empty value rather than removing it.
    env.insert(QString::fromStdString(kv.substr(0, eq)), QString::fromStdString(kv.substr(eq + 1)));
  }
  p.setProcessEnvironment(env);
  QStringList list;
  for (const std::string& a : args) list << QString::fromStdString(a);
  p.start(QString::fromStdString(program), list);
  Result r;
  if (!p.waitForStarted(10000) || !p.waitForFinished(30000)) {
    // Kill and wait, so that no child outlives the call.
    p.kill();
    p.waitForFinished(1000);
    r.err = "did not run to its end";
    return r;
  }
  // A crash is reported as -1, so a check for 0 fails.
  r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = p.readAllStandardOutput().toStdString();
  r.err = p.readAllStandardError().toStdString();
  return r;
}

std::string built(const std::string& name) { return nr::test::binDir() + "/" + name; }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A last line without a newline still counts, while a final newline adds no empty line.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

}  // namespace probe
