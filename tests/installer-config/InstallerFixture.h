#pragma once
// Installer files for tests: a program followed by appended data, and a
// capture of Qt's log messages.
#include "nrtest/TempEnv.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <string>

namespace installer_test {

struct Appended {
  QByteArray program = QByteArray(1000, 'P');
  // The start header of an empty 7z archive: signature, version, the CRC
  // of the 20 bytes after it (next header offset, size and CRC, all 0).
  QByteArray archive = QByteArray("7z\xBC\xAF\x27\x1C\x00\x04\x8D\x9B\xD5\x0F", 12) + QByteArray(20, '\0');
  QByteArray json = R"({"ProductName":"QLT"})";
  int flags = 3;
  qint64 needSpace = 4096;
  QByteArray tail;  // bytes after the text
};

// The bytes of an installer: program, 8 zero bytes, archive, 8 zero
// bytes, trailer, Base64 text, tail.
QByteArray installerBytes(const Appended& a);
// Writes them below the test folder; the path.
std::string writeInstaller(const nr::test::TempEnv& env, const std::string& rel, const Appended& a);

QByteArray int64Bytes(qint64 v);

// Qt messages logged while it exists, one "level: text" a line.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  QStringList lines() const;
  bool contains(const QString& text) const;
};

}  // namespace installer_test
