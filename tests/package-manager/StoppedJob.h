#pragma once
// A package-mode job in a process of its own (package_job_helper), stopped
// at a named point of its work until the test kills it with SIGKILL, as a
// power cut or the task manager would end it.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <signal.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "nrtest/TempEnv.h"

namespace pkgtest {

class StoppedJob {
 public:
  StoppedJob() = default;
  StoppedJob(const StoppedJob&) = delete;
  StoppedJob& operator=(const StoppedJob&) = delete;
  ~StoppedJob() { kill(); }

  // Starts the job of `job` (written to `file`) and waits until it stands
  // at `point` ("<point>[:N]"). False, with what it printed, when it ended
  // first.
  ::testing::AssertionResult start(const nlohmann::json& job, const std::string& file, const std::string& point) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << job.dump();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("NR_JOB_STOP_AT", QString::fromStdString(point));
    process.setProcessEnvironment(environment);
    process.start(QString::fromStdString(nr::test::binDir() + "/package_job_helper"), {QString::fromStdString(file)});
    if (!process.waitForStarted(60000)) return ::testing::AssertionFailure() << "the job helper did not start";
    std::string out;
    const std::string wanted = "stopped " + point.substr(0, point.find(':')) + "\n";
    // A hang guard only: the helper says where it stands, or ends.
    while (out.find(wanted) == std::string::npos) {
      if (process.state() == QProcess::NotRunning || !process.waitForReadyRead(60000)) {
        out += process.readAllStandardOutput().toStdString();
        if (out.find(wanted) != std::string::npos) break;
        return ::testing::AssertionFailure() << "the job never reached " << point << ": " << out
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

}  // namespace pkgtest
