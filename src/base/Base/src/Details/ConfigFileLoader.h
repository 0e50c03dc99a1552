#pragma once
// Reads "app.conf.dat": a 256-byte RSA-2048 PKCS #1 v1.5 SHA-256 signature
// over the rest of the file, a 16-byte IV, then the AES-256-CBC cipher text
// (PKCS #7 padding) of the JSON configuration. Internal to NRBase.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Nerith::Base::Details {

// Size limits of the file in bytes: more than kMinExclusive, at most kMax.
constexpr std::uintmax_t kConfigFileMinExclusive = 272;
constexpr std::uintmax_t kConfigFileMax = 524288;

class ConfigFileLoader {
 public:
  // Reads, checks and deciphers `file` with the build's keys. True: `out`
  // holds the plain text (at least one byte). False after one ERROR line;
  // `out` is left alone. Never throws.
  static bool LoadConfig(std::vector<uint8_t>& out, const std::filesystem::path& file);
};

// The check-and-decipher step on a whole file in memory; empty on every
// failure (short file, bad signature, bad cipher text or padding).
std::vector<uint8_t> decodeConfigData(const std::vector<uint8_t>& file, const std::string& keyBase64,
                                      const std::string& publicKeyPem);

}  // namespace Nerith::Base::Details
