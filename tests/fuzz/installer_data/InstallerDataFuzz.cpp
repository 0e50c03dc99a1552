// The data appended to the installer (installer/AppendedData.h) and its
// configuration cipher (ConfigCipher). The first byte picks the form of the
// rest (its value modulo 3):
//   0  the whole installer file;
//   1  a configuration JSON text and an archive (split at the part mark),
//      enciphered with the flags of the second byte and appended with a
//      trailer as the packer writes it, the need space from the third;
//   2  bytes for the cipher: deciphered, uncompressed, and enciphered and
//      deciphered again.
// What is read of a file never reaches outside it: the archive lies before
// the trailer and holds a 7z start header, the need space is one the space
// checks can reckon with, a configuration taken names plain folders only.
#include <QByteArray>
#include <QString>

#include <string>

#include "AppendedData.h"
#include "ConfigCipher.h"
#include "FuzzTarget.h"
#include "InstallerConfig.h"

namespace nr::fuzz::installer_data_target {

void appendLe64(std::string& out, qint64 value) {
  for (int i = 0; i < 8; ++i) out.push_back(char((quint64(value) >> (8 * i)) & 0xFF));
}

void checkRead(const std::string& file, const std::string& bytes) {
  nr::fuzz::writeFile(file, bytes);
  const AppendedData read = ReadAppendedData(QString::fromStdString(file));
  const qint64 size = qint64(bytes.size());
  NR_FUZZ_CHECK(read.needSpace >= 0 && read.needSpace <= kMaxNeedSpace, "a need space the checks cannot reckon with");
  if (read.archiveSize > 0) {
    NR_FUZZ_CHECK(read.trailerFound && read.compressDatapos >= 0 && read.trailerOffset <= size &&
                      read.archiveSize <= read.trailerOffset - read.compressDatapos,
                  "an archive range outside the file");
    const QByteArray head = QByteArray::fromStdString(bytes.substr(size_t(read.compressDatapos), 32));
    NR_FUZZ_CHECK(SevenZipStartHeaderFits(head, read.archiveSize), "an archive range that holds no 7z archive");
  }
  if (read.configRead) NR_FUZZ_CHECK(read.config.UnplainName().isEmpty(), "a configuration with a name that is not plain");
}

}  // namespace nr::fuzz::installer_data_target

NR_FUZZ_TARGET(installer_data) {
  using namespace nr::fuzz::installer_data_target;
  nr::fuzz::Bytes in(data, size);
  const int form = in.byte() % 3;
  const std::string file = nr::fuzz::freshFolder("installer_data") + "/NRSetup.exe";
  if (form == 0) {
    checkRead(file, std::string(in.rest()));
    return;
  }
  if (form == 1) {
    const int flags = in.byte() & 7;
    const qint64 needSpace = qint64(in.u32()) << (in.byte() & 31);
    const std::string_view rest = in.rest();
    const auto parts = nr::fuzz::splitParts(reinterpret_cast<const uint8_t*>(rest.data()), rest.size(), 2);
    const QByteArray config(parts[0].data(), int(parts[0].size()));
    const std::string archive(parts[1]);
    const QByteArray text = InstallerConfig::CipherText(config, flags).toLatin1();
    std::string bytes = "MZ program";
    bytes.append(8, '\0');
    const qint64 offset = qint64(bytes.size());
    bytes += archive;
    bytes.append(8, '\0');
    appendLe64(bytes, kTrailerCookie);
    appendLe64(bytes, needSpace);
    appendLe64(bytes, qint64(archive.size()));
    appendLe64(bytes, offset);
    appendLe64(bytes, text.size());
    bytes.append(text.constData(), size_t(text.size()));
    checkRead(file, bytes);
    InstallerConfig direct;
    const bool parsed = direct.ParseJson(config);
    if (parsed && direct.UnplainName().isEmpty() && needSpace <= kMaxNeedSpace) {
      const AppendedData read = ReadAppendedData(QString::fromStdString(file));
      NR_FUZZ_CHECK(read.configRead || !read.refusal.isEmpty(), "a whole configuration was not read");
    }
    return;
  }
  const std::string_view rest = in.rest();
  const QByteArray bytes(rest.data(), int(rest.size()));
  ConfigCipher cipher(0x0123456789ABCDEFull);
  cipher.DecipherBytes(bytes);
  bool tooLarge = false;
  const QByteArray inflated = ConfigCipher::Uncompress(bytes, 1 << 16, &tooLarge);
  NR_FUZZ_CHECK(inflated.size() <= (1 << 16), "uncompressed past the limit");
  for (const int flags : {0, 1, 2, 3, 4, 5}) {
    const QByteArray sealed = cipher.EncipherBytes(bytes, flags);
    if (bytes.size() > ConfigCipher::kMaxPayloadBytes) continue;
    NR_FUZZ_CHECK(cipher.DecipherBytes(sealed) == bytes, "enciphered bytes do not decipher back, flags " + std::to_string(flags));
  }
}
