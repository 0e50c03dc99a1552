/*
 * Finds processes by image name, reads their executable paths and ends them, keeping no state
 * between calls. Ids are parsed from the text tasklist prints, paths come from the /proc links,
 * and a kill is handed to taskkill. When a tool cannot be resolved, the call logs a warning and
 * does nothing more.
 */
#include "ProcessOperator.h"

#include "nrplatform/Programs.h"

#include <QProcess>
#include <QStringList>
#include <QtDebug>

#include <unistd.h>

#include <vector>

namespace {

QString program(const char* name) { return QString::fromStdString(nr::platform::resolveProgram(name)); }

}  // namespace

QString ProcessOperator::GetPathByProcessId(int pid) {
  if (pid <= 0) return QString();
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::vector<char> buf(1024);
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return QString();
    // readlink cuts a long target short without an error, so only a count below the buffer size
    // proves the path whole; exactly 1024 bytes means another try with 2048.
    if (size_t(n) < buf.size()) return QString::fromLocal8Bit(buf.data(), int(n));
    buf.resize(buf.size() * 2);
  }
}

QList<int> ProcessOperator::GetProcessId(const QString& name) {
  QList<int> ids;
  const QString tasklist = program("tasklist");
  if (tasklist.isEmpty()) {
    qWarning() << "tasklist is not available";
    return ids;
  }
  QProcess p;
  p.start(tasklist, {QStringLiteral("/FI"), QStringLiteral("imagename eq ") + name});
  const bool finished = p.waitForFinished(3000);
  const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
  if (!finished) {
    p.kill();
    p.waitForFinished(3000);
    return ids;
  }
  if (!out.contains(name) && !out.contains(name.toLower())) return ids;
  const QStringList lines = out.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
  // The first two non-empty lines are the column titles and their underline; a row "a.exe 1234
  // Console" then gives 1234.
  for (int i = 2; i < lines.size(); ++i) {
    const QStringList parts = lines[i].trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    ids << (parts.size() > 1 ? parts[1].toInt() : 0);
  }
  return ids;
}

void ProcessOperator::KillProcessById(int pid) {
  const QString taskkill = program("taskkill");
  if (taskkill.isEmpty()) {
    qWarning() << "taskkill is not available";
    return;
  }
  QProcess::execute(taskkill, {QStringLiteral("/F"), QStringLiteral("/PID"), QString::number(pid)});
}
