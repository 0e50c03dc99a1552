#pragma once
#include "NRQComm/NRQCommExport.h"

#include <QList>
#include <QString>

// Finding and ending processes by image name. A process's image name is the
// file name of its executable (not the kernel's shortened command name),
// compared without regard to case as Windows does. Processes without an
// executable (kernel threads, zombies) are never listed. Everything runs on
// the calling thread; ending a process waits for it.
class NRQCOMM_EXPORT ProcessOperator {
 public:
  // A running process and the absolute path of its executable.
  struct Process {
    int pid = 0;
    QString path;
  };
  // Every process that has an executable, in increasing id order; one read
  // of the process table, for callers that ask about many names at once.
  static QList<Process> ListProcesses();

  // 1 when a process of that image name runs, else 0 (also for "").
  static int CheckProcessStatus(const QString& imageName);
  // Ends every process of that image name (killProcessById); 0 when none
  // of them runs any more, also when none ran.
  static int killProcess(const QString& imageName);
  // Ends the processes by id through the "taskkill" program that the
  // platform's program resolver gives (never by a signal of our own) and
  // waits for them to end, `waitMs` in all (taskkill's own run included).
  // 0 when all of them have ended (ids that name no process count as
  // ended); 1 otherwise, also when taskkill cannot be run.
  static int killProcessById(const QList<int>& pids, int waitMs = 5000);
  // Ids of the processes of that image name, in increasing order.
  static QList<int> GetProcessId(const QString& imageName);
  // Absolute path of the process's executable; "" when the process does
  // not exist or its executable cannot be read. A deleted executable keeps
  // the path it had.
  static QString GetPathByProcessId(int pid);
};
