/*
 * Builds installer files byte by byte and records Qt's log messages for the tests. An installer is
 * the program, the archive and a trailer with the configuration text, with 8 zero bytes on each
 * side of the archive. The log lines are kept in globals behind one mutex, as Qt takes a plain
 * function as handler. Captures must therefore not overlap: there is only one list and one place
 * for the previous handler.
 */
#include "InstallerFixture.h"

#include "AppendedData.h"

#include <QMutex>
#include <QMutexLocker>

namespace installer_test {
namespace {

QMutex g_mutex;
QStringList g_lines;
QtMessageHandler g_previous = nullptr;

void handler(QtMsgType type, const QMessageLogContext&, const QString& text) {
  // The order is that of QtMsgType's values, where info comes last as 4.
  static const char* const names[] = {"debug", "warning", "critical", "fatal", "info"};
  QMutexLocker lock(&g_mutex);
  g_lines.append(QString::fromLatin1(names[type]) + ": " + text);
}

}  // namespace

// Low byte first on any machine: 1008 (0x3F0) becomes F0 03 and six zeros.
QByteArray int64Bytes(qint64 v) {
  QByteArray out;
  for (int i = 0; i < 8; ++i) out.append(static_cast<char>((static_cast<quint64>(v) >> (8 * i)) & 0xFF));
  return out;
}

QByteArray installerBytes(const Appended& a) {
  const QByteArray text = InstallerConfig::CipherText(a.json, a.flags).toLatin1();
  QByteArray out = a.program + QByteArray(8, '\0');
  // The offset is taken after the zero gap: a program of 1000 bytes gives 1008.
  const qint64 offset = out.size();
  out += a.archive + QByteArray(8, '\0');
  out += int64Bytes(kTrailerCookie) + int64Bytes(a.needSpace) + int64Bytes(a.archive.size()) + int64Bytes(offset) +
         int64Bytes(text.size()) + text + a.tail;
  return out;
}

std::string writeInstaller(const nr::test::TempEnv& env, const std::string& rel, const Appended& a) {
  const QByteArray bytes = installerBytes(a);
  return env.writeFile(rel, std::string(bytes.constData(), static_cast<size_t>(bytes.size())));
}

LogCapture::LogCapture() {
  QMutexLocker lock(&g_mutex);
  // Lines of an earlier capture are dropped before the handler is installed.
  g_lines.clear();
  g_previous = qInstallMessageHandler(handler);
}

LogCapture::~LogCapture() { qInstallMessageHandler(g_previous); }

QStringList LogCapture::lines() const {
  QMutexLocker lock(&g_mutex);
  return g_lines;
}

bool LogCapture::contains(const QString& text) const {
  for (const QString& line : lines())
    if (line.contains(text)) return true;
  return false;
}

}  // namespace installer_test
