#pragma once
// Finding, naming and ending processes, through the "tasklist" and
// "taskkill" programs that the platform's program resolver gives.
#include <QList>
#include <QString>

class ProcessOperator {
 public:
  // Full path of the process's executable; "" for a process that does not
  // exist or cannot be read.
  static QString GetPathByProcessId(int pid);
  // Ids of the running processes with that image name, in tasklist's order;
  // empty when tasklist does not end within 3000 ms or names none.
  static QList<int> GetProcessId(const QString& name);
  // Runs "taskkill /F /PID <pid>" and waits for it; its answer is not used.
  static void KillProcessById(int pid);
};
