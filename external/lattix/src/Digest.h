#pragma once
// Digests of bytes (OpenSSL's EVP) and the 16-byte MD5 that names a chunk
// and checks a file.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

namespace lattix::detail {

// Lower-case hex of `n` bytes.
std::string toHex(const unsigned char* d, unsigned n);

// A digest fed piece by piece (MD5 unless another is named).
class Digest {
 public:
  explicit Digest(const EVP_MD* md = EVP_md5()) : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, md, nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void add(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    return toHex(d, n);
  }
  // The first 16 bytes of the digest (all of an MD5).
  std::array<uint8_t, 16> raw16() {
    unsigned char d[EVP_MAX_MD_SIZE] = {0};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    std::array<uint8_t, 16> out{};
    std::memcpy(out.data(), d, out.size());
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

inline bool isHex(const std::string& s, size_t size) {
  return s.size() == size && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
inline bool isHex32(const std::string& s) { return isHex(s, 32); }

// An MD5 as 16 bytes: a chunk's id, a file's check. Written as 32 lowercase
// hex digits, the only form the manifest and the state take.
struct LattixId {
  std::array<uint8_t, 16> b{};
  bool operator==(const LattixId& o) const { return b == o.b; }
  bool operator!=(const LattixId& o) const { return b != o.b; }
  bool operator<(const LattixId& o) const { return b < o.b; }
  std::string hex() const { return toHex(b.data(), 16); }
  // False when `hex` is not 32 lowercase hex digits (then nothing is set).
  bool setHex(std::string_view hex) {
    if (hex.size() != 32) return false;
    std::array<uint8_t, 16> raw{};
    for (size_t i = 0; i < 16; ++i) {
      auto nib = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
      const int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
      if (hi < 0 || lo < 0) return false;
      raw[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    b = raw;
    return true;
  }
};
struct LattixIdHash {
  size_t operator()(const LattixId& d) const noexcept {
    size_t h;
    std::memcpy(&h, d.b.data(), sizeof h);
    return h;
  }
};
using LattixIdSet = std::unordered_set<LattixId, LattixIdHash>;

inline LattixId md5Of(const void* data, size_t size) {
  Digest m;
  m.add(data, size);
  return LattixId{m.raw16()};
}

// The lower-case hex SHA-256 of a text.
inline std::string sha256Hex(std::string_view text) {
  Digest d(EVP_sha256());
  d.add(text.data(), text.size());
  return d.hex();
}
}  // namespace lattix::detail
