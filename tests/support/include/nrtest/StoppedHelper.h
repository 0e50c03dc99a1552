#pragma once
// A helper program of the tests that does one job in a process of its own
// and stops at a point of it named by an environment variable, saying so on
// standard output ("stopped <point>"), until the test kills it with SIGKILL,
// as a power cut or the task manager would end it. No wait is timed: the
// helper says where it stands, or ends.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <signal.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "nrtest/TempEnv.h"

namespace nr::test {

class StoppedHelper {
 public:
  StoppedHelper() = default;
  StoppedHelper(const StoppedHelper&) = delete;
  StoppedHelper& operator=(const StoppedHelper&) = delete;
  ~StoppedHelper() { kill(); }

  // Writes `job` to `file`, starts bin/<program> on it with `variable` set
  // to `point` ("<point>[:N]") and waits until it stands there. A failure,
  // with what it printed, when it ended first.
  ::testing::AssertionResult start(const std::string& program, const std::string& variable, const nlohmann::json& job,
                                   const std::string& file, const std::string& point) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << job.dump();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromStdString(variable), QString::fromStdString(point));
    process.setProcessEnvironment(environment);
    process.start(QString::fromStdString(binDir() + "/" + program), {QString::fromStdString(file)});
    if (!process.waitForStarted(60000)) return ::testing::AssertionFailure() << program << " did not start";
    const std::string wanted = "stopped " + point.substr(0, point.find(':')) + "\n";
    std::string out;
    // A hang guard only.
    while (out.find(wanted) == std::string::npos) {
      if (process.state() == QProcess::NotRunning || !process.waitForReadyRead(60000)) {
        out += process.readAllStandardOutput().toStdString();
        if (out.find(wanted) != std::string::npos) break;
        return ::testing::AssertionFailure() << program << " never reached " << point << ": " << out
                                             << process.readAllStandardError().toStdString();
      }
      out += process.readAllStandardOutput().toStdString();
    }
    return ::testing::AssertionSuccess();
  }

  // SIGKILL, and the end of the process.
  void kill() {
    if (process.state() == QProcess::NotRunning) return;
    ::kill(pid_t(process.processId()), SIGKILL);
    process.waitForFinished(60000);
  }
  bool killed() const { return process.exitStatus() == QProcess::CrashExit; }

 private:
  QProcess process;
};

}  // namespace nr::test
