#pragma once
// The cipher of the installer's appended configuration: a version byte (3),
// a flags byte (1 compressed, 2 CRC-16 check, 4 SHA-1 check when 2 is
// clear), then the body under a chained XOR with the eight bytes of a 64-bit
// key: plain[i] = cipher[i] ^ key[i % 8] ^ cipher[i - 1].
#include <QByteArray>
#include <QString>
#include <QtGlobal>

class ConfigCipher {
 public:
  enum Error { NoError = 0, NoKey = 1, WrongVersion = 2, CheckFailed = 3, TooLarge = 4 };
  enum Flags { Compressed = 1, Crc16Check = 2, Sha1Check = 4 };

  explicit ConfigCipher(quint64 key);

  // The payload, or empty bytes (lastError says why).
  QByteArray DecipherBytes(const QByteArray& cipher);
  // Base64 text in, UTF-8 text out.
  QString DecipherText(const QString& text);

  // The packing side: the enciphered bytes of `payload` with the given
  // flags (the first body byte is `filler`).
  QByteArray EncipherBytes(const QByteArray& payload, int flags, char filler = 0) const;

  int lastError() const { return m_lastError; }

  // The most bytes a compressed payload may inflate to, as its length
  // header claims and as it really does.
  static constexpr int kMaxPayloadBytes = 4 * 1024 * 1024;
  // Qt's compressed form (4 bytes big-endian length, then a zlib stream)
  // inflated to at most `limit` bytes; empty when it is not valid. `tooLarge`
  // is set when the claimed or the real length is above the limit; nothing
  // beyond the limit is ever taken.
  static QByteArray Uncompress(const QByteArray& data, int limit, bool* tooLarge = nullptr);

  // CRC-16/X.25 (reflected 0x8408, initial 0xFFFF, final complement).
  static quint16 Crc16(const QByteArray& data);

 private:
  void ExpandKey();

  quint64 m_key;
  QByteArray m_keyBytes;
  int m_lastError = NoError;
};
