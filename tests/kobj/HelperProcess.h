/*
 * Starts the helper program with the given arguments and lets a test follow it through its output
 * and exit code. The constructor blocks until the child has started or 20 seconds have passed.
 * waitFor and finish append what the child printed to one growing buffer, so earlier text stays
 * findable and output() shows only what they have read so far. A child still running at the end is
 * killed by the destructor.
 */
#pragma once
// Runs kobj_helper as a second process and talks to it over stdin/stdout.
#include "nrtest/TempEnv.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>

#include <string>
#include <vector>

namespace kobj {

inline std::string helperPath() { return nr::test::binDir() + "/kobj_helper"; }

class HelperProcess {
 public:
  explicit HelperProcess(const std::vector<std::string>& args) {
    QStringList list;
    for (const auto& a : args) list << QString::fromStdString(a);
    process_.start(QString::fromStdString(helperPath()), list);
    process_.waitForStarted(20000);
    // Kept in a member because QProcess reports 0 once the process has ended, and tests ask for
    // the id after that.
    pid_ = process_.processId();
  }
  ~HelperProcess() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(20000);
    }
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Reads stdout until it holds `text` (true) or timeoutMs passed.
  bool waitFor(const std::string& text, int timeoutMs = 20000) {
    QElapsedTimer timer;
    timer.start();
    for (;;) {
      out_ += process_.readAllStandardOutput().toStdString();
      if (out_.find(text) != std::string::npos) return true;
      const int left = timeoutMs - static_cast<int>(timer.elapsed());
      if (left <= 0 || process_.state() == QProcess::NotRunning) {
        // The child may have printed its last words between the read above and its end, so the
        // pipe is emptied once more before the answer.
        out_ += process_.readAllStandardOutput().toStdString();
        return out_.find(text) != std::string::npos;
      }
      process_.waitForReadyRead(left);
    }
  }
  void closeStdin() { process_.closeWriteChannel(); }
  // Exit code, or -1 when it did not end in time or crashed.
  int finish(int timeoutMs = 20000) {
    // A timeout leaves the child running, so finish(200) may give -1 and a later call can still
    // collect the real code.
    if (!process_.waitForFinished(timeoutMs)) return -1;
    out_ += process_.readAllStandardOutput().toStdString();
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
  }
  void kill9() {
    process_.kill();  // SIGKILL
    process_.waitForFinished(20000);
  }
  const std::string& output() const { return out_; }
  QProcess& process() { return process_; }
  long long pid() const { return pid_; }

 private:
  QProcess process_;
  std::string out_;
  long long pid_ = 0;
};

}  // namespace kobj
