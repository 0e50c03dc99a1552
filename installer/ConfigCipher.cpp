/*
 * Deciphers and enciphers the configuration block. Deciphering undoes the chained XOR, drops the
 * filler byte, verifies the checksum the flags ask for and only then inflates; enciphering takes
 * the same steps in reverse, so a change to one side needs its counterpart in the other. The key
 * bytes are expanded once in the constructor and shared by both directions. Deciphering records
 * its result in m_lastError, while enciphering is const and leaves it alone.
 */
#include "ConfigCipher.h"

#include <QCryptographicHash>
#include <QDebug>

#include <zlib.h>

namespace {

constexpr char kVersion = 3;

}  // namespace

ConfigCipher::ConfigCipher(quint64 key) : m_key(key) { ExpandKey(); }

void ConfigCipher::ExpandKey() {
  m_keyBytes.clear();
  // The lowest byte comes first: the key 0x0102030405060708 starts with 08.
  for (int j = 0; j < 8; ++j) m_keyBytes.append(static_cast<char>((m_key >> (8 * j)) & 0xFF));
}

quint16 ConfigCipher::Crc16(const QByteArray& data) {
  quint16 crc = 0xFFFF;
  for (char ch : data) {
    crc ^= static_cast<quint8>(ch);
    // Works from the low bit up, as the reflected polynomial needs. Empty data gives 0, the
    // complement of the initial 0xFFFF.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<quint16>((crc >> 1) ^ 0x8408) : crc >> 1;
  }
  return static_cast<quint16>(~crc);
}

QByteArray ConfigCipher::Uncompress(const QByteArray& data, int limit, bool* tooLarge) {
  if (tooLarge) *tooLarge = false;
  if (data.size() < 4) return QByteArray();
  const quint32 claimed = quint32(quint8(data.at(0))) << 24 | quint32(quint8(data.at(1))) << 16 |
                          quint32(quint8(data.at(2))) << 8 | quint32(quint8(data.at(3)));
  // Refused before a buffer is allocated, so the claimed length cannot ask for more memory than
  // the limit.
  if (claimed > quint32(limit)) {
    if (tooLarge) *tooLarge = true;
    return QByteArray();
  }
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return QByteArray();
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData() + 4));
  stream.avail_in = uInt(data.size() - 4);
  // The claim is only the first size: the stream decides, up to the limit.
  QByteArray out;
  // A claim of 100 starts with 1024 bytes and a claim of 3000000 with just that, as long as the
  // limit is not lower.
  out.resize(int(qMin<quint32>(qMax<quint32>(claimed, 1024), quint32(limit))));
  int done = 0;
  int result = Z_OK;
  for (;;) {
    if (done == out.size()) {
      if (done >= limit) {
        // At the limit: the stream must end without one more byte.
        unsigned char probe = 0;
        stream.next_out = &probe;
        stream.avail_out = 1;
        result = inflate(&stream, Z_NO_FLUSH);
        // The probe byte was filled, so the real output is longer than the limit. A stream that
        // ends exactly at the limit leaves it unused and keeps Z_STREAM_END.
        if (stream.avail_out == 0) {
          if (tooLarge) *tooLarge = true;
          result = Z_DATA_ERROR;
        }
        break;
      }
      // Doubles in 64 bits so that the product cannot overflow an int before the limit caps it.
      out.resize(int(qMin<qint64>(qint64(out.size()) * 2, limit)));
    }
    // Set anew each round, because resize may have moved the buffer.
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + done);
    stream.avail_out = uInt(out.size() - done);
    result = inflate(&stream, Z_NO_FLUSH);
    done = out.size() - int(stream.avail_out);
    if (result == Z_STREAM_END) break;
    // Go on while there is output to make room for; a stream that wants
    // input it does not have, or is damaged, ends here.
    if (result == Z_OK || (result == Z_BUF_ERROR && stream.avail_out == 0)) continue;
    break;
  }
  // The loop is left by break alone, so that the zlib state is freed here on success and failure
  // alike.
  inflateEnd(&stream);
  if (result != Z_STREAM_END) return QByteArray();
  out.resize(done);
  return out;
}

QByteArray ConfigCipher::DecipherBytes(const QByteArray& cipher) {
  if (m_keyBytes.isEmpty()) {
    qWarning() << "config cipher: key missing";
    m_lastError = NoKey;
    return QByteArray();
  }
  // The shortest input is the version, the flags and the filler byte.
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
    // The chain runs over cipher bytes, and body is overwritten in place, so the byte is saved
    // before it is deciphered. Byte 8 uses key byte 0 again.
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
    // The CRC is stored high byte first, unlike the key bytes, and covers what follows it in its
    // still compressed form.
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
  if (flags & Compressed) {
    bool tooLarge = false;
    rest = Uncompress(rest, kMaxPayloadBytes, &tooLarge);
    if (tooLarge) {
      qWarning() << "config cipher: the payload inflates beyond" << kMaxPayloadBytes << "bytes";
      m_lastError = TooLarge;
      return QByteArray();
    }
  }
  m_lastError = NoError;
  return rest;
}

QString ConfigCipher::DecipherText(const QString& text) {
  // Every byte: Qt's conversion of a whole byte array stops at a NUL.
  const QByteArray bytes = DecipherBytes(QByteArray::fromBase64(text.toLatin1()));
  return QString::fromUtf8(bytes.constData(), bytes.size());
}

QByteArray ConfigCipher::EncipherBytes(const QByteArray& payload, int flags, char filler) const {
  // qCompress writes the big-endian length header that Uncompress reads. The check below is taken
  // over this result, since deciphering verifies before it inflates.
  QByteArray rest = (flags & Compressed) ? qCompress(payload) : payload;
  QByteArray check;
  if (flags & Crc16Check) {
    const quint16 crc = Crc16(rest);
    check.append(static_cast<char>(crc >> 8));
    check.append(static_cast<char>(crc & 0xFF));
  } else if (flags & Sha1Check) {
    check = QCryptographicHash::hash(rest, QCryptographicHash::Sha1);
  }
  // The filler lies outside the check, but the chain carries it into each later byte: another
  // filler changes the whole enciphered body for the same payload.
  QByteArray body = QByteArray(1, filler) + check + rest;
  char previous = 0;
  for (int i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>(body.at(i) ^ m_keyBytes.at(i % 8) ^ previous);
    // Read back after the write, so this is the cipher byte that the next step chains on.
    previous = body.at(i);
  }
  QByteArray out;
  out.append(kVersion);
  out.append(static_cast<char>(flags & 0xFF));
  return out + body;
}
