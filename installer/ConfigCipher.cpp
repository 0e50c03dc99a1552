#include "ConfigCipher.h"

#include <QCryptographicHash>
#include <QDebug>

namespace {

constexpr char kVersion = 3;

}  // namespace

ConfigCipher::ConfigCipher(quint64 key) : m_key(key) { ExpandKey(); }

void ConfigCipher::ExpandKey() {
  m_keyBytes.clear();
  for (int j = 0; j < 8; ++j) m_keyBytes.append(static_cast<char>((m_key >> (8 * j)) & 0xFF));
}

quint16 ConfigCipher::Crc16(const QByteArray& data) {
  quint16 crc = 0xFFFF;
  for (char ch : data) {
    crc ^= static_cast<quint8>(ch);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<quint16>((crc >> 1) ^ 0x8408) : crc >> 1;
  }
  return static_cast<quint16>(~crc);
}

QByteArray ConfigCipher::DecipherBytes(const QByteArray& cipher) {
  if (m_keyBytes.isEmpty()) {
    qWarning() << "config cipher: key missing";
    m_lastError = NoKey;
    return QByteArray();
  }
  if (cipher.size() < 3) return QByteArray();
  if (cipher.at(0) != kVersion) {
    qWarning() << "config cipher: unsupported format";
    m_lastError = WrongVersion;
    return QByteArray();
  }
  const int flags = static_cast<quint8>(cipher.at(1));
  QByteArray body = cipher.mid(2);
  char previous = 0;
  for (int i = 0; i < body.size(); ++i) {
    const char enciphered = body.at(i);
    body[i] = static_cast<char>(enciphered ^ m_keyBytes.at(i % 8) ^ previous);
    previous = enciphered;
  }
  QByteArray rest = body.mid(1);
  if (flags & Crc16Check) {
    if (rest.size() < 2) {
      m_lastError = CheckFailed;
      return QByteArray();
    }
    const quint16 stored = static_cast<quint16>(static_cast<quint8>(rest.at(0)) << 8 | static_cast<quint8>(rest.at(1)));
    rest = rest.mid(2);
    if (Crc16(rest) != stored) {
      m_lastError = CheckFailed;
      return QByteArray();
    }
  } else if (flags & Sha1Check) {
    if (rest.size() < 20) {
      m_lastError = CheckFailed;
      return QByteArray();
    }
    const QByteArray stored = rest.left(20);
    rest = rest.mid(20);
    if (QCryptographicHash::hash(rest, QCryptographicHash::Sha1) != stored) {
      m_lastError = CheckFailed;
      return QByteArray();
    }
  }
  if (flags & Compressed) rest = qUncompress(rest);
  m_lastError = NoError;
  return rest;
}

QString ConfigCipher::DecipherText(const QString& text) {
  return QString::fromUtf8(DecipherBytes(QByteArray::fromBase64(text.toLatin1())));
}

QByteArray ConfigCipher::EncipherBytes(const QByteArray& payload, int flags, char filler) const {
  QByteArray rest = (flags & Compressed) ? qCompress(payload) : payload;
  QByteArray check;
  if (flags & Crc16Check) {
    const quint16 crc = Crc16(rest);
    check.append(static_cast<char>(crc >> 8));
    check.append(static_cast<char>(crc & 0xFF));
  } else if (flags & Sha1Check) {
    check = QCryptographicHash::hash(rest, QCryptographicHash::Sha1);
  }
  QByteArray body = QByteArray(1, filler) + check + rest;
  char previous = 0;
  for (int i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>(body.at(i) ^ m_keyBytes.at(i % 8) ^ previous);
    previous = body.at(i);
  }
  QByteArray out;
  out.append(kVersion);
  out.append(static_cast<char>(flags & 0xFF));
  return out + body;
}
