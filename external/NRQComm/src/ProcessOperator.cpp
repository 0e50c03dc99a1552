/*
 * Finds running processes by the program file behind them and ends them with taskkill. The listing
 * walks the numeric folders of /proc and resolves each exe link; lookups by name filter that list,
 * and the kill functions pass the resulting ids on. Success is judged by watching the processes
 * themselves end, not by what taskkill reports.
 */
#include "NRQComm/ProcessOperator.h"

#include "nrplatform/Programs.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QtDebug>

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Returns empty text when the link cannot be read, as for kernel threads or processes of other
// users; ListProcesses leaves those out.
std::string exeLink(int pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::vector<char> buf(1024);
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n <= 0) return std::string();
    // readlink cuts a long target without an error and adds no terminator. A completely filled
    // buffer may therefore hold a cut path, so the read is repeated with twice the size, 1024 and
    // then 2048.
    if (size_t(n) < buf.size()) {
      std::string path(buf.data(), size_t(n));
      // Linux adds this suffix once the program's file was removed or replaced while it runs;
      // without the cut, a lookup by name would miss the process.
      static const std::string deleted = " (deleted)";
      if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
      return path;
    }
    buf.resize(buf.size() * 2);
  }
}

bool isPid(const char* name) {
  return *name && std::all_of(name, name + std::strlen(name), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

QString ProcessOperator::GetPathByProcessId(int pid) {
  if (pid <= 0) return QString();
  return QFile::decodeName(QByteArray::fromStdString(exeLink(pid)));
}

QList<ProcessOperator::Process> ProcessOperator::ListProcesses() {
  QList<Process> list;
  DIR* d = ::opendir("/proc");
  if (!d) return list;
  while (const dirent* e = ::readdir(d)) {
    if (!isPid(e->d_name)) continue;
    const int pid = std::atoi(e->d_name);
    const std::string path = exeLink(pid);
    if (!path.empty()) list.push_back(Process{pid, QFile::decodeName(QByteArray::fromStdString(path))});
  }
  ::closedir(d);
  std::sort(list.begin(), list.end(), [](const Process& a, const Process& b) { return a.pid < b.pid; });
  return list;
}

QList<int> ProcessOperator::GetProcessId(const QString& imageName) {
  QList<int> ids;
  if (imageName.isEmpty()) return ids;
  for (const Process& p : ListProcesses()) {
    // Without a slash lastIndexOf gives -1, and mid(0) keeps the whole text.
    const QString image = p.path.mid(p.path.lastIndexOf(QLatin1Char('/')) + 1);
    if (image.compare(imageName, Qt::CaseInsensitive) == 0) ids << p.pid;
  }
  return ids;
}

int ProcessOperator::CheckProcessStatus(const QString& imageName) { return GetProcessId(imageName).isEmpty() ? 0 : 1; }

int ProcessOperator::killProcess(const QString& imageName) { return killProcessById(GetProcessId(imageName)); }

// Returns 0 when every pinned process has ended or there was none to pin, and 1 otherwise. Ids of
// zero or below are skipped.
int ProcessOperator::killProcessById(const QList<int>& pids, int waitMs) {
  // Each process is pinned before taskkill runs, so that its end is seen
  // even when its id is reused afterwards.
  std::vector<int> fds;
  QStringList args{QStringLiteral("/F")};
  for (const int pid : pids) {
    if (pid <= 0) continue;
    // The descriptor refers to the process itself rather than its number.
    const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) continue;  // gone already
    fds.push_back(fd);
    args << QStringLiteral("/PID") << QString::number(pid);
  }
  if (fds.empty()) return 0;
  const auto closeAll = [&fds] {
    for (const int fd : fds) ::close(fd);
  };

  const QString taskkill = QString::fromStdString(nr::platform::resolveProgram("taskkill"));
  if (taskkill.isEmpty()) {
    qWarning() << "taskkill is not available";
    closeAll();
    return 1;
  }
  QElapsedTimer clock;
  clock.start();
  // One budget covers taskkill and all the waits: with waitMs 5000 and 1200 spent on taskkill,
  // 3800 remain for all processes together. At zero, poll only checks the present state.
  const auto left = [&clock, waitMs] { return int(std::max<qint64>(0, waitMs - clock.elapsed())); };
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p.setStandardOutputFile(QProcess::nullDevice());
  p.setStandardInputFile(QProcess::nullDevice());
  p.start(taskkill, args);
  if (!p.waitForFinished(std::max(1, left()))) {
    qWarning() << "taskkill did not end:" << p.errorString();
    p.kill();
    p.waitForFinished(1000);
  }

  bool allEnded = true;
  for (const int fd : fds) {
    for (;;) {
      pollfd pfd{fd, POLLIN, 0};
      // A pidfd becomes readable when its process ends; a result of 0 means the time ran out.
      const int r = ::poll(&pfd, 1, left());
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) allEnded = false;
      break;
    }
  }
  closeAll();
  return allEnded ? 0 : 1;
}
