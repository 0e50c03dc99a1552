// Package mode's file check in the bench's child process: the launcher
// core's CheckPkgManifestWorker over an installed folder and its list.
#include <QCoreApplication>
#include <QString>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "Files/CheckPkgManifestWorker.h"

// Makes one check and prints the seconds it took and the process's peak memory, returning 0. A
// checkError signal prints a "failed" line with its code and the first 200 characters of its
// message, and a single such signal makes the function return 1 without the timing line.
int chunkTargetsPackageCheck(const std::string& dir, const std::string& name) {
  int argc = 1;
  char arg0[] = "chunk_engine_bench";
  char* argv[] = {arg0, nullptr};
  QCoreApplication app(argc, argv);
  const auto t0 = std::chrono::steady_clock::now();
  bool failed = false;
  {
    CheckPkgManifestWorker worker;
    QObject::connect(&worker, &CheckPkgManifestWorker::checkError, [&](int code, const QString& msg) {
      std::printf("failed %d %s\n", code, msg.left(200).toStdString().c_str());
      failed = true;
    });
    worker.SetCheckInfo(QString::fromStdString(dir), QString::fromStdString(name), {});
    worker.Run();
    QCoreApplication::processEvents();
  }
  if (failed) return 1;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // On Linux ru_maxrss is in KiB and is the peak since the process started.
  std::printf("%.4f %ld\n", secs, u.ru_maxrss);
  return 0;
}
