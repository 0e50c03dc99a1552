/*
 * Loads the signed and encrypted application configuration into memory in two stages. LoadConfig()
 * checks that the file exists and that its size lies within the limits before it allocates a
 * buffer, then reads the whole file and hands it to decodeConfigData(). That step verifies the
 * signature first and deciphers only data that passed, so altered bytes do not reach the cipher.
 * An empty result stands for every decoding failure, and the caller's buffer changes only after
 * full success.
 */
#include "Details/ConfigFileLoader.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <system_error>

#include "Common/Logger.h"
#include "Crypto.h"
#include "Details/AppConfigKeys.h"

namespace Nerith::Base::Details {
namespace {

constexpr size_t kSignatureSize = 256;
constexpr size_t kIvSize = 16;

}  // namespace

std::vector<uint8_t> decodeConfigData(const std::vector<uint8_t>& file, const std::string& keyBase64,
                                      const std::string& publicKeyPem) {
  // 272 bytes are 256 of signature plus 16 of IV, so at least one cipher byte must follow. In a
  // 304-byte file the signature covers the last 48 bytes, IV included, and 32 bytes are
  // deciphered.
  if (file.size() <= kSignatureSize + kIvSize) return {};
  const std::vector<uint8_t> signature(file.begin(), file.begin() + kSignatureSize);
  if (!nrcore::rsaVerify(publicKeyPem, signature, file.data() + kSignatureSize, file.size() - kSignatureSize)) {
    return {};
  }
  const std::vector<uint8_t> iv(file.begin() + kSignatureSize, file.begin() + kSignatureSize + kIvSize);
  const size_t offset = kSignatureSize + kIvSize;
  return nrcore::aesDecrypt(file.data() + offset, file.size() - offset, keyBase64, iv);
}

bool ConfigFileLoader::LoadConfig(std::vector<uint8_t>& out, const std::filesystem::path& file) {
  try {
    const std::string shown = file.u8string();
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(file, ec);
    // status() returns type none for some errors, so those are logged as a missing file too; the
    // test of ec below catches the rest.
    if (status.type() == std::filesystem::file_type::not_found ||
        status.type() == std::filesystem::file_type::none) {
      NR_LOG_ERROR << "File not exists:" << shown;
      return false;
    }
    if (ec) {
      NR_LOG_ERROR << "Failed to get file status:" << shown << ", error:" << ec.message();
      return false;
    }
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec) {
      NR_LOG_ERROR << "Failed to get file size:" << shown << ", error:" << ec.message();
      return false;
    }
    if (size <= kConfigFileMinExclusive) {
      NR_LOG_ERROR << "File too small:" << shown;
      return false;
    }
    if (size > kConfigFileMax) {
      NR_LOG_ERROR << "File too large:" << shown;
      return false;
    }
    std::vector<uint8_t> buffer(static_cast<size_t>(size), 0);
    std::ifstream stream(file, std::ios::in | std::ios::binary);
    if (!stream.is_open()) {
      NR_LOG_ERROR << "Failed to open file:" << shown;
      return false;
    }
    // A file that shrank meanwhile leaves zeros at the end; the signature
    // check rejects it.
    stream.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    // Only a hard I/O error counts here: a short read sets eofbit and failbit, not badbit.
    if (stream.bad()) {
      NR_LOG_ERROR << "Failed to read file:" << shown << ", error:" << std::strerror(errno);
      return false;
    }
    stream.close();
    std::vector<uint8_t> plain = decodeConfigData(buffer, appConfigAesKey(), appConfigPublicKey());
    // A correctly signed file whose plain text is empty is refused too, since it looks the same as
    // a failure.
    if (plain.empty()) {
      NR_LOG_ERROR << "Empty app config data after dec:" << shown;
      return false;
    }
    out = std::move(plain);
    return true;
  } catch (const std::exception& e) {
    NR_LOG_ERROR << "Failed to load app config file:" << file.u8string() << ", error:" << e.what();
  } catch (...) {
    NR_LOG_ERROR << "Failed to load app config file:" << file.u8string();
  }
  return false;
}

}  // namespace Nerith::Base::Details
