#pragma once
// A patch for the patch tool, written by hand: its header claims `claimed`
// bytes of output, made by copying the old file over and over (a few KiB
// that would fill a disk).
#include <QByteArray>
#include <QCryptographicHash>

#include <cstdint>
#include <string>

namespace nr::test {

inline std::string CopyBomb(const std::string& oldData, uint64_t claimed) {
  auto le64 = [](uint64_t v) {
    std::string s;
    for (int i = 0; i < 8; ++i) s += char(v >> (8 * i));
    return s;
  };
  auto md5 = [](const std::string& data) {
    return QCryptographicHash::hash(QByteArray::fromStdString(data), QCryptographicHash::Md5).toStdString();
  };
  std::string p = "NRHPATCH" + std::string("\x01\0\0\0\0\0\0\0", 8) + le64(oldData.size()) + md5(oldData) +
                  le64(claimed) + std::string(16, '\0');
  std::string length;
  for (uint64_t v = oldData.size();; v >>= 7) {
    if (v < 0x80) {
      length += char(v);
      break;
    }
    length += char(v | 0x80);
  }
  for (int i = 0; i < 500; ++i) p += std::string("\x01\x00", 2) + length;
  p += '\0';
  return p + md5(p);
}

}  // namespace nr::test
